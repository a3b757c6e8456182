// The SecurID client against the ACE/Server stand-in: sdconf.rec as its
// tool writes it (and as a damaged one reads), the client directory, the
// passcode split with its "i" report, the final "r", the overwritten input,
// the "h" report after three refusals, the node secret file, the protocol
// levels and cipher variants, and the transport: datagram counts of
// rounds and servers, replies from another sender, copies, datagrams of the
// wrong size, a late answer from the second server, and the server list.
#include "auth/mech/securid/ace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "auth/mech/securid/ace_udp.h"
#include "runtime/conf/config.h"
#include "runtime/host/hostlookup.h"
#include "runtime/host/netdb_cache.h"
#include "tests/support/ace_standin.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

const lines kServers = {"127.0.0.2", "127.0.0.3"};
// Each user draws a different answer: alice and lc are accepted, bob must give a next code
// (222222), carol must choose a new PIN, and dora is accepted through another form of reply.
const lines kUsers = {"--user", "alice:1234:567890",           "--user", "lc:abcd:567890",
                      "--user", "bob:1234:111111:next:222222", "--user", "carol:1234:333333:newpin",
                      "--user", "dora:1234:444444:bare"};

// Binary mode keeps the bytes exact for the size and content checks. A file that cannot be opened
// reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The settings under "ace.": keys, defaults, and a text longer than its
// field (the default stays).
TEST(AceSettings, KeysDefaultsAndOverlongTexts) {
  const std::string dir = test_config_dir();
  const std::string long_mark(40, 'g');
  const struct {
    std::string config;
    const char* interface;
    std::string group;
  } cases[] = {
      {"", "", "group="},
      {"ace.interface_nearest_server=192.0.2.1\nace.group_string=grp:\n", "192.0.2.1", "grp:"},
      {"interface_nearest_server=192.0.2.1\ngroup_string=grp:\nace.group=x\n", "", "group="},
      {"ace.group_string=" + long_mark + "\n", "", "group="},
      {"ace.group_string=\n", "", ""},
  };
  // The third configuration has the names without their "ace." prefix, and one prefixed name that
  // is no setting, so the defaults must remain. The last one shows that an empty group text is a
  // value of its own and does not bring back the default.
  for (const auto& c : cases) {
    replace_file(dir + "/config.cf", c.config);
    config_cache_recheck();
    ace_settings s;
    // Filling the structure with 'z' first exposes a field that the read leaves unset.
    memset(&s, 'z', sizeof s);
    ace_settings_read(&s);
    EXPECT_STREQ(s.interface_nearest_server, c.interface) << c.config;
    EXPECT_EQ(std::string(s.group_string), c.group) << c.config;
  }
  // Empties the file again and has the cache look at it, so that settings from the last case do
  // not reach later tests.
  replace_file(dir + "/config.cf", "");
  config_cache_recheck();
}

class AceClient : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  // Must stay ahead of the two paths below, whose initialisers call it; members are initialised in
  // the order of declaration.
  TempDir var;
  std::string record_path = var.file("sdconf.rec");
  std::string secret_path = var.file("securid");
  std::unique_ptr<AceStandin> server;
  ace_context ctx{};

  void SetUp() override {
    replace_file(dir + "/config.cf", "ace.interface_nearest_server=127.0.0.1\n");
    config_cache_recheck();
    setenv("VAR_ACE", var.path().c_str(), 1);
    forget_client();
  }
  void TearDown() override {
    forget_client();
    unsetenv("VAR_ACE");
  }
  // Closes the socket before the state is overwritten, since the assignment would otherwise lose
  // the descriptor. The directory choice is remembered between calls, so it is reset too and
  // VAR_ACE is looked at afresh.
  static void forget_client() {
    ace_udp_close(&ace_client_state);
    ace_client_state = ace_client{};
    ace_dir_test_reset();
  }

  // Starts the stand-in (level 3 unless args say otherwise) and writes the
  // record for it: two rounds of one second unless extra says otherwise.
  void serve(const lines& args = {}, const lines& extra = {}) {
    lines all = kUsers;
    all.insert(all.end(), args.begin(), args.end());
    server = std::make_unique<AceStandin>(kServers, all);
    // Options in extra come after these defaults and override them: extra {"-r", "1"} gives one
    // round although "-r", "2" stands first.
    lines record = {"-r", "2", "-t", "1"};
    record.insert(record.end(), extra.begin(), extra.end());
    ASSERT_EQ(server->record(record_path, record), 0);
    ASSERT_EQ(ace_read_sdconf(), 0);
  }
  // Clearing the context drops the earlier clock offset. ace_init then contacts the servers, so
  // modes that should affect initialisation have to be set between serve() and start().
  void start() {
    ctx = ace_context{};
    ASSERT_EQ(ace_init(&ctx), 0);
  }
  // Works on a copy because ace_check overwrites the passcode it is given; the caller's string can
  // be used again.
  int check(const std::string& passcode, const char* user = "alice") {
    std::string copy = passcode;
    return ace_check(copy.data(), user, &ctx);
  }
  std::string mode(const std::string& what) { return server->control("mode " + what); }
};

// ---- the record ----------------------------------------------------------------

TEST_F(AceClient, TheToolsRecordReadsBack) {
  AceStandin s(kServers, {});
  ASSERT_EQ(s.record(record_path, {"-v", "5", "-r", "4", "-t", "3", "-c", "1"}), 0);
  EXPECT_EQ(slurp(record_path).size(), ACE_SDCONF_SIZE);
  ASSERT_EQ(ace_read_sdconf(), 0);
  const ace_sdconf& c = ace_config;
  EXPECT_EQ(c.version, 5u);
  // The record holds a version, not a level: version 5 means level 2. Elsewhere in these tests
  // version 7 stands for level 3 and version 3 for level 1.
  EXPECT_EQ(aceproto_level(c.version), 2);
  EXPECT_EQ(c.rounds, 4u);
  EXPECT_EQ(c.timeout, 3u);
  EXPECT_EQ(c.variant, 1u);
  EXPECT_EQ(c.servers, 2u);
  EXPECT_EQ(c.by_name, 0u);
  EXPECT_EQ(c.port, static_cast<uint32_t>(s.port()));
  EXPECT_STREQ(c.service, "securid");
  EXPECT_STREQ(c.protocol, "udp");
  // inet_addr returns network byte order, so this also establishes that the addresses are kept in
  // that order after reading.
  EXPECT_EQ(c.addrs[0], inet_addr("127.0.0.2"));
  EXPECT_EQ(c.addrs[1], inet_addr("127.0.0.3"));
  // The file is scrambled: no field shows in it.
  EXPECT_EQ(slurp(record_path).find("securid"), std::string::npos);
}

TEST_F(AceClient, DamagedRecords) {
  // Values out of range are brought into range and the read succeeds: nine servers become four,
  // zero rounds become one. A bad service name or cipher variant gives 3 instead, yet the other
  // fields are still filled in, which is why those cases list 2, 3 and 5 as well.
  struct record_case {
    const char* what;
    lines extra;
    int result;
    uint32_t servers, rounds, timeout;
  } cases[] = {
      {"nine servers are four", {"-N", "9"}, 0, 4, 3, 5},
      {"rounds and time-out bounded", {"-r", "50", "-t", "1000"}, 0, 2, ACE_MAX_ROUNDS, ACE_MAX_TIMEOUT},
      {"no rounds, no time-out", {"-r", "0", "-t", "0"}, 0, 2, 1, 1},
      {"service with a slash", {"-s", "../securid"}, 3, 2, 3, 5},
      {"service ..", {"-s", ".."}, 3, 2, 3, 5},
      {"service .", {"-s", "."}, 3, 2, 3, 5},
      {"empty service", {"-s", ""}, 3, 2, 3, 5},
      {"unknown cipher variant", {"-c", "2"}, 3, 2, 3, 5},
  };
  for (const auto& c : cases) {
    // Options go before the server addresses. Cases without -r or -t get the tool's own values, 3
    // rounds and 5 seconds.
    lines args = {"-o", record_path, "-p", "5500"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), kServers.begin(), kServers.end());
    ASSERT_EQ(mksdconf(args), 0) << c.what;
    EXPECT_EQ(ace_read_sdconf(), c.result) << c.what;
    EXPECT_EQ(ace_config.servers, c.servers) << c.what;
    EXPECT_EQ(ace_config.rounds, c.rounds) << c.what;
    EXPECT_EQ(ace_config.timeout, c.timeout) << c.what;
  }
  // A short or empty file reads (its missing fields are zero); none at all
  // is 2.
  const std::string whole = slurp(record_path);
  // At 0 bytes the server count is missing and reads as 0; at 40 bytes it is already present and
  // reads as 2. The return value is left unchecked here.
  for (size_t size : {size_t{0}, size_t{40}, ACE_SDCONF_SIZE - 1}) {
    write_file(record_path, whole.substr(0, size));
    ace_read_sdconf();
    EXPECT_EQ(ace_config.servers, size > 8 ? 2u : 0u) << size;
  }
  retire_file(record_path);
  EXPECT_EQ(ace_read_sdconf(), 2);
}

TEST_F(AceClient, TheRecordIsAlsoFoundInTheConfigurationDirectory) {
  AceStandin s(kServers, {});
  // The round counts mark which file was read: 7 for the configuration directory, 6 for the client
  // directory. With both present the client directory wins.
  ASSERT_EQ(s.record(dir + "/sdconf.rec", {"-r", "7"}), 0);
  EXPECT_EQ(ace_read_sdconf(), 0);
  EXPECT_EQ(ace_config.rounds, 7u);
  ASSERT_EQ(s.record(record_path, {"-r", "6"}), 0);
  EXPECT_EQ(ace_read_sdconf(), 0);
  EXPECT_EQ(ace_config.rounds, 6u);
  retire_file(dir + "/sdconf.rec");
}

TEST_F(AceClient, ClientDirectories) {
  // The expected fallback depends on the machine: /var/ace/ if it exists and can be searched,
  // otherwise the configuration directory.
  const std::string fallback = access("/var/ace/", X_OK) == 0 ? "/var/ace/" : dir + "/";
  struct dir_case {
    std::string var, expected;
  } cases[] = {
      {var.path(), var.path() + "/"},
      {var.path() + "/", var.path() + "/"},
      {var.path() + "/none", fallback},
  };
  // The result ends in exactly one slash whether or not the variable had one, and a directory that
  // does not exist is passed over for the fallback.
  for (const auto& c : cases) {
    setenv("VAR_ACE", c.var.c_str(), 1);
    ace_dir_test_reset();
    EXPECT_EQ(ace_dir(), c.expected) << c.var;
  }
  unsetenv("VAR_ACE");
  ace_dir_test_reset();
  EXPECT_EQ(ace_dir(), fallback);

  TempDir usr, cvt;
  setenv("VAR_ACE", var.path().c_str(), 1);
  setenv("USR_ACE", usr.path().c_str(), 1);
  // A CVT_ACE directory that does not exist yields an empty string, with no fallback, unlike the
  // client directory.
  setenv("CVT_ACE", (cvt.path() + "/none").c_str(), 1);
  ace_dir_test_reset();
  EXPECT_EQ(ace_usr_dir(), usr.path() + "/");
  EXPECT_STREQ(ace_cvt_dir(), "");
  char buf[512];
  EXPECT_EQ(std::string(ace_file_path("sdconf.rec", buf, sizeof buf)), var.path() + "/sdconf.rec");
  // The file name decides the directory: the .rec files here come from the client directory,
  // acesyncd from the USR_ACE one. An unknown name gives null, and so does a buffer of 8 bytes,
  // too small for the path.
  EXPECT_EQ(std::string(ace_file_path("server.rec", buf, sizeof buf)), var.path() + "/server.rec");
  EXPECT_EQ(std::string(ace_file_path("acesyncd", buf, sizeof buf)), usr.path() + "/acesyncd");
  EXPECT_EQ(ace_file_path("passwd", buf, sizeof buf), nullptr);
  EXPECT_EQ(ace_file_path("sdconf.rec", buf, 8), nullptr);
  setenv("CVT_ACE", cvt.path().c_str(), 1);
  unsetenv("USR_ACE");
  ace_dir_test_reset();
  EXPECT_EQ(std::string(ace_file_path("user.rec", buf, sizeof buf)), cvt.path() + "/user.rec");
  EXPECT_STREQ(ace_usr_dir(), "/usr/ace/");
  unsetenv("CVT_ACE");
}

// ---- passcode checks ---------------------------------------------------------------

TEST_F(AceClient, PasscodeSplitting) {
  serve();
  start();
  // A separator is optional, as "1234567890" is accepted too. The refusals differ: a wrong but
  // well-formed code reaches the server as an "e" check, while PINs of 3 or 9 characters, codes of
  // 3 or 17, and an empty passcode cause only an "i" report.
  struct split_case {
    const char* passcode;
    const char* user;
    int result;
    const char* event;  // what the stand-in saw: "e", "i" or "" for nothing
  } cases[] = {
      {"1234 567890", "alice", 0, "e"},       {"1234\t567890", "alice", 0, "e"},
      {"1234\\567890", "alice", 0, "e"},      {"1234/567890", "alice", 0, "e"},
      {"1234;567890", "alice", 0, "e"},       {"1234:567890", "alice", 0, "e"},
      {"1234,567890", "alice", 0, "e"},       {"1234567890", "alice", 0, "e"},
      {"ABCD 567890", "lc", 0, "e"},          {"1234 567891", "alice", 1, "e"},
      {"123 567890", "alice", 1, "i"},        {"123456789 567890", "alice", 1, "i"},
      {"1234 567", "alice", 1, "i"},          {"1234 12345678901234567", "alice", 1, "i"},
      {"12345678901234567", "alice", 1, "i"}, {"", "alice", 1, "i"},
  };
  for (const auto& c : cases) {
    server->control("reset");
    EXPECT_EQ(check(c.passcode, c.user), c.result) << c.passcode;
    const lines seen = server->handled();
    ASSERT_EQ(seen.size(), 1u) << c.passcode << "\n" << testing::PrintToString(seen);
    EXPECT_EQ(seen[0].substr(0, 1), c.event) << c.passcode << ": " << seen[0];
    if (*c.event == 'i') {
      EXPECT_EQ(seen[0], "i code=4");
    }
  }
}

TEST_F(AceClient, TheInputIsOverwritten) {
  serve();
  start();
  struct overwrite_case {
    // The mark "SecurID PASSCODE" is cut to the length of the input: 11 characters leave "SecurID
    // PAS" and 4 leave "Secu". An input of 21 characters holds all 16 of the mark followed by five
    // zero bytes.
    std::string passcode, after;
  } cases[] = {
      {"1234 567890", "SecurID PAS"},
      {"1234 567890r", "SecurID PASS"},
      {"12 3", "Secu"},
      {"1234 5678901234567890", "SecurID PASSCODE"},
  };
  for (const auto& c : cases) {
    std::string text = c.passcode;
    // Calls ace_check directly, because the fixture's check() would pass a copy and leave this
    // text untouched.
    ace_check(text.data(), "alice", &ctx);
    EXPECT_EQ(text.size(), c.passcode.size());
    EXPECT_EQ(std::string(text.c_str()), c.after) << c.passcode;
    // What is longer than the mark is wiped.
    EXPECT_EQ(text.find_first_not_of('\0', c.after.size()), std::string::npos) << c.passcode;
    EXPECT_EQ(text.find("567890"), std::string::npos);
  }
}

TEST_F(AceClient, AFinalRIsRemovedAndSentAsAFlagBelowLevel3) {
  for (const char* version : {"7", "5", "3"}) {
    forget_client();
    serve({"--version", version}, {"-v", version});
    start();
    EXPECT_EQ(check("1234 567890R"), 0) << version;
    const lines seen = server->handled("e");
    ASSERT_EQ(seen.size(), 1u);
    // The check succeeds at every level, so the R is not taken as part of the code. Only the flag
    // differs: retry=0 for version 7, retry=1 for versions 5 and 3.
    EXPECT_NE(seen[0].find(std::string(" retry=") + (*version == '7' ? "0" : "1")), std::string::npos)
        << seen[0];
    retire_file(secret_path);
  }
}

TEST_F(AceClient, ThreeRefusalsMakeOneAttemptsReport) {
  serve();
  start();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(check("1234 00000" + std::to_string(i)), 1);
  EXPECT_TRUE(server->handled("h").empty());
  EXPECT_EQ(check("1234 000009"), 1);
  const lines reports = server->handled("h");
  ASSERT_EQ(reports.size(), 1u);
  // Three slots of 24 bytes, each a refused attempt of its own.
  const std::string slots = reports[0].substr(strlen("h slots="));
  // The slots are printed in hex, two digits a byte, so three slots of 24 bytes make 144
  // characters.
  ASSERT_EQ(slots.size(), 3 * 2 * ACE_ATTEMPT_SLOT_SIZE);
  const std::string zero(2 * ACE_ATTEMPT_SLOT_SIZE, '0');
  for (int i = 0; i < 3; ++i) EXPECT_NE(slots.substr(i * zero.size(), zero.size()), zero);
  EXPECT_NE(slots.substr(0, zero.size()), slots.substr(zero.size(), zero.size()));
  // The fourth starts a new count; a malformed passcode is no attempt.
  EXPECT_EQ(check("1234 000010"), 1);
  EXPECT_EQ(check("12 3"), 1);
  EXPECT_EQ(server->handled("h").size(), 1u);
  // Two more checks were refused since the report, but only the well-formed one counts. The count
  // of 1 also shows that the report started it again from zero.
  EXPECT_EQ(ace_client_state.attempts, 1);
}

// ---- node secret -------------------------------------------------------------

TEST_F(AceClient, TheFirstAcceptedCheckWritesTheNodeSecret) {
  serve();
  start();
  uint8_t secret[ACE_NODE_SECRET_SIZE];
  // A result of 1 means there is no usable secret, the normal state before the first answer from
  // the server.
  EXPECT_EQ(ace_read_node_secret(secret), 1);
  EXPECT_EQ(check("1234 567890"), 0);
  struct stat sb {};
  ASSERT_EQ(stat(secret_path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, 512);
  EXPECT_EQ(sb.st_mode & 07777, 0400u);
  EXPECT_EQ(ace_read_node_secret(secret), 0);
  EXPECT_EQ(check("1234 567890"), 0);
  // The first check goes out unsealed and brings the secret back (sealed=0, issued=1); the second
  // is sealed with it and needs no other (sealed=1, issued=0).
  EXPECT_EQ(server->handled("e"), (lines{"e user=alice sealed=0 retry=0 stamped=1 result=0 issued=1",
                                         "e user=alice sealed=1 retry=0 stamped=1 result=0 issued=0"}));
  // The secret is scrambled in its file.
  const std::string image = slurp(secret_path);
  EXPECT_EQ(image.find(std::string(reinterpret_cast<char*>(secret), sizeof secret)), std::string::npos);
}

TEST_F(AceClient, ASecretFileOfTheWrongSizeCountsAsMissing) {
  // One byte below and one above the 512 bytes of a valid file, so that neither a shorter nor a
  // longer file is accepted.
  for (size_t size : {size_t{511}, size_t{513}}) {
    forget_client();
    serve();
    start();
    write_file(secret_path, std::string(size, 'x'));
    uint8_t secret[ACE_NODE_SECRET_SIZE];
    EXPECT_EQ(ace_read_node_secret(secret), 1) << size;
    EXPECT_EQ(check("1234 567890"), 0) << size;
    // sealed=0 shows that the contents of the bad file were not used; the server then issues a
    // secret, which replaces the file with one of 512 bytes.
    EXPECT_EQ(server->handled("e"), lines{"e user=alice sealed=0 retry=0 stamped=1 result=0 issued=1"});
    EXPECT_EQ(slurp(secret_path).size(), 512u);
    EXPECT_EQ(ace_read_node_secret(secret), 0);
    retire_file(secret_path);
  }
}

TEST_F(AceClient, ASecretThatCannotBeWrittenIsWarnedAbout) {
  serve({"--version", "5"}, {"-v", "5"});
  start();
  // A directory in place of the file makes the write fail whatever the user's rights, even for
  // root.
  ASSERT_EQ(mkdir(secret_path.c_str(), 0700), 0);
  LogCapture log;
  EXPECT_EQ(check("1234 567890"), 0);
  EXPECT_EQ(
      log.count("343 ACE Warning: put_node_secret() cannot write to  service file " + secret_path + ": "), 1u)
      << log.dump();
  // Without a secret, a level-2 next code is sealed under the passcode's
  // key.  (The server refuses an unsealed check from a client it sent a
  // secret to, until it forgets that.)
  server->control("forget");
  EXPECT_EQ(check("1234 111111", "bob"), 2);
  EXPECT_EQ(ace_next_code("222222", &ctx), 0);
  EXPECT_EQ(server->handled("b"), lines{"b user=bob stamped=0 result=0"});
  rmdir(secret_path.c_str());
}

TEST_F(AceClient, Level3NeedsTheSecretForNextCodeAndNewPin) {
  serve();
  start();
  // The secret that came with the answer cannot be kept: nothing follows.
  ASSERT_EQ(mkdir(secret_path.c_str(), 0700), 0);
  EXPECT_EQ(check("1234 111111", "bob"), 2);
  EXPECT_EQ(ace_next_code("222222", &ctx), 1);
  EXPECT_EQ(ace_new_pin("5678", 0, &ctx), ACE_PIN_FAILED);
  EXPECT_TRUE(server->handled("b").empty());
  EXPECT_TRUE(server->handled("a").empty());
  rmdir(secret_path.c_str());
  // With the directory gone the file can be written, but the server has already issued its secret.
  // Once it forgets that, the next check brings a new one, and the next code goes through with
  // stamped=1, where level 2 without a secret sent stamped=0.
  server->control("forget");
  EXPECT_EQ(check("1234 111111", "bob"), 2);
  EXPECT_EQ(ace_next_code("222222", &ctx), 0);
  EXPECT_EQ(server->handled("b"), lines{"b user=bob stamped=1 result=0"});
}

// ---- answers and levels -----------------------------------------------------

TEST_F(AceClient, AnswersAtEachLevelAndVariant) {
  // The pairs cover all three levels and both cipher variants, though not every combination of the
  // two.
  struct level_case {
    const char* version;
    const char* variant;
  } cases[] = {{"7", "0"}, {"7", "1"}, {"5", "0"}, {"3", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("version ") + c.version + " variant " + c.variant);
    forget_client();
    retire_file(secret_path);
    serve({"--version", c.version, "--variant", c.variant}, {"-v", c.version, "-c", c.variant});
    start();
    EXPECT_EQ(check("1234 567890"), ACE_CHECK_ACCEPTED);
    EXPECT_EQ(check("1234 567890"), ACE_CHECK_ACCEPTED);  // sealed under the new secret
    EXPECT_EQ(check("1234 333333", "carol"), ACE_CHECK_NEW_PIN);
    EXPECT_STREQ(ctx.system_pin, "8642");
    EXPECT_EQ(ctx.pin_min, 4);
    EXPECT_EQ(ctx.pin_max, 8);
    // Shorter than the minimum of 4 that the server has just announced. The failure does not end
    // the exchange: the call below still sets a PIN without another check.
    EXPECT_EQ(ace_new_pin("12", 0, &ctx), ACE_PIN_FAILED);
    EXPECT_EQ(ace_new_pin("", 1, &ctx), ACE_PIN_SET);
    EXPECT_EQ(check("1234 333333", "carol"), ACE_CHECK_NEW_PIN);
    EXPECT_EQ(ace_new_pin("5678", 0, &ctx), ACE_PIN_SET);
    // Uses the new PIN 5678 with the same code, which shows that the server has taken the change
    // and now accepts carol outright.
    EXPECT_EQ(check("5678 333333", "carol"), ACE_CHECK_ACCEPTED);
    EXPECT_EQ(check("1234 111111", "bob"), ACE_CHECK_NEXT_CODE);
    EXPECT_EQ(ace_next_code("222223", &ctx), 1);
    // A wrong next code ends the attempt, so bob has to pass a new check before the right one can
    // be given.
    EXPECT_EQ(check("1234 111111", "bob"), ACE_CHECK_NEXT_CODE);
    EXPECT_EQ(ace_next_code("222222", &ctx), 0);
    EXPECT_EQ(check("1234 444444", "dora"), ACE_CHECK_ACCEPTED);  // 17
    // A PIN is never cut to fit its field.
    EXPECT_EQ(ace_new_pin("12345678901234567", 0, &ctx), ACE_PIN_FAILED);
  }
}

TEST_F(AceClient, RepliesThatDoNotCheckAreRefusals) {
  struct bad_case {
    const char* version;
    const char* fault;
    int result;
  } cases[] = {
      {"7", "corrupt 1", 1},  {"5", "corrupt 1", 1},  {"7", "badcheck 1", 1},
      {"5", "badcheck 1", 1}, {"3", "badcheck 1", 0},  // level 1 has no reply check
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.fault);
    forget_client();
    retire_file(secret_path);
    serve({"--version", c.version}, {"-v", c.version});
    start();
    // A good check comes first, so that the node secret is in place and the faults below fall on
    // later replies alone.
    EXPECT_EQ(check("1234 567890"), 0);
    mode(c.fault);
    EXPECT_EQ(check("1234 567890"), c.result);
    // The fault must cover this reply as well: where it is noticed, carol's new-PIN answer turns
    // into a plain refusal, and at level 1 it comes through unchanged.
    EXPECT_EQ(check("1234 333333", "carol"), c.result ? 1 : ACE_CHECK_NEW_PIN);
  }
}

TEST_F(AceClient, TheServersClockIsKeptAsAnOffset) {
  serve();
  // Has to precede start(), because the client learns the server's clock during initialisation.
  // The 5 seconds of tolerance below allow for the time the test itself takes.
  mode("skew 7200");
  start();
  const time_t now = time(nullptr);
  EXPECT_NEAR(static_cast<double>(ace_server_time(&ctx)), static_cast<double>(now + 7200), 5);
  EXPECT_NE(ctx.time_offset, 0);
  // One "g" only: later times come from the offset, and the key's time
  // step is the server's.
  EXPECT_EQ(check("1234 567890"), 0);
  EXPECT_EQ(server->handled("g").size(), 1u);
}

// ---- transport ---------------------------------------------------------------

TEST_F(AceClient, RoundsTimesServersDatagrams) {
  serve();
  start();
  // Initialisation has sent one datagram to each server, which is the base for the counts below.
  // The list has four places, and the two without a server stay 0.
  ASSERT_EQ(server->wait_counts({1, 1}), (std::vector<unsigned>{1, 1, 0, 0}));
  LogCapture log;
  // Server time, attempts and error reports go to both servers, round after
  // round; each round waits its whole time-out.
  mode("silent -1");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ace_report_error(4), ACE_NO_ANSWER);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::seconds(2));
  // Two rounds with one datagram per server in each bring the counts from 1 to 3, and two
  // time-outs of one second explain the wait of at least 2 seconds.
  EXPECT_EQ(server->wait_counts({3, 3}), (std::vector<unsigned>{3, 3, 0, 0}));
  EXPECT_EQ(
      log.count("343 ACE Warning: no response received from ACE/Server on 127.0.0.2. Try running 'ping' to "
                "see if it is reachable. Check that 127.0.0.1 is the address of the interface nearest to "
                "the ACE/Server. If not, then set 'ace.interface_nearest_server'"),
      1u)
      << log.dump();

  // A passcode check without a node secret goes to the server that
  // answered last, only.
  EXPECT_EQ(check("1234 567890"), 1);
  // Two rounds again, but to server 0 alone: its count rises from 3 to 5 while the other stays at
  // 3.
  EXPECT_EQ(server->wait_counts({5, 3}), (std::vector<unsigned>{5, 3, 0, 0}));
}

TEST_F(AceClient, TheServerThatAnsweredLastGetsTheNextRequest) {
  serve();
  // Set before start(), so that initialisation is answered by server 1 and the client makes that
  // one its current server.
  mode("mute 0");
  start();
  EXPECT_EQ(ace_client_state.current_server, 1);
  EXPECT_EQ(check("1234 567890"), 0);  // no secret yet: to server 1 alone
  EXPECT_TRUE(server->events("0 e").empty());
  EXPECT_EQ(server->events("1 e").size(), 1u);
}

TEST_F(AceClient, OnlyReplyDatagramsFromTheServersAreTaken) {
  serve();
  start();
  // Fetches the node secret first, which the new-PIN request further down needs at this level.
  EXPECT_EQ(check("1234 567890"), 0);
  // Each mode puts another datagram in front of the real reply: a decoy
  // from another port, a 123- or 125-byte one, or the last reply again.
  struct fault_case {
    const char* fault;
    // Five requests follow, each with one reply, hence 5 extra datagrams. A copy needs an earlier
    // reply to repeat, and the first after the reset has none, hence 4.
    size_t sent;  // datagrams put in front of a reply
  } cases[] = {{"foreign 1", 5}, {"size 123", 5}, {"size 125", 5}, {"dup 1", 4}};
  for (const auto& [fault, sent] : cases) {
    SCOPED_TRACE(fault);
    server->control("reset");
    // Silences the second server, so that all replies, and the datagrams put in front of them,
    // come from server 0, whose events are counted.
    mode("mute 1");
    mode(fault);
    // With no offset stored, the next call for the server's time has to ask the server again
    // instead of computing it.
    ctx.time_offset = 0;
    const time_t now = time(nullptr);
    EXPECT_NEAR(static_cast<double>(ace_server_time(&ctx)), static_cast<double>(now), 5);
    EXPECT_EQ(ace_report_error(4), ACE_REPORTED);
    EXPECT_EQ(check("1234 567890"), 0);
    EXPECT_EQ(check("1234 333333", "carol"), ACE_CHECK_NEW_PIN);
    EXPECT_EQ(ace_new_pin("", 1, &ctx), ACE_PIN_SET);
    EXPECT_EQ(server->events("0 sent-").size(), sent);
  }
}

TEST_F(AceClient, ALateAnswerOfTheSecondServerIsDrained) {
  serve();
  start();
  // Nothing else is on its way to the client: the stand-in has answered
  // both copies, and the client's socket is empty.
  ASSERT_EQ(server->wait_counts({1, 1}), (std::vector<unsigned>{1, 1, 0, 0}));
  uint8_t buf[256];
  // Reads without blocking until nothing is left, so that a datagram found later can only come
  // from the requests below.
  while (recv(ace_client_state.sock, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
  mode("late 100");
  ctx.time_offset = 0;
  ASSERT_GT(ace_server_time(&ctx), 0);
  // The second server's late (and different) answer is waiting.
  pollfd p{ace_client_state.sock, POLLIN, 0};
  // Waits up to 10 seconds until the late datagram can be read, but leaves it in the socket, where
  // the next request finds it ahead of its own reply and must not take it for the answer.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(ace_report_error(4), ACE_REPORTED);
}

TEST_F(AceClient, ServerLists) {
  serve();
  LogCapture log;
  struct list_case {
    const char* what;
    lines record;
    const char* warning;
  } cases[] = {
      {"no servers", {"-N", "0"}, "343 ACE Warning: Unable to locate ACE/Server host: "},
      {"unknown service",
       {"-n", "-s", "nosuch"},
       "343 ACE Warning: Unable to locate nosuch/udp in the Unix services file.: "},
  };
  for (const auto& c : cases) {
    log.clear();
    lines args = {"-o", record_path};
    args.insert(args.end(), c.record.begin(), c.record.end());
    args.insert(args.end(), kServers.begin(), kServers.end());
    ASSERT_EQ(mksdconf(args), 0);
    // The record itself reads without error; the missing server or service comes to light only in
    // ace_init.
    ASSERT_EQ(ace_read_sdconf(), 0);
    ctx = ace_context{};
    EXPECT_EQ(ace_init(&ctx), 1) << c.what;
    EXPECT_EQ(log.count(c.warning), 1u) << c.what << "\n" << log.dump();
    // No time-out was reported, so the failure is put down to the server list and not to silent
    // servers.
    EXPECT_EQ(log.count("no response"), 0u) << c.what;
  }
  // By name: a name that does not resolve ends the list.
  log.clear();
  // With -n the record holds server names to be looked up instead of addresses. The .invalid
  // domain is reserved and never resolves, so the outcome does not depend on the network.
  ASSERT_EQ(mksdconf({"-o", record_path, "-n", "-r", "1", "-t", "1", "127.0.0.2", "no-such-host.invalid"}),
            0);
  ASSERT_EQ(ace_read_sdconf(), 0);
  ctx = ace_context{};
  EXPECT_EQ(ace_init(&ctx), 1);
  EXPECT_EQ(log.count("343 ACE Warning: Unable to resolve ACE/Server name <no-such-host.invalid>: "), 1u)
      << log.dump();
}

TEST_F(AceClient, ByNameTheSecuridServiceIsPort5500) {
  // Port 5500 on a loopback address of this test's own.
  std::unique_ptr<AceStandin> named;
  std::string address;
  for (int i = 0; i < 20 && !named; ++i) {
    address = "127.55." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(10 + i);
    try {
      named = std::make_unique<AceStandin>(lines{address},
                                           lines{"--port", "5500", "--user", "alice:1234:567890"});
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(named) << "no loopback address with port 5500 free";
  ASSERT_EQ(mksdconf({"-o", record_path, "-n", "-p", "1", address}), 0);
  ASSERT_EQ(ace_read_sdconf(), 0);
  start();
  EXPECT_EQ(check("1234 567890"), 0);
  EXPECT_EQ(named->handled("e").size(), 1u);
}

TEST_F(AceClient, ALocalHostOfSeveralAddressesIsNamedInTheWarning) {
  TempDir hosts;
  // Gives one name two addresses. The "multi on" line below makes the resolver return both instead
  // of the first alone.
  write_file(hosts.file("hosts"), "127.0.0.1 twohomed\n127.0.0.4 twohomed\n");
  write_file(hosts.file("host.conf"), "order hosts\nmulti on\n");
  hosts_set_paths(hosts.file("hosts").c_str(), hosts.file("host.conf").c_str());
  // Drops lookups made with the previous files, which would otherwise still be answered from the
  // cache.
  netdb_cache_reset();
  replace_file(dir + "/config.cf", "ace.interface_nearest_server=twohomed\n");
  config_cache_recheck();
  // A single round keeps the wait for the silent servers to one time-out of one second.
  serve({}, {"-r", "1"});
  mode("silent -1");
  LogCapture log;
  ctx = ace_context{};
  EXPECT_EQ(ace_init(&ctx), 1);
  EXPECT_TRUE(ace_client_state.multiple_addresses);
  EXPECT_EQ(
      log.count("343 ACE Warning: no response received from ACE/Server on 127.0.0.2. Multiple addresses were "
                "found for the local host. Is 127.0.0.1 the address of the interface nearest to the "
                "ACE/Server? If not, then set 'ace.interface_nearest_server'"),
      1u)
      << log.dump();
  // Null brings back the usual paths before the temporary directory goes away, and the second
  // reset removes the test's own entries from the cache.
  hosts_set_paths(nullptr, nullptr);
  netdb_cache_reset();
}

TEST_F(AceClient, PinRules) {
  // Fills in the limits by hand, as the rules are checked without a server. With 4 to 6 allowed,
  // "123" is one too short and "abcdefg" one too long.
  ctx.pin_min = 4;
  ctx.pin_max = 6;
  struct pin_case {
    int letters;
    const char* pin;
    int result;
    const char* printed;
  } cases[] = {
      {1, "ab12", 1, ""},
      {1, "ab-1", 0, "\n\nPIN must contain only alphanumeric characters\n"},
      {0, "12a4", 0, "\n\nPIN must contain only numeric characters\n"},
      {0, "123", 0, "\n\nPIN must have between 4 and 6 digits\n"},
      {1, "abcdefg", 0, "\n\nPIN must have between 4 and 6 characters\n"},
  };
  for (const auto& c : cases) {
    // The flag selects both the permitted characters and the wording: length errors speak of
    // "characters" when letters are allowed and of "digits" when not.
    ctx.pin_letters = static_cast<uint8_t>(c.letters);
    // Captures each case separately, so that a PIN that passes is also shown to print nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ace_pin_check(c.pin, &ctx), c.result) << c.pin;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.pin;
  }
}

}  // namespace
