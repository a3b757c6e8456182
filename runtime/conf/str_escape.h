// Text escaping for log lines: values that come from outside (user names,
// protocol words, control-port commands) are written so that a reader of
// the log can tell every byte apart and no value can start a line of its
// own.
#pragma once

#include <cstddef>

// Escapes count bytes into buf (size bytes): printable ASCII other than
// backslash and double quote is copied; backspace, tab, newline, vertical
// tab, form feed and carriage return become \b \t \n \v \f \r; a double
// quote or a backslash gets a backslash in front; any other byte becomes a
// backslash and three octal digits.  Escaping stops once size - 5
// characters are written (the escape in progress may add up to 3 more), so
// the NUL-terminated result never exceeds size - 1 characters.  The buffer.
// A size below 1 writes nothing.
char* str_escape(char* buf, const void* bytes, size_t size, size_t count);

// str_escape over the characters of a string (null reads as empty).
char* str_escape_cstr(char* buf, const char* text, size_t size);
