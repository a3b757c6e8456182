// Records of the rule base: locations, destinations, limits, attempt
// thresholds and rules, and the lists that hold rules.  Every record is
// reference counted and counted in memstat while it lives; a release
// drops one reference and frees the record, and what it holds, at zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "sarnex/gwg.h"
#include "sarnex/gwu.h"

// Location kinds.
enum : int32_t { AD_ALL = 1, AD_NET = 2, AD_HOST = 3 };
// Location flags.
enum : uint8_t { AD_MACADDR = 1, AD_ATSIGN = 2 };

// Qualifier values besides an interface address.
constexpr uint32_t GWLOC_TUNNEL = 1;        // ":" tunnel id "@" gateway
constexpr uint32_t GWLOC_NO_IFADDR = 71;    // the interface has no address
constexpr uint32_t GWLOC_UNKNOWN_IF = ~0u;  // no such interface

// A source or destination location.  Addresses in host byte order.  An
// AD_ALL location spans 0 to all ones, an AD_HOST location has high equal
// to low.  A host named in the rule file but not resolved has no address
// (0); a domain (its name begins with ".") spans 0 to all ones by name
// only.  Neither is found by address.
struct gwloc {
  int32_t kind;
  uint32_t low, high;
  uint32_t qualifier;  // 0 none, GWLOC_TUNNEL, else an interface address
  uint32_t tunnel_id;  // 0 any
  uint32_t tunnel_gw;  // 0 any
  std::string name;    // empty when absent
  uint8_t mac[6];
  uint8_t flags;
  int32_t ref;
};

// A service word of a rule, with its port form read once: a word that
// begins with a digit names the ports from its first number to the number
// after an optional "-", of the protocol after its "/".
struct gwservice {
  std::string word;
  bool all_protocols;  // ".all-protocols"
  bool port_range;     // begins with a digit
  bool has_protocol;   // has a "/"
  uint32_t port_low, port_high;
  std::string protocol;  // after the "/"
};

// Limit flags.
enum : uint32_t { USERINC = 1, USEREXC = 2, GROUPINC = 4, GROUPEXC = 8, NOAUTH = 0x10 };
constexpr uint32_t GWLIM_USER_GROUP = USERINC | USEREXC | GROUPINC | GROUPEXC;

// The limits of a destination: service words, user and group sets (which
// refer to users and groups without owning them), authentication words,
// the text that answers carry, and flags.  Each word of the two word lists
// counts as a word_list record.
struct gwlim {
  gwlim() = default;
  gwlim(const gwlim&) = delete;
  gwlim& operator=(const gwlim&) = delete;

  std::vector<gwservice> services;  // as written
  gwu_tree users{gwu_order::uid};
  gwg_tree groups{gwg_order::gid};
  std::vector<std::string> auth;
  std::string text;
  uint32_t flags = 0;
  int32_t ref = 1;
};

// A destination: its location, time restriction (empty when none) and
// limits (null when none).
struct gwdst {
  gwloc* loc;
  std::string time;
  gwlim* lim;
  int32_t ref;
};

// A decision recorded against a rule's attempt thresholds: kept newest
// first through 'older', with 'newer' pointing back.
struct gwevent {
  time_t when;
  uint32_t seq;
  std::string source;
  std::string destination;
  gwevent* older;
  gwevent* newer;
};

// One threshold of a chain.  The first element keeps the chain's reference
// count (-1 for the static defaults, which are never freed) and its newest
// event; each element keeps its cursor into the events.
struct gwthr_list {
  int32_t count;
  int32_t period;  // seconds
  gwevent* cursor;
  int32_t ref;
  gwevent* newest;
  gwthr_list* next;
};

// Rule permissions.
enum : int32_t { GWR_ALLOW = 0, GWR_DENY = 1 };

// A rule: one source and one destination of a rule line.  The number is
// the line number, or the explicit id negated.
struct gwr {
  gwthr_list* thr;  // null when none
  gwloc* src;
  int32_t perm;
  gwdst* dst;
  int32_t number;
  int32_t ref;
  uint32_t serial;  // identity in its rule base, for the dump
};

// A cell of a rule list: a circular doubly linked list of cells, each
// holding one reference to its rule.  A list is its first cell, or null.
struct gwr_list {
  gwr* rule;
  gwr_list* next;
  gwr_list* prev;
};

// --- Locations ---
gwloc* gwloc_new(int32_t kind, uint32_t low, uint32_t high);
gwloc* gwloc_hold(gwloc* l);
void gwloc_release(gwloc* l);

// --- Limits ---
gwlim* gwlim_new();
gwlim* gwlim_hold(gwlim* l);
void gwlim_release(gwlim* l);
// Appends a service word (counted as a word_list record).
void gwlim_add_service(gwlim* l, std::string_view word);
void gwlim_add_auth(gwlim* l, std::string_view word);
// Drops the authentication words.
void gwlim_clear_auth(gwlim* l);
// The port form of a service word, read once.
gwservice gwservice_parse(std::string_view word);

// --- Destinations ---
// Takes a reference to the location and the limits (either may be null
// for limits).
gwdst* gwdst_new(gwloc* loc, std::string_view time, gwlim* lim);
gwdst* gwdst_hold(gwdst* d);
void gwdst_release(gwdst* d);

// --- Thresholds ---
// The five default thresholds: 3 in 300 s, 5 in 900, 10 in 3,600, 25 in
// 86,400, 100 in 604,800.  Static; never released.
constexpr int GWTHR_DEFAULTS = 5;
const gwthr_list* gwthr_defaults();
// A new element (the first of a chain gets the reference count 1).
gwthr_list* gwthr_new(int32_t count, int32_t period);
// A fresh chain with the defaults' counts and periods.
gwthr_list* gwthr_copy_defaults();
gwthr_list* gwthr_hold(gwthr_list* chain);
// Releases one reference of the chain; at zero its events and elements go.
void gwthr_release(gwthr_list* chain);

// --- Events ---
gwevent* gwevent_new(time_t when, uint32_t seq, std::string_view source, std::string_view destination);
void gwevent_free(gwevent* e);
// Frees the event and every older one.
void gwevent_free_older(gwevent* e);

// --- Rules ---
// Takes references to the thresholds (may be null), source and destination.
gwr* gwr_new(gwthr_list* thr, gwloc* src, int32_t perm, gwdst* dst, int32_t number);
gwr* rule_hold(gwr* r);
void rule_release(gwr* r);

// The time restriction of a rule's destination, or null.
inline const char* gwr_time(const gwr* r) {
  return r->dst && !r->dst->time.empty() ? r->dst->time.c_str() : nullptr;
}
inline const gwlim* gwr_limits(const gwr* r) { return r->dst ? r->dst->lim : nullptr; }
// The rule's limits restrict it to users or groups.
inline bool gwr_user_group_limited(const gwr* r) {
  const gwlim* l = gwr_limits(r);
  return l && (l->flags & GWLIM_USER_GROUP) != 0;
}
// The rule's limits say "noauth".
inline bool gwr_without_auth(const gwr* r) {
  const gwlim* l = gwr_limits(r);
  return l && (l->flags & NOAUTH) != 0;
}
// The number as messages print it: the explicit id, or the negated line.
inline int32_t gwr_printed_id(const gwr* r) { return -r->number; }

// The tag of a decision's rule as the decision, connection and alarm lines
// carry it: " [rule id %d]" for a rule with an explicit id, " [rule line
// %d]" otherwise, " [default rule]" without a rule; then the reason text,
// when given.
void gwr_tag(const gwr* rule, char* out, size_t size, const char* reason = nullptr);

// --- Rule lists ---
// Appends a cell that holds a new reference to the rule.
void gwr_list_append(gwr_list** list, gwr* rule);
// Unlinks a cell, releases its rule and frees it; the list moves on.
void gwr_list_remove(gwr_list** list, gwr_list* cell);
// Releases every rule of the list and frees its cells.
void gwr_list_release(gwr_list** list);
// A new list of the same rules, each with a new reference.
gwr_list* gwr_list_copy(const gwr_list* list);
size_t gwr_list_length(const gwr_list* list);
// Freed cells are kept for the next lists; this returns them to the heap.
void gwr_list_trim();
