// RADIUS request building, password hiding and reply checking.
#include <algorithm>
#include <cstring>

#include "auth/md5.h"
#include "auth/mech/radius.h"
#include "auth/mechanism.h"

namespace {

// An attribute's one-byte length field also counts its type and length bytes, so at most 255 - 2 =
// 253 remain for the value.
constexpr size_t kAttrValueMax = 253;

void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

size_t get16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

// Reads the most significant byte first whatever the host's byte order: 00 00 05 0E gives 5 * 256
// + 14 = 1294. The casts keep the top byte's shift out of signed int.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// MD5 of the secret followed by 16 bytes.
void secret_digest(uint8_t out[16], const char* secret, const uint8_t block[16]) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, secret, static_cast<uint32_t>(strlen(secret)));
  md5_update(&ctx, block, 16);
  md5_final(out, &ctx);
}

// The group value of one vendor attribute's sub-attributes, when it is the
// group vendor's: each sub-attribute of the group type, bounded by the
// attribute.  false when the list is full.
bool vendor_groups(const radius_attr& a, char* out, size_t size, bool* found) {
  // True means "carry on with the next attribute", so another vendor's data is passed over. The
  // length test must come first, since get32 reads four bytes.
  if (a.length < 4 || get32(a.value) != RADIUS_GROUP_VENDOR) return true;
  for (size_t off = 4; off + 2 <= a.length;) {
    const uint8_t type = a.value[off];
    const size_t len = a.value[off + 1];
    // A length below 2 must end the loop, as 0 would leave off where it is for ever. Groups
    // appended before the bad sub-attribute stay.
    if (len < 2 || off + len > a.length) break;
    // found is set before the append, so even a vendor group that is not added keeps
    // radius_reply_groups from its second pass.
    if (type == RADIUS_GROUP_VENDOR_TYPE) {
      *found = true;
      if (!auth_append_group(out, size, a.value + off + 2, len - 2)) return false;
    }
    off += len;
  }
  return true;
}

}  // namespace

void radius_request_init(radius_request* req, uint8_t id, const uint8_t auth[RADIUS_AUTH_BYTES]) {
  req->bytes[0] = RADIUS_ACCESS_REQUEST;
  req->bytes[1] = id;
  memcpy(req->bytes + 4, auth, RADIUS_AUTH_BYTES);
  req->length = RADIUS_HEADER_BYTES;
  put16(req->bytes + 2, req->length);
}

int radius_request_add(radius_request* req, uint8_t type, const void* value, size_t length) {
  if (length > kAttrValueMax || req->length + 2 + length > sizeof req->bytes) return -1;
  uint8_t* p = req->bytes + req->length;
  p[0] = type;
  p[1] = static_cast<uint8_t>(2 + length);
  if (length) memcpy(p + 2, value, length);
  req->length += 2 + length;
  // The length field is rewritten after every append, so the packet is consistent at each step: a
  // 5-byte name after the bare header makes it 20 + 7 = 27.
  put16(req->bytes + 2, req->length);
  return 0;
}

int radius_hide_password(uint8_t out[RADIUS_PASSWORD_MAX], const char* password, size_t length,
                         const char* secret, const uint8_t auth[RADIUS_AUTH_BYTES]) {
  if (length > RADIUS_PASSWORD_MAX) return -1;
  // Rounds up to whole blocks: 17 gives 32, 16 stays 16. The maximum of 64 is itself a multiple of
  // 16, so the padding never runs past out.
  const size_t padded = length == 0 ? 16 : (length + 15) / 16 * 16;
  memset(out, 0, padded);
  memcpy(out, password, length);
  const uint8_t* chain = auth;
  for (size_t block = 0; block < padded; block += 16) {
    uint8_t b[16];
    secret_digest(b, secret, chain);
    for (size_t i = 0; i < 16; ++i) out[block + i] ^= b[i];
    // The next digest reads this block in its hidden form straight from out, so the blocks must be
    // done in ascending order.
    chain = out + block;
  }
  return static_cast<int>(padded);
}

void radius_response_auth(uint8_t out[RADIUS_AUTH_BYTES], const uint8_t* reply, size_t length,
                          const uint8_t request_auth[RADIUS_AUTH_BYTES], const char* secret) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, reply, 4);
  md5_update(&ctx, request_auth, RADIUS_AUTH_BYTES);
  // length must be at least 20, or the subtraction wraps; radius_reply_check makes sure of that
  // before it calls.
  md5_update(&ctx, reply + RADIUS_HEADER_BYTES, static_cast<uint32_t>(length - RADIUS_HEADER_BYTES));
  md5_update(&ctx, secret, static_cast<uint32_t>(strlen(secret)));
  md5_final(out, &ctx);
}

radius_reply_status radius_reply_check(const uint8_t* reply, size_t got, uint8_t id,
                                       const uint8_t request_auth[RADIUS_AUTH_BYTES], const char* secret,
                                       size_t* length) {
  if (got < RADIUS_HEADER_BYTES) return radius_reply_status::short_read;
  // Tested before the authenticator because a late answer to an earlier request was computed over
  // another request authenticator and would count as forged, which ends the wait in send_and_wait.
  if (reply[1] != id) return radius_reply_status::other_id;
  const size_t len = get16(reply + 2);
  if (len < RADIUS_HEADER_BYTES || len > got) return radius_reply_status::truncated;
  uint8_t expect[RADIUS_AUTH_BYTES];
  radius_response_auth(expect, reply, len, request_auth, secret);
  if (memcmp(expect, reply + 4, RADIUS_AUTH_BYTES) != 0) return radius_reply_status::forged;
  size_t off = RADIUS_HEADER_BYTES;
  radius_attr a;
  while (radius_attr_next(reply, len, &off, &a)) {
  }
  // The walk stops without moving off at an attribute that does not fit, so only a sound packet
  // ends exactly at len. With len 30, an attribute at 28 claiming 5 bytes leaves off at 28.
  if (off != len) return radius_reply_status::malformed;
  *length = len;
  return radius_reply_status::ok;
}

bool radius_attr_next(const uint8_t* packet, size_t length, size_t* offset, radius_attr* out) {
  const size_t off = *offset;
  if (off + 2 > length) return false;
  const size_t len = packet[off + 1];
  if (len < 2 || off + len > length) return false;
  *out = radius_attr{packet[off], packet + off + 2, len - 2};
  *offset = off + len;
  return true;
}

void radius_reply_messages(const uint8_t* packet, size_t length, char* out, size_t size) {
  out[0] = '\0';
  size_t used = 0;
  bool first = true;
  radius_attr a;
  for (size_t off = RADIUS_HEADER_BYTES; radius_attr_next(packet, length, &off, &a);) {
    if (a.type != RADIUS_REPLY_MESSAGE) continue;
    if (!first && used + 1 < size) out[used++] = '\n';
    first = false;
    // used never exceeds size - 1, so this cannot wrap, and one byte stays free for the
    // terminator. With size 8, "hello" and "abc" give "hello", a newline and "a".
    const size_t n = std::min(a.length, size - 1 - used);
    memcpy(out + used, a.value, n);
    used += n;
    out[used] = '\0';
  }
}

void radius_reply_groups(const uint8_t* packet, size_t length, int group_attribute, char* out, size_t size) {
  out[0] = '\0';
  bool vendor = false;
  radius_attr a;
  for (size_t off = RADIUS_HEADER_BYTES; radius_attr_next(packet, length, &off, &a);)
    if (a.type == RADIUS_VENDOR_SPECIFIC && !vendor_groups(a, out, size, &vendor)) break;
  if (vendor) return;
  for (size_t off = RADIUS_HEADER_BYTES; radius_attr_next(packet, length, &off, &a);)
    if (a.type == group_attribute && !auth_append_group(out, size, a.value, a.length)) break;
}

// The value found points into packet and is not a copy, so it lasts only as long as that buffer;
// keep_state copies it for this reason.
bool radius_reply_state(const uint8_t* packet, size_t length, radius_attr* state) {
  radius_attr a;
  for (size_t off = RADIUS_HEADER_BYTES; radius_attr_next(packet, length, &off, &a);)
    if (a.type == RADIUS_STATE) {
      *state = a;
      return true;
    }
  return false;
}
