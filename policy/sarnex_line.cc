#include "policy/sarnex_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "policy/sarnex_query.h"
#include "runtime/log/log.h"

namespace {

// sarnex splits an "A" line at blanks and tabs and ends it at the newline:
// a name holding any of them would be read as another name, or as an id.
bool word_fits(const char* word, size_t max) {
  if (!word || !*word) return false;
  size_t n = 0;
  for (const char* p = word; *p; ++p, ++n) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f || n >= max) return false;
  }
  return true;
}

bool user_sendable(const char* user, size_t max) {
  if (word_fits(user, max)) return true;
  log_message("301 Internal warning: user name '%s' cannot be sent to sarnex -- denying access",
              user ? user : "");
  return false;
}

// The line's head "A<user> <id>", or false (logged) when the user cannot be
// named to sarnex.
bool line_head(std::string& out, const char* user, uint32_t connection_id) {
  if (!user_sendable(user, SARNEX_USER_MAX)) return false;
  char head[SARNEX_USER_MAX + 16];
  snprintf(head, sizeof head, "A%s %u", user, connection_id);
  out = head;
  return true;
}

std::vector<std::string_view> split_groups(const char* groups) {
  std::vector<std::string_view> out;
  std::string_view rest = groups ? groups : "";
  for (;;) {
    const size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Copies the line with its newline into the caller's buffer.
int store(char* line, size_t size, const std::string& text) {
  if (!line || text.size() + 2 > size) return -1;
  memcpy(line, text.data(), text.size());
  line[text.size()] = '\n';
  line[text.size() + 1] = '\0';
  return 0;
}

// Appends the entries, each with its prefix, separated by ",", as long as
// the line stays within the limit; stops at the first that does not fit.
// Result: the number appended.
int append_entries(std::string& text, size_t limit, const std::vector<std::string_view>& entries,
                   std::string_view prefix) {
  int used = 0;
  for (const std::string_view e : entries) {
    const size_t grown = text.size() + (used ? 1 : 0) + prefix.size() + e.size();
    if (grown > limit) break;
    if (used) text += ',';
    text += prefix;
    text += e;
    ++used;
  }
  return used;
}

size_t line_limit(size_t size) { return size < 2 ? 0 : std::min(SARNEX_LINE_MAX, size - 2); }

// The comma-separated groups of an out-of-band user, as given, after the
// line's head, as many whole ones as fit.  The number written, or -1.
int store_preauth_groups(char* line, size_t size, std::string& text, const char* user, const char* groups) {
  const std::vector<std::string_view> entries = split_groups(groups);
  const int used = append_entries(text, line_limit(size), entries, "");
  if (store(line, size, text) != 0) return -1;
  if (used < static_cast<int>(entries.size()))
    log_message(
        "301 Internal warning: dynamic preauthorized user '%s' is a member of too many groups. Only the "
        "first "
        "%d are being used.",
        user, used);
  return used;
}

}  // namespace

int sarnex_line_user(char* line, size_t size, const char* user, uint32_t connection_id) {
  std::string text;
  if (!line_head(text, user, connection_id)) return -1;
  return store(line, size, text);
}

int sarnex_line_dynamic_user(char* line, size_t size, const char* user, uint32_t connection_id,
                             const char* method, const char* groups) {
  std::string text;
  if (!line_head(text, user, connection_id)) return -1;
  text += ' ';
  const std::string_view m = method ? method : "";
  const std::string scheme(m.substr(0, m.find(':')));

  std::vector<std::string_view> entries = split_groups(groups);
  std::erase_if(entries, [](std::string_view e) { return e.empty(); });
  if (entries.empty()) entries.push_back("none");

  const int used = append_entries(text, line_limit(size), entries, scheme + "-");
  if (store(line, size, text) != 0) return -1;
  if (used < static_cast<int>(entries.size()))
    log_message(
        "343 dynamicUser Warning: dynamic user '%s' in scheme '%s' is a member of too many groups. Only the "
        "first %d are being used.",
        user, scheme.c_str(), used);
  return used;
}

int sarnex_line_preauth_user(char* line, size_t size, const char* user, uint32_t connection_id,
                             const char* groups) {
  std::string text;
  if (!line_head(text, user, connection_id)) return -1;
  text += ' ';
  return store_preauth_groups(line, size, text, user, groups);
}

int sarnex_line_epass(char* line, size_t size, const char* source, const char* host, const char* user,
                      const char* groups) {
  if (!user_sendable(user, SARNEX_EPASS_USER_MAX)) return -1;
  if (!word_fits(source, SARNEX_LINE_MAX) || !word_fits(host, SARNEX_LINE_MAX)) {
    log_message("301 Internal warning: bad client address for sarnex -- no protocols offered");
    return -1;
  }
  std::string text = std::string("E") + source + " " + host + " " + user;
  if (!groups || !*groups) return store(line, size, text);
  text += ' ';
  return store_preauth_groups(line, size, text, user, groups);
}
