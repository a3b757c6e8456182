// RADIUS packets as the "radius" mechanism speaks them (RFC 2865): the
// request it builds, the hidden User-Password, and the checks and readers of
// a server's reply.  Every reader is bounded by the reply's length field,
// itself checked against the bytes received, so that no reply, however it
// is made, is read past its end.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t RADIUS_HEADER_BYTES = 20;
constexpr size_t RADIUS_AUTH_BYTES = 16;
constexpr size_t RADIUS_REQUEST_MAX = 512;      // the request buffer
constexpr size_t RADIUS_PACKET_MAX = 4096;      // the longest packet there is
constexpr size_t RADIUS_PASSWORD_MAX = 64;      // longest password sent
constexpr size_t RADIUS_REPLY_TEXT_SIZE = 512;  // Reply-Message texts, terminator included
constexpr size_t RADIUS_GROUPS_SIZE = 256;      // groups, terminator included

// Packet codes.
constexpr uint8_t RADIUS_ACCESS_REQUEST = 1;
constexpr uint8_t RADIUS_ACCESS_ACCEPT = 2;
constexpr uint8_t RADIUS_ACCESS_REJECT = 3;
constexpr uint8_t RADIUS_ACCESS_CHALLENGE = 11;

// Attribute types.
constexpr uint8_t RADIUS_USER_NAME = 1;
constexpr uint8_t RADIUS_USER_PASSWORD = 2;
constexpr uint8_t RADIUS_NAS_IP_ADDRESS = 4;
constexpr uint8_t RADIUS_FILTER_ID = 11;
constexpr uint8_t RADIUS_REPLY_MESSAGE = 18;
constexpr uint8_t RADIUS_STATE = 24;
constexpr uint8_t RADIUS_VENDOR_SPECIFIC = 26;

// The vendor attribute that carries a group: vendor 1294, vendor type 1.
constexpr uint32_t RADIUS_GROUP_VENDOR = 1294;
constexpr uint8_t RADIUS_GROUP_VENDOR_TYPE = 1;

// A request under construction: the header, then attributes appended.
struct radius_request {
  uint8_t bytes[RADIUS_REQUEST_MAX];
  size_t length;
};

// Starts an Access-Request with the identifier and request authenticator.
void radius_request_init(radius_request* req, uint8_t id, const uint8_t auth[RADIUS_AUTH_BYTES]);

// Appends an attribute: 0, or -1 when its value is longer than an
// attribute can carry (253 bytes) or it does not fit the request (nothing
// is appended then).
int radius_request_add(radius_request* req, uint8_t type, const void* value, size_t length);

// The User-Password value: the password padded with zeros to a multiple of
// 16 bytes (16 for an empty one), each block XORed with the MD5 of the
// secret and the request authenticator, then of the secret and the hidden
// block before it.  Its length, or -1 for a password longer than
// RADIUS_PASSWORD_MAX (never cut).
int radius_hide_password(uint8_t out[RADIUS_PASSWORD_MAX], const char* password, size_t length,
                         const char* secret, const uint8_t auth[RADIUS_AUTH_BYTES]);

// The response authenticator of a reply: MD5 over its code, identifier and
// length, the request authenticator, its attributes (up to length bytes of
// the reply) and the secret.
void radius_response_auth(uint8_t out[RADIUS_AUTH_BYTES], const uint8_t* reply, size_t length,
                          const uint8_t request_auth[RADIUS_AUTH_BYTES], const char* secret);

// What a received datagram is, checked in this order.
enum class radius_reply_status {
  ok,          // the reply to the request
  short_read,  // fewer than 20 bytes
  other_id,    // another request's identifier: dropped
  truncated,   // length field below 20 or beyond the bytes received
  forged,      // response authenticator wrong (the shared secret may differ)
  malformed,   // an attribute shorter than 2 bytes or running past the packet
};

// Checks a datagram of got bytes against the request it should answer.
// With ok, *length is the packet's length from its length field (bytes
// after it are padding and are not looked at).
radius_reply_status radius_reply_check(const uint8_t* reply, size_t got, uint8_t id,
                                       const uint8_t request_auth[RADIUS_AUTH_BYTES], const char* secret,
                                       size_t* length);

// One attribute of a checked reply.
struct radius_attr {
  uint8_t type;
  const uint8_t* value;
  size_t length;
};

// The next attribute at *offset (start at RADIUS_HEADER_BYTES), which moves
// past it: false at the end, or at an attribute that does not lie whole
// within the packet's length.
bool radius_attr_next(const uint8_t* packet, size_t length, size_t* offset, radius_attr* out);

// The Reply-Message texts of a checked reply joined by newlines, cut to the
// buffer (size at least 1).
void radius_reply_messages(const uint8_t* packet, size_t length, char* out, size_t size);

// The groups of a checked reply, joined by ",": the values of the vendor
// attributes (vendor 1294, type 1) when there are any, else those of the
// attributes of group_attribute type.  Empty values are skipped; the list
// ends before the first group that does not fit whole (never cut).
void radius_reply_groups(const uint8_t* packet, size_t length, int group_attribute, char* out, size_t size);

// The first State attribute of a checked reply: true with its value.
bool radius_reply_state(const uint8_t* packet, size_t length, radius_attr* state);
