// nuvrad's requests and session table in this process, over a real UDP
// socket on the loopback address, with a stub "sequence" mechanism that
// counts its steps and an injected clock: the replies byte for byte, slots
// and id words, cached replies and the previous id, the sweeps of a full
// table and the periodic one, the limits, malformed requests, a new
// dialogue on a live one, and the group text cut to what the client takes.
#include "nuvra/nuvrad/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/mechanism.h"
#include "nuvra/nuvrad/daemon.h"
#include "nuvra/nuvrad/session.h"
#include "nuvra/nuvrad/talk.h"
#include "runtime/log/refusal.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/pattern.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

const char kPassword[] = "two words\tand a tab";
const char kNone[] = "(no reply)";

// ---- the stub mechanism: user name, then password (or a challenge, or a
// result no letter names), counting what happens to it.

struct stub_counts {
  int starts = 0, interacts = 0, destroys = 0;
  bool refuse_start = false;
  std::string groups = "staff,ops";
  lines lists, inputs;
};
stub_counts stub;

struct stub_state {
  int steps = 0;
  std::string user;
};

int stub_start(const char* data, int, void*, auth_session* s) {
  stub.lists.push_back(data);
  if (stub.refuse_start) return AUTH_FAILED;
  s->state = new stub_state;
  ++stub.starts;
  return 0;
}

void stub_destroy(auth_session* s) {
  delete auth_state<stub_state>(s);
  ++stub.destroys;
}

int stub_interact(char* prompt, int size, const char* input, auth_session* s) {
  ++stub.interacts;
  stub.inputs.push_back(input);
  auto* st = auth_state<stub_state>(s);
  const auto say = [&](const char* text, int result) {
    snprintf(prompt, static_cast<size_t>(size), "%s", text);
    return result;
  };
  switch (st->steps++) {
    case 0:
      return say("Enter Username: ", AUTH_MORE_VISIBLE);
    case 1:
      st->user = input;
      return say("Enter Gateway Password: ", AUTH_MORE_HIDDEN);
    default:
      if (strcmp(input, kPassword) == 0) return say("", AUTH_OK);
      if (strcmp(input, "challenge") == 0) return say("Challenge 1234: ", AUTH_MORE_CHALLENGE);
      if (strcmp(input, "odd") == 0) return say("odd", AUTH_NOT_CACHED);
      return say("", AUTH_FAILED);
  }
}

int stub_user(char* buf, size_t size, auth_session* s) {
  return auth_answer_text(buf, size, auth_state<stub_state>(s)->user.c_str());
}
int stub_groups(char* buf, size_t size, auth_session*) {
  return auth_answer_text(buf, size, stub.groups.c_str());
}
int stub_method(char* buf, size_t size, auth_session*) { return auth_answer_text(buf, size, "gwpasswd"); }

const auth_module kStub = {.init = nullptr,
                           .ops = {.destroy = stub_destroy,
                                   .start = stub_start,
                                   .interact = stub_interact,
                                   .user_name = stub_user,
                                   .groups = stub_groups,
                                   .method = stub_method}};
const auth_builtin kTable[] = {{"sequence", &kStub, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr}};

// ---- the daemon's socket and a client's, on the loopback address.

int bound_udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

sockaddr_in address_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The session id and tag words of a step reply.
struct reply_words {
  std::string id, tag, rest;
};
reply_words words_of(const std::string& reply) {
  reply_words w;
  const size_t a = reply.find(' '), b = reply.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return w;
  w.id = reply.substr(0, a);
  w.tag = reply.substr(a + 1, b - a - 1);
  w.rest = reply.substr(b + 1);
  return w;
}

class Nuvrad : public ::testing::Test {
 protected:
  FakeClock clock{1700000000};
  LogCapture log;
  int daemon_fd = bound_udp();
  int client_fd = bound_udp();

  void SetUp() override {
    test_config_dir();
    ASSERT_GE(daemon_fd, 0);
    ASSERT_GE(client_fd, 0);
    const sockaddr_in to = address_of(daemon_fd);
    ASSERT_EQ(connect(client_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    stub = stub_counts{};
    auth_registry_test_reset();
    auth_registry_load(kTable);
    serve_reset();
    refusal_reset();
    table(1000, 230);
  }
  void TearDown() override {
    session_table_free();
    EXPECT_EQ(stub.starts, stub.destroys) << "every dialogue started was ended";
    auth_registry_test_reset();
    close(daemon_fd);
    close(client_fd);
    // No record may carry the password, whatever the test did.
    for (const std::string& text : log.texts()) EXPECT_EQ(text.find("two words"), std::string::npos) << text;
  }

  void table(int size, int max_auth) {
    session_table_free();
    ASSERT_EQ(session_table_init(size, max_auth), 0);
  }

  // Sends the datagram, lets the daemon take one pass, and returns what
  // came back (every reply is in the client's queue once the pass ends).
  std::string ask(const std::string& request) {
    if (send(client_fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return "send";
    serve_pass(daemon_fd, 1000);
    return next_reply();
  }
  std::string next_reply() {
    char buf[8192];
    const ssize_t n = recv(client_fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? kNone : std::string(buf, static_cast<size_t>(n));
  }

  // A dialogue up to the password prompt; the reply's session id.
  std::string up_to_password(const std::string& user = "alice") {
    const std::string first = ask("new-1 N gwpasswd");
    return words_of(ask(words_of(first).id + "-2 I " + user)).id;
  }
  std::string logged_in() {
    const std::string id = up_to_password();
    return words_of(ask(id + "-3 I " + kPassword)).id;
  }
};

TEST_F(Nuvrad, FirstDialogueTakesSlotOneAndEachStatusLetterHasItsReply) {
  const std::string first = ask("new-1f N gwpasswd");
  EXPECT_TRUE(pattern_match(first, "@-3e9 1f E Enter Username: ")) << first;
  EXPECT_EQ(stub.lists, lines{"gwpasswd"});
  EXPECT_EQ(stub.inputs, lines{""}) << "the first step runs with empty input";
  EXPECT_EQ(session_active_count(), 1);

  const std::string second = ask(words_of(first).id + "-20 I alice");
  EXPECT_TRUE(pattern_match(second, "@-7d1 20 N Enter Gateway Password: "))
      << "id word 1 moves on by the table size";
  EXPECT_NE(words_of(second).id, words_of(first).id);
  const std::string challenged = ask(words_of(second).id + "-21 I challenge");
  EXPECT_TRUE(pattern_match(challenged, "@-bb9 21 P Challenge 1234: ")) << challenged;
  const std::string odd = ask(words_of(challenged).id + "-22 I odd");
  EXPECT_TRUE(pattern_match(odd, "@-fa1 22 A odd")) << odd;
  const std::string done = ask(words_of(odd).id + "-23 I " + kPassword);
  EXPECT_TRUE(pattern_match(done, "@-1389 23 S ")) << "a step reply ends in a blank when the prompt is empty";
  EXPECT_EQ(session_active_count(), 0) << "success ends the dialogue";

  const std::string groups = ask(words_of(done).id + "-24 G ");
  EXPECT_TRUE(pattern_match(groups, "@-1771 24 S gwpasswd-staff,gwpasswd-ops")) << groups;
  const std::string user = ask(words_of(groups).id + "-25 U ");
  EXPECT_TRUE(pattern_match(user, "@-1b59 25 S alice")) << user;
  const std::string again = ask(words_of(user).id + "-26 I anything");
  EXPECT_TRUE(pattern_match(again, "@-1f41 26 F ")) << "a step after success fails: " << again;
  EXPECT_EQ(session_active_count(), 0);
  EXPECT_EQ(ask(words_of(again).id + "-27 C "), "done S Session closed");
  EXPECT_EQ(ask(words_of(again).id + "-28 G "), "fatal A Unable to find authentication session");

  // The next dialogue takes the next slot.
  EXPECT_TRUE(pattern_match(ask("new-5 N gwpasswd"), "@-3ea 5 E Enter Username: "));
}

TEST_F(Nuvrad, FailureEndsTheDialogueAndNoUserOrGroupsAreKept) {
  const std::string id = up_to_password();
  const std::string failed = ask(id + "-3 I wrong");
  EXPECT_TRUE(pattern_match(failed, "@-@ 3 F ")) << failed;
  EXPECT_EQ(session_active_count(), 0);
  const std::string groups = ask(words_of(failed).id + "-4 G ");
  EXPECT_TRUE(pattern_match(groups, "@-@ 4 S")) << "G without a result is a bare S: " << groups;
  const std::string user = ask(words_of(groups).id + "-5 U ");
  EXPECT_TRUE(pattern_match(user, "@-@ 5 F")) << "no user without a successful dialogue: " << user;
}

TEST_F(Nuvrad, SlotsGoRoundTheTableAndSlotZeroComesLast) {
  table(4, 230);
  const char* const expected[] = {"@-5 1 E Enter Username: ", "@-6 1 E Enter Username: ",
                                  "@-7 1 E Enter Username: ", "@-4 1 E Enter Username: "};
  for (const char* pattern : expected) {
    const std::string r = ask("new-1 N gwpasswd");
    EXPECT_TRUE(pattern_match(r, pattern)) << r << " against " << pattern;
  }
}

TEST_F(Nuvrad, RepeatedRequestGetsTheCachedReplyAndNoSecondStep) {
  const std::string id = up_to_password();
  const int steps = stub.interacts;
  const std::string request = id + "-30 I wrong";
  const std::string reply = ask(request);
  ASSERT_TRUE(pattern_match(reply, "@-@ 30 F ")) << reply;
  EXPECT_EQ(ask(request), reply) << "byte for byte";
  EXPECT_EQ(ask(request), reply);
  EXPECT_EQ(stub.interacts, steps + 1) << "one step for three copies of the request";

  // The previous id with a new tag gets the earlier reply, earlier tag and
  // all; an id two steps back is not known any more.
  EXPECT_EQ(ask(id + "-31 I other"), reply);
  EXPECT_EQ(stub.interacts, steps + 1);
  const std::string next = ask(words_of(reply).id + "-32 G ");
  ASSERT_TRUE(pattern_match(next, "@-@ 32 S")) << next;
  EXPECT_EQ(ask(id + "-33 G "), "fatal A Unable to find authentication session");
  EXPECT_EQ(ask(id + "-34 C "), "done S Session closed") << "closing what is gone answers as closed";
}

TEST_F(Nuvrad, TheFirstIdOfASessionIsNeverAPreviousId) {
  // Everybody can work out (0, slot); it must not hand out the reply that
  // carries the session's current id.
  const std::string first = ask("new-1 N gwpasswd");
  ASSERT_TRUE(pattern_match(first, "@-3e9 1 E Enter Username: "));
  EXPECT_EQ(ask("0-1-2 I mallory"), "fatal A Unable to find authentication session");
  EXPECT_EQ(stub.interacts, 1);
}

TEST_F(Nuvrad, MalformedRequestsGetNoReply) {
  const std::string id = up_to_password();
  const int steps = stub.interacts;
  const char* const malformed[] = {
      "",         "   \t\r\n",         "hello I x", "1-2 I x", "1-2-3-4 I x", "g-1-1 I x",
      "1--1 I x", "123456789-1-1 I x", "-1-2 I x",  "1-2-3",   "1-2-3 \t",
  };
  for (const char* text : malformed) EXPECT_EQ(ask(text), kNone) << "'" << text << "'";
  EXPECT_EQ(ask(id + "-7"), kNone) << "no command";
  EXPECT_EQ(stub.interacts, steps) << "no step ran";

  // "N" without a list: no reply either (the session's id moves on).
  const std::string n_without_list = ask(id + "-8 N");
  EXPECT_EQ(n_without_list, kNone);

  // "new" without a command makes a session that waits for the sweep.
  const int before = stub.starts;
  EXPECT_EQ(ask("new-9"), kNone);
  EXPECT_EQ(stub.starts, before);
  EXPECT_TRUE(pattern_match(ask("new-a N x"), "@-3eb a E Enter Username: ")) << "slot 2 went to the bare new";
}

TEST_F(Nuvrad, UnknownCommandClosesTheSession) {
  const std::string id = up_to_password();
  EXPECT_EQ(ask(id + "-4 X whatever"), "fatal A Unrecognised command received");
  EXPECT_EQ(log.count("301 Internal warning: Unrecognized nuvrad request received: X"), 1u) << log.dump();
  EXPECT_EQ(session_active_count(), 0) << "its dialogue ended with it";
  EXPECT_EQ(ask(id + "-5 G "), "fatal A Unable to find authentication session");
}

TEST_F(Nuvrad, InputIsTheWholeRestOfTheDatagram) {
  const std::string id = up_to_password();
  // Blanks and tabs inside survive; the framework trims the ends.
  const std::string reply = ask(id + "-3 I   " + kPassword + "  ");
  EXPECT_TRUE(pattern_match(reply, "@-@ 3 S ")) << reply;
  EXPECT_EQ(stub.inputs.back(), kPassword);
  // A datagram ends at its first NUL.
  const std::string id2 = up_to_password("bob");
  std::string with_nul = id2 + "-4 I wrong";
  with_nul += '\0';
  with_nul += "trailing";
  ask(with_nul);
  EXPECT_EQ(stub.inputs.back(), "wrong");
}

TEST_F(Nuvrad, StepWithoutInputRunsWithEmptyInput) {
  // With or without the separator after "I", and on a session that was
  // just made: the datagram may end right after the command.
  const std::string id = up_to_password();
  const std::string bare = ask(id + "-3 I");
  EXPECT_TRUE(pattern_match(bare, "@-@ 3 F ")) << bare;
  EXPECT_EQ(stub.inputs.back(), "");
  const std::string id2 = up_to_password("bob");
  const std::string blank = ask(id2 + "-4 I ");
  EXPECT_TRUE(pattern_match(blank, "@-@ 4 F ")) << blank;
  EXPECT_EQ(stub.inputs.back(), "");
  const int steps = stub.interacts;
  const std::string fresh = ask("new-5 I");
  EXPECT_TRUE(pattern_match(fresh, "@-@ 5 F ")) << "no dialogue to step: " << fresh;
  EXPECT_EQ(stub.interacts, steps) << "no dialogue, no step";
}

TEST_F(Nuvrad, DatagramOverTheRequestLimitIsDropped) {
  const std::string id = up_to_password();
  const std::string head = id + "-3 I ";
  EXPECT_EQ(ask(head + std::string(NUVRAD_REQUEST_MAX + 1 - head.size(), 'x')), kNone);
  const std::string fits = ask(head + std::string(NUVRAD_REQUEST_MAX - head.size(), 'x'));
  EXPECT_TRUE(pattern_match(fits, "@-@ 3 F ")) << fits;
}

TEST_F(Nuvrad, NewDialogueOnALiveOneEndsItFirst) {
  table(1000, 3);
  const std::string first = ask("new-1 N gwpasswd");
  std::string id = words_of(ask(words_of(first).id + "-2 I alice")).id;
  ASSERT_EQ(session_active_count(), 1);
  // Far more restarts than the limit of live dialogues: none is refused,
  // each ends the one before.
  for (int i = 0; i < 10; ++i) {
    const std::string r = ask(id + "-3 N gwpasswd");
    ASSERT_TRUE(pattern_match(r, "@-@ 3 E Enter Username: ")) << i << ": " << r;
    id = words_of(r).id;
    EXPECT_EQ(session_active_count(), 1);
  }
  EXPECT_EQ(stub.destroys, 10);
  EXPECT_EQ(stub.starts, 11);

  // What an earlier dialogue proved goes with it.
  const std::string user =
      ask(words_of(ask(words_of(ask(id + "-4 I carol")).id + "-5 I " + kPassword)).id + "-6 U ");
  ASSERT_TRUE(pattern_match(user, "@-@ 6 S carol")) << user;
  const std::string restarted = ask(words_of(user).id + "-7 N gwpasswd");
  EXPECT_TRUE(pattern_match(ask(words_of(restarted).id + "-8 U "), "@-@ 8 F"));
}

TEST_F(Nuvrad, LimitOfLiveDialogues) {
  table(1000, 2);
  up_to_password("a");
  up_to_password("b");
  const std::string third = ask("new-7 N gwpasswd");
  EXPECT_EQ(third, "fatal F Insufficient resources to start new session");
  EXPECT_EQ(log.count("301 Internal warning: Too many auth sessions to start a new one"), 1u);
  EXPECT_EQ(session_active_count(), 2);
  EXPECT_EQ(stub.starts, 2);
}

TEST_F(Nuvrad, MechanismThatDoesNotStart) {
  stub.refuse_start = true;
  EXPECT_EQ(ask("new-7 N gwpasswd"), "fatal F Failed to start authentication session");
  EXPECT_EQ(session_active_count(), 0);
  // The session went with it: slot 1 is free again only after the round,
  // so the next one takes slot 2.
  stub.refuse_start = false;
  EXPECT_TRUE(pattern_match(ask("new-8 N gwpasswd"), "@-3ea 8 E Enter Username: "));
}

TEST_F(Nuvrad, FullTableFallsBackToShorterIdleTimes) {
  struct fallback_case {
    const char* what;
    int oldest_idle;  // seconds the oldest of four sessions has been idle
    bool freed;
  } const cases[] = {
      {"idle 81 s: freed by the 80-s sweep", 81, true},
      {"idle 54 s: freed by the 53-s sweep", 54, true},
      {"idle 36 s: freed by the 35-s sweep", 36, true},
      {"idle 35 s: nothing frees", 35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table(4, 230);
    clock.set(1700000000);
    up_to_password("old");
    clock.advance(c.oldest_idle - 30);
    for (int i = 0; i < 3; ++i) ask("new-1 N gwpasswd");
    clock.advance(30);
    log.clear();
    const std::string r = ask("new-2 N gwpasswd");
    if (c.freed) {
      EXPECT_TRUE(pattern_match(r, "@-@ 2 E Enter Username: ")) << r;
      EXPECT_EQ(log.count("238 nuvrad Notice: Authentication session for user 'old' timed out."), 1u);
      EXPECT_EQ(session_active_count(), 4) << "only the oldest went";
    } else {
      EXPECT_EQ(r, "fatal A Unable to start new authentication session");
      EXPECT_EQ(log.count("301 Internal warning: Out of resources to start new authentication session"), 1u);
      EXPECT_EQ(session_active_count(), 4);
    }
  }
}

TEST_F(Nuvrad, PeriodicSweepEndsSessionsIdleOver120Seconds) {
  const std::string named = up_to_password("alice");
  ask("new-3 N gwpasswd");  // a dialogue that has no user yet
  ask("new-4");             // a session that never had a dialogue
  ASSERT_EQ(session_active_count(), 2);

  clock.advance(120);
  serve_pass(daemon_fd, 0);
  EXPECT_EQ(session_active_count(), 2) << "120 s idle is not over the limit";
  clock.advance(1);
  serve_pass(daemon_fd, 0);
  EXPECT_EQ(session_active_count(), 2) << "the sweep waits 5 s after the last one";
  clock.advance(5);
  serve_pass(daemon_fd, 0);
  EXPECT_EQ(session_active_count(), 0);
  EXPECT_EQ(log.count("238 nuvrad Notice: Authentication session for user 'alice' timed out."), 1u)
      << log.dump();
  EXPECT_EQ(log.count("238"), 1u) << "only a dialogue that knew its user is named";
  EXPECT_EQ(ask(named + "-5 I " + kPassword), "fatal A Unable to find authentication session");
  EXPECT_TRUE(pattern_match(ask("new-6 N gwpasswd"), "@-3ec 6 E Enter Username: "))
      << "allocation goes on round the table";
}

// The web front end names the client's address with "N": one address
// holds at most SESSION_PER_CLIENT live dialogues, and a further "N" from it
// ends its oldest; other addresses, and an "N" that names none, are not
// held back by it.
TEST_F(Nuvrad, OneAddressHoldsAtMostItsShareOfLiveDialogues) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < SESSION_PER_CLIENT + 3; ++i) {
    const std::string r = ask("new-" + std::to_string(i) + " N gwpasswd 192.0.2.2");
    ASSERT_TRUE(pattern_match(r, "@-@ @ E Enter Username: ")) << i << ": " << r;
    ids.push_back(words_of(r).id);
  }
  EXPECT_EQ(session_active_count(), SESSION_PER_CLIENT);
  in6_addr client{};
  client.s6_addr[10] = client.s6_addr[11] = 0xff;
  client.s6_addr[12] = 192, client.s6_addr[14] = 2, client.s6_addr[15] = 2;
  EXPECT_EQ(session_client_dialogues(client, nullptr), SESSION_PER_CLIENT);
  // The three oldest are gone; the fourth goes on.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ask(ids[i] + "-40 I alice"), "fatal A Unable to find authentication session") << i;
  EXPECT_TRUE(pattern_match(ask(ids[3] + "-41 I alice"), "@-@ 41 N Enter Gateway Password: "));
  // One notice for the address a minute, however often it came back.
  ASSERT_FALSE(log.texts().empty());
  EXPECT_EQ(log.texts()[0],
            "238 nuvrad Notice: Address 192.0.2.2 holds 8 login dialogues: its oldest one was ended");
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(log.count("238 nuvrad Notice: Address 192.0.2.2"), static_cast<size_t>(minutes.count()) + 1)
      << log.dump();
  // Another address and an "N" without one are not held back.
  EXPECT_TRUE(pattern_match(ask("new-50 N gwpasswd 192.0.2.3"), "@-@ 50 E Enter Username: "));
  EXPECT_TRUE(pattern_match(ask("new-51 N gwpasswd 2001:db8::2"), "@-@ 51 E Enter Username: "));
  EXPECT_TRUE(pattern_match(ask("new-52 N gwpasswd"), "@-@ 52 E Enter Username: "));
  EXPECT_EQ(session_active_count(), SESSION_PER_CLIENT + 3);
}

// An "N" that names no address on a table with every dialogue it allows
// live is refused as it always was; so is one that names an address when
// no live dialogue names one, for then nobody holds more than it.
TEST_F(Nuvrad, AFullTableRefusesWhatItCannotWeigh) {
  const struct {
    const char* what;
    const char* suffix[4];
  } cases[] = {
      {"without an address", {" 192.0.2.2", " 192.0.2.3", " 192.0.2.4", ""}},
      {"a word that is no address", {" 192.0.2.2", " 192.0.2.2", " 192.0.2.3", " x"}},
      {"no live dialogue names an address", {"", "", " x", " 192.0.2.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table(1000, 3);
    log.clear();
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(
          pattern_match(ask(std::string("new-1 N gwpasswd") + c.suffix[i]), "@-@ 1 E Enter Username: "));
    EXPECT_EQ(ask(std::string("new-2 N gwpasswd") + c.suffix[3]),
              "fatal F Insufficient resources to start new session");
    EXPECT_EQ(log.texts(), lines{"301 Internal warning: Too many auth sessions to start a new one"});
    EXPECT_EQ(session_active_count(), 3);
  }
}

// Many addresses together can fill the table where one cannot: then an "N"
// that names its address ends the oldest dialogue of the address holding
// the most, with that address's notice, and takes its place.
TEST_F(Nuvrad, AFullTableMakesRoomAtTheAddressHoldingTheMost) {
  const struct {
    const char* what;
    std::vector<const char*> held;  // the addresses of the live dialogues, oldest first
    const char* newcomer;
    int ended;  // the dialogue that ends (index in held)
    const char* notice;
  } cases[] = {
      {"the most",
       {"192.0.2.5", "192.0.2.4", "192.0.2.4", "192.0.2.6", "192.0.2.4", "192.0.2.5"},
       "192.0.2.7",
       1,
       "238 nuvrad Notice: Address 192.0.2.4 holds 3 login dialogues: its oldest one was ended"},
      {"a tie: the one whose first dialogue is older",
       {"192.0.2.6", "192.0.2.5", "192.0.2.4", "192.0.2.4", "192.0.2.5", "192.0.2.6"},
       "192.0.2.7",
       0,
       "238 nuvrad Notice: Address 192.0.2.6 holds 2 login dialogues: its oldest one was ended"},
      {"dialogues that name no address stay",
       {"", "", "", "2001:db8::9", "2001:db8::9", "192.0.2.4"},
       "192.0.2.4",
       3,
       "238 nuvrad Notice: Address 2001:db8::9 holds 2 login dialogues: its oldest one was ended"},
      {"the newcomer's own address may be the one",
       {"192.0.2.4", "192.0.2.5", "192.0.2.4", "192.0.2.6", "192.0.2.4", "192.0.2.7"},
       "192.0.2.4",
       0,
       "238 nuvrad Notice: Address 192.0.2.4 holds 3 login dialogues: its oldest one was ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table(1000, static_cast<int>(c.held.size()));
    refusal_reset();
    log.clear();
    std::vector<std::string> ids;
    for (const char* address : c.held) {
      const std::string r = ask(std::string("new-1 N gwpasswd ") + address);
      ASSERT_TRUE(pattern_match(r, "@-@ 1 E Enter Username: ")) << r;
      ids.push_back(words_of(r).id);
    }
    const std::string r = ask(std::string("new-2 N gwpasswd ") + c.newcomer);
    EXPECT_TRUE(pattern_match(r, "@-@ 2 E Enter Username: ")) << r;
    EXPECT_EQ(session_active_count(), static_cast<int>(c.held.size()));
    EXPECT_EQ(log.texts(), lines{c.notice});
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::string step = ask(ids[i] + "-3 I alice");
      if (static_cast<int>(i) == c.ended)
        EXPECT_EQ(step, "fatal A Unable to find authentication session") << i;
      else
        EXPECT_TRUE(pattern_match(step, "@-@ 3 N Enter Gateway Password: ")) << i << ": " << step;
    }
  }
}

// From the client network: 40 addresses each visiting the login page 8
// times filled the 230 places, and every login from elsewhere was refused
// while they lasted.  Now a login from another address goes through, the
// flood's newest visits among them.
TEST_F(Nuvrad, FortyAddressesCannotKeepOthersOut) {
  const auto began = std::chrono::steady_clock::now();
  for (int visit = 0; visit < SESSION_PER_CLIENT; ++visit)
    for (int a = 0; a < 40; ++a) {
      const std::string r = ask("new-1 N gwpasswd 198.51.100." + std::to_string(10 + a));
      ASSERT_TRUE(pattern_match(r, "@-@ 1 E Enter Username: ")) << visit << "/" << a << ": " << r;
    }
  EXPECT_EQ(session_active_count(), 230);
  const std::string first = ask("new-4 N gwpasswd 192.0.2.2");
  ASSERT_TRUE(pattern_match(first, "@-@ 4 E Enter Username: ")) << first;
  const std::string id = words_of(ask(words_of(first).id + "-5 I bob")).id;
  EXPECT_TRUE(pattern_match(ask(id + "-6 I " + kPassword), "@-@ 6 S ")) << "bob logs in";
  EXPECT_EQ(log.count("Too many auth sessions"), 0u) << log.dump();
  EXPECT_GE(log.count("238 nuvrad Notice: Address 198.51.100."), 1u);
  // One notice a minute for an address, whatever the flood.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  for (int a = 0; a < 40; ++a)
    EXPECT_LE(log.count("Address 198.51.100." + std::to_string(10 + a) + " holds"),
              static_cast<size_t>(minutes.count()) + 1)
        << log.dump();
}

// A refused sender is counted by its socket's owner, and every sender
// whose owner is not found together: 100 addresses of 127.0.0.0/8 whose
// sockets closed before their datagrams were read took every place of the
// refusal table, and the next user's refusal went unlogged.
TEST_F(Nuvrad, SendersWithNoOwnerFoundAreCountedTogether) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (a socket of another user)";
  const sockaddr_in to = address_of(daemon_fd);
  // A datagram from a socket at the source, made under the user (the
  // kernel's table names the user that made it); closed at once when
  // asked, else handed back.
  auto send_from = [&](const std::string& source, uid_t user, bool close_at_once) {
    if (seteuid(user) != 0) return -1;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (seteuid(0) != 0 || fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr(source.c_str());
    const char request[] = "new-1 N gwpasswd";
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        sendto(fd, request, sizeof request - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      close(fd);
      return -1;
    }
    if (!close_at_once) return fd;
    close(fd);
    return 0;
  };
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 100; ++i) {
    ASSERT_EQ(send_from("127.0.1." + std::to_string(i), 65534, true), 0) << i;
    handle_request(daemon_fd);
  }
  const int other = send_from("127.0.3.1", 65533, false);
  ASSERT_GE(other, 0);
  handle_request(daemon_fd);
  close(other);
  EXPECT_EQ(session_active_count(), 0);
  const lines texts = log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(
      pattern_match(texts[0], "512 Unauthorized nuvrad request from 127.0.1.1 port # (no owner found)"))
      << texts[0];
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_LE(log.count("(no owner found)"), static_cast<size_t>(minutes.count()) + 1) << log.dump();
  EXPECT_TRUE(
      pattern_match(texts.back(), "512 Unauthorized nuvrad request from user 65533 (127.0.3.1 port #)"))
      << log.dump();
}

TEST_F(Nuvrad, RetransmittedNewMakesAnotherSession) {
  EXPECT_TRUE(pattern_match(ask("new-1 N gwpasswd"), "@-3e9 1 E Enter Username: "));
  EXPECT_TRUE(pattern_match(ask("new-1 N gwpasswd"), "@-3ea 1 E Enter Username: "));
  EXPECT_EQ(session_active_count(), 2);
}

TEST_F(Nuvrad, GroupTextIsCutByWholeEntriesToWhatTheClientTakes) {
  // 300 groups of 20 characters: far more than a reply can carry.
  stub.groups.clear();
  lines names;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    snprintf(name, sizeof name, "group%015d", i);
    names.push_back(name);
    stub.groups += (i ? "," : "") + std::string(name);
  }
  const std::string id = logged_in();
  const std::string reply = ask(id + "-9 G ");
  EXPECT_LE(reply.size(), NUVRAD_REPLY_ROOM - 1);
  nuvrad_message m;
  ASSERT_EQ(nuvrad_talk::parse_message(reply.c_str(), &m), 0) << "the client takes it";
  EXPECT_STREQ(m.status, "S");
  const std::string text = m.text;
  EXPECT_LE(text.size(), NUVRAD_TEXT_MAX);
  // Whole entries, in order, from the first.
  size_t at = 0, count = 0;
  for (; at < text.size(); ++count) {
    const size_t end = std::min(text.find(',', at), text.size());
    ASSERT_LT(count, names.size());
    EXPECT_EQ(text.substr(at, end - at), "gwpasswd-" + names[count]);
    at = end + 1;
  }
  EXPECT_GT(count, 100u);
  EXPECT_LT(count, names.size());
  EXPECT_EQ(log.count("343 dynamicUser Warning: dynamic user 'alice' in scheme 'gwpasswd' is a member of too "
                      "many groups. Only the first " +
                      std::to_string(count) + " are being used."),
            1u)
      << log.dump();
}

TEST(NuvradRequest, ParseTable) {
  struct parse_case {
    const char* text;
    int result;
    bool is_new = false;
    uint32_t id0 = 0, id1 = 0, tag = 0;
    const char *command = "", *list = "", *input = "", *client = "";
  } const cases[] = {
      {"new-1f N gwpasswd", 0, true, 0, 0, 0x1f, "N", "gwpasswd", "gwpasswd"},
      {"new-1f N gwpasswd 192.0.2.2", 0, true, 0, 0, 0x1f, "N", "gwpasswd", "gwpasswd 192.0.2.2",
       "192.0.2.2"},
      {"new-2 N a,b  2001:db8::1 more", 0, true, 0, 0, 2, "N", "a,b", "a,b  2001:db8::1 more", "2001:db8::1"},
      {"new N gwpasswd", 0, true, 0, 0, 0, "N", "gwpasswd", "gwpasswd"},
      {"new-zz N x", 0, true, 0, 0, 0, "N", "x", "x"},
      {"newer-5 N x", 0, true, 0, 0, 0, "N", "x", "x"},
      {"new-1", 0, true, 0, 0, 1, "", "", ""},
      {"a-3e9-1F I  pass word ", 0, false, 0xa, 0x3e9, 0x1f, "I", "pass", " pass word ", "word"},
      {"FFFFFFFF-ffffffff-0 G ", 0, false, 0xffffffff, 0xffffffff, 0, "G", "", ""},
      {"\t 1-2-3\tI\tx y", 0, false, 1, 2, 3, "I", "x", "x y", "y"},
      {"1-2-3 I", 0, false, 1, 2, 3, "I", "", ""},
      {"1-2-3 I\n", 0, false, 1, 2, 3, "I", "", ""},
      {"1-2-3 C", 0, false, 1, 2, 3, "C", "", ""},
      {"1-2-3", 0, false, 1, 2, 3, "", "", ""},
      {"1-2 I x", -1},
      {"1-2-3-4 I x", -1},
      {"1-2-x I x", -1},
      {"1-2- I x", -1},
      {"123456789-2-3 I x", -1},
      {"+1-2-3 I x", -1},
      {"", -1},
      {" \r\n\t", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nuvrad_request r;
    ASSERT_EQ(nuvrad_parse_request(c.text, &r), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(r.is_new, c.is_new);
    EXPECT_EQ(r.id[0], c.id0);
    EXPECT_EQ(r.id[1], c.id1);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.list, c.list);
    EXPECT_EQ(r.input, c.input);
    EXPECT_EQ(r.client, c.client);
  }
}

}  // namespace
