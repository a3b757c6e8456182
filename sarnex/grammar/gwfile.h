// What the user and group file grammars share: a bounded line reader, the
// warnings of the file being read, the parse driver with its error
// recovery, and the skeleton of their scanners.
//
// Both grammars are line grammars: a line is empty, an entry, or malformed.
// A malformed line is skipped up to and including its newline after one
// warning.  In the user and group files the warning for a further error is
// withheld until three tokens have been read without error, so a malformed
// line that follows another may be skipped silently; the rule file reports
// every error.  A malformed last line without a newline ends the parse.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

// File names as the warnings print them.
inline constexpr char GWFILE_USER[] = "user file";    // gwpasswd
inline constexpr char GWFILE_GROUP[] = "group file";  // gwgroup
inline constexpr char GWFILE_RULE[] = "config file";  // gateway.cf

// Logs "NNN Warning in <file> (line <line>: <text>)" with the code that
// belongs to the file: 314 user file, 317 group file, 309 config file.
void gwfile_warning(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reads whole lines from a stream or a buffer.  A line longer than the
// limit is dropped whole (reported as TOO_LONG), never read as several.
class gwfile_lines {
 public:
  enum result { LINE, TOO_LONG, END };

  gwfile_lines(FILE* stream, size_t max_line);
  gwfile_lines(const char* data, size_t size, size_t max_line);

  // The next line without its newline; has_newline is false only for a
  // last line that lacks one.  The view lasts until the next call.
  result next(std::string_view& line, bool& has_newline);

 private:
  bool fill();

  FILE* stream_ = nullptr;
  std::vector<char> buf_;
  const char* data_ = nullptr;
  size_t start_ = 0, end_ = 0;
  size_t max_line_;
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that is too long
};

// A token of a file grammar.  Kinds are the grammar's own, numbered from 0
// in the order its expected-token lists name them; the end of the input is
// GWTOK_END in both.
struct gwfile_token {
  int kind;
  std::string_view text;
  int32_t value;  // numbers only
};

enum : int { GWTOK_END = -1 };

// A line grammar that the driver runs.  Every call of step() either shifts
// the token (returns true; the grammar moves on and may act on a complete
// entry) or refuses it (returns false; the grammar stays where it was).
class gwfile_grammar {
 public:
  virtual ~gwfile_grammar() = default;
  // The file name for warnings and the longest line accepted.
  virtual const char* file() const = 0;
  virtual size_t max_line() const = 0;
  // Starts a line: the grammar is at the beginning of an entry.
  virtual void begin_line(int line) = 0;
  // Scans one line (without its newline): scan_begin, then scan_next
  // until it answers false at the end of the line.
  virtual void scan_begin(std::string_view line) = 0;
  virtual bool scan_next(gwfile_token& t) = 0;
  virtual int newline_kind() const = 0;
  virtual bool step(const gwfile_token& t) = 0;
  // The token kinds acceptable where the grammar stands, as a bit mask.
  virtual uint32_t expected() const = 0;
  virtual const char* token_name(int kind) const = 0;
  virtual int token_kinds() const = 0;

  // After a refused token: the grammar's own action refused it and has
  // logged why, so no "parse error" is reported; recovery is the same.
  virtual bool refused_by_action() const { return false; }
  // After a refused token: the parse cannot go on at all.
  virtual bool halted() const { return false; }
  // Whether an error within three tokens of the last one goes unreported.
  virtual bool withholds_errors() const { return true; }
  // A line longer than max_line() was dropped.
  virtual void line_too_long(int line) { gwfile_warning(file(), line, "line too long; ignoring"); }
  // Reports a refused token ("parse error…").
  virtual void parse_error(int line, const char* text) { gwfile_warning(file(), line, "%s", text); }
};

// Character classes of a text scanner: what ends a text, digits, the rest.
enum : uint8_t { GWCLASS_OTHER = 1, GWCLASS_DIGIT = 2, GWCLASS_END = 4 };
using gwfile_classes = std::array<uint8_t, 256>;

// The classes of a scanner whose texts end at "\r", "\n" and each
// character of ends.
constexpr gwfile_classes gwfile_make_classes(std::string_view ends) {
  gwfile_classes t{};
  for (auto& c : t) c = GWCLASS_OTHER;
  for (int c = '0'; c <= '9'; ++c) t[c] = GWCLASS_DIGIT;
  t['\r'] = t['\n'] = GWCLASS_END;
  for (char c : ends) t[static_cast<unsigned char>(c)] = GWCLASS_END;
  return t;
}

inline bool gwfile_is_blank(char c) { return c == ' ' || c == '\t'; }

// A run of text as a scanner takes it: where it starts in the line, and
// whether it is all digits.
struct gwfile_run {
  std::string_view text;
  size_t start;
  bool digits;
};

// The scanner the user and group files share.  A line whose first
// character after blanks and tabs is "#" is a comment and has no tokens;
// "\r" is skipped between tokens; a text runs up to the next character its
// class table marks as an end.  The grammar's scan_next tells its single
// character tokens and the kinds of its texts.
class gwfile_text_grammar : public gwfile_grammar {
 public:
  void scan_begin(std::string_view line) final;

 protected:
  // Skips "\r"; false at the end of the line, else the next token starts
  // at line_text_[pos_].
  bool scan_more() {
    const size_t n = line_text_.size();
    while (pos_ < n && line_text_[pos_] == '\r') ++pos_;
    return pos_ < n;
  }

  // Takes the text at pos_ up to its end.  One pass finds the end and
  // whether the text is all digits.
  gwfile_run scan_run(const gwfile_classes& classes) {
    const std::string_view line = line_text_;
    const size_t n = line.size();
    const size_t start = pos_;
    size_t end = start;
    unsigned seen = 0;
    for (unsigned cls; end < n && (cls = classes[static_cast<unsigned char>(line[end])]) != GWCLASS_END;
         ++end)
      seen |= cls;
    pos_ = end;
    return {line.substr(start, end - start), start, seen == GWCLASS_DIGIT};
  }

  std::string_view line_text_;
  size_t pos_ = 0;
};

// Runs the grammar over every line: 0 when the whole input was read, 1
// when it ended inside a line being skipped after an error, 2 when the
// grammar halted.
int gwfile_parse(gwfile_lines& lines, gwfile_grammar& g);

// Parses a digit run: its value, or -1 when it exceeds a signed 32-bit id.
int32_t gwfile_digits_value(std::string_view digits);
