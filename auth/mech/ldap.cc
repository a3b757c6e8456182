// "ldap": a user name and password checked against an LDAP directory.  The
// mechanism binds to a server with a configured identity, finds the user's
// one entry, compares the password with the entry's stored password values
// (or, where the identity may not read them, binds as the user), and reads
// the user's groups from the group entries that list him.
//
// The server is the start data ("host[:port][/bind DN[/password]]"), or,
// without data, the first of the servers "ldap.server1.host" to
// "ldap.server8.host" that connects and binds; their bind passwords are
// kept enciphered by the key store.  Every other setting is read per
// server: "ldap.<key>", overridden by "ldap.<host>.<key>".
//
// Dialogue states: 0 user name, 1 password.
//
// Every server call is bounded in time: connecting and binding by the
// options set on each connection, searches by their own limit.  Referrals
// are not followed: users are looked up only in the directory configured.
// No log line holds a password, a bind password or a stored value.

// The RFC 1823 calls (simple bind, timed search, DN explosion, unbind) are
// the library's deprecated interface.
#define LDAP_DEPRECATED 1

#include <arpa/inet.h>
#include <ldap.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/keystore.h"
#include "auth/mech/builtin.h"
#include "auth/mech/ldapauth.h"
#include "auth/settings.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"

namespace {

constexpr int kServerListMax = 8;
constexpr int kTimeLimit = 10;  // seconds, for each connect, bind and search
constexpr size_t kNameSize = 64;
constexpr size_t kKeySize = 256;  // the user key: 255 characters
constexpr size_t kTextSize = 512;
constexpr size_t kUriSize = 40;

// The settings of one server.
struct ldap_settings {
  char base[kTextSize];
  char base_bind[kTextSize];
  char base_user[kTextSize];
  char base_group[kTextSize];
  char attr_user[kTextSize];
  char attr_group[kTextSize];
  char attr_password[kTextSize];
  char attr_list[kTextSize];
  char attr_user_key[kTextSize];
  char class_user[kTextSize];
  char class_group[kTextSize];
  int32_t bindwithpw;
};

// "ldap.<key>", overridden by "ldap.<host>.<key>".  The three bases
// default to the server's base.
const auth_setting kServerSettings[] = {
    AUTH_TEXT_SETTING(ldap_settings, base, "base", ""),
    AUTH_TEXT_SETTING_FROM(ldap_settings, base_bind, "base.bind", base),
    AUTH_TEXT_SETTING_FROM(ldap_settings, base_user, "base.user", base),
    AUTH_TEXT_SETTING_FROM(ldap_settings, base_group, "base.group", base),
    AUTH_TEXT_SETTING(ldap_settings, attr_user, "attr.user", "uid"),
    AUTH_TEXT_SETTING(ldap_settings, attr_group, "attr.group", "cn"),
    AUTH_TEXT_SETTING(ldap_settings, attr_password, "attr.password", "userPassword"),
    AUTH_TEXT_SETTING(ldap_settings, attr_list, "attr.list", "uniqueMember"),
    AUTH_TEXT_SETTING(ldap_settings, attr_user_key, "attr.user_key", ""),
    AUTH_TEXT_SETTING(ldap_settings, class_user, "class.user", "person"),
    AUTH_TEXT_SETTING(ldap_settings, class_group, "class.group", "groupOfUniqueNames"),
    AUTH_BOOL_SETTING(ldap_settings, bindwithpw, "bindwithpw", 0),
};

// A server of the list: "ldap.server<n>.host" and ".port"; an empty host
// ends the list, and only a host's port is read.  Its bind identity is
// "ldap.<key>", overridden by "ldap.server<n>.<key>"; the password is kept
// enciphered by the key store.
struct ldap_list_server {
  char host[LDAPAUTH_HOST_SIZE];
  int32_t port;
  char bind_dn[LDAPAUTH_DN_SIZE];
  char bind_password[kTextSize];
};
const auth_setting kListHost[] = {AUTH_TEXT_SETTING(ldap_list_server, host, "host", "")};
const auth_setting kListPort[] = {AUTH_INT_SETTING(ldap_list_server, port, "port", LDAPAUTH_DEFAULT_PORT)};
const auth_setting kListBind[] = {
    AUTH_TEXT_SETTING(ldap_list_server, bind_dn, "bind.dn", ""),
    AUTH_TEXT_SETTING(ldap_list_server, bind_password, "bind.password", ""),
};

// The mechanism's own: "ldap.<key>".
struct ldap_mech_settings {
  int32_t debug;
};
const auth_setting kMechSettings[] = {AUTH_INT_SETTING(ldap_mech_settings, debug, "debug", 0)};

bool debug = false;

enum dialogue_state { kUser, kPassword };

struct ldap_state {
  int state;
  bool first_step;
  int flags;
  char user[kNameSize];
  ldap_settings settings;
  char user_key[kKeySize];
  size_t user_key_length;
  char* dn;             // the user's, once the password matched
  LDAPMessage* result;  // of the last user search
  LDAP* ld;
  char uri[kUriSize];  // of the server, for binds as the user
};

void read_settings(const char* server, ldap_settings* out) {
  auth_settings_read("ldap", kServerSettings, out, server);
}

// A connection handle to the server, not yet connected; null when the
// library cannot make one.
LDAP* new_handle(const char* uri) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, uri) != LDAP_SUCCESS || !ld) return nullptr;
  // The server speaks version 3 only; a server that goes silent holds up
  // the login dialogue for the time limit, never longer.
  const int version = LDAP_VERSION3;
  timeval limit{kTimeLimit, 0};
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

// Connects to the host and binds: the handle, or null (logged).
LDAP* connect_server(const char* host, int port, const char* bind_dn, const char* password,
                     char (&uri)[kUriSize]) {
  in_addr_t addr;
  if (netdb_cache_byname(host, &addr, 1) < 1) {
    log_message("343 ldap Warning: The ldap server '%s' cannot be resolved as a hostname", host);
    return nullptr;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  snprintf(uri, sizeof uri, "ldap://%s:%d", dotted, port);
  LDAP* ld = new_handle(uri);
  if (!ld || ldap_connect(ld) != LDAP_SUCCESS) {
    log_message("343 ldap Warning: The ldap server '%s' cannot be contacted", host);
    if (ld) ldap_unbind(ld);
    return nullptr;
  }
  const int rc = ldap_simple_bind_s(ld, bind_dn, password);
  if (rc != LDAP_SUCCESS) {
    char text[160];
    log_message("343 ldap Warning: Could not bind to ldap server '%s' as user '%s' -- %s", host, bind_dn,
                ldapauth_bind_reason(rc, text, sizeof text));
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

// Start data: one server text.
LDAP* connect_text(const char* data, ldap_state* st) {
  ldapauth_server server;
  if (const char* why = ldapauth_parse_server(data, &server)) {
    log_message("343 ldap Warning: Unusable ldap server text -- %s", why);
    return nullptr;
  }
  read_settings(server.host, &st->settings);
  std::string bind_dn = server.bind_dn;
  if (!bind_dn.empty() && st->settings.base_bind[0]) bind_dn += std::string(",") + st->settings.base_bind;
  LDAP* ld = nullptr;
  // A bind DN that does not fit is refused, never bound cut or without its base.
  if (bind_dn.size() >= LDAPAUTH_DN_SIZE)
    log_message("343 ldap Warning: The bind DN for ldap server '%s' is longer than %zu characters",
                server.host, LDAPAUTH_DN_SIZE - 1);
  else
    ld = connect_server(server.host, server.port, bind_dn.c_str(), server.password, st->uri);
  explicit_bzero(server.password, sizeof server.password);
  return ld;
}

// The bind password of a server-list entry, deciphered from its text; ""
// (logged) when the setting holds none the key store can decipher.  The
// text is wiped.
void list_bind_password(char (&text)[kTextSize], char (&out)[KEYSTORE_MAX_SECRET + 1]) {
  out[0] = '\0';
  if (!text[0]) return;
  uint8_t bytes[64];
  const int n = key_text_to_bytes(bytes, text, sizeof bytes);
  explicit_bzero(text, sizeof text);
  uint8_t plain[KEYSTORE_MAX_SECRET];
  const int length = keystore_decrypt(plain, bytes, n);
  explicit_bzero(bytes, sizeof bytes);
  if (length < 1) {
    log_message("301 Internal warning: Failed to get ldap bind key");
    return;
  }
  memcpy(out, plain, static_cast<size_t>(length));
  out[length] = '\0';
  explicit_bzero(plain, sizeof plain);
}

// No start data: the first server of the list that connects and binds.
LDAP* connect_list(ldap_state* st) {
  for (int n = 1; n <= kServerListMax; ++n) {
    char name[24];  // room for any int, though n stays small
    snprintf(name, sizeof name, "server%d", n);
    char prefix[32];
    snprintf(prefix, sizeof prefix, "ldap.%s", name);
    ldap_list_server entry;
    auth_settings_read(prefix, kListHost, &entry);
    if (!entry.host[0]) break;
    auth_settings_read(prefix, kListPort, &entry);
    if (entry.port < 1 || entry.port > 65535) {
      log_message("343 ldap Warning: The port %d of ldap server '%s' is not a number from 1 to 65535",
                  entry.port, entry.host);
      continue;
    }
    auth_settings_read("ldap", kListBind, &entry, name);
    char password[KEYSTORE_MAX_SECRET + 1];
    list_bind_password(entry.bind_password, password);
    read_settings(entry.host, &st->settings);
    LDAP* ld = connect_server(entry.host, entry.port, entry.bind_dn, password, st->uri);
    explicit_bzero(password, sizeof password);
    if (ld) return ld;
  }
  return nullptr;
}

void forget_result(ldap_state* st) {
  if (st->result) ldap_msgfree(st->result);
  st->result = nullptr;
}

// One search with the time limit: the result (the caller frees it) or null
// with the error code in *rc.
LDAPMessage* search(ldap_state* st, const char* base, const char* filter, char** attrs, int* rc) {
  timeval limit{kTimeLimit, 0};
  LDAPMessage* result = nullptr;
  *rc = ldap_search_st(st->ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, &limit, &result);
  if (*rc == LDAP_SUCCESS) return result;
  if (result) ldap_msgfree(result);
  return nullptr;
}

// The user key from the one entry found: true when kept.
bool keep_user_key(ldap_state* st, LDAPMessage* entry) {
  const ldap_settings& s = st->settings;
  berval** values = ldap_get_values_len(st->ld, entry, s.attr_user_key);
  const int count = values ? ldap_count_values_len(values) : 0;
  bool kept = false;
  if (count == 0) {
    log_message("343 ldap Warning: Could not find %s attribute for user with %s = %s. Denying access.",
                s.attr_user_key, s.attr_user, st->user);
  } else if (values[0]->bv_len >= kKeySize) {
    // A key cut short could name someone else in the group lists.
    log_message(
        "343 ldap Warning: The %s attribute of user with %s = %s is longer than %zu characters. "
        "Denying access.",
        s.attr_user_key, s.attr_user, st->user, kKeySize - 1);
  } else {
    memcpy(st->user_key, values[0]->bv_val, values[0]->bv_len);
    st->user_key[values[0]->bv_len] = '\0';
    st->user_key_length = values[0]->bv_len;
    kept = true;
    if (count > 1 && debug)
      log_message(
          "120 ldap Info: Found multiple values for %s: %s and %.*s (maybe more), for user with %s = %s",
          s.attr_user_key, st->user_key, static_cast<int>(values[1]->bv_len), values[1]->bv_val, s.attr_user,
          st->user);
  }
  if (values) ldap_value_free_len(values);
  return kept;
}

// Searches the user's entry (st->user): true when exactly one was found
// (and, where the settings name one, its user key read).
bool find_user(ldap_state* st) {
  const ldap_settings& s = st->settings;
  forget_result(st);
  st->user_key[0] = '\0';
  st->user_key_length = 0;
  char filter[LDAPAUTH_USER_FILTER_MAX + 1];
  if (!ldapauth_filter(filter, LDAPAUTH_USER_FILTER_MAX, s.class_user, s.attr_user, st->user,
                       strlen(st->user))) {
    log_message(
        "343 ldap Warning: The search filter for user %s = %s does not fit in %zu characters. "
        "Denying access.",
        s.attr_user, st->user, LDAPAUTH_USER_FILTER_MAX);
    return false;
  }
  char* attrs[3] = {const_cast<char*>(s.attr_password), nullptr, nullptr};
  if (s.attr_user_key[0]) attrs[1] = const_cast<char*>(s.attr_user_key);
  int rc;
  st->result = search(st, s.base_user, filter, attrs, &rc);
  if (!st->result) {
    if (debug)
      log_message("120 ldap Info: Search for user record failed with %s (%d). Looking under %s for %s",
                  ldap_err2string(rc), rc, s.base_user, filter);
    return false;
  }
  const int count = ldap_count_entries(st->ld, st->result);
  if (count <= 0) {
    if (debug)
      log_message("120 ldap Info: Search for user record failed (no results). Looking under %s for %s",
                  s.base_user, filter);
    forget_result(st);
    return false;
  }
  if (count > 1) {
    log_message("343 ldap Warning: Found %d users with %s = %s. Denying access.", count, s.attr_user,
                st->user);
    forget_result(st);
    return false;
  }
  if (!s.attr_user_key[0]) return true;
  if (keep_user_key(st, ldap_first_entry(st->ld, st->result))) return true;
  forget_result(st);
  return false;
}

// Binds as the entry on a connection of its own, so that the mechanism's
// connection keeps the identity it searches with.
bool bind_as_user(const ldap_state* st, const char* dn, const char* password) {
  LDAP* ld = new_handle(st->uri);
  const int rc = ld ? ldap_simple_bind_s(ld, dn, password) : LDAP_NO_MEMORY;
  if (ld) ldap_unbind(ld);
  if (rc == LDAP_SUCCESS) return true;
  if (debug)
    log_message("120 ldap Info: Bind with DN=%s and supplied password failed -- %s (%d)", dn,
                ldap_err2string(rc), rc);
  return false;
}

// Whether the entry's stored password, or a bind as the entry, takes the
// password.
bool entry_takes(const ldap_state* st, LDAPMessage* entry, const char* dn, const char* password) {
  const ldap_settings& s = st->settings;
  berval** values = ldap_get_values_len(st->ld, entry, s.attr_password);
  const int count = values ? ldap_count_values_len(values) : 0;
  bool match = false;
  for (int i = 0; i < count && !match; ++i)
    match = ldapauth_password_matches(values[i]->bv_val, values[i]->bv_len, password, dn, debug);
  if (values) ldap_value_free_len(values);
  if (count > 0) return match;

  if (debug)
    log_message("120 ldap Info: No %s attributes were returned for entry %s%s", s.attr_password, dn,
                s.bindwithpw ? " -- using bind fallback" : "");
  // An empty password would make an unauthenticated bind, which a server
  // may grant to anyone.
  return s.bindwithpw && password[0] && bind_as_user(st, dn, password);
}

// Checks the password against the entries of the last user search.
bool check_password(ldap_state* st, const char* password) {
  if (!st->result) return false;
  for (LDAPMessage* e = ldap_first_entry(st->ld, st->result); e; e = ldap_next_entry(st->ld, e)) {
    char* dn = ldap_get_dn(st->ld, e);
    if (!dn) continue;
    if (entry_takes(st, e, dn, password)) {
      if (st->dn) ldap_memfree(st->dn);
      st->dn = dn;
      return true;
    }
    ldap_memfree(dn);
  }
  return false;
}

// Keeps the user name; false when it does not fit whole.
bool keep_user(ldap_state* st, const char* user) {
  if (strlen(user) >= sizeof st->user) return false;
  strcpy(st->user, user);
  return true;
}

// Appends the names a group entry contributes: each value of the group
// attribute, or the first value of its DN without one.  false once a name
// did not fit (the list stops there).
bool append_group(const ldap_state* st, LDAPMessage* entry, char* buf, size_t size, size_t* used, int* kept) {
  auto add = [&](const char* name, size_t length) {
    if (length == 0 || memchr(name, '\0', length)) return true;  // no name to give
    if (*used + length + 1 + 2 > size) {
      log_message("343 ldap Warning: User %s is a member of too many groups. Using the first %d only.",
                  st->user, *kept);
      return false;
    }
    memcpy(buf + *used, name, length);
    *used += length;
    buf[(*used)++] = ',';
    ++*kept;
    return true;
  };
  berval** values = ldap_get_values_len(st->ld, entry, st->settings.attr_group);
  const int count = values ? ldap_count_values_len(values) : 0;
  bool fits = true;
  for (int i = 0; i < count && fits; ++i) fits = add(values[i]->bv_val, values[i]->bv_len);
  if (values) ldap_value_free_len(values);
  if (count > 0) return fits;

  char* dn = ldap_get_dn(st->ld, entry);
  char** parts = dn ? ldap_explode_dn(dn, 1) : nullptr;
  if (parts && parts[0]) fits = add(parts[0], strlen(parts[0]));
  if (parts) ldap_value_free(parts);
  if (dn) ldap_memfree(dn);
  return fits;
}

int ldap_init_mech(auth_mechanism_ops*) {
  ldap_mech_settings settings;
  auth_settings_read("ldap", kMechSettings, &settings);
  debug = settings.debug != 0;
  return 0;
}

void ldap_destroy(auth_session* session) {
  auto* st = auth_state<ldap_state>(session);
  forget_result(st);
  if (st->dn) ldap_memfree(st->dn);
  if (st->ld) ldap_unbind(st->ld);
  auth_wipe_state(st);
}

int ldap_start(const char* data, int flags, void*, auth_session* session) {
  auto* st = auth_new_state<ldap_state>();
  if (!st) return AUTH_FAILED;
  st->first_step = true;
  st->flags = flags;
  st->ld = *data ? connect_text(data, st) : connect_list(st);
  if (!st->ld) {
    free(st);
    return AUTH_FAILED;
  }
  session->state = st;
  return 0;
}

int ldap_interact(char* prompt, int size, const char* input, auth_session* session) {
  auto* st = auth_state<ldap_state>(session);
  if (!*input && !st->first_step) return AUTH_FAILED;
  st->first_step = false;
  if (*input) {
    if (st->state == kPassword) return check_password(st, input) ? AUTH_OK : AUTH_FAILED;
    if (!keep_user(st, input)) return AUTH_FAILED;
    st->state = kPassword;
    if (!find_user(st) && !(st->flags & AUTH_F_DUMMY)) return AUTH_FAILED;
  }
  if (st->state == kUser) {
    auth_copy_text(prompt, static_cast<size_t>(size), "Enter Username: ");
    return AUTH_MORE_VISIBLE;
  }
  auth_copy_text(prompt, static_cast<size_t>(size), "Enter Password: ");
  return AUTH_MORE_HIDDEN;
}

int ldap_static_check(const char* user, const char* password, auth_session* session) {
  auto* st = auth_state<ldap_state>(session);
  if (!keep_user(st, user) || !find_user(st)) return AUTH_FAILED;
  return check_password(st, password) ? AUTH_OK : AUTH_FAILED;
}

int ldap_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<ldap_state>(session)->user);
}

// No message of its own: the session's default texts stand.
int ldap_message(char*, size_t, auth_session*) { return 1; }

int ldap_groups(char* buf, size_t size, auth_session* session) {
  auto* st = auth_state<ldap_state>(session);
  const ldap_settings& s = st->settings;
  const char* key = s.attr_user_key[0] ? st->user_key : st->dn;
  const size_t key_length = s.attr_user_key[0] ? st->user_key_length : st->dn ? strlen(st->dn) : 0;
  if (!key || key_length == 0) return AUTH_FAILED;
  char filter[LDAPAUTH_GROUP_FILTER_MAX + 1];
  if (!ldapauth_filter(filter, LDAPAUTH_GROUP_FILTER_MAX, s.class_group, s.attr_list, key, key_length)) {
    log_message("343 ldap Warning: The group search filter for user %s does not fit in %zu characters",
                st->user, LDAPAUTH_GROUP_FILTER_MAX);
    return AUTH_FAILED;
  }
  char* attrs[2] = {const_cast<char*>(s.attr_group), nullptr};
  int rc;
  LDAPMessage* result = search(st, s.base_group, filter, attrs, &rc);
  if (!result) {
    if (debug)
      log_message("120 ldap Info: Search for group information failed with %s (%d). Looked under %s for %s",
                  ldap_err2string(rc), rc, s.base_group, filter);
    return AUTH_FAILED;
  }
  size_t used = 0;
  int kept = 0;
  for (LDAPMessage* e = ldap_first_entry(st->ld, result); e; e = ldap_next_entry(st->ld, e))
    if (!append_group(st, e, buf, size, &used, &kept)) break;
  ldap_msgfree(result);
  if (used == 0) return AUTH_FAILED;
  buf[used - 1] = '\0';  // the last ","
  return 0;
}

}  // namespace

const auth_module auth_mech_ldap = {
    .init = ldap_init_mech,
    .ops =
        {
            .destroy = ldap_destroy,
            .start = ldap_start,
            .interact = ldap_interact,
            .static_check = ldap_static_check,
            .user_name = ldap_user,
            .groups = ldap_groups,
            .message = ldap_message,
        },
};
