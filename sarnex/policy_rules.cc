// The rule-base half of the daemon's policy: the rule file grammar and the
// rule base behind the policy table's load and swap slots.
#include <cstdio>

#include "sarnex/grammar/gwrules.h"
#include "sarnex/gwr.h"
#include "sarnex/policy.h"
#include "sarnex/rulebase.h"

namespace {

void* rules_set_aside() { return rule_base_detach(); }

int rules_load(int) {
  // A parse that gave up (stack overflow) has reported its error.
  const int rc = gwfile_parse();
  return gwfile_failed() || rc == 2 ? -1 : 0;
}

void rules_restore(void* old) { rule_base_restore(static_cast<rule_base*>(old)); }

void rules_release(void* old) { rule_base_free(static_cast<rule_base*>(old)); }

void rules_release_candidates(gwr_list** list) { gwr_list_release(list); }

// An explicit id is kept negated, a line number as it is.
void rules_tag(const gwr* rule, char* out, size_t size) {
  if (rule->number < 0)
    snprintf(out, size, " [rule id %d]", -rule->number);
  else
    snprintf(out, size, " [rule line %d]", rule->number);
}

}  // namespace

void sarnex_policy_use_rule_base(sarnex_policy* table) {
  table->set_aside = rules_set_aside;
  table->load = rules_load;
  table->restore = rules_restore;
  table->release = rules_release;
  table->release_candidates = rules_release_candidates;
  table->rule_tag = rules_tag;
  table->dump = rule_base_dump;
}
