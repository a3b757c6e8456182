// "A" lines for sarnex: user names are refused rather than cut, and group
// lists are cut only between groups, within the daemon's line limit.
#include "policy/sarnex_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "policy/sarnex_query.h"
#include "tests/support/log_capture.h"

namespace {

// Room for the 3099 characters of SARNEX_LINE_MAX plus newline and terminating NUL, with 19 bytes
// to spare, so in these tests the daemon's limit cuts a line before the buffer size does.
constexpr size_t kLine = 3120;

// The buffer is read only when the return code is 0; a refusal yields an empty string, so the
// uninitialised array is not touched.
std::string build_user(const char* user, uint32_t id, int* rc) {
  char line[kLine];
  *rc = sarnex_line_user(line, sizeof line, user, id);
  return *rc == 0 ? line : "";
}

// The id goes out as unsigned decimal: 0x80010001 must read 2147549185, where a signed conversion
// would print a negative number.
TEST(SarnexLine, PlainUserLine) {
  LogCapture log;
  int rc;
  EXPECT_EQ(build_user("alice", 67174400, &rc), "Aalice 67174400\n");
  // Real connection ids have the top bit set (ephemeral control ports).
  EXPECT_EQ(build_user("alice", 0x80010001u, &rc), "Aalice 2147549185\n");
  // Exactly SARNEX_USER_MAX characters are still accepted; the next test uses one more to pin the
  // other side of the bound.
  const std::string longest(SARNEX_USER_MAX, 'u');
  EXPECT_EQ(build_user(longest.c_str(), 7, &rc), "A" + longest + " 7\n");
  EXPECT_TRUE(log.texts().empty());
}

TEST(SarnexLine, UserNamesThatCannotBeSentAreRefusedNotCut) {
  const std::string too_long(SARNEX_USER_MAX + 1, 'u');
  // Each element is spelled as std::string because the list's element type is deduced, and mixing
  // in plain literals would not compile.
  for (const std::string& user : {too_long, std::string("al ice"), std::string("al\tice"),
                                  std::string("al\nice"), std::string("al\x7f"), std::string()}) {
    LogCapture log;
    char line[kLine];
    EXPECT_EQ(sarnex_line_user(line, sizeof line, user.c_str(), 7), -1) << user;
    EXPECT_EQ(sarnex_line_dynamic_user(line, sizeof line, user.c_str(), 7, "skey", "a"), -1) << user;
    EXPECT_EQ(sarnex_line_preauth_user(line, sizeof line, user.c_str(), 7, "a"), -1) << user;
    // Just the newline is replaced; the tab and the 0x7f character are expected in the log
    // unchanged.
    std::string shown = user;  // the log keeps every record on one line
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    // One warning from each of the three builders called above, with the same text whichever
    // refused the name.
    EXPECT_EQ(log.count("301 Internal warning: user name '" + shown +
                        "' cannot be sent to sarnex -- denying access"),
              3u)
        << log.dump();
  }
}

// The prefix is the method up to its colon, so "skey:otp" gives "skey-". Empty entries are skipped
// and not counted: "a,,b," yields 2. With no group left, a single "<scheme>-none" entry is sent
// and counts as 1.
TEST(SarnexLine, DynamicUserGroupsCarryTheScheme) {
  struct group_case {
    const char* method;
    const char* groups;
    const char* line;
    int used;
  } cases[] = {
      {"skey:otp", "a,b", "Aalice 9 skey-a,skey-b\n", 2},
      {"radius", "a,,b,", "Aalice 9 radius-a,radius-b\n", 2},
      {"radius", "", "Aalice 9 radius-none\n", 1},
      {"radius", nullptr, "Aalice 9 radius-none\n", 1},
      {"radius", ",,,", "Aalice 9 radius-none\n", 1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    char line[kLine];
    EXPECT_EQ(sarnex_line_dynamic_user(line, sizeof line, "alice", 9, c.method, c.groups), c.used);
    EXPECT_STREQ(line, c.line);
    EXPECT_TRUE(log.texts().empty());
  }
}

// Here no scheme is put before the names; the return value is again the number of groups written.
TEST(SarnexLine, PreauthorizedUserGroupsAsGiven) {
  char line[kLine];
  EXPECT_EQ(sarnex_line_preauth_user(line, sizeof line, "alice", 9, "staff,web"), 2);
  EXPECT_STREQ(line, "Aalice 9 staff,web\n");
}

// Groups "gNNNN" of the given width, enough to overflow a line.
std::string many_groups(int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    std::string g = "g" + std::to_string(i);
    // width must be at least the length of "g" plus the number: the subtraction is unsigned, so a
    // smaller width would wrap to a huge count and append would throw.
    g.append(width - g.size(), 'x');
    out += g;
  }
  return out;
}

// The line has whole entries only, ends right after the last kept one and
// stays within the daemon's limit.
void expect_whole_groups(const std::string& line, const std::string& prefix, const std::string& groups,
                         int used) {
  // Checked first because back() on an empty string is undefined. A failing ASSERT leaves this
  // helper only; the calling test carries on.
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(line.back(), '\n');
  // The newline does not count towards the limit, hence the minus one.
  EXPECT_LE(line.size() - 1, SARNEX_LINE_MAX);
  std::string expected = prefix;
  std::string rest = groups;
  for (int i = 0; i < used; ++i) {
    const size_t comma = rest.find(',');
    expected += (i ? "," : "") + rest.substr(0, comma);
    // The last entry has no comma; npos + 1 would wrap to 0 and erase nothing, so that case clears
    // the rest explicitly.
    rest.erase(0, comma == std::string::npos ? rest.size() : comma + 1);
  }
  EXPECT_EQ(line, expected + "\n");
}

TEST(SarnexLine, TooManyGroupsDropWholeTrailingGroups) {
  // 600 names of 9 characters with commas make 5999 characters. After the 16-character prefix 3083
  // remain, room for at most 308 groups (16 + 308 * 10 - 1 = 3095).
  const std::string groups = many_groups(600, 9);
  {
    LogCapture log;
    char line[kLine];
    const int used = sarnex_line_preauth_user(line, sizeof line, "alice", 67174400, groups.c_str());
    ASSERT_GT(used, 0);
    EXPECT_LT(used, 600);
    expect_whole_groups(line, "Aalice 67174400 ", groups, used);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "301 Internal warning: dynamic preauthorized user 'alice' is a member of too many "
                  "groups. Only the first " +
                  std::to_string(used) + " are being used."});
  }
  {
    LogCapture log;
    char line[kLine];
    const int used =
        sarnex_line_dynamic_user(line, sizeof line, "alice", 67174400, "radius:x", groups.c_str());
    ASSERT_GT(used, 0);
    std::string prefixed;
    // Rebuilds the full list with the scheme before each name, as the helper compares against what
    // is sent. Entries grow to 16 characters, so at most 181 fit.
    for (size_t start = 0; start < groups.size();) {
      // Without a further comma find() returns npos, which min() turns into the list's end; start
      // then moves past the end and the loop stops.
      const size_t comma = std::min(groups.find(',', start), groups.size());
      prefixed += (start ? "," : "") + std::string("radius-") + groups.substr(start, comma - start);
      start = comma + 1;
    }
    expect_whole_groups(line, "Aalice 67174400 ", prefixed, used);
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{
                  "343 dynamicUser Warning: dynamic user 'alice' in scheme 'radius' is a member of too "
                  "many groups. Only the first " +
                  std::to_string(used) + " are being used."});
  }
}

// The head is 9 characters, so the first group has 3090 and ends at 3099; ",h" would need 3101 and
// is dropped.
TEST(SarnexLine, GroupEndingExactlyAtTheLimitIsKept) {
  const std::string head = "Aalice 9 ";
  // One group that ends at character 3099, then one more.
  const std::string first(SARNEX_LINE_MAX - head.size(), 'g');
  char line[kLine];
  LogCapture log;
  EXPECT_EQ(sarnex_line_preauth_user(line, sizeof line, "alice", 9, (first + ",h").c_str()), 1);
  EXPECT_EQ(std::string(line), head + first + "\n");
  EXPECT_EQ(log.count("Only the first 1 are being used."), 1u);
  EXPECT_EQ(sarnex_line_preauth_user(line, sizeof line, "alice", 9, (first + "g").c_str()), 0)
      << "a group that would end beyond the limit is not sent at all";
  // The blank after the id stays although no group follows, and "none" is not put in its place.
  EXPECT_EQ(std::string(line), head + "\n");
}

}  // namespace

// Unlike the dynamic user line, a null or empty group list adds no field and returns 0. A group
// already named "gwpasswd-none" is passed through and counted as 1.
TEST(SarnexLine, EpassLinesForTheFrontEnd) {
  struct epass_case {
    const char* user;
    const char* groups;
    const char* line;  // "" when refused
    int rc;
  } cases[] = {
      {"bob", nullptr, "E192.0.2.2@192.0.2.1 192.0.2.2 bob\n", 0},
      {"bob", "", "E192.0.2.2@192.0.2.1 192.0.2.2 bob\n", 0},
      {"bob", "gwpasswd-none", "E192.0.2.2@192.0.2.1 192.0.2.2 bob gwpasswd-none\n", 1},
      {"bob", "ldap-ops,ldap-dev", "E192.0.2.2@192.0.2.1 192.0.2.2 bob ldap-ops,ldap-dev\n", 2},
      {"bob staff", "ops", "", -1},  // a blank would add a field
      {"bob\r", nullptr, "", -1},
  };
  for (const auto& c : cases) {
    char line[kLine] = "";
    EXPECT_EQ(sarnex_line_epass(line, sizeof line, "192.0.2.2@192.0.2.1", "192.0.2.2", c.user, c.groups),
              c.rc)
        << c.user;
    // After a refusal the return code alone is checked, not what the buffer holds.
    if (c.rc >= 0) {
      EXPECT_STREQ(line, c.line);
    }
  }
  // Names up to the longest a login yields; groups dropped whole to fit.
  char line[kLine];
  const std::string user(SARNEX_EPASS_USER_MAX, 'u');
  EXPECT_EQ(sarnex_line_epass(line, sizeof line, "192.0.2.2@192.0.2.1", "h", user.c_str(), nullptr), 0);
  EXPECT_EQ(sarnex_line_epass(line, sizeof line, "192.0.2.2@192.0.2.1", "h", (user + "u").c_str(), nullptr),
            -1);
  std::string groups;
  // The 400 names with commas come to 3489 characters; after the 27-character head at most 353
  // groups fit, which lies between the bounds below.
  for (int i = 0; i < 400; ++i) groups += (i ? ",group" : "group") + std::to_string(i);
  LogCapture log;
  const int used = sarnex_line_epass(line, sizeof line, "192.0.2.2@192.0.2.1", "h", "bob", groups.c_str());
  EXPECT_GT(used, 100);
  EXPECT_LT(used, 400);
  EXPECT_LE(strlen(line), SARNEX_LINE_MAX + 1);
  // Groups are numbered from 0, so the last one kept is used - 1. The leading comma and trailing
  // newline show that the name is whole.
  const std::string last = ",group" + std::to_string(used - 1) + "\n";
  EXPECT_EQ(std::string(line).substr(strlen(line) - last.size()), last) << "cut after a whole group";
  EXPECT_EQ(log.count("are being used."), 1u);
  // A blank in the first field is refused like one in the user name, since it would shift the
  // fields after it.
  EXPECT_EQ(sarnex_line_epass(line, sizeof line, "192.0.2.2 x", "h", "bob", nullptr), -1);
}
