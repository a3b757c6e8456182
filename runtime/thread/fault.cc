/*
 * Sends failure reports and process termination through two atomic function pointers that start at
 * local defaults, so both work before any hook is installed.
 */
#include "runtime/thread/fault.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

void report_to_stderr(const char* format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

[[noreturn]] void end_now(int status) {
  // _exit doesn't flush stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  _exit(status);
}

std::atomic<fault_report_fn> report_hook{report_to_stderr};
std::atomic<fault_exit_fn> exit_hook{end_now};

}  // namespace

void fault_set_hooks(fault_report_fn report, fault_exit_fn exit) {
  report_hook.store(report ? report : report_to_stderr);
  exit_hook.store(exit ? exit : end_now);
}

void fault_report(const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  report_hook.load(std::memory_order_relaxed)(format, args);
  va_end(args);
  // The hook may change errno, which the caller may still need.
  errno = saved;
}

void fault_exit(int status) {
  exit_hook.load()(status);
  // A hook that came back: the process ends all the same.
  end_now(status);
}
