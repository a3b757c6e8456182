// The ACE protocol's own pieces, shared by the SecurID client
// (auth/mech/securid/ace.h) and the ACE/Server stand-in (standin/ace/), a
// library of its own so that the stand-in links nothing else of the client:
// the 124-byte datagram layout, the client cipher that seals spans of a
// datagram and scrambles the two files, the byte mixer that derives keys
// from texts, the check byte and the reply check code, and the sdconf.rec
// record with its reader and writer.
//
// The real ACE/Server's ciphers, mixer and check codes are not published.
// These are this system's own, built from libcrypto's HMAC-MD5,
// HMAC-SHA-256 and MD5, so the client speaks only to a server that uses
// this module: it does not interoperate with an RSA ACE/Server.
//
// Everything works on byte spans of any length: the sealed spans are 116
// bytes (from byte 8), 48 bytes (from byte 76), whole 124-byte replies,
// a 16-byte node secret and the 356-byte record.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ---- datagrams ---------------------------------------------------------------

constexpr size_t ACE_DATAGRAM_SIZE = 124;
constexpr size_t ACE_NODE_SECRET_SIZE = 16;
constexpr size_t ACE_REQUEST_KEY_SIZE = 64;
constexpr size_t ACE_ATTEMPT_SLOT_SIZE = 24;
constexpr size_t ACE_CHECK_CODE_SIZE = 8;
constexpr size_t ACE_PROOF_SIZE = 16;

// Byte offsets.  Request: [0] letter, [1] protocol value 2, [2..3] 0x00 0x10,
// [4..6] a fresh nonce (clear; it varies the cipher stream of each
// request), [7] context byte, from [8] the request's fields, [123] the
// check byte of a sealed request.  Reply: deciphered whole; [0] the
// request's letter, [4..6] its nonce (so that the replies to two requests
// never look alike, while two servers' replies to one request do), [7]
// flags, [8..11] the answer code (big-endian), [123] the sum of [0..122].
namespace ace_at {
constexpr size_t letter = 0, protocol = 1, mark = 2, nonce = 4, context = 7, body = 8, check = 123;
constexpr size_t nonce_size = 3;

// Passcode check ("e"): user name, then (sealed under the node secret when
// the client has one) the time stamp and the proof of the passcode.
constexpr size_t user = 8, user_size = 64;
constexpr size_t e_sealed = 76, e_stamp = 76, e_proof = 84;
// Next tokencode ("b") and new PIN ("a"), sealed from byte 8: user name,
// time stamp (protocol level 3), then their own fields.
constexpr size_t stamp = 72, b_values = 80, b_tokencode = 92, tokencode_size = 16;
constexpr size_t a_pin = 80, pin_size = 16, a_cancel = 96;
// Error report ("i") and attempts report ("h"), clear.
constexpr size_t i_code = 8, i_random = 12;
constexpr size_t h_slots = 8;

// Reply fields.
constexpr size_t flags = 7, code = 8;
constexpr size_t shell = 12, shell_size = 64;            // codes 0 (and "b" 0)
constexpr size_t next_values = 12;                       // code 2: three words
constexpr size_t system_pin = 12, system_pin_size = 16;  // code 5, then the rules:
constexpr size_t pin_min = 28, pin_max = 29, pin_user_may_choose = 30, pin_letters = 31;
constexpr size_t server_time = 12;   // code 10
constexpr size_t server_value = 12;  // any refusal
constexpr size_t secret = 76;        // with reply flag secret_sent
constexpr size_t secret_echo = 92;   // level 2
constexpr size_t check_code = 108;   // level 3, over [0..107]
}  // namespace ace_at

// Context byte of "e".
constexpr uint8_t ACE_E_NO_SECRET = 0x01;  // the client has no node secret: unsealed
constexpr uint8_t ACE_E_RETRY = 0x02;      // the passcode ended in "r" (levels 1 and 2)
// Context byte of "b" and "a": sealed under the key of the passcode check
// that led here, not under the node secret (levels 1 and 2 only).
constexpr uint8_t ACE_BA_REQUEST_KEY = 0x01;
// Reply flags.
constexpr uint8_t ACE_REPLY_SECRET_SENT = 0x01;  // a node secret at ace_at::secret

// Answer codes.
constexpr uint32_t ACE_ACCEPTED = 0;
constexpr uint32_t ACE_NO_ANSWER = 1;  // also set locally: no reply, or a reply that did not check
constexpr uint32_t ACE_NEXT_CODE = 2;
constexpr uint32_t ACE_NEW_PIN = 5;
constexpr uint32_t ACE_PIN_ACCEPTED = 6;
constexpr uint32_t ACE_SERVER_TIME = 10;
constexpr uint32_t ACE_REPORTED = 16;
constexpr uint32_t ACE_ACCEPTED_BARE = 17;

// Protocol level of a record's version word: 3 above 6, 2 from 4 to 6, else 1.
int aceproto_level(uint32_t version);

// Big-endian words inside a datagram.
uint32_t aceproto_get32(const uint8_t* p);
void aceproto_put32(uint8_t* p, uint32_t value);

// The sum, modulo 256, of bytes from to to - 1.
uint8_t aceproto_sum(const uint8_t* data, size_t from, size_t to);

// ---- cipher, mixer, check codes ---------------------------------------------

// Cipher variants; a record naming another one is refused.
constexpr uint32_t ACE_VARIANT_MD5 = 0;     // keystream of HMAC-MD5 blocks
constexpr uint32_t ACE_VARIANT_SHA256 = 1;  // keystream of HMAC-SHA-256 blocks
bool aceproto_variant_known(uint32_t variant);

// Directions of a sealed datagram, the first byte of its tweak.
constexpr uint8_t ACE_SEAL_REQUEST = 'Q';
constexpr uint8_t ACE_SEAL_REPLY = 'R';

// Enciphers or deciphers (the same operation) size bytes in place under the
// key: XOR with the stream HMAC(key, tweak || block number), block numbers
// big-endian from 0.  A different tweak gives an unrelated stream.  An
// unknown variant counts as ACE_VARIANT_MD5.
void aceproto_crypt(uint32_t variant, const uint8_t* key, size_t key_size, const uint8_t* tweak,
                    size_t tweak_size, uint8_t* data, size_t size);

// Seals or opens a datagram span: the tweak is the direction and the
// request's nonce (bytes 4..6 of the request).
void aceproto_seal(uint32_t variant, const uint8_t* key, size_t key_size, uint8_t direction,
                   const uint8_t* request, uint8_t* data, size_t size);

// One input of the mixer.
struct aceproto_part {
  const void* data;
  size_t size;
};

// The byte mixer: out_size bytes, block i (16 bytes) being MD5 of i
// (big-endian) and each part behind its length (two bytes, big-endian).
void aceproto_mix(const aceproto_part* parts, size_t count, uint8_t* out, size_t out_size);

// The request key of a passcode check: PIN, tokencode, time step and the
// client's address (network order) through the mixer, with the step's two
// low bits in the first byte's two low bits.
void aceproto_request_key(const char* pin, const char* tokencode, uint32_t step, in_addr_t client,
                          uint8_t out[ACE_REQUEST_KEY_SIZE]);

// The proof of the passcode in an "e" request: HMAC-MD5 under the request key
// of the clear request's bytes 0 to 83 (through the time stamp).
void aceproto_proof(const uint8_t key[ACE_REQUEST_KEY_SIZE], const uint8_t* request,
                    uint8_t out[ACE_PROOF_SIZE]);

// A refused attempt's slot: PIN, tokencode and the server's value mixed.
void aceproto_attempt_slot(const char* pin, const char* tokencode, uint32_t server_value,
                           uint8_t out[ACE_ATTEMPT_SLOT_SIZE]);

// The level-3 reply check code: HMAC-MD5 under the node secret of reply
// bytes 0 to 107, its first 8 bytes.
void aceproto_check_code(const uint8_t* reply, const uint8_t secret[ACE_NODE_SECRET_SIZE],
                         uint8_t out[ACE_CHECK_CODE_SIZE]);

// The node secret file: 512 bytes, the scrambled secret at offset 64.
constexpr size_t ACE_SECRET_FILE_SIZE = 512;
constexpr size_t ACE_SECRET_FILE_OFFSET = 64;
// Scrambles or unscrambles the 16 bytes in place (the key text is fixed:
// it is part of the file format).
void aceproto_scramble_secret(uint32_t variant, uint8_t secret[ACE_NODE_SECRET_SIZE]);

// ---- sdconf.rec ----------------------------------------------------------------

constexpr int ACE_MAX_SERVERS = 4;
// Bounds of the record's numbers as the client uses them.
constexpr uint32_t ACE_MAX_ROUNDS = 10;
constexpr uint32_t ACE_MAX_TIMEOUT = 60;

// The record after descrambling, words in host order (big-endian in the
// file), 356 bytes.
struct ace_sdconf {
  uint32_t version;
  uint32_t rounds;
  uint32_t servers;
  uint32_t timeout;
  uint32_t variant;
  uint32_t by_name;  // non-zero: names and the services database; 0: addresses and port
  uint32_t unused1[3];
  uint32_t port;  // low 16 bits
  uint32_t unused2;
  char service[32];  // NUL-terminated; also the node secret file's name
  char protocol[4];  // NUL-terminated
  char names[ACE_MAX_SERVERS][64];
  in_addr_t addrs[ACE_MAX_SERVERS];  // network order
  uint8_t unused3[4];
};
static_assert(sizeof(ace_sdconf) == 356);
static_assert(offsetof(ace_sdconf, port) == 36 && offsetof(ace_sdconf, service) == 44);
static_assert(offsetof(ace_sdconf, protocol) == 76 && offsetof(ace_sdconf, names) == 80);
static_assert(offsetof(ace_sdconf, addrs) == 336 && offsetof(ace_sdconf, unused3) == 352);

constexpr size_t ACE_SDCONF_SIZE = sizeof(ace_sdconf);

// Results of aceproto_sdconf_decode.
constexpr int ACE_SDCONF_OK = 0;
constexpr int ACE_SDCONF_CORRUPT = 3;

// Descrambles size bytes of the file (at most 356 are used; a shorter file
// leaves the rest zero), converts the words, and makes the record safe to
// use: every text terminated, the server count at most 4, rounds 1 to 10,
// the time-out 1 to 60 seconds.  ACE_SDCONF_CORRUPT (the record is still
// filled) when the cipher variant is unknown or the service name cannot be
// a file name (empty, ".", "..", or holding "/").
int aceproto_sdconf_decode(const uint8_t* bytes, size_t size, ace_sdconf* out);

// The record as the file holds it: words big-endian, scrambled.
void aceproto_sdconf_encode(const ace_sdconf* record, uint8_t out[ACE_SDCONF_SIZE]);
