// One-time password responses are typed by anyone who reaches a login
// prompt: every reader must stay within the text and finish quickly, and a
// response read as hex must hold 16 hex digits.
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/mech/otp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the algorithm and the options; the rest: the text.
  const int algorithm = (data[0] & 3) == 0 ? OTP_ALG_SKEY : (data[0] & 3) == 1 ? OTP_ALG_MD4 : OTP_ALG_MD5;
  const bool alternative = data[0] & 4;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* t = text.c_str();

  // The stored key of "INCH SEA ANNE LONG AHEM TOUR" under MD5.
  static const uint8_t stored[8] = {0x79, 0x65, 0xe0, 0x54, 0x36, 0xf5, 0x02, 0x9f};
  uint8_t out[8];
  const otp_form form = otp_read_response(out, t, algorithm, (data[0] & 8) ? stored : nullptr, alternative);
  if (form == OTP_HEX_FORM) {
    size_t digits = 0;
    for (const char* p = t; *p; ++p) digits += *p != ' ' && *p != '\t';
    if (digits != 16) __builtin_trap();
  }
  otp_read_words(out, t);
  otp_read_hex(out, t);
  otp_read_alt_words(out, t, algorithm);
  otp_read_run_together(out, t, stored, algorithm);
  return 0;
}
