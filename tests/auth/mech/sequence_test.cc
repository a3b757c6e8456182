// The "sequence" mechanism with its authrule.cf, in this process over fake
// schemes beside the real gwpasswd and sequence mechanisms: token data,
// allowed lists, nesting and its 32 frames, loops, roll-over, the user-name
// prompt, exhaustion into the dummy prompt, the method query's texts,
// counted buffers, and reloads held off by live sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/gwpass.h"
#include "auth/mech/authrule.h"
#include "auth/mech/builtin.h"
#include "tests/support/authdrive.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/system_crypt.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Sent as an ordinary input at a password prompt. The sequence takes it for itself and moves to
// the next scheme with the same user name: in TokenDataAndRollOver no event shows radius receiving
// it, and skey is handed "alice" directly.
const char kRollOver[] = "\x33\x2a\x9a\x8e\x4e\x58\x32\x83";

// Fake password schemes: the first input is the user name (refused when
// the fake is told so), the second the password ("right" is right).
struct fake_knobs {
  // Each knob changes one answer of a fake: refusing the user name in a real session, refusing to
  // start as a dummy, or accepting at the end of a dummy dialogue. SetUp clears them all, but
  // within one test they add up until changed.
  bool refuse_user = false;
  bool refuse_dummy_start = false;
  bool dummy_succeeds = false;
};
const char* const kFakeNames[] = {"radius", "skey", "ldap"};
// The index is shared by kFakeNames, knobs and kFakes: 0 is radius, 1 skey and 2 ldap. The three
// arrays have to keep the same order.
fake_knobs knobs[3];
lines events;

// Allocated by a successful start and deleted by fake_destroy. It carries the index, the number of
// inputs seen and the start flags to the functions that all the fakes share.
struct fake_state {
  int which;
  int steps;
  int flags;
};

// The start function gets no argument that tells which fake is meant, so the index is built in as
// the template parameter and passed on through the state. The event is recorded before the
// refusal, so a refused dummy start still shows in events, and no state is left behind by it.
template <int N>
int fake_start(const char* data, int flags, void*, auth_session* s) {
  events.push_back(std::string(kFakeNames[N]) + " start '" + data + "' " + std::to_string(flags));
  if (knobs[N].refuse_dummy_start && (flags & AUTH_F_DUMMY)) return AUTH_FAILED;
  s->state = new fake_state{N, 0, flags};
  return 0;
}
void fake_destroy(auth_session* s) { delete auth_state<fake_state>(s); }
int fake_interact(char* prompt, int size, const char* input, auth_session* s) {
  auto* st = auth_state<fake_state>(s);
  const char* name = kFakeNames[st->which];
  events.push_back(std::string(name) + " got '" + input + "'");
  // The first input is the user name and does not count as a password. refuse_user applies only
  // without AUTH_F_DUMMY, since otherwise the sequence could not get from the refused scheme to
  // its dummy prompt.
  if (st->steps++ == 0) {
    if (knobs[st->which].refuse_user && !(st->flags & AUTH_F_DUMMY)) return AUTH_FAILED;
    snprintf(prompt, static_cast<size_t>(size), "%s password: ", name);
    return AUTH_MORE_HIDDEN;
  }
  // A dummy never compares the password. Its result comes from the knob alone, so a test can
  // produce the success that the sequence has to turn down.
  if (st->flags & AUTH_F_DUMMY) return knobs[st->which].dummy_succeeds ? AUTH_OK : AUTH_FAILED;
  return strcmp(input, "right") == 0 ? AUTH_OK : AUTH_FAILED;
}
int fake_groups(char* buf, size_t size, auth_session*) {
  auth_copy_text(buf, size, "staff,ops");
  return 0;
}

template <int N>
constexpr auth_module fake_module() {
  return {
      .init = nullptr,
      .ops = {
          .destroy = fake_destroy, .start = fake_start<N>, .interact = fake_interact, .groups = fake_groups}};
}
const auth_module kFakes[] = {fake_module<0>(), fake_module<1>(), fake_module<2>()};

// gwpasswd, cache and sequence are the real mechanisms, while radius, skey and ldap are replaced
// by the fakes under their own names. The row of null pointers ends the table.
const auth_builtin kTable[] = {
    {"gwpasswd", &auth_mech_gwpasswd, nullptr, nullptr},
    {"radius", &kFakes[0], nullptr, nullptr},
    {"skey", &kFakes[1], nullptr, nullptr},
    {"ldap", &kFakes[2], nullptr, nullptr},
    {"cache", &auth_mech_cache, nullptr, nullptr},
    {"sequence", &auth_mech_sequence, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The static value lives as long as the process, so each test starts its clock 100000 seconds
// after the previous one: 1700100000, then 1700200000. Time never runs backwards for state that
// outlives a test, as tests only advance their clocks by small amounts.
time_t fresh_time() {
  static time_t t = 1700000000;
  return t += 100000;
}

class Sequence : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;
  auth_session* session = nullptr;

  void SetUp() override {
    for (auto& k : knobs) k = fake_knobs{};
    events.clear();
    // The files have to be in place before use_rules() loads the registry. alice has no list of
    // allowed schemes and rita has "radius,gwpasswd", the difference the tests of allowed and
    // default schemes rest on. The cache is cleared so that these records are read and not those
    // of an earlier test.
    replace_file(dir + "/config.cf", "");
    replace_file(dir + "/gwpasswd", "alice:" + system_crypt_text("secret1", "ab") + ":100:10:Alice\n" +
                                        "rita:" + system_crypt_text("secret2", "cd") +
                                        ":101:10:Rita::::::radius,gwpasswd\n");
    gwpass_cache_clear();
    use_rules("");
  }
  void TearDown() override {
    // The session ends first, while the registry and the mechanism that has to destroy its state
    // are still loaded.
    auth_end(&session);
    auth_registry_test_reset();
  }
  // A new authrule.cf, loaded with the registry.
  void use_rules(const std::string& text) {
    replace_file(dir + "/authrule.cf", text);
    clock.advance(100);
    // Resetting and loading again puts the new rules in force at once.
    // ReloadWaitsForTheLiveSessions writes the file without this helper, because there the reload
    // through auth_periodic() is what is tested.
    auth_registry_test_reset();
    auth_registry_load(kTable);
  }
  void start(const char* methods, int flags = 0) {
    // A test may call start() repeatedly, as the earlier session is ended here. A test that needs
    // two sessions at once has to start the second one itself.
    auth_end(&session);
    ASSERT_EQ(auth_start_sequence(methods, flags, nullptr, &session), 0);
  }
  // One step: "result<TAB>prompt".
  std::string step(const std::string& input) {
    char prompt[256];
    // auth_interact takes a writable buffer, so the input is copied first. The same pattern is
    // used wherever a literal or constant is the input.
    std::string in = input;
    const int r = auth_interact(prompt, sizeof prompt, in.data(), &session);
    return std::to_string(r) + "\t" + prompt;
  }
  std::string get(int (*getter)(char*, size_t, auth_session**)) {
    char buf[256];
    return getter(buf, sizeof buf, &session) == 0 ? buf : "(none)";
  }
  std::string not_found(const std::string& name) {
    return "343 authentication Warning: The authentication scheme '" + name +
           "' is not found or cannot be started.";
  }
};

TEST_F(Sequence, TokenDataAndRollOver) {
  // A colon separates the data from the scheme name and is dropped, so radius gets "alpha/beta". A
  // slash without a colon belongs to the data, so skey gets "/beta".
  start("radius:alpha/beta,skey/beta");
  EXPECT_EQ(step("alice"), "3\tradius password: ");
  EXPECT_EQ(step(kRollOver), "3\tskey password: ");
  EXPECT_EQ(step("right"), "0\t");
  EXPECT_EQ(events, (lines{"radius start 'alpha/beta' 0", "radius got 'alice'", "skey start '/beta' 0",
                           "skey got 'alice'", "skey got 'right'"}));
  EXPECT_EQ(get(auth_get_user), "alice");
  EXPECT_EQ(get(auth_get_method), "skey");
  EXPECT_EQ(get(auth_get_groups), "staff,ops");
  EXPECT_EQ(get(auth_get_scheme), "skey");
  char groups[128];
  ASSERT_EQ(auth_dynamic_groups(groups, sizeof groups, &session), 0);
  EXPECT_STREQ(groups, "skey-staff,skey-ops");
}

TEST_F(Sequence, TheUserNamePromptThreeTimes) {
  start("radius");
  EXPECT_EQ(get(auth_get_method), "Incomplete");
  // Three empty names bring the prompt back and the fourth empty input ends the session. No scheme
  // is started until there is a name, so events stays empty.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(step(""), "2\tEnter Username: ") << i;
  EXPECT_EQ(step(""), "1\t");
  EXPECT_TRUE(events.empty());
}

TEST_F(Sequence, UserNamesOf63CharactersOnly) {
  const std::string name63(63, 'n');
  start("radius");
  EXPECT_EQ(step(name63), "3\tradius password: ");
  EXPECT_EQ(get(auth_get_user), name63);
  start("radius");
  EXPECT_EQ(step(name63 + "n"), "1\t");
  EXPECT_EQ(get(auth_get_user), "(none)");
  // The two events are the start of radius and its receipt of the 63-character name. The
  // 64-character name must fail before any scheme is started, or the count would be higher.
  EXPECT_EQ(events.size(), 2u);  // only the first start
}

TEST_F(Sequence, AllowedSchemesFromGwpasswd) {
  // rita may use radius (so radius:alpha too) and gwpasswd, not skey.
  start("skey radius:alpha");
  EXPECT_EQ(step("rita"), "3\tradius password: ");
  // skey is in the start list but not among rita's schemes. It is passed over with the same
  // message as a scheme that does not exist.
  EXPECT_EQ(log.texts(), lines{not_found("skey")});
  EXPECT_EQ(events.front(), "radius start 'alpha' 0");

  // Without a start list, her own list is tried in its order.
  start("");
  EXPECT_EQ(step(""), "2\tEnter Username: ");
  EXPECT_EQ(step("rita"), "3\tradius password: ");
  // A wrong password moves on to the next scheme, which asks for its password at once, as the name
  // is already known.
  EXPECT_EQ(step("wrong"), "3\tEnter Gateway Password: ");
  EXPECT_EQ(step("secret2"), "0\t");
  EXPECT_EQ(get(auth_get_method), "gwpasswd");

  // A user without a record and no "default" gets gwpasswd.
  start("");
  EXPECT_EQ(step("alice"), "3\tEnter Gateway Password: ");
}

TEST_F(Sequence, TheDefaultSequence) {
  use_rules("default: skey ldap\n");
  start("");
  EXPECT_EQ(step("nobody"), "3\tskey password: ");  // no record: "default"
  start("");
  EXPECT_EQ(step("alice"), "3\tskey password: ");  // a record without schemes: "default" too
}

TEST_F(Sequence, NestedSequencesNeverLoop) {
  // Worked through from a: radius is tried, the inner a is already open and is skipped, b is
  // entered, its a is skipped as well, and skey is tried. That leaves two prompts, and the skipped
  // names are not logged.
  use_rules("a: radius a b\nb: a skey\n");
  start("a");
  EXPECT_EQ(step("alice"), "3\tradius password: ");
  EXPECT_EQ(step("wrong"), "3\tskey password: ");
  EXPECT_EQ(step("wrong"), "1\t");
  EXPECT_EQ(get(auth_get_method), "radius,skey");
  EXPECT_EQ(log.count("343"), 0u) << log.dump();
}

TEST_F(Sequence, The33rdFrameIsSkipped) {
  std::string rules;
  // Builds a chain from "s1: s2" to "s40: s41", with radius only in s41. The frame limit stops the
  // chain at s32, so radius is never reached and the user gets the gwpasswd dummy prompt.
  for (int i = 1; i <= 40; ++i) rules += "s" + std::to_string(i) + ": s" + std::to_string(i + 1) + "\n";
  rules += "s41: radius\n";
  use_rules(rules);
  start("s1");
  // Frames 1 to 31 hold s1 to s31; s32 would be the 33rd.
  EXPECT_EQ(step("nobody"), "3\tEnter Gateway Password: ");
  EXPECT_EQ(log.texts(), lines{not_found("s32")});
  EXPECT_EQ(step("anything"), "1\t");
  EXPECT_EQ(get(auth_get_method), "user does not exist on firewall");
}

TEST_F(Sequence, DummyPromptForAUserNoSchemeTakes) {
  knobs[2].refuse_user = true;
  start("ldap");
  EXPECT_EQ(step("alice"), "3\tldap password: ");  // the same scheme, as a dummy
  EXPECT_EQ(step("whatever"), "1\t");
  EXPECT_EQ(get(auth_get_method), "ldap [dummy]");
  // Event 0 is the real start, event 1 the refused name and event 2 the second start of the same
  // scheme, which must carry only the dummy flag.
  EXPECT_EQ(events[2], "ldap start '' " + std::to_string(AUTH_F_DUMMY));

  // A dummy prompt that "succeeds" is refused all the same.
  knobs[2].dummy_succeeds = true;
  log.clear();
  start("ldap");
  step("alice");
  EXPECT_EQ(step("whatever"), "1\t");
  EXPECT_EQ(log.texts(),
            lines{"343 authentication Warning: The user 'alice' authenticated successfully when given a "
                  "dummy password prompt! Access has been denied."});

  // The scheme cannot play the dummy: gwpasswd does.
  knobs[2].refuse_dummy_start = true;
  start("ldap");
  EXPECT_EQ(step("alice"), "3\tEnter Gateway Password: ");
  // "secret1" is the real password of alice. It must be refused here, because the prompt is a
  // dummy and no answer to it may let the user in.
  EXPECT_EQ(step("secret1"), "1\t");
  EXPECT_EQ(get(auth_get_method), "gwpasswd [dummy]");
}

TEST_F(Sequence, NoSchemeAtAll) {
  retire_file(dir + "/gwpasswd");
  gwpass_cache_clear();
  start("nonesuch");
  EXPECT_EQ(step("alice"), "1\t");
  EXPECT_EQ(log.texts(),
            (lines{not_found("nonesuch"),
                   "301 Internal warning: Unable to find an authentication scheme to perform a dummy "
                   "password prompt. Tried both '' and 'gwpasswd'."}));
  EXPECT_EQ(get(auth_get_method), "user does not exist on firewall");

  log.clear();
  start("nonesuch", AUTH_F_QUIET);
  EXPECT_EQ(step("alice"), "1\t");
  // AUTH_F_QUIET silences the 343 warnings about schemes that are not found. Only that code is
  // counted, so other codes are left open.
  EXPECT_EQ(log.count("343"), 0u);
}

TEST_F(Sequence, NoDummyOnceTheUserSawARealPrompt) {
  start("radius skey");
  step("alice");
  EXPECT_EQ(step("wrong"), "3\tskey password: ");
  EXPECT_EQ(step("wrong"), "1\t");
  EXPECT_EQ(get(auth_get_method), "radius,skey");
  // Each of the two schemes gives three events: its start, the name and the wrong password. A
  // dummy start would be the seventh.
  EXPECT_EQ(events.size(), 6u);  // no dummy start
}

TEST_F(Sequence, StaticChecksAndTheirDummy) {
  start("skey gwpasswd");  // skey has no static check: passed over
  EXPECT_EQ(auth_static_check("alice", "secret1", &session), AUTH_OK);
  EXPECT_EQ(get(auth_get_method), "gwpasswd");
  EXPECT_EQ(events, lines{});

  // Only a scheme that cannot start: the dummy gwpasswd, whose success
  // is refused.
  start("nonesuch", AUTH_F_QUIET);
  // gwpasswd accepts this password, but it ran as the dummy, so the check fails and the caller
  // sees the message of an ordinary wrong password. AUTH_F_QUIET drops the not-found warning but
  // not the one about the dummy's success.
  EXPECT_EQ(auth_static_check("alice", "secret1", &session), AUTH_FAILED);
  EXPECT_EQ(log.texts(),
            lines{"343 authentication Warning: The user 'alice' authenticated successfully when given a "
                  "dummy password prompt! Access has been denied."});
  EXPECT_EQ(get(auth_get_message), "Invalid username/password combination");
  EXPECT_EQ(get(auth_get_method), "gwpasswd [dummy]");
}

TEST_F(Sequence, CountedBuffers) {
  start("radius");
  char room[64];
  auth_buffer prompt{sizeof room, room, 5, 0};
  auth_buffer empty{0, nullptr, 0, 0};
  // A buffer with a null pointer and length 0 counts as an empty input and brings the name prompt.
  ASSERT_EQ(auth_interact_buffers(&prompt, &empty, &session), AUTH_MORE_VISIBLE);
  EXPECT_EQ(std::string(room, static_cast<size_t>(prompt.length)), "Enter Username: ");
  EXPECT_EQ(prompt.kind, 0);

  // Five characters with no terminating NUL: the mechanism has to go by the length and must not
  // read on. The prompts are read by their length here for the same reason.
  char user[5] = {'a', 'l', 'i', 'c', 'e'};
  prompt = auth_buffer{sizeof room, room, 0, 0};
  auth_buffer name{5, user, 0, 0};
  ASSERT_EQ(auth_interact_buffers(&prompt, &name, &session), AUTH_MORE_HIDDEN);
  EXPECT_EQ(std::string(room, static_cast<size_t>(prompt.length)), "radius password: ");
  EXPECT_EQ(get(auth_get_user), "alice");

  // A user name that is not text, or too long to keep whole, is refused.
  char odd[3] = {'a', '\0', 'b'};
  for (auth_buffer in : {auth_buffer{3, odd, 0, 0}, auth_buffer{2, odd, 1, 0}}) {
    start("radius");
    prompt = auth_buffer{sizeof room, room, 0, 0};
    EXPECT_EQ(auth_interact_buffers(&prompt, &in, &session), AUTH_FAILED);
  }
  // 64 characters, one more than the longest name that UserNamesOf63CharactersOnly accepts.
  std::string long_name(64, 'x');
  start("radius");
  auth_buffer too_long{64, long_name.data(), 0, 0};
  prompt = auth_buffer{sizeof room, room, 0, 0};
  EXPECT_EQ(auth_interact_buffers(&prompt, &too_long, &session), AUTH_FAILED);
}

TEST_F(Sequence, ReloadWaitsForTheLiveSessions) {
  use_rules("default: radius\n");
  start("");
  EXPECT_EQ(step("nobody"), "3\tradius password: ");
  replace_file(dir + "/authrule.cf", "default: skey\n");
  auth_periodic(1);  // a session lives: not loaded
  auth_session* second = nullptr;
  // Started directly, as start() would end the first session and so let the reload happen. The
  // second session begins after the file has changed but still gets radius. Only when both have
  // ended does auth_periodic() load the new rules.
  ASSERT_EQ(auth_start_sequence("", 0, nullptr, &second), 0);
  char prompt[64];
  char name[] = "nobody";
  EXPECT_EQ(auth_interact(prompt, sizeof prompt, name, &second), AUTH_MORE_HIDDEN);
  EXPECT_STREQ(prompt, "radius password: ");
  auth_end(&second);
  auth_end(&session);
  auth_periodic(1);
  start("");
  EXPECT_EQ(step("nobody"), "3\tskey password: ");
}

TEST(Authrule, Definitions) {
  auth_registry_test_reset();
  auth_registry_load(kTable);
  LogCapture log;
  const std::string fits = "fits: " + std::string(505, 'x');
  ASSERT_EQ(fits.size(), 511u);
  const std::string text =
      "# a comment\n   \n  default: gwpasswd skey\ngwpasswd gwpasswd\nGWPASSWD:gwpasswd\n"
      "Default\tradius\nsequence: radius\nlonely\nx:   y   z  \r\n" +
      fits + "\n" + fits + "y\n:nameless\n";
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  ASSERT_NE(f, nullptr);
  authrule_def* list = authrule_read(f, "authrule.cf");
  fclose(f);
  lines got;
  // A colon or white space ends the name, spaces inside the text are kept and those at its end go,
  // together with the carriage return. The two gwpasswd lines name nothing but themselves,
  // whatever the case, and give no definition. "lonely" has an empty text and ":nameless" an empty
  // name, and both are kept.
  for (const authrule_def* d = list; d; d = d->next) got.push_back(std::string(d->name) + "=" + d->text);
  EXPECT_EQ(got, (lines{"default=gwpasswd skey", "Default=radius", "sequence=radius", "lonely=", "x=y   z",
                        "fits=" + std::string(505, 'x'), "=nameless"}));
  // Names are compared without regard to case. The later "Default" stays in the list after its
  // warning, but a lookup finds the earlier one.
  EXPECT_STREQ(authrule_find(list, "DEFAULT")->text, "gwpasswd skey");  // the first one
  EXPECT_EQ(authrule_find(list, "gwpasswd"), nullptr);
  EXPECT_EQ(
      log.texts(),
      (lines{"343 authentication Warning: The authentication sequence 'Default' is multiply defined.",
             "343 authentication Warning: The authentication sequence 'sequence' has the same name as a "
             "builtin mechanism. The builtin version will override the sequence - which is probably not what "
             "you anticipated.",
             "343 authentication Warning: Line 11 of file authrule.cf is longer than 511 characters and was "
             "ignored"}));
  authrule_free(list);
  auth_registry_test_reset();
}

}  // namespace
