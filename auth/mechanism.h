// What a mechanism is to the registry: one table of operations, filled with
// designated initialisers so that a slot in the wrong place does not
// compile, and one exported module record per mechanism file:
//
//   const auth_module auth_mech_example = {
//       .init = example_init,  // optional: reads settings, may refuse
//       .ops = {.destroy = example_destroy, .start = example_start,
//               .interact = example_interact, .user_name = example_user},
//   };
//
// A mechanism keeps its private state in the session's state field; the
// registry never looks into it.  The builtin table (auth/mech/builtin.h)
// names every mechanism.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "auth/auth.h"
#include "runtime/thread/thread.h"

// Bit 0 of the flags slot: no static check of its own, but one can be run
// as two interactions (user name, then password).
constexpr unsigned AUTH_OPS_STATIC_BY_INTERACTION = 0x1;

// The fifteen slots, in their fixed order.  Any may be null; a slot left
// out of a designated initialiser is null.
struct auth_mechanism_ops {
  // Frees the private state.
  void (*destroy)(auth_session* session) = nullptr;
  // 0 started (state stored in session->state), 1 refused, -1 not
  // applicable.  data is never null.
  int (*start)(const char* data, int flags, void* context, auth_session* session) = nullptr;
  // One dialogue step: the prompt (an empty buffer of size bytes, size at
  // least 1) is filled and a result code returned.  input is never null.
  int (*interact)(char* prompt, int size, const char* input, auth_session* session) = nullptr;
  int (*interact_buffers)(auth_buffer* prompt, auth_buffer* input, auth_session* session) = nullptr;
  // 0, 1, 5 or -1.
  int (*static_check)(const char* user, const char* password, auth_session* session) = nullptr;
  int (*remember_success)(const char* user, const char* password, auth_session* session) = nullptr;
  // Reserved: no mechanism fills it and nothing calls it.
  void (*reserved)() = nullptr;
  // Queries: 0 with the text in the buffer (cut to size - 1), non-zero when
  // there is none.
  int (*user_name)(char* buf, size_t size, auth_session* session) = nullptr;
  int (*groups)(char* buf, size_t size, auth_session* session) = nullptr;
  int (*method)(char* buf, size_t size, auth_session* session) = nullptr;
  int (*message)(char* buf, size_t size, auth_session* session) = nullptr;
  int (*scheme)(char* buf, size_t size, auth_session* session) = nullptr;
  // Called with 1 before and 0 after each operation (session may be null);
  // without it the registry serialises the mechanism's operations itself.
  void (*lock_hook)(int phase, auth_session* session) = nullptr;
  // Work done now and then (auth_periodic).
  void (*periodic)() = nullptr;
  unsigned flags = 0;
};

// The one record a mechanism file exports.  The registry copies ops into a
// zeroed table and then runs init (when there is one) on that copy: init may
// read settings, drop slots, and answers 0 to register the mechanism or
// non-zero to leave it out.
struct auth_module {
  int (*init)(auth_mechanism_ops* ops);
  auth_mechanism_ops ops;
};

// A row of a builtin table; a table ends with a row whose name is null.  A
// row without a module names a mechanism this build does not have.  reason,
// when set, is logged when a start of that mechanism is refused.  override
// points at a variable that may hold another module to use instead (no row
// sets it).
struct auth_builtin {
  const char* name;
  const auth_module* module;
  const char* reason;
  const auth_module* const* override;
};

// A registered mechanism.  Nodes live until the process ends.
struct auth_mechanism {
  auth_mechanism* next;
  const char* name;
  const char* reason;
  auth_mechanism_ops ops;
  rmutex lock;
};

struct auth_session {
  void* state;      // the mechanism's
  int flags;        // the start flags as auth_start adjusted them
  int last_result;  // -1 until an interaction or static check reports one
  auth_mechanism* mechanism;
  char* message;  // set by an emulated static check; freed by auth_end
};

// The mechanism's state of a session, typed.
template <class T>
T* auth_state(auth_session* session) {
  return static_cast<T*>(session->state);
}

// Fills the registry from the table, once per process (later calls do
// nothing).  The rows are registered in table order, each at the head of
// the list.
void auth_registry_load(const auth_builtin* table);

// The registered mechanism of that name (without regard to case), or null.
auth_mechanism* auth_mechanism_find(const char* name);

// Logs "610 ..." with the failing operation's name (may be null) and ends
// the process with status 1.
[[noreturn]] void auth_fatal_nomem(const char* operation);

// malloc and strdup of the authentication side, behind one seam so that
// tests can make them fail.
void* auth_alloc(size_t size);
char* auth_strdup(const char* text);

// A mechanism's session state from auth_alloc, zeroed; null when no memory
// can be had.
template <class T>
T* auth_new_state() {
  void* p = auth_alloc(sizeof(T));
  if (p) memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

// Wipes and frees a mechanism's session state: it may hold a password or
// a shared secret.
template <class T>
void auth_wipe_state(T* st) {
  explicit_bzero(st, sizeof *st);
  free(st);
}

// Copies text into buf of size bytes, cut to size - 1 and terminated
// (nothing for a size of 0).  The buffer.
char* auth_copy_text(char* buf, size_t size, const char* text);

// A query slot's answer from a text of the mechanism's: 0 with the text
// copied into buf (as auth_copy_text), 1 when the text is null or empty.
int auth_answer_text(char* buf, size_t size, const char* text);

// Appends a group (length bytes, not terminated) to the comma-separated
// list in out (size bytes, terminated) when it fits whole: false when it
// does not (the list is left as it was).  An empty group is left out.
bool auth_append_group(char* out, size_t size, const void* group, size_t length);

// Test seams: the allocator (null restores malloc); forgetting every
// registered mechanism and the loaded mark; the per-process slow-call
// thresholds read again.
void auth_set_alloc_hook(void* (*hook)(size_t));
void auth_registry_test_reset();
