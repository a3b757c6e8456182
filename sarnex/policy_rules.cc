// The daemon's policy table: the access decisions, and gateway.cf read
// into the rule base behind the load and swap slots.
#include "sarnex/decide.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/policy.h"
#include "sarnex/rulebase.h"

namespace {

// "A" is a decision the re-check also makes; the command never has the
// proxy kill the connection it asks about.
void rules_authorize(const char* user, const char* groups, sarnex_conn* conn, char* out, size_t size) {
  authorize_user(user, groups, conn, 0, out, size);
}

void* rules_set_aside() { return rule_base_detach(); }

int rules_load(int) {
  // A parse that gave up (stack overflow) has reported its error.
  const int rc = gwfile_parse();
  return gwfile_failed() || rc == 2 ? -1 : 0;
}

void rules_restore(void* old) { rule_base_restore(static_cast<rule_base*>(old)); }

void rules_release(void* old) { rule_base_free(static_cast<rule_base*>(old)); }

const sarnex_policy rules = {
    verify_decide, query_decide,  rules_authorize, epass_find,     user_groups,        rules_set_aside,
    rules_load,    rules_restore, rules_release,   rule_base_dump, connection_recheck,
};

const sarnex_policy* in_force = nullptr;

}  // namespace

const sarnex_policy* sarnex_policy_rules() { return &rules; }

const sarnex_policy& sarnex_policy_get() { return in_force ? *in_force : rules; }

void sarnex_policy_set(const sarnex_policy* policy) { in_force = policy; }
