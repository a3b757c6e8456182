// TACACS+ headers, body obfuscation, requests and reply readers.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

#include "auth/md5.h"
#include "auth/mech/tacacs.h"
#include "auth/mechanism.h"

namespace {

constexpr uint8_t kPrivilegeLevel = 1;
constexpr uint8_t kAsciiLogin = 1;    // authentication type
constexpr uint8_t kServiceLogin = 1;  // authentication service
constexpr uint8_t kMethodTacacs = 6;  // authorization: authenticated by TACACS+
constexpr size_t kAuthenReplyFixed = 6;
constexpr size_t kAuthorReplyFixed = 6;

// Keeps only the low 16 bits of v, high byte first: 0x0208 is stored as 02 08. Callers bound the
// value or split it beforehand, as put32 does with its two halves.
void put16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

size_t get16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(get16(p)) << 16 | static_cast<uint32_t>(get16(p + 2));
}

// A body being written after the header of a request.
class body_writer {
 public:
  explicit body_writer(tacacs_request* req) : req_(req) {}
  void byte(size_t v) {
    if (room(1)) req_->bytes[TACACS_HEADER_BYTES + used_++] = static_cast<uint8_t>(v);
  }
  // Copies n bytes with neither terminator nor length; the builders have already put each length
  // in the fixed part, so texts must follow in that same order.
  void text(const char* t, size_t n) {
    if (room(n)) {
      memcpy(req_->bytes + TACACS_HEADER_BYTES + used_, t, n);
      used_ += n;
    }
  }
  // Writes the header and obfuscates the body: false when anything did
  // not fit.
  bool finish(tacacs_header h, const char* key) {
    if (!ok_) return false;
    // The length has to be in h before the header is written, and the header itself stays
    // readable: only the bytes after it are XORed, with a pad that depends on this same h.
    h.length = static_cast<uint32_t>(used_);
    tacacs_header_put(req_->bytes, h);
    if (!(h.flags & TACACS_UNENCRYPTED)) tacacs_crypt(req_->bytes + TACACS_HEADER_BYTES, used_, h, key);
    req_->length = TACACS_HEADER_BYTES + used_;
    return true;
  }

 private:
  // A failure sticks: once one field is dropped, a later shorter one must not slip into its place.
  // used_ never exceeds the maximum, so the subtraction cannot wrap.
  bool room(size_t n) {
    ok_ = ok_ && n <= TACACS_REQUEST_BODY_MAX - used_;
    return ok_;
  }
  tacacs_request* req_;
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

void tacacs_header_put(uint8_t out[TACACS_HEADER_BYTES], const tacacs_header& h) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = h.seq;
  out[3] = h.flags;
  put32(out + 4, h.session_id);
  put32(out + 8, h.length);
}

tacacs_header tacacs_header_get(const uint8_t in[TACACS_HEADER_BYTES]) {
  return {in[0], in[1], in[2], in[3], get32(in + 4), get32(in + 8)};
}

bool tacacs_reply_header_ok(const tacacs_header& h, uint8_t type, uint8_t seq, uint32_t session_id,
                            bool unencrypted) {
  return h.length <= TACACS_REPLY_BODY_MAX &&
         (h.version & TACACS_MAJOR_MASK) == (TACACS_VERSION & TACACS_MAJOR_MASK) && h.type == type &&
         h.seq == seq && h.session_id == session_id && ((h.flags & TACACS_UNENCRYPTED) != 0) == unencrypted;
}

void tacacs_crypt(uint8_t* body, size_t length, const tacacs_header& h, const char* key) {
  const size_t key_length = strlen(key);
  if (key_length == 0) return;
  uint8_t id[4];
  put32(id, h.session_id);
  const uint8_t tail[2] = {h.version, h.seq};
  uint8_t pad[MD5_DIGEST_BYTES];
  // A 20-byte body takes two rounds: the first digest covers bytes 0 to 15, the second bytes 16 to
  // 19, and its other 12 bytes go unused.
  for (size_t done = 0; done < length; done += MD5_DIGEST_BYTES) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, id, sizeof id);
    md5_update(&ctx, key, static_cast<uint32_t>(key_length));
    md5_update(&ctx, tail, sizeof tail);
    // pad still holds the previous round's digest here, so it must be hashed in before md5_final
    // overwrites it.
    if (done) md5_update(&ctx, pad, sizeof pad);
    md5_final(pad, &ctx);
    const size_t n = length - done < MD5_DIGEST_BYTES ? length - done : MD5_DIGEST_BYTES;
    for (size_t i = 0; i < n; ++i) body[done + i] ^= pad[i];
  }
  explicit_bzero(pad, sizeof pad);
}

bool tacacs_build_start(tacacs_request* req, tacacs_header h, uint8_t action, const char* user,
                        const char* port, const char* key) {
  const size_t ul = strlen(user), pl = strlen(port);
  if (ul > 255 || pl > 255) return false;
  body_writer w(req);
  // The eight fixed bytes; the two closing zeros are the lengths of the absent remote address and
  // data.
  for (size_t v : {static_cast<size_t>(action), size_t{kPrivilegeLevel}, size_t{kAsciiLogin},
                   size_t{kServiceLogin}, ul, pl, size_t{0}, size_t{0}})
    w.byte(v);
  w.text(user, ul);
  w.text(port, pl);
  return w.finish(h, key);
}

bool tacacs_build_continue(tacacs_request* req, tacacs_header h, const char* input, const char* key) {
  const size_t n = strlen(input);
  // Guards the two-byte length field; the body limit is tighter, since after five fixed bytes
  // finish fails for input over 1019 bytes.
  if (n > 0xFFFF) return false;
  body_writer w(req);
  w.byte(n >> 8);
  w.byte(n & 0xFF);
  w.byte(0);
  w.byte(0);
  w.byte(0);
  w.text(input, n);
  return w.finish(h, key);
}

bool tacacs_build_author(tacacs_request* req, tacacs_header h, const char* user, const char* port,
                         const char* argument, const char* key) {
  const size_t ul = strlen(user), pl = strlen(port), al = strlen(argument);
  if (ul > 255 || pl > 255 || al > 255) return false;
  body_writer w(req);
  // The 1 is the argument count and al that argument's length byte, which belongs to the fixed
  // part and so precedes the user name.
  for (size_t v : {size_t{kMethodTacacs}, size_t{kPrivilegeLevel}, size_t{kAsciiLogin}, size_t{kServiceLogin},
                   ul, pl, size_t{0}, size_t{1}, al})
    w.byte(v);
  w.text(user, ul);
  w.text(port, pl);
  w.text(argument, al);
  return w.finish(h, key);
}

// On success out->message points into body, so it is valid only as long as that buffer is.
bool tacacs_authen_reply_read(const uint8_t* body, size_t length, tacacs_authen_reply* out) {
  if (length < kAuthenReplyFixed) return false;
  const size_t message = get16(body + 2), data = get16(body + 4);
  // The check above keeps the subtraction from wrapping. With a length of 20, 14 bytes remain:
  // message 10 and data 4 pass, data 5 is refused. Bytes left over are accepted.
  if (message + data > length - kAuthenReplyFixed) return false;
  *out = {body[0], body[1], body + kAuthenReplyFixed, message};
  return true;
}

bool tacacs_author_reply_read(const uint8_t* body, size_t length, tacacs_author_reply* out) {
  if (length < kAuthorReplyFixed) return false;
  const size_t count = body[1], message = get16(body + 2), data = get16(body + 4);
  // Must come before the length bytes are read and before left is computed, which would otherwise
  // wrap.
  if (count > length - kAuthorReplyFixed) return false;
  size_t left = length - kAuthorReplyFixed - count;
  if (message + data > left) return false;
  left -= message + data;
  const uint8_t* lengths = body + kAuthorReplyFixed;
  // Each argument uses up part of what is left: with 10 bytes left, lengths 6 and 4 pass, while 6
  // and 5 fail at the second.
  for (size_t i = 0; i < count; ++i) {
    if (lengths[i] > left) return false;
    left -= lengths[i];
  }
  *out = {body[0], count, lengths, lengths + count + message + data};
  return true;
}

void tacacs_author_groups(const tacacs_author_reply& reply, const char* attribute, char* out, size_t size) {
  out[0] = '\0';
  const size_t name = strlen(attribute);
  const uint8_t* arg = reply.args;
  // The step moves arg past the current argument and then advances i, so a skipped argument is
  // stepped over too.
  for (size_t i = 0; i < reply.arg_count; arg += reply.arg_lengths[i++]) {
    const size_t n = reply.arg_lengths[i];
    // The length test comes first: it guarantees that the name and the separator at arg[name] lie
    // inside this argument.
    if (n <= name || strncasecmp(reinterpret_cast<const char*>(arg), attribute, name) != 0 ||
        (arg[name] != '=' && arg[name] != '*'))
      continue;
    // Large enough without a check: an argument has at most 255 bytes, and at least the separator
    // is not copied.
    char value[256];
    size_t kept = 0;
    for (size_t j = name + 1; j < n; ++j)
      if (!isspace(arg[j])) value[kept++] = static_cast<char>(arg[j]);
    if (!auth_append_group(out, size, value, kept)) return;
  }
}
