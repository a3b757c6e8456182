// Configuration cache and getters.  The process has one configuration
// directory (paths are built once); each case puts its own config.cf in
// place under a new inode and moves the injected clock past the change
// test's 15 seconds, so the first lookup of the case loads it.
#include "runtime/conf/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/log/morvalog.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Checks what the configuration getters return for given texts of config.cf, for other files and
// for presets, and when the cache takes up a changed file. A case usually goes through use_config,
// after which its first lookup loads the file and logs what the loading has to say. Raw lookups
// show a value with its length, get shows the string getter with its default. Cache, presets and
// directory belong to the process, so cases are kept apart by a later clock and by a file of their
// own.
class ConfigTest : public ::testing::Test {
 protected:
  // Each case starts well after the last one, so no change test of an
  // earlier case holds this one back.
  static time_t fresh_time() {
    static time_t t = 1500000000;
    return t += 100000;
  }

  // Declared before cf, which is built from it.
  std::string dir = test_config_dir();
  std::string cf = dir + "/config.cf";
  FakeClock clock{fresh_time()};
  LogCapture log;

  // A name with a domain, so sections can be tried with its short form as well as the full one.
  void SetUp() override { hostinfo_set_hostname("testhost.example"); }
  // A lock file left behind would keep later cases from seeing their own config.cf.
  void TearDown() override {
    retire_file(dir + "/configdir.lck");
    hostinfo_set_hostname(nullptr);
  }

  // Puts config.cf in place; the next lookup sees it.
  void use_config(std::string_view text) {
    // The file goes in before the clock moves. The other way round, a lookup by another thread in
    // between could use up the due change test on the old file.
    replace_file(cf, text);
    clock.advance(16);
  }

  // The value, or "<absent>" when config_get_raw finds none.
  std::string raw(const char* name, size_t size = 256) {
    std::vector<char> buf(size);
    int n = config_get_raw(paths_config_cf(), name, buf.data(), size);
    if (n < 0) return "<absent>";
    // For config.cf the result does not count the NUL, so it equals the length of the text.
    EXPECT_EQ(static_cast<size_t>(n), strlen(buf.data())) << name;
    return std::string(buf.data(), n);
  }

  std::string get(const char* name) {
    char buf[256];
    // The default cannot be mistaken for a value: the files of these cases do not contain it.
    return config_get_string(name, "<default>", buf, sizeof buf);
  }
};

TEST_F(ConfigTest, QuotedValuesHaveTheirEscapesReplaced) {
  // An octal escape takes in the digits that follow and keeps the low byte: \101 is 65, "A"; \1234
  // is 0x29c and leaves 0x9c; \777 is 0x1ff and leaves 0xff, with the x after it kept. The letters
  // a, b, n and r give control characters; before another character, such as t or q, the backslash
  // is just dropped.
  use_config(
      "q1=\"a\\101b\"\n"
      "q2=\"\\1234\"\n"
      "q3=\"x\\0y\"\n"
      "q4=\"\\a\\b\\n\\r\"\n"
      "q5=\"\\t\\\\\\\"\\q\"\n"
      "q6=\"\\777x\"\n"
      "q7=\"\n"
      "q8=\"\"\n"
      "q9=  \"  inner blanks  \"  \n"
      "q10=\"unterminated\n"
      "q11=a\\101b\n"
      "q12=\"ends in backslash\\\"\n");
  // In q3 the escape \0 puts a NUL into the value, which ends it after "x". In q12 the last quote
  // closes the value even after a backslash, and the backslash left at the end is dropped.
  struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"q1", "aAb"},
      {"q2", "\x9c"},
      {"q3", "x"},
      {"q4", "\a\b\n\r"},
      {"q5", "t\\\"q"},
      {"q6", "\xffx"},
      {"q7", ""},  // one double quote is a quoted empty value
      {"q8", ""},
      {"q9", "  inner blanks  "},
      {"q10", "\"unterminated"},
      {"q11", "a\\101b"},  // unquoted values are literal
      {"q12", "ends in backslash"},
  };
  for (auto& c : cases) EXPECT_EQ(raw(c.name), c.value) << c.name;
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ConfigTest, LineSyntax) {
  // The first "=" splits a line, so further ones belong to the value. Blanks, tabs and a carriage
  // return around name and value are cut off, a line without "=" is passed over, and "#" after
  // leading blanks still marks a comment.
  use_config(
      "   # commented=1\n"
      "#x=1\n"
      "noequals\n"
      "=emptyname\n"
      "empty=\n"
      "  spaced name  =  spaced value  \n"
      "eq=a=b\n"
      "\tTabbed\t=\tv\t\r\n"
      "\n");
  // "# commented" is asked for as well, since a comment line taken for a setting would be found
  // under that name.
  struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"commented", "<absent>"},
      {"# commented", "<absent>"},
      {"x", "<absent>"},
      {"noequals", "<absent>"},
      {"", "emptyname"},
      {"empty", ""},
      {"spaced name", "spaced value"},
      {"eq", "a=b"},
      {"TABBED", "v"},
  };
  for (auto& c : cases) EXPECT_EQ(raw(c.name), c.value) << c.name;
  EXPECT_EQ(get("empty"), "") << "an empty value is a value";
  EXPECT_EQ(get("absent"), "<default>");
}

TEST_F(ConfigTest, FirstOccurrenceWinsWithOneWarningPerDuplicate) {
  // Names compare without regard to case, so all three spellings are one variable.
  use_config("Dup=first\ndUP=second\nother=1\ndup=third\n");
  EXPECT_EQ(raw("DUP"), "first");
  EXPECT_EQ(raw("dup"), "first");
  // Two lookups but one warning for each repeated line: the second lookup is served without
  // loading again. A warning spells the name as the repeated line does and gives the dropped value
  // before the kept one.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "343 config Warning: duplicate config variable dUP found with values 'second' and 'first'",
                "343 config Warning: duplicate config variable dup found with values 'third' and 'first'",
            }));
}

TEST_F(ConfigTest, Booleans) {
  // The default 7 is neither 0 nor 1, so a result of 7 can come from nowhere else. An empty value
  // is not recognised and warns, unlike an empty integer.
  struct {
    const char* value;
    int expected;  // 7: the default, after the warning
  } cases[] = {
      {"off", 0},     {"OFF", 0},      {"on", 1},   {"On", 1}, {"ox", 7},    {"o", 7},
      {"Enabled", 1}, {"disabled", 0}, {"yes", 1},  {"No", 0}, {"true", 1},  {"False", 0},
      {"1", 1},       {"0", 0},        {"1abc", 1}, {"", 7},   {"maybe", 7}, {"-1", 7},
  };
  std::string text;
  for (size_t i = 0; i < std::size(cases); ++i) text += "b" + std::to_string(i) + "=" + cases[i].value + "\n";
  use_config(text);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "b" + std::to_string(i);
    // Drops the warnings of the pass before, so the check below sees this variable's alone.
    log.clear();
    EXPECT_EQ(config_get_bool(name.c_str(), 7), cases[i].expected) << cases[i].value;
    if (cases[i].expected == 7)
      EXPECT_EQ(log.texts(), std::vector<std::string>{"343 config.cf Warning: Boolean variable " + name +
                                                      " has an unrecognized value: " + cases[i].value});
    else
      EXPECT_TRUE(log.records().empty()) << log.dump();
  }
  EXPECT_EQ(config_get_bool("absent", 7), 7);
  // A name the file lacks counts as enabled, so switching something off takes an explicit value.
  EXPECT_EQ(config_enabled("absent"), 1);
  EXPECT_EQ(config_enabled("b0"), 0);
}

// Integers keep the meaning a 32-bit strtoul gives them.
TEST_F(ConfigTest, IntegersReadAsA32BitStrtoul) {
  // A number beyond 32 bits becomes 4294967295, read as -1, also with a minus in front. Otherwise
  // the minus is applied modulo 2^32: -4294967295 gives 1 and -2147483649 gives 2147483647. A
  // strtoul with a 64-bit long would give other results, such as 0 for 4294967296.
  struct {
    const char* value;
    int32_t expected;
    bool warns;
  } cases[] = {
      {"0x10", 16, false},
      {"0X1f", 31, false},
      {"010", 8, false},
      {"0", 0, false},
      {"30 abc", 30, false},
      {"1\t2", 1, false},
      {"", 0, false},
      {"+5", 5, false},
      {"-1", -1, false},
      {"-0x10", -16, false},
      {"4294967295", -1, false},
      {"4294967296", -1, false},
      {"0x100000000", -1, false},
      {"99999999999999999999999", -1, false},
      {"2147483648", INT32_MIN, false},
      {"-2147483649", INT32_MAX, false},
      {"-4294967295", 1, false},
      {"-4294967296", -1, false},
      {"12abc", 99, true},
      {"abc", 99, true},
      {"0x", 99, true},
      {"08", 99, true},
      {"-", 99, true},
      {"1.5", 99, true},
  };
  std::string text;
  // What follows the number matters: after a blank or tab it is ignored, directly attached it
  // spoils the value. So "30 abc" is 30 and "12abc" the default, and "08" fails because 8 is no
  // octal digit.
  for (size_t i = 0; i < std::size(cases); ++i) text += "i" + std::to_string(i) + "=" + cases[i].value + "\n";
  use_config(text);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "i" + std::to_string(i);
    log.clear();
    EXPECT_EQ(config_get_int(name.c_str(), 99), cases[i].expected) << cases[i].value;
    if (cases[i].warns)
      EXPECT_EQ(log.texts(), std::vector<std::string>{"343 config.cf Warning: Integer variable " + name +
                                                      " has an unrecognized value: " + cases[i].value});
    else
      EXPECT_TRUE(log.records().empty()) << log.dump();
  }
  EXPECT_EQ(config_get_int("absent", 99), 99);
}

TEST_F(ConfigTest, ValuesTooLongForTheBufferGiveTheDefault) {
  // Integers and booleans are read into 64 bytes: 63 characters fit.
  const std::string fits63 = std::string(62, '0') + "7";
  const std::string long64 = std::string(63, '0') + "7";
  use_config("exact=123456789\nlonger=1234567890\nint63=" + fits63 + "\nint64=" + long64 +
             "\nbool64=" + std::string(64, 'y') + "\n");

  char buf[10];
  EXPECT_EQ(config_get_raw(paths_config_cf(), "exact", buf, sizeof buf), 9) << "size-1 characters fit";
  EXPECT_STREQ(buf, "123456789");
  EXPECT_TRUE(log.records().empty()) << log.dump();

  // Cleared first, so the ENOMEM below must come from this lookup.
  errno = 0;
  EXPECT_EQ(config_get_raw(paths_config_cf(), "longer", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The default is cut to the buffer as well: 9 of its 12 characters and the NUL.
  EXPECT_STREQ(config_get_string("longer", "defaultvalue", buf, sizeof buf), "defaultva");
  // A null default gives an empty string in the buffer.
  EXPECT_STREQ(config_get_string("longer", nullptr, buf, sizeof buf), "");

  EXPECT_EQ(config_get_int("int63", 99), 7);
  EXPECT_EQ(config_get_int("int64", 99), 99);
  EXPECT_EQ(config_get_bool("bool64", 5), 5);
  // Three lookups of "longer" failed, one raw and two through the string getter, and each warned.
  // The limit named is the buffer size less one: 9 for the 10 bytes here, 63 for the getters' own
  // 64.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "343 config.cf Warning: Value for longer is too long (10 characters). Should be less "
                "than 9 characters.",
                "343 config.cf Warning: Value for longer is too long (10 characters). Should be less "
                "than 9 characters.",
                "343 config.cf Warning: Value for longer is too long (10 characters). Should be less "
                "than 9 characters.",
                "343 config.cf Warning: Value for int64 is too long (64 characters). Should be less "
                "than 63 characters.",
                "343 config.cf Warning: Value for bool64 is too long (64 characters). Should be less "
                "than 63 characters.",
            }));
}

TEST_F(ConfigTest, OtherFilesAreReadDirectly) {
  // The same name in config.cf has another value, so an answer taken from the cache would show.
  use_config("exact8=not this one\n");
  const std::string other = dir + "/other.cf";
  replace_file(other,
               "# exact8=commented\n"
               "exact8 =  12345678  \n"
               "exact9=123456789\n"
               "quoted=\"a\\101b\"\n"
               "Name=Value\n"
               "Name=Second\n");
  char buf[10];
  // The result counts the NUL, so a value fits only when one shorter than
  // it would in config.cf.
  EXPECT_EQ(config_get_raw(other.c_str(), "exact8", buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "12345678");
  errno = 0;
  // Nine characters and the NUL make 10, which is already too much here, while "exact" with as
  // many characters fitted from config.cf.
  EXPECT_EQ(config_get_raw(other.c_str(), "exact9", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOMEM);

  char big[64];
  // Eight characters with both quotes and the backslash, plus the NUL.
  EXPECT_EQ(config_get_raw(other.c_str(), "quoted", big, sizeof big), 9);
  EXPECT_STREQ(big, "\"a\\101b\"") << "no quote handling outside config.cf";
  // The first of two lines with the name wins here too, though without the duplicate warning: the
  // log must still be empty at the end.
  EXPECT_EQ(config_get_raw(other.c_str(), "NAME", big, sizeof big), 6);
  EXPECT_STREQ(big, "Value");

  errno = 0;
  EXPECT_EQ(config_get_raw(other.c_str(), "absent", big, sizeof big), -1);
  // The error tells the two failures apart: EINVAL when the file lacks the name, ENOENT when the
  // file itself is missing.
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(config_get_raw((dir + "/missing.cf").c_str(), "x", big, sizeof big), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ConfigTest, ChangesAreSeenAfterTheIntervalAndNotUnderTheLockFile) {
  use_config("v=1\n");
  EXPECT_EQ(get("v"), "1");

  replace_file(cf, "v=2\n");
  // The file is new but was tested in this same second, so the cached value is served.
  EXPECT_EQ(get("v"), "1");
  clock.advance(15);
  EXPECT_EQ(get("v"), "1") << "15 seconds are still within the interval";
  clock.advance(1);
  EXPECT_EQ(get("v"), "2");

  write_file(dir + "/configdir.lck", "");
  replace_file(cf, "v=3\n");
  // Far longer than the interval, so the lock file alone holds the change back.
  clock.advance(100);
  EXPECT_EQ(get("v"), "2") << "held back while configdir.lck exists";
  retire_file(dir + "/configdir.lck");
  // Removing the lock file does not bring a test forward; the change waits until the interval has
  // passed again.
  EXPECT_EQ(get("v"), "2");
  clock.advance(16);
  EXPECT_EQ(get("v"), "3");
}

// A program whose own change test saw config.cf change reads the new
// settings at once, not up to 15 seconds later.
TEST_F(ConfigTest, RecheckSeesAChangeWithinTheInterval) {
  use_config("v=1\n");
  EXPECT_EQ(get("v"), "1");
  replace_file(cf, "v=2\n");
  // Makes the next lookup test the file although the clock has not moved.
  config_cache_recheck();
  EXPECT_EQ(get("v"), "2");
  config_cache_recheck();
  EXPECT_EQ(get("v"), "2") << "nothing changed: the cache stays";
  write_file(dir + "/configdir.lck", "");
  replace_file(cf, "v=3\n");
  // A recheck brings the test forward but does not override the lock file.
  config_cache_recheck();
  EXPECT_EQ(get("v"), "2") << "held back while configdir.lck exists";
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndIsLoadedOnceItAppears) {
  use_config("v=1\n");
  EXPECT_EQ(get("v"), "1");
  retire_file(cf);
  clock.advance(16);
  // The cached value goes away with the file, so the default returns instead of the last known
  // setting.
  EXPECT_EQ(get("v"), "<default>");
  EXPECT_EQ(config_get_int("v", 42), 42);
  replace_file(cf, "v=2\n");
  // No clock step is needed here: the interval holds back tests of a loaded file, and at this
  // point none is loaded.
  EXPECT_EQ(get("v"), "2") << "an unloaded cache is loaded by the next lookup";
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ConfigTest, PresetsServeNamesTheFileLacks) {
  use_config("p_both=file\n");
  // Nothing in this case takes the presets back, so later cases should keep clear of these names.
  preset_inifilevar("p_only", "preset");
  preset_inifilevar("p_both", "preset");
  EXPECT_EQ(get("P_ONLY"), "preset");
  EXPECT_EQ(get("p_both"), "file");
  // Presetting a name again replaces its value, in whatever case the name is written.
  preset_inifilevar("P_Only", "second");
  EXPECT_EQ(get("p_only"), "second");
  use_config("other=1\n");
  EXPECT_EQ(get("p_only"), "second") << "presets outlive a reload";
  // The new file no longer has p_both, so the preset the old file had covered comes through.
  EXPECT_EQ(get("p_both"), "preset");
}

TEST_F(ConfigTest, HostSectionsSelectTheLines) {
  // {TESTHOST} applies by the short name in another case, and {!testhost.example} shuts the host
  // out by the full one. {!otherhost} matches nothing here and applies because its name is
  // negated.
  use_config(
      "h1=all\n"
      "{otherhost}\n"
      "h2=other\n"
      "{TESTHOST}\n"
      "h3=mine\n"
      "{!testhost.example}\n"
      "h4=notmine\n"
      "{!otherhost}\n"
      "h5=allbutother\n");
  EXPECT_EQ(get("h1"), "all");
  EXPECT_EQ(get("h2"), "<default>");
  EXPECT_EQ(get("h3"), "mine");
  EXPECT_EQ(get("h4"), "<default>");
  EXPECT_EQ(get("h5"), "allbutother");
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(ConfigTest, ConfigCfWithoutSectionForThisHostAlwaysWarns) {
  // The key that would silence the warning for other files stands in the skipped section, and the
  // warning for config.cf comes all the same.
  use_config("{otherhost}\nconfig.report_missing_section=0\nv=1\n");
  EXPECT_EQ(get("v"), "<default>");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"343 config Warning: No section for the current host was found "
                                     "in file " +
                                     cf + ". This probably indicates a problem with hostnames."});
}

TEST_F(ConfigTest, OverlongLinesAreDroppedWhole) {
  // "fit=" and 1019 characters make 1023, which fill a buffer of 1024 with the NUL. Only the
  // newline is left over, and the line still counts as fitting.
  const std::string fitting = "fit=" + std::string(1019, 'f');  // 1023 characters and the newline
  use_config("# " + std::string(1100, 'c') + "evil=1\n" + "long=" + std::string(1100, 'l') + "\n" + fitting +
             "\nafter=ok\n");
  EXPECT_EQ(get("evil"), "<default>");
  EXPECT_EQ(get("long"), "<default>");
  // The 256 bytes raw uses by default would be too small for this value.
  EXPECT_EQ(raw("fit", 2048), std::string(1019, 'f'));
  EXPECT_EQ(get("after"), "ok");
  EXPECT_EQ(
      log.texts(),
      (std::vector<std::string>{
          "343 config Warning: Line 1 of file " + cf + " is longer than 1023 characters and was ignored",
          "343 config Warning: Line 2 of file " + cf + " is longer than 1023 characters and was ignored",
      }));
}

// A lookup made by the loading thread (here: from inside the log call of
// the duplicate warning) reads the file directly instead of waiting for
// the cache lock it holds.
int inner_result;
// Globals, because the tap is a plain function and cannot carry state of its own.
char inner_value[64];
void lookup_from_log_call(int, const char* text) {
  // The tap may see other texts as well, so it waits for the warning that is logged in the middle
  // of loading.
  if (strstr(text, "duplicate")) inner_result = config_get_raw(paths_config_cf(), "inner", inner_value, 64);
}

TEST_F(ConfigTest, LookupDuringTheLoadReadsTheFileDirectly) {
  use_config("d=1\nd=2\ninner=abcdef\n");
  // Neither a length nor the -1 of a failed lookup, so a tap that was not called shows as -2.
  inner_result = -2;
  morvalog_set_tap(lookup_from_log_call);
  // This lookup loads the file; the second "d" brings the warning, and the tap runs before the
  // loading is done.
  EXPECT_EQ(get("d"), "1");
  morvalog_set_tap(nullptr);
  // "abcdef" has 6 characters. From the cache the result would be 6, so 7 shows which way the
  // lookup went.
  EXPECT_EQ(inner_result, 7) << "a direct read counts the NUL";
  EXPECT_STREQ(inner_value, "abcdef");
  EXPECT_EQ(raw("inner"), "abcdef");
}

TEST_F(ConfigTest, ConcurrentLookupsDuringReloads) {
  use_config("t=v0\n");
  // The readers count their failures here and the main thread checks the sum after joining them.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&bad] {
      char buf[16];
      for (int i = 0; i < 2000; ++i) {
        // The empty default makes a failed lookup visible: the buffer then does not start with
        // "v". Whether a reader gets the old or the new number does not matter.
        config_get_string("t", "", buf, sizeof buf);
        if (buf[0] != 'v') bad.fetch_add(1);
      }
    });
  // Each round replaces the file and makes the change test due, so reloads can fall among the
  // lookups of the four readers.
  for (int i = 1; i <= 20; ++i) use_config("t=v" + std::to_string(i) + "\n");
  // Has to come before the check and the end of the case, since the threads use bad by reference.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get("t"), "v20");
}

}  // namespace
