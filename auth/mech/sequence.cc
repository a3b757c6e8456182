// "sequence": authenticates a user by trying other mechanisms ("schemes")
// one after another until one succeeds.
//
// The list comes from the start text (a rule's method list), from the
// named sequences of authrule.cf, which nest, and is limited by the schemes
// that the user's gwpasswd line allows.  The sequence asks for the user
// name itself and hands it to each scheme as its first input; a roll-over
// input skips to the next scheme.  A user whom no scheme takes is not told
// so: he gets a dummy password prompt that never succeeds.
//
// A scheme token is name[:qualifier][/data].  Its full name (up to the
// "/") is what the tried list, the allowed list, the loop check and the
// sequence names compare with; the mechanism is the full name up to the
// ":"; the mechanism's data is everything after the ":" (qualifier and
// data), else the "/" and what follows it.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/gwpass.h"
#include "auth/mech/authrule.h"
#include "auth/mech/builtin.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"

namespace {

constexpr int kFrames = 32;  // the start text and 31 nested sequences
constexpr int kTried = 64;
constexpr size_t kFullNameMax = 127;
constexpr size_t kDataMax = 511;
constexpr size_t kUserSize = 64;  // 63 characters and the terminator
constexpr int kUsernameTries = 3;
constexpr char kRollOver[8] = {'\x33', '\x2a', '\x9a', '\x8e', '\x4e', '\x58', '\x32', '\x83'};
constexpr const char* kUsernamePrompt = "Enter Username: ";

// The definitions of authrule.cf, the file they came from, and the live
// sessions, which hold a reload off.
struct definitions {
  rmutex lock;
  authrule_def* list;
  time_t mtime;
  ino_t inode;
  int live;
} defs;

struct seq_frame {
  char* text;
  const char* cursor;
  char* name;  // the sequence expanded here; null for the start text
  bool allowed;
};

enum : uint8_t { kAnswered = 0x1, kStageShift = 1, kStageMask = 0x7 << kStageShift };

struct sequence_state {
  uint8_t marks;  // kAnswered, and the dummy-prompt stage
  int frame;      // the innermost frame, -1 when all are used up
  char* allowed;  // the user's allowed schemes, comma-separated; null: no limit
  int current;    // the scheme being run in tried, -1 when it is not entered
  char* tried[kTried];
  uint8_t answers[kTried];
  seq_frame frames[kFrames];
  char user[kUserSize];
  auth_session* sub;
  int username_prompts;  // 0 once the user name is known
  int flags;
  void* context;
  int last_result;
  char last_scheme[32];
  char last_data[256];
  char message[256];
};

int stage(const sequence_state* s) { return (s->marks & kStageMask) >> kStageShift; }
void set_stage(sequence_state* s, int n) {
  s->marks = static_cast<uint8_t>((s->marks & ~kStageMask) | (n << kStageShift));
}

// ---- authrule.cf ----------------------------------------------------------

// Replaces the definitions unless a session is live: true when loaded.
// Called under defs.lock.
bool auth_seq_load_config() {
  if (defs.live > 0) return false;
  authrule_def* list = nullptr;
  if (FILE* f = fopen(paths_authrule_cf(), "re")) {
    list = authrule_read(f, paths_authrule_cf());
    fclose(f);
  }
  authrule_free(defs.list);
  defs.list = list;
  return true;
}

void reload_if_changed() {
  rmutex_guard g(defs.lock);
  struct stat st;
  if (stat(paths_authrule_cf(), &st) != 0) return;
  if (st.st_mtime == defs.mtime && st.st_ino == defs.inode) return;
  if (auth_seq_load_config()) {
    defs.mtime = st.st_mtime;
    defs.inode = st.st_ino;
  }
}

// Definitions are read while no session is live to change them, and the
// sessions that read them are the live ones.
const authrule_def* definition(const char* name) { return authrule_find(defs.list, name); }

// ---- the list of schemes ------------------------------------------------

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool text_is_blank(const char* text) {
  while (blank(*text)) ++text;
  return !*text;
}

// Frame 0 gets the scheme list when the start text had none.
void fill_frame0(sequence_state* s, const char* list) {
  char* text = auth_strdup(list);
  if (!text) auth_fatal_nomem("set_schemes_allowed");
  for (char* p = text; *p; ++p)
    if (*p == ',') *p = ' ';
  s->frames[0].text = text;
  s->frames[0].cursor = text;
}

// The user's allowed schemes, from gwpasswd, once the user name is known.
void set_schemes_allowed(sequence_state* s) {
  const bool frame0_empty = s->frame == 0 && !s->frames[0].text;
  const char* fallback = definition("default") ? "default" : "gwpasswd";
  gwpass_record rec;
  if (!gwpass_lookup(s->user, &rec)) {
    if (frame0_empty) fill_frame0(s, fallback);
    return;
  }
  const char* list = rec.schemes ? rec.schemes : "";
  if (!*list && frame0_empty) list = fallback;
  if (!*list) return;
  free(s->allowed);
  s->allowed = auth_strdup(list);
  if (!s->allowed) auth_fatal_nomem("set_schemes_allowed");
  if (frame0_empty) fill_frame0(s, list);
}

bool allowed(const sequence_state* s, const char* full, const char* mech) {
  if (!s->allowed) return true;
  const bool qualified = strchr(full, ':') != nullptr;
  for (const char* item = s->allowed; *item;) {
    const size_t n = strcspn(item, ",");
    if ((strlen(full) == n && strncasecmp(item, full, n) == 0) ||
        (qualified && strlen(mech) == n && strncasecmp(item, mech, n) == 0))
      return true;
    item += n;
    if (*item == ',') ++item;
  }
  return false;
}

bool tried_or_expanding(const sequence_state* s, const char* full) {
  for (int i = 0; i < kTried && s->tried[i]; ++i)
    if (strcasecmp(s->tried[i], full) == 0) return true;
  for (int i = 0; i <= s->frame; ++i)
    if (s->frames[i].name && strcasecmp(s->frames[i].name, full) == 0) return true;
  return false;
}

void pop_frame(sequence_state* s) {
  seq_frame& f = s->frames[s->frame];
  free(f.text);
  free(f.name);
  f = seq_frame{};
  --s->frame;
}

// One scheme token, split.
struct token {
  char full[kFullNameMax + 1];
  char mech[kFullNameMax + 1];
  char data[kDataMax + 1];
};

// Takes the next token of the innermost frame: 1 with the token, 0 when the
// frame is used up, -1 for a token too long to be a scheme (never cut into
// another name).
int next_token(seq_frame& f, token& t) {
  const char* p = f.cursor;
  if (!p) return 0;
  while (blank(*p)) ++p;
  if (!*p) return 0;
  const char* end = p;
  while (*end && !blank(*end)) ++end;
  f.cursor = end;

  const std::string_view text(p, static_cast<size_t>(end - p));
  const size_t slash = text.find('/');
  const std::string_view full = text.substr(0, slash);
  const size_t colon = full.find(':');
  const std::string_view data = colon != std::string_view::npos   ? text.substr(colon + 1)
                                : slash != std::string_view::npos ? text.substr(slash)
                                                                  : std::string_view();
  if (full.size() > kFullNameMax || data.size() > kDataMax) return -1;
  t.full[full.copy(t.full, full.size())] = '\0';
  t.mech[full.copy(t.mech, std::min(colon, full.size()))] = '\0';
  t.data[data.copy(t.data, data.size())] = '\0';
  return 1;
}

// Enters a tried name: false when memory runs out.
bool enter_tried(sequence_state* s, const char* full) {
  s->current = -1;
  for (int i = 0; i < kTried; ++i) {
    if (s->tried[i]) continue;
    s->tried[i] = auth_strdup(full);
    if (!s->tried[i]) return false;
    s->current = i;
    return true;
  }
  return true;  // all taken: the scheme runs without an entry
}

void not_started(const sequence_state* s, const char* name) {
  if (!(s->flags & AUTH_F_QUIET))
    log_message(
        "343 authentication Warning: The authentication scheme '%s' is not found or cannot be started.",
        name);
}

void remember_last(sequence_state* s, const char* mech, const char* data) {
  // A name or data that does not fit is not remembered cut: the dummy prompt
  // then falls back to gwpasswd.
  if (strlen(mech) < sizeof s->last_scheme && strlen(data) < sizeof s->last_data) {
    strcpy(s->last_scheme, mech);
    strcpy(s->last_data, data);
  } else {
    s->last_scheme[0] = s->last_data[0] = '\0';
  }
}

// No scheme is left: a dummy password prompt, at most one of each kind,
// unless the user has already seen a real prompt.  0 when one started.
int exhausted(sequence_state* s) {
  if (s->marks & kAnswered) return AUTH_FAILED;
  const int dummy_flags = s->flags | AUTH_F_DUMMY;
  if (stage(s) == 0) {
    set_stage(s, 1);
    if (auth_start(s->last_scheme, s->last_data, dummy_flags, s->context, &s->sub) == 0) return 0;
  }
  if (stage(s) == 1) {
    set_stage(s, 2);
    if (auth_start("gwpasswd", "", dummy_flags, s->context, &s->sub) == 0) return 0;
  }
  log_message(
      "301 Internal warning: Unable to find an authentication scheme to perform a dummy password prompt. "
      "Tried both '%s' and 'gwpasswd'.",
      s->last_scheme);
  return AUTH_FAILED;
}

// Ends the running scheme and starts the next one that the lists allow:
// 0 when one started, 1 when none can.
int auth_seq_next_scheme(sequence_state* s) {
  auth_end(&s->sub);
  for (;;) {
    if (s->frame < 0) return exhausted(s);
    seq_frame& f = s->frames[s->frame];
    token t;
    const int got = next_token(f, t);
    if (got == 0) {
      pop_frame(s);
      continue;
    }
    if (got < 0) {
      not_started(s, "(name too long)");
      continue;
    }
    if (tried_or_expanding(s, t.full)) continue;

    const bool ok = f.allowed || allowed(s, t.full, t.mech);
    const char* name = t.full;
    if (ok) {
      if (!enter_tried(s, t.full)) return AUTH_FAILED;
      const int r = auth_start(t.mech, t.data, s->flags, s->context, &s->sub);
      if (r == 0) {
        remember_last(s, t.mech, t.data);
        return 0;
      }
      if (r < 0) continue;
      name = t.mech;
    }
    const authrule_def* d = definition(name);
    if (d && s->frame + 1 < kFrames) {
      char* text = auth_strdup(d->text);
      char* copy = auth_strdup(name);
      if (!text || !copy) {
        free(text);
        free(copy);
        return AUTH_FAILED;
      }
      s->frames[++s->frame] = seq_frame{text, text, copy, ok};
      continue;
    }
    // Also a sequence nested too deep for the frames: it is skipped whole.
    not_started(s, name);
  }
}

// ---- the dialogue ---------------------------------------------------------

// An input of either dialogue: text, or a counted buffer that may not be
// text.
struct input {
  std::string bytes;
  int kind = 0;
};

// Where a dialogue step writes its prompt.
struct prompt_out {
  char* text = nullptr;  // the text form
  int size = 0;
  auth_buffer* buffer = nullptr;  // the counted form
  auth_buffer given{};            // as the caller gave it
};

bool answered_something(const input& in) { return !in.bytes.empty() || in.kind != 0; }

bool is_user_name(const sequence_state* s, const input& in) { return in.kind == 0 && in.bytes == s->user; }

input user_as_input(const sequence_state* s) { return input{s->user, 0}; }

void set_prompt(prompt_out& out, const char* text) {
  if (out.buffer) {
    *out.buffer = out.given;
    auth_copy_text(out.buffer->data, static_cast<size_t>(out.buffer->length), text);
    out.buffer->length = static_cast<int>(strlen(out.buffer->data));
    out.buffer->kind = 0;
  } else {
    auth_copy_text(out.text, static_cast<size_t>(out.size), text);
  }
}

// One step of the running scheme.
int sub_step(sequence_state* s, prompt_out& out, input& in) {
  if (out.buffer) {
    *out.buffer = out.given;
    auth_buffer b{static_cast<int>(in.bytes.size()), in.bytes.data(), in.kind, 0};
    return auth_interact_buffers(out.buffer, &b, &s->sub);
  }
  return auth_interact(out.text, out.size, in.bytes.data(), &s->sub);
}

// The step after a failed start or scheme: the next scheme gets the user
// name as its first input.  false when no scheme is left.
bool go_on(sequence_state* s, prompt_out& out, input& in) {
  if (auth_seq_next_scheme(s) != 0) return false;
  if (out.buffer) *out.buffer = out.given;
  in = user_as_input(s);
  return true;
}

int run_schemes(sequence_state* s, prompt_out& out, input in) {
  for (;;) {
    if (in.bytes.size() >= sizeof kRollOver && memcmp(in.bytes.data(), kRollOver, sizeof kRollOver) == 0) {
      if (!go_on(s, out, in)) return AUTH_FAILED;
      continue;
    }
    if (answered_something(in) && !is_user_name(s, in) && s->current >= 0 && s->answers[s->current] < 255)
      ++s->answers[s->current];
    const int r = sub_step(s, out, in);
    if (!s->user[0]) auth_get_user(s->user, sizeof s->user, &s->sub);
    if (r != AUTH_OK && r != AUTH_FAILED) return r;
    auth_get_message(s->message, sizeof s->message, &s->sub);
    if (r == AUTH_OK) return r;
    if (!go_on(s, out, in)) return AUTH_FAILED;
  }
}

// Takes the user name from the first real answer: false when it cannot be
// a user name (not text, or too long to keep whole).
bool take_user(sequence_state* s, const input& in) {
  if (in.kind != 0 || in.bytes.size() >= kUserSize || in.bytes.find('\0') != std::string::npos) return false;
  strcpy(s->user, in.bytes.c_str());
  return true;
}

// A success under a dummy prompt is refused: no real scheme took the user.
int refused_if_dummy(const sequence_state* s, int r) {
  if (r != AUTH_OK || stage(s) == 0) return r;
  log_message(
      "343 authentication Warning: The user '%s' authenticated successfully when given a dummy password "
      "prompt! Access has been denied.",
      s->user);
  return AUTH_FAILED;
}

int finish(sequence_state* s, int r) {
  s->marks |= kAnswered;
  r = refused_if_dummy(s, r);
  s->last_result = r;
  return r;
}

int dialogue(sequence_state* s, prompt_out& out, input in) {
  if (s->username_prompts) {
    if (!answered_something(in)) {
      if (s->username_prompts > kUsernameTries) return s->last_result = AUTH_FAILED;
      set_prompt(out, kUsernamePrompt);
      ++s->username_prompts;
      return s->last_result = AUTH_MORE_VISIBLE;
    }
    if (!take_user(s, in)) return finish(s, AUTH_FAILED);
    set_schemes_allowed(s);
    s->username_prompts = 0;
    if (auth_seq_next_scheme(s) != 0) {
      if (out.buffer) *out.buffer = auth_buffer{0, out.given.data, 0, out.given.spare};
      return finish(s, AUTH_FAILED);
    }
    in = user_as_input(s);
  }
  return finish(s, run_schemes(s, out, std::move(in)));
}

// ---- the operations -------------------------------------------------------

// The schemes of a sequence run on the caller's thread.  A sequence started
// as a scheme of a running one would expand the same lists again, without
// end: it is refused.
thread_local int running = 0;

class running_mark {
 public:
  running_mark() { ++running; }
  ~running_mark() { --running; }
  running_mark(const running_mark&) = delete;
  running_mark& operator=(const running_mark&) = delete;
};

int sequence_start(const char* data, int flags, void* context, auth_session* session) {
  if (running > 0) return AUTH_FAILED;
  auto* s = static_cast<sequence_state*>(auth_alloc(sizeof(sequence_state)));
  if (!s) return AUTH_FAILED;
  memset(static_cast<void*>(s), 0, sizeof *s);
  if (!text_is_blank(data)) {
    s->frames[0].text = auth_strdup(data);
    if (!s->frames[0].text) {
      free(s);
      return AUTH_FAILED;
    }
    s->frames[0].cursor = s->frames[0].text;
  }
  s->current = -1;
  s->username_prompts = 1;
  s->flags = flags;
  s->context = context;
  s->last_result = -1;
  {
    rmutex_guard g(defs.lock);
    ++defs.live;
  }
  session->state = s;
  return 0;
}

void sequence_destroy(auth_session* session) {
  auto* s = auth_state<sequence_state>(session);
  while (s->frame >= 0) pop_frame(s);
  for (char* name : s->tried) free(name);
  free(s->allowed);
  auth_end(&s->sub);
  explicit_bzero(s, sizeof *s);
  free(s);
  rmutex_guard g(defs.lock);
  --defs.live;
}

int sequence_interact(char* prompt, int size, const char* text, auth_session* session) {
  running_mark mark;
  prompt_out out;
  out.text = prompt;
  out.size = size;
  return dialogue(auth_state<sequence_state>(session), out, input{text, 0});
}

int sequence_interact_buffers(auth_buffer* prompt, auth_buffer* in, auth_session* session) {
  if (!prompt->data || prompt->length <= 0 || (in && in->length < 0) || (in && in->length > 0 && !in->data))
    return AUTH_FAILED;
  running_mark mark;
  prompt_out out;
  out.buffer = prompt;
  out.given = *prompt;
  input i;
  if (in) {
    i.bytes.assign(in->data ? in->data : "", static_cast<size_t>(in->length));
    i.kind = in->kind;
  }
  return dialogue(auth_state<sequence_state>(session), out, std::move(i));
}

int sequence_static_check(const char* user, const char* password, auth_session* session) {
  running_mark mark;
  auto* s = auth_state<sequence_state>(session);
  if (!(s->flags & AUTH_F_STATIC_BY_INTERACTION)) s->flags |= AUTH_F_STATIC;
  if (strlen(user) >= kUserSize) return s->last_result = AUTH_FAILED;
  strcpy(s->user, user);
  s->username_prompts = 0;
  set_schemes_allowed(s);
  auth_session* cached = nullptr;  // the cache that did not know the pair
  int r = auth_seq_next_scheme(s) == 0 ? AUTH_NOT_APPLICABLE : AUTH_FAILED;
  while (r == AUTH_NOT_APPLICABLE) {
    s->marks |= kAnswered;
    r = auth_static_check(user, password, &s->sub);
    s->message[0] = '\0';
    auth_get_message(s->message, sizeof s->message, &s->sub);
    if (r == AUTH_NOT_CACHED) {
      auth_end(&cached);
      cached = s->sub;
      s->sub = nullptr;
      s->flags = (s->flags & ~AUTH_F_STATIC) | AUTH_F_STATIC_BY_INTERACTION;
      r = AUTH_NOT_APPLICABLE;
    }
    if (r == AUTH_FAILED && s->current >= 0 && s->answers[s->current] < 255) ++s->answers[s->current];
    if (r == AUTH_FAILED || r == AUTH_NOT_APPLICABLE)
      r = auth_seq_next_scheme(s) == 0 ? AUTH_NOT_APPLICABLE : AUTH_FAILED;
  }
  if (refused_if_dummy(s, r) != r) {
    r = AUTH_FAILED;
    s->message[0] = '\0';
  }
  if (r == AUTH_OK && cached) auth_remember(user, password, &cached);
  auth_end(&cached);
  return s->last_result = r;
}

int sequence_user(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<sequence_state>(session)->user);
}

int sequence_groups(char* buf, size_t size, auth_session* session) {
  return auth_get_groups(buf, size, &auth_state<sequence_state>(session)->sub);
}

// The schemes the user answered, joined by ",", whole names only.
void failure_text(const sequence_state* s, char* buf, size_t size) {
  if (stage(s) == 2) {
    auth_copy_text(buf, size,
                   gwpass_user_exists(s->user) ? "gwpasswd [dummy]" : "user does not exist on firewall");
    return;
  }
  std::string text;
  for (int i = 0; i < kTried && s->tried[i]; ++i) {
    if (!s->answers[i] || text.size() + 1 + strlen(s->tried[i]) > 255 - 8) continue;
    if (!text.empty()) text += ',';
    text += s->tried[i];
  }
  if (text.empty()) text = "none";
  if (stage(s) != 0) text += " [dummy]";
  auth_copy_text(buf, size, text.c_str());
}

int sequence_method(char* buf, size_t size, auth_session* session) {
  const auto* s = auth_state<sequence_state>(session);
  if (s->last_result == AUTH_OK) {
    int last = -1;
    while (last + 1 < kTried && s->tried[last + 1]) ++last;
    auth_copy_text(buf, size, last >= 0 ? s->tried[last] : "None??");
  } else if (s->last_result == AUTH_FAILED) {
    failure_text(s, buf, size);
  } else {
    auth_copy_text(buf, size, "Incomplete");
  }
  return 0;
}

int sequence_message(char* buf, size_t size, auth_session* session) {
  return auth_answer_text(buf, size, auth_state<sequence_state>(session)->message);
}

int sequence_scheme(char* buf, size_t size, auth_session* session) {
  auto* s = auth_state<sequence_state>(session);
  if (s->sub) return auth_get_scheme(buf, size, &s->sub);
  auth_copy_text(buf, size, "sequence");
  return 0;
}

// Each scheme locks through its own mechanism.
void sequence_lock(int, auth_session*) {}

int sequence_init(auth_mechanism_ops*) {
  reload_if_changed();
  return 0;
}

}  // namespace

const auth_module auth_mech_sequence = {
    .init = sequence_init,
    .ops =
        {
            .destroy = sequence_destroy,
            .start = sequence_start,
            .interact = sequence_interact,
            .interact_buffers = sequence_interact_buffers,
            .static_check = sequence_static_check,
            .user_name = sequence_user,
            .groups = sequence_groups,
            .method = sequence_method,
            .message = sequence_message,
            .scheme = sequence_scheme,
            .lock_hook = sequence_lock,
            .periodic = reload_if_changed,
        },
};
