// A TACACS+ reply comes from the network: the header check, the body's
// obfuscation and every reader must stay within the body the header
// announces, and a reader that accepts a body must point only into it.
// The header is checked against its own session id and sequence number, so
// that most inputs reach the readers; a first byte of the body with its
// low bit set reads it under a key.
#include <cstdint>
#include <cstring>
#include <memory>

#include "auth/mech/tacacs.h"

namespace {

void read_all(const uint8_t* body, size_t length) {
  tacacs_authen_reply a;
  if (tacacs_authen_reply_read(body, length, &a) &&
      (a.message < body || a.message + a.message_length > body + length))
    __builtin_trap();
  tacacs_author_reply z;
  if (!tacacs_author_reply_read(body, length, &z)) return;
  size_t total = 0;
  for (size_t i = 0; i < z.arg_count; ++i) total += z.arg_lengths[i];
  if (z.arg_lengths < body || z.args < body || z.args + total > body + length) __builtin_trap();
  char groups[64];
  for (const char* attribute : {"morvagroup", "", "a"}) {
    tacacs_author_groups(z, attribute, groups, sizeof groups);
    if (strnlen(groups, sizeof groups) >= sizeof groups) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < TACACS_HEADER_BYTES) return 0;
  const tacacs_header h = tacacs_header_get(data);
  const bool plain = h.flags & TACACS_UNENCRYPTED;
  if (!tacacs_reply_header_ok(h, h.type, h.seq, h.session_id, plain)) return 0;
  // As the client: exactly the announced body, or nothing.
  if (h.length > size - TACACS_HEADER_BYTES) return 0;
  auto body = std::make_unique<uint8_t[]>(h.length ? h.length : 1);
  memcpy(body.get(), data + TACACS_HEADER_BYTES, h.length);
  if (!plain) tacacs_crypt(body.get(), h.length, h, "fuzz-key");
  read_all(body.get(), h.length);
  return 0;
}
