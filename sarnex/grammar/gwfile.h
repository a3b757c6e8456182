// What the user and group file grammars share: a bounded line reader, the
// warnings of the file being read, and the parse driver with its error
// recovery.
//
// Both grammars are line grammars: a line is empty, an entry, or malformed.
// A malformed line is skipped up to and including its newline after one
// warning.  In the user and group files the warning for a further error is
// withheld until three tokens have been read without error, so a malformed
// line that follows another may be skipped silently; the rule file reports
// every error.  A malformed last line without a newline ends the parse.
#pragma once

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

// Runs the grammar over every line: 0 when the whole input was read, 1
// when it ended inside a line being skipped after an error, 2 when the
// grammar halted.
int gwfile_parse(gwfile_lines& lines, gwfile_grammar& g);

// Parses a digit run: its value, or -1 when it exceeds a signed 32-bit id.
int32_t gwfile_digits_value(std::string_view digits);
