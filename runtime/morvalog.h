// Log record engine: formats one record per message and delivers it to the
// shared log file or the log daemon's socket.  Provides the standard
// openlog/syslog family under its own names.
#pragma once

#include <cstdarg>

#include "runtime/log.h"

// Formats and delivers one record.  stamp may be null (current time).
void syslog_core(const log_timestamp* stamp, int priority, const char* format, va_list args);

// Test seam: when set, called with the priority (facility included) and the
// final message text (codes checked, newlines flattened, no time or ident)
// of every record that passes the priority mask, before it is delivered.
// The tap must be safe to call from any thread.
using morvalog_tap_fn = void (*)(int priority, const char* text);
void morvalog_set_tap(morvalog_tap_fn tap);
