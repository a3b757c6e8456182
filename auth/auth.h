// Authentication sessions as the proxies and the rule check use them.
//
// Mechanisms are registered only by the out-of-band authentication daemon,
// which loads them at start-up.  No other process loads any: there the
// registry stays empty, every start answers 1 (not started) and every
// session operation fails with 1.  This is that empty-registry framework;
// the daemon's registry and its mechanisms build on the same calls.
#pragma once

#include <cstddef>

// A running authentication: a mechanism's private state and its results.
// Only a started mechanism makes one.
struct auth_session;

// Longest method list a sequence is started with.
constexpr size_t AUTH_METHOD_LIST_MAX = 255;

// Result codes of the session operations.
constexpr int AUTH_OK = 0;
constexpr int AUTH_FAILED = 1;

// Starts the named mechanism with its data text, start flags and the
// caller's context (the conversation's statistics record, or null).  0 with
// the new session stored in *out; 1 when the mechanism is not registered
// (always, in a process that loaded none) or refused to start; -1 when it
// cannot give what the flags ask.
int auth_start(const char* name, const char* data, int flags, void* context, auth_session** out);

// Starts the "sequence" mechanism with the method list of a rule's "auth="
// word: at most AUTH_METHOD_LIST_MAX characters of it, every comma turned
// into a blank.  As auth_start.
int auth_start_sequence(const char* methods, int flags, void* context, auth_session** out);

// The authenticated user, its groups (comma-separated) and the method.  0
// with the text in the buffer (cut to size - 1 characters, terminated); 1
// for a null pointer, a null session, or a mechanism that has no answer.
int auth_get_user(char* buf, size_t size, auth_session** session);
int auth_get_groups(char* buf, size_t size, auth_session** session);
int auth_get_method(char* buf, size_t size, auth_session** session);
