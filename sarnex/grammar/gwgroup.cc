#include "sarnex/grammar/gwgroup.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/conf/paths.h"
#include "runtime/log/log.h"
#include "sarnex/grammar/gwfile.h"
#include "sarnex/gwg.h"

namespace {

// Token kinds, in the order the expected-token lists name them.
enum { TOK_ATEXT, TOK_ZEROTEXT, TOK_NUMBER, TOK_NEWLINE, TOK_COLON, TOK_COMMA, TOK_KINDS };
const char* const kTokenNames[TOK_KINDS] = {"ATEXT", "ZEROTEXT", "NUMBER", "NEWLINE", "':'", "','"};

constexpr uint32_t bit(int k) { return 1u << k; }
constexpr uint32_t kMember = bit(TOK_ATEXT) | bit(TOK_ZEROTEXT) | bit(TOK_NUMBER);

// A text ends at a colon or a comma.
constexpr gwfile_classes kClass = gwfile_make_classes(":,");

enum state {
  S_LINE,           // start of a line
  S_NAME,           // after the name
  S_COMMENT,        // after "name:": the comment, possibly empty
  S_AFTER_COMMENT,  // after the comment
  S_GID,            // after "comment:"
  S_AFTER_GID,      // after the group id
  S_MEMBERS,        // after "gid:": members, a leading comma, or the newline
  S_MEMBER,         // after a comma: a member must follow
  S_AFTER_MEMBER,   // after a member: a comma or the newline
};

class gwgroup_grammar final : public gwfile_text_grammar {
 public:
  ~gwgroup_grammar() override { gwu_list_free(members_); }

  const char* file() const override { return GWFILE_GROUP; }
  size_t max_line() const override { return GWGROUP_MAX_LINE; }
  int newline_kind() const override { return TOK_NEWLINE; }
  const char* token_name(int kind) const override { return kTokenNames[kind]; }
  int token_kinds() const override { return TOK_KINDS; }

  void begin_line(int line) override {
    line_ = line;
    state_ = S_LINE;
    gwu_list_free(members_);  // of a line that was not complete
    members_ = nullptr;
  }

  // Longest match wins; between equal lengths the earlier rule:
  //   ^[ \t]*#.*   comment          0[0-9]+      zero-led number (text)
  //   [1-9][0-9]*  number           [^:,\r\n]+   text as written
  //   ":" ","      themselves       "\r"         skipped
  bool scan_next(gwfile_token& t) override {
    if (!scan_more()) return false;
    const char c = line_text_[pos_];
    if (c == ':' || c == ',') {
      t = {c == ':' ? TOK_COLON : TOK_COMMA, line_text_.substr(pos_, 1), 0};
      ++pos_;
      return true;
    }
    const gwfile_run run = scan_run(kClass);
    if (run.digits && c == '0' && run.text.size() >= 2)
      t = {TOK_ZEROTEXT, run.text, gwfile_digits_value(run.text)};
    else if (run.digits && c != '0')
      t = {TOK_NUMBER, run.text, gwfile_digits_value(run.text)};
    else
      t = {TOK_ATEXT, run.text, 0};
    return true;
  }

  uint32_t expected() const override {
    switch (state_) {
      case S_LINE:
        return bit(TOK_ATEXT) | bit(TOK_NUMBER) | bit(TOK_NEWLINE);
      case S_NAME:
      case S_AFTER_COMMENT:
      case S_AFTER_GID:
        return bit(TOK_COLON);
      case S_COMMENT:
        return bit(TOK_ATEXT) | bit(TOK_NUMBER) | bit(TOK_COLON);
      case S_GID:
        return bit(TOK_ZEROTEXT) | bit(TOK_NUMBER);
      case S_MEMBERS:
        return kMember | bit(TOK_NEWLINE) | bit(TOK_COMMA);
      case S_MEMBER:
        return kMember;
      case S_AFTER_MEMBER:
        return bit(TOK_NEWLINE) | bit(TOK_COMMA);
    }
    return 0;
  }

  bool step(const gwfile_token& t) override {
    switch (state_) {
      case S_LINE:
        if (t.kind == GWTOK_END || t.kind == TOK_NEWLINE) return true;
        if (t.kind != TOK_ATEXT && t.kind != TOK_NUMBER) return false;
        name_ = t.text;
        numeric_name_ = t.kind == TOK_NUMBER;
        return go(S_NAME);
      case S_NAME:
        return t.kind == TOK_COLON && go(S_COMMENT);
      case S_COMMENT:
        if (t.kind == TOK_COLON) {
          comment_ = {};
          return go(S_GID);
        }
        // A zero-led number is no comment.
        if (t.kind != TOK_ATEXT && t.kind != TOK_NUMBER) return false;
        comment_ = t.text;
        return go(S_AFTER_COMMENT);
      case S_AFTER_COMMENT:
        return t.kind == TOK_COLON && go(S_GID);
      case S_GID:
        // Digits only ("00" for the id 0), within a signed 32-bit id.
        if ((t.kind != TOK_NUMBER && t.kind != TOK_ZEROTEXT) || t.value < 0) return false;
        gid_ = t.value;
        return go(S_AFTER_GID);
      case S_AFTER_GID:
        return t.kind == TOK_COLON && go(S_MEMBERS);
      case S_MEMBERS:
        if (t.kind == TOK_NEWLINE) return entry();
        if (t.kind == TOK_COMMA) return go(S_MEMBER);
        [[fallthrough]];
      case S_MEMBER:
        if (!(kMember & bit(t.kind < 0 ? 31 : t.kind))) return false;
        member(t.text);
        return go(S_AFTER_MEMBER);
      case S_AFTER_MEMBER:
        if (t.kind == TOK_COMMA) return go(S_MEMBER);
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

  // A member is looked up by its text as written; the list ends up in the
  // reverse order of the line.
  void member(std::string_view name) {
    if (gwu* u = gwu_find_name(name)) {
      gwu_list_push(&members_, u);
      return;
    }
    const std::string text(name);
    log_message("317 Warning in group file (line %d: unknown user %s; ignoring)", line_, text.c_str());
  }

  bool entry() {
    gwu_list* members = members_;
    members_ = nullptr;
    if (numeric_name_) {
      const std::string text(name_);
      log_message("317 Warning in group file (line %d: numeric username %s; ignoring)", line_, text.c_str());
      gwu_list_free(members);
      return go(S_LINE);
    }
    gwg* g = gwg_new(name_, comment_, gid_, members, line_);
    if (gwg_tree_insert(gwg_current().by_name, g, "group name", GWFILE_GROUP, line_) != 0) {
      gwg_free(g);  // with its member list: nothing is linked
      return go(S_LINE);
    }
    for (const gwu_list* m = g->members; m; m = m->next) gwg_list_push(&m->user->groups, g);
    return go(S_LINE);
  }

  state state_ = S_LINE;
  int line_ = 0;
  std::string_view name_, comment_;
  bool numeric_name_ = false;
  int32_t gid_ = 0;
  gwu_list* members_ = nullptr;
};

void parse_stream(FILE* stream) {
  gwgroup_grammar g;
  gwfile_lines lines(stream, g.max_line());
  gwfile_parse(lines, g);
}

void parse_text(const char* data, size_t size) {
  gwgroup_grammar g;
  gwfile_lines lines(data, size, g.max_line());
  gwfile_parse(lines, g);
}

}  // namespace

int gwgroup_load_file(const char* path) {
  gwg_table_clear();
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  parse_stream(f);
  std::fclose(f);
  return 0;
}

int gwgroup_load() { return gwgroup_load_file(paths_gwgroup()); }

int gwgroup_load_text(const char* data, size_t size) {
  gwg_table_clear();
  parse_text(data, size);
  return 0;
}
