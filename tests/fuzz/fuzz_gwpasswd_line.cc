// gwpasswd lines come from a file that administrators and tools edit: the
// parser, the rewrite and the file scan must stay within their buffers,
// and a rewrite must keep the file's length.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/gwpass.h"
#include "runtime/conf/paths.h"

namespace {

std::string dir;

// The record written with old_length bytes, or "" when it did not fit.
std::string written(const gwpass_record& r, size_t old_length) {
  char buf[2 * GWPASS_LINE_SIZE] = {};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  if (!f) __builtin_trap();
  const int rc = gwpass_write_record(&r, old_length, f);
  fclose(f);
  if (rc != 0) return "";
  const std::string out(buf, strnlen(buf, sizeof buf));
  if (out.size() != old_length || out.back() != '\n') __builtin_trap();
  if (out.find('\n') != out.size() - 1) __builtin_trap();
  return out;
}

// Parses into the caller's record: its fields point into its own line.
void parse(gwpass_record& r, const std::string& text) {
  r = gwpass_record{};
  snprintf(r.line, sizeof r.line, "%s", text.c_str());
  gwpass_parse(&r);
}

bool inside(const gwpass_record& r, const char* p) {
  return !p || (p >= r.line && p < r.line + sizeof r.line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_gwpasswd.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  dir = tmpl;
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  atexit([] {
    unlink((dir + "/gwpasswd").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // One line: parse, rewrite, parse again, rewrite again: the same bytes.
  gwpass_record r;
  parse(r, text.substr(0, GWPASS_LINE_SIZE - 1));
  if (r.name != r.line) __builtin_trap();
  for (const char* p : {r.hash, r.comment, r.schemes})
    if (!inside(r, p)) __builtin_trap();
  for (const char* p : {r.name, r.hash, r.comment})
    if (p && strchr(p, ':')) __builtin_trap();
  for (int d : {r.last_change, r.minimum, r.maximum, r.warning, r.expiry})
    if (d < -1) __builtin_trap();
  const std::string once = written(r, GWPASS_LINE_SIZE);
  // A line written without room to spare ends with its last field, whose
  // trailing blanks the parser trims.
  if (!once.empty() && !isspace(static_cast<unsigned char>(once[once.size() - 2]))) {
    gwpass_record again;
    parse(again, once);
    const std::string twice = written(again, GWPASS_LINE_SIZE);
    if (twice != once) __builtin_trap();
  }

  // The whole input as the file: scans and a password change keep its
  // length.
  const std::string path = paths_gwpasswd();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  gwpass_cache_clear();
  gwpass_record found;
  for (const char* user : {"alice", "+", ""})
    if (gwpass_read(user, &found) && strlen(found.line) >= GWPASS_LINE_SIZE) __builtin_trap();
  gwpass_set_password("alice", "secret");
  FILE* g = fopen(path.c_str(), "rb");
  if (!g) abort();
  fseek(g, 0, SEEK_END);
  if (static_cast<size_t>(ftell(g)) != text.size()) __builtin_trap();
  fclose(g);
  return 0;
}
