// gwgroup as the daemon reads it, after a user file: the input is the group
// file, or a user file and a group file separated by a NUL byte.  Loading,
// linking and primary-group links must hold together without a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/log/morvalog.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"

namespace {
void quiet(int, const char*) {}
const char kUsers[] = "alice:x:1:10:\nbob:x:2:20:\n007:x:7:0:\n42:x:42:1:\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvalog_set_tap(quiet);
  const char* text = reinterpret_cast<const char*>(data);
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));
  if (nul) {
    gwpasswd_load_text(text, static_cast<size_t>(nul - text));
    size -= static_cast<size_t>(nul - text) + 1;
    text = nul + 1;
  } else {
    gwpasswd_load_text(kUsers, sizeof kUsers - 1);
  }
  gwgroup_load_text(text, size);
  gwg_link_primary();
  // Every link is there from both sides.
  gwg_tree_walk_inorder(gwg_current().by_name, [](gwg* g) {
    if (gwg_find_name(g->name) != g) std::abort();
    for (const gwu_list* m = g->members; m; m = m->next)
      if (!gwg_list_has(m->user->groups, g)) std::abort();
  });
  gwu_tree_walk_inorder(gwu_current().by_name, [](gwu* u) {
    for (const gwg_list* l = u->groups; l; l = l->next)
      if (!gwu_list_has(l->group->members, u)) std::abort();
  });
  gwg_table_clear();
  gwu_table_clear();
  return 0;
}
