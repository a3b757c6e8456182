/*
 * Turns printf-style calls into records for the engine. The variadic calls gather their arguments
 * and pass them to log_vmessage_at, which puts the error text in place of the first %m or %M,
 * picks a priority from the first character and hands both to syslog_core. errno travels along
 * this path as a hidden argument, so it is saved on entry and put back for the caller.
 */
#include "runtime/log/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/log/morvalog.h"

bool log_echo = false;

// The digits do not follow severity: '5' gives LOG_ALERT, which outranks the LOG_CRIT of '6'. "301
// ..." gives LOG_WARNING; a null or empty format gives LOG_DEBUG.
int log_priority_of(const char* format) {
  switch (format ? format[0] : 0) {
    case '1':
      return LOG_INFO;
    case '2':
      return LOG_NOTICE;
    case '3':
      return LOG_WARNING;
    case '4':
      return LOG_ERR;
    case '5':
      return LOG_ALERT;
    case '6':
      return LOG_CRIT;
    case '7':
      return LOG_EMERG;
    case '%':
      return LOG_NOTICE;
    default:
      return LOG_DEBUG;
  }
}

namespace {

// Text for a saved error number: the system's, or "Error %d" for 0 and
// negative numbers.
std::string errno_text(int err) {
  if (err <= 0) return "Error " + std::to_string(err);
  char buf[256];
  // The GNU strerror_r may return a fixed string and leave buf untouched, so its result is what
  // gets copied.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

void log_vmessage_at(const log_timestamp* stamp, const char* format, va_list args) {
  const int saved = errno;
  std::string expanded;
  const char* use = format;

  // Only the first %m or %M is replaced here; the record engine replaces any
  // further ones with the same saved error number.
  for (const char* p = format; (p = std::strchr(p, '%')) != nullptr; ++p) {
    if (p[1] != 'm' && p[1] != 'M') {
      if (p[1] == '\0') break;
      continue;
    }
    const char* start = (p > format && p[-1] == '%') ? p - 1 : p;
    std::string repl = errno_text(saved);
    if (p[1] == 'M') repl = std::to_string(saved) + ": " + repl;
    // The replacement goes into a printf format: its own percent signs
    // must stay literal.
    std::string escaped;
    for (char c : repl) {
      escaped += c;
      if (c == '%') escaped += '%';
    }
    expanded.assign(format, start - format);
    expanded += escaped;
    expanded += p + 2;
    // expanded is declared outside the loop because use points into it until syslog_core returns.
    use = expanded.c_str();
    break;
  }

  const int priority = log_priority_of(use) | LOG_LOCAL0;
  // The string work above may have changed errno, and syslog_core reads it on entry for any
  // remaining %m.
  errno = saved;
  syslog_core(stamp, priority, use, args);
  errno = saved;
}

void log_vmessage(const char* format, va_list args) { log_vmessage_at(nullptr, format, args); }

namespace {

void echo(const char* format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

// log_vmessage_at uses up args, so echo needs its own copy.
#define LOG_BODY(stamp, format)         \
  va_list args;                         \
  va_start(args, format);               \
  va_list copy;                         \
  va_copy(copy, args);                  \
  const int saved = errno;              \
  log_vmessage_at(stamp, format, args); \
  if (log_echo) echo(format, copy);     \
  va_end(copy);                         \
  va_end(args);                         \
  errno = saved;

void log_message(const char* format, ...) { LOG_BODY(nullptr, format) }

void log_message_at(const log_timestamp* stamp, const char* format, ...) { LOG_BODY(stamp, format) }

void log_message_unchecked(const char* format, ...) { LOG_BODY(nullptr, format) }

void log_startup_failure(const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char text[1024];
  errno = saved;
  // Cuts the text at 1023 characters for standard error only; the log formats args afresh below.
  std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
  errno = saved;
  log_vmessage(format, args);
  va_end(args);
  errno = saved;
}
