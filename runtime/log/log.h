// Log call: every message of the system goes through log_message with a
// printf-style format that begins with a three-digit code; the first digit
// sets the priority, the facility is always LOG_LOCAL0.
#pragma once

#include <cstdarg>
#include <cstdint>

// Seconds and microseconds; null or zero seconds mean "now".
struct log_timestamp {
  int32_t sec;
  int32_t usec;
};

// Process-wide: also print each caller's format (unexpanded) to stderr.
extern bool log_echo;

void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_message_at(const log_timestamp* stamp, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void log_vmessage(const char* format, va_list args);
void log_vmessage_at(const log_timestamp* stamp, const char* format, va_list args);

// The same call without the compiler's format check, for formats that use
// "%M" (error number and text), which printf checking does not know.
void log_message_unchecked(const char* format, ...);

// For a program that cannot start: the message goes to the log and, with
// the program's name in front, to standard error, where whoever started it
// sees it ("%m" is the only error conversion).
void log_startup_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Priority (without facility) that a format's first character selects.
int log_priority_of(const char* format);
