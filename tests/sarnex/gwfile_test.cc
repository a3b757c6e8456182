/*
 * Checks that the line reader gives the same results from a stream as from memory, and that a
 * warning's number and wording follow the kind of file it concerns. Each sample text goes to a
 * reader built one way or the other, read_all drains it into a list of strings, and both lists are
 * held against one expectation. Warnings are captured from the log and compared whole.
 */
#include "sarnex/grammar/gwfile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// What a reader gives, one string a result: the line, "<long>" or, for a
// last line without a newline, the line and "<no newline>".
std::vector<std::string> read_all(gwfile_lines& r) {
  std::vector<std::string> out;
  std::string_view line;
  bool nl = false;
  // The bound turns a reader that never reaches END into a failure instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    switch (r.next(line, nl)) {
      case gwfile_lines::END:
        return out;
      case gwfile_lines::TOO_LONG:
        out.push_back("<long>");
        break;
      case gwfile_lines::LINE:
        out.push_back(std::string(line) + (nl ? "" : "<no newline>"));
        break;
    }
  }
  ADD_FAILURE() << "reader did not end";
  return out;
}

std::vector<std::string> from_stream(const std::string& text, size_t max) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  gwfile_lines r(f, max);
  std::vector<std::string> out = read_all(r);
  fclose(f);
  return out;
}

std::vector<std::string> from_memory(const std::string& text, size_t max) {
  gwfile_lines r(text.data(), text.size(), max);
  return read_all(r);
}

TEST(GwfileLines, StreamAndBufferAgreeAndDropLongLinesWhole) {
  const size_t max = 100000;  // longer than one read of the stream
  const std::string at_max(max, 'a');
  const std::string over(max + 1, 'b');
  const std::string huge(3 * max, 'c');
  // A line of exactly max characters is still a LINE; one more makes it TOO_LONG. Such a line
  // yields a single result however many reads it spans, and the line after it must come out
  // intact. The NUL case passes its length because a plain literal would end at the zero byte.
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b<no newline>"}},
      {"a\r\n\n", {"a\r", ""}},
      {at_max + "\nx\n", {at_max, "x"}},
      {over + "\nx\n", {"<long>", "x"}},
      {"x\n" + huge + "\ny", {"x", "<long>", "y<no newline>"}},
      {"x\n" + huge, {"x", "<long>"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_memory(c.text, max), c.want) << c.text.size();
    EXPECT_EQ(from_stream(c.text, max), c.want) << c.text.size();
  }
}

TEST(GwfileLines, ManyShortLinesAcrossReads) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 30000; ++i) {
    want.push_back("line " + std::to_string(i));
    text += want.back() + "\n";
  }
  // The limit of 64 applies to a line, not to the text: the longest line has 10 characters, the
  // whole about 319000 bytes.
  EXPECT_EQ(from_stream(text, 64), want);
}

TEST(GwfileWarning, CodeFollowsTheFile) {
  LogCapture cap;
  gwfile_warning(GWFILE_USER, 3, "duplicate %s; entry ignored", "uid");
  gwfile_warning(GWFILE_GROUP, 4, "parse error");
  gwfile_warning(GWFILE_RULE, 5, "%s", "x");
  EXPECT_EQ(cap.texts(),
            (std::vector<std::string>{"314 Warning in user file (line 3: duplicate uid; entry ignored)",
                                      "317 Warning in group file (line 4: parse error)",
                                      "309 Warning in config file (line 5: x)"}));
}

}  // namespace
