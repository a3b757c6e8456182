// The protocol's client side: parse_message and next_token over a table,
// and talk_to_nuvrad against a scripted peer on the loopback address that
// answers from inside the client's wait (so no try waits its seconds): the
// reply with the request's tag is taken, everything else ignored, a
// datagram too long for the room refused, tries and their waits, and no
// argument in any log line, also when a send fails.
#include "nuvra/nuvrad/talk.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/conf/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

TEST(NuvradClient, ParseMessageTable) {
  test_config_dir();  // before the first log record fixes the paths
  struct parse_case {
    std::string reply;
    int result;
    std::string id = "", tag = "", status = "", text = "";
  } const cases[] = {
      {"1a-3e9 1f E Enter Username: ", 0, "1a-3e9", "1f", "E", "Enter Username: "},
      {"1a-3e9 1f S ", 0, "1a-3e9", "1f", "S", ""},
      {"1a-3e9 1f S", 0, "1a-3e9", "1f", "S", ""},
      {"1a-3e9  1f   S   staff,ops", 0, "1a-3e9", "1f", "S", "staff,ops"},
      {"1a-3e9 1f F line one\r\nline two", 0, "1a-3e9", "1f", "F", "line one\r\nline two"},
      {"", 0, "", "", "", ""},
      {std::string(31, 'i') + " 1 S x", 0, std::string(31, 'i'), "1", "S", "x"},
      {"1 " + std::string(31, 't') + " S x", 0, "1", std::string(31, 't'), "S", "x"},
      {"1 2 S " + std::string(4096, 'x'), 0, "1", "2", "S", std::string(4096, 'x')},
      // Bare replies never reach the caller: their third word is long.
      {"fatal A Unable to find authentication session", -1},
      {"done S Session closed", -1},
      {std::string(32, 'i') + " 1 S x", -1},
      {"1 " + std::string(32, 't') + " S x", -1},
      {"1 2 SS x", -1},
      {"1 2 S " + std::string(4097, 'x'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    LogCapture log;
    nuvrad_message m;
    ASSERT_EQ(nuvrad_talk::parse_message(c.reply.c_str(), &m), c.result);
    if (c.result == 0) {
      EXPECT_EQ(m.id, c.id);
      EXPECT_EQ(m.tag, c.tag);
      EXPECT_EQ(m.status, c.status);
      EXPECT_EQ(m.text, c.text);
    }
    const bool too_large = c.reply.size() > 4096 && c.result != 0;
    EXPECT_EQ(log.count("301 Internal warning: parse_message args too large 4097 max 4096"),
              too_large ? 1u : 0u)
        << log.dump();
  }
}

TEST(NuvradClient, NextTokenTable) {
  char out[4];
  EXPECT_STREQ(nuvrad_talk::next_token("abc  def", out, sizeof out), "def");
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(nuvrad_talk::next_token(" def", out, sizeof out), "def") << "an empty token";
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(nuvrad_talk::next_token("", out, sizeof out), "");
  EXPECT_EQ(nuvrad_talk::next_token("abcd e", out, sizeof out), nullptr) << "does not fit";
  EXPECT_STREQ(nuvrad_talk::next_token("a\tb c", out, sizeof out), "c") << "only blanks end a token";
  EXPECT_STREQ(out, "a\tb");
}

// ---- talk_to_nuvrad against a scripted peer.

// What the peer answers to the n-th request it receives (from 0).
using script_fn = std::function<lines(const std::string& request, int n)>;

struct peer_state {
  int fd = -1;
  script_fn script;
  lines requests;
  std::vector<int> waits;  // the client's wait at each new request, in ms
};
peer_state peer;

// The client's wait: the peer takes what was sent and answers at once;
// then the client sees at once whether anything came.
int scripted_wait(int fd, int timeout_ms) {
  char buf[8192];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  for (ssize_t n;
       (n = recvfrom(peer.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) >= 0;
       len = sizeof from) {
    const std::string request(buf, static_cast<size_t>(n));
    peer.requests.push_back(request);
    peer.waits.push_back(timeout_ms);
    if (!peer.script) continue;
    for (const std::string& reply : peer.script(request, static_cast<int>(peer.requests.size()) - 1))
      sendto(peer.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0);
}

// The tag of a request "<session>-<tag> ...".
std::string tag_of(const std::string& request) {
  const size_t blank = request.find(' ');
  const size_t dash = request.rfind('-', blank);
  return request.substr(dash + 1, blank - dash - 1);
}

class NuvradTalk : public ::testing::Test {
 protected:
  LogCapture log;

  void SetUp() override {
    const std::string dir = test_config_dir();
    peer = peer_state{};
    peer.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(peer.fd, reinterpret_cast<sockaddr*>(&a), &len);
    replace_file(dir + "/config.cf", "port.velmar-nuvrad=" + std::to_string(ntohs(a.sin_port)) + "\n");
    config_cache_recheck();
    talk_reset();
    talk_set_wait_hook(scripted_wait);
  }
  void TearDown() override {
    talk_set_wait_hook(nullptr);
    talk_reset();
    if (peer.fd >= 0) close(peer.fd);
  }
};

TEST_F(NuvradTalk, TakesTheReplyWithItsTagAndIgnoresEverythingElse) {
  peer.script = [](const std::string& request, int) -> lines {
    const std::string tag = tag_of(request);
    return {"junk",
            "fatal A Unable to find authentication session",
            "1-2 " + std::string(tag == "1" ? "2" : "1") + " E another request's",
            "1-2 " + tag + " S " + std::string(NUVRAD_REPLY_ROOM, 'x'),    // too long for the room
            "1-2 " + tag + " S " + std::string(NUVRAD_TEXT_MAX + 1, 'x'),  // text over the limit
            "5-6 " + tag + " N Enter Gateway Password: ",
            "7-8 " + tag + " E later"};
  };
  nuvrad_message m;
  ASSERT_EQ(talk_to_nuvrad("new", "N", "gwpasswd", &m, 4), 0) << log.dump();
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_TRUE(pattern_match(peer.requests[0], "new-@ N gwpasswd")) << peer.requests[0];
  EXPECT_STREQ(m.id, "5-6");
  EXPECT_STREQ(m.tag, tag_of(peer.requests[0]).c_str());
  EXPECT_STREQ(m.status, "N");
  EXPECT_STREQ(m.text, "Enter Gateway Password: ");
  EXPECT_EQ(log.count("301 Internal warning: nuvrad response of " +
                      std::to_string(NUVRAD_REPLY_ROOM + 4 + tag_of(peer.requests[0]).size() + 3) +
                      " bytes too long, max 4130"),
            1u)
      << log.dump();
  EXPECT_EQ(log.count("301 Internal warning: parse_message args too large 4097 max 4096"), 1u);

  // The next request has a tag of its own; the reply left over from the
  // first is not taken for it.
  peer.script = [](const std::string& request, int) -> lines { return {"9-a " + tag_of(request) + " S "}; };
  ASSERT_EQ(talk_to_nuvrad("5-6", "I", "secret", &m, 4), 0);
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_TRUE(pattern_match(peer.requests[1], "5-6-@ I secret")) << peer.requests[1];
  EXPECT_NE(tag_of(peer.requests[1]), tag_of(peer.requests[0]));
  EXPECT_STREQ(m.id, "9-a");
  EXPECT_STREQ(m.status, "S");
  EXPECT_STREQ(m.text, "");
}

TEST_F(NuvradTalk, TriesWaitOneTwoThreeAndFourSecondsThenGiveUp) {
  nuvrad_message m;
  EXPECT_EQ(talk_to_nuvrad("1-2", "I", "secret", &m, 4), -1);
  ASSERT_EQ(peer.requests.size(), 4u);
  for (const std::string& r : peer.requests) EXPECT_EQ(r, peer.requests[0]) << "the same request each time";
  ASSERT_EQ(peer.waits.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_LE(peer.waits[i], (i + 1) * 1000);
    EXPECT_GT(peer.waits[i], (i + 1) * 1000 - 500) << "try " << i;
  }
  EXPECT_EQ(log.count("301 Internal warning: Timed out waiting for response from nuvra daemon"), 1u);

  // Answered on the second try.
  peer.requests.clear();
  peer.script = [](const std::string& request, int n) -> lines {
    if (n == 0) return {};
    return {"3-4 " + tag_of(request) + " E ok"};
  };
  ASSERT_EQ(talk_to_nuvrad("1-2", "I", "secret", &m, 4), 0);
  EXPECT_EQ(peer.requests.size(), 2u);
  EXPECT_STREQ(m.text, "ok");
}

TEST_F(NuvradTalk, NoArgumentInAnyLogLine) {
  // A request too long for the daemon is never sent.
  const std::string long_password(NUVRAD_REQUEST_MAX, 'p');
  nuvrad_message m;
  EXPECT_EQ(talk_to_nuvrad("1-2", "I", long_password.c_str(), &m, 4), -1);
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(log.count("401 Internal error: Request for nuvra daemon too long"), 1u) << log.dump();

  // Nobody at the port: the first send draws an error, which the next
  // send reports.
  close(peer.fd);
  peer.fd = -1;
  talk_set_wait_hook([](int, int) { return 0; });
  EXPECT_EQ(talk_to_nuvrad("1-2", "I", "pass word 7", &m, 4), -1);
  const lines failed = {
      "401 Internal error: Unable to send '1-2-@ I' (argument of 11 bytes) to nuvra daemon try 1 "
      "sent -1 : Connection refused"};
  ASSERT_EQ(log.count("Unable to send"), 1u) << log.dump();
  for (const std::string& text : log.texts()) {
    if (text.find("Unable to send") != std::string::npos) {
      EXPECT_TRUE(pattern_match(text, failed[0])) << text;
    }
    EXPECT_EQ(text.find("pass word"), std::string::npos) << text;
    EXPECT_EQ(text.find("ppp"), std::string::npos) << text;
  }
}

}  // namespace
