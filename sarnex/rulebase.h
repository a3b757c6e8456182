// The rule base: every rule of gateway.cf in the order read, indexed by
// source and then destination location, and the lookup that gives the
// candidate rules of a call in priority order.
//
// Both levels of the index have an address index and a name index.  A
// location enters the address index when it has an address (or is
// AD_ALL) and the name index when it has a name; equal keys share a node.
// A node of the source index holds a destination index; a node of a
// destination index holds the rules of that source and destination.
//
// Matching an endpoint finds every node that holds it:
// - address nodes whose range holds the endpoint's address;
// - name nodes, by the endpoint's host name (any case): a host name node
//   matches that exact name; a domain node (".d") matches the name d and
//   every name that ends in ".d";
// and in both, each of the node's qualifier, tunnel id and gateway must
// be 0 or equal to the endpoint's.  A question reads flat forms of each
// index: nodes of one address and names (once there are more than a few)
// in hash tables, ranges in an interval index over one small array, so
// that it costs the matches it finds and a handful of memory reads, not a
// walk over every node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sarnex/gwr.h"

// One end of a call as a question names it.  Addresses in host byte order.
struct query_endpoint {
  uint32_t address;
  uint32_t qualifier;  // 1 tunnel, else the interface address, else 0
  uint32_t tunnel_id;
  uint32_t tunnel_gw;
  std::string_view host;  // host name text; may be empty
};

struct rule_index;

// A node of the index (gwr_tree): a location's key, and either the
// destination index below a source node or the rules of a destination
// node (one reference each, counted as gwr_tree_list records).
struct gwr_tree {
  uint32_t qualifier, tunnel_id, tunnel_gw;
  uint32_t low, high;  // an address node
  std::string name;    // a name node, as first written
  rule_index* below;
  std::vector<gwr*> rules;
};

struct rule_base {
  gwr_list* rules = nullptr;  // every rule, in the order added
  rule_index* sources = nullptr;
  uint32_t added = 0;  // serial of the last rule added
};

// The rule base in force.
rule_base& rule_base_current();
// Sets the rule base in force aside (for a reload that may roll back) and
// leaves an empty one in its place.
rule_base* rule_base_detach();
// Releases the rule base in force and puts the one set aside back.
void rule_base_restore(rule_base* old);
// Releases a rule base set aside.
void rule_base_free(rule_base* base);
// Releases every rule and node of the rule base in force.
void rule_base_clear();
size_t rule_base_size();

// Appends the rule to the rule list and enters it under its source and
// destination nodes; each list that holds it takes a reference.
void rule_base_add(gwr* rule);

// The rules that match a call, in priority order, each with a reference
// (release with gwr_list_release); null when none.  The time state of the
// best rule goes to time_state when asked (see rule_sort).
gwr_list* rule_lookup(const query_endpoint& source, const query_endpoint& destination,
                      std::string_view service, int* time_state = nullptr);

// Whether a rule's service words let the service through: a rule without
// service words matches every service when it denies, none when it
// allows; ".all-protocols" matches all; a port form ("53/udp") matches
// words of a port range of that protocol; any other service matches an
// equal word (any case).
bool rule_service_matches(const gwr* rule, std::string_view service);

// Sorts a rule list into priority order in place and returns it: equal
// numbers next to each other keep only the first; ties of the best two are
// reported.  The time state of the best rule: 1 time-valid, 0 restricted
// and not valid now, -1 unrestricted.  On lack of memory the list is
// released and null returned ("401 Internal error: Failed to get memory to
// sort rules").
gwr_list* rule_sort(gwr_list* list, int* time_state);

// Priority of two rules: negative when a ranks first, positive when b
// does, 0 when equal; the magnitude names the deciding key: 1 time
// validity, 2 source specificity, 3 destination specificity, 4 time
// restriction, 5 deny before allow, 6 user/group limits, 7 authentication.
int rule_compare(const gwr* a, const gwr* b);
// The same with the rules' time states known.
int rule_compare_states(const gwr* a, int a_time, const gwr* b, int b_time);
// The time state of one rule (see rule_sort).
int rule_time_state(const gwr* rule);

// Specificity of a location, larger is more specific: all ones for a host,
// 2^32 minus the address count for a network (the name length plus one for
// a network of every address: a domain), 0 for every address.
uint32_t location_specificity(const gwloc* loc);

// The source nodes that hold an endpoint, and a walk over every rule of
// every destination node below one of them.
void rule_source_entries(const query_endpoint& source, std::vector<const gwr_tree*>& out);
void rule_walk_destinations(const gwr_tree* source, const std::function<void(const gwr_tree*, gwr*)>& visit);

// Writes the rule base in force in the form of sarnex.dat, rule by rule in
// the order read; a rule's identity ("%08x") is its serial in the rule base,
// so that two dumps of one file compare equal.
void rule_base_dump(FILE* out);

// Forgets the settings read once ("sarnex.display_rule_order",
// "reverse_lookup") so that the next use reads them again.
void rule_base_settings_reset();
