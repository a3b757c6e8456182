/*
 * Explains packets by the first rule whose compiled filter accepts them. read_rules builds a
 * linked list from the file, packet_check_load publishes it once, and packet_check_match walks it
 * without a lock. That works because a published list is not changed in place: packet_check_reset
 * and packet_check_load_file swap the head and free the old list at once, so no other thread may
 * be matching when they run.
 */
#include "runtime/packet/packet_check.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "runtime/conf/cfg.h"
#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

// Rules and texts are released with free(), so a replacement has to return memory that free()
// accepts, or null to simulate a shortage.
void* (*packet_check_malloc)(size_t size) = malloc;

namespace {

// The snapshot length the expressions are compiled for, and the netmask
// that "broadcast" tests assume (255.255.255.0, as a number).
constexpr int kSnapLen = 40;
constexpr bpf_u_int32 kNetmask = 0xffffff00;

// Owns its compiled program, its text and its own memory, each released in free_rules.
struct packet_check_rule {
  bpf_program prog;
  char* text;
  packet_check_rule* next;
};

struct rule_list {
  rmutex lock{};
  // Written once under the lock, then only read: matching needs no lock.
  std::atomic<packet_check_rule*> head{nullptr};
  // Kept apart from head because a missing or empty file leaves head null, and must still count as
  // loaded or each match would read it again.
  std::atomic<bool> loaded{false};
};

rule_list& rules() {
  static rule_list* r = new rule_list;
  return *r;
}

void free_rules(packet_check_rule* r) {
  while (r) {
    packet_check_rule* next = r->next;
    pcap_freecode(&r->prog);
    free(r->text);
    free(r);
    r = next;
  }
}

// The cast matters: isspace is undefined for the negative values a plain char can have.
bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Splits a rule line in place: the expression and the text, or false with
// nothing usable (*comment tells a comment line from one without a text).
bool split_line(char* line, char** expr, char** text, bool* comment) {
  char* p = line;
  while (*p && is_blank(*p)) p++;
  *comment = *p == '\0' || *p == '#';
  if (*comment) return false;
  while (*p == ';') p++;
  // The first ";" after the expression ends it, so the text may hold more of them: ";tcp port 80;
  // Web; plain" gives "tcp port 80" and "Web; plain".
  char* semi = strchr(p, ';');
  if (!semi) return false;
  *semi = '\0';
  char* t = semi + 1;
  t[strcspn(t, "\r\n")] = '\0';
  while (*t && is_blank(*t)) t++;
  if (*t == '\0') return false;
  *expr = p;
  *text = t;
  return true;
}

// Reads the file's rules into a new list (file order).  Returns the count.
int read_rules(const char* path, packet_check_rule** out) {
  *out = nullptr;
  cfg_file* f = cfg_open(path, "r");
  if (!f) return 0;
  // A handle without a device, used just to compile. DLT_RAW makes offsets start at the IP header,
  // as the packets given to packet_check_match must.
  pcap_t* dead = pcap_open_dead(DLT_RAW, kSnapLen);
  if (!dead) {
    cfg_close(f);
    return 0;
  }
  // Points at the link to fill next. Appending keeps file order, which decides the rule that wins
  // when several match.
  packet_check_rule** tail = out;
  int count = 0;
  char line[PACKET_CHECK_LINE_MAX + 1];
  while (cfg_gets(line, sizeof line, f)) {
    char *expr = nullptr, *text = nullptr;
    bool comment = false;
    if (!split_line(line, &expr, &text, &comment)) {
      if (!comment)
        log_message("343 packet_check Warning: Unable to parse line %d of %s -- no text message found",
                    cfg_lineno(f), path);
      continue;
    }
    bpf_program prog{};
    // A bad expression costs only its own rule; the following lines are still read.
    if (pcap_compile(dead, &prog, expr, 1, kNetmask) != 0) {
      log_message("343 packet_check Warning: Unable to compile expression '%s': %s", expr, pcap_geterr(dead));
      continue;
    }
    auto* rule = static_cast<packet_check_rule*>(packet_check_malloc(sizeof(packet_check_rule)));
    // On a memory shortage the rules already linked stay in use. A rule is linked only when
    // complete, so the list is well formed at every exit.
    if (!rule) {
      pcap_freecode(&prog);
      log_message("401 Internal error: Unable to allocate memory for PROGLIST");
      break;
    }
    const size_t len = strlen(text);
    rule->text = static_cast<char*>(packet_check_malloc(len + 1));
    if (!rule->text) {
      pcap_freecode(&prog);
      free(rule);
      log_message("401 Internal error: Unable to allocate memory for PROGLIST.text");
      break;
    }
    memcpy(rule->text, text, len + 1);
    // The struct copy hands the compiled instructions to the rule, so the local prog must not be
    // freed after this.
    rule->prog = prog;
    rule->next = nullptr;
    *tail = rule;
    tail = &rule->next;
    count++;
  }
  pcap_close(dead);
  cfg_close(f);
  return count;
}

}  // namespace

void packet_check_load() {
  rule_list& r = rules();
  if (r.loaded.load(std::memory_order_acquire)) return;
  rmutex_guard g(r.lock);
  // Tested again under the lock, since another thread may have loaded while this one waited. head
  // is stored before loaded, so whoever sees loaded true also sees the list.
  if (r.loaded.load(std::memory_order_relaxed)) return;
  packet_check_rule* list = nullptr;
  read_rules(paths_packet_check_cf(), &list);
  r.head.store(list, std::memory_order_release);
  r.loaded.store(true, std::memory_order_release);
}

char* packet_check_match(char* buf, size_t size, const void* packet, uint32_t caplen, uint32_t wirelen) {
  packet_check_load();
  if (!packet || caplen == 0) return nullptr;
  const auto* pkt = static_cast<const u_char*>(packet);
  for (const packet_check_rule* r = rules().head.load(std::memory_order_acquire); r; r = r->next) {
    // The interpreter returns 0 for a rejected packet, otherwise the number of bytes to keep. It
    // takes the wire length before the captured length.
    if (bpf_filter(r->prog.bf_insns, pkt, wirelen, caplen) == 0) continue;
    if (buf && size > 0) {
      const size_t n = strnlen(r->text, size - 1);
      memcpy(buf, r->text, n);
      buf[n] = '\0';
    }
    return buf;
  }
  return nullptr;
}

void packet_check_reset() {
  rule_list& r = rules();
  rmutex_guard g(r.lock);
  free_rules(r.head.exchange(nullptr));
  r.loaded.store(false, std::memory_order_release);
}

// Marks the rules loaded even when the file gave none, so a later match does not bring in
// packet_check.cf.
int packet_check_load_file(const char* path) {
  rule_list& r = rules();
  rmutex_guard g(r.lock);
  packet_check_rule* list = nullptr;
  const int count = read_rules(path, &list);
  free_rules(r.head.exchange(list));
  r.loaded.store(true, std::memory_order_release);
  return count;
}
