// Stand-in for the route tracer vididevad: records how it was started and
// exits 0.  It appends one line to a record file ($MORVA_VIDIDEVAD_RECORD,
// else "vididevad.record" in the program directory):
//
//   argc=<n> argv0=<text> argv1=<text> ... fds=<open descriptors> stdio=<s>
//
// where bytes outside printable ASCII (and "\") are written as "\xHH", the
// open descriptors are listed in ascending order separated by ",", and s is
// "stderr" when standard input and standard output are the same file as
// standard error, else "own".  When $MORVA_VIDIDEVAD_HOLD names a file, the
// program then stays while that file exists (at most 20 seconds), so that
// tests can keep a trace running.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/start/start.h"

namespace {

std::string escaped(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p > ' ' && *p < 0x7f && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", *p);
      out += hex;
    }
  }
  return out;
}

// Descriptors open when the program started (the listing's own left out).
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked at before anything of this program opens a descriptor.
  const std::vector<int> fds = open_descriptors();
  runtime_start(runtime_hooks{});
  const bool stdio_from_stderr = same_file(0, 2) && same_file(1, 2);

  std::string line = "argc=" + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += " argv" + std::to_string(i) + "=" + escaped(argv[i]);
  line += " fds=";
  for (size_t i = 0; i < fds.size(); ++i) line += (i ? "," : "") + std::to_string(fds[i]);
  line += stdio_from_stderr ? " stdio=stderr\n" : " stdio=own\n";

  const char* env = getenv("MORVA_VIDIDEVAD_RECORD");
  const std::string path = env && *env ? env : std::string(paths_bin_dir()) + "/vididevad.record";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // One write: concurrent runs never mix their lines.
  const ssize_t rc = write(fd, line.data(), line.size());
  (void)rc;
  close(fd);

  const char* hold = getenv("MORVA_VIDIDEVAD_HOLD");
  struct stat st;
  const timespec pause{0, 10 * 1000 * 1000};
  for (int i = 0; hold && *hold && i < 2000 && stat(hold, &st) == 0; ++i) nanosleep(&pause, nullptr);
  return 0;
}
