#include "sarnex/transient.h"

#include <cstring>
#include <string>
#include <string_view>

#include "sarnex/gwg.h"
#include "sarnex/gwu.h"

namespace {

// Longest group name that transient_user_set looks up.
constexpr size_t kGroupNameMax = 127;
// Room for the group text of a re-created transient user, and the margin
// that a name must leave in it.
constexpr size_t kRecreateText = 2048;
constexpr size_t kRecreateMargin = 10;

}  // namespace

void transient_user_set(const char* name, const char* groups) {
  if (!groups) groups = "";
  gwu* u = gwu_find(name);
  if ((u && gwu_is_file_user(u)) || std::strncmp(groups, "oob-none", 8) == 0) return;
  if (u) {
    u->gid = -1;
    gwg_list_free(u->groups);
    u->groups = nullptr;
  } else {
    u = gwu_transient_new(name);
    if (!u) return;
  }
  // Names separated by commas; a single comma before a name is skipped.
  for (const char* p = groups; *p;) {
    if (*p == ',') ++p;
    const char* end = p;
    while (*end && *end != ',') ++end;
    size_t len = static_cast<size_t>(end - p);
    if (len > kGroupNameMax) len = kGroupNameMax;
    if (len > 0) {
      if (gwg* g = gwg_find_name(std::string_view(p, len))) {
        if (u->gid == -1) u->gid = g->gid;
        gwg_list_push(&u->groups, g);
      }
    }
    p = end;
  }
  if (u->gid == -1) gwu_transient_drop(u);
}

void transient_users_recreate(const gwu_table* old) {
  if (!old) return;
  gwu_tree_walk_preorder(old->by_name, [](gwu* u) {
    if (gwu_is_file_user(u) || !u->groups) return;
    std::string text;
    for (const gwg_list* l = u->groups; l; l = l->next) {
      const std::string& g = l->group->name;
      const size_t added = (text.empty() ? 0 : 1) + g.size();
      if (text.size() + added + kRecreateMargin > kRecreateText) continue;
      if (!text.empty()) text += ',';
      text += g;
    }
    transient_user_set(u->name.c_str(), text.c_str());
  });
}
