// A small text pattern matcher for tests (std::regex trips compiler
// warnings under the sanitizer builds).  In a pattern, "*" matches any run
// of characters, "#" one or more decimal digits, "@" one or more lower-case
// hexadecimal digits and "?" any one character; everything else matches
// itself.  The whole text must match.
#pragma once

#include <string_view>

bool pattern_match(std::string_view text, std::string_view pattern);
