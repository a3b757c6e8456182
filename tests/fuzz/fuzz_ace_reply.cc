// ACE replies come from the network: whatever a 124-byte datagram holds,
// opening it and reading its answer (shell text, system PIN and PIN rules,
// next-code values, a node secret, the level's check) must stay within the
// reply and the context's fields, keep every text terminated, and give one
// of the documented results.
//
// Input: a level byte, a variant byte, a flags byte (bit 0: a node secret
// is held; bit 1: the reply is sealed properly, so that its fields reach
// the readers), the request's nonce (3 bytes), then the reply.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/mech/securid/ace.h"
#include "auth/mech/securid/ace_udp.h"
#include "runtime/log/morvalog.h"

namespace {

std::string dir;

void quiet(int, const char*) {}

bool terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_ace_reply.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  setenv("VAR_ACE", dir.c_str(), 1);
  atexit([] {
    unlink((dir + "/securid").c_str());
    rmdir(dir.c_str());
  });
  morvalog_set_tap(quiet);
  // No servers: the attempts report after three refusals fails at once.
  strcpy(ace_config.service, "securid");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t versions[] = {3, 5, 7};
  ace_config.version = versions[data[0] % 3];
  ace_config.variant = data[1] & 1;
  const bool held = data[2] & 1;
  const bool sealed = data[2] & 2;
  uint8_t* request = ace_client_state.request;
  memset(request, 0, ACE_DATAGRAM_SIZE);
  memcpy(request + ace_at::nonce, data + 3, ace_at::nonce_size);
  uint8_t* reply = ace_client_state.reply;
  memset(reply, 0, ACE_DATAGRAM_SIZE);
  const size_t body = size - 6 < ACE_DATAGRAM_SIZE ? size - 6 : ACE_DATAGRAM_SIZE;
  memcpy(reply, data + 6, body);

  uint8_t key[ACE_REQUEST_KEY_SIZE];
  aceproto_request_key("1234", "567890", 29000000, 0x0100007f, key);
  uint8_t secret[ACE_NODE_SECRET_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (sealed) {
    // A reply the key opens, carrying the fuzzed fields.
    reply[ace_at::check] = aceproto_sum(reply, 0, ace_at::check);
    aceproto_seal(ace_config.variant, key, sizeof key, ACE_SEAL_REPLY, request, reply, ACE_DATAGRAM_SIZE);
  }
  const uint32_t code = ace_open_reply(key, sizeof key);
  if (sealed && aceproto_get32(reply + ace_at::code) != code) __builtin_trap();

  ace_context ctx{};
  const int checked = ace_check_answer(code, held ? secret : nullptr, "1234", "567890", &ctx);
  if (checked != 0 && checked != 1 && checked != 2 && checked != 5) __builtin_trap();
  if (!terminated(ctx.shell, sizeof ctx.shell) || !terminated(ctx.system_pin, sizeof ctx.system_pin))
    __builtin_trap();
  if (checked == 5 && strlen(ctx.system_pin) > 16) __builtin_trap();
  const int next = ace_next_code_answer(code, held ? secret : nullptr, &ctx);
  if (next != 0 && next != 1) __builtin_trap();
  const int pin = ace_new_pin_answer(code, held ? secret : nullptr);
  if (pin != 1 && pin != 6 && pin != 7) __builtin_trap();
  if (ace_client_state.attempts < 0 || ace_client_state.attempts > 2) __builtin_trap();
  unlink((dir + "/securid").c_str());
  return 0;
}
