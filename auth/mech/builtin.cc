// The builtin table and the loading of the registry from it.
#include "auth/mech/builtin.h"

// Two names may share one record, as "ace" and "securid" do, so both run the same operations. The
// null row is the only end mark, and new rows must go before it.
const auth_builtin auth_builtin_table[] = {
    {"*previous*", &auth_mech_previous, nullptr, nullptr},
    {"gwpasswd", &auth_mech_gwpasswd, nullptr, nullptr},
    {"Tacacsp", &auth_mech_tacacs, nullptr, nullptr},
    {"Tacacs+", &auth_mech_tacacs, nullptr, nullptr},
    {"radius", &auth_mech_radius, nullptr, nullptr},
    {"ldap", &auth_mech_ldap, nullptr, nullptr},
    {"Sorvatek", &auth_mech_sorvatek, nullptr, nullptr},
    {"cryptocard", &auth_mech_cryptocard, nullptr, nullptr},
    {"cache", &auth_mech_cache, nullptr, nullptr},
    {"skey", &auth_mech_skey, nullptr, nullptr},
    {"ace", &auth_mech_securid, "sdconf.rec file missing or corrupted", nullptr},
    {"securid", &auth_mech_securid, "sdconf.rec file missing or corrupted", nullptr},
    {"sequence", &auth_mech_sequence, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The table has static storage, so pointers into it remain valid for the whole run.
void auth_load_mechanisms() { auth_registry_load(auth_builtin_table); }
