// Paths of the log directory.  Building the log directory reads "logdir"
// from config.cf, reading config.cf may log, and the log writer asks for
// the log directory again: a lock (or std::call_once) around the build
// would deadlock, so the strings are built as paths.cc builds its own.
#include "runtime/conf/paths_log.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/proc.h"
#include "runtime/log/log.h"

namespace {

// The log directory when "logdir" does not name an existing path.
const char* log_dir_fallback() {
  static std::atomic<const char*> slot{nullptr};
  return paths_once(slot, [] { return paths_env_dir("MORVALOGDIR", "/var/log/zelt"); });
}

char* build_log_dir() {
  char value[4096];
  config_get_string("logdir", nullptr, value, sizeof value);
  struct stat st;
  if (value[0] == '\0' || stat(value, &st) != 0) return paths_copy(log_dir_fallback());
  size_t n = strlen(value);
  if (n > 0 && (value[n - 1] == '/' || value[n - 1] == '\\')) value[n - 1] = '\0';
  paths_to_slashes(value);
  return paths_copy(value);
}

}  // namespace

const char* paths_log_dir() {
  static std::atomic<const char*> slot{nullptr};
  if (const char* s = slot.load(std::memory_order_acquire)) return s;
  // Asked again by this thread while "logdir" is being read (by the log
  // writer, say): answer without the key instead of recursing.
  thread_local bool building = false;
  if (building) return log_dir_fallback();
  building = true;
  const char* built = paths_once(slot, build_log_dir);
  building = false;
  return built;
}

#define PATHS_LOG_FILE(accessor, name)                                       \
  const char* accessor() {                                                   \
    static std::atomic<const char*> slot{nullptr};                           \
    return paths_once(slot, [] { return paths_join(paths_log_dir, name); }); \
  }

PATHS_LOG_FILE(paths_logfile, "logfile")
PATHS_LOG_FILE(paths_oldlogs, "oldlogs")
PATHS_LOG_FILE(paths_sarnex_started_log, "sarnex_started.log")

#undef PATHS_LOG_FILE

const char* paths_temp_dir() {
  static std::atomic<const char*> slot{nullptr};
  const char* path = paths_once(slot, [] { return paths_join(paths_log_dir, "tmp"); });
  // Checked on every call: the directory may have been removed meanwhile.
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path;
    log_message("701 FATAL: temp directory exists but is not a directory");
    proc_exit(1);
  }
  if (errno != ENOENT) {
    log_message("701 FATAL: Failed to get attributes for temp directory: %m");
    proc_exit(1);
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    log_message("701 FATAL: couldn't create temp directory");
    proc_exit(1);
  }
  return path;
}

char* logdir_copy(char* buf, size_t size) { return paths_copy_cut(paths_log_dir(), buf, size); }

char* logfile_path_copy(char* buf, size_t size) { return paths_copy_cut(paths_logfile(), buf, size); }

char* oldlogs_path_copy(char* buf, size_t size) { return paths_copy_cut(paths_oldlogs(), buf, size); }
