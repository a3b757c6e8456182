// sarnex's answers to "V", "Q" and "A" lines become limit vectors that
// decide a call: the answer's meaning (version marker, ".auth", the old
// protocol's service words, "auth=" lists, rule ids and flags) must be read
// within the answer, and the vectors must hold exactly its words.
//
// Input: the first line is the protocol id, the second a pair of flag
// bytes' worth of record flags, the rest the answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/verify.h"

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Every word of the vector is a non-empty run of the text without
// separators, in order, followed by the extra words as given.
void check_vector(rule_limits v, const std::string& text, const char* extra) {
  size_t at = 0, n = 0;
  for (; v[n]; ++n) {
    const std::string word = v[n];
    while (at < text.size() && separator(text[at])) ++at;
    if (at >= text.size()) break;
    if (word.empty() || text.compare(at, word.size(), word) != 0) __builtin_trap();
    at += word.size();
    if (at < text.size() && !separator(text[at])) __builtin_trap();
  }
  while (at < text.size() && separator(text[at])) ++at;
  if (extra) {
    if (!v[n] || strcmp(v[n], extra) != 0) __builtin_trap();
    ++n;
  }
  if (at != text.size() || v[n]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  if (first == std::string::npos || first > 64) return 0;
  const std::string protocol_id = input.substr(0, first);
  if (protocol_id.find('\0') != std::string::npos) return 0;
  const size_t second = input.find('\n', first + 1);
  if (second == std::string::npos) return 0;
  const uint8_t flags = static_cast<uint8_t>(second - first - 1 < 2 ? 0 : input[first + 1]);
  std::string answer = input.substr(second + 1);
  answer = answer.substr(0, answer.find('\0'));

  rule_limits limits = nullptr;
  if (create_extra_from_limits(&limits, answer.c_str(), "g:x", nullptr) == 0)
    check_vector(limits, answer, "g:x");
  int32_t id;
  uint32_t rule_flags;
  tr_limits_flags(limits, &id, &rule_flags);
  if (rule_flags & ~7u) __builtin_trap();
  tr_service_permitted(limits, protocol_id.c_str());

  tr_conn_info record{};
  record.flags = flags & (TR_CONN_UNSPECIFIED | TR_CONN_QUERY | TR_CONN_ORIGINATED | TR_CONN_REMOTE_PROXY);
  for (const char letter : {'V', 'Q', 'A'}) {
    const int r = tr_verify_answer(&limits, protocol_id.c_str(), &record, 67174400u, nullptr, nullptr, letter,
                                   answer.c_str());
    if (r < -1 || r > 2) __builtin_trap();
    if (r != -1 && !limits) __builtin_trap();
  }
  if (tr_parse_dynamic_limits(answer.c_str(), nullptr, &limits, nullptr, &record) == 0 && !limits)
    __builtin_trap();
  tr_apply_limits(limits, &record, nullptr);
  free(limits);
  return 0;
}
