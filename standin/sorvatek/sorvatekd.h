// sorvatekd: the token server stand-in.  It speaks the token server's
// agent protocol over TCP (372-byte little-endian records), runs the
// handshake with DES nonce responses, opens sessions and plays one script
// of questions and answers for each, sends unsolicited records, and checks
// every record an agent sends: the layout, what the agent must echo, and
// that exactly bytes 18 to 369 are enciphered while encryption is on.
//
// It packs and unpacks records with its own offsets and uses libcrypto's
// DES, so that it checks the firewall's agent rather than repeating it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sorvatekd {

using record = std::array<uint8_t, 372>;

// Offsets in a record.
constexpr size_t kHandle = 0, kSession = 2, kServerId = 4, kCommand = 8, kKind = 10, kValue = 12, kFlag = 14,
                 kSpare = 16, kText = 28, kData = 156;
constexpr size_t kTextSize = 128, kDataSize = 216;
constexpr size_t kCipherFrom = 18, kCipherTo = 370;  // the enciphered span, end excluded
// Offsets of the handshake fields in the data area.
constexpr size_t kStep = 0, kProtocol = 2, kNonce = 4, kResponse = 8, kUnused = 12, kAgentName = 20;
constexpr size_t kAgentNameSize = 18;
// Offsets of the hello in the text area.
constexpr size_t kHelloLimit = 0, kHelloChange = 2, kHelloPrimary = 4, kHelloLibrary = 24, kHelloVersion = 58,
                 kHelloTextSize = 34;

int get16(const record& r, size_t at);  // signed
int32_t get32(const record& r, size_t at);
void put16(record& r, size_t at, int v);
void put32(record& r, size_t at, uint32_t v);
// A NUL-terminated text of at most size bytes at the offset.
std::string get_text(const record& r, size_t at, size_t size);
void put_text(record& r, size_t at, size_t size, const std::string& text);

// libcrypto DES-ECB under the shared key.
struct cipher {
  explicit cipher(const uint8_t key[8]);
  uint32_t nonce_response(uint32_t nonce) const;
  void decipher_span(record& r) const;  // bytes 18 to 369, in place
  void encipher_span(record& r) const;
  alignas(16) uint8_t schedule[128];  // DES_key_schedule, kept opaque here
};

// Escapes bytes for a log line: printable ASCII as it is, "\\" and the rest
// as \xHH.
std::string escape(const std::string& bytes);
// Reads the escapes \r \n \t \\ and \xHH.
std::string unescape(const std::string& text);

// One step of the per-session script.
struct step {
  enum op_t { text, question, expect, accept, reject, final, send, encrypt, silence, close } op;
  int number = 0;                 // question kind, status, final value, record kind; encrypt 1 on / 0 off
  int flag = 0;                   // question flag
  std::string words;              // text, prompt, expected answer
  std::vector<std::string> user;  // accept/final: name and up to four fields ("=": the session's name)
};

// Parses the script: the steps, or an empty vector with the reason in error.
std::vector<step> parse_script(const std::string& text, std::string* error);

struct options {
  uint8_t key[8];
  std::vector<step> script;
  std::string fault;   // handshake fault: response, kind, step1, step3, silent, close; "" none
  bool split = false;  // every record in three writes
};

// Serves one accepted connection until it closes.
void serve(int fd, const options& opt);

// Writes one line to the log (serialised across connections).
void log_line(const std::string& line);

}  // namespace sorvatekd
