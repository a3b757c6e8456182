// The parts of "A", "E" and "G" requests that the decisions read (user
// names, group lists, the "G" text) and MAC address texts, against a fixed
// user, group and rule table.  Replies must stay within their buffers and
// keep their shapes; every record the decisions make must go again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/log/morvalog.h"
#include "sarnex/conntab.h"
#include "sarnex/decide.h"
#include "sarnex/grammar/gwgroup.h"
#include "sarnex/grammar/gwpasswd.h"
#include "sarnex/grammar/gwrules.h"
#include "sarnex/gwg.h"
#include "sarnex/gwu.h"
#include "sarnex/location.h"
#include "sarnex/mac.h"
#include "sarnex/memstat.h"
#include "sarnex/rulebase.h"
#include "sarnex/threshold.h"

namespace {

void quiet(int, const char*) {}
// Always reports failure, so a threshold that would run a program during a decision starts no
// process.
pid_t no_spawn(const char*, const char*) { return -1; }

// Ties the steps of the "A" case together: verify_decide is given this id, and connection_find
// looks the record up by it.
constexpr uint32_t kId = 0x4000001;

// Users load before the groups that name them as members, and gwg_link_primary runs once both
// tables are there. Alice and bob (gid 10) then belong to staff and carol (gid 20) to ops, while
// web (gid 30) has no user at all.
void load_tables() {
  conntab_reset();
  rule_base_clear();
  gwg_table_clear();
  gwu_table_clear();
  const char users[] = "alice:x:100:10:Alice\nbob:x:101:10:Bob\ncarol:x:102:20:Carol\n";
  const char groups[] = "staff::10:alice,bob\nops::20:carol\nweb::30:\n";
  const char rules[] =
      "<> 10.1.2.3 allow 10.9.0.1 (dns noauth group=[staff])\n"
      "<> 10.1.0.0&16 allow 10.9.0.1 (dns auth=[e-pass,radius] user=![alice])\n"
      "<> 10.1.2.3 allow 10.9.0.2 [monday] (ftp x.y auth=[e-pass] group=![ops])\n"
      "<> 10.1.2.3 allow 10.9.0.3 (http auth=[E-PASS] group=[web])\n";
  // The lengths leave out the literal's closing NUL, which is not part of the text.
  gwpasswd_load_text(users, sizeof users - 1);
  gwgroup_load_text(groups, sizeof groups - 1);
  gwg_link_primary();
  gwfile_parse_text(rules, sizeof rules - 1);
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  morvalog_set_tap(quiet);
  location_set_lookups(false, false);
  threshold_set_spawn(no_spawn);
}

void check_size(const char* out) {
  if (std::strlen(out) >= SARNEX_RESULT_SIZE) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  static unsigned runs = 0;
  // Tables are rebuilt on runs 0, 256, 512 and so on; the runs between share them. This comes
  // before the size check, so even an empty first input leaves them loaded.
  if (runs++ % 256 == 0) load_tables();
  if (size < 1) return 0;
  // The input has no terminator, so strnlen stops at the first NUL or at the last byte; a one-byte
  // input gives an empty text.
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  // User, then groups after the first blank.
  const size_t blank = text.find(' ');
  // "alice staff,ops" gives user "alice" and groups "staff,ops". Without a blank, substr takes the
  // whole text as the user.
  const std::string user = text.substr(0, blank);
  const std::string groups = blank == std::string::npos ? "" : text.substr(blank + 1);
  char out[SARNEX_RESULT_SIZE];

  switch (data[0] % 4) {
    case 0: {
      user_groups(text.c_str(), out, sizeof out);
      check_size(out);
      if (std::strncmp(out, "OK", 2) != 0 && std::strcmp(out, "NO") != 0) __builtin_trap();
      break;
    }
    case 1: {
      const req_call call{"dns", {0, 0x0a010203, 0, 0, "pc.corp"}, {0, 0x0a090001, 0, 0, "ns.corp"}, kId};
      verify_decide(call, 0, out, sizeof out);
      sarnex_conn* conn = connection_find(kId);
      if (!conn) __builtin_trap();
      // No blank passes a null group list, but a blank at the end passes an empty one, so both
      // forms are tried.
      authorize_user(user.c_str(), blank == std::string::npos ? nullptr : groups.c_str(), conn, 0, out,
                     sizeof out);
      check_size(out);
      if (std::strncmp(out, "OK", 2) != 0 && std::strncmp(out, "NO", 2) != 0) __builtin_trap();
      // Drops the record, so the next run with kId starts without it.
      conntab_reset();
      break;
    }
    case 2: {
      const req_endpoint source{0, 0x0a010203, 0, 0, "pc.corp"};
      epass_find(source, user.c_str(), blank == std::string::npos ? nullptr : groups.c_str(), out,
                 sizeof out);
      if (std::strcmp(out, "NO") == 0) break;
      const size_t len = std::strlen(out);
      // Words each end in a blank, and an empty reply is allowed; the len > 0 test keeps the index
      // from falling before the buffer.
      if (len > DECIDE_WORDS_MAX || (len > 0 && out[len - 1] != ' ')) __builtin_trap();
      break;
    }
    default: {
      const ether_addr* mac = ether_aton(text.c_str());
      if (!mac) break;
      // ether_aton may return the same static storage on each call; without this copy the
      // comparison below could be of a buffer with itself.
      const ether_addr copy = *mac;
      const ether_addr* again = ether_aton(ether_ntoa(&copy));
      if (!again || std::memcmp(again, &copy, sizeof copy) != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
