// libcrypto's single-DES calls (key schedules without checks, ECB, CBC,
// string-to-key, odd parity).  OpenSSL 3 marks these low-level calls
// deprecated but still exports them; single DES through the EVP layer would
// need the legacy provider loaded in every program.  Every use goes through
// this header so the deprecation is silenced in one place only.  OpenSSL
// fixes its deprecation markers at its first header, so this one must come
// before any other OpenSSL header.
#pragma once

#if defined(OPENSSL_MACROS_H) && !defined(OPENSSL_SUPPRESS_DEPRECATED)
#error "include auth/ossl_des.h before any other OpenSSL header"
#endif
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/des.h>
#include <openssl/md5.h>
