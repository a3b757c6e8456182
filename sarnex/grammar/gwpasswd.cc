#include "sarnex/grammar/gwpasswd.h"

#include <cstdio>
#include <string_view>

#include "runtime/conf/paths.h"
#include "sarnex/grammar/gwfile.h"
#include "sarnex/gwu.h"

namespace {

// Token kinds, in the order the expected-token lists name them.
enum { TOK_ATEXT, TOK_NUMBER, TOK_NEWLINE, TOK_COLON, TOK_KINDS };
const char* const kTokenNames[TOK_KINDS] = {"ATEXT", "NUMBER", "NEWLINE", "':'"};

constexpr uint32_t bit(int k) { return 1u << k; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text ends at a colon; a comma is text.
constexpr gwfile_classes kClass = gwfile_make_classes(":");

// Where the parse of an entry stands.
enum state {
  S_LINE,        // start of a line
  S_NAME,        // after the name
  S_PASSWORD,    // after "name:"
  S_AFTER_PASS,  // after the password
  S_UID,         // after "password:"
  S_AFTER_UID,   // after the user id
  S_GID,         // after "uid:": a group id or an empty one
  S_AFTER_GID,   // after the group id
  S_COMMENT,     // after "gid:": the comment, possibly empty
  S_REST,        // after the comment: further fields up to the newline
};

class gwpasswd_grammar final : public gwfile_text_grammar {
 public:
  const char* file() const override { return GWFILE_USER; }
  size_t max_line() const override { return GWPASSWD_MAX_LINE; }
  int newline_kind() const override { return TOK_NEWLINE; }
  const char* token_name(int kind) const override { return kTokenNames[kind]; }
  int token_kinds() const override { return TOK_KINDS; }

  void begin_line(int line) override {
    line_ = line;
    state_ = S_LINE;
  }

  // Longest match wins; between equal lengths the earlier rule:
  //   ^[ \t]*#.*     comment        ^[ \t]*[0-9]+  text (the digits)
  //   [0-9]+         number         [^:\r\n]+      text as written
  //   ":"            itself         "\r"           skipped
  bool scan_next(gwfile_token& t) override {
    if (!scan_more()) return false;
    if (line_text_[pos_] == ':') {
      t = {TOK_COLON, line_text_.substr(pos_, 1), 0};
      ++pos_;
      return true;
    }
    const gwfile_run run = scan_run(kClass);
    if (run.digits) {
      // At the start of a line digits are a name.
      t = run.start == 0 ? gwfile_token{TOK_ATEXT, run.text, 0}
                         : gwfile_token{TOK_NUMBER, run.text, gwfile_digits_value(run.text)};
      return true;
    }
    if (run.start == 0) {
      // Leading blanks and then digits only: a name made of the digits.
      const std::string_view text = run.text;
      size_t j = 0;
      while (j < text.size() && gwfile_is_blank(text[j])) ++j;
      size_t k = j;
      while (k < text.size() && is_digit(text[k])) ++k;
      if (k > j && k == text.size()) {
        t = {TOK_ATEXT, text.substr(j, k - j), 0};
        return true;
      }
    }
    t = {TOK_ATEXT, run.text, 0};
    return true;
  }

  uint32_t expected() const override {
    switch (state_) {
      case S_LINE:
        return bit(TOK_ATEXT) | bit(TOK_NEWLINE);
      case S_NAME:
      case S_AFTER_PASS:
      case S_AFTER_UID:
      case S_AFTER_GID:
        return bit(TOK_COLON);
      case S_PASSWORD:
        return bit(TOK_ATEXT);
      case S_UID:
        return bit(TOK_NUMBER);
      case S_GID:
        return bit(TOK_NUMBER) | bit(TOK_COLON);
      case S_COMMENT:
      case S_REST:
        return bit(TOK_ATEXT) | bit(TOK_NUMBER) | bit(TOK_NEWLINE) | bit(TOK_COLON);
    }
    return 0;
  }

  bool step(const gwfile_token& t) override {
    switch (state_) {
      case S_LINE:
        if (t.kind == GWTOK_END || t.kind == TOK_NEWLINE) return true;
        if (t.kind != TOK_ATEXT) return false;
        name_ = t.text;
        return go(S_NAME);
      case S_NAME:
        return t.kind == TOK_COLON && go(S_PASSWORD);
      case S_PASSWORD:
        // An empty password field, or one of digits only, is no password.
        if (t.kind != TOK_ATEXT) return false;
        password_ = t.text;
        return go(S_AFTER_PASS);
      case S_AFTER_PASS:
        return t.kind == TOK_COLON && go(S_UID);
      case S_UID:
        // Digits only, and within a signed 32-bit id.
        if (t.kind != TOK_NUMBER || t.value < 0) return false;
        uid_ = t.value;
        return go(S_AFTER_UID);
      case S_AFTER_UID:
        return t.kind == TOK_COLON && go(S_GID);
      case S_GID:
        if (t.kind == TOK_COLON) {
          gid_ = -1;
          comment_ = {};
          return go(S_COMMENT);
        }
        if (t.kind != TOK_NUMBER || t.value < 0) return false;
        gid_ = t.value;
        return go(S_AFTER_GID);
      case S_AFTER_GID:
        comment_ = {};
        return t.kind == TOK_COLON && go(S_COMMENT);
      case S_COMMENT:
        if (t.kind == TOK_ATEXT || t.kind == TOK_NUMBER) {
          comment_ = t.text;
          return go(S_REST);
        }
        if (t.kind == TOK_COLON) return go(S_REST);
        if (t.kind == TOK_NEWLINE) return entry();
        return false;
      case S_REST:
        if (t.kind == TOK_ATEXT || t.kind == TOK_NUMBER || t.kind == TOK_COLON) return true;
        if (t.kind == TOK_NEWLINE) return entry();
        return false;
    }
    return false;
  }

 private:
  bool go(state s) {
    state_ = s;
    return true;
  }

  // A complete line: the user enters both indexes or neither.
  bool entry() {
    gwu* u = gwu_new(name_, password_, uid_, gid_, comment_, line_);
    gwu_table& t = gwu_current();
    if (gwu_tree_insert(t.by_name, u, "name", GWFILE_USER, line_) != 0) {
      gwu_free(u);
    } else if (gwu_tree_insert(t.by_uid, u, "uid", GWFILE_USER, line_) != 0) {
      gwu_tree_remove(t.by_name, u);
      gwu_free(u);
    }
    return go(S_LINE);
  }

  state state_ = S_LINE;
  int line_ = 0;
  std::string_view name_, password_, comment_;
  int32_t uid_ = 0, gid_ = -1;
};

void parse_stream(FILE* stream) {
  gwpasswd_grammar g;
  gwfile_lines lines(stream, g.max_line());
  gwfile_parse(lines, g);
}

void parse_text(const char* data, size_t size) {
  gwpasswd_grammar g;
  gwfile_lines lines(data, size, g.max_line());
  gwfile_parse(lines, g);
}

}  // namespace

int gwpasswd_load_file(const char* path) {
  gwu_table_clear();
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  parse_stream(f);
  std::fclose(f);
  return 0;
}

int gwpasswd_load() { return gwpasswd_load_file(paths_gwpasswd()); }

int gwpasswd_load_text(const char* data, size_t size) {
  gwu_table_clear();
  parse_text(data, size);
  return 0;
}
