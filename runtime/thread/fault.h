// Failure reports of the runtime's lowest layers.  The threads, locks and
// work queues and the containers sit below the log and the process's end,
// so they report a failure through two hooks that runtime_start installs:
// the log call and the process's end (proc_exit).  Until then a report is
// a line on standard error and the end is an immediate _exit.
#pragma once

#include <cstdarg>

using fault_report_fn = void (*)(const char* format, va_list args);
using fault_exit_fn = void (*)(int status);

// Installs the hooks; null selects the default.
void fault_set_hooks(fault_report_fn report, fault_exit_fn exit);

// Reports a failure in the log call's form: a format that begins with its
// three-digit code, "%m" for the error number's text.  errno is kept.
void fault_report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process with the status.
[[noreturn]] void fault_exit(int status);
