// kmodsim's control requests: each is checked against its code, recorded
// and answered from the stand-in's state.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "policy/kmod_wire.h"
#include "standin/kmod/kmodsim.h"

namespace kmodsim {

namespace {

// What a request code carries: its record, and whether data may follow.
struct request_shape {
  uint32_t code;
  // Exact size in bytes of the fixed record; shapes_agree holds it equal to the size inside the
  // code.
  size_t record;
  size_t max_extra;  // bytes of appended data allowed
  bool raw_only;     // a raw-packet file request
};

// One row per request code, used by control_request to check a message before a handler casts its
// bytes. A new code needs a row here and a case in the switch there. KMOD_WIRE_ATTACH has no row
// because it is answered before the lookup.
constexpr request_shape kShapes[] = {
    {KMOD_GETREALDEST, sizeof(kmod_transparency), 0, false},
    {KMOD_TRANSPARENCY_SET, sizeof(kmod_transparency), 0, false},
    {KMOD_PORT_RECEIVE, sizeof(kmod_port_receive), 0, false},
    {KMOD_SESSION_CHECK, sizeof(kmod_session_key), 0, false},
    {KMOD_FASTPATH_KILL, sizeof(kmod_session_key), 0, false},
    {KMOD_FASTPATH_SET, sizeof(fastpath_rule), 0, false},
    {KMOD_RELOAD_NOTIFY, 0, 0, false},
    {KMOD_STATS_DESCRIBE, sizeof(kmod_stats_record), 256, false},
    {KMOD_STATS_SET, sizeof(kmod_stats_record), 256, false},
    {KMOD_STATS_GET, sizeof(kmod_stats_record), 0, false},
    {KMOD_SET_FILTER, sizeof(capfilter_record), CAPFILTER_MAX_INSNS * sizeof(bpf_insn), true},
};

// The table itself must agree with the codes' own size fields.
constexpr bool shapes_agree() {
  for (const request_shape& s : kShapes)
    if (_IOC_SIZE(s.code) != s.record || _IOC_TYPE(s.code) != 'V') return false;
  return true;
}
// Makes a row with the wrong record type a compile error; otherwise a handler could read past a
// record that had passed the size check.
static_assert(shapes_agree());

// Null for an unknown code, which control_request turns into ENOTTY. The pointer is into the
// static table and stays valid.
const request_shape* shape_of(uint32_t code) {
  for (const request_shape& s : kShapes)
    if (s.code == code) return &s;
  return nullptr;
}

// Builds the reply head followed by len bytes of record. With the default arguments the reply is
// the head alone, and the null record is not touched.
std::vector<uint8_t> reply(uint32_t seq, int result, int error, const void* record = nullptr,
                           size_t len = 0) {
  kmod_wire_reply head{seq, result, error, static_cast<uint32_t>(len)};
  std::vector<uint8_t> out(sizeof head + len);
  memcpy(out.data(), &head, sizeof head);
  if (len) memcpy(out.data() + sizeof head, record, len);
  return out;
}

// A scripted failure for the code, used up by this request: its errno, or 0.
int take_failure(uint32_t code) {
  auto& fs = sim().failures;
  // The oldest entry for the code wins. After "fail C EACCES 2" and "fail C EINVAL", three
  // requests of C get EACCES, EACCES and EINVAL, and the fourth goes through. An entry with -1 is
  // never counted down, so later ones for its code are not reached.
  for (auto it = fs.begin(); it != fs.end(); ++it) {
    if (it->code != code) continue;
    // Copied first because the erase below invalidates the iterator.
    const int error = it->error;
    if (it->remaining > 0 && --it->remaining == 0) fs.erase(it);
    return error;
  }
  return 0;
}

bool same_key(const kmod_session_key& a, const kmod_session_key& b) {
  return memcmp(a.bytes, b.bytes, 8) == 0;
}

// Looks up the client's address and port together with the local port, and writes the answer into
// the caller's copy of the record. The first match wins; without one the record is unchanged.
int do_getrealdest(kmod_transparency* t) {
  for (const diverted& d : sim().diversions) {
    if (d.client != t->client_address || d.client_port != t->client_port || d.local_port != t->local_port)
      continue;
    t->far_address = d.real;
    t->far_port = d.real_port;
    t->client_tunnel = d.client_tunnel;
    t->far_tunnel = d.far_tunnel;
    return 0;
  }
  return ENOENT;
}

// Far and client address and port together identify a record; the same four again give EEXIST,
// even if other fields differ.
int do_transparency_set(const kmod_transparency* t) {
  for (const kmod_transparency& old : sim().transparency) {
    if (old.far_address == t->far_address && old.far_port == t->far_port &&
        old.client_address == t->client_address && old.client_port == t->client_port)
      return EEXIST;
  }
  sim().transparency.push_back(*t);
  return 0;
}

int do_port_receive(const kmod_port_receive* p) {
  auto& ports = sim().ports;
  const std::pair<int, int> k{p->protocol, p->port};
  switch (p->mode) {
    case KMOD_PORT_RECEIVE_1:
    case KMOD_PORT_RECEIVE_2:
      // Receiving a port again replaces its mode and is no error.
      ports[k] = p->mode;
      return 0;
    case KMOD_PORT_RELEASE:
      // erase returns the number of entries removed, so releasing a port that isn't received gives
      // ENOENT.
      return ports.erase(k) ? 0 : ENOENT;
    case KMOD_PORT_RESET:
      // Removes the ports of one protocol. Erasing invalidates the iterator, so the loop goes on
      // from the one erase returns. Having nothing to remove is still success.
      for (auto it = ports.begin(); it != ports.end();)
        it = it->first.first == p->protocol ? ports.erase(it) : std::next(it);
      return 0;
    default:
      return EINVAL;
  }
}

int do_fastpath_set(const fastpath_rule* r) {
  fastpath_entry e{*r, {}};
  // The key is the counter's eight bytes in host order. It also goes into the list of known keys,
  // so a later session check or kill finds it.
  const uint64_t k = sim().next_key++;
  memcpy(e.key.bytes, &k, sizeof k);
  sim().rules.push_back(e);
  sim().keys.push_back(e.key);
  return 0;
}

int do_session(uint32_t code, const kmod_session_key* key) {
  auto& keys = sim().keys;
  auto it =
      std::find_if(keys.begin(), keys.end(), [&](const kmod_session_key& k) { return same_key(k, *key); });
  if (it == keys.end()) return ENOENT;
  if (code == KMOD_FASTPATH_KILL) {
    // Must come before the erase, as it gets a reference to the list's element. Its result is
    // ignored: a known key that has no session is still forgotten, and the request succeeds.
    wire_kill_session(*it);
    keys.erase(it);
  }
  return 0;
}

int do_stats(uint32_t code, kmod_stats_record* rec, const uint8_t* extra, size_t extra_len) {
  // Data is taken from the bytes appended to the message, so a record that carries an address
  // instead is refused.
  if (rec->data_address != 0) return EFAULT;
  // The name may fill its field without a terminator, so the length is bounded by the field.
  const std::string name(rec->name, strnlen(rec->name, sizeof rec->name));
  if (code == KMOD_STATS_GET) {
    auto it = sim().stats.find(name);
    if (it == sim().stats.end()) return ENOENT;
    // Returns the record without its appended data. The copy can't run short because each stored
    // value holds at least a whole record.
    memcpy(rec, it->second.data(), sizeof *rec);
    return 0;
  }
  // Describe and set share one entry per name, so the later of the two replaces the earlier, data
  // included.
  std::vector<uint8_t> kept(sizeof *rec + extra_len);
  memcpy(kept.data(), rec, sizeof *rec);
  if (extra_len) memcpy(kept.data() + sizeof *rec, extra, extra_len);
  sim().stats[name] = kept;
  return 0;
}

int do_filter(connection& conn, std::vector<connection>& all, const uint8_t* msg, size_t len) {
  // The filter arrives on a control connection but belongs to the raw-packet connection that one
  // was attached to. If that is no longer in the list, the answer is ENOTTY.
  auto raw = std::find_if(all.begin(), all.end(), [&](const connection& c) {
    return c.kind == conn_kind::rawpacket && c.id == conn.attached_to;
  });
  if (raw == all.end()) return ENOTTY;  // a filter belongs to a raw-packet connection
  capfilter_record rec;
  std::vector<bpf_insn> insns(CAPFILTER_MAX_INSNS);
  const int count = capfilter_decode(msg, len, &rec, insns.data(), insns.size());
  if (count < 0) return EINVAL;
  // The buffer was sized for the longest program allowed; this cuts it to the instructions
  // decoded.
  insns.resize(static_cast<size_t>(count));
  wire_set_filter(*raw, rec.selector, insns);
  return 0;
}

int do_attach(connection& conn, std::vector<connection>& all, const uint8_t* name, size_t len) {
  for (const connection& c : all) {
    // The body is the raw-packet socket's own address. Comparing the lengths first keeps memcmp
    // within both buffers.
    if (c.kind != conn_kind::rawpacket || c.peer_len != len || memcmp(&c.peer, name, len) != 0) continue;
    conn.attached_to = c.id;
    return 0;
  }
  return ENOENT;
}

}  // namespace

// A request passes the framing check, the shape check and the scripted failures, in that order,
// before a handler sees it. The first error decides the reply.
std::vector<uint8_t> control_request(connection& conn, const uint8_t* msg, size_t len,
                                     std::vector<connection>& all) {
  kmod_wire_request head;
  if (len < sizeof head) {
    record("malformed id=" + std::to_string(conn.id) + " size=" + std::to_string(len));
    // The head is incomplete, so there is no sequence number to echo and 0 is sent.
    return reply(0, -1, EPROTO);
  }
  memcpy(&head, msg, sizeof head);
  const uint8_t* body = msg + sizeof head;
  const size_t body_len = len - sizeof head;
  if (head.magic != KMOD_WIRE_MAGIC || head.size != body_len) {
    record("malformed id=" + std::to_string(conn.id) + " size=" + std::to_string(len));
    return reply(head.seq, -1, EPROTO);
  }
  sim().counters["requests"]++;

  // Attaching skips the shape table and take_failure, so a "fail" command can't affect it.
  if (head.code == KMOD_WIRE_ATTACH) {
    const int error = do_attach(conn, all, body, body_len);
    record("attach id=" + std::to_string(conn.id) + " raw=" + std::to_string(conn.attached_to) +
           " errno=" + std::to_string(error));
    return error ? reply(head.seq, -1, error) : reply(head.seq, 0, 0);
  }

  const request_shape* shape = shape_of(head.code);
  int error = 0;
  // The size test subtracts only once the body is known to hold a record, so the unsigned
  // difference can't wrap. For a statistics set, bodies from the record's size to 256 bytes more
  // pass.
  if (!shape || (shape->raw_only && conn.attached_to == 0))
    error = ENOTTY;
  else if (body_len < shape->record || body_len - shape->record > shape->max_extra)
    error = EINVAL;
  const size_t rec_len = shape && !error ? shape->record : 0;
  // A copy, so handlers can write their answer into it while body keeps the request for the event
  // below.
  std::vector<uint8_t> rec(body, body + (rec_len ? rec_len : body_len));
  const uint8_t* extra = body + rec_len;
  const size_t extra_len = error ? 0 : body_len - rec_len;
  // Taken after the checks, so a request with a bad code or size doesn't use up a scripted
  // failure.
  if (!error) error = take_failure(head.code);
  if (!error) {
    switch (head.code) {
      case KMOD_GETREALDEST:
        error = do_getrealdest(reinterpret_cast<kmod_transparency*>(rec.data()));
        break;
      case KMOD_TRANSPARENCY_SET:
        error = do_transparency_set(reinterpret_cast<const kmod_transparency*>(rec.data()));
        break;
      case KMOD_PORT_RECEIVE:
        error = do_port_receive(reinterpret_cast<const kmod_port_receive*>(rec.data()));
        break;
      case KMOD_SESSION_CHECK:
      case KMOD_FASTPATH_KILL:
        error = do_session(head.code, reinterpret_cast<const kmod_session_key*>(rec.data()));
        break;
      case KMOD_FASTPATH_SET:
        error = do_fastpath_set(reinterpret_cast<const fastpath_rule*>(rec.data()));
        break;
      case KMOD_RELOAD_NOTIFY:
        sim().counters["reloads"]++;
        break;
      case KMOD_STATS_DESCRIBE:
      case KMOD_STATS_SET:
      case KMOD_STATS_GET:
        error = do_stats(head.code, reinterpret_cast<kmod_stats_record*>(rec.data()), extra, extra_len);
        break;
      case KMOD_SET_FILTER:
        // Gets the whole body, not rec, because the instructions follow the record and the decoder
        // needs both.
        error = do_filter(conn, all, body, body_len);
        break;
      default:
        error = ENOTTY;
        break;
    }
  }
  char code[16];
  snprintf(code, sizeof code, "0x%08x", head.code);
  // The record as received: the answer may have changed the copy.
  if (sim().recording)
    record("ioctl id=" + std::to_string(conn.id) + " code=" + code + " size=" + std::to_string(body_len) +
           " result=" + (error ? "-1" : "0") + " errno=" + std::to_string(error) +
           " record=" + hex(body, rec_len ? rec_len : body_len) + " data=" + hex(extra, extra_len));
  if (error) return reply(head.seq, -1, error);
  // Only codes with the read direction send the record back; for the others success is a bare
  // head.
  const size_t back = (_IOC_DIR(head.code) & _IOC_READ) ? rec_len : 0;
  return reply(head.seq, 0, 0, rec.data(), back);
}

}  // namespace kmodsim
