#include "runtime/conf/str_escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

std::string escape(const std::string& in, size_t size = 256) {
  std::vector<char> buf(size + 8, 'X');
  str_escape(buf.data(), in.data(), size, in.size());
  return size ? std::string(buf.data()) : std::string(buf.data(), 1);
}

TEST(StrEscape, ByteClasses) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text ~!", "plain text ~!"},  {"a\tb", "a\\tb"},
      {"say \"hi\"", "say \\\"hi\\\""},    {"back\\slash", "back\\\\slash"},
      {std::string("\xff", 1), "\\377"},   {std::string("\0", 1), "\\000"},
      {"\x7f\x01\x1b", "\\177\\001\\033"}, {"\b\t\n\v\f\r", "\\b\\t\\n\\v\\f\\r"},
      {"\x80 \xa0", "\\200 \\240"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.out;
}

// The text stops once size-5 characters are written; the escape that
// crosses that mark is finished, and the whole stays within the buffer.
TEST(StrEscape, StopsShortOfTheBufferEnd) {
  EXPECT_EQ(escape("abcdefghij", 10), "abcde");
  EXPECT_EQ(escape("abcd\xff"
                   "efgh",
                   10),
            "abcd\\377");
  EXPECT_EQ(escape("\xff\xff\xff", 10), "\\377\\377");
  EXPECT_EQ(escape("abc", 6), "a");
  EXPECT_EQ(escape("abc", 5), "");
  EXPECT_EQ(escape("abc", 1), "");
  // Size 0: not even the terminator is written.
  char untouched = 'X';
  str_escape(&untouched, "abc", 0, 3);
  EXPECT_EQ(untouched, 'X');

  // Every input of every small size fits, terminator included.
  for (size_t size = 1; size < 24; size++) {
    const std::string nasty(16, '\xfe');
    std::vector<char> buf(size + 16, 'X');
    str_escape(buf.data(), nasty.data(), size, nasty.size());
    EXPECT_LT(strlen(buf.data()), size);
    for (size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], 'X') << size;
  }
}

TEST(StrEscape, CString) {
  char buf[32];
  EXPECT_STREQ(str_escape_cstr(buf, "a\"b\n", sizeof buf), "a\\\"b\\n");
  EXPECT_STREQ(str_escape_cstr(buf, nullptr, sizeof buf), "");
}

// Python's escape decoder reads the same escapes back to the same bytes.
TEST(StrEscape, PythonDecodesEveryByteBack) {
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  const std::string escaped = escape(all, 2048);
  const std::string script =
      "import codecs,sys; d=codecs.escape_decode(sys.stdin.buffer.read())[0]; "
      "sys.stdout.write('ok' if d == bytes(range(256)) else 'differs')";
  const std::string cmd = "python3 -c \"" + script + "\"";
  // The text goes through a file: it holds quotes of every kind.
  TempDir dir;
  const std::string path = dir.file("escaped");
  write_file(path, escaped);
  FILE* out = popen((cmd + " < " + path).c_str(), "r");
  ASSERT_NE(out, nullptr);
  char answer[16] = "";
  ASSERT_NE(fgets(answer, sizeof answer, out), nullptr);
  pclose(out);
  EXPECT_STREQ(answer, "ok") << escaped;
}

}  // namespace
