// crypt(3) of the system's libcrypt (libxcrypt on Debian), loaded at run
// time so that no program of the system links it: the outside reference
// for the classic gateway password hash.
#pragma once

#include <string>

using crypt_fn = char* (*)(const char*, const char*);

// The library's crypt, or null when libcrypt.so.1 cannot be loaded.
crypt_fn system_crypt();

// The system's hash of the password with the salt ("" when unavailable).
std::string system_crypt_text(const char* password, const char* salt);
