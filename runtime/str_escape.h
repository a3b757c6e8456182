// Escaping of arbitrary bytes into printable text that can stand inside
// double quotes: what the statistics lines and event texts use for names,
// commands and other bytes that came from outside.
#pragma once

#include <cstddef>

// Writes the escaped form of count bytes into buf (size bytes) and returns
// buf.  Printable ASCII other than backslash and double quote is copied;
// backspace, tab, newline, vertical tab, form feed and carriage return become
// \b \t \n \v \f \r; a double quote or backslash gets a backslash before it;
// any other byte becomes a backslash and three octal digits.  Escaping stops
// once size-5 characters are written (an escape in progress may add up to 3
// more), so the text and its NUL never exceed size bytes.  A size below 6
// gives the empty text; size 0 writes nothing.
char* str_escape(char* buf, const void* bytes, size_t size, size_t count);

// str_escape over the characters of a NUL-terminated string.
char* str_escape_cstr(char* buf, const char* str, size_t size);
