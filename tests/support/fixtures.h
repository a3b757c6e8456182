// Files under tests/fixtures/ of the source tree, for golden tests.
#pragma once

#include <string>
#include <string_view>

// The path of tests/fixtures/<relative>.
std::string fixture_path(std::string_view relative);

// The whole file, or "" when it cannot be read.
std::string fixture_read(std::string_view relative);

// Writes the file (for regenerating golden files on request).
void fixture_write(std::string_view relative, std::string_view text);

// Whether golden files are to be written instead of compared: the
// environment variable MORVA_UPDATE_GOLDEN is set to 1.
bool fixture_update_requested();
