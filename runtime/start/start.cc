#include "runtime/start/start.h"

#include "runtime/host/resolver.h"
#include "runtime/packet/tunname.h"

void runtime_start(const runtime_hooks& hooks) {
  tunname_set_handle_text(hooks.tunnel_handle_text);
  res_set_id_source(hooks.query_id_source);
}
