// Stand-in for the VPN side's "vpn" command: appends its arguments, joined
// by blanks, as one line to a record file and exits 0.  The record file is
// $MORVA_VPN_RECORD, else "vpn.record" in the program directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/conf/paths.h"
#include "runtime/start/start.h"

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  const char* env = getenv("MORVA_VPN_RECORD");
  const std::string path = env && *env ? env : std::string(paths_bin_dir()) + "/vpn.record";
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  // One write: concurrent runs never mix their lines.
  ssize_t rc = write(fd, line.data(), line.size());
  (void)rc;
  close(fd);
  return 0;
}
