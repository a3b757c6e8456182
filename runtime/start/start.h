// The runtime's start: what the runtime takes from the program it runs in,
// installed by one call, so that a program cannot leave one of its parts
// unwired.  Every program calls runtime_start once, first thing, before
// anything of the runtime logs, reads a setting or starts a thread.
#pragma once

#include <cstdint>

#include "runtime/packet/tunname.h"

// What a program hands the runtime from the layers above it.  A field left
// null keeps the runtime's own default.
struct runtime_hooks {
  // The text of a tunnel handle in event messages and statistics lines
  // (the connection policy's tunhndl_format_words); null: "??".
  tunname_text_fn tunnel_handle_text;
  // The random source of the resolver's query ids (the system's
  // random_word); null: the C library's arc4random.
  uint32_t (*query_id_source)(uint32_t mask, int strength);
};

// Wires the runtime: the hooks given, and the runtime's own layers to each
// other.  A second call replaces what the first installed (tests do this).
void runtime_start(const runtime_hooks& hooks);
