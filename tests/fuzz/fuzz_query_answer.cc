// Answers come from sarnex, and "O" answers (user and groups of an
// out-of-band login) from the statistics daemon: reading an answer in
// pieces, keeping its words in the rule cache and building the "A" line of
// its user must stay within their buffers and keep their promises.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "policy/rule_cache.h"
#include "policy/sarnex_line.h"
#include "policy/sarnex_query.h"

namespace {

struct pieces {
  std::vector<std::string> parts;
  size_t next = 0;
};

ssize_t read_piece(void* source, char* buf, size_t size) {
  auto* p = static_cast<pieces*>(source);
  if (p->next == p->parts.size()) return 0;
  std::string& part = p->parts[p->next];
  const size_t n = std::min(size, part.size());
  memcpy(buf, part.data(), n);
  part.erase(0, n);
  if (part.empty()) ++p->next;
  return static_cast<ssize_t>(n);
}

// The words of a text split at blanks, tabs and newlines, as one block of
// pointers and words.
rule_limits words_of(const std::string& text, std::vector<std::string>& words) {
  std::string w;
  for (const char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\0') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  size_t bytes = (words.size() + 1) * sizeof(char*);
  for (const auto& x : words) bytes += x.size() + 1;
  char* block = static_cast<char*>(malloc(bytes));
  rule_limits v = reinterpret_cast<rule_limits>(block);
  char* p = block + (words.size() + 1) * sizeof(char*);
  for (size_t i = 0; i < words.size(); ++i) {
    memcpy(p, words[i].c_str(), words[i].size() + 1);
    v[i] = p;
    p += words[i].size() + 1;
  }
  v[words.size()] = nullptr;
  return v;
}

tr_rule_cache* cache() {
  static tr_rule_cache* c = [] {
    auto* made = new tr_rule_cache;
    tr_RCacheInit(made, 1, 1, 3, 1, 180);
    return made;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the buffer size; second: the cache key; the rest, pieces of
  // the answer separated by 0xff bytes.
  const size_t buf_size = 1 + data[0];
  const uint8_t key_byte = data[1];
  pieces p;
  p.parts.emplace_back();
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0xff)
      p.parts.emplace_back();
    else
      p.parts.back() += static_cast<char>(data[i]);
  }
  std::erase_if(p.parts, [](const std::string& s) { return s.empty(); });

  std::vector<char> answer(buf_size, '#');
  const ssize_t n = sarnex_read_answer(read_piece, &p, answer.data(), answer.size());
  if (n < 0) return 0;
  if (n == 0 || static_cast<size_t>(n) > buf_size) __builtin_trap();
  if (!memchr(answer.data(), '\0', buf_size)) __builtin_trap();
  const std::string text(answer.data());

  // The words survive the cache unchanged.
  std::vector<std::string> words;
  rule_limits v = words_of(text, words);
  rule_cache_key key{};
  key.source_address = key_byte & 3;
  key.destination_address = key_byte >> 2;
  key.port = key_byte;
  if (key_byte == 0) tr_RCacheReset(cache(), 1);
  if (tr_RCacheUpdate(cache(), &key, v)) {
    rule_limits copy = nullptr;
    if (!tr_RCacheHit(cache(), &key, &copy, nullptr)) __builtin_trap();
    size_t i = 0;
    for (; copy[i]; ++i)
      if (i >= words.size() || words[i] != copy[i]) __builtin_trap();
    if (i != words.size()) __builtin_trap();
    free(copy);
  }
  free(v);

  // As an out-of-band answer: user, then groups.
  if (!words.empty()) {
    std::string groups;
    for (size_t i = 1; i < words.size(); ++i) groups += (i > 1 ? "," : "") + words[i];
    char line[3200];
    if (sarnex_line_preauth_user(line, sizeof line, words[0].c_str(), 0x80010001u, groups.c_str()) >= 0) {
      const size_t len = strlen(line);
      if (len < 2 || len - 1 > SARNEX_LINE_MAX || line[len - 1] != '\n') __builtin_trap();
      if (memchr(line, '\n', len - 1)) __builtin_trap();
    }
  }
  return 0;
}
