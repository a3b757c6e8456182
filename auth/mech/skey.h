// S/Key and OTP one-time passwords kept in the key file "skeykeys" of the
// configuration directory: one line per user,
//   user count seed key date [otp-md4|otp-md5]
// written "%s %04d %-16s %s %-21s" (the date " %b %d,%Y %T", C locale).  The
// count is the sequence number of the next expected password plus one; the
// key is the last password accepted (16 lower-case hex digits).  A line is
// rewritten in place: the record is written over the line's first fields,
// padded with blanks up to the algorithm word (or the line's end), so the
// line keeps its length, its algorithm word and every other line its bytes.
//
// The file-mode dialogue is a plain function of the key file's path, the
// dialogue's state and the user's input, so that whatever runs the S/Key
// dialogue (this mechanism, or a local server on its behalf) runs this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A key line holds at most 255 characters; a longer line is no record.
constexpr size_t SKEY_LINE_MAX = 255;
constexpr size_t SKEY_ALGORITHM_MAX = 15;
// A user name holds at most 63 characters.
constexpr size_t SKEY_USER_MAX = 63;

// A parsed key line.  file is open for update from skey_find until the line
// is rewritten or the dialogue ends.
struct skey_line {
  char user[SKEY_LINE_MAX + 1];
  int count;
  char seed[SKEY_LINE_MAX + 1];
  char key[17];                            // 16 hex digits
  char algorithm[SKEY_ALGORITHM_MAX + 1];  // the "otp-" word, empty for S/Key
  FILE* file;
  const char* path;  // of the file, for messages
  long offset;       // of the line in the file
  size_t room;       // bytes before the algorithm word (or the line's end)
};

// Splits one line (without its newline) into the record: false for a
// comment, a line with fewer than four fields, a count that is not a
// decimal number or a key that is not 16 hex digits.  file and offset are
// left alone.
bool skey_parse_line(const char* text, skey_line* line);

// The algorithm number of the line's word (auth/mech/otp.h).
int skey_algorithm(const skey_line* line);

// Finds the user's line (compared exactly) in the key file at path: 0 found
// (the file stays open for update), 1 not found, -1 when the file cannot be
// opened for update.
int skey_find(skey_line* line, const char* path, const char* user);

// Checks a response against the user's line, re-read at its offset: 0
// accepted and the line rewritten (count lowered by one, the response as the
// new key, the time of now), 1 wrong response, -1 an unusable response, a
// line that changed hands, or a new record that does not fit the line
// (logged, the file left as it was).  The file is closed in every case.
int skey_verify(skey_line* line, const char* response);

// Stores a new key for the line's count and seed as skey_verify does (the
// count written is line->count - 1).  0, or -1 (logged when the record does
// not fit).  Closes the file.
int skey_store(skey_line* line, const uint8_t key[8]);

// Closes the line's file, if open.
void skey_close(skey_line* line);

// Advances a seed in place: from its last character backwards "9" becomes
// "0", "z" and "Z" become "a" and "A" (and the step moves left), other
// characters that are neither letters nor digits are passed over (a first
// one of them becomes "a"), and any other character is raised by one.
void skey_advance_seed(char* seed);

// The file-mode dialogue.  States: 0 user name, 1 response, 2 new count,
// 3 new response.
struct skey_dialogue {
  skey_line line;
  char user[SKEY_USER_MAX + 1];
  int state;
  bool first_step;
  int flags;  // start flags (auth/auth.h)
  bool registered;
  int registration;  // concurrent-login id (auth/concurrent.h)
  const char* path;  // the key file; must outlive the dialogue
};

// Starts a dialogue over the key file: 0, or 1 when the file cannot be read
// or the configuration directory is locked (logged).
int skey_dialogue_start(skey_dialogue* d, const char* path, int flags);

// One step: the prompt (size bytes, at least 1) and a result code
// (auth/auth.h).
int skey_dialogue_step(skey_dialogue* d, const char* input, char* prompt, int size);

// Closes the file and leaves the concurrent-login registration.
void skey_dialogue_end(skey_dialogue* d);

// Where the "skey" mechanism runs ordinary logins (those that are not a
// dummy prompt), for the whole process.
//
// The local TACACS+ server as "server/key" (the key may be empty: bodies
// go unencrypted), in place of 127.0.0.1 without a key; null or empty
// puts 127.0.0.1 back.  0, or -1 when the text has not that form
// (tacacs_server_text_ok in auth/mech/tacacs.h); the server set before
// then stays.
int skey_set_tacacs_server(const char* text);
// true: every login runs the file dialogue over skeykeys in this process,
// with no TACACS+ server (for a process that owns the key file itself);
// false (the start): only dummy prompts do.
void skey_set_local_file(bool on);
