// gwpasswd as the daemon reads it: arbitrary bytes load into the user
// table without a crash, and both indexes then hold the same users.
#include <cstdint>
#include <cstdlib>

#include "runtime/log/morvalog.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/transient.h"

namespace {
void quiet(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvalog_set_tap(quiet);
  gwpasswd_load_text(reinterpret_cast<const char*>(data), size);
  const gwu_table& t = gwu_current();
  if (gwu_tree_size(t.by_name) != gwu_tree_size(t.by_uid)) std::abort();
  gwu_tree_walk_inorder(t.by_name, [](gwu* u) {
    if (gwu_find_uid(u->uid) != u || gwu_find_name(u->name) != u || u->line < 1) std::abort();
  });
  // Transient users beside the file users, and a reload that keeps them.
  gwgroup_load_text("staff::1:\n", 10);
  transient_user_set("fuzz-transient", "staff");
  gwu_table* old = gwu_table_detach();
  gwpasswd_load_text(reinterpret_cast<const char*>(data), size);
  transient_users_recreate(old);
  gwu_table_free(old);
  gwg_table_clear();
  gwu_table_clear();
  return 0;
}
