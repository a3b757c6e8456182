// Trace file.
//
// Any engine thread may hold the stream handed out by trace_stream while
// the timer thread reopens or closes the file, so the stream object, once
// made, lives as long as the process: reopening puts a fresh (truncated)
// file under its descriptor, closing puts /dev/null there.  A line being
// written at that moment lands in one file or the other, never in freed
// memory.
#include "dgram/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>

#include "dgram/seam.h"
#include "dgram/state.h"
#include "policy/natpool.h"
#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/paths_log.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

// config.cf is tested for changes at most this often.
constexpr int kRecheckSeconds = 9;

struct trace_state {
  std::mutex open_lock;  // trace_open against itself
  char path[PATH_MAX] = "";
  char key_files[96] = "";
  char key_verbosity[96] = "";
  std::atomic<bool> opened{false};
  filechange_state config_change{};
  std::mutex recheck_lock;
};

// Read by every engine thread for every datagram, so kept outside the
// state record (no first-use test): the stream, made once and never
// destroyed.  The verbosity is trace_level (trace.h).
constinit std::atomic<FILE*> trace_file{nullptr};

trace_state& T() {
  static trace_state* s = new trace_state;
  return *s;
}

// Puts fd under the stream's descriptor (the stream is made on first use).
bool attach(int fd) {
  FILE* f = trace_file.load();
  if (!f) {
    f = fdopen(fd, "w");
    if (!f) return false;
    setvbuf(f, nullptr, _IONBF, 0);
    trace_file.store(f);
    return true;
  }
  fflush(f);
  const bool ok = dup2(fd, fileno(f)) >= 0;
  close(fd);
  return ok;
}

void detach(trace_state& s) {
  s.opened.store(false);
  trace_level.store(0);
  FILE* f = trace_file.load();
  if (!f) return;
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  fflush(f);
  dup2(null_fd, fileno(f));
  close(null_fd);
}

}  // namespace

constinit std::atomic<int> trace_level{0};

void trace_init() {
  trace_state& s = T();
  {
    std::lock_guard<std::mutex> hold(s.open_lock);
    snprintf(s.path, sizeof s.path, "%s/%s.log", paths_log_dir(), dgram_prefix());
    snprintf(s.key_files, sizeof s.key_files, "%s.tracefiles", dgram_prefix());
    snprintf(s.key_verbosity, sizeof s.key_verbosity, "%s.traceverbosity", dgram_prefix());
  }
  trace_open();
}

void trace_open() {
  trace_state& s = T();
  std::lock_guard<std::mutex> hold(s.open_lock);
  const int verbosity = config_get_int(s.key_verbosity, 600);
  const int files = config_get_bool(s.key_files, 0);
  if (files && s.opened.load()) {
    // The file stays as it is; a changed verbosity applies from now on.
    trace_level.store(verbosity);
    return;
  }
  if (files) {
    // The owner's alone (traces show every conversation's addresses), also
    // a file left from before, which keeps its mode through O_TRUNC.
    int fd = open(s.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
      const int e = errno;
      close(fd);
      fd = -1;
      errno = e;
    }
    if (fd >= 0 && attach(fd)) {
      trace_level.store(verbosity);
      s.opened.store(true);
      return;
    }
    if (fd >= 0 && !trace_file.load()) close(fd);
    log_message("401 Internal error: could not open trace file %s (%m)", s.path);
  }
  detach(s);
}

void trace_recheck() {
  trace_state& s = T();
  bool changed;
  {
    std::lock_guard<std::mutex> hold(s.recheck_lock);
    changed = file_changed(paths_config_cf(), &s.config_change, kRecheckSeconds);
  }
  if (changed) {
    // The cache may not have seen the change yet: the settings must be the
    // file's new ones.
    config_cache_recheck();
    trace_open();
  }
  nat_refresh();
}

void trace_recheck_reset() {
  trace_state& s = T();
  std::lock_guard<std::mutex> hold(s.recheck_lock);
  s.config_change = {};
}

void trace_log(FILE* stream, const char* format, ...) {
  if (!stream) return;
  const time_t now = clock_now();
  char stamp[32];
  if (!ctime_r(&now, stamp)) stamp[0] = '\0';
  stamp[strcspn(stamp, "\n")] = '\0';
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // One formatted write on the unbuffered stream: lines of several threads
  // do not interleave.
  fprintf(stream, "%s: %s\n", stamp, text);
  fflush(stream);
}

void trace_line(FILE* stream, const char* line) { trace_log(stream, "%s", line); }

FILE* trace_stream(int level) {
  if (!trace_due(level)) return nullptr;
  return trace_file.load(std::memory_order_acquire);
}

int trace_verbosity() { return trace_level.load(); }

const char* trace_path() { return T().path; }
