#include "dgram/fesslid/fesslid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/conf/str_escape.h"
#include "runtime/container/rbtree.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"

namespace {

constexpr int kChangeInterval = 9;
constexpr int kTimerInterval = 60;

// NetBIOS datagram header (RFC 1002 4.4): type, flags, id, source address
// and port; direct and broadcast datagrams then carry their length and
// offset, and the source name starts at byte 14.
constexpr int kSourceAddrAt = 4;
constexpr int kSourcePortAt = 8;
constexpr int kNamesAt = 14;
constexpr uint8_t kDirectUnique = 0x10;
constexpr uint8_t kBroadcast = 0x12;

// SMB: the command byte, the Transaction command, the word count.
constexpr int kSmbCommandAt = 4;
constexpr uint8_t kSmbTransaction = 0x25;
constexpr int kSmbWordCountAt = 32;
constexpr int kSmbMinimum = 35;
constexpr int kMailslotMax = 255;

bool carries_names(uint8_t type) { return type >= kDirectUnique && type <= kBroadcast; }

// ---------------------------------------------------------------------------
// The name cache: a fixed table of entries, indexed by a red-black tree on
// the name.

struct name_entry {
  char name[NETBIOS_NAME_SIZE];  // NUL-terminated; the suffix at NETBIOS_SUFFIX_AT
  uint32_t addr;                 // network order
  bool in_tree;
  bool referenced;  // seen again since the replacement hand last passed
};

int name_compare(const void* element, const void* key) {
  return strcmp(static_cast<const name_entry*>(element)->name, static_cast<const name_entry*>(key)->name);
}

struct name_cache {
  std::mutex lock;
  rbtree* tree = nullptr;
  name_entry* slots = nullptr;
  int used = 0;  // slots handed out so far
  int hand = 0;
  int count = 0;  // names in the tree
};

name_cache& netbios_name_cache() {
  static name_cache* c = new name_cache;
  return *c;
}

// A slot for a new name (cache locked): a fresh one while there are, else
// the first one the hand finds not seen again since it last passed, taken
// out of the tree.
name_entry* take_slot(name_cache& c) {
  if (!c.slots) {
    c.slots = static_cast<name_entry*>(calloc(NETBIOS_NAME_CACHE_SIZE, sizeof(name_entry)));
    if (!c.slots) return nullptr;
  }
  if (c.used < NETBIOS_NAME_CACHE_SIZE) return &c.slots[c.used++];
  // Two rounds at most: the first clears every mark it passes.
  for (int i = 0; i < 2 * NETBIOS_NAME_CACHE_SIZE; i++) {
    name_entry* s = &c.slots[c.hand];
    c.hand = (c.hand + 1) % NETBIOS_NAME_CACHE_SIZE;
    if (s->in_tree && s->referenced) {
      s->referenced = false;
      continue;
    }
    if (s->in_tree) {
      rbtree_delete(s, &c.tree, name_compare);
      s->in_tree = false;
      c.count--;
    }
    return s;
  }
  return nullptr;
}

// Records the name (in a key entry: name and suffix) as seen at addr.
int cache_record(const name_entry* key, uint32_t addr) {
  name_cache& c = netbios_name_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.tree) c.tree = rbtree_create();
  if (c.tree) {
    if (rbtree_node* at = rbtree_find(key, &c.tree, name_compare)) {
      auto* e = static_cast<name_entry*>(at->element);
      e->addr = addr;
      e->name[NETBIOS_SUFFIX_AT] = key->name[NETBIOS_SUFFIX_AT];
      e->referenced = true;
      return 0;
    }
  }
  name_entry* slot = c.tree ? take_slot(c) : nullptr;
  if (!slot) {
    log_message("401 Internal error: could not allocate space for received NetBIOS name and address.");
    return -1;
  }
  memcpy(slot->name, key->name, strlen(key->name) + 1);
  slot->name[NETBIOS_SUFFIX_AT] = key->name[NETBIOS_SUFFIX_AT];
  slot->addr = addr;
  slot->referenced = false;
  const rbtree_node* at = rbtree_insert(slot, &c.tree, name_compare);
  if (!at || at->element != slot) {
    log_message("401 Internal error: could not cache received NetBIOS name and address");
    return -1;
  }
  slot->in_tree = true;
  c.count++;
  return 0;
}

int cache_lookup(const name_entry* key, char* addr_text) {
  name_cache& c = netbios_name_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (!c.tree) return 0;
  rbtree_node* at = rbtree_find(key, &c.tree, name_compare);
  if (!at) return 0;
  auto* e = static_cast<name_entry*>(at->element);
  e->referenced = true;
  inet_ntop(AF_INET, &e->addr, addr_text, DGRAM_ADDR_TEXT_SIZE);
  return 1;
}

void cache_clear() {
  name_cache& c = netbios_name_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  rbtree_destroy(&c.tree, nullptr);
  free(c.slots);
  c.slots = nullptr;
  c.used = c.hand = c.count = 0;
}

// ---------------------------------------------------------------------------
// The mailslot list

struct mailslot_entry {
  char name[kMailslotMax + 1];
  size_t length;
  int exact;
};

struct mailslot_list {
  std::mutex lock;    // the list
  std::mutex reload;  // one reload at a time
  std::vector<mailslot_entry> entries;
};

mailslot_list& allowed_mailslots() {
  static mailslot_list* l = new mailslot_list;
  return *l;
}

bool same_entry(const mailslot_entry& a, const mailslot_entry& b) {
  return a.exact == b.exact && strcasecmp(a.name, b.name) == 0;
}

// ---------------------------------------------------------------------------
// Module state

struct module_state {
  // The change tests are shared by the main thread's and the timer
  // thread's hooks: one at a time.
  std::mutex reload;
  filechange_state config{};
  filechange_state fessli{};
  time_t last_check = 0;
  bool listening = false;
  std::atomic<bool> filter{true};
  // This host's name and address, found at the first datagram for the
  // firewall that needs them.
  std::mutex host_lock;
  bool host_known = false;
  char host_name[256] = "";
  char host_addr[DGRAM_ADDR_TEXT_SIZE] = "";
};

module_state& S() {
  static module_state* s = new module_state;
  return *s;
}

// This host's name and address (found once); false when either cannot be
// had now.
bool own_host(module_state& s) {
  if (s.host_known) return true;
  char name[256];
  if (gethostname(name, sizeof name) != 0) return false;
  // A name as long as the buffer comes back without its NUL.
  name[sizeof name - 1] = '\0';
  in_addr_t addr;
  if (netdb_cache_byname(name, &addr, 1) < 1) return false;
  memcpy(s.host_name, name, sizeof name);
  inet_ntop(AF_INET, &addr, s.host_addr, sizeof s.host_addr);
  s.host_known = true;
  return true;
}

// The transaction name of the SMB message at smb (left bytes), cut to 255
// characters and at the payload's end; false when the message is no SMB
// Transaction or the name lies outside it.
bool transaction_name(const uint8_t* smb, int left, char* out) {
  if (left < kSmbMinimum || smb[kSmbCommandAt] != kSmbTransaction) return false;
  const int words = smb[kSmbWordCountAt];
  const int name_at = kSmbWordCountAt + 1 + 2 * words + 2;
  if (name_at >= left) return false;
  int n = 0;
  while (n < kMailslotMax && name_at + n < left && smb[name_at + n]) {
    out[n] = static_cast<char>(smb[name_at + n]);
    n++;
  }
  out[n] = '\0';
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

int netbios_name_decode(const uint8_t* bytes, int* position, int limit, char* output) {
  if (!bytes || !position) return NETBIOS_NAME_MISSING;
  const int p = *position;
  if (p < 0 || limit - p < 3) return NETBIOS_NAME_MALFORMED;
  const int label = bytes[p];
  if (label == 0) return NETBIOS_NAME_EMPTY;
  if (label >= 64 || label + p + 2 > limit) return NETBIOS_NAME_MALFORMED;
  int n = 0;
  for (int q = p + 1; q + 1 <= p + label; q += 2) {
    const int high = bytes[q] - 'A', low = bytes[q + 1] - 'A';
    if (high < 0 || high > 15 || low < 0 || low > 15) {
      *position = q;
      return NETBIOS_NAME_MALFORMED;
    }
    if (output) output[n] = static_cast<char>(high * 16 + low);
    n++;
  }
  int length = n == 16 ? 15 : n;
  if (output) {
    output[NETBIOS_SUFFIX_AT] = n == 16 ? output[15] : '\0';
    while (n == 16 && length > 1 && output[length - 1] == ' ') length--;
    output[length] = '\0';
  }
  // Scope labels, up to the zero byte.
  for (int q = p + 1 + label;;) {
    if (q >= limit) return NETBIOS_NAME_MALFORMED;
    const int size = bytes[q];
    if (size == 0) {
      *position = q + 1;
      return NETBIOS_NAME_DECODED;
    }
    if (q + 1 + size > limit || length + 1 + size > NETBIOS_NAME_MAX) return NETBIOS_NAME_MALFORMED;
    if (output) {
      output[length] = '.';
      memcpy(output + length + 1, bytes + q + 1, static_cast<size_t>(size));
      output[length + 1 + size] = '\0';
    }
    length += 1 + size;
    q += 1 + size;
  }
}

// ---------------------------------------------------------------------------
// The name cache

int netbios_name_cache_put(const char* name, uint8_t suffix, uint32_t addr) {
  name_entry key;
  snprintf(key.name, NETBIOS_NAME_MAX + 1, "%s", name);
  key.name[NETBIOS_SUFFIX_AT] = static_cast<char>(suffix);
  return cache_record(&key, addr);
}

int netbios_name_cache_get(const char* name, char* addr_text) {
  name_entry key;
  snprintf(key.name, sizeof key.name, "%s", name);
  return cache_lookup(&key, addr_text);
}

int netbios_name_cache_count() {
  name_cache& c = netbios_name_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.count;
}

// ---------------------------------------------------------------------------
// The mailslot list

void mailslot_list_load() {
  FILE* f = fopen(paths_fessli_cf(), "r");
  if (!f) return;
  mailslot_list& l = allowed_mailslots();
  std::lock_guard<std::mutex> reloading(l.reload);
  std::vector<mailslot_entry> fresh;
  int pairs = 0;
  for (;;) {
    mailslot_entry e{};
    const int n = fscanf(f, " %255s %d ", e.name, &e.exact);
    if (n == EOF) break;
    if (n != 2) {
      log_message("301 Internal warning: unexpected error while parsing line %d", pairs);
      fclose(f);
      return;
    }
    pairs++;
    e.length = strlen(e.name);
    bool known = false;
    for (const auto& have : fresh) known = known || same_entry(have, e);
    if (known) continue;
    try {
      fresh.push_back(e);
    } catch (const std::bad_alloc&) {
      log_message("401 Internal error: unable to allocate memory for allowed mailslot list");
      fclose(f);
      return;
    }
  }
  fclose(f);
  std::lock_guard<std::mutex> hold(l.lock);
  l.entries.swap(fresh);
}

int mailslot_allowed(const char* name) {
  mailslot_list& l = allowed_mailslots();
  std::lock_guard<std::mutex> hold(l.lock);
  // Entries may overlap (a prefix and a longer exact name): any one that
  // admits the name is enough.
  for (const auto& e : l.entries) {
    if (e.exact ? strcasecmp(name, e.name) == 0 : strncasecmp(name, e.name, e.length) == 0) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The hooks

constexpr dgram_program fesslid_program = {
    .prefix = FESSLID_PREFIX,
    .protocol = "udp",
    .ip_protocol = IPPROTO_UDP,
    .default_timeout = 60,
    .layout =
        {
            .low_unnumbered = 11001,
            .high_unnumbered = 12000,
            .fixed_server_port = FESSLID_PORT,
            .server_dispatch = false,
            .server_tree = true,
            .pass_ports = true,
            .deny_default = "just_drop",
            .hand_over = false,
            // The thread handling of the engine revision fesslid was built
            // with: the limit as read and tested just before a new connection
            // is posted, no pause after it.  A limit of 0 or below is strict,
            // not "no limit": what the administrator sets is what runs.
            .threads =
                {
                    .no_pause = true,
                    .limit_as_read = true,
                    .limit_at_post = true,
                },
        },
    .packet = &dgram_udp_packet,
    .hooks =
        {
            .make_protocol_id = fesslid_make_protocol_id,
            .on_reconfigure = fesslid_on_reconfigure,
            .on_timer = fesslid_on_timer,
            .on_forward = netbios_forward,
            .find_destination = netbios_find_destination,
            .on_rule_keyword = nullptr,
            .on_authorized = nullptr,
        },
    .single_ports = nullptr,
};

int fesslid_make_protocol_id(char* buf, const uint16_t* /*port*/, const char* /*service*/) {
  snprintf(buf, DGRAM_PROTOCOL_ID_SIZE, "fessli");
  return 0;
}

void netbios_apply_config() {
  // The change test that called may have seen config.cf change before the
  // configuration cache did.
  config_cache_recheck();
  if (config_get_bool(FESSLID_PREFIX, 1) != 1)
    fatal_exit(0, "118 daemon exiting -- %s has been disabled", FESSLID_PREFIX);
  module_state& s = S();
  s.filter = config_get_int("fesslid.mailslot_filter", 1) != 0;
  if (s.listening) return;
  const dgram_listen_entry port138 = {
      .low_port = FESSLID_PORT,
      .high_port = FESSLID_PORT,
      .low_src_port = 0,
      .high_src_port = 65535,
      .timeout = config_get_int("fesslid.timeout", 60),
      .name = "fessli",
  };
  dgram_listeners_set(&port138, 1);
  s.listening = true;
}

void fesslid_on_reconfigure(int) {
  module_state& s = S();
  std::lock_guard<std::mutex> hold(s.reload);
  if (file_changed(paths_config_cf(), &s.config, kChangeInterval)) netbios_apply_config();
}

void fesslid_on_timer(time_t now, time_t /*previous*/) {
  module_state& s = S();
  std::lock_guard<std::mutex> hold(s.reload);
  if (now >= s.last_check && now - s.last_check < kTimerInterval) return;
  if (file_changed(paths_config_cf(), &s.config, kChangeInterval)) netbios_apply_config();
  if (file_changed(paths_fessli_cf(), &s.fessli, kChangeInterval)) mailslot_list_load();
  s.last_check = now;
}

int netbios_forward(vconn* /*vc*/, dgram_packet** packet) {
  dgram_datagram d;
  dgram_datagram_of(*packet, &d);
  uint8_t* nb = d.payload;
  const int length = d.payload_length;
  if (length <= 13) return DGRAM_FORWARD_DROP_CLOSE;

  // The receiver answers to the address and port in the header: the
  // firewall's, as the datagram goes out.
  const uint32_t old_addr = cksum_load32(nb + kSourceAddrAt);
  cksum_store32(nb + kSourceAddrAt, d.send_src_addr);
  cksum_adjust32(*packet, old_addr, d.send_src_addr);
  const uint16_t old_port = cksum_load16(nb + kSourcePortAt);
  cksum_store16(nb + kSourcePortAt, d.send_src_port);
  cksum_adjust16(*packet, old_port, d.send_src_port);

  int at = kNamesAt;
  if (carries_names(nb[0])) {
    name_entry source;
    if (netbios_name_decode(nb, &at, length, source.name) != NETBIOS_NAME_DECODED)
      return DGRAM_FORWARD_DROP_CLOSE;
    if (cache_record(&source, d.src_addr) != 0) return DGRAM_FORWARD_DROP_CLOSE;
  }
  if (!S().filter.load(std::memory_order_relaxed)) return DGRAM_FORWARD_WRITE;

  if (netbios_name_decode(nb, &at, length, nullptr) != NETBIOS_NAME_DECODED) return DGRAM_FORWARD_DROP_CLOSE;
  char mailslot[kMailslotMax + 1];
  if (!transaction_name(nb + at, length - at, mailslot)) return DGRAM_FORWARD_DROP_CLOSE;
  if (mailslot_allowed(mailslot)) return DGRAM_FORWARD_WRITE;
  char shown[4 * kMailslotMax + 8];
  log_message("238 %s Notice: denied packet associated with mail slot %s", FESSLID_PREFIX,
              str_escape_cstr(shown, mailslot, sizeof shown));
  return DGRAM_FORWARD_DROP_CLOSE;
}

int netbios_find_destination(dgram_packet* packet, char* addr_text, int* port) {
  *port = htons(static_cast<uint16_t>(FESSLID_PORT));
  dgram_datagram d;
  dgram_datagram_of(packet, &d);
  const uint8_t* nb = d.payload;
  const int length = d.payload_length;
  if (length < kNamesAt) return -1;
  int at = kNamesAt;
  if (carries_names(nb[0]) && netbios_name_decode(nb, &at, length, nullptr) != NETBIOS_NAME_DECODED)
    return -1;
  name_entry destination;
  if (netbios_name_decode(nb, &at, length, destination.name) != NETBIOS_NAME_DECODED) return -1;

  module_state& s = S();
  {
    std::lock_guard<std::mutex> hold(s.host_lock);
    if (!own_host(s)) return -1;
    if (strcasecmp(destination.name, s.host_name) == 0) {
      snprintf(addr_text, DGRAM_ADDR_TEXT_SIZE, "%s", s.host_addr);
      return 1;
    }
  }
  return cache_lookup(&destination, addr_text) ? 0 : -1;
}

void fesslid_main(int argc, char** argv) { dgram_start(argc, argv, &fesslid_program); }

void fesslid_reset() {
  module_state& s = S();
  {
    std::lock_guard<std::mutex> hold(s.reload);
    s.config = {};
    s.fessli = {};
    s.last_check = 0;
    s.listening = false;
    s.filter = true;
  }
  {
    std::lock_guard<std::mutex> hold(s.host_lock);
    s.host_known = false;
  }
  cache_clear();
  mailslot_list& l = allowed_mailslots();
  std::lock_guard<std::mutex> hold(l.lock);
  l.entries.clear();
}
