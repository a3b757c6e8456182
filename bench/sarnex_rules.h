// The rule base of sarnex's benchmarks, so that the decisions measured in
// the test process and the round trips to the running daemon meet the same
// rules: host-to-host rules, /24 networks that hold those hosts, domains
// (which need a user), time-restricted denials, and a few broad rules every
// question meets; the default thresholds on most.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sarnex_bench_rules {

inline const char* const kServices[] = {"dns", "http", "53/udp", "ftp"};

// The source and destination of the i-th generated rule (host byte order).
inline uint32_t source_of(int i) { return 0x0a000000u | (static_cast<uint32_t>(i) & 0xffffffu); }
inline uint32_t destination_of(int i) { return 0xac100000u | (static_cast<uint32_t>(i) % 4093u); }

inline std::string dotted(uint32_t a) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// The authentication words of the broad every-protocol rule and of the
// domain rules; "" leaves a rule to the default.
struct rule_auth {
  const char* broad = " noauth";
  const char* domain = " auth=[gwpasswd]";
};

// gateway.cf text of the given number of rules.
inline std::string rule_text(int rules, const rule_auth& auth = {}) {
  std::string text =
      "0.0.0.0 deny 198.51.100.0&8 (telnet)\n"
      "10.0.0.0&255.0.0.0 allow .example.com (dns noauth)\n"
      "<> 10.0.0.0&255.0.0.0 allow 172.16.0.0&255.255.0.0 (.all-protocols" +
      std::string(auth.broad) + ") [sunday]\n";
  for (int i = 0, lines = 3; lines < rules; ++i, ++lines) {
    const std::string src = dotted(source_of(i)), dst = dotted(destination_of(i));
    const char* service = kServices[i % 4];
    switch (i % 20) {
      case 0:  // the /24 that holds this host
        text += dotted(source_of(i) & ~0xffu) + "&8 allow " + dst + " (" + service + " noauth)\n";
        break;
      case 1:
        text += ".d" + std::to_string(i) + ".corp allow " + dst + " (" + service + auth.domain + ")\n";
        break;
      case 2:
        text += src + " deny " + dst + " [monday] (" + service + ")\n";
        break;
      default:
        text += src + " allow " + dst + " (" + service + " noauth)\n";
        break;
    }
  }
  return text;
}

}  // namespace sarnex_bench_rules
