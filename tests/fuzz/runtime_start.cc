// Every fuzz target is a program of its own: the runtime is wired before
// libFuzzer calls the target, as a program's main does first thing.
#include "runtime/start/start.h"

namespace {

const bool wired = [] {
  runtime_start(runtime_hooks{});
  return true;
}();

}  // namespace
