// tacacsd: the TACACS+ server stand-in.  It speaks TACACS+ authentication
// (ASCII login: GETUSER, GETPASS with no echo, PASS or FAIL) and
// authorization (PASS_ADD or PASS_REPL with arguments) as RFC 8907 lays
// them out, with or without a shared key, and plays the firewall's local
// TACACS+ server for S/Key: a START whose port text is "skey:<flags>" runs
// the file-mode S/Key dialogue over the key file.  It checks what a client
// sends (version, sequence numbers, the unencrypted flag, the body's
// lengths) and logs every packet and what it found wrong ("fault ...");
// a fault mode makes it answer as a broken or hostile server would.
//
// Headers are packed and bodies obfuscated with its own code and
// libcrypto's MD5, so that it checks the firewall's client rather than
// repeating it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tacacsd {

constexpr size_t kHeaderBytes = 12;

struct header {
  uint8_t version = 0xC0;
  uint8_t type = 0;
  uint8_t seq = 0;
  uint8_t flags = 0;
  uint32_t session_id = 0;
  uint32_t length = 0;
};

std::vector<uint8_t> pack(const header& h);
header unpack(const uint8_t* bytes);
// XORs the body with the MD5 pad of RFC 8907 (an empty key is a key too).
void obfuscate(std::vector<uint8_t>& body, const header& h, const std::string& key);

// How the server misbehaves on purpose.
enum class fault {
  none,
  silent,        // never answers
  session,       // answers with another session id
  sequence,      // answers with a sequence number two ahead
  version,       // answers with version 0xD0
  flag,          // answers with the unencrypted flag turned over
  oversize,      // answers with a body of 521 bytes
  lengths,       // a length field inside the body claims bytes past it (sent after it)
  getuser,       // asks for the user name whatever was given
  author_close,  // closes the connection on an authorization request
};

// What the configuration file gives (see main.cc).
struct options {
  std::string key;                                       // empty: none (bodies plain or under the empty key)
  std::map<std::string, std::string> passwords;          // user, password
  std::map<std::string, std::vector<std::string>> args;  // user, authorization arguments
  int author_status = 1;                                 // of every answered authorization
  bool scripted = false;                                 // every authentication packet gets the reply below
  int reply_status = 0, reply_flags = 0;
  std::string reply_text;
  enum fault fault = fault::none;         // on every reply
  enum fault author_fault = fault::none;  // on authorization replies only
  bool keep_open = false;                 // the connection stays open after a session ends
  std::string skeykeys;                   // key file of the S/Key dialogue
};

// Serves one accepted connection until it closes.
void serve(int fd, const options& opt);

// Writes one line to the log (serialised across connections).
void log_line(const std::string& line);

// Escapes bytes for a log line (as the system's own log lines do).
std::string escape(const std::string& bytes);

}  // namespace tacacsd
