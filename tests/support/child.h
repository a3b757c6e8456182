// Runs a piece of a test in a forked child process, for code that keeps
// state built once per process (the well-known paths).  GoogleTest failures
// inside the child are printed by the child and fail the calling test.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The child's wait status.
int run_in_child(const std::function<void()>& body);

// run_in_child, expecting the child to finish without a failure.
void expect_child_passes(const std::function<void()>& body);

// Runs this test program again in a fresh process (nothing built once per
// process carries over), with only the named test and the extra
// environment variables.  The child's wait status; its output goes where
// this process's goes.
int run_self_test(const std::string& test_name, const std::vector<std::pair<std::string, std::string>>& env);

// run_self_test, expecting the test to pass.
void expect_self_test_passes(const std::string& test_name,
                             const std::vector<std::pair<std::string, std::string>>& env);
