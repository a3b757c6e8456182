// The token server agent against the stand-in (standin/sorvatek), which
// checks every record with its own packing and libcrypto's DES: the nonce
// response, the handshake and its three errors, connects bounded by the
// wait time, the session limit and counter, the enciphered span, questions
// answered and left unanswered, unsolicited records, records split across
// writes, and the calls no program of the system makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/mech/sorvatek/agent.h"
#include "auth/ossl_des.h"
#include "auth/random.h"
#include "tests/support/sorvatek_standin.h"

namespace {

// What the callbacks saw; the last question's answer buffer.
std::vector<std::string> events;
// Points into memory the agent owns and releases, so nothing here frees it. Non-null means a
// question is waiting for its answer; answer() sets it back to null once the text has been sent.
char* pending_answer = nullptr;
const char* auto_answer = nullptr;  // written by the question callback when set

// Fills the buffer at once when auto_answer is set. Otherwise it only keeps the pointer, and the
// test answers later through answer(), outside the dispatch that called this.
int on_question(int session, char* answer, int size, int kind, int flag) {
  events.push_back("question " + std::to_string(session) + " kind=" + std::to_string(kind) +
                   " flag=" + std::to_string(flag) + " size=" + std::to_string(size));
  pending_answer = answer;
  if (auto_answer) snprintf(answer, static_cast<size_t>(size), "%s", auto_answer);
  return 0;
}

// The length decides how much text is read, so no terminator is relied on. The result tells the
// agent how much was taken: an empty prompt gives 0, and then no question callback follows.
int on_text(int session, const char* text, int length, int) {
  events.push_back("text " + std::to_string(session) + " " + std::string(text, static_cast<size_t>(length)));
  return length;
}

// The server id is reduced to "-1" or "id", so that expected strings need not know its value. At
// most ten bytes of data are read, fewer if a zero byte comes first: a padded name shows as
// "jsmith" and four blanks.
int on_status(int session, int status, int32_t server_id, const uint8_t* data, const char*, int) {
  events.push_back(
      "status " + std::to_string(session) + " " + std::to_string(status) + " " +
      (server_id == -1 ? "-1" : "id") + " " +
      std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 10)));
  return 1;
}

const sorvatek_callbacks kCallbacks = {on_question, on_text, on_status, nullptr};

// The session limit of 2 is what the limit test and the expected "hello limit=2" lines count on. A
// name too long for its field is cut by snprintf and still terminated.
sorvatek_agent_config config_of(unsigned flags = SORVATEK_F_PRIMARY, int wait = 5,
                                const char* name = "fw-agent", const char* key_hex = kSorvatekKey) {
  sorvatek_agent_config c{};
  c.flags = flags;
  c.session_limit = 2;
  c.wait_seconds = wait;
  snprintf(c.name, sizeof c.name, "%s", name);
  uint8_t key[8];
  // Two hex digits make one byte, so "0123..." gives 0x01, 0x23 and so on. key_hex must hold at
  // least 16 hex digits; std::stoi throws on a pair that does not start as a number.
  for (int i = 0; i < 8; ++i)
    key[i] = static_cast<uint8_t>(std::stoi(std::string(key_hex + 2 * i, 2), nullptr, 16));
  des_key_setup(key, &c.key);
  return c;
}

// Holds one agent per test. connect() passes the address of the pointer, so the first call creates
// the agent, even when the connection fails, and later calls reuse it; TearDown closes it
// whichever way the test ended.
class SorvatekAgent : public ::testing::Test {
 protected:
  sorvatek_agent* agent = nullptr;

  // The callbacks are plain functions and write to globals, so what one test left there has to go
  // before the next one compares events.
  void SetUp() override {
    events.clear();
    pending_answer = nullptr;
    auto_answer = nullptr;
  }
  void TearDown() override { sorvatek_agent_close(&agent); }

  int connect(const SorvatekStandin& server, const sorvatek_agent_config& c = config_of()) {
    const sockaddr_in a = server.socket_address();
    return sorvatek_agent_connect(&a, &c, &agent);
  }

  // Dispatches records until the callbacks have seen n events more.
  void dispatch_until(size_t n) {
    // Counts events and not records, because a question with a prompt brings two events (text,
    // then question) while some records bring none. Callers therefore ask for 2 per question.
    const size_t target = events.size() + n;
    // The cap of 64 records ends the loop if the events never come; the check after it then
    // reports the shortfall. A failed ASSERT leaves only this helper, and the calling test runs
    // on.
    for (int i = 0; i < 64 && events.size() < target; ++i) {
      ASSERT_EQ(sorvatek_wait(agent, nullptr, 0), 1);
      ASSERT_EQ(sorvatek_dispatch(agent), 0) << std::hex << sorvatek_error(agent);
    }
    ASSERT_GE(events.size(), target);
  }

  // The text goes into the very buffer the question callback received, since the agent accepts no
  // other pointer. It must be shorter than SORVATEK_ANSWER_SIZE, because the length passed on is
  // that of the whole text. Clearing the pointer makes a second call without a new question fail
  // at the first check.
  void answer(const char* text) {
    ASSERT_NE(pending_answer, nullptr);
    snprintf(pending_answer, SORVATEK_ANSWER_SIZE, "%s", text);
    ASSERT_EQ(sorvatek_answer(agent, pending_answer, static_cast<int>(strlen(text))), 0);
    pending_answer = nullptr;
  }
};

TEST(SorvatekNonce, IsDesOfTheLittleEndianNonceAndFourZeroBytes) {
  const char* const keys[] = {"0123456789abcdef", "133457799bbcdff1", "fedcba9876543210"};
  // 0x80000000 and 0xffffffff have the top bit set, which would show a sign extension in the
  // packing or unpacking of the nonce.
  const uint32_t nonces[] = {0, 1, 0x12345678, 0xffffffff, 0x80000000};
  for (const char* hex : keys) {
    const sorvatek_agent_config c = config_of(0, 5, "x", hex);
    DES_cblock key;
    for (int i = 0; i < 8; ++i)
      key[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    DES_key_schedule ks;
    // The unchecked call tests neither parity nor weak keys, so a key added to the list above need
    // not have odd parity.
    DES_set_key_unchecked(&key, &ks);
    for (const uint32_t x : nonces) {
      // Lowest byte first: 0x12345678 becomes 78 56 34 12. The four bytes not listed are set to
      // zero by the initializer.
      DES_cblock in = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                       static_cast<uint8_t>(x >> 24)};
      DES_cblock out;
      DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
      // Only the first half of the cipher block is the response. Each byte is widened to uint32_t
      // before its shift; as a plain int, a byte of 0x80 or more shifted by 24 would reach the
      // sign bit.
      const uint32_t want =
          uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
      EXPECT_EQ(sorvatek_nonce_cipher(x, &c.key), want) << hex << " " << x;
    }
  }
}

TEST(SorvatekCounter, RunsTo32767AndStartsAgainAt1) {
  // The counter is shared by the whole process, so tests run earlier may have moved it. The loop
  // goes on from wherever it stands; even from 1 it needs just 32766 steps to reach the top.
  int n = sorvatek_next_session();
  for (int i = 0; i < 32767 && n != 32767; ++i) {
    const int next = sorvatek_next_session();
    ASSERT_EQ(next, n + 1);
    n = next;
  }
  ASSERT_EQ(n, 32767);
  // Zero is skipped at the wrap, so a session number stays above 0, which is what the tests check
  // after a start.
  EXPECT_EQ(sorvatek_next_session(), 1);
  EXPECT_EQ(sorvatek_next_session(), 2);
}

TEST_F(SorvatekAgent, HandshakeAnnouncesTheAgentWithARandomNonce) {
  SorvatekStandin server({.script = "silence\n"});
  // Snapshots on both sides of the connect: drawing bytes must change the position, the counter or
  // the block, and a change in one of them is enough.
  random_state_view before, after;
  random_test_snapshot(&before);
  ASSERT_GE(connect(server, config_of(SORVATEK_F_PRIMARY | SORVATEK_F_CHANGE, 5, "fw-agent")), 0)
      << std::hex << sorvatek_error(agent);
  random_test_snapshot(&after);
  EXPECT_TRUE(before.position != after.position || before.counter != after.counter ||
              memcmp(before.block, after.block, sizeof before.block) != 0)
      << "the nonce did not come from the random generator";
  // Compares the first 30 characters, exactly the length of the expected text; whatever follows in
  // the field is left out.
  EXPECT_EQ(std::string(agent->server_text, 30), "Sorvatek stand-in token server");

  // The agent is reused for another connection: a new nonce, no primary flag.
  ASSERT_GE(connect(server, config_of(0, 5, "backup-agent-name-too-long")), 0);
  // Waiting for the second "handshake ok" makes sure the lines of both connections are in the log
  // before it is copied.
  ASSERT_TRUE(server.wait_for("handshake ok", 2)) << server.dump();
  const auto log = server.log();
  std::vector<std::string> hellos, nonces;
  for (const std::string& l : log) {
    // The blank in the prefix matters: without it "hello-start" lines would be collected as hellos
    // too.
    if (l.rfind("hello ", 0) == 0) hellos.push_back(l);
    if (l.rfind("hello-start ", 0) == 0) nonces.push_back(l.substr(l.find("nonce=")));
  }
  EXPECT_EQ(hellos,
            (std::vector<std::string>{
                "hello limit=2 change=1 primary=1 name=fw-agent library=Sorvatek Agent Library version=v1.30",
                "hello limit=2 change=0 primary=0 name=backup-agent-na library=Sorvatek Agent Library "
                "version=v1.30"}))
      << server.dump();
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekAgent, HandshakeFaultsCloseTheSocketAndKeepTheAgent) {
  const struct {
    const char* fault;
    int error;
  } cases[] = {
      {"response", SORVATEK_E_HS_RESPONSE}, {"kind", SORVATEK_E_HS_CHALLENGE},
      {"step1", SORVATEK_E_HS_CHALLENGE},   {"step3", SORVATEK_E_HS_ACCEPT},
      {"close", SORVATEK_E_READ},           {"silent", SORVATEK_E_TIMEOUT},
  };
  for (const auto& c : cases) {
    SorvatekStandin server({.script = "silence\n", .fault = c.fault});
    // A wait time of one second keeps the "silent" case short, as that one ends only when the time
    // has run out.
    EXPECT_EQ(connect(server, config_of(SORVATEK_F_PRIMARY, 1)), -1) << c.fault;
    // A failed connect still hands back an agent, without a socket, because the error code is read
    // from it.
    ASSERT_NE(agent, nullptr) << c.fault;
    EXPECT_EQ(agent->sock, -1) << c.fault;
    EXPECT_EQ(sorvatek_error(agent), c.error) << c.fault << " " << std::hex << sorvatek_error(agent);
    EXPECT_TRUE(server.wait_for("closed")) << c.fault << "\n" << server.dump();
    EXPECT_EQ(server.count("fault"), 0u) << server.dump();
  }
  // The same agent goes on to the next server.
  SorvatekStandin good({.script = "silence\n"});
  EXPECT_GE(connect(good), 0);
  // A successful connect clears the error left by the last failed one.
  EXPECT_EQ(sorvatek_error(agent), 0);
}

TEST_F(SorvatekAgent, ConnectsThatGoNowhereEndWithinTheWaitTime) {
  SorvatekDeadAddress refused(false), blackholed(true);
  const sorvatek_agent_config c = config_of(SORVATEK_F_PRIMARY, 1);
  sockaddr_in a = refused.socket_address();
  EXPECT_EQ(sorvatek_agent_connect(&a, &c, &agent), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_NOCONN);
  // The second attempt runs on the agent the refused one created. A refusal and a lack of any
  // reply must give different errors.
  a = blackholed.socket_address();
  EXPECT_EQ(sorvatek_agent_connect(&a, &c, &agent), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_TIMEOUT);
}

TEST_F(SorvatekAgent, TheSessionLimitRefusesAThirdSession) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \n"});
  ASSERT_GE(connect(server), 0);
  const int first = sorvatek_session_start(agent, "alice", &kCallbacks, 0);
  const int second = sorvatek_session_start(agent, "bob", &kCallbacks, 0);
  ASSERT_GT(first, 0);
  // Session numbers follow one another except at the wrap, where 32767 is followed by 1.
  EXPECT_EQ(second, first == 32767 ? 1 : first + 1);
  EXPECT_EQ(sorvatek_session_start(agent, "carol", &kCallbacks, 0), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_LIMIT);
  // A name that does not fit an answer is refused, never cut.
  ASSERT_EQ(sorvatek_session_end(agent, first), 0);
  EXPECT_EQ(sorvatek_session_start(agent, std::string(81, 'n').c_str(), &kCallbacks, 0), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  // Nothing of the refused starts reached the server.
  const int third = sorvatek_session_start(agent, nullptr, &kCallbacks, 0);
  ASSERT_TRUE(server.wait_for("start ", 3)) << server.dump();
  EXPECT_EQ(server.count("start "), 3u) << server.dump();
  EXPECT_EQ(server.count("start session=" + std::to_string(third) + " user=(none)"), 1u) << server.dump();
  // The one "@" record belongs to the one session ended so far.
  EXPECT_EQ(server.count("recv @"), 1u) << server.dump();
}

TEST_F(SorvatekAgent, EnciphersExactlyBytes18To369WhileTheServerSaysSo) {
  SorvatekStandin server({.script = "encrypt on\n"
                                    "question 1 1 Enter PASSCODE: \n"
                                    "expect 123456\n"
                                    "encrypt off\n"
                                    "question 2 -1 Next tokencode: \n"
                                    "expect 654321\n"
                                    "encrypt on\n"
                                    "text Welcome\n"
                                    "accept = g=staff\n"});
  ASSERT_GE(connect(server), 0);
  const int session = sorvatek_session_start(agent, "jsmith", &kCallbacks, 0);
  ASSERT_GT(session, 0);
  const std::string s = std::to_string(session);
  // The session start went out in clear, before the server's first "encrypt on" could take effect.
  // The first answer then goes enciphered, the second in clear, and the last switch leaves
  // enciphering on for the session started further down.
  dispatch_until(2);
  answer("123456");
  dispatch_until(2);
  answer("654321");
  dispatch_until(2);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "text " + s + " Enter PASSCODE: ", "question " + s + " kind=1 flag=1 size=80",
                        "text " + s + " Next tokencode: ", "question " + s + " kind=2 flag=-1 size=80",
                        "text " + s + " Welcome", "status " + s + " 0 id jsmith    "}));
  // A session started now goes enciphered too.
  ASSERT_GT(sorvatek_session_start(agent, "later", &kCallbacks, 0), 0);
  ASSERT_TRUE(server.wait_for("start ", 2)) << server.dump();
  EXPECT_EQ(server.count("recv B session=" + s + " form=enciphered"), 1u) << server.dump();
  EXPECT_EQ(server.count("recv B session=" + s + " form=clear"), 1u) << server.dump();
  EXPECT_EQ(server.count("answer session=" + s + " text=123456"), 1u) << server.dump();
  EXPECT_EQ(server.count("answer session=" + s + " text=654321"), 1u) << server.dump();
  EXPECT_EQ(server.count("recv A session=" + s + " form=clear"), 1u) << server.dump();
  EXPECT_EQ(server.count("recv A session=" + std::to_string(session + 1) + " form=enciphered"), 1u)
      << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekAgent, UnsolicitedRecordsAndRecordsOfNoKindWeKnow) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \n"
                                    "expect 123456\n"
                                    "send U\n"
                                    "send W\n"
                                    "send X\n"
                                    "send 77\n"
                                    "send U\n"
                                    "reject 5\n"});
  ASSERT_GE(connect(server), 0);
  const int session = sorvatek_session_start(agent, "jsmith", &kCallbacks, 0);
  const std::string s = std::to_string(session);
  dispatch_until(2);
  answer("123456");
  // Counts records here, as U and 77 reach no callback and dispatch_until would run past them. Of
  // the five, only W and X give an event each, with their character codes 87 and 88 as the status.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sorvatek_wait(agent, nullptr, 0), 1);
    ASSERT_EQ(sorvatek_dispatch(agent), 0);
  }
  dispatch_until(2);
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "text " + s + " Enter PASSCODE: ", "question " + s + " kind=1 flag=1 size=80",
                "status -1 87 id ", "status -1 88 id ", "text " + s + " ", "status " + s + " 5 -1 "}));
  // Each U was answered by exactly one S.
  ASSERT_TRUE(server.wait_for("recv S", 2)) << server.dump();
  EXPECT_EQ(server.count("recv S form=clear"), 2u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekAgent, RecordsSplitAcrossWritesAreReadWhole) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \n"
                                    "expect 123456\n"
                                    "text Welcome\\r\\n\n"
                                    "final 7 = - g=ops\n",
                          .split = true});
  ASSERT_GE(connect(server), 0);
  // sorvatek_authenticate runs the whole dialogue before it returns, so the answer has to be
  // written inside the question callback.
  auto_answer = "123456";
  EXPECT_EQ(sorvatek_authenticate(agent, "jsmith", &kCallbacks), 1) << std::hex << sorvatek_error(agent);
  // The session number is not known here. The search starts at 7, just past "status ", and so
  // finds the blank after the number: "status 12 0 id ..." leaves " 0 id ...".
  EXPECT_EQ(events.back().substr(events.back().find(' ', 7)), " 0 id jsmith    ");
  EXPECT_EQ(agent->session_count, 0);
  EXPECT_EQ(server.count("answer session="), 1u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekAgent, QuestionRecordsAreReleasedOnceAnsweredOrWhenTheSessionEnds) {
  SorvatekStandin server({.script = "question 3 0 Username: \n"
                                    "question 1 1 Enter PASSCODE: \n"});
  ASSERT_GE(connect(server), 0);
  const int session = sorvatek_session_start(agent, nullptr, &kCallbacks, 0);
  dispatch_until(2);
  // Kept apart because answer() clears pending_answer, and the same buffer is offered once more
  // below.
  char* first = pending_answer;
  // Only a buffer the agent handed out is an answer.
  char other[SORVATEK_ANSWER_SIZE] = "nobody";
  EXPECT_EQ(sorvatek_answer(agent, other, 6), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  answer("jsmith");
  EXPECT_EQ(sorvatek_answer(agent, first, 6), -1) << "answered twice";
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  dispatch_until(2);
  // The second question is never answered: ending the session releases it
  // (the sanitizer build finds a leak otherwise), and its buffer is no
  // answer any more.
  char* second = pending_answer;
  pending_answer = nullptr;  // no pointer into it may stay for the leak check
  ASSERT_EQ(sorvatek_session_end(agent, session), 0);
  EXPECT_EQ(sorvatek_answer(agent, second, 1), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  EXPECT_EQ(server.count("answer session=" + std::to_string(session) + " text=jsmith"), 1u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();
}

TEST_F(SorvatekAgent, AQuestionWhosePromptNobodyTookIsDropped) {
  SorvatekStandin server({.script = "question 1 1\n"});
  ASSERT_GE(connect(server), 0);
  const int session = sorvatek_session_start(agent, "jsmith", &kCallbacks, 0);
  // The empty prompt makes on_text return 0, so the text event is the only one and pending_answer
  // keeps the null from SetUp.
  dispatch_until(1);
  EXPECT_EQ(events, (std::vector<std::string>{"text " + std::to_string(session) + " "}));
  EXPECT_EQ(pending_answer, nullptr);
}

TEST_F(SorvatekAgent, AServerThatClosesMidDialogue) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \nclose\n"});
  ASSERT_GE(connect(server), 0);
  ASSERT_GT(sorvatek_session_start(agent, "jsmith", &kCallbacks, 0), 0);
  dispatch_until(2);
  answer("123456");
  // A connection closed by the other side counts as readable, so the wait succeeds and the loss
  // shows only when dispatch tries to read.
  EXPECT_EQ(sorvatek_wait(agent, nullptr, 0), 1);
  EXPECT_EQ(sorvatek_dispatch(agent), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_READ);
}

TEST_F(SorvatekAgent, WaitWatchesTheCallersDescriptorsToo) {
  SorvatekStandin server({.script = "silence\n"});
  ASSERT_GE(connect(server, config_of(SORVATEK_F_PRIMARY, 1)), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fds[0], &set);
  EXPECT_EQ(sorvatek_wait(agent, &set, 0), 0);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_TIMEOUT);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The set is changed by the wait, as with select, and has to be built again before the next
  // call. The byte in the pipe is never read, so this wait finds it ready.
  FD_ZERO(&set);
  FD_SET(fds[0], &set);
  EXPECT_EQ(sorvatek_wait(agent, &set, 5), 1);
  EXPECT_TRUE(FD_ISSET(fds[0], &set));
  // The agent watches its own socket as well, but must not report it in the caller's set.
  EXPECT_FALSE(FD_ISSET(agent->sock, &set));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SorvatekAgent, CancelPingAndChange) {
  SorvatekStandin server({.script = "question 1 1 Enter PASSCODE: \n"});
  ASSERT_GE(connect(server, config_of(SORVATEK_F_PRIMARY | SORVATEK_F_CHANGE)), 0);
  const int session = sorvatek_session_start(agent, "jsmith", &kCallbacks, 0);
  dispatch_until(2);
  const int32_t id = 0x5001;  // the stand-in's id of the first question of its first session
  // Ten characters is the longest text accepted; eleven and none are both refused below. The log
  // shows the id in decimal, 0x5001 as 20481.
  EXPECT_EQ(sorvatek_change(agent, id, "newpin1234"), 0) << std::hex << sorvatek_error(agent);
  EXPECT_EQ(sorvatek_change(agent, id, "newpin12345"), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  EXPECT_EQ(sorvatek_change(agent, id, ""), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
  EXPECT_EQ(sorvatek_change(agent, 0x4242, "x"), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_NOSERVERID);
  EXPECT_EQ(sorvatek_ping(agent), 0);
  EXPECT_EQ(sorvatek_session_cancel(agent, session), 0);
  EXPECT_EQ(agent->session_count, 0);
  EXPECT_EQ(sorvatek_session_cancel(agent, session), -1);
  // G is the last record sent, so once it has arrived the C and P records before it are in the log
  // too.
  ASSERT_TRUE(server.wait_for("recv G")) << server.dump();
  const std::string s = std::to_string(session);
  EXPECT_EQ(server.count("recv C session=" + s + " handle=256 id=20481 form=clear text=newpin1234"), 1u)
      << server.dump();
  EXPECT_EQ(server.count("recv P session=-1 handle=-1 id=-1 form=clear"), 1u) << server.dump();
  EXPECT_EQ(server.count("recv G session=" + s + " handle=256 id=20481 form=clear"), 1u) << server.dump();
  EXPECT_EQ(server.count("fault"), 0u) << server.dump();

  // Without the change flag of the configuration, no change.
  ASSERT_GE(connect(server), 0);
  // The new connection's configuration replaces the old flags. The error is BADARG although the
  // text itself would be accepted.
  EXPECT_EQ(sorvatek_change(agent, id, "x"), -1);
  EXPECT_EQ(sorvatek_error(agent), SORVATEK_E_BADARG);
}

}  // namespace
