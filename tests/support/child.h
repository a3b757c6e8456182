// Runs a piece of a test in a forked child process, for code that keeps
// state built once per process (the well-known paths).  GoogleTest failures
// inside the child are printed by the child and fail the calling test.
#pragma once

#include <functional>

// The child's wait status.
int run_in_child(const std::function<void()>& body);

// run_in_child, expecting the child to finish without a failure.
void expect_child_passes(const std::function<void()>& body);
