/*
 * Turns one datagram from the kernel's descriptor into at most one event line, besides a warning
 * about lost events. kevent_receive reads it, kevent_decode checks and copies it, and kevent_log
 * takes the record through the sequence check, suppression, port filter, duplicate test and rate
 * limit, in that order. The stages share one process-wide kevent_state, whose lock is held for two
 * short stretches and is free while the event's own line is formatted and written. kevent_log
 * relies on the record's lengths, so a record has to pass kevent_decode first.
 */
#include "runtime/packet/kevent.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/conf/config.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

// The catalogue, by id; the last row stands for every code not in it.
constexpr kevent_row kCatalogue[] = {
    {1, "PACKET_NOT_IMPLICIT", nullptr, nullptr},
    {2, "PACKET_TO_X", nullptr, nullptr},
    {3, "VPN_DROPPED_NO_TUNNEL", nullptr, nullptr},
    {4, "POSSIBLE_SPOOF", nullptr, nullptr},
    {5, "FILTER_NOT_TUNNEL", nullptr, nullptr},
    {6, "VPN_NOT_ENABLED", nullptr, nullptr},
    {7, "FILTER_INPUT", nullptr, nullptr},
    {8, "FILTER_OUTPUT", nullptr, nullptr},
    {9, "PORTSCAN", nullptr, nullptr},
    {10, "SOURCE_ROUTE", "226 IP packet dropped (%s): Source Routed (received on interface %s)", "Pa"},
    {11, "ICMP_REDIRECT", nullptr, nullptr},
    {12, "BAD_IP_HEADER", nullptr, nullptr},
    {13, "BAD_IP_FRAG", nullptr, nullptr},
    {14, "BAD_IP_SRC", nullptr, nullptr},
    {15, "BAD_IP_DST", nullptr, nullptr},
    {16, "BAD_IP_CHECKSUM", nullptr, nullptr},
    {17, "BAD_IP_OPTION", nullptr, nullptr},
    {18, "NOT_TRANSPARENT", nullptr, nullptr},
    {19, "PACKET_TO_RPC", "226 IP packet dropped (%s): Restricted Port: %s (received on interface %s)",
     "PbaF4"},
    {21, "PACKET_NO_LOCAL", nullptr, nullptr},
    {22, "UNEXPECTED_BROADCAST", nullptr, nullptr},
    {23, "IP_NOT_ALLOWED_IN_TUNNEL", nullptr, nullptr},
    {24, "VPN_BAD_DECRYPT", nullptr, nullptr},
    {25, "VPN_INVALID", nullptr, nullptr},
    {26, "FILTER_IP", nullptr, nullptr},
    {27, "FILTER_IP_TUNNEL", nullptr, nullptr},
    {28, "ICMP_UNREACHABLE", "120 ICMP Info: Received ICMP Unreachable/%s from %s for VPN packet (%s)",
     "%d01P"},
    {29, "CANT_SEND_TO_IP", nullptr, nullptr},
    {30, "SEND_ICMP_UNREACHABLE", nullptr, nullptr},
    {31, "PACKET_NOT_IN_TUNNEL", nullptr, nullptr},
    {32, "BAD_VPN_DECAP", nullptr, nullptr},
    {33, "TIMEOUT_REASS", nullptr, nullptr},
    {34, "REASS_FLUSH", nullptr, nullptr},
    {35, "NAT_ALLOC_FAILURE", nullptr, nullptr},
    {36, "NAT_ADD_MAPPING", nullptr, nullptr},
    {37, "NAT_FREE_MAPPING", nullptr, nullptr},
    {38, "DEBUG_PACKET", nullptr, nullptr},
    {40, "HOST_ACTIVE", nullptr, nullptr},
    {41, "BAD_ICMP_RECEIVED", nullptr, nullptr},
    {42, "BAD_IP_PACKET", nullptr, nullptr},
    {44, "DESTROY", nullptr, nullptr},
    {45, "PACKET_EXIT", nullptr, nullptr},
    {46, "WRONG_IF", nullptr, nullptr},
    {47, "SEND_TCP_RESET", nullptr, nullptr},
    {48, "PACKET_ENTER_NON_REDIR", nullptr, nullptr},
    {49, "PACKET_NOT_OUT_TO_TUNNEL", nullptr, nullptr},
    {50, "CANT_ROUTE", nullptr, nullptr},
    {51, "BAD_TCP_FLAGS", nullptr, nullptr},
    {52, "PACKET_ENTER", nullptr, nullptr},
    {53, "PACKET_MODIFIED", nullptr, nullptr},
    {54, "DUPLICATE_IP", nullptr, nullptr},
    {55, "TUNNEL_EXPECTED_HDR_MISSING", nullptr, nullptr},
    {56, "TUNNEL_INVALID_SPI", nullptr, nullptr},
    {57, "TUNNEL_AUTHENTICATION_FAILED", nullptr, nullptr},
    {58, "TUNNEL_PAYLOAD_WRONG", nullptr, nullptr},
    {59, "TUNNEL_DECRYPT_FAIL", nullptr, nullptr},
    {60, "TUNNEL_DECAP_TOO_LONG", nullptr, nullptr},
    {61, "TUNNEL_REPLAY_DROP", nullptr, nullptr},
    {62, "BAD_IP_HDR_LENGTH", nullptr, nullptr},
    {63, "BAD_IP_PACKET_LENGTH", nullptr, nullptr},
    {64, "CANT_ENCAPSULATE", nullptr, nullptr},
    {66, "TUNNEL_INCORRECT_PADDING", nullptr, nullptr},
    {67, "TUNNEL_CORRECT_PADDING", nullptr, nullptr},
    {68, "TUNNEL_IPCOMP_UNEXPECTED", nullptr, nullptr},
    {69, "TUNNEL_IPCOMP_TOO_BIG", nullptr, nullptr},
    {70, "TUNNEL_UNKNOWN_IPCOMP_ALG", nullptr, nullptr},
    {71, "TUNNEL_INCORRECT_IPCOMP_ALG", nullptr, nullptr},
    {72, "TUNNEL_DECOMPRESSION_FAILED", nullptr, nullptr},
    {73, "TUNNEL_IPCOMP_NOT_SUPPORTED", nullptr, nullptr},
    {74, "BAD_IP_VERSION", nullptr, nullptr},
    {75, "TOSSING_ICMP", nullptr, nullptr},
    {76, "ARP_WRONG_MASK", nullptr, nullptr},
    {77, "UNSOLICITED_ICMP", nullptr, nullptr},
    {0, nullptr, "301 Internal warning: Unrecognised message code (%s)", "c"},
};
constexpr size_t kRows = sizeof kCatalogue / sizeof kCatalogue[0];
// New rows go above the last one: both this reference and the search in kevent_find take the final
// row as the fallback.
const kevent_row& kUnknown = kCatalogue[kRows - 1];

// The bytes ahead of the captured packet; what a datagram holds beyond them is the room its
// cap_len may claim.
constexpr size_t kHeadSize = offsetof(event_record, packet);
constexpr int kKernelText = 20;
// Events about a packet whose destination port may be on the no-report list.
constexpr int kPortEvents[] = {9, 30, 47};

// Sequence numbers and the duplicates of the last message, process-wide.
struct kevent_state {
  rmutex lock{};
  // False until the first event is seen, because every 32-bit value, 0 included, can be a sequence
  // number.
  bool have_sequence = false;
  uint32_t last_sequence = 0;
  // The message alone, without annotation or notes, so two events that differ only in those count
  // as duplicates.
  std::string last_message;
  int duplicates = 0;
};

// Allocated once and never deleted, so threads still logging while static objects are destroyed at
// exit find it intact.
kevent_state& state() {
  static kevent_state* s = new kevent_state;
  return *s;
}

// The fallback row has no name and so no key: an unknown code cannot be suppressed. The longest
// name has 28 characters, which with the 18 of the prefix and the NUL fits the 64 bytes; a much
// longer name would be cut and read another key.
bool suppressed(const kevent_row& row) {
  if (!row.name) return false;
  char key[64];
  snprintf(key, sizeof key, "quorlind.suppress.%s", row.name);
  return config_get_bool(key, 0) != 0;
}

bool about_port(int id) {
  return std::find(std::begin(kPortEvents), std::end(kPortEvents), id) != std::end(kPortEvents);
}

// A gap in the kernel's numbering: the events between were lost on their
// way.  A number that goes back starts the count afresh (a reloaded module).
void check_sequence(kevent_state& s, uint32_t sequence) {
  if (s.have_sequence) {
    // Unsigned arithmetic keeps this right across the wrap: after 7, number 10 gives 2 lost
    // events, and 0 after 0xffffffff gives none. Going back from 10 to 3 gives 0xfffffff8, in the
    // upper half, which is taken as a restart, as is a repeated number (0xffffffff).
    const uint32_t gap = sequence - s.last_sequence - 1;
    if (gap != 0 && gap < 0x80000000u)
      log_message("343 quorlind Warning: Kernel log queue overflow -- dropped %u events", gap);
  }
  s.have_sequence = true;
  s.last_sequence = sequence;
}

}  // namespace

const kevent_row* kevent_find(int id) {
  // Rows are in increasing id order: a binary search over all but the last.
  const kevent_row* end = kCatalogue + kRows - 1;
  // Finds the first row whose id is not below the wanted one, so the id must still be compared: 20
  // lands on row 21 and 78 on the end, and both give the fallback. A row added out of order could
  // make others unfindable.
  const kevent_row* row =
      std::lower_bound(kCatalogue, end, id, [](const kevent_row& r, int want) { return r.id < want; });
  return row != end && row->id == id ? row : &kUnknown;
}

int kevent_decode(const void* data, size_t len, event_record* out) {
  // The lower bound must be tested before cap_len is, since len - kHeadSize would wrap to a huge
  // value for a shorter record.
  if (!data || !out || len < kHeadSize || len > sizeof(event_record)) return -1;
  event_record r;
  memset(&r, 0, sizeof r);
  memcpy(&r, data, len);
  // With a 64-byte head, a 104-byte datagram may claim at most 40 captured bytes. Later code reads
  // the packet up to cap_len without looking at the datagram's length again.
  if (r.cap_len > len - kHeadSize || r.cap_len > r.wire_len) return -1;
  if (r.code == kKernelText) {
    if (r.text_len > EVENT_TEXT_MAX) return -1;
    // Clears what follows the stated length, so stray bytes sent after the text do not become part
    // of it.
    memset(r.arg.text + r.text_len, 0, EVENT_TEXT_MAX - r.text_len);
  }
  *out = r;
  return 0;
}

// A row without a format borrows the fallback's format and descriptor together, as the two must
// match. kevent_log looks the row up for itself, so such an event can still be suppressed by its
// own name.
char* kevent_message(char* out, size_t size, const event_record* rec) {
  const kevent_row* row = kevent_find(rec->code);
  if (!row->format) row = &kUnknown;
  return event_format(out, size, rec, nullptr, row->format, row->descriptor);
}

void kevent_log(const event_record* rec) {
  event_settings_get();
  kevent_state& s = state();
  char message[1024];
  char annotation[1024];
  char notes[384];
  {
    // Comes before any filter, so that suppressed and duplicate events still advance the sequence
    // number; otherwise the next logged event would report them as lost.
    rmutex_guard g(s.lock);
    check_sequence(s, rec->seq);
  }
  const kevent_row* row = kevent_find(rec->code);
  if (suppressed(*row)) return;
  if (about_port(row->id) && no_report_port(rec->packet, rec->cap_len)) return;
  kevent_message(message, sizeof message, rec);
  {
    rmutex_guard g(s.lock);
    // Runs before the rate limit, so repeats do not reach event_rate_limit. Five equal events
    // followed by a different one log the first, count four, and put " [4 duplicates suppressed]"
    // on the line of the different one.
    if (s.last_message == message) {
      ++s.duplicates;
      return;
    }
    notes[0] = '\0';
    // The count must be printed before it is cleared, and both happen under the lock so that no
    // other thread's duplicate falls between them.
    if (s.duplicates > 0) snprintf(notes, sizeof notes, " [%d duplicates suppressed]", s.duplicates);
    s.duplicates = 0;
    s.last_message = message;
  }
  const size_t used = strlen(notes);
  // The rate limit's note is written straight after the duplicates note, in what is left of the
  // same buffer; the NUL keeps the whole string valid when there is none.
  char* limit_note = notes + used;
  *limit_note = '\0';
  if (!event_rate_limit(message, limit_note, sizeof notes - used, "kernel")) return;
  // Built only now, so that events dropped earlier do not cost a run through the packet-check
  // rules.
  packet_annotation(annotation, sizeof annotation, rec);
  const log_timestamp stamp{static_cast<int32_t>(rec->sec), static_cast<int32_t>(rec->usec)};
  log_message_at(&stamp, "%s%s%s", message, annotation, notes);
}

int kevent_receive(int fd) {
  // One byte more than the largest record: recv cuts a longer datagram to the buffer, and the
  // extra byte makes its length exceed the record size, so kevent_decode refuses it instead of
  // accepting a cut one.
  unsigned char buf[sizeof(event_record) + 1];
  ssize_t n;
  do {
    n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  event_record rec;
  // An empty datagram (n is 0) is refused here too, being shorter than the head. The result is
  // still 1, because a datagram was taken from the queue.
  if (kevent_decode(buf, static_cast<size_t>(n), &rec) != 0) {
    char message[96];
    snprintf(message, sizeof message,
             "301 Internal warning: Malformed kernel event record (%zd bytes) dropped", n);
    char note[256] = "";
    if (event_rate_limit(message, note, sizeof note, "kernel")) log_message("%s%s", message, note);
    return 1;
  }
  kevent_log(&rec);
  return 1;
}

// With have_sequence false the next event only sets the starting number and reports no gap.
void kevent_reset() {
  kevent_state& s = state();
  rmutex_guard g(s.lock);
  s.have_sequence = false;
  s.last_sequence = 0;
  s.last_message.clear();
  s.duplicates = 0;
}
