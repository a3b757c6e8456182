// Stub resolver: the DNS client every program of the system resolves names
// with, instead of the C library's.  A BIND 4.9 style stub (resolv.conf,
// res_mkquery, res_send, res_query, res_search, res_querydomain and the name
// compression routines) that is safe from several threads, keeps a second
// state loaded from the ".local" companion of resolv.conf, reloads both when
// their files change and draws its query ids at random.
//
// Names: the functions keep their published names but have C++ linkage, so
// they never stand in for the C library's own res_query or dn_expand, which
// libldap calls with the C library's layout of the resolver state.  For the
// same reason the main state is res_main and the lookup error res_h_errno:
// the C library's _res and h_errno are macros over its own per-thread state
// (so a program-wide _res or h_errno of ours could not reach the libraries
// the programs load anyway), and a data symbol named _res would clash with
// the C library's.
#pragma once

#ifdef _RESOLV_H_
#error "runtime/host/resolver.h replaces <resolv.h>: include one or the other"
#endif

#include <netinet/in.h>

#include <cstdint>

// Option bits of a resolver state.
constexpr uint32_t RES_OPT_INIT = 0x1;        // loaded
constexpr uint32_t RES_OPT_USEVC = 0x8;       // always use TCP
constexpr uint32_t RES_OPT_IGNTC = 0x20;      // take truncated answers as they are
constexpr uint32_t RES_OPT_RECURSE = 0x40;    // ask for recursion
constexpr uint32_t RES_OPT_DEFNAMES = 0x80;   // search the list for names without a dot
constexpr uint32_t RES_OPT_STAYOPEN = 0x100;  // keep the socket open between queries
constexpr uint32_t RES_OPT_DNSRCH = 0x200;    // search the list for names with dots
constexpr uint32_t RES_OPT_DEBUG = 0x2000;    // set from configuration, not acted on
constexpr uint32_t RES_OPT_DEFAULT = RES_OPT_RECURSE | RES_OPT_DEFNAMES | RES_OPT_DNSRCH;

constexpr int RES_MAXNS = 3;       // name servers of a state
constexpr int RES_MAXDNSRCH = 6;   // domains of a search list
constexpr int RES_MAXDNAME = 256;  // the default domain's buffer
constexpr int RES_QUERY_SIZE = 1024;

// The BIND 4.9 resolver state.  It is 352 bytes with the 4-byte pointers of
// the 32-bit build; here the seven search-list pointers take 8 bytes each
// (384 bytes).  The state never leaves the process, so only the order of its
// fields is kept.  The search-list pointers point into default_domain.
struct res_state_layout {
  int32_t retrans;  // seconds of the first wait
  int32_t retry;    // rounds over the name servers
  uint32_t options;
  int32_t nscount;
  sockaddr_in nsaddr_list[RES_MAXNS];
  uint16_t id;  // not used: ids come from res_randomid
  char* dnsrch[RES_MAXDNSRCH + 1];
  char default_domain[RES_MAXDNAME];
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(res_state_layout) == 16 + 3 * 16 + 8 + 7 * sizeof(char*) + 256);

// The main state, loaded from resolv.conf (the published _res), and the
// state of its ".local" companion.
extern res_state_layout res_main;
extern res_state_layout res_local;

// The error of the calling thread's last lookup (HOST_NOT_FOUND, TRY_AGAIN,
// NO_RECOVERY or NO_DATA of <netdb.h>): the published h_errno, kept per
// thread because the name cache reads it after releasing its lock.
extern thread_local int res_h_errno;

// (Re)loads the states when they are not loaded or their files changed
// (tested at most every 30 seconds).  Always 0.
int res_init();

// res_init in two steps, for callers that hold a lock which a reload of
// config.cf may wait for (config.cf's host sections resolve names):
// res_read_settings reads the resolver's keys of config.cf and must be
// called with no such lock held; res_reload loads the files with the
// settings read last and reads no key.
void res_read_settings();
int res_reload();

// Sets the retransmission interval (seconds) and the retry count of both
// states, now and at every later reload (the defaults are 5 and 4).
void res_set_timing(int retrans, int retry);

// Builds a query (operation QUERY or IQUERY) in buf.  The message length,
// or -1 when it does not fit (or buflen is below 12).  newrr is not used.
int res_mkquery(int op, const char* dname, int cls, int type, const unsigned char* data, int datalen,
                const unsigned char* newrr, unsigned char* buf, int buflen, const res_state_layout* state);

// Sends a query to the state's name servers and waits for the answer.  The
// answer length, or -1 with errno (ETIMEDOUT, ECONNREFUSED or the TCP error).
int res_send(const unsigned char* query, int querylen, unsigned char* answer, int anssiz,
             res_state_layout* state);

// One query; the answer length, or -1 with res_h_errno set.
int res_query(const char* name, int cls, int type, unsigned char* answer, int anslen,
              res_state_layout* state);

// The name as given and with the search list, as the state's options say.
int res_search(const char* name, int cls, int type, unsigned char* answer, int anslen,
               res_state_layout* state);

// The name joined with the domain (or, without a domain, without one
// trailing dot), then res_query.
int res_querydomain(const char* name, const char* domain, int cls, int type, unsigned char* answer,
                    int anslen, res_state_layout* state);

// A 16-bit query id; no id repeats within a generation of 4096.
uint16_t res_randomid();

// Closes every idle pooled resolver socket.
void res_close_sockets();

// Name compression (RFC 1035 4.1.4), as published.  Every read is bounded by
// the message end, and a chain of pointers that loops is refused.
int dn_comp(const char* exp_dn, unsigned char* comp_dn, int length, unsigned char** dnptrs,
            unsigned char** lastdnptr);
int dn_expand(const unsigned char* msg, const unsigned char* eom, const unsigned char* comp_dn, char* exp_dn,
              int length);
int dn_skipname(const unsigned char* comp_dn, const unsigned char* eom);

// 1 when the answer's question section equals the query's (the test
// res_send makes of every answer), else 0.
int res_queriesmatch(const unsigned char* query, const unsigned char* qend, const unsigned char* answer,
                     const unsigned char* aend);

// 16- and 32-bit fields of a message, in network byte order.
uint16_t res_getshort(const unsigned char* p);
uint32_t res_getlong(const unsigned char* p);
void res_putshort(uint16_t v, unsigned char* p);
void res_putlong(uint32_t v, unsigned char* p);

// The random source of query ids: a program puts the system's random
// generator (random_word) here at start-up; null, and until then, the C
// library's arc4random.  Tests put scripted sources here.
void res_set_id_source(uint32_t (*source)(uint32_t mask, int strength));

// Test seam: points the resolver at another resolv.conf (its companion is
// the same path followed by ".local") and makes the next res_init reload
// both; null goes back to the system's.
void res_set_conf_path(const char* path);
