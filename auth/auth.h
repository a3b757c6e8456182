// Authentication sessions: a caller starts a mechanism (or a sequence of
// mechanisms) by name, feeds it the user's answers one at a time or asks
// for a one-shot user/password check, and then asks who was authenticated,
// with which groups, by which method.
//
// Mechanisms are registered only by a process that calls
// auth_load_mechanisms (the out-of-band authentication daemon and the test
// tools, which link the mechanism library auth_mech).  Everywhere else the
// registry stays empty: every start answers 1 (not started) and every
// session operation fails with 1.  The proxies call only
// auth_start_sequence and the getters.
#pragma once

#include <cstddef>

// A running authentication: a mechanism's private state and its results.
// Only a started mechanism makes one.
struct auth_session;

// Longest method list a sequence is started with.
constexpr size_t AUTH_METHOD_LIST_MAX = 255;

// Result codes of interactions and static checks.
constexpr int AUTH_OK = 0;               // authenticated
constexpr int AUTH_FAILED = 1;           // failed
constexpr int AUTH_MORE_VISIBLE = 2;     // more input; show the prompt with echo
constexpr int AUTH_MORE_HIDDEN = 3;      // more input; hide what the user types
constexpr int AUTH_MORE_CHALLENGE = 4;   // more input after a server challenge
constexpr int AUTH_NOT_CACHED = 5;       // static check: not in the credential cache
constexpr int AUTH_NOT_APPLICABLE = -1;  // the mechanism cannot do this

// Start flags.
constexpr int AUTH_F_CHANGE_PASSWORD = 0x01;        // the user asks to change the password
constexpr int AUTH_F_NO_FORCED_CHANGE = 0x02;       // a password that must change fails instead
constexpr int AUTH_F_DELEGATED = 0x04;              // runs on behalf of another mechanism
constexpr int AUTH_F_STATIC_BY_INTERACTION = 0x08;  // a static check may run as two interactions
constexpr int AUTH_F_QUIET = 0x10;                  // a sequence does not warn about schemes
constexpr int AUTH_F_STATIC = 0x20;                 // the caller will ask for a static check
constexpr int AUTH_F_DUMMY = 0x40;                  // ask for a password, never succeed

// A counted buffer of the buffer interaction.  kind 0 is text; anything
// else marks data that cannot be taken as text.  spare is carried along.
struct auth_buffer {
  int length;
  char* data;
  int kind;
  int spare;
};

// Fills the registry from the builtin table, once per process.  Defined in
// the mechanism library: only a program that links it can load mechanisms.
void auth_load_mechanisms();

// Starts the named mechanism (the name compares without regard to case)
// with its data text, start flags and the caller's context (the
// conversation's statistics record, or null).  0 with the new session
// stored in *out; 1 when the mechanism is not registered (always, in a
// process that loaded none) or refused to start, *out untouched; -1 when a
// static check is asked of a mechanism that cannot give one.
int auth_start(const char* name, const char* data, int flags, void* context, auth_session** out);

// Starts the "sequence" mechanism with the method list of a rule's "auth="
// word: at most AUTH_METHOD_LIST_MAX characters of it, every comma turned
// into a blank.  As auth_start.
int auth_start_sequence(const char* methods, int flags, void* context, auth_session** out);

// One step of a dialogue.  The input (may be null) is edited in place:
// leading and trailing white space go, and each backspace or DEL removes
// the character kept before it.  The mechanism's prompt is written into the
// prompt buffer.  A result code; 1 for a null prompt or a size below 1.
int auth_interact(char* prompt, int size, char* input, auth_session** session);

// The same step over counted buffers: the prompt buffer's length is its
// room on the way in and the prompt's length on the way out.
int auth_interact_buffers(auth_buffer* prompt, auth_buffer* input, auth_session** session);

// A one-shot check of a user name and password: 0, 1, 5 or -1.
int auth_static_check(const char* user, const char* password, auth_session** session);

// Tells the mechanism that a later scheme accepted the pair: 0 when taken.
int auth_remember(const char* user, const char* password, auth_session** session);

// Queries, each into the caller's buffer (texts cut to size - 1 and
// terminated); 1 for a null pointer or session, or a mechanism without an
// answer.
//
// The user name, every white-space character turned into "-".  A name that
// does not fit the buffer whole is no answer (1): it is never cut into
// another name.
int auth_get_user(char* buf, size_t size, auth_session** session);
// The groups, comma-separated; every character that is neither "," nor a
// letter or digit becomes "-".  A list that does not fit is cut before the
// group that does not fit whole.
int auth_get_groups(char* buf, size_t size, auth_session** session);
// The method; without a method of the mechanism's own, "Incomplete" while
// the last result is neither 0 nor 1, else the mechanism's name.
int auth_get_method(char* buf, size_t size, auth_session** session);
// The result message, or "Authenticated successfully", "Invalid
// username/password combination" or "Incomplete authentication".
int auth_get_message(char* buf, size_t size, auth_session** session);
// The scheme, or the mechanism's name.
int auth_get_scheme(char* buf, size_t size, auth_session** session);

// The groups of a dynamic user: "method-group" entries joined by ",", the
// method cut at its first ":"; "none" as the group when the mechanism knows
// none.  0, or 1 when the method cannot be had.
int auth_dynamic_groups(char* buf, size_t size, auth_session** session);

// The type name a mechanism reports for a server: the setting
// "<word>.type.<address>", else "<word>.type.<server name>", else the word.
int auth_type_name(char* buf, size_t size, const char* word, const char* address, const char* server_name);

// Ends the session and starts "*previous*" for the user and method instead.
int auth_use_previous(const char* user, const char* method, auth_session** session);

// Logs that the user of the session gave bad information: 0, or 1 when the
// session has no user.
int auth_log_bad_info(const char* peer, auth_session** session);

// Runs every mechanism's periodic work, at most once a minute unless forced.
void auth_periodic(int force);

// Ends the session (the mechanism frees its state) and sets *session to
// null.
void auth_end(auth_session** session);
