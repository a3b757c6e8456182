// sarnex: the gateway control daemon.  The policy that answers the access
// questions and loads the rule base is chosen here (and named in
// sarnex/CMakeLists.txt, which the lab tests follow).
#include "sarnex/daemon.h"
#include "sarnex/policy.h"

int main(int argc, char** argv) {
#ifdef SARNEX_POLICY_STANDIN
  sarnex_policy_set(sarnex_policy_standin());
#else
  sarnex_policy_set(sarnex_policy_rules());
#endif
  sarnex_main(argc, argv);
}
