/*
 * Locates golden files from this source's compile-time path, and reads or writes them in binary
 * mode so that bytes stay unchanged.
 */
#include "tests/support/fixtures.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

std::string fixture_path(std::string_view relative) {
  // This file is tests/support/fixtures.cc; the fixtures are beside it.
  std::string here = __FILE__;
  // With "/src/tests/support/fixtures.cc", "a.txt" becomes "/src/tests/fixtures/a.txt".
  const size_t slash = here.rfind("/support/");
  return here.substr(0, slash) + "/fixtures/" + std::string(relative);
}

std::string fixture_read(std::string_view relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void fixture_write(std::string_view relative, std::string_view text) {
  std::ofstream out(fixture_path(relative), std::ios::binary | std::ios::trunc);
  out << text;
}

bool fixture_update_requested() {
  const char* v = std::getenv("MORVA_UPDATE_GOLDEN");
  // Other values, such as "true", leave comparison on.
  return v && std::string_view(v) == "1";
}
