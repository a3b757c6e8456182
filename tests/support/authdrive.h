// Runs the authdrive tool (tests/tools/authdrive.cc) and collects what it
// writes, so that a dialogue test is a table of inputs and expected lines.
// The tool inherits this process's environment (test_config_dir() points it
// at the test's configuration directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct authdrive_result {
  int status = -1;                 // exit status; -1 when it did not exit
  std::vector<std::string> lines;  // standard output, one entry a line
  std::vector<std::string> logs;   // the texts of the log records
  std::string stderr_text;         // all of standard error

  // "result<TAB>prompt" of each step line, in order.
  std::vector<std::string> steps() const;
  // The rest of the first line that begins with the label and a tab, or
  // "(absent)".
  std::string value(std::string_view label) const;
  // Log records that contain the fragment.
  size_t logged(std::string_view fragment) const;
  // Everything, for failure messages.
  std::string dump() const;
};

// Runs authdrive with the arguments (and extra environment variables), at
// most 60 seconds.
authdrive_result authdrive_run(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env = {});
