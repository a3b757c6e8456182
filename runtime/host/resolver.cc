// Stub resolver.
//
// Answers are outside input: every read of a message is bounded by the
// message's end, a compression pointer must stay inside the message, and a
// chain of pointers longer than the message could hold is a loop.
#include "runtime/host/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/conf/cfg.h"
#include "runtime/conf/config.h"
#include "runtime/conf/paths.h"
#include "runtime/container/obj_pool.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/hostname.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

res_state_layout res_main;
res_state_layout res_local;
thread_local int res_h_errno = 0;

namespace {

constexpr int kChangeInterval = 30;  // seconds between change tests of the files
constexpr size_t kLineSize = 8192;
constexpr int kMaxLabel = 63;
constexpr int kDnPtrs = 20;
constexpr int kDrainPiece = 512;

// ---------------------------------------------------------------------------
// Configuration files

rmutex resolver_lock;
filechange_state main_change;
filechange_state local_change;
std::atomic<bool> main_debug{false};
std::atomic<bool> local_debug{false};

rmutex path_lock;
std::string conf_path_override;
bool conf_path_overridden = false;

std::string conf_path() {
  rmutex_guard g(path_lock);
  return conf_path_overridden ? conf_path_override : std::string(paths_resolv_conf());
}

// Retransmission interval and retry count every load starts from.
std::atomic<int> timing_retrans{5};
std::atomic<int> timing_retry{4};

void state_defaults(res_state_layout& s, bool with_server) {
  memset(&s, 0, sizeof s);
  s.retrans = timing_retrans.load();
  s.retry = timing_retry.load();
  s.options = RES_OPT_DEFAULT;
  if (with_server) {
    s.nscount = 1;
    s.nsaddr_list[0].sin_family = AF_INET;
    s.nsaddr_list[0].sin_port = htons(NAMESERVER_PORT);
    s.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
}

bool keyword(const char* line, const char* word) {
  const size_t n = strlen(word);
  return strncmp(line, word, n) == 0 && (line[n] == ' ' || line[n] == '\t');
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Splits the blank-separated domains at the start of the default domain
// buffer into the search list (at most six; the rest of the text is cut).
void split_search(res_state_layout& s) {
  char* cp = s.default_domain;
  char** pp = s.dnsrch;
  *pp++ = cp;
  bool gap = false;
  for (; *cp && pp < s.dnsrch + RES_MAXDNSRCH; ++cp) {
    if (*cp == '\n') break;
    if (*cp == ' ' || *cp == '\t') {
      *cp = '\0';
      gap = true;
    } else if (gap) {
      *pp++ = cp;
      gap = false;
    }
  }
  while (*cp && *cp != ' ' && *cp != '\t' && *cp != '\n') ++cp;
  *cp = '\0';
  *pp = nullptr;
}

void copy_domain_text(res_state_layout& s, const char* text) {
  strncpy(s.default_domain, text, sizeof s.default_domain - 1);
  s.default_domain[sizeof s.default_domain - 1] = '\0';
}

// The search list made of the default domain and its parents that still
// have two or more parts (at most three entries).
void default_search(res_state_layout& s) {
  char** pp = s.dnsrch;
  *pp++ = s.default_domain;
  int dots = 0;
  for (const char* cp = s.default_domain; *cp; ++cp) dots += *cp == '.';
  char* cp = s.default_domain;
  while (pp < s.dnsrch + 3 && dots >= 2) {
    cp = strchr(cp, '.') + 1;
    *pp++ = cp;
    --dots;
  }
  *pp = nullptr;
}

// Parses a resolv.conf into a state that already holds its defaults.
void parse_conf(res_state_layout& s, const char* path) {
  bool have_env = false, have_search = false;
  if (const char* env = getenv("LOCALDOMAIN")) {
    copy_domain_text(s, env);
    split_search(s);
    have_env = true;
    have_search = s.dnsrch[1] != nullptr;
  }

  int nserv = 0;
  if (FILE* f = fopen(path, "r")) {
    std::vector<char> line(kLineSize);
    char* buf = line.data();
    // A line longer than kLineSize - 1 characters is dropped whole.
    while (cfg_read_line(f, buf, kLineSize)) {
      if (buf[0] == ';' || buf[0] == '#') continue;
      if (keyword(buf, "domain")) {
        if (have_env) continue;
        const char* cp = skip_blanks(buf + 6);
        if (*cp == '\0' || *cp == '\n') continue;
        copy_domain_text(s, cp);
        if (char* end = strpbrk(s.default_domain, " \t\n")) *end = '\0';
        have_search = false;
      } else if (keyword(buf, "search")) {
        if (have_env) continue;
        const char* cp = skip_blanks(buf + 6);
        if (*cp == '\0' || *cp == '\n') continue;
        copy_domain_text(s, cp);
        split_search(s);
        have_search = true;
      } else if (keyword(buf, "nameserver") && nserv < RES_MAXNS) {
        const char* cp = skip_blanks(buf + 10);
        in_addr_t a;
        if (inet_addr_parse(cp, &a)) {
          sockaddr_in& sin = s.nsaddr_list[nserv++];
          memset(&sin, 0, sizeof sin);
          sin.sin_family = AF_INET;
          sin.sin_port = htons(NAMESERVER_PORT);
          sin.sin_addr.s_addr = a;
        }
      } else if (keyword(buf, "options")) {
        for (const char* cp = skip_blanks(buf + 7); *cp; cp = skip_blanks(cp)) {
          const size_t n = strcspn(cp, " \t\n");
          if (n == 5 && strncmp(cp, "debug", 5) == 0) s.options |= RES_OPT_DEBUG;
          if (n == 0) break;
          cp += n;
        }
      }
    }
    fclose(f);
  }
  if (nserv > 0) s.nscount = nserv;

  if (s.default_domain[0] == '\0') {
    char host[RES_MAXDNAME] = {};
    if (getmyhostname(host, sizeof host) == 0) {
      if (const char* dot = strchr(host, '.')) copy_domain_text(s, dot + 1);
    }
  }
  if (!have_search) default_search(s);
}

// Under the resolver lock.
void load_states() {
  const std::string path = conf_path();
  const std::string local_path = path + ".local";
  const bool was_init = (res_main.options & RES_OPT_INIT) != 0;
  const bool main_changed = file_changed(path.c_str(), &main_change, kChangeInterval) != 0;
  const bool local_changed = file_changed(local_path.c_str(), &local_change, kChangeInterval) != 0;
  if (was_init && !main_changed && !local_changed) return;

  if (!was_init || main_changed) {
    state_defaults(res_main, true);
    parse_conf(res_main, path.c_str());
    res_main.options |= RES_OPT_INIT;
    if (main_debug.load()) res_main.options |= RES_OPT_DEBUG;
  }
  if (!was_init || local_changed) {
    state_defaults(res_local, false);
    parse_conf(res_local, local_path.c_str());
    res_local.options |= RES_OPT_INIT;
    if (local_debug.load()) res_local.options |= RES_OPT_DEBUG;
  }
  if (res_local.nscount > 0) {
    res_main.options &= ~RES_OPT_STAYOPEN;
    res_local.options &= ~RES_OPT_STAYOPEN;
  } else {
    res_main.options |= RES_OPT_STAYOPEN;
  }
}

// ---------------------------------------------------------------------------
// Query ids

rmutex id_lock;
uint32_t id_map[4096 / 32];
unsigned id_generation = 0;

// Until a program puts the system's random generator here (it lives in the
// authentication layer above the runtime), the C library's, seeded by the
// kernel.
uint32_t kernel_word(uint32_t mask, int) { return arc4random() & mask; }

std::atomic<uint32_t (*)(uint32_t, int)> id_source{kernel_word};

// ---------------------------------------------------------------------------
// Socket pool ("resolver.socket").  Each element is used by one query at a
// time; it remembers its socket's kind and the server a datagram socket is
// connected to, so a reused socket is never taken for what it is not.

struct res_socket {
  int fd;
  pid_t pid;  // process of its last user
  int type;   // SOCK_DGRAM or SOCK_STREAM
  bool connected;
  sockaddr_in peer;
};

// The pool of sockets: "resolver.socket.max_entries" (kept, not enforced)
// and "resolver.socket.max_free_entries".
constexpr int32_t kPoolMaxEntries = 4;
constexpr int32_t kPoolMaxFree = 2;
obj_pool socket_pool;
std::atomic<bool> pool_primed{false};

void close_socket(res_socket* e, int line) {
  if (e->fd < 0) return;
  if (close(e->fd) != 0) {
    char text[256];
    const int err = errno;
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", e->fd,
                strerror_r(err, text, sizeof text), "res_send", line);
  }
  e->fd = -1;
  e->connected = false;
}

#define CLOSE_SOCKET(e) close_socket((e), __LINE__)

void destroy_socket(void* object) { CLOSE_SOCKET(static_cast<res_socket*>(object)); }

// An element given back that the pool did not have in use.
void report_not_in_use(const res_socket* e) {
  log_message("401 Internal error: pool object %p given back while not in use", static_cast<const void*>(e));
}

void give_back(res_socket* e) {
  if (obj_pool_return(e) != 0) report_not_in_use(e);
}

void throw_away(res_socket* e) {
  if (obj_pool_discard(e) != 0) report_not_in_use(e);
}

// The pool's limits are read before its first creation, with no lock of the
// pool held: a load of config.cf may itself resolve names, and so create
// resolver sockets in the pool, while holding the configuration lock.
res_socket* create_socket() {
  obj_pool_limits limits{kPoolMaxEntries, kPoolMaxFree};
  if (!obj_pool_sized(&socket_pool)) {
    limits.max_entries = config_get_int("resolver.socket.max_entries", kPoolMaxEntries);
    limits.max_free = config_get_int("resolver.socket.max_free_entries", kPoolMaxFree);
  }
  auto* e =
      static_cast<res_socket*>(obj_pool_create(&socket_pool, sizeof(res_socket), destroy_socket, limits));
  if (e) e->fd = -1;
  return e;
}

// The pool's first creation reads its two keys of config.cf.  It is made
// here, with no resolver lock held, and the element given back for the
// first query.
void prime_pool() {
  if (pool_primed.load() || config_loading_here()) return;
  if (res_socket* e = create_socket()) {
    give_back(e);
    pool_primed.store(true);
  }
}

res_socket* pool_take() {
  if (auto* e = static_cast<res_socket*>(obj_pool_take(&socket_pool))) return e;
  return create_socket();
}

// Back to the pool: kept while its socket is open, else dropped.
void pool_return(res_socket* e) {
  if (e->fd >= 0)
    give_back(e);
  else
    throw_away(e);
}

// ---------------------------------------------------------------------------
// Messages

struct header_view {
  uint16_t id, flags, qdcount, ancount;
};

header_view read_header(const unsigned char* m) {
  return {res_getshort(m), res_getshort(m + 2), res_getshort(m + 4), res_getshort(m + 6)};
}

int header_rcode(const unsigned char* m) { return m[3] & 0x0f; }
bool header_tc(const unsigned char* m) { return (m[2] & 0x02) != 0; }

bool same_server(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool is_our_server(const res_state_layout& s, const sockaddr_in& from) {
  for (int i = 0; i < s.nscount && i < RES_MAXNS; ++i)
    if (same_server(s.nsaddr_list[i], from)) return true;
  return false;
}

// One question of a message: expanded name, type, class; the position
// after it, or null when the question runs past the message.
const unsigned char* read_question(const unsigned char* msg, const unsigned char* eom,
                                   const unsigned char* cp, char* name, int& type, int& cls) {
  const int n = dn_expand(msg, eom, cp, name, NS_MAXDNAME);
  if (n < 0) return nullptr;
  cp += n;
  if (eom - cp < QFIXEDSZ) return nullptr;
  type = res_getshort(cp);
  cls = res_getshort(cp + 2);
  return cp + QFIXEDSZ;
}

// Whether the answer's question section is the query's.
bool questions_match(const unsigned char* q, const unsigned char* qend, const unsigned char* a,
                     const unsigned char* aend) {
  if (qend - q < HFIXEDSZ || aend - a < HFIXEDSZ) return false;
  const int qd = res_getshort(q + 4);
  if (qd != res_getshort(a + 4)) return false;
  const unsigned char* qp = q + HFIXEDSZ;
  const unsigned char* ap = a + HFIXEDSZ;
  char qname[NS_MAXDNAME], aname[NS_MAXDNAME];
  for (int i = 0; i < qd; ++i) {
    int qtype, qcls, atype, acls;
    qp = read_question(q, qend, qp, qname, qtype, qcls);
    ap = read_question(a, aend, ap, aname, atype, acls);
    if (!qp || !ap) return false;
    if (qtype != atype || qcls != acls || strcasecmp(qname, aname) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Waiting and stream I/O

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes; 0 at the end of the stream (errno ECONNRESET),
// -1 on an error.
int read_full(int fd, unsigned char* p, int n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) {
      errno = ECONNRESET;
      return 0;
    }
    p += r;
    n -= static_cast<int>(r);
  }
  return 1;
}

bool write_full(int fd, const unsigned char* len, const unsigned char* q, int qlen) {
  iovec iov[2] = {{const_cast<unsigned char*>(len), 2},
                  {const_cast<unsigned char*>(q), static_cast<size_t>(qlen)}};
  size_t total = 2 + static_cast<size_t>(qlen);
  int idx = 0;
  while (total > 0) {
    const ssize_t w = writev(fd, iov + idx, 2 - idx);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    size_t done = static_cast<size_t>(w);
    total -= done;
    while (idx < 2 && done >= iov[idx].iov_len) done -= iov[idx++].iov_len;
    if (idx < 2) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + done;
      iov[idx].iov_len -= done;
    }
  }
  return true;
}

enum class vc_result { answer, next_server, retry_same };

// One query over TCP to one server.
vc_result send_vc(res_socket* e, const sockaddr_in& ns, const unsigned char* query, int querylen,
                  unsigned char* ans, int anssiz, int& resplen, int& terrno, bool& connreset) {
  if (e->fd >= 0 && (e->type != SOCK_STREAM || !e->connected || !same_server(e->peer, ns))) CLOSE_SOCKET(e);
  if (e->fd < 0) {
    e->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (e->fd < 0) {
      terrno = errno;
      return vc_result::next_server;
    }
    e->type = SOCK_STREAM;
    if (connect(e->fd, reinterpret_cast<const sockaddr*>(&ns), sizeof ns) < 0) {
      terrno = errno;
      CLOSE_SOCKET(e);
      return vc_result::next_server;
    }
    e->connected = true;
    e->peer = ns;
  }
  unsigned char len[2];
  res_putshort(static_cast<uint16_t>(querylen), len);
  if (!write_full(e->fd, len, query, querylen)) {
    terrno = errno;
    CLOSE_SOCKET(e);
    return vc_result::next_server;
  }
  if (read_full(e->fd, len, 2) <= 0) {
    terrno = errno;
    CLOSE_SOCKET(e);
    // A server that closed a kept connection meanwhile: once more.
    if (terrno == ECONNRESET && !connreset) {
      connreset = true;
      return vc_result::retry_same;
    }
    return vc_result::next_server;
  }
  resplen = res_getshort(len);
  int take = resplen;
  bool truncated = false;
  if (take > anssiz) {
    take = anssiz;
    truncated = true;
  }
  if (take < HFIXEDSZ) {
    // Too short to be an answer; nothing worth reading further.
    terrno = EMSGSIZE;
    CLOSE_SOCKET(e);
    return vc_result::next_server;
  }
  if (read_full(e->fd, ans, take) <= 0) {
    terrno = errno;
    CLOSE_SOCKET(e);
    return vc_result::next_server;
  }
  if (truncated) {
    // The rest of the answer is read and dropped so that the connection
    // stays in step; the caller sees a truncated answer.
    ans[2] |= 0x02;
    int left = resplen - take;
    unsigned char junk[kDrainPiece];
    while (left > 0) {
      const int n = left < kDrainPiece ? left : kDrainPiece;
      if (read_full(e->fd, junk, n) <= 0) break;
      left -= n;
    }
    resplen = take;
  }
  return vc_result::answer;
}

// next_server: try the next server (this one may answer in a later round);
// bad_server: this one cannot be reached by datagram, skip it from now on.
enum class dg_result { answer, next_server, bad_server, truncated };

// One query by datagram to server ns of the state, in round `round`.
dg_result send_dg(res_socket* e, const res_state_layout& s, int ns, int round, const unsigned char* query,
                  int querylen, unsigned char* ans, int anssiz, int& resplen, bool& gotsomewhere) {
  const sockaddr_in& server = s.nsaddr_list[ns];
  if (e->fd >= 0 && e->type != SOCK_DGRAM) CLOSE_SOCKET(e);
  if (e->fd < 0) {
    e->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (e->fd < 0) return dg_result::next_server;
    e->type = SOCK_DGRAM;
    e->connected = false;
  }
  if (s.nscount == 1 || (round == 0 && ns == 0)) {
    // Connected: the kernel reports a refused port, and only the server's
    // datagrams come in.
    if (!e->connected || !same_server(e->peer, server)) {
      if (connect(e->fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
        CLOSE_SOCKET(e);
        return dg_result::bad_server;
      }
      e->connected = true;
      e->peer = server;
    }
    if (send(e->fd, query, querylen, 0) != querylen) {
      CLOSE_SOCKET(e);
      return dg_result::bad_server;
    }
  } else {
    if (e->connected) {
      sockaddr_in none{};
      none.sin_family = AF_UNSPEC;
      connect(e->fd, reinterpret_cast<const sockaddr*>(&none), sizeof none);
      e->connected = false;
    }
    if (sendto(e->fd, query, querylen, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
        querylen) {
      CLOSE_SOCKET(e);
      return dg_result::bad_server;
    }
  }

  long long wait = static_cast<long long>(s.retrans) << round;
  if (round > 0 && s.nscount > 0) wait /= s.nscount;
  if (wait <= 0) wait = 1;
  const long long deadline = now_ms() + wait * 1000;
  const uint16_t qid = res_getshort(query);
  for (;;) {
    const long long left = deadline - now_ms();
    if (left <= 0) {
      gotsomewhere = true;  // timed out: the server may be there
      return dg_result::next_server;
    }
    pollfd p{e->fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CLOSE_SOCKET(e);
      return dg_result::next_server;
    }
    if (n == 0) continue;
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    const ssize_t r = recvfrom(e->fd, ans, anssiz, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (r <= 0) {
      CLOSE_SOCKET(e);
      return dg_result::next_server;
    }
    gotsomewhere = true;
    if (r < HFIXEDSZ) continue;  // not even a header
    resplen = static_cast<int>(r);
    if (res_getshort(ans) != qid) continue;
    if (fromlen < sizeof from || !is_our_server(s, from)) continue;
    // An error answer may come without a question section (dnsmasq
    // refuses that way); there is nothing to compare then.
    const bool bare_error = res_getshort(ans + 4) == 0 && header_rcode(ans) != NOERROR;
    if (!bare_error && !questions_match(query, query + querylen, ans, ans + resplen)) continue;
    const int rcode = header_rcode(ans);
    if (rcode == SERVFAIL || rcode == NOTIMP || rcode == REFUSED) {
      CLOSE_SOCKET(e);
      return dg_result::bad_server;
    }
    if (!(s.options & RES_OPT_IGNTC) && header_tc(ans)) {
      CLOSE_SOCKET(e);
      return dg_result::truncated;
    }
    return dg_result::answer;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Field helpers and name compression

uint16_t res_getshort(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t res_getlong(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void res_putshort(uint16_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void res_putlong(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

int dn_expand(const unsigned char* msg, const unsigned char* eom, const unsigned char* comp_dn, char* exp_dn,
              int length) {
  if (!msg || !eom || !comp_dn || !exp_dn || length <= 0 || eom < msg || comp_dn < msg || comp_dn >= eom)
    return -1;
  char* dn = exp_dn;
  char* const end = exp_dn + length;
  const unsigned char* cp = comp_dn;
  int len = -1;  // bytes of the name at comp_dn, known at its first pointer
  long checked = 0;
  const long msglen = eom - msg;
  for (;;) {
    if (cp >= eom) return -1;
    int n = *cp++;
    if (n == 0) break;
    switch (n & INDIR_MASK) {
      case 0:
        if (dn != exp_dn) {
          if (dn >= end - 1) return -1;
          *dn++ = '.';
        }
        if (eom - cp < n) return -1;
        checked += n + 1;
        while (--n >= 0) {
          const int c = *cp++;
          if (c == '.' || c == '\\') {
            if (dn >= end - 2) return -1;
            *dn++ = '\\';
          }
          if (dn >= end - 1) return -1;
          *dn++ = static_cast<char>(c);
        }
        break;
      case INDIR_MASK: {
        if (cp >= eom) return -1;
        if (len < 0) len = static_cast<int>(cp - comp_dn) + 1;
        const long off = ((n & 0x3f) << 8) | *cp;
        if (off >= msglen) return -1;
        cp = msg + off;
        checked += 2;
        // Having looked at as many bytes as the message holds, the
        // pointers must go round in a loop.
        if (checked >= msglen) return -1;
        break;
      }
      default:
        return -1;  // the reserved label types
    }
  }
  *dn = '\0';
  if (len < 0) len = static_cast<int>(cp - comp_dn);
  return len;
}

int dn_skipname(const unsigned char* comp_dn, const unsigned char* eom) {
  if (!comp_dn || !eom) return -1;
  const unsigned char* cp = comp_dn;
  for (;;) {
    if (cp >= eom) return -1;
    const int n = *cp++;
    if (n == 0) break;
    switch (n & INDIR_MASK) {
      case 0:
        if (eom - cp < n) return -1;
        cp += n;
        continue;
      case INDIR_MASK:
        if (cp >= eom) return -1;
        ++cp;
        return static_cast<int>(cp - comp_dn);
      default:
        return -1;
    }
  }
  return static_cast<int>(cp - comp_dn);
}

namespace {

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// The offset in msg of a name equal to exp_dn among the names that dnptrs
// point at, or -1.  The names were written by dn_comp itself; the walk is
// bounded all the same.
int dn_find(const unsigned char* exp_dn, const unsigned char* msg, unsigned char** dnptrs,
            unsigned char** lastdnptr) {
  for (unsigned char** cpp = dnptrs; cpp < lastdnptr && *cpp; ++cpp) {
    const unsigned char* dn = exp_dn;
    const unsigned char* sp = *cpp;
    const unsigned char* cp = sp;
    int hops = 0;
    bool mismatch = false;
    int n;
    while (!mismatch && (n = *cp++) != 0) {
      switch (n & INDIR_MASK) {
        case 0:
          while (--n >= 0) {
            if (*dn == '.' || *dn == '\0') {
              mismatch = true;
              break;
            }
            if (*dn == '\\') ++dn;
            if (lower(*dn++) != lower(*cp++)) {
              mismatch = true;
              break;
            }
          }
          if (mismatch) break;
          n = *dn++;
          if (n == '\0' && *cp == '\0') return static_cast<int>(sp - msg);
          if (n != '.') mismatch = true;
          break;
        case INDIR_MASK:
          if (++hops > 64) return -1;
          cp = msg + (((n & 0x3f) << 8) | *cp);
          break;
        default:
          return -1;
      }
    }
    if (!mismatch && *dn == '\0') return static_cast<int>(sp - msg);
  }
  return -1;
}

}  // namespace

int dn_comp(const char* exp_dn, unsigned char* comp_dn, int length, unsigned char** dnptrs,
            unsigned char** lastdnptr) {
  if (!exp_dn || !comp_dn || length <= 0) return -1;
  const unsigned char* dn = reinterpret_cast<const unsigned char*>(exp_dn);
  unsigned char* cp = comp_dn;
  unsigned char* const eob = cp + length;
  unsigned char** cpp = nullptr;
  unsigned char** lpp = nullptr;
  const unsigned char* msg = nullptr;
  if (dnptrs && (msg = *dnptrs++) != nullptr) {
    for (cpp = dnptrs; *cpp; ++cpp) {
    }
    lpp = cpp;
  }
  auto fail = [&] {
    if (msg) *lpp = nullptr;
    return -1;
  };
  for (int c = *dn++; c != '\0';) {
    if (msg) {
      const int l = dn_find(dn - 1, msg, dnptrs, lpp);
      if (l >= 0) {
        if (cp + 1 >= eob) return fail();
        *cp++ = static_cast<unsigned char>((l >> 8) | INDIR_MASK);
        *cp++ = static_cast<unsigned char>(l % 256);
        return static_cast<int>(cp - comp_dn);
      }
      // Not found: remember where this name starts, when a pointer can
      // reach it.  The search stays within the names that were complete
      // when this one began: a pointer into this name itself would loop.
      if (lastdnptr && cpp < lastdnptr - 1 && cp - msg < 0x4000) {
        *cpp++ = cp;
        *cpp = nullptr;
      }
    }
    unsigned char* sp = cp++;
    if (sp >= eob) return fail();
    do {
      if (c == '.') {
        c = *dn++;
        break;
      }
      if (c == '\\') {
        if ((c = *dn++) == '\0') break;
      }
      if (cp >= eob) return fail();
      *cp++ = static_cast<unsigned char>(c);
    } while ((c = *dn++) != '\0');
    const long l = cp - sp - 1;
    if (l == 0 && c == '\0') {  // a trailing dot, but not ".."
      --cp;
      break;
    }
    if (l <= 0 || l > kMaxLabel) return fail();
    *sp = static_cast<unsigned char>(l);
  }
  if (cp >= eob) return fail();
  *cp++ = '\0';
  return static_cast<int>(cp - comp_dn);
}

// ---------------------------------------------------------------------------
// States

int res_queriesmatch(const unsigned char* query, const unsigned char* qend, const unsigned char* answer,
                     const unsigned char* aend) {
  if (!query || !qend || !answer || !aend) return 0;
  return questions_match(query, qend, answer, aend) ? 1 : 0;
}

int res_reload() {
  rmutex_guard g(resolver_lock);
  load_states();
  return 0;
}

// The keys are read while no resolver lock is held.  While this thread
// loads config.cf (resolving the names of its host sections) the values
// read last serve.
void res_read_settings() {
  if (config_loading_here()) return;
  main_debug.store(config_get_bool("resolver.debug", 0) == 1);
  local_debug.store(config_get_bool("resolver.local.debug", 0) == 1);
  prime_pool();
}

int res_init() {
  res_read_settings();
  return res_reload();
}

void res_set_timing(int retrans, int retry) {
  rmutex_guard g(resolver_lock);
  timing_retrans.store(retrans);
  timing_retry.store(retry);
  res_main.retrans = res_local.retrans = retrans;
  res_main.retry = res_local.retry = retry;
}

void res_set_conf_path(const char* path) {
  {
    rmutex_guard g(path_lock);
    conf_path_overridden = path != nullptr;
    conf_path_override = path ? path : "";
  }
  rmutex_guard g(resolver_lock);
  res_main.options &= ~RES_OPT_INIT;
  main_change = {};
  local_change = {};
}

void res_set_id_source(uint32_t (*source)(uint32_t, int)) { id_source.store(source ? source : kernel_word); }

uint16_t res_randomid() {
  rmutex_guard g(id_lock);
  for (;;) {
    for (int draw = 0; draw < 4; ++draw) {
      const uint32_t v = id_source.load()(8191, 1) & 0xfff;
      uint32_t& word = id_map[v / 32];
      const uint32_t bit = 1u << (v % 32);
      if (!(word & bit)) {
        word |= bit;
        return static_cast<uint16_t>((id_generation << 12) | v);
      }
    }
    memset(id_map, 0, sizeof id_map);
    id_generation = (id_generation + 1) % 16;
  }
}

void res_close_sockets() {
  // Every idle element, taken once each, then dropped with its socket.
  std::vector<res_socket*> idle;
  while (auto* e = static_cast<res_socket*>(obj_pool_take(&socket_pool))) {
    try {
      idle.push_back(e);
    } catch (...) {
      throw_away(e);
    }
  }
  for (res_socket* e : idle) throw_away(e);
}

// ---------------------------------------------------------------------------
// Queries

int res_mkquery(int op, const char* dname, int cls, int type, const unsigned char* data, int datalen,
                const unsigned char*, unsigned char* buf, int buflen, const res_state_layout* state) {
  if (!buf || buflen < HFIXEDSZ || !dname) return -1;
  memset(buf, 0, HFIXEDSZ);
  const res_state_layout* opts =
      (state == &res_local && (res_local.options & RES_OPT_INIT)) ? &res_local : &res_main;
  res_putshort(res_randomid(), buf);
  buf[2] = static_cast<unsigned char>((op & 0xf) << 3);
  if (opts->options & RES_OPT_RECURSE) buf[2] |= 0x01;
  unsigned char* cp = buf + HFIXEDSZ;
  int left = buflen - HFIXEDSZ;
  unsigned char* dnptrs[kDnPtrs];
  dnptrs[0] = buf;
  dnptrs[1] = nullptr;
  switch (op) {
    case QUERY: {
      if ((left -= QFIXEDSZ) < 0) return -1;
      const int n = dn_comp(dname, cp, left, dnptrs, dnptrs + kDnPtrs);
      if (n < 0) return -1;
      cp += n;
      res_putshort(static_cast<uint16_t>(type), cp);
      res_putshort(static_cast<uint16_t>(cls), cp + 2);
      cp += QFIXEDSZ;
      res_putshort(1, buf + 4);
      break;
    }
    case IQUERY:
      if (datalen < 0 || left < 1 + RRFIXEDSZ + datalen) return -1;
      *cp++ = '\0';
      res_putshort(static_cast<uint16_t>(type), cp);
      res_putshort(static_cast<uint16_t>(cls), cp + 2);
      res_putlong(0, cp + 4);
      res_putshort(static_cast<uint16_t>(datalen), cp + 8);
      cp += RRFIXEDSZ;
      if (datalen > 0) {
        memcpy(cp, data, datalen);
        cp += datalen;
      }
      res_putshort(1, buf + 6);
      break;
    default:
      return -1;
  }
  return static_cast<int>(cp - buf);
}

int res_send(const unsigned char* query, int querylen, unsigned char* answer, int anssiz,
             res_state_layout* state) {
  if (!query || querylen < HFIXEDSZ || !answer || anssiz < HFIXEDSZ || !state) {
    errno = EINVAL;
    return -1;
  }
  res_reload();
  res_socket* e = pool_take();
  if (!e) {
    errno = ENOMEM;
    return -1;
  }
  const pid_t me = getpid();
  if (e->fd >= 0 && e->pid != me) CLOSE_SOCKET(e);
  e->pid = me;

  const res_state_layout& s = *state;
  bool v_circuit = (s.options & RES_OPT_USEVC) || querylen > PACKETSZ;
  bool gotsomewhere = false, connreset = false;
  int terrno = ETIMEDOUT;
  unsigned badns = 0;
  const int nscount = s.nscount < RES_MAXNS ? s.nscount : RES_MAXNS;

  for (int round = 0; round < s.retry; ++round) {
    for (int ns = 0; ns < nscount; ++ns) {
      if (badns & (1u << ns)) continue;
      int resplen = 0;
      bool answered = false;
      for (;;) {  // the same server again: over TCP after truncation, or after a reset
        if (v_circuit) {
          round = s.retry;  // no rounds after a TCP attempt
          const vc_result r =
              send_vc(e, s.nsaddr_list[ns], query, querylen, answer, anssiz, resplen, terrno, connreset);
          if (r == vc_result::retry_same) continue;
          if (r == vc_result::next_server) badns |= 1u << ns;
          answered = r == vc_result::answer;
        } else {
          const dg_result r =
              send_dg(e, s, ns, round, query, querylen, answer, anssiz, resplen, gotsomewhere);
          if (r == dg_result::truncated) {
            v_circuit = true;
            continue;
          }
          if (r == dg_result::bad_server) badns |= 1u << ns;
          answered = r == dg_result::answer;
        }
        break;
      }
      if (!answered) continue;
      if ((v_circuit && (!(s.options & RES_OPT_USEVC) || ns != 0)) || !(s.options & RES_OPT_STAYOPEN))
        CLOSE_SOCKET(e);
      pool_return(e);
      return resplen;
    }
  }
  CLOSE_SOCKET(e);
  pool_return(e);
  errno = v_circuit ? terrno : (gotsomewhere ? ETIMEDOUT : ECONNREFUSED);
  return -1;
}

int res_query(const char* name, int cls, int type, unsigned char* answer, int anslen,
              res_state_layout* state) {
  unsigned char buf[RES_QUERY_SIZE];
  const int n = res_mkquery(QUERY, name, cls, type, nullptr, 0, nullptr, buf, sizeof buf, state);
  if (n <= 0) {
    res_h_errno = NO_RECOVERY;
    return -1;
  }
  const int r = res_send(buf, n, answer, anslen, state);
  if (r < 0) {
    res_h_errno = TRY_AGAIN;
    return -1;
  }
  if (r < HFIXEDSZ) {
    res_h_errno = NO_RECOVERY;
    return -1;
  }
  const int rcode = header_rcode(answer);
  if (rcode != NOERROR || read_header(answer).ancount == 0) {
    switch (rcode) {
      case NXDOMAIN:
        res_h_errno = HOST_NOT_FOUND;
        break;
      case SERVFAIL:
        res_h_errno = TRY_AGAIN;
        break;
      case NOERROR:
        res_h_errno = NO_DATA;
        break;
      default:
        res_h_errno = NO_RECOVERY;
        break;
    }
    return -1;
  }
  return r;
}

int res_querydomain(const char* name, const char* domain, int cls, int type, unsigned char* answer,
                    int anslen, res_state_layout* state) {
  if (!name) {
    res_h_errno = NO_RECOVERY;
    return -1;
  }
  char nbuf[2 * RES_MAXDNAME + 2];
  if (domain) {
    snprintf(nbuf, sizeof nbuf, "%.*s.%.*s", RES_MAXDNAME, name, RES_MAXDNAME, domain);
  } else {
    const size_t n = strlen(name);
    if (n > 2 * RES_MAXDNAME + 1) {
      res_h_errno = NO_RECOVERY;
      return -1;
    }
    memcpy(nbuf, name, n + 1);
    if (n > 0 && nbuf[n - 1] == '.') nbuf[n - 1] = '\0';
  }
  return res_query(nbuf, cls, type, answer, anslen, state);
}

int res_search(const char* name, int cls, int type, unsigned char* answer, int anslen,
               res_state_layout* state) {
  if (!name || !state) {
    res_h_errno = NO_RECOVERY;
    return -1;
  }
  res_reload();
  errno = 0;
  res_h_errno = HOST_NOT_FOUND;
  int dots = 0;
  for (const char* cp = name; *cp; ++cp) dots += *cp == '.';
  const size_t len = strlen(name);
  const bool trailing_dot = len > 0 && name[len - 1] == '.';

  if (dots >= 2) {
    const int r = res_querydomain(name, nullptr, cls, type, answer, anslen, state);
    if (r > 0) return r;
  }

  bool got_nodata = false;
  if ((dots == 0 && (state->options & RES_OPT_DEFNAMES)) ||
      (dots > 0 && !trailing_dot && (state->options & RES_OPT_DNSRCH))) {
    for (char** domain = state->dnsrch; *domain; ++domain) {
      const int r = res_querydomain(name, *domain, cls, type, answer, anslen, state);
      if (r > 0) return r;
      if (errno == ECONNREFUSED) {
        res_h_errno = TRY_AGAIN;
        return -1;
      }
      if (res_h_errno == NO_DATA) got_nodata = true;
      if ((res_h_errno != HOST_NOT_FOUND && res_h_errno != NO_DATA) || !(state->options & RES_OPT_DNSRCH))
        break;
    }
  }

  if (dots > 0) {
    const int r = res_querydomain(name, nullptr, cls, type, answer, anslen, state);
    if (r > 0) return r;
  }
  if (got_nodata) res_h_errno = NO_DATA;
  return -1;
}
