// The query protocol of the running daemon: the replies of every command
// letter, framing (split requests, pipelined requests, over-long lines),
// connection ids, a client that stops reading, and the signals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/lab/lab.h"
#include "tests/lab/sarnex_lab.h"
#include "tests/support/pattern.h"

namespace {

using strings = std::vector<std::string>;

// The part of a request between service and id: address pair and name of the source, then the same
// for the destination.
const std::string kCall = "192.0.2.7@192.0.2.1 client.example 198.51.100.9@198.51.100.1 server.example";

// The tail goes between the id and the newline, so verify("smtp", 67174401, " 1") ends in
// "67174401 1\n".
std::string verify(const std::string& service, uint32_t id, const std::string& tail = "") {
  return "V" + service + " " + kCall + " " + std::to_string(id) + tail + "\n";
}

// Every call of the tests comes from client.example (192.0.2.7) and goes
// to server.example (198.51.100.9); alice is in the groups staff and web.
const char kRules[] =
    "<> 0.0.0.0 allow 0.0.0.0 (dns noauth)\n"
    "<> 0.0.0.0 allow 0.0.0.0 (ftp noauth)\n"
    "<> 192.0.2.7 allow 198.51.100.9 (telnet noauth user=[alice])\n"
    "<> 192.0.2.0&8 allow 0.0.0.0 (http auth=[e-pass,gwpasswd] group=[web])\n"
    "<> 0.0.0.0 deny 198.51.100.9 (nntp)\n";

// Every test gets a daemon of its own, so connections registered by one test never show up in the
// listing of another.
class SarnexProtocol : public ::testing::Test {
 protected:
  SarnexLab lab;
  void SetUp() override {
    // The rules and the user files are written before start(), so the daemon has them from its
    // first request on.
    lab.rules(kRules);
    lab.env.write_config("alice:xxxxxxxxxxxxx:100:200:Alice:\n", "gwpasswd");
    // alice belongs to staff through the group number 200 in her gwpasswd entry and to web through
    // the member list here.
    lab.env.write_config("staff:x:200:\nweb:x:201:alice\n", "gwgroup");
    ASSERT_TRUE(lab.start());
  }
};

// All exchanges run in order on one connection, and later ones depend on what earlier ones
// registered. Id 67174404, for example, is registered by the telnet request, accepted for alice by
// the first "A", listed by "D", and refused with ".reloaded" once "R" has been sent. Moving or
// removing an exchange changes the replies and log lines expected after it.
TEST_F(SarnexProtocol, RepliesOfEveryCommand) {
  QueryClient c(lab.sarnsock());
  ASSERT_TRUE(c.connected());
  struct exchange {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {verify("dns", 67174400), "VOK dns noauth .v300\n"},
      {verify("smtp", 67174401, " 1"), "VNO\n"},
      {verify("nntp", 67174405, " 1"), "VNO\n"},
      {"Qftp " + kCall + " 3000000000 1\n", "QOK ftp noauth .v300\n"},
      {"Qsmtp " + kCall + " 67174402\n", "QNO\n"},
      {"Qhttp " + kCall + " 67174406 0 alice\n", "QOK .auth .v300\n"},
      {"Vdns 192.0.2.8 other.example *+ server.example 67174403\n", "VOK\n"},
      {verify("telnet", 67174404), "VOK .auth .v300\n"},
      {"Galice \n", "GOK staff web\n"},
      {"Galice\n", "GNO\n"},
      {"Gmallory \n", "GNO\n"},
      {"Aalice 67108863\n", "ANO\n"},
      {"Aalice 67174499\n", "ANO\n"},
      {"Aalice 67174404\n", "AOK telnet noauth .auth\n"},
      {"Aalice 67174400\n", "AOK dns noauth .auth\n"},
      {"E192.0.2.7\n", "ENO\n"},
      {"E192.0.2.7 client.example alice\n", "Ehttp \n"},
      {"E192.0.2.7 client.example mallory\n", "ENO\n"},
      {"E198.51.100.9 server.example alice\n", "E\n"},
      {"D\n",
       "Dtelnet client.example server.example 67174404 #\n"
       "Ddns other.example server.example 67174403 #\n"
       "Dftp client.example server.example 3000000000 #\n"
       "Ddns client.example server.example 67174400 #\n"
       "DEOF\n"},
      {"S 4000000000\n", "SOK\n"},
      {"S 67174403\n", "SOK\n"},
      // A reload takes the rules from every connection.
      {"R\n", "ROK\n"},
      {"Aalice 67174404\n", "ANO .reloaded\n"},
  };
  for (const auto& x : exchanges) {
    ASSERT_TRUE(c.send(x.request));
    std::string got;
    for (;;) {
      const std::string line = c.line();
      got += line;
      // Only the listing has several lines. Reading goes on while lines start with "D" and stops
      // at "DEOF"; any other reply is complete after one line, and an empty line means that
      // nothing more came.
      if (line.empty() || line[0] != 'D' || line == "DEOF\n") break;
    }
    // The reply is matched as a pattern because the last field of a listing line has no fixed
    // value.
    EXPECT_TRUE(pattern_match(got, x.reply)) << x.request << "-> " << got;
  }
  const strings expected_log = {
      "201 smtp[67174401]: access denied for client.example to server.example [default rule] [no rules "
      "found]",
      "201 nntp[67174405]: access denied for client.example to server.example [rule line 5] [explicit deny "
      "rule]",
      "105 ftp[3000000000]: connection for client.example to server.example [rule line 2] [no auth required]",
      "105 dns[67174403]: connection for other.example to server.example [default rule]",
      "105 telnet[67174404]: connection for client.example to server.example [default rule] [pending user "
      "identification]",
      "105 telnet[67174404]: connection for client.example to server.example [rule line 3]",
      "105 dns[67174400]: connection for client.example to server.example [rule line 1] [no auth required]",
      "105 dns[67174400]: connection for client.example to server.example [rule line 1]",
      "301 Internal warning: bad pid in authorize (67108863): alice 67108863",
      "301 Internal warning: can't find connection in authorize (67174499)",
      "301 Internal warning: bad epass-find command (192.0.2.7)",
      "103 dns[67174403]: closing connection (killed by operator)",
      "109 re-reading gwpasswd configuration file",
      "104 re-read of new config file successful (gateway.cf)",
      "343 sarnex Warning: rule database reload caused connection to be denied",
  };
  const strings log = lab.log();
  // The order of the records is not checked, but each must occur exactly once, so a record logged
  // twice fails as well.
  for (const auto& line : expected_log) EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
  // The two are smtp 67174401 and nntp 67174405. The "Q" request for smtp with id 67174402 has no
  // trailing " 1" and leaves no record.
  EXPECT_EQ(lab.log_with("access denied").size(), 2u) << "a silent query refusal is not logged";
  // Six records for four connections: one each for ftp and dns 67174403, and two each for telnet
  // 67174404 and dns 67174400, since a successful "A" logs the connection again.
  EXPECT_EQ(lab.log_with("105 ").size(), 6u) << "a query without record mode registers nothing";
}

TEST_F(SarnexProtocol, FramingOfRequests) {
  // Split over several writes: answered once the newline is there.
  QueryClient c(lab.sarnsock());
  const std::string line = verify("dns", 67174400, " 1");
  // The request goes out in pieces of 9 bytes. After each piece but the last, which carries the
  // newline, a short wait shows that no reply comes early.
  for (size_t at = 0; at < line.size(); at += 9) {
    ASSERT_TRUE(c.send(line.substr(at, 9)));
    if (at + 9 < line.size()) {
      EXPECT_EQ(c.line(50ms), "") << "answered before its newline";
    }
  }
  EXPECT_EQ(c.line(), "VOK dns noauth .v300\n");
  // "\r\n" is the same as "\n".
  EXPECT_EQ(c.ask("Galice \r\n"), "GOK staff web\n");
  // Two requests in one write: two replies, in order.
  ASSERT_TRUE(c.send(verify("smtp", 67174400, " 1") + "D\n"));
  EXPECT_EQ(c.line(), "VNO\n");
  // The refused smtp request used the id of the dns connection registered at the start of this
  // test. The empty listing shows that the refusal also removed that earlier connection.
  EXPECT_EQ(c.line(), "DEOF\n");

  // 3,100 bytes without a newline close the connection; 3,099 do not.
  QueryClient longest(lab.sarnsock());
  // "G", 3,097 letters and a space make 3,099 bytes before the newline, the longest request that
  // is still answered.
  EXPECT_EQ(longest.ask("G" + std::string(3097, 'x') + " \n"), "GNO\n");
  QueryClient over(lab.sarnsock());
  ASSERT_TRUE(over.send(std::string(3099, 'G')));
  // That nothing happens can only be shown by waiting, so this check uses up its full 200 ms. The
  // single byte sent next makes 3,100.
  EXPECT_FALSE(over.sees_end(200ms));
  ASSERT_TRUE(over.send("G"));
  EXPECT_TRUE(over.sees_end());

  // An unknown command letter closes the connection.
  QueryClient unknown(lab.sarnsock());
  ASSERT_TRUE(unknown.send("X\n"));
  EXPECT_TRUE(unknown.sees_end());
  // The record gives the letter and then its character code in hexadecimal: "X" is 58.
  EXPECT_EQ(lab.wait_log("unknown command"), "301 Internal warning: unknown command received (X) (58)");
}

// Ids are accepted from 67108864 to 4294967295, the largest 32-bit value. The cases sit on both
// sides of each limit, with one above the signed 32-bit range.
TEST_F(SarnexProtocol, ConnectionIds) {
  QueryClient c(lab.sarnsock());
  struct id_case {
    std::string id;
    std::string reply;
  } cases[] = {
      {"67108863", "VNO\n"},
      {"67108864", "VOK dns noauth .v300\n"},
      {"2147483648", "VOK dns noauth .v300\n"},
      {"4294967295", "VOK dns noauth .v300\n"},
      {"4294967296", "VNO\n"},
      {"-1", "VNO\n"},
  };
  for (const auto& x : cases) EXPECT_EQ(c.ask("Vdns " + kCall + " " + x.id + " 1\n"), x.reply) << x.id;
  EXPECT_EQ(lab.log_with("bad pid in verify"),
            strings{"301 Internal warning: bad pid in verify (67108863): dns " + kCall + " 67108863 1"});
  // These two are 4294967296 and -1, which do not fit an unsigned 32-bit id and are refused as a
  // malformed command. 67108863 does fit, and gets the "bad pid" record instead.
  EXPECT_EQ(lab.log_with("bad verify command").size(), 2u);
  ASSERT_TRUE(c.send("D\n"));
  strings listed;
  // Cutting at the last space drops the varying last field and the newline, so the line ends with
  // the id.
  for (std::string l; (l = c.line()) != "DEOF\n" && !l.empty();) listed.push_back(l.substr(0, l.rfind(' ')));
  // The newest connection comes first, and the three refused ids have left no entry.
  EXPECT_EQ(listed, (strings{"Ddns client.example server.example 4294967295",
                             "Ddns client.example server.example 2147483648",
                             "Ddns client.example server.example 67108864"}));
}

TEST_F(SarnexProtocol, ClientThatStopsReadingBlocksNobody) {
  // Enough connections that their listing overfills the socket buffers.
  QueryClient loader(lab.sarnsock());
  // Each request has its own id, from 67174400 to 67177399, so that 3,000 separate connections are
  // registered.
  std::string batch;
  for (uint32_t i = 0; i < 3000; ++i)
    batch += "Vdns 192.0.2.7 client.example * server.example " + std::to_string(67174400 + i) + "\n";
  ASSERT_TRUE(loader.send(batch));
  // Reading every reply makes sure that all connections are registered before the listing is
  // requested. The replies are 4 bytes each, 12,000 in all.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(loader.line(), "VOK\n") << i;

  QueryClient stalled(lab.sarnsock());
  ASSERT_TRUE(stalled.send("D\n"));  // and never reads
  QueryClient other(lab.sarnsock());
  // Each answer must come within 5 s while the other client's listing is still unread. A daemon
  // that blocked on writing that listing would fail here.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(other.ask("Galice \n", 5s), "GOK staff web\n") << i;
  // The stalled listing is still there to be read, whole.
  size_t lines = 0;
  for (std::string l; (l = stalled.line()) != "DEOF\n";) {
    // line() gives "" on a timeout or a closed connection. Without this check the loop would then
    // never end, as "DEOF" could not arrive any more.
    ASSERT_FALSE(l.empty()) << "after " << lines << " lines";
    ++lines;
  }
  EXPECT_EQ(lines, 3000u);
}

TEST_F(SarnexProtocol, TermRemovesTheMarkerAndExitsOne) {
  ASSERT_NE(lab.wait_log("starting up"), "");
  // The marker is made just after the banner is logged.
  for (int i = 0; i < 1000 && access(lab.marker().c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The marker has to exist before the signal is sent, or its absence at the end would prove
  // nothing.
  ASSERT_EQ(access(lab.marker().c_str(), F_OK), 0);
  const int status = lab.stop(SIGTERM);
  // A normal exit with code 1 means that the daemon handled the signal itself; had SIGTERM killed
  // it, WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(lab.log_with("607"), strings{"607 Daemon exited on signal (15)"});
  EXPECT_EQ(access(lab.marker().c_str(), F_OK), -1);
}

TEST_F(SarnexProtocol, IntAndQuitAbort) {
  // A second daemon on a tree of its own for the second signal.
  SarnexLab other;
  ASSERT_TRUE(other.start());
  ASSERT_NE(lab.wait_log("starting up"), "");
  ASSERT_NE(other.wait_log("starting up"), "");
  // The pairs hold pointers because a SarnexLab cannot be copied.
  for (auto [daemon, sig] : {std::pair{&lab, SIGINT}, std::pair{&other, SIGQUIT}}) {
    const int status = daemon->stop(sig);
    // Ending by SIGABRT, and not by the signal that was sent, shows that the daemon caught the
    // signal and aborted after logging it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << sig << " " << status;
    EXPECT_EQ(daemon->log_with("607"), strings{"607 Daemon exited on signal (" + std::to_string(sig) + ")"});
    EXPECT_EQ(access(daemon->marker().c_str(), F_OK), 0) << "the marker stays";
  }
}

TEST_F(SarnexProtocol, Usr1ReportsTheCountersAndHupIsIgnored) {
  ASSERT_NE(lab.wait_log("starting up"), "");
  // SIGHUP goes first: if it ended the daemon, the report asked for by SIGUSR1 would never appear.
  kill(lab.pid(), SIGHUP);
  kill(lab.pid(), SIGUSR1);
  // This is the last line of the report, so once it is in the log the lines before it are there
  // too.
  ASSERT_NE(lab.wait_log("sbrk(0)"), "");
  const strings lines = lab.log_with("301 Internal warning: ");
  // The exact count also shows that SIGHUP added no such record of its own.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "301 Internal warning: memstat.gwu           = 1");
  EXPECT_EQ(lines[3], "301 Internal warning: memstat.gwg           = 2");
  EXPECT_TRUE(pattern_match(lines[13], "301 Internal warning: memstat.gwr_tree_list = #")) << lines[13];
  EXPECT_TRUE(pattern_match(lines[16], "301 Internal warning: sbrk(0)               = @")) << lines[16];
  QueryClient c(lab.sarnsock());
  // The daemon must still answer queries after both signals, not merely exist as a process.
  EXPECT_EQ(c.ask("D\n"), "DEOF\n");
  EXPECT_TRUE(lab.process().running());
}

}  // namespace
