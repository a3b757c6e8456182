/*
 * Matches by recursion: each call settles the first pattern character and hands on the rest,
 * backtracking where a wildcard can take several lengths.
 */
#include "tests/support/pattern.h"

#include <cctype>

namespace {

bool in_class(char c, char cls) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (cls == '#') return std::isdigit(u) != 0;
  return std::isdigit(u) || (c >= 'a' && c <= 'f');
}

}  // namespace

bool pattern_match(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  const char p = pattern[0];
  if (p == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (pattern_match(text.substr(i), pattern.substr(1))) return true;
    return false;
  }
  if (p == '#' || p == '@') {
    size_t n = 0;
    while (n < text.size() && in_class(text[n], p)) ++n;
    // Longest run first: "#5" on "125" fails with all three digits taken, then matches with "12"
    // taken.
    for (size_t k = n; k >= 1; --k)
      if (pattern_match(text.substr(k), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (p != '?' && p != text[0]) return false;
  return pattern_match(text.substr(1), pattern.substr(1));
}
