// What a query connection's peer may send: the rights its credentials give,
// the commands those rights allow, the log lines of refusals (at most one a
// minute for one user, then the count of the rest), and a restricted
// connection served as the select loop serves it.
#include "sarnex/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/log/refusal.h"
#include "sarnex/fddesc.h"
#include "tests/sarnex/daemon_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uid_t kSelf = 1001;  // the daemon's own user, when not root
constexpr gid_t kWeb = 33;     // the group that owns sarnsock
constexpr uid_t kWebUser = 33;

// Root and the daemon's own uid are decided before any group, so root keeps PEER_ALL even when no
// web group is known. For everyone else the match is against the web argument: gid 33 with
// PEER_NO_GROUP passed in is refused, although 33 is the web group in the other rows.
TEST(PeerRights, FromTheCredentials) {
  struct rights_case {
    const char* what;
    uid_t uid;
    gid_t gid;
    // Either the primary gid or any one of these may match; {5, kWeb} has the match in second
    // place, so looking at the first entry alone would fail.
    std::vector<gid_t> groups;
    gid_t web;
    uint8_t expected;
  } cases[] = {
      {"root", 0, 0, {}, kWeb, PEER_ALL},
      {"root in the web group", 0, kWeb, {}, kWeb, PEER_ALL},
      {"the daemon's own user", kSelf, 1001, {}, kWeb, PEER_ALL},
      {"the web server's user", kWebUser, kWeb, {}, kWeb, PEER_EPASS},
      {"web group as a supplementary group", 1002, 1002, {5, kWeb}, kWeb, PEER_EPASS},
      {"nobody", 65534, 65534, {}, kWeb, PEER_REFUSED},
      {"another user with other groups", 1003, 1003, {4, 5}, kWeb, PEER_REFUSED},
      {"no web group known", kWebUser, kWeb, {kWeb}, PEER_NO_GROUP, PEER_REFUSED},
      {"root with no web group known", 0, 0, {}, PEER_NO_GROUP, PEER_ALL},
  };
  for (const auto& c : cases) {
    peer_creds p;
    p.uid = c.uid;
    p.gid = c.gid;
    p.groups = c.groups;
    EXPECT_EQ(peer_rights(p, kSelf, c.web), c.expected) << c.what;
  }
}

TEST(PeerRights, CommandsEachMaySend) {
  // The explicit length 10 keeps the NUL as a tenth character; built from the bare literal, the
  // string would end at Z. PEER_ALL lets even NUL through, so this check is about rights and does
  // not judge whether a command exists.
  for (const char letter : std::string("VQAEGDRSZ\0", 10)) {
    EXPECT_TRUE(peer_may_send(PEER_ALL, letter)) << letter;
    EXPECT_EQ(peer_may_send(PEER_EPASS, letter), letter == 'E') << letter;
    EXPECT_FALSE(peer_may_send(PEER_REFUSED, letter)) << letter;
  }
}

// www-data sent 255 different letters and got 253 lines in one second:
// refusals are counted for the user, whatever the letter, with the count
// after the user's next line; other users keep lines of their own.
TEST(PeerLog, OneLineAMinuteForAUserWhateverTheLetter) {
  refusal_reset();
  LogCapture log;
  // The counter is an int because a char could never reach 256 and end the loop. Only the first
  // call, letter 01, gives a line; the other 254 are counted silently.
  for (int c = 1; c <= 255; ++c) peer_log_refused_command(kWebUser, static_cast<char>(c));
  const std::vector<std::string> first = {
      "301 Internal warning: command from user 33 not permitted (?) (01)"};
  EXPECT_EQ(log.texts(), first);
  // User 33 is still inside the silent minute here, so this line appears only if counts are kept
  // per user.
  peer_log_refused_command(1002, 'S');
  EXPECT_EQ(log.count("301 Internal warning: command from user 1002 not permitted (S) (53)"), 1u)
      << log.dump();
  log.clear();
  // Moves the refusal clock past the interval; without this, D would be counted too and nothing
  // logged. The summary then says 254, which is 255 less the one line written: D has a line of its
  // own and is not in the count.
  refusal_test_advance(REFUSAL_INTERVAL);
  peer_log_refused_command(kWebUser, 'D');
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"301 Internal warning: command from user 33 not permitted (D) (44)",
                                      "301 254 more refused attempts from user 33 were not logged"}));
  refusal_reset();
}

// Bytes outside printable ASCII show as a question mark, with the hex value beside it. The E9 case
// needs the byte taken as unsigned: sign-extended from a signed char it would print as FFFFFFE9.
TEST(PeerLog, TheLetterIsShownPrintableOnly) {
  const struct {
    char letter;
    const char* line;
  } cases[] = {
      {'S', "301 Internal warning: command from user 33 not permitted (S) (53)"},
      {'~', "301 Internal warning: command from user 33 not permitted (~) (7E)"},
      {'\x01', "301 Internal warning: command from user 33 not permitted (?) (01)"},
      {'\x7f', "301 Internal warning: command from user 33 not permitted (?) (7F)"},
      {static_cast<char>(0xe9), "301 Internal warning: command from user 33 not permitted (?) (E9)"},
  };
  for (const auto& c : cases) {
    // Every round uses user 33, so without a reset only the first letter would get its line.
    refusal_reset();
    LogCapture log;
    peer_log_refused_command(kWebUser, c.letter);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
  }
  refusal_reset();
}

// Uid and rights are written straight into the descriptor's record, so the outcome does not depend
// on which user runs the tests.
class RestrictedConnection : public DaemonTables {
 protected:
  FakeClock clock{1700000000};
  LogCapture log;
  QueryPeer peer;
  bool shut_down = false;
  // The shutdown hook is a lambda without captures, so it can reach the running fixture only
  // through this static pointer.
  static RestrictedConnection* current;

  void SetUp() override {
    DaemonTables::SetUp();
    refusal_reset();
    sarnex_policy_set(RecordingPolicy::table());
    // The peer is a member and so exists before SetUp runs; its record must be there by now, as
    // the result is used without a null check.
    fddesc* d = fddesc_find(peer.daemon_fd());
    d->peer_uid = kWebUser;
    d->rights = PEER_EPASS;
    current = this;
    command_shutdown_hook = [] { current->shut_down = true; };
  }
  void TearDown() override {
    refusal_reset();
    DaemonTables::TearDown();
  }
};
RestrictedConnection* RestrictedConnection::current = nullptr;

// The second request goes over the same connection, which shows that an answered command leaves it
// open.
TEST_F(RestrictedConnection, EpassIsAnswered) {
  EXPECT_EQ(peer.ask("E 192.0.2.7 client.example bob\n"), "Edns ftp \n");
  EXPECT_FALSE(peer.closed());
  EXPECT_EQ(peer.ask("E 192.0.2.7 client.example alice\n"), "Edns ftp \n");
}

TEST_F(RestrictedConnection, EveryOtherCommandClosesWithoutAReply) {
  const char* requests[] = {"S 0\n",
                            "S 67174401\n",
                            "D\n",
                            "R\n",
                            "G bob \n",
                            "A bob 67174401\n",
                            "V dns 192.0.2.7 c 198.51.100.9 s 67174401\n",
                            "Q dns 192.0.2.7 c 198.51.100.9 s 67174401 1 bob\n",
                            "\x01\n"};
  // Each request needs a new connection because the refusal closes the one it came on. All nine
  // come from user 33, so only the first gets a log line: the letter S expected below depends on
  // "S 0" staying at the head of the list.
  for (const char* request : requests) {
    QueryPeer p;
    fddesc* d = fddesc_find(p.daemon_fd());
    d->peer_uid = kWebUser;
    d->rights = PEER_EPASS;
    EXPECT_EQ(p.ask(request), "") << request;
    EXPECT_TRUE(p.closed()) << request;
    EXPECT_TRUE(p.client_sees_end()) << request;
  }
  EXPECT_FALSE(shut_down) << "S 0 from the web server's group must not stop the daemon";
  // The streamed message is evaluated only when the check fails, that is when there is a call, so
  // front() is never taken on an empty vector.
  EXPECT_TRUE(RecordingPolicy::calls().empty()) << RecordingPolicy::calls().front();
  EXPECT_EQ(log.count("not permitted"), 1u) << "once a minute for one user\n" << log.dump();
  EXPECT_TRUE(log.contains("301 Internal warning: command from user 33 not permitted (S) (53)"))
      << log.dump();
}

TEST_F(RestrictedConnection, ARefusedCommandAfterAnAnsweredOneInTheSameWrite) {
  // The last line is a permitted command, yet only one reply may come back: once the refusal has
  // closed the connection, the rest of the same buffer must be dropped.
  peer.send("E 192.0.2.7 client.example bob\nS 0\nE 192.0.2.7 client.example bob\n");
  peer.serve();
  EXPECT_EQ(peer.replies(), "Edns ftp \n");
  EXPECT_TRUE(peer.closed());
  EXPECT_FALSE(shut_down);
}

TEST_F(RestrictedConnection, FullRightsStillSendEverything) {
  // Only the rights change and the uid stays 33, so the stored rights decide what is served, not
  // the user number.
  fddesc_find(peer.daemon_fd())->rights = PEER_ALL;
  EXPECT_EQ(peer.ask("D\n"), "DEOF\n");
  peer.send("S 0\n");
  peer.serve();
  EXPECT_TRUE(shut_down);
}

}  // namespace
