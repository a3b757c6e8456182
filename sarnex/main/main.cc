// sarnex: the gateway control daemon.  The policy that answers the access
// questions and loads the rule base is chosen here.
#include "sarnex/daemon.h"
#include "sarnex/policy.h"

int main(int argc, char** argv) {
  sarnex_policy_set(sarnex_policy_standin());
  sarnex_main(argc, argv);
}
