// Rule verification and rule limits.
//
// Query lines and answers live in stack buffers: the check runs once per
// new conversation on the authorization workers, and only the limits
// vector, which the caller keeps, is allocated.
#include "policy/verify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/auth.h"
#include "auth/gwpass.h"
#include "policy/sarnex_line.h"
#include "policy/sarnex_query.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/net/dotted.h"
#include "runtime/stats/stats.h"
#include "runtime/stats/stats_shared.h"
#include "runtime/stats/statsd.h"
#include "runtime/thread/thread.h"

namespace {

// Room for a line to sarnex: the longest line it reads, its newline and a
// terminator; a longer text is cut and then refused by the query client.
constexpr size_t kLineSize = SARNEX_LINE_MAX + 2;
// Room for the groups of an authenticated user.
constexpr size_t kGroupsSize = 2048;
constexpr size_t kUserSize = 64;
constexpr size_t kMethodSize = 256;

// The answer a call to an unspecified destination is given.
constexpr const char* kUnspecifiedAnswer = "VOK noauth .v300";

// ---- switches read once -----------------------------------------------------

std::atomic<int> warn_on_free{-1};

// -1 means not read yet. Threads that meet it at the same time each read the setting and store
// their result, so no lock is needed. The value is then kept, and a later change of the setting
// goes unnoticed.
bool warn_on_free_on() {
  int v = warn_on_free.load(std::memory_order_relaxed);
  if (v < 0) {
    v = config_get_bool("tr.warn_on_free", 0) ? 1 : 0;
    warn_on_free.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

// The "oob.<protocol id>" setting, kept for the protocol id last asked.
struct oob_setting {
  // Guards the three fields below and stays held while the setting is read, so an id and its value
  // are replaced together.
  rmutex lock;
  bool known;
  char protocol_id[128];
  // Above 0 allows the out-of-band lookup, 0 forbids it, and below 0, as when the setting is
  // missing, the method list decides; see oob_lookup.
  int32_t value;
};
oob_setting oob{};

int32_t oob_value(const char* protocol_id) {
  rmutex_guard g(oob.lock);
  if (oob.known && strcmp(oob.protocol_id, protocol_id) == 0) return oob.value;
  char key[sizeof oob.protocol_id + 8];
  snprintf(key, sizeof key, "oob.%s", protocol_id);
  oob.value = config_get_int(key, -1);
  snprintf(oob.protocol_id, sizeof oob.protocol_id, "%s", protocol_id);
  // An id of 128 or more characters is stored cut. It must not count as known, or another id equal
  // to its first 127 characters would be given this value.
  oob.known = strlen(protocol_id) < sizeof oob.protocol_id;
  return oob.value;
}

// ---- small helpers ------------------------------------------------------------

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Drops the line end ("\n" or "\r\n") of an answer.
void strip_line_end(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
}

// "<letter>OK" starts a positive answer.
bool positive(const char* answer, char letter) {
  // The tests stop at the first mismatch, so an empty or one-letter answer is not read beyond its
  // terminator.
  return answer[0] == letter && answer[1] == 'O' && answer[2] == 'K';
}

// The record flag of the query lines: 1 when the statistics record's
// log-decisions flag ("stats.log_sarnex") is clear.  sarnex then leaves
// out the opening line ("105") of an allowed call; a refusal is logged
// either way.
int record_flag(const STATS_INFO* stats) {
  return stats && !(stats_flags(stats) & STATS_F_LOG_DECISIONS) ? 1 : 0;
}

// The result points into the endpoint's name or into the fallback, so both must outlive its use.
const char* host_of(const tr_endpoint& end, dotted& fallback) {
  return end.host_name && *end.host_name ? end.host_name : fallback.text;
}

// The parts of a call that its query lines name: the client with its
// suffix and host name, the destination (or "*" / "*+" for an unspecified
// one) with its suffix and host name.
struct call_parts {
  // The pointers refer to this object's own buffers or to the record's host names. The object must
  // stay where it was built, since a copy would still point into the original, and the record must
  // outlive it.
  call_parts(const tr_conn_info* record, int flag)
      : client(record->source.address.sin_addr.s_addr), server(record->destination.address.sin_addr.s_addr) {
    tr_endpoint_suffix(client_suffix, sizeof client_suffix, &record->source);
    tr_endpoint_suffix(server_suffix, sizeof server_suffix, &record->destination);
    client_host = host_of(record->source, client);
    server_host = host_of(record->destination, server);
    destination = server.text;
    if (record->flags & TR_CONN_UNSPECIFIED) destination = flag == 1 ? "*" : "*+";
  }
  dotted client, server;
  char client_suffix[TR_SUFFIX_SIZE], server_suffix[TR_SUFFIX_SIZE];
  const char* client_host;
  const char* server_host;
  const char* destination;
};

// A line formatted into the buffer; false (logged) when it would not fit,
// so that no cut line ever reaches sarnex.
bool format_line(char* line, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool format_line(char* line, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, size, format, args);
  va_end(args);
  // vsnprintf returns the full length without the terminator, so a result equal to size is already
  // one byte too long.
  if (n >= 0 && static_cast<size_t>(n) < size) return true;
  log_message(
      "301 Internal warning: Query for sarnex not sent: not one line of at most %u characters (%u bytes)",
      static_cast<unsigned>(SARNEX_LINE_MAX), n < 0 ? 0u : static_cast<unsigned>(n));
  return false;
}

// Whether a comma-separated method list names the method.
bool list_names(std::string_view list, std::string_view method) {
  // Elements are compared whole and with case: for "password,e-pass" the first pass compares
  // "password", drops 9 characters, and the second finds "e-pass". An empty list names nothing.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The method list of an "auth=" word (its text after "auth="): inside the
// brackets, else the whole word; at most TR_METHOD_LIST_MAX characters.
void method_list(const char* text, char* out, size_t size) {
  std::string_view list = text;
  if (!list.empty() && list[0] == '[') {
    list.remove_prefix(1);
    // Without a closing bracket find gives npos and substr keeps the rest. "[dynamic,e-pass]
    // .v300" gives "dynamic,e-pass".
    list = list.substr(0, list.find(']'));
  }
  list = list.substr(0, std::min(list.size(), TR_METHOD_LIST_MAX));
  snprintf(out, size, "%.*s", static_cast<int>(list.size()), list.data());
}

// Some "auth=" word of the vector holds "e-pass" after its "auth=".
bool names_epass(rule_limits limits) {
  for (rule_limits w = limits; w && *w; ++w)
    if (strncasecmp(*w, "auth=", 5) == 0 && strstr(*w + 5, "e-pass")) return true;
  return false;
}

bool has_word(rule_limits limits, const char* word) {
  for (rule_limits w = limits; w && *w; ++w)
    if (strcmp(*w, word) == 0) return true;
  return false;
}

void set_message(STATS_INFO* stats, const char* message) {
  if (stats) stats_set_string(stats, STATS_MESSAGE, message);
}

// Record flag bits 4 and 5 and the statistics record's flags from the rule
// flags; the flags byte of the statistics record is shared with the
// statistics daemon.
void set_flag_bits(tr_conn_info* record, STATS_INFO* stats, uint32_t flags) {
  if (record) {
    // Both bits are cleared first, so limits without the word switch off what an earlier vector
    // switched on.
    uint8_t f = record->flags & static_cast<uint8_t>(~(TR_CONN_LOGLEVEL_LOW | TR_CONN_DEBUGTRACE));
    if (flags & RULE_FLAG_LOGLEVEL_LOW) f |= TR_CONN_LOGLEVEL_LOW;
    if (flags & RULE_FLAG_DEBUGTRACE) f |= TR_CONN_DEBUGTRACE;
    record->flags = f;
  }
  if (stats) {
    // The two atomic steps touch these two bits alone, so a change the daemon makes to another bit
    // at the same moment is kept; a plain load and store could undo it.
    std::atomic_ref<uint8_t> sf(stats->flags);
    uint8_t set = 0;
    if (flags & RULE_FLAG_LOGLEVEL_LOW) set |= STATS_F_RULE_LOGLEVEL_LOW;
    if (flags & RULE_FLAG_DEBUGTRACE) set |= STATS_F_RULE_DEBUGTRACE;
    sf.fetch_and(static_cast<uint8_t>(~(STATS_F_RULE_LOGLEVEL_LOW | STATS_F_RULE_DEBUGTRACE)));
    sf.fetch_or(set);
  }
}

// ---- the old protocol's service words -------------------------------------

// A telnet protocol id: its name part is a beginning of "telnet".
bool telnet_id(std::string_view name_part) {
  // "t", "tel" and "TELNET" qualify; "telnets" does not, being longer than six characters.
  return !name_part.empty() && name_part.size() <= 6 &&
         strncasecmp(name_part.data(), "telnet", name_part.size()) == 0;
}

struct telnet_target {
  long port;
  // Service name of the port, empty when none is found.
  char name[64];
};

telnet_target telnet_of(const char* protocol_id) {
  telnet_target t{23, "telnet"};
  if (strncasecmp(protocol_id, "telnet.", 7) != 0) return t;
  t.port = strtol(protocol_id + 7, nullptr, 10);
  t.name[0] = '\0';
  // Outside this range the cast to uint16_t below would wrap and look up some other port, so the
  // name stays empty.
  if (t.port < 0 || t.port > 65535) return t;
  // The _r call keeps its strings in buf, so threads do not share a static result; the name is
  // copied out before buf goes away.
  servent entry;
  servent* found = nullptr;
  char buf[1024];
  if (getservbyport_r(htons(static_cast<uint16_t>(t.port)), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
      found)
    snprintf(t.name, sizeof t.name, "%s", found->s_name);
  return t;
}

// A "telnet." word's rest against the target: a number against the port,
// a name against the service name.
bool telnet_matches(const char* rest, const telnet_target& t) {
  if (isdigit(static_cast<unsigned char>(*rest))) {
    char* end = nullptr;
    // A successful strtol leaves errno as it was, so an old error would spoil the test. "25x"
    // fails as well, because end stops at the "x".
    errno = 0;
    const long port = strtol(rest, &end, 10);
    return errno == 0 && *end == '\0' && port == t.port;
  }
  // The test for an empty name keeps a bare "telnet." from matching a port that has no service
  // name.
  return t.name[0] && strcasecmp(rest, t.name) == 0;
}

// ---- the out-of-band login --------------------------------------------------

// Limits of an answer that wants an authenticated user, when no out-of-band
// user is taken: the answer's words and ".v300".
int no_login(rule_limits* limits, const char* text) {
  // tr_verify_answer has cut ".v300" off the text, so it is added again: tr_verify_dynamic_user
  // looks for that word before it accepts limits that need no further query.
  return create_extra_from_limits(limits, text, ".v300", nullptr) == 0 ? TR_NO_OOB_LOGIN : TR_REFUSED;
}

// The answer (cut before ".v300") ends in ".auth": look for the
// conversation's out-of-band login at the statistics daemon.
int oob_lookup(rule_limits* limits, const char* protocol_id, tr_conn_info* record, uint32_t connection_id,
               auth_session** session, STATS_INFO* stats, const char* text) {
  if (session) {
    // A caller that authenticates its users itself asks the daemon only
    // where the protocol allows out-of-band logins.
    bool epass = false;
    // p + 5 leaves the "[" in place, so method_list ends at the "]" and does not take in the words
    // that follow in the text.
    for (const char* p = strstr(text, "auth=["); p && !epass; p = strstr(p + 1, "auth=[")) {
      char list[TR_METHOD_LIST_MAX + 1];
      method_list(p + 5, list, sizeof list);
      epass = list_names(list, "e-pass");
    }
    const int32_t setting = oob_value(protocol_id);
    // With setting 0 the daemon is not asked even if e-pass is listed; with -1 a list such as
    // "auth=[e-pass]" is enough.
    if (!(setting > 0 || (setting < 0 && epass))) {
      if (no_login(limits, text) != TR_NO_OOB_LOGIN) return TR_REFUSED;
      // Without e-pass the caller can go on with its own authentication, using the limits no_login
      // has just built. Where e-pass was listed, the call is refused with a message.
      if (!epass) return TR_NO_OOB_LOGIN;
      set_message(stats, "protocol not enabled with OOBA");
      return TR_REFUSED;
    }
  }
  if (!stats) return no_login(limits, text);

  char command[64];
  // Names the conversation by process, shared index and statistics id, as in "O 4711_12_98"; the
  // longest such text has 36 characters and fits.
  snprintf(command, sizeof command, "O %d_%d_%u", static_cast<int>(getpid()), stats_shared_index(stats),
           stats->stats_id);
  char answer[TR_OOB_ANSWER_SIZE] = "";
  if (statsd_request(answer, sizeof answer, command, 3) != 1) return no_login(limits, text);
  strip_line_end(answer);
  const char* user = answer;
  while (*user == ' ' || *user == '\t') ++user;
  size_t length = 0;
  while (user[length] && user[length] != ' ' && user[length] != '\t') ++length;
  if (length == 0) return no_login(limits, text);
  if (length > TR_OOB_USER_MAX) {
    // Cut, the name could be another user's.
    log_message("301 Internal warning: out-of-band user name of %u characters is too long -- denying access",
                static_cast<unsigned>(length));
    return TR_REFUSED;
  }
  char name[TR_OOB_USER_MAX + 1];
  memcpy(name, user, length);
  name[length] = '\0';
  const char* groups = user[length] ? user + length + 1 : "";
  // The two extra bytes are for "g:". The answer "jdoe staff ops" gives the name "jdoe" and the
  // extra "g:staff ops"; create_extra_from_limits does not split extras, so the groups stay one
  // word for tr_verify_dynamic_user.
  char extra[TR_OOB_ANSWER_SIZE + 2];
  snprintf(extra, sizeof extra, "g:%s", *groups ? groups : "oob-none");

  // The null session keeps the query from starting an authentication sequence. A rule that wants a
  // login comes back as TR_AUTH_REQUIRED, and the out-of-band login then satisfies it if the rule
  // names e-pass.
  int result = tr_query_rule(limits, protocol_id, record, name, extra, connection_id, nullptr, stats);
  if (result == TR_AUTH_REQUIRED) result = names_epass(*limits) ? TR_ALLOWED : TR_REFUSED;
  // Set whatever the result was; tr_verify_dynamic_user finds "oob" here and then disregards the
  // caller's session.
  stats_set_string(stats, STATS_AUTH, "oob");
  return result;
}

// Sends a line; the answer, its line end removed, when it begins with the
// letter and "OK".
bool exchange(const char* line, char* answer, size_t size, char letter) {
  if (sarnex_query(line, answer, size) != 0) return false;
  strip_line_end(answer);
  return positive(answer, letter);
}

}  // namespace

// ---- limits vectors ---------------------------------------------------------

int create_extra_from_limits(rule_limits* limits, const char* text, const char* extra1, const char* extra2) {
  // Builds the vector in one block, pointers first and characters after them, so a single free
  // releases it all. The text is split at blanks, tabs and newlines, while an extra becomes one
  // word as it stands. A vector already in *limits is freed before the text is read, so neither
  // text nor extras may point into it. If the allocation fails, *limits is null.
  if (!limits) return -1;
  if (*limits) {
    if (warn_on_free_on())
      log_message("301 Internal warning: freeing memory (%p) in create_extra_from_limits",
                  static_cast<void*>(*limits));
    free(*limits);
    *limits = nullptr;
  }
  if (!text) text = "";
  const size_t length = strlen(text);
  size_t words = 0;
  // Counts word starts, so repeated, leading and trailing separators add nothing: " a  bc" has two
  // words.
  for (size_t i = 0; i < length; ++i)
    if (!separator(text[i]) && (i == 0 || separator(text[i - 1]))) ++words;
  const char* extras[2] = {extra1, extra2};
  // The slot beyond the words holds the closing null. "noauth ruleid.7" with the extra ".v300"
  // needs 2 + 1 + 1 = 4 slots and 16 + 6 = 22 bytes.
  size_t slots = words + 1, bytes = length + 1;
  for (const char* e : extras)
    if (e) ++slots, bytes += strlen(e) + 1;

  // The pointers come first because malloc aligns the start of the block for them; characters may
  // follow at any offset.
  char* block = static_cast<char*>(malloc(slots * sizeof(char*) + bytes));
  if (!block) {
    log_message("301 Internal warning: Unable to allocate memory in create_extra_from_limits");
    return -1;
  }
  rule_limits v = reinterpret_cast<rule_limits>(block);
  char* copy = block + slots * sizeof(char*);
  memcpy(copy, text, length + 1);
  size_t n = 0;
  // Each separator in the copy becomes a terminator and so ends the word before it; the last word
  // may end at the copy's own terminator.
  for (char* p = copy; *p;) {
    if (separator(*p)) {
      *p++ = '\0';
      continue;
    }
    v[n++] = p;
    while (*p && !separator(*p)) ++p;
  }
  char* next = copy + length + 1;
  for (const char* e : extras) {
    if (!e) continue;
    const size_t len = strlen(e) + 1;
    memcpy(next, e, len);
    v[n++] = next;
    next += len;
  }
  v[n] = nullptr;
  *limits = v;
  return 0;
}

// A null vector gives id 0 and no flags, and either output may be null. The scan ends early once
// all three flags and a nonzero id are found; until then a later "ruleid." word replaces an
// earlier one.
void tr_limits_flags(rule_limits limits, int32_t* rule_id, uint32_t* flags) {
  int32_t id = 0;
  uint32_t f = 0;
  constexpr uint32_t kAll = RULE_FLAG_LOGLEVEL_LOW | RULE_FLAG_DEBUGTRACE | RULE_FLAG_FASTPATH;
  for (rule_limits w = limits; w && *w && !(f == kAll && id != 0); ++w) {
    if (strcmp(*w, "loglevel.low") == 0) {
      f |= RULE_FLAG_LOGLEVEL_LOW;
    } else if (strcmp(*w, "debugtrace") == 0) {
      f |= RULE_FLAG_DEBUGTRACE;
    } else if (strcmp(*w, "fastpath") == 0) {
      f |= RULE_FLAG_FASTPATH;
    } else if (strncasecmp(*w, "ruleid.", 7) == 0) {
      const long v = strtol(*w + 7, nullptr, 10);
      // Clamped, not wrapped: "ruleid.5000000000" gives 2147483647. A word without digits gives 0.
      id = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    }
  }
  if (rule_id) *rule_id = id;
  if (flags) *flags = f;
}

// Sets the rule id as well as the flag bits. tr_parse_dynamic_limits calls set_flag_bits alone, so
// the id set here survives the dynamic-user step.
void tr_set_rule_flags(tr_conn_info* record, STATS_INFO* stats, int32_t rule_id, uint32_t flags) {
  set_flag_bits(record, stats, flags);
  if (record) record->rule_id = rule_id;
  if (stats) stats->rule_id = rule_id;
}

void tr_fill_stats(STATS_INFO* stats, const char* protocol_id, const tr_conn_info* record,
                   uint32_t connection_id) {
  if (!stats || !record) return;
  stats->conn_id = connection_id;
  stats->client = record->source.address;
  stats->req_dest = record->requested_destination;
  // Address 0 means there is no translated source, so one recorded by an earlier call is kept.
  if (record->nat_source.sin_addr.s_addr) stats->nat_src = record->nat_source;
  stats->dest = record->destination.address;
  // An encrypted end is named by its tunnel, not by an interface.
  if (!tunnel_encrypted(record->source.tunnel))
    snprintf(stats->src_ifname, sizeof stats->src_ifname, "%s", record->source.interface_name);
  if (!tunnel_encrypted(record->destination.tunnel))
    snprintf(stats->dst_ifname, sizeof stats->dst_ifname, "%s", record->destination.interface_name);
  const char* source = record->source.host_name ? record->source.host_name : "";
  const char* destination = record->destination.host_name ? record->destination.host_name : "";
  snprintf(stats->src_name, sizeof stats->src_name, "%.255s", source);
  snprintf(stats->dst_name, sizeof stats->dst_name, "%.255s", destination);
  static_assert(sizeof stats->src_tunnel == sizeof record->source.tunnel);
  memcpy(stats->src_tunnel, &record->source.tunnel, sizeof stats->src_tunnel);
  memcpy(stats->dst_tunnel, &record->destination.tunnel, sizeof stats->dst_tunnel);
  // The first protocol id stays, even if later calls bring another; tr_apply_limits matches the
  // rule's words against it.
  if (protocol_id && !stats_get_string(stats, STATS_PROTOCOL)) {
    stats_set_string(stats, STATS_PROTOCOL, protocol_id);
    stats_publish(stats);
  }
}

// ---- reading limits ---------------------------------------------------------

int tr_parse_limits(const char* text, const char* extra1, const char* extra2, rule_limits* limits,
                    auth_session** session, STATS_INFO* stats, tr_conn_info* record) {
  if (create_extra_from_limits(limits, text, extra1, extra2) != 0) return TR_REFUSED;
  bool noauth = false;
  char methods[TR_METHOD_LIST_MAX + 1] = "";
  // The last of these words decides: "noauth auth=[password]" asks for a login, the reverse order
  // does not. With neither word a login is needed and the method list is empty.
  for (rule_limits w = *limits; *w; ++w) {
    if (strcasecmp(*w, "noauth") == 0) {
      noauth = true;
    } else if (strncasecmp(*w, "auth=", 5) == 0) {
      noauth = false;
      method_list(*w + 5, methods, sizeof methods);
    }
  }
  int32_t id;
  uint32_t flags;
  tr_limits_flags(*limits, &id, &flags);
  // Done before the decision, so a refused call also carries the id and flags of its rule.
  tr_set_rule_flags(record, stats, id, flags);
  if (noauth) return TR_ALLOWED;
  // Without a session no sequence can be started, so the caller just learns that a login is
  // needed; oob_lookup relies on this.
  if (!session) return TR_AUTH_REQUIRED;
  // One e-pass in the list refuses the call even beside other methods: "password,e-pass" starts no
  // sequence.
  if (list_names(methods, "e-pass")) return TR_REFUSED;
  return auth_start_sequence(methods, 0, stats, session) == 0 ? TR_AUTH_REQUIRED : TR_REFUSED;
}

int tr_parse_dynamic_limits(const char* text, const char* extra, rule_limits* limits, STATS_INFO* stats,
                            tr_conn_info* record) {
  // Returns 0 when the limits admit a dynamic user, else -1. After a refusal *limits still holds
  // the new vector, which remains the caller's to free.
  if (create_extra_from_limits(limits, text, extra, nullptr) != 0) return -1;
  char setting[11];
  config_get_string("nuvraui.auth", "gwpasswd", setting, sizeof setting);
  // With this setting "auth=[e-pass]" admits a dynamic user too; otherwise the list has to name
  // "dynamic".
  const bool oob_dynamic = strcmp(setting, "dynamic") == 0;
  bool taken = false;
  // One fitting word is enough wherever it stands, unlike tr_parse_limits, where the last word
  // decides.
  for (rule_limits w = *limits; *w && !taken; ++w) {
    if (strcasecmp(*w, "noauth") == 0) {
      taken = true;
    } else if (strncasecmp(*w, "auth=", 5) == 0) {
      char methods[TR_METHOD_LIST_MAX + 1];
      method_list(*w + 5, methods, sizeof methods);
      taken = list_names(methods, "dynamic") || (oob_dynamic && list_names(methods, "e-pass"));
    }
  }
  uint32_t flags;
  tr_limits_flags(*limits, nullptr, &flags);
  set_flag_bits(record, stats, flags);
  if (taken) return 0;
  set_message(stats, "Access denied -- dynamic users not permitted for this connection");
  return -1;
}

// Returns 0 when the words permit the service, else -1; tr_verify_answer passes the value on as
// its own result. The first word that matches decides, so the order of the words matters.
int tr_service_permitted(rule_limits limits, const char* protocol_id) {
  if (!limits || !protocol_id) return -1;
  const std::string_view id = protocol_id;
  const std::string_view name = id.substr(0, id.find('.'));
  const bool telnet = telnet_id(name);
  telnet_target target{};
  if (telnet) target = telnet_of(protocol_id);
  // Set when a "telnet.no" word names some other port. With the single word "telnet.no25" a call
  // to port 23 matches nothing and is permitted at the end, while a call to port 25 is refused in
  // the loop.
  bool negated_miss = false;
  for (rule_limits w = limits; *w; ++w) {
    const char* word = *w;
    if (telnet && strncasecmp(word, "telnet.", 7) == 0) {
      const char* rest = word + 7;
      const bool no = strncasecmp(rest, "no", 2) == 0;
      if (no) rest += 2;
      if (telnet_matches(rest, target)) return no ? -1 : 0;
      if (no) negated_miss = true;
      continue;
    }
    const std::string_view w_text = word;
    if (strcasecmp(word, protocol_id) == 0) return 0;
    // A longer word permits the service when its part before a dot is the id's name part:
    // "ftp.get" permits "ftp". The size test keeps word[name.size()] inside the word.
    if (w_text.size() > name.size() && strncmp(word, name.data(), name.size()) == 0 &&
        word[name.size()] == '.')
      return 0;
    // The whole id must follow the "no": "noftp" refuses "ftp" but does not match "ftp.get".
    if (strncasecmp(word, "no", 2) == 0 && strcasecmp(word + 2, protocol_id) == 0) return -1;
  }
  return negated_miss ? 0 : -1;
}

// ---- the verify line ----------------------------------------------------------

int tr_verify(rule_limits* limits, const char* protocol_id, tr_conn_info* record, uint32_t connection_id,
              auth_session** session, STATS_INFO* stats) {
  // Fills the statistics record, sends one line to sarnex and leaves the reading of a positive
  // answer to tr_verify_answer. An invalid argument, a line that does not fit and a failed
  // exchange all refuse the call.
  if (!limits || !protocol_id || !record) return TR_REFUSED;
  if (stats && !(stats_flags(stats) & STATS_F_TRACKED)) stats_start(stats);
  const int flag = record_flag(stats);
  tr_fill_stats(stats, protocol_id, record, connection_id);

  // A positive answer must start with the same letter as the line: "QOK" to a "Q" line, "VOK" to a
  // "V" line.
  const char letter = (record->flags & TR_CONN_QUERY) ? 'Q' : 'V';
  const call_parts c(record, flag);
  char line[kLineSize];
  if (!format_line(line, sizeof line, "%c%s %s%s %s %s%s %s %u%s\n", letter, protocol_id, c.client.text,
                   c.client_suffix, c.client_host, c.destination, c.server_suffix, c.server_host,
                   connection_id, flag ? " 1" : ""))
    return TR_REFUSED;

  // The dynamic-user step may send a further line for this call; it passes 0 once it needs no more
  // answers.
  sarnex_query_keep_open(1);
  char answer[TR_ANSWER_SIZE];
  if (!exchange(line, answer, sizeof answer, letter)) {
    if (letter == 'Q') {
      // Let sarnex log the refusal as a decision of its own.
      line[0] = 'V';
      char ignored[TR_ANSWER_SIZE];
      // The answer is ignored because the call is refused whatever it says.
      sarnex_query(line, ignored, sizeof ignored);
    }
    return TR_REFUSED;
  }
  return tr_verify_answer(limits, protocol_id, record, connection_id, session, stats, letter, answer);
}

int tr_verify_answer(rule_limits* limits, const char* protocol_id, tr_conn_info* record,
                     uint32_t connection_id, auth_session** session, STATS_INFO* stats, char letter,
                     const char* answer) {
  // Sorts answers by their last words. Without a final ".v300" it is the old protocol, ".auth
  // .v300" leads to oob_lookup, and any other ".v300" answer goes to tr_parse_limits. The work is
  // done on a copy because the text gets cut.
  if (!limits || !protocol_id || !record || !answer) return TR_REFUSED;
  char text[TR_ANSWER_SIZE];
  snprintf(text, sizeof text, "%s", answer);
  strip_line_end(text);
  if (!positive(text, letter)) return TR_REFUSED;
  // This comes after the test for a positive answer, so a refusal still refuses; just the words of
  // a positive answer are replaced.
  if (record->flags & TR_CONN_UNSPECIFIED) snprintf(text, sizeof text, "%s", kUnspecifiedAnswer);

  char* last_blank = strrchr(text, ' ');
  if (!last_blank || strncmp(last_blank + 1, ".v300", 5) != 0) {
    // An answer of the old protocol: "noauth" and service words.
    const int r = tr_parse_limits(text + 3, nullptr, nullptr, limits, session, stats, record);
    if (r != TR_ALLOWED) return r;
    // An old answer lists services, so being allowed by its "noauth" is not enough: the service
    // itself must be among the words.
    return tr_service_permitted(*limits, protocol_id);
  }
  *last_blank = '\0';
  // The cut above has removed ".v300", so "VOK auth=[e-pass] .auth .v300" now ends in ".auth" and
  // this finds the blank before it. The + 3 then skips "VOK".
  const char* before = strrchr(text, ' ');
  if (before && strncmp(before + 1, ".auth", 5) == 0)
    return oob_lookup(limits, protocol_id, record, connection_id, session, stats, text + 3);
  return tr_parse_limits(text + 3, ".v300", nullptr, limits, session, stats, record);
}

int tr_query_rule(rule_limits* limits, const char* service, tr_conn_info* record, const char* user,
                  const char* extra, uint32_t connection_id, auth_session** session, STATS_INFO* stats) {
  // Authorizes a named user in one of three ways: a "Q" line with the whole call for query
  // records, fixed limits for a user gwpass does not know, and a user line answered with "A" for a
  // known one. Each ends in tr_parse_limits, which replaces *limits.
  if (!limits || !service || !record) return TR_REFUSED;
  if (!user) user = "";
  if (*user && stats && !stats_get_string(stats, STATS_USER)) {
    stats_set_string(stats, STATS_USER, user);
    stats_publish(stats);
  }
  char line[kLineSize];
  char answer[TR_ANSWER_SIZE];
  if (record->flags & TR_CONN_QUERY) {
    const int flag = record_flag(stats);
    const call_parts c(record, flag);
    // The flag is written here even when it is 0, because the user name follows it; the verify
    // line, where it comes last, leaves a 0 out.
    if (!format_line(line, sizeof line, "Q%s %s%s %s %s%s %s %u %d %s\n", service, c.client.text,
                     c.client_suffix, c.client_host, c.destination, c.server_suffix, c.server_host,
                     connection_id, flag, user))
      return TR_REFUSED;
    if (!exchange(line, answer, sizeof answer, 'Q')) return TR_REFUSED;
    return tr_parse_limits(answer + 3, ".v300", nullptr, limits, session, stats, record);
  }
  if (!gwpass_user_exists(user)) {
    // No record to authorize: what the rule gives dynamic users decides.
    const char* fixed = extra ? "auth=[dynamic,e-pass] .v300 .dynoob" : "auth=[dynamic] .v300 .dynamic";
    // The last word steers tr_verify_dynamic_user: ".dynamic" makes it build a dynamic-user line,
    // ".dynoob" makes it refuse unless a "g:" word, here the extra, supplies the groups.
    return tr_parse_limits(fixed, extra, nullptr, limits, session, stats, record);
  }
  if (sarnex_line_user(line, sizeof line, user, connection_id) != 0) return TR_REFUSED;
  if (!exchange(line, answer, sizeof answer, 'A')) return TR_REFUSED;
  return tr_parse_limits(answer + 3, ".v300", nullptr, limits, session, stats, record);
}

int tr_query_rule(rule_limits* limits, const char* service, tr_conn_info* record, const char* user,
                  uint32_t connection_id, auth_session** session, STATS_INFO* stats) {
  // The null extra selects the ".dynamic" limits for a user gwpass does not know.
  return tr_query_rule(limits, service, record, user, nullptr, connection_id, session, stats);
}

int tr_notify_connecting(const char* service, tr_conn_info* record, uint32_t connection_id,
                         STATS_INFO* stats) {
  // Returns 0 on each path, since the line only announces the call and its answer is ignored. A
  // transparent call gets its statistics filled but sends no line.
  if (!service || !record) return 0;
  tr_fill_stats(stats, service, record, connection_id);
  if (record->flags & TR_CONN_TRANSPARENT) return 0;
  dotted client(record->source.address.sin_addr.s_addr);
  char line[kLineSize];
  if (!format_line(line, sizeof line, "V%s %s %s * <connecting> %u%s\n", service, client.text,
                   host_of(record->source, client), connection_id, record_flag(stats) ? " 1" : ""))
    return 0;
  char ignored[TR_ANSWER_SIZE];
  sarnex_query(line, ignored, sizeof ignored);
  return 0;
}

// ---- the dynamic-user step ----------------------------------------------------

int tr_verify_dynamic_user(rule_limits* limits, tr_conn_info* record, uint32_t connection_id,
                           auth_session** session, STATS_INFO* stats) {
  // Final step after tr_verify or tr_query_rule: returns 0 when the call may go on, else -1. It
  // may free and replace *limits, so the caller must not keep an older copy of the pointer.
  if (!limits || !*limits || !record) return -1;
  const char* recorded_method = stats ? stats_get_string(stats, STATS_AUTH) : nullptr;
  // The login came from the daemon, so user and method must be taken from the statistics record
  // and not from the session.
  if (recorded_method && strcmp(recorded_method, "oob") == 0) session = nullptr;

  char session_user[kUserSize] = "", session_method[kMethodSize] = "";
  const bool have_user =
      session && auth_get_user(session_user, sizeof session_user, session) == 0 && *session_user;
  const bool have_method =
      session && auth_get_method(session_method, sizeof session_method, session) == 0 && *session_method;
  if (stats && (have_user || have_method)) {
    const char* known = stats_get_string(stats, STATS_USER);
    if (have_user && (!known || strcmp(known, session_user) != 0))
      stats_set_string(stats, STATS_USER, session_user);
    if (have_method) stats_set_string(stats, STATS_AUTH, session_method);
    stats_publish(stats);
  }
  // The session comes first and the statistics record fills in what it lacks; without either the
  // pointer is null.
  const char* user = have_user ? session_user : stats ? stats_get_string(stats, STATS_USER) : nullptr;
  const char* method = have_method ? session_method : stats ? stats_get_string(stats, STATS_AUTH) : nullptr;

  char line[kLineSize];
  bool built = false, refuse = false;
  for (rule_limits w = *limits; *w && !built; ++w) {
    if (strcmp(*w, ".dynamic") == 0) {
      int r;
      // For the method "cache" the plain user line is sent, without method or groups.
      if (method && strcmp(method, "cache") == 0) {
        r = sarnex_line_user(line, sizeof line, user, connection_id);
      } else {
        char groups[kGroupsSize] = "";
        // Failing to get the groups is no refusal; the line then goes out with an empty group
        // list.
        if (session && auth_get_groups(groups, sizeof groups, session) != 0) groups[0] = '\0';
        r = sarnex_line_dynamic_user(line, sizeof line, user, connection_id, method ? method : "", groups);
      }
      if (r < 0) return -1;
      built = true;
    } else if (strncmp(*w, "g:", 2) == 0 && user && *user) {
      // The + 2 skips "g:" and leaves the groups oob_lookup put there.
      if (sarnex_line_preauth_user(line, sizeof line, user, connection_id, *w + 2) < 0) return -1;
      if (stats && !stats_get_string(stats, STATS_AUTH)) stats_set_string(stats, STATS_AUTH, "oob");
      built = true;
    } else if (strcmp(*w, ".dynoob") == 0) {
      // Only noted, because the "g:" word comes later: in "auth=[dynamic,e-pass] .v300 .dynoob
      // g:staff" the scan goes on, builds the line from "g:staff" and the note has no effect.
      refuse = true;
    }
  }
  if (!built) {
    if (refuse) return -1;
    // No word asked for another query, so the limits at hand are final and are applied as they
    // are.
    if (tr_apply_limits(*limits, record, stats) != 0) return -1;
    if (has_word(*limits, ".v300")) {
      sarnex_query_keep_open(0);
      return 0;
    }
    log_message("301 Internal warning: sarnex returned BRS mode response -- denying access");
    return -1;
  }
  char answer[TR_ANSWER_SIZE];
  if (!exchange(line, answer, sizeof answer, 'A')) return -1;
  // The line already holds its own text, so the vector can go. Freeing it here also spares the
  // warning create_extra_from_limits can log when it finds an old vector.
  free(*limits);
  *limits = nullptr;
  sarnex_query_keep_open(0);
  if (tr_parse_dynamic_limits(answer + 3, nullptr, limits, stats, record) != 0) return -1;
  return tr_apply_limits(*limits, record, stats);
}

// ---- applying limits ----------------------------------------------------------

int tr_apply_limits(rule_limits limits, tr_conn_info* record, STATS_INFO* stats) {
  // Returns -1 when a word denies the call, else 0. It needs the protocol id that tr_fill_stats
  // stores in the statistics record; without one no word is applied.
  if (!limits || !record || !stats) return 0;
  const char* protocol_id = stats_get_string(stats, STATS_PROTOCOL);
  if (!protocol_id || !*protocol_id) return 0;
  const size_t id_length = strlen(protocol_id);
  const char* slash = strchr(protocol_id, '/');
  // Words may also be prefixed with the part after the slash. For an id "a/b" the words
  // "a/b.srcport.keep", "b.srcport.keep" and ".srcport.keep" all come down to ".srcport.keep".
  const char* after = slash && slash[1] ? slash + 1 : nullptr;
  const size_t after_length = after ? strlen(after) : 0;

  int port_mode = -1;  // no word: keep the port only where it already is the server's
  for (rule_limits w = limits; *w; ++w) {
    const char* word = *w;
    if (strncmp(word, protocol_id, id_length) == 0)
      word += id_length;
    else if (after && strncmp(word, after, after_length) == 0)
      word += after_length;
    // The last ".srcport" word wins, since each one overwrites the mode.
    if (strcmp(word, ".srcport.keep") == 0) {
      port_mode = 1;
    } else if (strcmp(word, ".srcport.new") == 0) {
      port_mode = 0;
    } else if (strncmp(word, ".priority.", 10) == 0) {
      const char* key = word + 1;
      char value[64];
      // This read only tests whether the setting exists: ".priority.high" looks for
      // "priority.high". A missing one is logged and the default passed below is used, so the call
      // is not refused for it.
      if (config_get_raw(paths_config_cf(), key, value, sizeof value) < 0)
        log_message(
            "343 qos Warning: The rule specified a priority level that was not properly configured. Please "
            "add "
            "'%s=<tos control>' to the config.cf. Check the comments in the config.cf for values.",
            key);
      record->tos_control = static_cast<uint32_t>(config_get_int(key, 65536));
    } else if (strcmp(word, ".noproxy") == 0 && (record->flags & TR_CONN_ORIGINATED)) {
      set_message(stats, "Access denied -- use of firewall as proxy not permitted");
      return -1;
    } else if (strcmp(word, ".noremproxy") == 0 && (record->flags & TR_CONN_REMOTE_PROXY)) {
      set_message(stats, "Access denied -- use of remote proxy not permitted");
      return -1;
    }
  }
  // Without a word, source port 1025 against server port 80 becomes 0, while 500 against 500
  // stays. Both ports are in the same byte order, so they compare directly. A denial above returns
  // before this and leaves the port alone.
  if (port_mode == 0 ||
      (port_mode == -1 && record->nat_source.sin_port != record->destination.address.sin_port))
    record->nat_source.sin_port = 0;
  return 0;
}

// Makes the next calls read both settings again. Clearing known is enough for the second, because
// the stored id and value are not looked at without it.
void tr_verify_test_reset() {
  warn_on_free.store(-1);
  rmutex_guard g(oob.lock);
  oob.known = false;
}
