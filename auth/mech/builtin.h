// The builtin mechanisms: the one record each mechanism file exports, and
// the table that names them in registration order.
//
// A new mechanism is one file under auth/mech/ that exports its
// auth_module (declared here) and fills its row of auth_builtin_table.
#pragma once

#include "auth/mechanism.h"

extern const auth_module auth_mech_previous;    // "*previous*"
extern const auth_module auth_mech_gwpasswd;    // "gwpasswd"
extern const auth_module auth_mech_tacacs;      // "Tacacsp", "Tacacs+"
extern const auth_module auth_mech_radius;      // "radius"
extern const auth_module auth_mech_ldap;        // "ldap"
extern const auth_module auth_mech_sorvatek;    // "Sorvatek"
extern const auth_module auth_mech_cryptocard;  // "cryptocard"
extern const auth_module auth_mech_cache;       // "cache"
extern const auth_module auth_mech_skey;        // "skey"
extern const auth_module auth_mech_securid;     // "ace", "securid"
extern const auth_module auth_mech_sequence;    // "sequence"

// Every mechanism, in the fixed order; rows without a module are mechanisms
// this build does not have (they are never registered).  Ends with a row
// whose name is null.
extern const auth_builtin auth_builtin_table[];
