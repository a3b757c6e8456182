// The stand-in policy (see policy.h): answers from a table of services read
// from gateway.cf, and the table in force.
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/paths.h"
#include "sarnex/conntab.h"
#include "sarnex/gwu.h"
#include "sarnex/policy.h"

namespace {

const sarnex_policy* in_force = nullptr;

struct standin_rule {
  std::string service;
  std::string answer;
  int line;
};

// Owns its rules: destroying the base deletes them, so a rule pointer handed to the connection
// table is good only while its base lives.
struct standin_base {
  std::vector<standin_rule*> rules;
  ~standin_base() {
    for (standin_rule* r : rules) delete r;
  }
};

// Lookups and parse_line both work on this base, so it must never be null; standin_set_aside puts
// an empty one in place before handing the old one out.
standin_base* current = new standin_base;

// The connection table keeps rules as opaque pointers; the stand-in's are
// its own records.
gwr_list* as_candidates(standin_rule* r) { return reinterpret_cast<gwr_list*>(r); }
gwr* as_rule(standin_rule* r) { return reinterpret_cast<gwr*>(r); }
// Undoes as_rule, so it may be given only pointers that as_rule made.
const standin_rule* from_rule(const gwr* r) { return reinterpret_cast<const standin_rule*>(r); }

// The first match in file order wins, in any case: after "telnet OK" a later "TELNET NO" is not
// reached.
standin_rule* find(const char* service) {
  for (standin_rule* r : current->rules)
    if (strcasecmp(r->service.c_str(), service) == 0) return r;
  return nullptr;
}

// Two characters are enough because parse_line admits "OK" only alone or before a space.
bool is_ok(const standin_rule* r) { return r->answer.compare(0, 2, "OK") == 0; }

void deny_line(const req_call& call, const standin_rule* r, const char* reason) {
  char tag[64];
  if (r)
    snprintf(tag, sizeof tag, " [rule line %d]", r->line);
  else
    snprintf(tag, sizeof tag, " [default rule]");
  log_message("201 %s[%u]: access denied for %s to %s%s%s", call.service, call.id, call.source.host,
              call.destination.host, tag, reason);
}

// Decides a call; record: 1 counted (verify), 0 logged (query in record
// mode), -1 silent.
void decide(const req_call& call, int record, bool log_opening, char* out, size_t size) {
  standin_rule* r = find(call.service);
  // A service without a rule is refused just like one whose rule says "NO"; only the logged reason
  // and the answer text differ.
  if (!r || !is_ok(r)) {
    if (record >= 0) {
      deny_line(call, r, r ? " [explicit deny rule]" : " [no rules found]");
      // A counted refusal kills the connection, a logged one closes it, and a silent one leaves
      // both log and connection table alone.
      destroy_con(call.id, record > 0 ? CONN_KILL : CONN_CLOSE);
    }
    snprintf(out, size, "%s", r ? r->answer.c_str() : "NO");
    return;
  }
  // The same record goes in as candidate list and as chosen rule, which is how standin_authorize
  // later gets from the connection back to its answer.
  if (record >= 0)
    connection_add(call.service, call.source.host, call.destination.host, call.id, log_opening, nullptr,
                   as_candidates(r), as_rule(r), " [no auth required]");
  snprintf(out, size, "%s", r->answer.c_str());
}

void standin_verify(const req_call& call, int flags, char* out, size_t size) {
  // Bit 0 of flags turns off the logging of the opening; the other bits are not looked at.
  decide(call, 1, (flags & 1) == 0, out, size);
}

void standin_query(const req_call& call, int record, const char*, char* out, size_t size) {
  decide(call, record ? 0 : -1, true, out, size);
}

void standin_authorize(const char* user, const char* groups, sarnex_conn* conn, char* out, size_t size) {
  if (groups) transient_user_set(user, groups);
  // Must be tested before chosen is read: without candidates the connection predates a reload, and
  // its rule may have been freed with the old base.
  if (!conn->candidates) {
    log_message("343 sarnex Warning: rule database reload caused connection to be denied");
    snprintf(out, size, "NO .reloaded");
    return;
  }
  snprintf(out, size, "%s", from_rule(conn->chosen)->answer.c_str());
}

void standin_epass(const req_endpoint&, const char* user, const char* groups, char* out, size_t size) {
  if (groups) transient_user_set(user, groups);
  if (!gwu_find(user)) {
    snprintf(out, size, "NO");
    return;
  }
  size_t len = 0;
  out[0] = '\0';
  for (const standin_rule* r : current->rules) {
    // The 2 is the blank and the closing null. With size 10, "telnet" fits (0+6+2) and makes len
    // 7; "ftp" then needs 12 and is left out whole, while a shorter name further on may still be
    // added.
    if (!is_ok(r) || len + r->service.size() + 2 > size) continue;
    len += static_cast<size_t>(snprintf(out + len, size - len, "%s ", r->service.c_str()));
  }
}

// The caller owns the returned base and must pass it to exactly one of standin_restore or
// standin_release. Loading appends to current, so this has to come first or new rules would mix
// with old.
void* standin_set_aside() {
  standin_base* old = current;
  current = new standin_base;
  return old;
}

// A line: a service, blanks, and an answer that begins with "OK" or "NO".
bool parse_line(const std::string& text, int line) {
  const size_t start = text.find_first_not_of(" \t");
  // Blank lines and comments count as parsed but add no rule.
  if (start == std::string::npos || text[start] == '#') return true;
  const size_t end = text.find_first_of(" \t", start);
  const size_t answer = end == std::string::npos ? end : text.find_first_not_of(" \t", end);
  // A service with no answer after it is an error, with or without trailing blanks.
  if (answer == std::string::npos) return false;
  std::string words = text.substr(answer);
  // Dropping "\r" too lets a file with CRLF line ends parse.
  while (!words.empty() && (words.back() == ' ' || words.back() == '\t' || words.back() == '\r'))
    words.pop_back();
  const bool known = words.compare(0, 2, "OK") == 0 || words.compare(0, 2, "NO") == 0;
  // "OK" and "OK text" pass, "OKAY" does not; a tab straight after the word is refused as well.
  if (!known || (words.size() > 2 && words[2] != ' ')) return false;
  current->rules.push_back(new standin_rule{text.substr(start, end - start), words, line});
  return true;
}

int standin_load(int) {
  const char* path = paths_gateway_cf();
  struct stat st;
  FILE* f = nullptr;
  // The type is checked before opening, since opening a FIFO for reading could block the daemon.
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) f = fopen(path, "r");
  if (!f) {
    log_message("403 Can't read config file %s", path);
    // This counts as a successful load of an empty base, so every call is then answered "NO".
    return 0;
  }
  bool failed = false;
  char buf[4096];
  std::string text;
  int line = 1;
  while (fgets(buf, sizeof buf, f)) {
    text += buf;
    // A line longer than the buffer comes in pieces, joined here until its newline, so that line
    // counts lines of the file and not reads.
    if (text.back() != '\n' && !feof(f)) continue;
    if (text.back() == '\n') text.pop_back();
    if (!parse_line(text, line)) {
      log_message("309 Warning in config file (line %d: parse error)", line);
      // Reading goes on, so one load reports each bad line; the good ones still enter the base,
      // and the caller decides whether to keep it.
      failed = true;
    }
    text.clear();
    ++line;
  }
  fclose(f);
  return failed ? -1 : 0;
}

void standin_restore(void* old) {
  // Frees the base the failed load was filling; old must come from standin_set_aside.
  delete current;
  current = static_cast<standin_base*>(old);
}

// Connections must have dropped their candidates before this, as those point into the base.
void standin_release(void* old) { delete static_cast<standin_base*>(old); }

// Candidates are rules of the stand-in's base, which owns them.
void standin_release_candidates(gwr_list** list) { *list = nullptr; }

void standin_rule_tag(const gwr* rule, char* out, size_t size) {
  snprintf(out, size, " [rule line %d]", from_rule(rule)->line);
}

void standin_dump(FILE* out) {
  for (const standin_rule* r : current->rules)
    fprintf(out, "standin (%02d): %s %s\n", r->line, r->service.c_str(), r->answer.c_str());
}

// The entries are matched by position, so they must follow the member order of sarnex_policy.
const sarnex_policy standin = {
    standin_verify,    standin_query, standin_authorize, standin_epass,   user_groups,
    standin_set_aside, standin_load,  standin_restore,   standin_release, standin_release_candidates,
    standin_rule_tag,  standin_dump,  nullptr,
};

}  // namespace

const sarnex_policy* sarnex_policy_standin() { return &standin; }

const sarnex_policy& sarnex_policy_get() { return in_force ? *in_force : standin; }

void sarnex_policy_set(const sarnex_policy* policy) { in_force = policy; }
