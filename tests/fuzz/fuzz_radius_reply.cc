// A RADIUS reply comes from the network: the checks and every reader must
// stay within the bytes received, and a reply that passes the checks must
// be read within its length field.  Each input is tried as it is and with
// its response authenticator made right, so that the attribute readers are
// reached too.
#include <cstdint>
#include <cstring>
#include <memory>

#include "auth/mech/radius.h"

namespace {

const uint8_t kRequestAuth[RADIUS_AUTH_BYTES] = {0x0f, 0x40, 0x3f, 0x94, 0x73, 0x97, 0x80, 0x57,
                                                 0xbd, 0x83, 0xd5, 0xcb, 0x98, 0xf4, 0x22, 0x7a};
const char kSecret[] = "xyzzy5461";

void read_all(const uint8_t* reply, size_t got) {
  size_t length = 0;
  const uint8_t id = got > 1 ? reply[1] : 0;  // the identifier it answers
  const radius_reply_status status = radius_reply_check(reply, got, id, kRequestAuth, kSecret, &length);
  if (status != radius_reply_status::ok) return;
  if (length < RADIUS_HEADER_BYTES || length > got) __builtin_trap();
  char text[RADIUS_REPLY_TEXT_SIZE];
  radius_reply_messages(reply, length, text, sizeof text);
  if (strnlen(text, sizeof text) >= sizeof text) __builtin_trap();
  char groups[RADIUS_GROUPS_SIZE];
  for (int attribute : {11, 18, 26}) {
    radius_reply_groups(reply, length, attribute, groups, sizeof groups);
    if (strnlen(groups, sizeof groups) >= sizeof groups) __builtin_trap();
  }
  radius_attr state;
  if (radius_reply_state(reply, length, &state) &&
      (state.value < reply + RADIUS_HEADER_BYTES || state.value + state.length > reply + length))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > RADIUS_PACKET_MAX) return 0;
  // A buffer of exactly the datagram's size: a read past it is caught.
  auto copy = std::make_unique<uint8_t[]>(size);
  memcpy(copy.get(), data, size);
  read_all(copy.get(), size);
  if (size >= RADIUS_HEADER_BYTES) {
    const size_t field = static_cast<size_t>(copy[2]) << 8 | copy[3];
    if (field >= RADIUS_HEADER_BYTES && field <= size) {
      radius_response_auth(copy.get() + 4, copy.get(), field, kRequestAuth, kSecret);
      read_all(copy.get(), size);
    }
  }
  return 0;
}
