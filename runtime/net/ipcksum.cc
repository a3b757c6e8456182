#include "runtime/net/ipcksum.h"

#include <atomic>
#include <cstdio>

#include "runtime/conf/config.h"
#include "runtime/net/cksum.h"

namespace {

// The word of a trailing odd byte, its missing partner zero.
inline uint16_t lone_byte_word(uint8_t b) {
  const uint8_t pair[2] = {b, 0};
  return cksum_load16(pair);
}

inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

// Below this length the alignment work costs more than it saves.
constexpr size_t kShort = 64;

// Any 2-aligned group of bytes (16, 32 or 64 bits) loaded as one number is
// congruent to the sum of its words modulo 0xFFFF, so wide loads add up to
// the same value as the word loop, whatever the host's byte order.

// A short buffer: 64-bit loads whose two halves go into a 64-bit sum, which
// cannot overflow at these lengths and needs no carry handling.
uint16_t sum_short(const uint8_t* p, size_t len) {
  uint64_t s = 0;
  for (; len >= 8; p += 8, len -= 8) {
    const uint64_t w = cksum_load64(p);
    s += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  if (len & 4) {
    s += cksum_load32(p);
    p += 4;
  }
  if (len & 2) {
    s += cksum_load16(p);
    p += 2;
  }
  if (len & 1) s += lone_byte_word(*p);
  return cksum_fold64(s);
}

// A 64-bit one's complement sum in two independent lanes, so that the
// additions of a block do not wait on each other.  Each lane counts its
// carries instead of adding them back at once; folding is deferred to the
// end, where a carry is worth 1 (2^64 is 1 modulo 0xFFFF).
struct lanes {
  uint64_t sum[2] = {0, 0};
  uint64_t carries[2] = {0, 0};

  void add(int lane, uint64_t word) { carries[lane] += __builtin_add_overflow(sum[lane], word, &sum[lane]); }

  uint16_t fold() const {
    uint64_t s;
    uint64_t c = carries[0] + carries[1] + __builtin_add_overflow(sum[0], sum[1], &s);
    // c is at most one per word added; after it wraps s is below c, so the
    // last carry cannot wrap it again.
    c = __builtin_add_overflow(s, c, &s);
    return cksum_fold64(s + c);
  }
};

// A buffer at an even address: a word or two to reach an 8-byte boundary,
// then aligned 32-byte blocks, 8-byte blocks and the tail.
uint16_t sum_even(const uint8_t* p, size_t len) {
  lanes acc;
  const auto misaligned = reinterpret_cast<uintptr_t>(p) & 7;
  if (misaligned != 0 && len >= 8) {
    if (misaligned & 2) {
      acc.add(1, cksum_load16(p));
      p += 2;
      len -= 2;
    }
    if ((reinterpret_cast<uintptr_t>(p) & 4) != 0) {
      acc.add(1, cksum_load32(p));
      p += 4;
      len -= 4;
    }
  }
  for (; len >= 32; p += 32, len -= 32) {
    acc.add(0, cksum_load64(p));
    acc.add(1, cksum_load64(p + 8));
    acc.add(0, cksum_load64(p + 16));
    acc.add(1, cksum_load64(p + 24));
  }
  for (; len >= 8; p += 8, len -= 8) acc.add(0, cksum_load64(p));
  if (len & 4) {
    acc.add(1, cksum_load32(p));
    p += 4;
  }
  if (len & 2) {
    acc.add(1, cksum_load16(p));
    p += 2;
  }
  if (len & 1) acc.add(1, lone_byte_word(*p));
  return acc.fold();
}

// The process-wide switch: read on every call, so a relaxed atomic.
std::atomic<bool> use_plain{false};

}  // namespace

uint16_t ip_checksum_plain(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t s = 0;
  for (; len >= 2; p += 2, len -= 2) s += cksum_load16(p);
  if (len) s += lone_byte_word(*p);
  // Its own fold, a carry at a time: the plain form is the reference the
  // fast one is tested against, so it shares no fold with it.
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

uint16_t ip_checksum_fast(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Short buffers (an IP header) go unaligned: the words are counted from
  // the buffer's start whatever its address.
  if (len < kShort) return static_cast<uint16_t>(~sum_short(p, len));
  if ((reinterpret_cast<uintptr_t>(p) & 1) == 0) return static_cast<uint16_t>(~sum_even(p, len));
  // From an odd address every aligned word pairs the second byte of one of
  // the buffer's words with the first of the next.  Summing those words
  // gives the byte-swapped sum (a swap is a multiplication by 2^8, and 2^16
  // is 1 modulo 0xFFFF); the first byte then joins as a word of its own.
  const uint16_t rest = swap16(sum_even(p + 1, len - 1));
  return static_cast<uint16_t>(~cksum_fold64(uint64_t{rest} + lone_byte_word(p[0])));
}

uint16_t ip_checksum(const void* data, size_t len) {
  if (use_plain.load(std::memory_order_relaxed)) return ip_checksum_plain(data, len);
  return ip_checksum_fast(data, len);
}

void ip_checksum_select_plain(int plain) { use_plain.store(plain != 0, std::memory_order_relaxed); }

int ip_checksum_plain_selected() { return use_plain.load(std::memory_order_relaxed) ? 1 : 0; }

int ip_checksum_configure(const char* prefix) {
  char key[256];
  const bool bare = !prefix || !*prefix;
  const int n = bare ? snprintf(key, sizeof key, "slow_checksum")
                     : snprintf(key, sizeof key, "%s.slow_checksum", prefix);
  // No program prefix comes near the buffer; a cut key would name another
  // switch, so it reads as unset.
  const int plain = n > 0 && static_cast<size_t>(n) < sizeof key ? config_get_bool(key, 0) : 0;
  ip_checksum_select_plain(plain);
  return plain;
}
