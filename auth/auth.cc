// The mechanism registry and the authentication sessions over it.
//
// The registry is a list of registered mechanisms, filled once per process
// by auth_registry_load and never emptied; a process that never loads it
// (every proxy) has an empty list, so that every start answers 1 there.
// Every call into a mechanism is bracketed by its lock hook, or by the
// node's own mutex when it has none.
#include "auth/auth.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/mechanism.h"
#include "runtime/conf/config.h"
#include "runtime/conf/proc.h"
#include "runtime/conf/str_escape.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"

namespace {

rmutex load_lock;
std::atomic<bool> loaded{false};
// Readers walk the list without a lock. The release store that publishes a node pairs with their
// acquire load, so they see its fields filled in.
std::atomic<auth_mechanism*> registry{nullptr};

void* (*alloc_hook)(size_t) = nullptr;

// Slow-call thresholds in seconds, read once per process (INT_MIN: not yet).
std::atomic<int> slow_interact{INT_MIN};
std::atomic<int> slow_static{INT_MIN};
time_t last_periodic = 0;

// The specific key wins, then auth.warn_slow, then 0, which turns the timing off. Threads that
// race here read the same setting and store it twice, so relaxed order is enough. A later
// configuration change is not noticed once the value is cached.
int slow_threshold(std::atomic<int>& cached, const char* key) {
  int v = cached.load(std::memory_order_relaxed);
  if (v == INT_MIN) {
    v = config_get_int(key, config_get_int("auth.warn_slow", 0));
    cached.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Holds a mechanism's lock for one operation.
class op_lock {
 public:
  // The hook gets 1 to lock and 0 to unlock. The session it receives may be one still being
  // started, or null when auth_periodic calls.
  op_lock(auth_mechanism* m, auth_session* s) : m_(m), s_(s) {
    if (m_->ops.lock_hook)
      m_->ops.lock_hook(1, s_);
    else
      rmutex_lock(&m_->lock);
  }
  ~op_lock() {
    if (m_->ops.lock_hook)
      m_->ops.lock_hook(0, s_);
    else
      rmutex_unlock(&m_->lock);
  }
  op_lock(const op_lock&) = delete;
  op_lock& operator=(const op_lock&) = delete;

 private:
  auth_mechanism* m_;
  auth_session* s_;
};

auth_session* session_of(auth_session** session) { return session ? *session : nullptr; }

using query_op = int (*)(char*, size_t, auth_session*);

// A query slot's answer into buf; 1 when the slot is empty.
int ask(query_op op, char* buf, size_t size, auth_session* s) {
  // The value 1 lets a caller tell an empty slot from an answer and supply its own default, as
  // auth_get_message does. The buffer is emptied before the call and terminated after it, whatever
  // the mechanism writes, so size must be at least 1.
  if (!op) return 1;
  buf[0] = '\0';
  op_lock l(s->mechanism, s);
  const int r = op(buf, size, s);
  buf[size - 1] = '\0';
  return r;
}

// Line editing of a dialogue input, in place.
void edit_input(char* input) {
  const char* p = input;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  size_t n = strlen(p);
  while (n > 0 && isspace(static_cast<unsigned char>(p[n - 1]))) --n;
  // The write index never passes the read index, so editing in place is possible. The input "abd",
  // two backspaces, "c" becomes "ac". A backspace with nothing left to erase is ignored. Trimming
  // came first, so a space exposed by erasing stays.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\b' || c == 127) {
      if (kept > 0) --kept;
    } else {
      input[kept++] = c;
    }
  }
  input[kept] = '\0';
}

const char* outcome(int result) {
  return result == AUTH_OK ? "succeeded" : result == AUTH_FAILED ? "failed" : "needed more input";
}

// The emulated static check: the user name and the password as two
// dialogue steps.
int static_by_interaction(const char* user, const char* password, auth_session** session) {
  // Copies are needed because auth_interact edits its input in place and the caller's strings are
  // const.
  std::string u = user, p = password;
  char first[128], second[128] = "";
  int r = auth_interact(first, sizeof first, u.data(), session);
  // The password is sent only if the user name left the dialogue open. If the first step already
  // succeeded or failed, that result stands.
  if (r != AUTH_OK && r != AUTH_FAILED) r = auth_interact(second, sizeof second, p.data(), session);
  if (r == AUTH_OK) return r;
  // A dialogue that still wants input after both steps counts as failed here. The stored text is
  // the first prompt, a newline, then the second prompt or the default sentence. auth_get_message
  // prefers it to the mechanism's own message.
  const std::string message =
      std::string(first) + "\n" + (second[0] ? second : "Invalid username/password combination");
  auth_session* s = *session;
  free(s->message);
  s->message = auth_strdup(message.c_str());
  return AUTH_FAILED;
}

}  // namespace

void* auth_alloc(size_t size) { return alloc_hook ? alloc_hook(size) : malloc(size); }

char* auth_strdup(const char* text) {
  const size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(auth_alloc(n));
  if (p) memcpy(p, text, n);
  return p;
}

// Text that is too long is cut: "abcdef" into 5 bytes gives "abcd". memmove allows text to overlap
// buf.
char* auth_copy_text(char* buf, size_t size, const char* text) {
  if (size == 0) return buf;
  const size_t n = std::min(strlen(text), size - 1);
  memmove(buf, text, n);
  buf[n] = '\0';
  return buf;
}

int auth_answer_text(char* buf, size_t size, const char* text) {
  if (!text || !*text) return 1;
  auth_copy_text(buf, size, text);
  return 0;
}

// The group is given by length and need not be terminated. With "ab" in an 8-byte buffer, a 3-byte
// group fits (2 + 1 + 3 = 6), but a 5-byte one reaches 8, leaves no room for the terminator and is
// refused. A refusal leaves out unchanged, and an empty group succeeds without adding a comma.
bool auth_append_group(char* out, size_t size, const void* group, size_t length) {
  if (length == 0) return true;
  const size_t used = strlen(out);
  const size_t comma = used ? 1 : 0;
  if (used + comma + length >= size) return false;
  if (comma) out[used] = ',';
  memcpy(out + used + comma, group, length);
  out[used + comma + length] = '\0';
  return true;
}

// Blocks from the hook are released with plain free in this code, so the hook must return memory
// that free accepts.
void auth_set_alloc_hook(void* (*hook)(size_t)) { alloc_hook = hook; }

void auth_fatal_nomem(const char* operation) {
  const bool named = operation && *operation;
  log_message("610 Internal error: Exiting - unable to allocate memory %s%s%s", named ? "(" : "",
              named ? operation : "", named ? ")" : "");
  proc_exit(1);
}

// Only the first call does the work; a later one returns without looking at its table. The table
// ends at a row with a null name. Nodes keep the row's name and reason pointers, so those strings
// must outlive the registry.
void auth_registry_load(const auth_builtin* table) {
  rmutex_lock(&load_lock);
  if (!loaded.load(std::memory_order_acquire)) {
    for (const auth_builtin* row = table; row->name; ++row) {
      const auth_module* module = row->override && *row->override ? *row->override : row->module;
      if (!module) continue;
      // The module's init adjusts a copy, so the module's own table is not changed through this
      // pointer. A nonzero result skips this row only.
      auth_mechanism_ops ops = module->ops;
      if (module->init && module->init(&ops) != 0) continue;
      auto* node = static_cast<auth_mechanism*>(auth_alloc(sizeof(auth_mechanism)));
      if (!node) {
        rmutex_unlock(&load_lock);
        auth_fatal_nomem("auth_load_mechanisms");
      }
      memset(static_cast<void*>(node), 0, sizeof *node);
      node->name = row->name;
      node->reason = row->reason;
      node->ops = ops;
      // Nodes go in at the head, so the last row registered is found first, and of two rows with
      // the same name the later one wins. Every field must be set before the store that follows.
      node->next = registry.load(std::memory_order_relaxed);
      registry.store(node, std::memory_order_release);
    }
    loaded.store(true, std::memory_order_release);
  }
  rmutex_unlock(&load_lock);
}

// Sessions keep a pointer to their mechanism node, so none may be in use when this runs.
void auth_registry_test_reset() {
  rmutex_guard g(load_lock);
  for (auth_mechanism* m = registry.exchange(nullptr); m;) {
    auth_mechanism* next = m->next;
    free(m);
    m = next;
  }
  loaded.store(false);
  slow_interact.store(INT_MIN);
  slow_static.store(INT_MIN);
  last_periodic = 0;
}

auth_mechanism* auth_mechanism_find(const char* name) {
  if (!name) return nullptr;
  for (auth_mechanism* m = registry.load(std::memory_order_acquire); m; m = m->next)
    if (strcasecmp(m->name, name) == 0) return m;
  return nullptr;
}

int auth_start(const char* name, const char* data, int flags, void* context, auth_session** out) {
  if (!out) return AUTH_FAILED;
  auth_mechanism* m = auth_mechanism_find(name);
  if (!m || !m->ops.start) return AUTH_FAILED;

  const bool by_interaction = m->ops.flags & AUTH_OPS_STATIC_BY_INTERACTION;
  if ((flags & AUTH_F_STATIC) && !m->ops.static_check && !by_interaction) return AUTH_NOT_APPLICABLE;
  // A mechanism marked for emulation gets this flag even when the caller did not ask for a static
  // check, so auth_static_check works on the session later.
  if (by_interaction || ((flags & AUTH_F_STATIC) && !m->ops.static_check))
    flags = (flags & ~AUTH_F_STATIC) | AUTH_F_STATIC_BY_INTERACTION;

  // The mechanism starts on a temporary session, and only its state is carried into the allocated
  // one. It must therefore not keep the address it is given here.
  auth_session building{};
  int r;
  {
    op_lock l(m, &building);
    r = m->ops.start(data ? data : "", flags, context, &building);
  }
  if (r != 0) {
    if (r == AUTH_FAILED && m->reason)
      log_message("343 %s Warning: could not start authentication scheme: %s", m->name, m->reason);
    // A negative answer means the mechanism does not apply; any other nonzero answer is a failure.
    // In both cases out is left untouched.
    return r < 0 ? AUTH_NOT_APPLICABLE : AUTH_FAILED;
  }

  auto* s = static_cast<auth_session*>(auth_alloc(sizeof(auth_session)));
  if (!s) {
    // The mechanism has already started, so its state must be released through destroy before the
    // temporary session goes away.
    if (m->ops.destroy) {
      op_lock l(m, &building);
      m->ops.destroy(&building);
    }
    return AUTH_FAILED;
  }
  *s = auth_session{building.state, flags, -1, m, nullptr};
  *out = s;
  return AUTH_OK;
}

int auth_start_sequence(const char* methods, int flags, void* context, auth_session** out) {
  char list[AUTH_METHOD_LIST_MAX + 1];
  const size_t n = methods ? strnlen(methods, AUTH_METHOD_LIST_MAX) : 0;
  if (n) memcpy(list, methods, n);
  list[n] = '\0';
  // The list is passed on separated by blanks: "a,b" becomes "a b". A list longer than
  // AUTH_METHOD_LIST_MAX is cut at that length, and a null one becomes empty.
  std::replace(list, list + n, ',', ' ');
  return auth_start("sequence", list, flags, context, out);
}

int auth_interact(char* prompt, int size, char* input, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s) return AUTH_FAILED;
  // The caller's input must be writable. It is edited even when the checks below then refuse the
  // call.
  if (input) edit_input(input);
  auth_mechanism* m = s->mechanism;
  if (prompt && size > 0) prompt[0] = '\0';
  if (!prompt || size <= 0 || !m->ops.interact) {
    s->last_result = AUTH_FAILED;
    return AUTH_FAILED;
  }

  const int threshold = slow_threshold(slow_interact, "auth.warn_slow_interact");
  // The clock is read before the lock is taken, so the reported time includes waiting for other
  // users of the mechanism.
  const time_t before = threshold > 0 ? clock_now() : 0;
  int r;
  {
    op_lock l(m, s);
    r = m->ops.interact(prompt, size, input ? input : "", s);
  }
  prompt[size - 1] = '\0';
  s->last_result = r;
  if (threshold > 0) {
    const time_t took = clock_now() - before;
    if (took >= threshold) {
      char shown[256];
      str_escape_cstr(shown, prompt, sizeof shown);
      log_message(
          "343 authentication Warning: The authentication interaction took %d seconds, returned '%s', and %s",
          static_cast<int>(took), shown, outcome(r));
    }
  }
  return r;
}

int auth_interact_buffers(auth_buffer* prompt, auth_buffer* input, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s) return AUTH_FAILED;
  auth_mechanism* m = s->mechanism;
  if (m->ops.interact_buffers) {
    const int r = prompt ? m->ops.interact_buffers(prompt, input, s) : AUTH_FAILED;
    s->last_result = r;
    return r;
  }
  // Without a buffer slot the call is mapped onto auth_interact, which takes terminated text only,
  // so input of another kind is refused.
  const bool text = !input || input->kind == 0;
  if (!prompt || !prompt->data || prompt->length <= 0 || !text || (input && input->length < 0) ||
      (input && input->length > 0 && !input->data)) {
    s->last_result = AUTH_FAILED;
    return AUTH_FAILED;
  }
  char empty[1] = "";
  char* in = empty;
  char* copy = nullptr;
  if (input && input->length > 0) {
    const size_t n = static_cast<size_t>(input->length);
    // Input without a zero in its length cannot be used as a string. Three bytes "abc" go into a
    // 4-byte terminated copy. Input that does hold a zero is passed as it is, so the caller's own
    // buffer gets edited.
    if (memchr(input->data, '\0', n)) {
      in = input->data;  // terminated within its length
    } else {
      copy = static_cast<char*>(auth_alloc(n + 1));
      if (!copy) {
        s->last_result = AUTH_FAILED;
        return AUTH_FAILED;
      }
      memcpy(copy, input->data, n);
      copy[n] = '\0';
      in = copy;
    }
  }
  const int r = auth_interact(prompt->data, prompt->length, in, session);
  free(copy);
  // The length field is the buffer's capacity on entry and the text's length on return, so a
  // caller reusing the buffer must set it again.
  prompt->length = static_cast<int>(strlen(prompt->data));
  prompt->kind = 0;
  return r;
}

int auth_static_check(const char* user, const char* password, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s) return AUTH_FAILED;
  if (!user) user = "";
  if (!password) password = "";
  auth_mechanism* m = s->mechanism;
  const int threshold = slow_threshold(slow_static, "auth.warn_slow_static");
  const time_t before = threshold > 0 ? clock_now() : 0;
  int r;
  if (m->ops.static_check) {
    op_lock l(m, s);
    r = m->ops.static_check(user, password, s);
  } else if (s->flags & AUTH_F_STATIC_BY_INTERACTION) {
    // No lock is held here, because auth_interact takes it for each step.
    r = static_by_interaction(user, password, session);
  } else {
    r = AUTH_NOT_APPLICABLE;
  }
  // This replaces the result that an emulated check's dialogue steps left behind, so the getters
  // see the outcome of the whole check.
  s->last_result = r;
  if (threshold > 0) {
    const time_t took = clock_now() - before;
    if (took >= threshold)
      log_message(
          "343 authentication Warning: The static username/password check for %s took %d seconds and %s",
          user, static_cast<int>(took), r != AUTH_OK ? "failed" : "succeeded");
  }
  return r;
}

int auth_remember(const char* user, const char* password, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !s->mechanism->ops.remember_success) return AUTH_FAILED;
  op_lock l(s->mechanism, s);
  return s->mechanism->ops.remember_success(user ? user : "", password ? password : "", s);
}

int auth_get_user(char* buf, size_t size, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !buf || size == 0) return AUTH_FAILED;
  // One byte more than the caller has, to tell a name that fits from one
  // that was cut.
  std::string name(size + 1, '\0');
  // For size 8 the scratch string has 9 bytes and can hold 8 characters. A 7-character name fits
  // the caller's buffer; a length of 8 shows that the name is too long, and the call fails rather
  // than return a shortened one.
  const int r = ask(s->mechanism->ops.user_name, name.data(), name.size(), s);
  if (r != 0) return r;
  const size_t n = strlen(name.c_str());
  if (n > size - 1) return AUTH_FAILED;
  // White space becomes a dash, so "john doe" is returned as "john-doe".
  for (size_t i = 0; i < n; ++i) buf[i] = isspace(static_cast<unsigned char>(name[i])) ? '-' : name[i];
  buf[n] = '\0';
  return 0;
}

int auth_get_groups(char* buf, size_t size, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !buf || size == 0) return AUTH_FAILED;
  std::string list(size + 1, '\0');
  const int r = ask(s->mechanism->ops.groups, list.data(), list.size(), s);
  if (r != 0) return r;
  size_t n = strlen(list.c_str());
  if (n > size - 1) {
    // Only whole groups: the last one that fits ends at a comma.
    const size_t comma = list.rfind(',', size - 1);
    n = comma == std::string::npos ? 0 : comma;
  }
  for (size_t i = 0; i < n; ++i) {
    const char c = list[i];
    // Commas stay because they separate groups; other characters that are not alphanumeric become
    // dashes, so "dev ops" reads "dev-ops". The length does not change.
    buf[i] = c == ',' || isalnum(static_cast<unsigned char>(c)) ? c : '-';
  }
  buf[n] = '\0';
  return 0;
}

int auth_get_method(char* buf, size_t size, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !buf || size == 0) return AUTH_FAILED;
  if (s->mechanism->ops.method) return ask(s->mechanism->ops.method, buf, size, s);
  // Without a method slot, the mechanism's name is reported only once the last step gave a final
  // result.
  const bool finished = s->last_result == AUTH_OK || s->last_result == AUTH_FAILED;
  auth_copy_text(buf, size, finished ? s->mechanism->name : "Incomplete");
  return 0;
}

int auth_get_message(char* buf, size_t size, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !buf || size == 0) return AUTH_FAILED;
  // The session's stored message comes first, then the mechanism's answer, then a text chosen from
  // the last result, so with valid arguments there is always a message.
  if (s->message) {
    auth_copy_text(buf, size, s->message);
    return 0;
  }
  if (ask(s->mechanism->ops.message, buf, size, s) == 0) return 0;
  auth_copy_text(buf, size,
                 s->last_result == AUTH_OK       ? "Authenticated successfully"
                 : s->last_result == AUTH_FAILED ? "Invalid username/password combination"
                                                 : "Incomplete authentication");
  return 0;
}

int auth_get_scheme(char* buf, size_t size, auth_session** session) {
  auth_session* s = session_of(session);
  if (!s || !buf || size == 0) return AUTH_FAILED;
  if (s->mechanism->ops.scheme) return ask(s->mechanism->ops.scheme, buf, size, s);
  auth_copy_text(buf, size, s->mechanism->name ? s->mechanism->name : "*internal*");
  return 0;
}

int auth_dynamic_groups(char* buf, size_t size, auth_session** session) {
  if (!buf || size == 0) return AUTH_FAILED;
  buf[0] = '\0';
  char method[256];
  if (auth_get_method(method, sizeof method, session) != 0) return AUTH_FAILED;
  char groups[4096];
  if (auth_get_groups(groups, sizeof groups, session) != 0 || !groups[0]) strcpy(groups, "none");
  // Only the part before a colon becomes the prefix: method "ldap:x" with groups "a,b" gives
  // "ldap-a,ldap-b". Missing or empty groups give "ldap-none".
  const size_t mlen = strcspn(method, ":");

  size_t pos = 0;
  int used = 0;
  bool left_over = false;
  for (const char* item = groups; *item;) {
    const size_t glen = strcspn(item, ",");
    if (glen > 0) {
      // Each entry is written whole, ten bytes short of the end at most.
      if (size - pos <= 64 || pos + mlen + 1 + glen > size - 10) {
        left_over = true;
        break;
      }
      memcpy(buf + pos, method, mlen);
      pos += mlen;
      buf[pos++] = '-';
      memcpy(buf + pos, item, glen);
      pos += glen;
      buf[pos++] = ',';
      ++used;
    }
    item += glen;
    if (*item == ',') ++item;
  }
  if (left_over) {
    char user[64];
    if (auth_get_user(user, sizeof user, session) != 0) user[0] = '\0';
    log_message(
        "343 dynamicUser Warning: dynamic user '%s' in scheme '%s' is a member of too many groups. Only the "
        "first %d are being used.",
        user, method, used);
  }
  if (pos > 0) --pos;  // the last ","
  buf[pos] = '\0';
  return 0;
}

int auth_type_name(char* buf, size_t size, const char* word, const char* address, const char* server_name) {
  if (!buf || size == 0 || !word) return AUTH_FAILED;
  char key[256];
  // An empty buf means nothing has been found yet. The address is tried first, then the server
  // name, then the word itself, and a setting with an empty value counts as not set.
  buf[0] = '\0';
  if (address) {
    snprintf(key, sizeof key, "%s.type.%s", word, address);
    config_get_string(key, "", buf, size);
  }
  if (!buf[0] && server_name && *server_name) {
    snprintf(key, sizeof key, "%s.type.%s", word, server_name);
    config_get_string(key, "", buf, size);
  }
  if (!buf[0]) auth_copy_text(buf, size, word);
  return 0;
}

int auth_use_previous(const char* user, const char* method, auth_session** session) {
  if (!session) return AUTH_FAILED;
  // The old session ends before the new data is built, so user and method must not point into
  // memory it owns. If the start below fails, the caller's session stays null.
  auth_end(session);
  const std::string data = std::string(method ? method : "") + " " + (user ? user : "");
  return auth_start("*previous*", data.c_str(), 0, nullptr, session);
}

int auth_log_bad_info(const char* peer, auth_session** session) {
  if (!session_of(session)) return 1;
  char user[256], method[256], message[256];
  if (auth_get_user(user, sizeof user, session) != 0) strcpy(user, "??");
  if (!user[0]) return 1;
  if (auth_get_method(method, sizeof method, session) != 0) strcpy(method, "??");
  if (auth_get_message(message, sizeof message, session) != 0) strcpy(message, "??");
  log_message("313 Warning: user %s from host %s gave bad authentication information (%s: %s)", user,
              peer ? peer : "", method, message);
  return 0;
}

void auth_periodic(int force) {
  const time_t now = clock_now();
  // Unforced runs need more than 60 seconds between them: after 60 nothing happens, after 61 the
  // hooks run. A forced run restarts the interval as well.
  if (!force && now - last_periodic <= 60) return;
  last_periodic = now;
  for (auth_mechanism* m = registry.load(std::memory_order_acquire); m; m = m->next) {
    if (!m->ops.periodic) continue;
    op_lock l(m, nullptr);
    m->ops.periodic();
  }
}

void auth_end(auth_session** session) {
  auth_session* s = session_of(session);
  if (!s) return;
  // The mechanism releases its state while the session is still intact; the message and the
  // session are freed after that. The caller's pointer is then cleared, so ending the same session
  // variable twice does nothing.
  if (s->mechanism->ops.destroy) {
    op_lock l(s->mechanism, s);
    s->mechanism->ops.destroy(s);
  }
  free(s->message);
  free(s);
  *session = nullptr;
}
