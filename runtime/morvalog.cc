// Interim record engine: formats the message text as the shared log file
// would carry it and writes it to standard error.  The shared log file and
// the log daemon's socket come with the full engine.
#include "runtime/morvalog.h"

#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<morvalog_tap_fn> tap{nullptr};

std::string errno_text(int err) {
  if (err <= 0) return "Error " + std::to_string(err);
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

// Replaces every %m and %M of a format with the saved error's text.
std::string expand_errno(const char* format, int err) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (*p == '%' && (p[1] == 'm' || p[1] == 'M')) {
      std::string repl = errno_text(err);
      if (p[1] == 'M') repl = std::to_string(err) + ": " + repl;
      for (char c : repl) {
        out += c;
        if (c == '%') out += '%';
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

constexpr size_t kRecordMax = 2048;

}  // namespace

void morvalog_set_tap(morvalog_tap_fn fn) { tap.store(fn); }

void syslog_core(const log_timestamp*, int priority, const char* format, va_list args) {
  const int saved = errno;
  priority &= 0x3ff;
  const std::string fmt = expand_errno(format, saved);
  char text[kRecordMax];
  std::vsnprintf(text, sizeof text, fmt.c_str(), args);

  std::string msg;
  if ((priority & LOG_FACMASK) == LOG_LOCAL0 &&
      !(std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) &&
        std::isdigit(static_cast<unsigned char>(text[2])) &&
        std::isspace(static_cast<unsigned char>(text[3])))) {
    msg = "301 Internal warning: syslog message not formatted correctly: ";
  }
  msg += text;
  for (char& c : msg)
    if (c == '\n') c = ' ';
  if (msg.size() > kRecordMax - 1) msg.resize(kRecordMax - 1);

  if (morvalog_tap_fn fn = tap.load()) {
    fn(priority, msg.c_str());
  } else {
    std::fprintf(stderr, "%s\n", msg.c_str());
  }
  errno = saved;
}
