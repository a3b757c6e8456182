// The tests' main: the runtime is wired as every program wires it first
// thing, then the cases run.  A case that needs a hook a program hands over
// (the tunnel-handle text, say) calls runtime_start again with it.
#include <gtest/gtest.h>

#include "runtime/start/start.h"

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
