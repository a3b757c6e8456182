// The rule base as the operator reads it in sarnex.dat: every rule in the
// order read, with its thresholds, source, permission and destination.
#include <cstdio>

#include "sarnex/rulebase.h"

namespace {

// Writes one location on a line of its own, reference count last. The tunnel part opens with a
// colon when either half is set, so an id of 5 alone gives ":5" and a gateway of 0x0a000001 alone
// gives ":@0x0a000001".
void dump_location(FILE* out, const gwloc* l, const char* indent) {
  std::fputs(indent, out);
  if (l->kind == AD_ALL) {
    std::fputs("ALL", out);
  } else {
    std::fprintf(out, "%s(%08x-%08x", l->kind == AD_HOST ? "HOST" : "NET", l->low, l->high);
    if (!l->name.empty()) std::fprintf(out, ",%s", l->name.c_str());
    std::fputc(')', out);
  }
  if (l->flags & AD_ATSIGN) std::fputc('@', out);
  if (l->flags & AD_MACADDR)
    std::fprintf(out, "=%x:%x:%x:%x:%x:%x", l->mac[0], l->mac[1], l->mac[2], l->mac[3], l->mac[4], l->mac[5]);
  if (l->tunnel_id != 0 || l->tunnel_gw != 0) {
    std::fputc(':', out);
    if (l->tunnel_id != 0) std::fprintf(out, "%ld", static_cast<long>(l->tunnel_id));
    if (l->tunnel_gw != 0) std::fprintf(out, "@0x%08lx", static_cast<unsigned long>(l->tunnel_gw));
  }
  std::fprintf(out, " (ref=%d)\n", l->ref);
}

// Needs a list of at least one entry, since t is read again after the loop. The loop moves its own
// pointer e and leaves t on the head, whose ref is the one printed; -1 there marks the default
// list. Counts 3 and 10 with periods 60 and 3600 come out as "<3/60,10/3600>".
void dump_thresholds(FILE* out, const gwthr_list* t) {
  std::fputs("        <", out);
  for (const gwthr_list* e = t; e; e = e->next)
    std::fprintf(out, "%s%d/%d", e == t ? "" : ",", e->count, e->period);
  std::fputc('>', out);
  if (t->ref == -1)
    std::fputs(" (default)\n", out);
  else
    std::fprintf(out, " (ref=%d)\n", t->ref);
}

// The include bit is tested first, so it wins should both be set.
const char* set_word(uint32_t flags, uint32_t inc, uint32_t exc) {
  if (flags & inc) return "INCLUDE";
  if (flags & exc) return "EXCLUDE";
  return "???";
}

void dump_limits(FILE* out, const gwlim* lim) {
  std::fputs("            service limits = ", out);
  for (size_t i = 0; i < lim->services.size(); ++i)
    std::fprintf(out, "%s%s", i ? " " : "", lim->services[i].word.c_str());
  std::fputc('\n', out);
  std::fprintf(out, "            %s users =", set_word(lim->flags, USERINC, USEREXC));
  gwu_tree_walk_inorder(lim->users, [&](gwu* u) { std::fprintf(out, " %d", u->uid); });
  std::fputc('\n', out);
  std::fprintf(out, "            %s groups =", set_word(lim->flags, GROUPINC, GROUPEXC));
  gwg_tree_walk_inorder(lim->groups, [&](gwg* g) { std::fprintf(out, " %d", g->gid); });
  std::fputc('\n', out);
  std::fputs("            auth limits = ", out);
  for (size_t i = 0; i < lim->auth.size(); ++i) std::fprintf(out, "%s%s", i ? " " : "", lim->auth[i].c_str());
  std::fputc('\n', out);
  if (lim->flags & (GWLIM_USER_GROUP | NOAUTH)) {
    std::fputs("            flags =", out);
    // Each name carries its leading space, so those that apply can follow "flags =" directly.
    static const struct {
      uint32_t bit;
      const char* name;
    } kFlags[] = {{USERINC, " USERINC"},
                  {USEREXC, " USEREXC"},
                  {GROUPINC, " GROUPINC"},
                  {GROUPEXC, " GROUPEXC"},
                  {NOAUTH, " NOAUTH"}};
    for (const auto& f : kFlags)
      if (lim->flags & f.bit) std::fputs(f.name, out);
    std::fputc('\n', out);
  }
  std::fprintf(out, "            limits = (%s)\n", lim->text.c_str());
}

// Thresholds, time and limits are optional; src, dst and the location in dst are read without a
// test and must be set.
void dump_rule(FILE* out, const gwr* r) {
  std::fprintf(out, "gwfile (%02d) (%08x, ref=%d):\n", r->number, r->serial, r->ref);
  if (r->thr) dump_thresholds(out, r->thr);
  dump_location(out, r->src, "        ");
  std::fprintf(out, "        %s\n", r->perm == GWR_DENY ? "deny" : "allow");
  std::fputs("        {\n", out);
  const gwdst* d = r->dst;
  dump_location(out, d->loc, "            ");
  if (!d->time.empty()) std::fprintf(out, "            [%s]\n", d->time.c_str());
  if (d->lim) dump_limits(out, d->lim);
  // The destination has a reference count of its own, apart from the rule's in the heading.
  std::fprintf(out, "        } (ref=%d)\n", d->ref);
}

}  // namespace

void rule_base_dump(FILE* out) {
  const gwr_list* first = rule_base_current().rules;
  if (!first) return;
  const gwr_list* c = first;
  // The list is a ring: the first node is also the stop mark, so it has to be printed before the
  // test. A single rule points back to itself.
  do {
    dump_rule(out, c->rule);
    c = c->next;
  } while (c != first);
}
