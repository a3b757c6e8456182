// A temporary directory for a fuzz target's files, made once and removed
// with everything in it when the target exits, so that a run of the
// targets leaves nothing behind in /tmp.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzz_temp {

inline std::string& path() {
  static std::string p;
  return p;
}

inline void remove_all() {
  if (DIR* d = opendir(path().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") unlink((path() + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(path().c_str());
}

// Makes /tmp/<prefix>XXXXXX; aborts when it cannot.
inline const std::string& make(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  path() = tmpl;
  atexit(remove_all);
  return path();
}

}  // namespace fuzz_temp
