/*
 * Runs the tool once per call in a forked child whose standard output and standard error go to
 * temporary files, then turns those files into an authdrive_result. The files are read only after
 * the child has ended, so they are complete by then. The result's methods just search the stored
 * lines.
 */
#include "tests/support/authdrive.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_files.h"

#ifndef MORVA_AUTHDRIVE
#error "MORVA_AUTHDRIVE must name the authdrive tool"
#endif

namespace {

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::vector<std::string> authdrive_result::steps() const {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("step\t", 0) == 0) out.push_back(l.substr(5));
  return out;
}

std::string authdrive_result::value(std::string_view label) const {
  // The tab is part of what is compared, so the label "user" does not match a line that begins
  // with "username".
  const std::string head = std::string(label) + "\t";
  for (const std::string& l : lines)
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  return "(absent)";
}

size_t authdrive_result::logged(std::string_view fragment) const {
  size_t n = 0;
  // A record counts once, however often the fragment occurs in it.
  for (const std::string& l : logs) n += l.find(fragment) != std::string::npos;
  return n;
}

std::string authdrive_result::dump() const {
  std::string out = "status " + std::to_string(status) + "\n";
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out + stderr_text;
}

authdrive_result authdrive_run(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir tmp;
  const std::string out_path = tmp.file("out"), err_path = tmp.file("err");
  std::vector<std::string> argv_s = {MORVA_AUTHDRIVE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  // freopen in the child flushes the old stream first, so text still buffered at the fork would
  // come out twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Status 126 means the output could not be redirected, and 127 below that the tool could not
    // be executed.
    if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  authdrive_result r;
  if (pid < 0) return r;
  // Waits for the exit; the limit only guards against a hung run.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{fd, POLLIN, 0};
  // The child has not been waited for yet, so its pid cannot have been reused. A killed run does
  // not count as exited and keeps status -1.
  if (fd < 0 || poll(&p, 1, 60000) != 1) kill(pid, SIGKILL);
  if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.lines = split_lines(slurp(out_path));
  r.stderr_text = slurp(err_path);
  for (const std::string& l : split_lines(r.stderr_text))
    if (l.rfind("log\t", 0) == 0) r.logs.push_back(l.substr(4));
  return r;
}
