// Host-sectioned configuration files and the change test.  The host name
// is set through the host information seam, so "host a" is any machine.
#include "runtime/conf/cfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/host/hostinfo.h"
#include "runtime/start/start.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Writes short configuration files, reads them back as a chosen host and compares the returned
// lines, the log and the answers of the change test. The fixture starts a case as host "a" with a
// later clock than the case before and an empty capture of the log. Most reading cases go through
// lines_of, which takes a file from writing to closing; the change cases keep a filechange_state
// of their own and move the clock by hand. The configuration directory is shared by the cases, so
// the tear-down clears the lock file out of it.
class CfgTest : public ::testing::Test {
 protected:
  // The static outlives the fixture, so each case starts 100000 s after the start of the one
  // before, far beyond the intervals of 10 and 15 s. Otherwise a change test remembered by the
  // process could hold back a case's first look at config.cf.
  static time_t fresh_time() {
    static time_t t = 1600000000;
    return t += 100000;
  }

  std::string dir = test_config_dir();
  FakeClock clock{fresh_time()};
  LogCapture log;
  TempDir files;
  // Built from files, so it has to stay declared after it: members are initialised in the order of
  // declaration.
  std::string path = files.file("test.cf");

  void SetUp() override { hostinfo_set_hostname("a"); }
  void TearDown() override {
    retire_file(dir + "/configdir.lck");
    hostinfo_set_hostname(nullptr);
  }

  // Every line cfg_gets returns for the file.
  std::vector<std::string> lines_of(const std::string& text, int size = 1024) {
    write_file(path, text);
    cfg_file* f = cfg_open(path.c_str(), "rt");
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    std::vector<std::string> out;
    // The size goes to the reader as it is and includes the NUL: with 16, at most 15 characters of
    // a line fit.
    std::vector<char> buf(size);
    while (cfg_gets(buf.data(), size, f)) out.emplace_back(buf.data());
    // The loop also stops on a null for any other reason, so this makes sure that the file was
    // read to its end.
    EXPECT_EQ(cfg_eof(f), 1);
    EXPECT_EQ(cfg_close(f), 0);
    return out;
  }

  // Compared with whole log texts, so the number, the path and the wording must match to the
  // letter.
  std::string missing_section_warning() const {
    return "343 config Warning: No section for the current host was found in file " + path +
           ". This probably indicates a problem with hostnames.";
  }
};

using lines = std::vector<std::string>;

TEST_F(CfgTest, SectionsSelectTheLinesOfThisHost) {
  // The line before the first section belongs to all hosts, {a c} names this host, {b} and {!a} do
  // not apply. The section lines themselves are not returned.
  EXPECT_EQ(lines_of("x=1\n{b}\nx=2\n{a c}\nx=3\n{!a}\nx=4\n"), (lines{"x=1\n", "x=3\n"}));
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(CfgTest, SectionLineNamesAndNegation) {
  // A name that matches decides by its own sign. When none matches, the last name decides with its
  // sign reversed: on host c, {a !b} applies and {!a b} does not. Names compare without regard to
  // case and are separated by blanks, tabs or commas. A short name matches the full host name, and
  // localhost matches whatever the host is called.
  struct {
    const char* section;
    const char* host;
    bool applies;
  } cases[] = {
      {"{a !b}", "c", true},  // nothing matched and the last name is negated
      {"{a !b}", "b", false},
      {"{a !b}", "a", true},
      {"{!a !b}", "c", true},
      {"{!a !b}", "a", false},
      {"{!a b}", "c", false},
      {"{!a b}", "b", true},
      {"{}", "a", false},  // an empty list applies to no host
      {"{", "a", false},
      {"{ c, a }", "a", true},
      {"{c,a}", "a", true},
      {"{c\ta}", "a", true},
      {"{A}", "a", true},
      {"{a.example.com}", "a.example.com", true},
      {"{a}", "a.example.com", true},
      {"{localhost}", "b", true},
      {"{!LocalHost}", "b", false},
      {"{b}", "a", false},
  };
  for (auto& c : cases) {
    hostinfo_set_hostname(c.host);
    // Just the lines are compared here; what a section that does not apply leaves in the log is
    // the matter of MissingSectionWarning.
    EXPECT_EQ(lines_of(std::string(c.section) + "\nline\n"), c.applies ? lines{"line\n"} : lines{})
        << c.section << " on host " << c.host;
  }
}

// A brace opens a section in the first column alone. Were the blank skipped, {b} would hide both
// lines from host a.
TEST_F(CfgTest, BraceAfterBlanksIsPlainText) { EXPECT_EQ(lines_of(" {b}\nx\n"), (lines{" {b}\n", "x\n"})); }

TEST_F(CfgTest, LineNumbersCountSectionAndSkippedLines) {
  // The first line returned is the fifth of the file: the two section lines, the skipped line and
  // the empty line still inside {b} are counted on the way.
  write_file(path, "{b}\nskipped\n\n{a}\nx\n");
  cfg_file* f = cfg_open(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64];
  EXPECT_EQ(cfg_lineno(f), 0);
  ASSERT_NE(cfg_gets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "x\n");
  EXPECT_EQ(cfg_lineno(f), 5);
  // Handing out the last line does not yet set the end mark; that takes the next call, which finds
  // nothing more.
  EXPECT_EQ(cfg_eof(f), 0);
  EXPECT_EQ(cfg_gets(buf, sizeof buf, f), nullptr);
  EXPECT_EQ(cfg_eof(f), 1);
  cfg_close(f);
}

TEST_F(CfgTest, MissingSectionWarning) {
  lines_of("{b}\nx=1\n");
  EXPECT_EQ(log.texts(), lines{missing_section_warning()}) << "begins with a foreign section only";
  log.clear();

  // Three files that must stay silent: one with a section for this host, one with a line ahead of
  // its first section, and an empty one. The log is looked at once for all three.
  lines_of("{b}\nx=1\n{a}\n");
  lines_of("y=0\n{b}\nx=1\n");
  lines_of("");
  EXPECT_TRUE(log.records().empty()) << log.dump();

  // Other files than config.cf warn only while the key says so.
  replace_file(dir + "/config.cf", "config.report_missing_section=0\n");
  // The key is read through the cached config.cf, which is tested for changes again after more
  // than 15 s.
  clock.advance(16);
  lines_of("{b}\nx=1\n");
  EXPECT_TRUE(log.records().empty()) << log.dump();
  // The file lies in the shared directory, so the key is taken out again before it can silence the
  // warning in a later case.
  replace_file(dir + "/config.cf", "");
  clock.advance(16);
}

// The reader asks the hooks runtime_start installs: a section's name is
// this system's when the hook says so, and the warning follows the
// setting's hook; without hooks no name is, and the warning is given.
int only_gamma(const char* name, int) { return std::string(name) == "gamma" ? 1 : 0; }
// Serves as the hook for the warning's setting; 0 keeps the warning back.
int never() { return 0; }

TEST_F(CfgTest, TheHooksDecideSectionsAndTheWarning) {
  // With this hook the host name "a" no longer counts: {a} is skipped and {gamma} is read. The
  // file with {a} alone would bring the warning if never did not hold it back.
  cfg_set_hooks({only_gamma, never});
  const lines hooked = lines_of("{a}\nx=1\n{gamma}\nx=2\n");
  const lines quiet = lines_of("{a}\nx=3\n");
  cfg_set_hooks({});
  // Without hooks no name matches, so {gamma} is skipped, while {!a} applies because its last name
  // is negated.
  const lines unwired = lines_of("{gamma}\nx=4\n{!a}\nx=5\n");
  const lines reported = lines_of("{a}\nx=6\n");
  // Puts the regular hooks back before the checks, since the hooks belong to the process and later
  // cases need them.
  runtime_start(runtime_hooks{});
  EXPECT_EQ(hooked, lines{"x=2\n"});
  EXPECT_EQ(quiet, lines{});
  EXPECT_EQ(unwired, lines{"x=5\n"});
  EXPECT_EQ(reported, lines{});
  EXPECT_EQ(log.texts(), lines{missing_section_warning()}) << log.dump();
}

TEST_F(CfgTest, EmptyFileEndsAtOnce) {
  EXPECT_EQ(lines_of(""), lines{});
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(CfgTest, OverlongLinesAreDroppedWhole) {
  // Read piece by piece, the tail "{b}" would open a section for host b
  // and hide the lines after it.
  const std::string overlong = std::string(15, 'x') + "{b}\n";
  // The long line has 18 characters before its newline. A buffer of 16 takes 15 of them, which
  // leaves exactly "{b}" at the start of the next piece.
  EXPECT_EQ(lines_of("short\n" + overlong + "next\n", 16), (lines{"short\n", "next\n"}));
  EXPECT_EQ(log.texts(), lines{"343 config Warning: Line 2 of file " + path +
                               " is longer than 15 characters and was ignored"});
  log.clear();

  // The text fits when only its newline does not.
  EXPECT_EQ(lines_of(std::string(15, 'f') + "\nnext\n", 16), (lines{std::string(15, 'f'), "next\n"}));
  EXPECT_EQ(lines_of("x\n" + std::string(15, 'f'), 16), (lines{"x\n", std::string(15, 'f')}));
  EXPECT_EQ(lines_of(std::string(14, 'f') + "\n", 16), (lines{std::string(14, 'f') + "\n"}));
  EXPECT_TRUE(log.records().empty()) << log.dump();

  // The last line, without a newline, and a line of a skipped section.
  EXPECT_EQ(lines_of("x\n" + std::string(40, 'l'), 16), (lines{"x\n"}));
  // The 40 characters take several pieces of 15 to read past but give a single warning.
  EXPECT_EQ(log.count("is longer than 15 characters"), 1u);
  log.clear();
  // In a section of another host the long line is dropped without a warning.
  EXPECT_EQ(lines_of("{b}\n" + std::string(40, 'l') + "\n{a}\nmine\n", 16), (lines{"mine\n"}));
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(CfgTest, LongSectionLineIsReadWhole) {
  // The names come to 3101 characters, well over the 1024 bytes lines_of reads with, and the name
  // that decides stands behind them. A section line cut at the buffer's size would lose it.
  const std::string many = std::string(1100, 'h') + " " + std::string(2000, 'z');
  EXPECT_EQ(lines_of("{" + many + " a}\nmine\n"), (lines{"mine\n"}));
  EXPECT_EQ(lines_of("{" + many + " b}\nnot mine\n{a}\nmine\n"), (lines{"mine\n"}));
  EXPECT_EQ(lines_of("{!" + std::string(1500, 'h') + "}\nall but h\n"), (lines{"all but h\n"}));
}

TEST_F(CfgTest, OpenAndCloseEdges) {
  EXPECT_EQ(cfg_open(files.file("missing").c_str(), "r"), nullptr);
  // Closing null counts as success, so a caller may close without testing what cfg_open gave.
  EXPECT_EQ(cfg_close(nullptr), 0);
}

TEST_F(CfgTest, FileChangedTestsAtMostOncePerInterval) {
  // A zeroed state stands for a file not tested yet, so the first call looks at once.
  filechange_state st{};
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0) << "a missing file reports no change";

  write_file(path, "1");
  // The look at the missing file started an interval too, and the next look needs more than 10 s,
  // hence 11.
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1) << "the first test of an existing file";
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0);

  replace_file(path, "2");
  clock.advance(10);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0) << "within the interval nothing is looked at";
  // One second more is enough, so the call at 10 s neither looked nor started the interval anew.
  clock.advance(1);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0) << "unchanged";

  retire_file(path);
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1) << "a deletion is reported";
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0) << "once";

  write_file(path, "3");
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1) << "a recreation is reported";
}

TEST_F(CfgTest, FileChangedWithIntervalZeroLooksOnceASecond) {
  filechange_state st{};
  write_file(path, "1");
  EXPECT_EQ(file_changed(path.c_str(), &st, 0), 1);
  replace_file(path, "2");
  // The interval must be exceeded, not just reached: 0 s is not more than 0. The change is not
  // lost, it shows one second later.
  EXPECT_EQ(file_changed(path.c_str(), &st, 0), 0);
  clock.advance(1);
  EXPECT_EQ(file_changed(path.c_str(), &st, 0), 1);
}

TEST_F(CfgTest, ChangesUnderTheLockFileAreReportedAfterIt) {
  filechange_state st{};
  write_file(path, "1");
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);

  EXPECT_EQ(configdir_locked(), 0);
  write_file(dir + "/configdir.lck", "");
  EXPECT_EQ(configdir_locked(), 1);
  replace_file(path, "2");
  clock.advance(11);
  // The change is held back and must not be taken into the state, or nothing would be left to
  // report once the lock file is gone.
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0);
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0);
  retire_file(dir + "/configdir.lck");
  EXPECT_EQ(configdir_locked(), 0);
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);

  write_file(dir + "/configdir.lck", "");
  retire_file(path);
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 0) << "a deletion under the lock file too";
  retire_file(dir + "/configdir.lck");
  clock.advance(11);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);
}

// Plain files (hosts, host.conf, resolv.conf, the web login's files): a
// line too long for the reader is dropped whole, never read on as lines of
// its own, and nothing is logged.
TEST_F(CfgTest, PlainLinesTooLongAreDroppedWhole) {
  // With a buffer of 16, the tail "Evil http" of the second text would pass for an entry of its
  // own. In the text with two long lines in a row, one call drops both and returns "last".
  const struct {
    std::string text;
    lines expect;
  } cases[] = {
      {"a b\nc d\n", {"a b\n", "c d\n"}},
      {std::string(15, 'x') + "Evil http\nnext\n", {"next\n"}},
      {std::string(15, 'f') + "\nnext\n", {std::string(15, 'f'), "next\n"}},
      {std::string(14, 'f') + "\n", {std::string(14, 'f') + "\n"}},
      {"x\n" + std::string(15, 'f'), {"x\n", std::string(15, 'f')}},
      {"x\n" + std::string(40, 'l'), {"x\n"}},
      {std::string(40, 'l') + "\n" + std::string(40, 'l') + "\nlast", {"last"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    replace_file(path, c.text);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    lines got;
    char buf[16];
    while (cfg_read_line(f, buf, sizeof buf)) got.emplace_back(buf);
    fclose(f);
    EXPECT_EQ(got, c.expect) << c.text;
  }
  EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_F(CfgTest, ClockSetBackDoesNotStopTheTests) {
  filechange_state st{};
  write_file(path, "1");
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);
  replace_file(path, "2");
  // The last test now lies 3600 s ahead of the clock. Waiting for the difference to pass 10 s
  // would stop the tests for over an hour, so a time before the last test counts as due.
  clock.set(clock.now() - 3600);
  EXPECT_EQ(file_changed(path.c_str(), &st, 10), 1);
}

}  // namespace
