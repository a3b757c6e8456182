// The mechanism registry and the session operations, over fake mechanisms
// registered by the test: starting and flag adjustment, line editing, the
// counted-buffer and static-check fallbacks, the getters' defaults and
// bounds, dynamic-user groups, locking, slow-call warnings and the fatal
// allocation failure.  The mechanism library is not linked here, as in the
// proxies.
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/mechanism.h"
#include "runtime/log/morvalog.h"
#include "tests/support/child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// What the fake mechanisms are told to do and what they saw.
struct fake_world {
  // Non-zero makes fake_start return it before any state is allocated.
  int start_result = 0;
  std::vector<int> results;  // interaction results, one per step (then 0)
  int static_result = 0;
  std::string user = "alice";
  std::string groups;  // empty: the groups query answers 1
  std::vector<std::string> inputs;
  // Start and lock calls share this one list, so their relative order can be compared.
  std::vector<std::string> events;
  std::string data;
  // -1 means that fake_start has not run since the last reset.
  int flags = -1;
  int destroyed = 0;
  int periodic = 0;
  // While null, fake calls take no time; SlowCallsAreLogged points it at the fixture's clock.
  FakeClock* clock = nullptr;
  int step_seconds = 0;
  bool node_locked_inside = false;
} world;

// One block per session, allocated by fake_start, kept in the session's state and freed by
// fake_destroy.
struct fake_state {
  int steps;
};

// Records the call before looking at start_result, so a refused start is seen too. State is
// attached only on success, which leaves nothing to free after a refusal.
int fake_start(const char* data, int flags, void*, auth_session* s) {
  world.data = data;
  world.flags = flags;
  world.events.push_back("start");
  if (world.start_result != 0) return world.start_result;
  auto* st = static_cast<fake_state*>(malloc(sizeof(fake_state)));
  st->steps = 0;
  s->state = st;
  return 0;
}
int start_first(const char* d, int f, void* c, auth_session* s) {
  world.events.push_back("first");
  return fake_start(d, f, c, s);
}
int start_second(const char* d, int f, void* c, auth_session* s) {
  world.events.push_back("second");
  return fake_start(d, f, c, s);
}
void fake_destroy(auth_session* s) {
  free(s->state);
  ++world.destroyed;
}
// Steps count from 1 and results from 0: with two results, the first two steps return them and the
// third returns AUTH_OK. The input goes straight into a std::string, so it must not be null;
// auth_interact has to turn a null input into an empty text first.
int fake_interact(char* prompt, int size, const char* input, auth_session* s) {
  auto* st = auth_state<fake_state>(s);
  world.inputs.push_back(input);
  // A non-zero trylock means the lock could not be taken, so it is held during the call. Just the
  // node named "full" is probed, so "reasoned", which shares the module, does not set the flag.
  if (auth_mechanism* m = auth_mechanism_find("full"); m && s->mechanism == m)
    world.node_locked_inside = rmutex_trylock(&m->lock) != 0;
  if (world.clock) world.clock->advance(world.step_seconds);
  snprintf(prompt, static_cast<size_t>(size), "Prompt %d: ", ++st->steps);
  const size_t i = static_cast<size_t>(st->steps - 1);
  return i < world.results.size() ? world.results[i] : AUTH_OK;
}
// Ignores both texts and does not add to inputs, so an entry there proves that a check went
// through fake_interact.
int fake_static(const char*, const char*, auth_session*) {
  if (world.clock) world.clock->advance(world.step_seconds);
  return world.static_result;
}
int fake_user(char* buf, size_t size, auth_session*) {
  if (world.user.empty()) return 1;
  auth_copy_text(buf, size, world.user.c_str());
  return 0;
}
// An empty text makes the query fail, but ",,," counts as an answer that holds no names.
// DynamicUserGroups depends on this difference.
int fake_groups(char* buf, size_t size, auth_session*) {
  if (world.groups.empty()) return 1;
  auth_copy_text(buf, size, world.groups.c_str());
  return 0;
}
int fake_method(char* buf, size_t size, auth_session*) {
  auth_copy_text(buf, size, "skey:otp");
  return 0;
}
int fake_message(char* buf, size_t size, auth_session*) {
  auth_copy_text(buf, size, "Fake message");
  return 0;
}
int fake_scheme(char* buf, size_t size, auth_session*) {
  auth_copy_text(buf, size, "Fake scheme");
  return 0;
}
void fake_lock(int phase, auth_session*) { world.events.push_back(phase ? "lock" : "unlock"); }
void fake_periodic() { ++world.periodic; }
// A non-zero init result keeps the row out of the registry.
int refuse_init(auth_mechanism_ops*) { return 1; }

// Has no method, message or scheme slot, so those getters must fall back to their defaults. Two
// rows use it, which is why one periodic run counts 2.
const auth_module m_full = {
    .init = nullptr,
    .ops = {.destroy = fake_destroy,
            .start = fake_start,
            .interact = fake_interact,
            .static_check = fake_static,
            .user_name = fake_user,
            .groups = fake_groups,
            .periodic = fake_periodic},
};
// Has no static_check; the flag lets a static check be played through interact instead.
const auth_module m_dialogue = {
    .init = nullptr,
    .ops = {.destroy = fake_destroy,
            .start = fake_start,
            .interact = fake_interact,
            .user_name = fake_user,
            .flags = AUTH_OPS_STATIC_BY_INTERACTION},
};
// Neither a static check nor the flag, so a start that asks for one has to be turned down.
const auth_module m_nostatic = {
    .init = nullptr,
    .ops = {.destroy = fake_destroy, .start = fake_start, .interact = fake_interact},
};
// Lacks interact and every text slot, for the answers given when a mechanism offers nothing but a
// start.
const auth_module m_bare = {.init = nullptr, .ops = {.destroy = fake_destroy, .start = fake_start}};
// The hook takes the place of the node's own mutex around calls.
const auth_module m_locked = {
    .init = nullptr,
    .ops = {.destroy = fake_destroy, .start = fake_start, .interact = fake_interact, .lock_hook = fake_lock},
};
const auth_module m_named = {
    .init = nullptr,
    .ops = {.destroy = fake_destroy,
            .start = fake_start,
            .interact = fake_interact,
            .user_name = fake_user,
            .groups = fake_groups,
            .method = fake_method,
            .message = fake_message,
            .scheme = fake_scheme},
};
// Its start would work, so a failing start("refused") can be put down to init alone.
const auth_module m_refused = {.init = refuse_init, .ops = {.start = fake_start}};
const auth_module m_first = {.init = nullptr, .ops = {.destroy = fake_destroy, .start = start_first}};
const auth_module m_second = {.init = nullptr, .ops = {.destroy = fake_destroy, .start = start_second}};

// Each row gives a name, a module and the reason to log when a start is refused; the null row ends
// the table. The order of the two "dup" rows is part of the test.
const auth_builtin kTable[] = {
    {"full", &m_full, nullptr, nullptr},         {"reasoned", &m_full, "the reason text", nullptr},
    {"dialogue", &m_dialogue, nullptr, nullptr}, {"nostatic", &m_nostatic, nullptr, nullptr},
    {"bare", &m_bare, nullptr, nullptr},         {"locked", &m_locked, nullptr, nullptr},
    {"named", &m_named, nullptr, nullptr},       {"refused", &m_refused, nullptr, nullptr},
    {"absent", nullptr, "never said", nullptr},  {"dup", &m_first, nullptr, nullptr},
    {"dup", &m_second, nullptr, nullptr},        {nullptr, nullptr, nullptr, nullptr},
};

// Every fixture starts 100000 seconds after the one before, the first at 1700100000. The tests
// advance the clock by far less than that, so time never runs backwards for state that outlives a
// test, such as the time of the last periodic run.
time_t fresh_time() {
  static time_t t = 1700000000;
  return t += 100000;
}

// Holds one session at a time: start() writes into the member, so a running session has to be
// ended before the next start or its state is lost.
class AuthTest : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;
  auth_session* session = nullptr;

  void SetUp() override {
    // world is a global shared by all tests, so it is put back to its defaults first.
    world = fake_world{};
    use_config("");
  }
  // A new config.cf, seen by the next lookup, and the registry loaded
  // again so that it reads the settings afresh.
  void use_config(const std::string& text) {
    // The order counts: the file is replaced and the clock moved before the registry is loaded, as
    // loading is when the settings are read.
    replace_file(dir + "/config.cf", text);
    clock.advance(100);
    auth_registry_test_reset();
    auth_registry_load(kTable);
  }
  void TearDown() override {
    // The session goes first, while the registry still has the mechanism whose destroy it needs. A
    // null session is accepted, so tests may end theirs early.
    auth_end(&session);
    // The hook is global; left in place, it would make the next test's registry load fail.
    auth_set_alloc_hook(nullptr);
    auth_registry_test_reset();
  }
  int start(const char* name, int flags = 0, const char* data = "") {
    return auth_start(name, data, flags, nullptr, &session);
  }
  // One step with the input; the prompt.
  std::string step(const std::string& input, int* result = nullptr) {
    char prompt[128];
    // auth_interact edits its input in place, so it gets a copy. The prompt is returned whatever
    // the result, which relies on it being terminated even when the step is refused.
    std::string in = input;
    const int r = auth_interact(prompt, sizeof prompt, in.data(), &session);
    if (result) *result = r;
    return prompt;
  }
  // The size includes the terminator, and a non-zero answer becomes "(none)". That keeps a refusal
  // apart from a successful empty text, which comes back as "".
  std::string get(int (*getter)(char*, size_t, auth_session**), size_t size = 256) {
    std::string buf(size, '\0');
    if (getter(buf.data(), size, &session) != 0) return "(none)";
    return buf.c_str();
  }
};

// Runs without the fixture, so no table is loaded. The marker 0x1 shows that a failed start does
// not write to the session pointer; null sessions are then passed to the other calls, which must
// answer 1.
TEST(AuthEmptyRegistry, EveryStartAnswersOneAndLeavesThePointer) {
  auth_registry_test_reset();
  auth_session* marker = reinterpret_cast<auth_session*>(0x1);
  auth_session* s = marker;
  EXPECT_EQ(auth_start("sequence", "", 0, nullptr, &s), 1);
  EXPECT_EQ(auth_start_sequence("gwpasswd,skey", 0, nullptr, &s), 1);
  EXPECT_EQ(s, marker);
  auth_session* none = nullptr;
  char buf[16];
  EXPECT_EQ(auth_get_user(buf, sizeof buf, &none), 1);
  EXPECT_EQ(auth_interact(buf, sizeof buf, nullptr, &none), 1);
  EXPECT_EQ(auth_static_check("a", "b", nullptr), 1);
  auth_end(&none);
}

TEST_F(AuthTest, NamesCompareWithoutCaseAndTheLaterRowWins) {
  ASSERT_EQ(start("FULL"), 0);
  EXPECT_EQ(get(auth_get_scheme), "full");
  auth_end(&session);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(world.destroyed, 1);

  // Rows are pushed at the head of the list: the last row of a name is
  // the one found.
  world.events.clear();
  ASSERT_EQ(start("Dup"), 0);
  // start_second records its own name before it calls fake_start, so the first event tells which
  // of the two rows was found.
  EXPECT_EQ(world.events.front(), "second");

  auth_end(&session);
  EXPECT_EQ(start("refused"), 1);  // its init left it out
  EXPECT_EQ(start("absent"), 1);   // no module in this build
  EXPECT_EQ(start("nonesuch"), 1);
  EXPECT_EQ(session, nullptr);
  // A name that cannot be found is refused silently, and so is "absent", although its row has a
  // reason text.
  EXPECT_EQ(log.count("343"), 0u) << log.dump();
}

// 0x20 asks for a static check. For "dialogue" it is taken out and 0x08 put in, so 0x20 becomes
// 0x08 and 0x01 becomes 0x09. "nostatic" answers -1 without its start being called, but takes
// 0x41, which does not contain 0x20.
TEST_F(AuthTest, StartFlagsAreAdjusted) {
  struct flag_case {
    const char* name;
    int flags;
    int result;
    int passed;  // the flags the mechanism got; -1 when not started
  } cases[] = {
      {"full", 0x20, 0, 0x20},      // has a static check
      {"dialogue", 0x20, 0, 0x08},  // static by interaction
      {"dialogue", 0x01, 0, 0x09},  // always gets 0x08
      {"nostatic", 0x20, -1, -1},   // cannot give one
      {"nostatic", 0x41, 0, 0x41},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that -1 afterwards proves the mechanism was not started.
    world.flags = -1;
    EXPECT_EQ(start(c.name, c.flags), c.result) << c.name << " " << c.flags;
    EXPECT_EQ(world.flags, c.passed) << c.name << " " << c.flags;
    if (session) {
      EXPECT_EQ(session->flags, c.passed);
    }
    auth_end(&session);
  }
}

// A warning needs both a start result of 1 and a reason in the row: "full" has no reason and stays
// silent, and a result of -1 is not logged even for "reasoned".
TEST_F(AuthTest, RefusedStartsLogTheRowsReasonOnly) {
  world.start_result = 1;
  EXPECT_EQ(start("reasoned"), 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "343 reasoned Warning: could not start authentication scheme: the reason text"});
  EXPECT_EQ(start("full"), 1);
  world.start_result = -1;
  EXPECT_EQ(start("reasoned"), -1);  // not applicable passes through, silently
  EXPECT_EQ(log.count("343"), 1u);
  EXPECT_EQ(session, nullptr);
}

TEST_F(AuthTest, DataAndContextReachTheMechanism) {
  ASSERT_EQ(auth_start_sequence("a,b,,c", 0, nullptr, &session), 1);  // no "sequence" here
  ASSERT_EQ(auth_start("full", nullptr, 0, nullptr, &session), 0);
  EXPECT_EQ(world.data, "");
  // -1 stands for no step taken yet; GetterDefaults sees it as "Incomplete".
  EXPECT_EQ(session->last_result, -1);
  EXPECT_EQ(session->message, nullptr);
}

// Outer blanks are dropped, and backspace or 0x7f removes the character before it. "  ab\bc  "
// becomes "ac"; in "a b \b" the backspace takes the last blank; deleting at the start of the line
// does nothing. Bytes above 0x7f must pass unchanged.
TEST_F(AuthTest, InputIsTrimmedAndLineEdited) {
  struct edit_case {
    const char* input;
    const char* arrives;
  } cases[] = {
      {"  ab\bc  ", "ac"}, {"\b\bx", "x"},  {"ab\x7f\x7f\x7f", ""},    {"\t\r\n", ""},
      {"a b \b", "a b"},   {"x\x7fy", "y"}, {"\xc3\xa9 ", "\xc3\xa9"},
  };
  ASSERT_EQ(start("full"), 0);
  for (const auto& c : cases) step(c.input);
  // Stops the test here if a step did not arrive, since the loop below indexes inputs by row.
  ASSERT_EQ(world.inputs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(world.inputs[i], cases[i].arrives) << i;

  // The caller's text is edited in place; a null input reaches the
  // mechanism as empty.
  char input[] = " pw\b ";
  char prompt[32];
  auth_interact(prompt, sizeof prompt, input, &session);
  EXPECT_STREQ(input, "p");
  auth_interact(prompt, sizeof prompt, nullptr, &session);
  EXPECT_EQ(world.inputs.back(), "");
}

TEST_F(AuthTest, InteractionResultsAndBadPromptBuffers) {
  world.results = {AUTH_MORE_VISIBLE, AUTH_MORE_HIDDEN};
  ASSERT_EQ(start("full"), 0);
  int r;
  EXPECT_EQ(step("", &r), "Prompt 1: ");
  EXPECT_EQ(r, 2);
  EXPECT_EQ(session->last_result, 2);
  char in[] = "x";
  // A missing or zero-sized prompt buffer is refused before the mechanism is called, though the
  // failure is still stored as last_result. No step is used up, so the next valid call gets the
  // second result and "Prompt 2: ".
  EXPECT_EQ(auth_interact(nullptr, 10, in, &session), 1);
  EXPECT_EQ(session->last_result, 1);
  char prompt[4] = "abc";
  EXPECT_EQ(auth_interact(prompt, 0, in, &session), 1);
  EXPECT_EQ(world.inputs.size(), 1u);

  // A prompt longer than the buffer is cut and terminated.
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, in, &session), AUTH_MORE_HIDDEN);
  EXPECT_STREQ(prompt, "Pro");

  auth_end(&session);
  ASSERT_EQ(start("bare"), 0);  // no interaction at all
  EXPECT_EQ(step("x", &r), "");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(session->last_result, 1);
}

TEST_F(AuthTest, CountedBuffersFallBackToTextInteraction) {
  ASSERT_EQ(start("full"), 0);
  char room[64];
  memset(room, '#', sizeof room);
  // There is no terminator, and the length given is 2. Only "ab" may arrive, so the text has to be
  // copied and terminated before the mechanism sees it.
  char unterminated[3] = {'a', 'b', 'c'};
  // On entry the length is the room available; on return it is the prompt's own length, 10 for
  // "Prompt 1: ". The kind is reset from 7 to 0, and spare keeps its 9.
  auth_buffer prompt{sizeof room, room, 7, 9};
  auth_buffer input{2, unterminated, 0, 0};
  EXPECT_EQ(auth_interact_buffers(&prompt, &input, &session), AUTH_OK);
  EXPECT_EQ(world.inputs.back(), "ab");
  EXPECT_EQ(prompt.length, 10);
  EXPECT_EQ(std::string(room, 10), "Prompt 1: ");
  EXPECT_EQ(prompt.kind, 0);
  EXPECT_EQ(prompt.spare, 9);

  // A negative length, a non-zero kind and null data with a length of 3 are each refused before
  // the mechanism is called. The session stays usable, and inputs still has one entry after all of
  // them.
  struct bad_case {
    int length;
    char* data;
    int kind;
  } bad[] = {{-1, unterminated, 0}, {2, unterminated, 1}, {3, nullptr, 0}};
  for (const auto& b : bad) {
    auth_buffer p{sizeof room, room, 0, 0};
    auth_buffer in{b.length, b.data, b.kind, 0};
    EXPECT_EQ(auth_interact_buffers(&p, &in, &session), AUTH_FAILED) << b.length << " " << b.kind;
    EXPECT_EQ(session->last_result, 1);
  }
  auth_buffer no_room{0, room, 0, 0};
  EXPECT_EQ(auth_interact_buffers(&no_room, &input, &session), AUTH_FAILED);
  EXPECT_EQ(auth_interact_buffers(nullptr, &input, &session), AUTH_FAILED);
  EXPECT_EQ(world.inputs.size(), 1u);

  // An empty input, and one terminated within its length.
  char with_nul[] = "xy\0zz";
  auth_buffer p{sizeof room, room, 0, 0};
  auth_buffer empty{0, nullptr, 0, 0};
  auth_buffer nul{5, with_nul, 0, 0};
  auth_interact_buffers(&p, &empty, &session);
  // The call before left the prompt's length here, so the full room has to be given again.
  p.length = sizeof room;
  auth_interact_buffers(&p, &nul, &session);
  EXPECT_EQ(world.inputs, (std::vector<std::string>{"ab", "", "xy"}));
}

TEST_F(AuthTest, StaticChecksDirectEmulatedOrNotApplicable) {
  world.static_result = AUTH_NOT_CACHED;
  ASSERT_EQ(start("full", AUTH_F_STATIC), 0);
  EXPECT_EQ(auth_static_check("alice", "pw", &session), AUTH_NOT_CACHED);
  EXPECT_EQ(session->last_result, AUTH_NOT_CACHED);
  auth_end(&session);

  // Started without the static flag, which "nostatic" accepts; the check itself then has to answer
  // that it does not apply.
  ASSERT_EQ(start("nostatic"), 0);
  EXPECT_EQ(auth_static_check("alice", "pw", &session), AUTH_NOT_APPLICABLE);
  auth_end(&session);

  // By interaction: the user name, then the password.
  world.results = {AUTH_MORE_HIDDEN, AUTH_OK};
  ASSERT_EQ(start("dialogue", AUTH_F_STATIC), 0);
  // Both texts go through the line editing: " alice " arrives as "alice", and in "pw\b\bpw" the
  // first two letters are erased, which leaves "pw".
  EXPECT_EQ(auth_static_check(" alice ", "pw\b\bpw", &session), AUTH_OK);
  EXPECT_EQ(world.inputs, (std::vector<std::string>{"alice", "pw"}));
  EXPECT_EQ(get(auth_get_message), "Authenticated successfully");
  auth_end(&session);

  // A user step that fails already: the first prompt and the default text.
  world.inputs.clear();
  world.results = {AUTH_FAILED};
  ASSERT_EQ(start("dialogue", AUTH_F_STATIC), 0);
  EXPECT_EQ(auth_static_check("alice", "pw", &session), AUTH_FAILED);
  // The password must not be sent once the user step has failed.
  EXPECT_EQ(world.inputs.size(), 1u);
  EXPECT_EQ(get(auth_get_message), "Prompt 1: \nInvalid username/password combination");
  auth_end(&session);

  // More input after the password: a failure with both prompts.
  world.results = {AUTH_MORE_HIDDEN, AUTH_MORE_CHALLENGE};
  ASSERT_EQ(start("dialogue", AUTH_F_STATIC), 0);
  EXPECT_EQ(auth_static_check("alice", "pw", &session), AUTH_FAILED);
  // Nobody is there to answer a further question, so the prompts become the message, joined by a
  // line break.
  EXPECT_EQ(get(auth_get_message), "Prompt 1: \nPrompt 2: ");
}

// Without a slot of its own, each getter answers from last_result and the row's name. Before any
// step the method is "Incomplete"; after a failed step it is the row's name, and the message
// becomes the text for a failure.
TEST_F(AuthTest, GetterDefaults) {
  ASSERT_EQ(start("full"), 0);
  EXPECT_EQ(get(auth_get_method), "Incomplete");
  EXPECT_EQ(get(auth_get_message), "Incomplete authentication");
  EXPECT_EQ(get(auth_get_scheme), "full");
  EXPECT_EQ(get(auth_get_groups), "(none)");
  world.results = {AUTH_FAILED};
  step("x");
  EXPECT_EQ(get(auth_get_method), "full");
  EXPECT_EQ(get(auth_get_message), "Invalid username/password combination");
  auth_end(&session);

  // With no results listed, the step returns AUTH_OK.
  world.results = {};
  ASSERT_EQ(start("full"), 0);
  step("x");
  EXPECT_EQ(get(auth_get_message), "Authenticated successfully");
  auth_end(&session);

  ASSERT_EQ(start("named"), 0);
  EXPECT_EQ(get(auth_get_method), "skey:otp");
  EXPECT_EQ(get(auth_get_message), "Fake message");
  EXPECT_EQ(get(auth_get_scheme), "Fake scheme");
  EXPECT_EQ(get(auth_get_method, 5), "skey");  // cut to the buffer

  auth_end(&session);
  ASSERT_EQ(start("bare"), 0);
  EXPECT_EQ(get(auth_get_user), "(none)");
  EXPECT_EQ(get(auth_get_groups), "(none)");
}

TEST_F(AuthTest, UserNamesAreNeverCut) {
  ASSERT_EQ(start("full"), 0);
  // The blank, the tab and the line break each become "-".
  world.user = "a b\tc\nd";
  EXPECT_EQ(get(auth_get_user), "a-b-c-d");
  world.user = "alice";
  EXPECT_EQ(get(auth_get_user, 6), "alice");   // fits exactly
  // A cut name could be that of another user, so a buffer one byte short makes the call fail
  // instead.
  EXPECT_EQ(get(auth_get_user, 5), "(none)");  // would become "alic"
  world.user = "";
  EXPECT_EQ(get(auth_get_user), "(none)");
}

TEST_F(AuthTest, GroupsAreSanitisedAndCutByWholeGroups) {
  ASSERT_EQ(start("full"), 0);
  // Commas separate the groups and stay; the blank and the semicolon inside names become "-".
  world.groups = "staff,web admins,ops;x";
  EXPECT_EQ(get(auth_get_groups), "staff,web-admins,ops-x");
  world.groups = "admins,operators";
  // The list has 16 characters and needs 17 bytes with its terminator. With 16 bytes the whole
  // last group is dropped, and with 6 not even "admins" fits; that still counts as success, with
  // an empty text.
  EXPECT_EQ(get(auth_get_groups, 17), "admins,operators");
  EXPECT_EQ(get(auth_get_groups, 16), "admins");  // never "admins,operator"
  EXPECT_EQ(get(auth_get_groups, 6), "");
}

// Each group gets the part of the method before the colon as a prefix, so "skey:otp" gives
// "skey-a". A failed groups query gives "skey-none", while ",,," is a list without names and gives
// an empty text.
TEST_F(AuthTest, DynamicUserGroups) {
  struct dyn_case {
    const char* groups;
    const char* text;
  } cases[] = {
      {",,,", ""},
      {"a,b", "skey-a,skey-b"},
      {"", "skey-none"},
      {"a,,b,", "skey-a,skey-b"},
  };
  ASSERT_EQ(start("named"), 0);
  for (const auto& c : cases) {
    world.groups = c.groups;
    char buf[256];
    ASSERT_EQ(auth_dynamic_groups(buf, sizeof buf, &session), 0) << c.groups;
    EXPECT_STREQ(buf, c.text) << c.groups;
  }
  EXPECT_EQ(log.count("343"), 0u);

  // Too many groups for the buffer: whole entries only, and a warning.
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + std::string("group") + std::to_string(i);
  world.groups = many;
  char buf[128];
  // Filled with a visible character, so that a missing terminator would show in the text.
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(auth_dynamic_groups(buf, sizeof buf, &session), 0);
  const std::string text = buf;
  // Six entries of 11 characters and five commas make 71. A seventh would still fit in the 128
  // bytes, so the cut comes before the buffer is full.
  EXPECT_EQ(text, "skey-group0,skey-group1,skey-group2,skey-group3,skey-group4,skey-group5");
  EXPECT_LT(text.size(), sizeof buf - 10);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{
                "343 dynamicUser Warning: dynamic user 'alice' in scheme 'skey:otp' is a member of too "
                "many groups. Only the first 6 are being used."});

  char tiny[8];
  // "skey-group0" alone needs 12 bytes, so nothing fits in 8; the call still succeeds with an
  // empty text.
  EXPECT_EQ(auth_dynamic_groups(tiny, sizeof tiny, &session), 0);
  EXPECT_STREQ(tiny, "");

  auth_end(&session);
  ASSERT_EQ(start("bare"), 0);  // a method, but never groups
  // No step was taken, so the method is the default "Incomplete", which then serves as the prefix.
  EXPECT_EQ(auth_dynamic_groups(buf, sizeof buf, &session), 0);
  EXPECT_STREQ(buf, "Incomplete-none");
}

TEST_F(AuthTest, EveryOperationIsBracketedByTheLock) {
  ASSERT_EQ(start("locked"), 0);
  step("x");
  auth_get_user(nullptr, 0, &session);
  char b[8];
  auth_get_method(b, sizeof b, &session);  // no slot: no call, no bracket
  auth_end(&session);
  // The three brackets belong to the start, the step and the destroy in auth_end. The getters add
  // none, as m_locked has neither a user_name nor a method slot.
  EXPECT_EQ(world.events,
            (std::vector<std::string>{"lock", "start", "unlock", "lock", "unlock", "lock", "unlock"}));

  // Without a lock hook, the node's own mutex is held during the call.
  ASSERT_EQ(start("full"), 0);
  step("x");
  EXPECT_TRUE(world.node_locked_inside);
  auth_mechanism* m = auth_mechanism_find("full");
  // The trylock really takes the mutex, so it has to be released again before the fixture ends the
  // session.
  ASSERT_EQ(rmutex_trylock(&m->lock), 0);  // and free again afterwards
  rmutex_unlock(&m->lock);
}

TEST_F(AuthTest, SlowCallsAreLogged) {
  // This reloads the registry, so it has to come before the start that creates a session on one of
  // its nodes.
  use_config("auth.warn_slow=3\nauth.warn_slow_static=10\n");
  world.clock = &clock;
  world.step_seconds = 3;
  world.results = {AUTH_MORE_HIDDEN};
  ASSERT_EQ(start("full"), 0);
  step("x");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"343 authentication Warning: The authentication interaction took 3 "
                                     "seconds, returned 'Prompt 1: ', and needed more input"});
  log.clear();
  // Nine seconds is below the limit of 10 and stays silent, while exactly 10 is logged; the
  // interaction above was likewise logged at exactly its limit of 3.
  world.step_seconds = 9;
  auth_static_check("alice", "secret-password", &session);
  EXPECT_EQ(log.count("343"), 0u);
  world.step_seconds = 10;
  world.static_result = AUTH_FAILED;
  auth_static_check("alice", "secret-password", &session);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"343 authentication Warning: The static username/password check "
                                     "for alice took 10 seconds and failed"});
  // The warning names the user but must never show the password.
  EXPECT_EQ(log.dump().find("secret-password"), std::string::npos);
}

TEST_F(AuthTest, SessionAllocationFailureDestroysTheStartedState) {
  // Set after SetUp has loaded the registry. fake_start allocates with plain malloc, so the
  // mechanism itself starts; its state must then be destroyed, as no session is left to own it.
  auth_set_alloc_hook([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(start("full"), 1);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(world.destroyed, 1);
}

// Running out of memory while loading exits the process, so the load runs in a child and its log
// line comes back through a pipe.
TEST_F(AuthTest, LoadingWithoutMemoryEndsTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The tap is a lambda without captures, so the descriptor has to reach it through a static
  // variable.
  static int log_fd;
  log_fd = fds[1];
  const int status = run_in_child([] {
    morvalog_set_tap([](int, const char* text) {
      const std::string line = std::string(text) + "\n";
      (void)!write(log_fd, line.data(), line.size());
    });
    auth_registry_test_reset();
    auth_set_alloc_hook([](size_t) -> void* { return nullptr; });
    auth_registry_load(kTable);
  });
  // The parent's own write end has to be closed before the read; otherwise a child that wrote
  // nothing would leave the read waiting forever.
  close(fds[1]);
  char buf[512] = {};
  (void)!read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_STREQ(buf, "610 Internal error: Exiting - unable to allocate memory (auth_load_mechanisms)\n");
}

TEST_F(AuthTest, TypeNames) {
  // The address is looked up first, then the name, and without a match the type given is returned.
  // The first case matches both settings and must give "ByAddress".
  use_config("radius.type.192.0.2.7=ByAddress\nradius.type.auth.example=ByName\n");
  char buf[64];
  struct type_case {
    const char* address;
    const char* name;
    const char* type;
  } cases[] = {
      {"192.0.2.7", "auth.example", "ByAddress"},
      {"192.0.2.8", "auth.example", "ByName"},
      {"192.0.2.8", "", "radius"},
      {"192.0.2.8", nullptr, "radius"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(auth_type_name(buf, sizeof buf, "radius", c.address, c.name), 0);
    EXPECT_STREQ(buf, c.type) << c.address;
  }
}

TEST_F(AuthTest, BadInformationLine) {
  world.results = {AUTH_FAILED};
  ASSERT_EQ(start("full"), 0);
  step("x");
  EXPECT_EQ(auth_log_bad_info("203.0.113.9", &session), 0);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"313 Warning: user alice from host 203.0.113.9 gave bad "
                                     "authentication information (full: Invalid username/password "
                                     "combination)"});
  world.user = "";
  // A missing user name does not make the call fail; a missing session does.
  EXPECT_EQ(auth_log_bad_info("203.0.113.9", &session), 0);  // "??"
  auth_session* none = nullptr;
  EXPECT_EQ(auth_log_bad_info("203.0.113.9", &none), 1);
}

TEST_F(AuthTest, PeriodicWorkAtMostOnceAMinute) {
  // Two rows ("full" and "reasoned") have periodic work.
  auth_periodic(0);
  EXPECT_EQ(world.periodic, 2);
  // Exactly 60 seconds is not yet enough for another run. Passing 1 runs the work regardless of
  // the time, and 61 seconds after that it is due again.
  clock.advance(60);
  auth_periodic(0);
  EXPECT_EQ(world.periodic, 2);
  auth_periodic(1);
  EXPECT_EQ(world.periodic, 4);
  clock.advance(61);
  auth_periodic(0);
  EXPECT_EQ(world.periodic, 6);
}

}  // namespace
