// cryptocards and ccsecret come from files that tools outside this system
// write: the line parser, the key unscrambling and text reading must stay
// within their buffers, and storing a state must change 8 bytes at most,
// never the file's length.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "auth/mech/cryptocard.h"

namespace {

std::string dir;

void put(const std::string& name, const std::string& text) {
  std::ofstream(dir + "/" + name, std::ios::binary) << text;
}

std::string get(const std::string& name) {
  std::ifstream f(dir + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_cryptocards.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  atexit([] {
    unlink((dir + "/cryptocards").c_str());
    unlink((dir + "/ccsecret").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The first line alone, and its key as a text.
  const std::string first = text.substr(0, std::min(text.find('\n'), CC_LINE_MAX));
  cc_line line;
  if (cc_parse_line(std::string(first.c_str()).c_str(), &line)) {
    if (!line.user[0] || line.state_at + line.state_length > strlen(first.c_str())) __builtin_trap();
    uint8_t key_text[CC_KEY_TEXT_BYTES], key[8];
    cc_unscramble_key(key_text, line.scrambled, "secret", line.user);
    cc_key_from_text(key, key_text);
  }
  if (size >= CC_KEY_TEXT_BYTES) {
    uint8_t key[8];
    const int r = cc_key_from_text(key, data);
    if (r < 0 || r > 2) __builtin_trap();
  }

  // The whole input as both files: reading with clearing and storing the
  // next state rewrite the state field in place.
  put("cryptocards", text);
  put("ccsecret", text);
  cc_card card{};
  const char* user = line.user[0] && strlen(line.user) <= CC_USER_MAX ? line.user : "alice";
  if (cc_read_card(user, &card, 1) == 1) {
    if (strlen(card.next_state) > CC_STATE_LENGTH) __builtin_trap();
    cc_store_state(&card);
  }
  const std::string after = get("cryptocards");
  if (after.size() != text.size()) __builtin_trap();
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) changed += after[i] != text[i];
  if (changed > CC_STATE_LENGTH) __builtin_trap();
  return 0;
}
