/*
 * Turns the rule file into rules, one line at a time, and adds them to the rule base. The shared
 * driver feeds each line to the grammar, whose scanner cuts tokens under one of four modes and
 * whose step() walks them through positions grouped by part of the line. The pieces gather in
 * members until the newline, where rule_done() pairs every source with every destination;
 * begin_line() drops what a failed line left. Limits look up users and groups by name, so those
 * tables must be filled first. The current line and the error flag are file-scope state shared by
 * all parses.
 */
#include "sarnex/grammar/gwrules.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conf/paths.h"
#include "runtime/host/hostinfo.h"
#include "runtime/host/hostname.h"
#include "runtime/log/log.h"
#include "sarnex/grammar/gwfile.h"
#include "sarnex/gwg.h"
#include "sarnex/gwr.h"
#include "sarnex/gwu.h"
#include "sarnex/location.h"
#include "sarnex/rulebase.h"

namespace {

// --- Tokens ---

// Token kinds, in the order the expected-token lists name them.
enum : int {
  // The values serve as bit numbers in expected() and as indexes into kTokenNames, so a new named
  // kind needs its name at the same place there, and the kinds must stay below 32.
  T_NEWLINE,
  T_MORVAT,
  T_HASH,
  T_NUMBER,
  T_LT,
  T_GT,
  T_SLASH,
  T_ID,
  T_COMMA,
  T_EQ,
  T_MACADDR,
  T_AT,
  T_COLON,
  T_HOSTNAME,
  T_AMP,
  T_MINUS,
  T_DID,
  T_DOT,
  T_CLASSDNUM,
  T_HEXNUM,
  T_PERM,
  T_LBRACK,
  T_TIMESTR,
  T_RBRACK,
  T_LPAREN,
  T_RPAREN,
  T_AWORD,
  T_BANG,
  T_NAMED,            // kinds above are named in expected-token lists
  T_OTHER = T_NAMED,  // any other character
};

// The driver prints these when at most four kinds would fit, for example "parse error, expecting
// `NUMBER' or `ID'" after the "/" of a threshold.
const char* const kTokenNames[T_NAMED] = {
    "NEWLINE", "MORVAT", "'#'",     "NUMBER",   "'<'", "'>'", "'/'",   "ID",  "','",       "'='",
    "MACADDR", "'@'",    "':'",     "HOSTNAME", "'&'", "'-'", "DID",   "'.'", "CLASSDNUM", "HEXNUM",
    "PERM",    "'['",    "TIMESTR", "']'",      "'('", "')'", "AWORD", "'!'",
};

// Kinds outside 0 to 31 give an empty mask. GWTOK_END is -1, so testing bit(t.kind) against
// expected() refuses the end of the input instead of shifting by a negative count.
constexpr uint32_t bit(int k) { return k >= 0 && k < 32 ? 1u << k : 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A-Z a-z "$" "_": what starts a name after its digits.
bool is_name_start(char c) { return is_alpha(c) || c == '$' || c == '_'; }
// "W": the characters of names.
bool is_w(char c) { return is_name_start(c) || is_digit(c) || c == '+' || c == '.' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_mac_separator(char c) { return c == ':' || c == '-' || c == '"'; }
// What a word of a limits expression is made of: anything but blanks, the
// newline and the expression's own punctuation (a NUL byte included).
bool is_limits_word(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '!':
    case ',':
    case '=':
    case ')':
    case '[':
    case ']':
      return false;
    default:
      return true;
  }
}

// Returns the index of the first character from i on that is outside the class, or s.size(). A
// result equal to i means that nothing matched.
size_t run(std::string_view s, size_t i, bool (*in)(char)) {
  while (i < s.size() && in(s[i])) ++i;
  return i;
}

// Lengths of the longest match of each normal-mode form at the start of s
// (0: no match).
size_t match_macaddr(std::string_view s) {
  // Six groups of one or two hex digits with a separator between them, so "0:1:2:3:4:5" gives 11.
  // The separators may differ within one address.
  size_t i = 0;
  for (int group = 0; group < 6; ++group) {
    if (group > 0) {
      if (i >= s.size() || !is_mac_separator(s[i])) return 0;
      ++i;
    }
    size_t digits = 0;
    while (digits < 2 && i < s.size() && is_hex(s[i])) ++i, ++digits;
    if (digits == 0) return 0;
  }
  return i;
}

// Matches a bare prefix, so "allowed" also gives 5 here. scan_normal() still reads it as an ID,
// because match_id() returns the longer 7.
size_t match_perm(std::string_view s) {
  if (s.substr(0, 5) == "allow") return 5;
  if (s.substr(0, 4) == "deny") return 4;
  return 0;
}

// Takes exactly eight digits and leaves whatever follows. This form stands before ID and NUMBER in
// kForms, so "deadbeef" and "12345678" both become HEXNUM, while "123456789" is a NUMBER because
// that match is longer.
size_t match_hexnum(std::string_view s) {
  if (s.size() < 8) return 0;
  for (size_t i = 0; i < 8; ++i)
    if (!is_hex(s[i])) return 0;
  return 8;
}

// Optional digits, then a character that can start a name, then name characters: "2nd" gives 3,
// and "10" gives 0 because no such character follows the digits.
size_t match_id(std::string_view s) {
  const size_t i = run(s, 0, is_digit);
  if (i >= s.size() || !is_name_start(s[i])) return 0;
  return run(s, i + 1, is_w);
}

// A name with a leading dot: ".lab" gives 4. After the dot and any digits there must be a name
// start, "." or "-", so ".5" gives 0 and is read as a "." and a number.
size_t match_did(std::string_view s) {
  if (s.empty() || s[0] != '.') return 0;
  const size_t i = run(s, 1, is_digit);
  if (i >= s.size() || !(is_name_start(s[i]) || s[i] == '.' || s[i] == '-')) return 0;
  return run(s, i + 1, is_w);
}

// Checks the shape and not the range, which dotted() tests later. For "1.2.3.4.5" this gives 7,
// but match_hostname() gives 9 and wins.
size_t match_classd(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return 0;
      ++i;
    }
    const size_t end = run(s, i, is_digit);
    if (end == i) return 0;
    i = end;
  }
  return i;
}

size_t match_hostname(std::string_view s) {
  const size_t i = run(s, 0, is_digit);
  if (i == 0 || i + 1 >= s.size() || (s[i] != '.' && s[i] != '-')) return 0;
  const char c = s[i + 1];
  if (!(is_name_start(c) || is_digit(c))) return 0;
  return run(s, i + 2, is_w);
}

size_t match_number(std::string_view s) { return run(s, 0, is_digit); }

int char_kind(char c) {
  switch (c) {
    case '#':
      return T_HASH;
    case '<':
      return T_LT;
    case '>':
      return T_GT;
    case '/':
      return T_SLASH;
    case ',':
      return T_COMMA;
    case '=':
      return T_EQ;
    case '@':
      return T_AT;
    case ':':
      return T_COLON;
    case '&':
      return T_AMP;
    case '-':
      return T_MINUS;
    case '.':
      return T_DOT;
    case '[':
      return T_LBRACK;
    case ']':
      return T_RBRACK;
    case '(':
      return T_LPAREN;
    case ')':
      return T_RPAREN;
    case '!':
      return T_BANG;
    default:
      return T_OTHER;
  }
}

// A digit run as a number, saturating above 32 bits.
uint64_t number_of(std::string_view digits) {
  // Once the value passes 4294967295 it is pinned to 4294967296, and further digits pin it there
  // again. Long input cannot wrap around, and callers detect overflow with a plain comparison.
  uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) v = uint64_t{UINT32_MAX} + 1;
  }
  return v;
}

// The sizes are compared first because a string_view has no terminator; strncasecmp then stays
// inside both texts.
bool equal_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// --- Parse state shared with gwfile_error ---

int current_line = 0;
// Set by gwfile_error() and cleared when a parse starts, so gwfile_failed() can still answer after
// the parse has returned.
bool error_flag = false;

// Longest limits text.
constexpr size_t kLimitsText = 3068;

// Parser positions, named for what has just been read, in the order of
// the parts of a line (step hands a token to its part by these ranges).
enum position {
  // step() chooses the handler by comparing pos_ with the first position of each part, so a new
  // position must be placed inside the block of the part that handles it.
  P_LINE,             // start of a line
  P_MORVAT,           // after the host prefix (or where it may stand)
  P_THR_OPEN,         // "<"
  P_COUNT,            // a count's number
  P_PERIOD_SLASH,     // a count's "/"
  P_PERIOD_NUMBER,    // "/" and a number
  P_THR_LIST,         // after a count
  P_THR_COMMA,        // after the "," between counts
  P_SOURCES,          // after the thresholds or a source
  P_ADDR,             // where a location must begin
  P_NUM,              // a number: network
  P_NUM_DOT,          // number "."
  P_NUM_DOT_NUM,      // number "." number
  P_NUM_DOT_NUM_DOT,  // number "." number "."
  P_CLASS,            // a network number
  P_CLASS_AMP,        // network number "&"
  P_CLASSD,           // a dotted address
  P_CLASSD_AMP,       // dotted address "&"
  P_CLASSD_MINUS,     // dotted address "-"
  P_NOIF,             // a location without qualifier
  P_NOIF_AT,          // location "@"
  P_NOIF_COLON,       // location ":"
  P_TUNID,            // location ":" [tunnel id]
  P_REMGW_AT,         // location ":" [tunnel id] "@"
  P_LOC,              // a location
  P_LOC_EQ,           // location "="
  P_LOC_AT,           // location "@"
  P_MAC,              // where the MAC address must follow
  P_DEST,             // a destination's location
  P_TIME_OPEN,        // "["
  P_TIME,             // "[" time text
  P_DEST_TIME,        // destination and time restriction
  P_DEST_LIMITS,      // destination and limits
  P_LIM_OPEN,         // "("
  P_SQ_WORD,          // a limits word
  P_SQ_EQ,            // word "="
  P_SQ_BANG,          // word "=" "!"
  P_WL_NEED,          // where a word of a clause list must follow
  P_WL_WORD,          // a word of a clause list
  P_SQ_LIST,          // after a limits item
  P_SQ_COMMA,         // after the "," between limits items
  P_DESTS,            // after "allow"/"deny" or a destination
  P_HASH,             // "#"
  P_RULEID,           // "#" number
  P_DONE,             // the line is complete
};

// The same characters form different tokens by context: "2h" is one ID in normal mode but a NUMBER
// and an ID inside thresholds. The opening "[", "(" or "<" selects the mode and the closing
// character returns to M_NORMAL; scan_begin() resets it after a line that was left open.
enum scan_mode { M_NORMAL, M_TIME, M_LIMITS, M_THRESHOLDS };

// Period units of thresholds, by the unit word's first letter.
int32_t unit_seconds(char c) {
  // Only the first letter counts, so "h" and "hours" both give 3600. A result of 0 marks an
  // unknown unit, which period() reports.
  switch (c) {
    case 'd':
    case 'D':
      return 86400;
    case 'h':
    case 'H':
      return 3600;
    case 'm':
    case 'M':
      return 60;
    case 'w':
    case 'W':
      return 604800;
    default:
      return 0;
  }
}

// Holds the scanner and the parser of one line at a time. The gwloc, gwdst, gwlim and gwthr_list
// pointers gathered in members are references this object has to release. The string_view members
// look into the reader's buffer and are good until the next line is read.
class gwrules_grammar final : public gwfile_grammar {
 public:
  // A parse that halted or ended in a malformed last line leaves pieces behind, which are released
  // here.
  ~gwrules_grammar() override { discard_line(); }

  const char* file() const override { return GWFILE_RULE; }
  size_t max_line() const override { return GWRULES_MAX_LINE; }
  int newline_kind() const override { return T_NEWLINE; }
  const char* token_name(int kind) const override { return kTokenNames[kind]; }
  int token_kinds() const override { return T_NAMED; }
  bool refused_by_action() const override { return refused_; }
  bool halted() const override { return halted_; }
  // Every syntax error of the rule file has its own warning line.
  bool withholds_errors() const override { return false; }
  // The base class would log the warning without touching error_flag; going through gwfile_error()
  // makes gwfile_failed() see it.
  void parse_error(int line, const char* text) override {
    current_line = line;
    gwfile_error(text);
  }
  // The driver does not call begin_line() for a dropped line, so the line number has to be set
  // here before gwfile_error() reads it.
  void line_too_long(int line) override {
    current_line = line;
    gwfile_error("line too long; ignoring");
  }

  void begin_line(int line) override {
    // A refused line does not reach rule_done(), so its pieces are still held at this point and
    // would otherwise end up in the new line's rule.
    discard_line();
    current_line = line;
    pos_ = P_LINE;
  }

  // --- Scanner ---

  void scan_begin(std::string_view line) override {
    text_ = line;
    at_ = 0;
    mode_ = M_NORMAL;
    const size_t j = run(line, 0, is_blank);
    if (j < line.size() && line[j] == '#') {  // a comment line
      at_ = line.size();
      return;
    }
    // A host prefix: a name, optional blanks and ":" at the line's start.
    morvat_ = {};
    // The prefix is recognised here because it depends on the start of the line and on a look past
    // blanks. For "hostx : 10 allow" the name is "hostx" and morvat_end_ points just behind the
    // ":". Later in a line, a ":" after a location opens a tunnel qualifier instead.
    if (j < line.size() && (is_name_start(line[j]) || is_digit(line[j]))) {
      const size_t name_end = run(line, j + 1, is_w);
      const size_t colon = run(line, name_end, is_blank);
      if (colon < line.size() && line[colon] == ':') {
        morvat_ = line.substr(j, name_end - j);
        morvat_end_ = colon + 1;
      }
    }
  }

  bool scan_next(gwfile_token& t) override {
    // The stored prefix is cleared as it is handed out, so it is delivered once, and scanning
    // resumes behind its colon.
    if (!morvat_.empty()) {
      t = {T_MORVAT, morvat_, 0};
      morvat_ = {};
      at_ = morvat_end_;
      return true;
    }
    switch (mode_) {
      case M_NORMAL:
        return scan_normal(t);
      case M_TIME:
        return scan_time(t);
      case M_LIMITS:
        return scan_limits(t);
      case M_THRESHOLDS:
        return scan_thresholds(t);
    }
    return false;
  }

  // --- Parser ---

  uint32_t expected() const override {
    // Feeds the driver's warning and also the checks in line_start() and location(). step() may
    // move pos_ several times before it refuses a token, so the mask describes the position where
    // the token finally failed.
    switch (pos_) {
      case P_LINE:
        return bit(T_NEWLINE) | bit(T_MORVAT) | bit(T_NUMBER) | bit(T_LT) | bit(T_ID) | bit(T_COMMA) |
               bit(T_HOSTNAME) | bit(T_DID) | bit(T_CLASSDNUM) | bit(T_PERM);
      case P_THR_OPEN:
      case P_THR_LIST:
      case P_THR_COMMA:
        return bit(T_NUMBER) | bit(T_GT) | bit(T_COMMA);
      case P_PERIOD_SLASH:
        return bit(T_NUMBER) | bit(T_ID);
      case P_PERIOD_NUMBER:
        return bit(T_ID);
      case P_ADDR:
        return kLocationStart;
      case P_NUM_DOT:
      case P_NUM_DOT_NUM_DOT:
      case P_HASH:
        return bit(T_NUMBER);
      case P_CLASS_AMP:
      case P_CLASSD_AMP:
        return bit(T_NUMBER) | bit(T_CLASSDNUM) | bit(T_HEXNUM);
      case P_CLASSD_MINUS:
      case P_REMGW_AT:
        return bit(T_CLASSDNUM);
      case P_NOIF_AT:
        return bit(T_ID) | bit(T_CLASSDNUM);
      case P_LOC_EQ:
        return bit(T_MACADDR) | bit(T_AT);
      case P_LOC_AT:
        return bit(T_EQ);
      case P_MAC:
        return bit(T_MACADDR);
      case P_TIME_OPEN:
        return bit(T_TIMESTR);
      case P_TIME:
        return bit(T_RBRACK);
      case P_LIM_OPEN:
      case P_WL_NEED:
      case P_SQ_COMMA:
        return bit(T_AWORD);
      case P_SQ_EQ:
        return bit(T_LBRACK) | bit(T_BANG);
      case P_SQ_BANG:
        return bit(T_LBRACK);
      case P_RULEID:
        return bit(T_NEWLINE);
      default:
        return 0;  // never refuses a token itself
    }
  }

  bool step(const gwfile_token& t) override {
    // The driver asks refused_by_action() about the token just given; a value left from an earlier
    // token would suppress a genuine "parse error".
    refused_ = false;
    if (t.kind != T_NEWLINE && t.kind != GWTOK_END) seen_token_ = true;
    // The positions of each part of a line are consecutive; a part that
    // moves to a position of another gives the token to that one.
    for (;;) {
      // In "10 allow" the token "allow" passes P_NUM, P_CLASS, P_NOIF and P_LOC, each finishing
      // its piece, until P_SOURCES takes it. The loop ends because such a chain leads to a
      // position that takes or refuses the token.
      const move m = pos_ < P_THR_OPEN  ? line_start(t)
                     : pos_ < P_SOURCES ? thresholds(t)
                     : pos_ < P_ADDR    ? sources(t)
                     : pos_ < P_DEST    ? location(t)
                     : pos_ < P_DESTS   ? destination(t)
                                        : line_end(t);
      if (m != move::again) return m == move::take;
    }
  }

 private:
  // What one part of the line did with a token: refused it, took it, or
  // moved to a position where the token is read again.
  enum class move { refuse, take, again };

  move take(position p) {
    pos_ = p;
    return move::take;
  }
  move again(position p) {
    pos_ = p;
    return move::again;
  }
  static move as_move(bool taken) { return taken ? move::take : move::refuse; }

  // The start of a line: the host prefix, and whether thresholds follow.
  move line_start(const gwfile_token& t) {
    switch (pos_) {
      case P_LINE:
        if (t.kind == GWTOK_END) {
          // The warning needs input with neither a token nor a newline. Blank and comment lines
          // that end in a newline set seen_newline_ and so suppress it.
          if (!seen_token_ && !seen_newline_) no_rules();
          return move::take;
        }
        if (t.kind == T_NEWLINE) {
          seen_newline_ = true;
          return take(P_DONE);
        }
        // Worked out before rule_line_ is set, so it is true for the first line that holds a token
        // and false for later ones.
        first_rule_line_ = !rule_line_;
        rule_line_ = true;
        if (t.kind == T_MORVAT) {
          host_prefix(t.text);
          return take(P_MORVAT);
        }
        // Refusing while pos_ is still P_LINE makes the warning use the line-start mask and not
        // that of a later position.
        if (!(bit(t.kind) & expected())) return move::refuse;
        return again(P_MORVAT);
      case P_MORVAT:
        if (t.kind == T_LT) {
          thr_written_ = true;
          return take(P_THR_OPEN);
        }
        return again(P_SOURCES);
      default:
        return move::refuse;
    }
  }

  // Thresholds.  An empty count stands where a number could.
  move thresholds(const gwfile_token& t) {
    // "<3/2h,>" gives count 3 with 7200 seconds, then a second entry made of defaults, because ">"
    // follows the comma. "<,>" gives two default entries, one on each side of the comma. Between
    // two counts the comma may be left out.
    switch (pos_) {
      case P_THR_OPEN:
        if (t.kind == T_GT) {  // "<>": none at all
          thr_none_ = true;
          return take(P_SOURCES);
        }
        if (t.kind == T_NUMBER) return as_move(count_number(t));
        if (t.kind != T_COMMA) return move::refuse;
        count_done(-1, -1);
        return again(P_THR_LIST);
      case P_COUNT:
        if (t.kind == T_SLASH) return take(P_PERIOD_SLASH);
        // No "/" followed, so -1 asks for the default period of this position. The token itself is
        // still unread and goes to P_THR_LIST.
        count_done(count_, -1);
        return again(P_THR_LIST);
      case P_PERIOD_SLASH:
        if (t.kind == T_ID) {
          // A unit without a number means one of that unit: "5/d" is a count of 5 in 86400
          // seconds.
          count_done(count_, period(1, t.text));
          return take(P_THR_LIST);
        }
        if (t.kind != T_NUMBER) return move::refuse;
        period_number_ = number_of(t.text);
        return take(P_PERIOD_NUMBER);
      case P_PERIOD_NUMBER:
        if (t.kind != T_ID) return move::refuse;
        count_done(count_, period(period_number_, t.text));
        return take(P_THR_LIST);
      case P_THR_LIST:
        if (t.kind == T_GT) {
          thresholds_done();
          return take(P_SOURCES);
        }
        if (t.kind == T_COMMA) return take(P_THR_COMMA);
        if (t.kind == T_NUMBER) return as_move(count_number(t));
        return move::refuse;
      case P_THR_COMMA:
        if (t.kind == T_NUMBER) return as_move(count_number(t));
        if (t.kind != T_GT && t.kind != T_COMMA) return move::refuse;
        count_done(-1, -1);
        return again(P_THR_LIST);
      default:
        return move::refuse;
    }
  }

  // Sources, up to the permission.
  move sources(const gwfile_token& t) {
    switch (pos_) {
      case P_SOURCES:
        // The permission ends the sources. It has to be known before the first destination,
        // because dest_done() strips limits according to it.
        if (t.kind == T_PERM) {
          perm_ = t.text == "deny" ? GWR_DENY : GWR_ALLOW;
          return take(P_DESTS);
        }
        dest_side_ = false;
        // The comma is optional between sources and may also stand before the first one; after it
        // a location must follow.
        if (t.kind == T_COMMA) return take(P_ADDR);
        return again(P_ADDR);
      default:
        return move::refuse;
    }
  }

  // A location.
  move location(const gwfile_token& t) {
    switch (pos_) {
      case P_ADDR:
        return as_move(location_start(t));
      case P_NUM:
        // A token other than a dot ends the number. The network is computed first, and the token
        // is then read again as a possible "&".
        if (t.kind == T_DOT) return take(P_NUM_DOT);
        if (!network_number()) return as_move(reject());
        return again(P_CLASS);
      case P_NUM_DOT:
        if (t.kind != T_NUMBER) return move::refuse;
        // parts_ has room for three numbers and cannot overflow: location_start() stores the
        // first, and the positions allow two more.
        parts_[nparts_++] = number_of(t.text);
        return take(P_NUM_DOT_NUM);
      case P_NUM_DOT_NUM:
        if (t.kind == T_DOT) return take(P_NUM_DOT_NUM_DOT);
        if (!network_number()) return as_move(reject());
        return again(P_CLASS);
      case P_NUM_DOT_NUM_DOT:
        if (t.kind != T_NUMBER) return move::refuse;
        parts_[nparts_++] = number_of(t.text);
        if (!network_number()) return as_move(reject());
        return take(P_CLASS);
      case P_CLASS:
        if (t.kind == T_AMP) return take(P_CLASS_AMP);
        // Without "&" the mask follows from the network number itself; network 0 takes mask 0 and
        // becomes AD_ALL.
        network_location(network_, natural_mask_of(network_), network_ == 0);
        return again(P_NOIF);
      case P_CLASS_AMP: {
        uint32_t mask = 0;
        if (!(bit(t.kind) & expected())) return move::refuse;
        if (!netmask(t, mask)) return as_move(reject());
        network_location(network_ & mask, mask, (network_ & mask) == 0 && mask == 0);
        return take(P_NOIF);
      }
      case P_CLASSD:
        if (t.kind == T_AMP) return take(P_CLASSD_AMP);
        if (t.kind == T_MINUS) return take(P_CLASSD_MINUS);
        host_location(address_);
        return again(P_NOIF);
      case P_CLASSD_AMP: {
        uint32_t mask = 0;
        if (!(bit(t.kind) & expected())) return move::refuse;
        if (!netmask(t, mask)) return as_move(reject());
        network_location(address_ & mask, mask, (address_ & mask) == 0 && mask == 0);
        return take(P_NOIF);
      }
      case P_CLASSD_MINUS: {
        if (t.kind != T_CLASSDNUM) return move::refuse;
        uint32_t high = 0;
        if (!dotted(t.text, high)) return as_move(reject());
        range_location(address_, high);
        return take(P_NOIF);
      }
      case P_NOIF:
        // Directly after the address an "@" opens the interface qualifier. In P_LOC, after a
        // complete qualifier, it is the first half of "@=" before a MAC address.
        if (t.kind == T_AT) return take(P_NOIF_AT);
        if (t.kind == T_COLON) {
          // The number after ":" is optional, and a bare ":" has to mean tunnel id 0, not the id
          // of an earlier location.
          tunnel_id_ = tunnel_gw_ = 0;
          return take(P_NOIF_COLON);
        }
        return again(P_LOC);
      case P_NOIF_AT:
        if (t.kind == T_ID) {
          interface_qualifier(t.text);
          return take(P_LOC);
        }
        if (t.kind == T_CLASSDNUM) {
          uint32_t a = 0;
          if (!dotted(t.text, a)) return as_move(reject());
          set_qualifier(a, 0, 0);
          return take(P_LOC);
        }
        return move::refuse;
      case P_NOIF_COLON:
        if (t.kind == T_NUMBER) {
          const uint64_t id = number_of(t.text);
          if (id > UINT32_MAX) return as_move(reject("number out of range in IP spec"));
          tunnel_id_ = static_cast<uint32_t>(id);
          return take(P_TUNID);
        }
        return again(P_TUNID);
      case P_TUNID:
        if (t.kind == T_AT) return take(P_REMGW_AT);
        set_qualifier(GWLOC_TUNNEL, tunnel_id_, 0);
        return again(P_LOC);
      case P_REMGW_AT: {
        if (t.kind != T_CLASSDNUM) return move::refuse;
        uint32_t gw = 0;
        if (!dotted(t.text, gw)) return as_move(reject());
        set_qualifier(GWLOC_TUNNEL, tunnel_id_, gw);
        return take(P_LOC);
      }
      case P_LOC:
        if (t.kind == T_EQ) return take(P_LOC_EQ);
        if (t.kind == T_AT) return take(P_LOC_AT);
        // address_done() sets pos_ itself, to P_DEST or P_SOURCES, so the move is returned
        // directly and not through again().
        address_done();
        return move::again;
      case P_LOC_EQ:
        if (t.kind == T_MACADDR) {
          mac_address(t.text, false);
          address_done();
          return move::take;
        }
        if (t.kind != T_AT) return move::refuse;
        return take(P_MAC);
      case P_LOC_AT:
        if (t.kind != T_EQ) return move::refuse;
        return take(P_MAC);
      case P_MAC:
        if (t.kind != T_MACADDR) return move::refuse;
        // Both "=@" and "@=" arrive here, and the second argument records the "@" as AD_ATSIGN.
        mac_address(t.text, true);
        address_done();
        return move::take;
      default:
        return move::refuse;
    }
  }

  // A destination's time restriction and limits.
  move destination(const gwfile_token& t) {
    switch (pos_) {
      // Time restriction and limits may come in either order. When both are given, the closing
      // bracket of the second ends the destination; with one or neither, the next token shows that
      // it is over and is read again in P_DESTS.
      case P_DEST:
        if (t.kind == T_LBRACK) return take(P_TIME_OPEN);
        if (t.kind == T_LPAREN) return as_move(limits_open());
        dest_done();
        return move::again;
      case P_TIME_OPEN:
        // An empty "[]" fails here, because scan_time() then returns the "]" without a text before
        // it.
        if (t.kind != T_TIMESTR) return move::refuse;
        time_ = t.text;
        has_time_ = true;
        return take(P_TIME);
      case P_TIME:
        if (t.kind != T_RBRACK) return move::refuse;
        if (lim_) {
          dest_done();
          return move::take;
        }
        return take(P_DEST_TIME);
      case P_DEST_TIME:
        if (t.kind == T_LPAREN) return as_move(limits_open());
        dest_done();
        return move::again;
      case P_DEST_LIMITS:
        if (t.kind == T_LBRACK) return take(P_TIME_OPEN);
        dest_done();
        return move::again;
      case P_LIM_OPEN:
        if (t.kind != T_AWORD) return move::refuse;
        sq_word_ = t.text;
        return take(P_SQ_WORD);
      case P_SQ_WORD:
        // Only the next token tells whether the word is the keyword of a clause or an item by
        // itself, so it waits in sq_word_ until then.
        if (t.kind == T_EQ) return take(P_SQ_EQ);
        if (!limits_word(sq_word_)) return as_move(reject());
        ++items_;
        return again(P_SQ_LIST);
      case P_SQ_EQ:
        if (t.kind == T_LBRACK) return as_move(list_open(false));
        if (t.kind != T_BANG) return move::refuse;
        return take(P_SQ_BANG);
      case P_SQ_BANG:
        if (t.kind != T_LBRACK) return move::refuse;
        return as_move(list_open(true));
      case P_WL_NEED:
        if (t.kind != T_AWORD) return move::refuse;
        // Each word and each separator adds one to depth_, so a list of three words adds five.
        // Reaching the limit halts the whole parse, not just this line.
        if (depth_ + 1 >= GWRULES_MAX_DEPTH) return as_move(overflow());
        ++depth_;
        words_.push_back(t.text);
        return take(P_WL_WORD);
      case P_WL_WORD:
        if (t.kind == T_RBRACK) {
          if (!clause(sq_word_, sq_bang_, words_)) return as_move(reject());
          ++items_;
          return take(P_SQ_LIST);
        }
        // The separator between words (a "," or nothing) is one more
        // entry on the parser stack.
        if (depth_ + 1 >= GWRULES_MAX_DEPTH) return as_move(overflow());
        ++depth_;
        if (t.kind == T_COMMA) return take(P_WL_NEED);
        // Without a comma the token is read again as the next word, so "[a b]" and "[a,b]" give
        // the same list.
        return again(P_WL_NEED);
      case P_SQ_LIST:
        if (t.kind == T_COMMA) return take(P_SQ_COMMA);
        if (t.kind == T_RPAREN) {
          limits_close();
          if (has_time_) {
            dest_done();
            return move::take;
          }
          return take(P_DEST_LIMITS);
        }
        return again(P_SQ_COMMA);
      case P_SQ_COMMA:
        if (t.kind != T_AWORD) return move::refuse;
        sq_word_ = t.text;
        return take(P_SQ_WORD);
      default:
        return move::refuse;
    }
  }

  // After the permission: the destinations, the rule id and the end of the
  // line.
  move line_end(const gwfile_token& t) {
    switch (pos_) {
      case P_DESTS:
        if (t.kind == T_HASH) return take(P_HASH);
        if (t.kind == T_NEWLINE) return again(P_RULEID);
        dest_side_ = true;
        if (t.kind == T_COMMA) return take(P_ADDR);
        return again(P_ADDR);
      case P_HASH: {
        if (t.kind != T_NUMBER) return move::refuse;
        const uint64_t id = number_of(t.text);
        // rule_done() negates the id, and rule_id_ is a signed 32-bit number; a larger id refuses
        // the whole line.
        if (id > INT32_MAX) return as_move(reject("rule id out of range"));
        rule_id_ = static_cast<int32_t>(id);
        has_id_ = true;
        return take(P_RULEID);
      }
      case P_RULEID:
        if (t.kind != T_NEWLINE) return move::refuse;
        rule_done();
        return take(P_DONE);
      default:  // P_DONE: the driver starts the next line first
        return move::refuse;
    }
  }

  // With five kinds this mask is over the driver's limit of four, so a bad location is reported as
  // a plain "parse error" without a list.
  static constexpr uint32_t kLocationStart =
      bit(T_NUMBER) | bit(T_ID) | bit(T_HOSTNAME) | bit(T_DID) | bit(T_CLASSDNUM);

  bool go(position p) {
    pos_ = p;
    return true;
  }

  // The line fails as a whole, as after a syntax error, with the reason
  // already logged (or logged here).
  bool reject(const char* message = nullptr) {
    // refused_ keeps the driver from adding "parse error" to a message already logged. The rest of
    // the line is skipped all the same.
    if (message) gwfile_error(message);
    refused_ = true;
    return false;
  }

  bool overflow() {
    // halted_ makes the driver return 2 and leave the remaining lines unread. refused_ need not be
    // set, since the driver asks halted() before it reports anything.
    gwfile_error("parser stack overflow");
    halted_ = true;
    return false;
  }

  // --- Scanner modes ---

  bool scan_normal(gwfile_token& t) {
    const std::string_view line = text_;
    while (at_ < line.size() && (is_blank(line[at_]) || line[at_] == '\r')) ++at_;
    if (at_ >= line.size()) return false;
    const std::string_view s = line.substr(at_);
    const char c = s[0];
    if (c == '[' || c == '(' || c == '<') {
      mode_ = c == '[' ? M_TIME : c == '(' ? M_LIMITS : M_THRESHOLDS;
      return emit(t, char_kind(c), 1);
    }
    // Longest match; between equal lengths the earlier form.
    struct form {
      int kind;
      size_t (*match)(std::string_view);
    };
    static const form kForms[] = {{T_MACADDR, match_macaddr},   {T_PERM, match_perm},
                                  {T_HEXNUM, match_hexnum},     {T_ID, match_id},
                                  {T_DID, match_did},           {T_CLASSDNUM, match_classd},
                                  {T_HOSTNAME, match_hostname}, {T_NUMBER, match_number}};
    int kind = char_kind(c);
    size_t len = 1;
    size_t best = 0;
    for (const form& f : kForms) {
      const size_t n = f.match(s);
      if (n > best) {
        best = n;
        kind = f.kind;
      }
    }
    if (best > 0) len = best;
    return emit(t, kind, len);
  }

  bool scan_time(gwfile_token& t) {
    const std::string_view line = text_;
    if (at_ >= line.size()) return false;
    if (line[at_] == ']') {
      mode_ = M_NORMAL;
      return emit(t, T_RBRACK, 1);
    }
    // Blanks stay part of the text. Without a "]" the rest of the line becomes the text, and
    // P_TIME then refuses the end of the line.
    size_t end = line.find(']', at_);
    if (end == std::string_view::npos) end = line.size();
    return emit(t, T_TIMESTR, end - at_);
  }

  bool scan_limits(gwfile_token& t) {
    const std::string_view line = text_;
    at_ = run(line, at_, is_blank);
    if (at_ >= line.size()) return false;
    const char c = line[at_];
    if (c == ')') {
      mode_ = M_NORMAL;
      return emit(t, T_RPAREN, 1);
    }
    // Square brackets do not change the mode here: a list such as "user=[a b]" is read under the
    // limits rules until the ")".
    if (c == '!' || c == ',' || c == '=' || c == '[' || c == ']') return emit(t, char_kind(c), 1);
    return emit(t, T_AWORD, run(line, at_, is_limits_word) - at_);
  }

  bool scan_thresholds(gwfile_token& t) {
    const std::string_view line = text_;
    at_ = run(line, at_, is_blank);
    if (at_ >= line.size()) return false;
    const char c = line[at_];
    if (c == '>') {
      mode_ = M_NORMAL;
      return emit(t, T_GT, 1);
    }
    if (is_digit(c)) return emit(t, T_NUMBER, run(line, at_, is_digit) - at_);
    if (is_name_start(c)) return emit(t, T_ID, run(line, at_ + 1, is_w) - at_);
    return emit(t, char_kind(c), 1);
  }

  bool emit(gwfile_token& t, int kind, size_t len) {
    if (len == 0) {  // every token moves on by at least one character
      kind = T_OTHER;
      len = 1;
    }
    t.kind = kind;
    t.text = text_.substr(at_, len);
    // The value is -1 above 2147483647. The actions of this grammar read the text through
    // number_of() instead and apply their own limits.
    t.value = kind == T_NUMBER ? gwfile_digits_value(t.text) : 0;
    at_ += len;
    return true;
  }

  // --- Actions: the host prefix ---

  void host_prefix(std::string_view name) {
    const std::string text(name);
    // The interface addresses are read afresh only for a prefix on the
    // file's first rule line.
    const int r = thissystem_is_me(text.c_str(), first_rule_line_ ? 1 : 0);
    if (r < 0) log_message("sarnex: thissystem() returned error %d.\n", errno);
    // A line for another host is still parsed to its end and its errors are reported; applies_
    // only keeps rule_done() from adding its rules. A failed check counts as another host.
    applies_ = r == 1;
  }

  void no_rules() {
    char host[256];
    if (getmyhostname(host, sizeof host) != 0) host[0] = '\0';
    log_message("331 Warning: no rules for %s in config file", host);
  }

  // --- Actions: thresholds ---

  bool count_number(const gwfile_token& t) {
    const uint64_t n = number_of(t.text);
    // A count above the signed 32-bit range is clamped and does not fail the line.
    count_ = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    return go(P_COUNT);
  }

  // The period of "/" [number] unit, in seconds; 0 after an error.
  int32_t period(uint64_t number, std::string_view unit) {
    const int32_t seconds = unit_seconds(unit.empty() ? '\0' : unit[0]);
    if (seconds == 0) {
      // The line goes on after this error, and its count is kept with a period of 0.
      gwfile_error("bad period specification in thresholds");
      return 0;
    }
    // The largest possible product, 4294967296 * 604800, fits 64 bits. "2h" gives 7200, while
    // "9999w" gives 6047395200 and is clamped to 2147483647.
    const uint64_t p = number * static_cast<uint64_t>(seconds);
    return p > INT32_MAX ? INT32_MAX : static_cast<int32_t>(p);
  }

  // One count of the list: what it does not give itself comes from the
  // default of its position (count -1: take the count, period -1: take the
  // period).
  void count_done(int32_t count, int32_t period_seconds) {
    // Counts each entry of the list, even one dropped below, so k is the position as written,
    // starting at 0.
    const int k = counts_++;
    if (count < 0 || period_seconds < 0) {
      if (k >= GWTHR_DEFAULTS) {
        gwfile_error("attempting to use default after threshold 5");
        return;
      }
      // Walks to the default entry of the same position: in "<,7>" the 7 has k = 1 and takes the
      // period of the second default.
      const gwthr_list* d = gwthr_defaults();
      for (int i = 0; i < k; ++i) d = d->next;
      if (count < 0) count = d->count;
      if (period_seconds < 0) period_seconds = d->period;
    }
    gwthr_list* e = gwthr_new(count, period_seconds);
    if (!thr_) {
      thr_ = e;
    } else {
      // Entries behind the first have no reference count of their own; the list is held and
      // released through its head, thr_.
      e->ref = 0;
      gwthr_list* last = thr_;
      while (last->next) last = last->next;
      last->next = e;
    }
  }

  void thresholds_done() {
    // A single count of 0 fires on every attempt.
    if (thr_ && !thr_->next && thr_->count == 0) thr_->period = 0;
  }

  // --- Actions: locations ---

  bool location_start(const gwfile_token& t) {
    switch (t.kind) {
      case T_NUMBER:
        nparts_ = 0;
        parts_[nparts_++] = number_of(t.text);
        return go(P_NUM);
      case T_ID:
      case T_HOSTNAME: {
        const std::string name(t.text);
        // One name can give several locations. The qualifier and MAC address that may follow are
        // set on each of them.
        locs_ = location_from_name(name.c_str());
        return go(P_NOIF);
      }
      case T_DID: {
        // The address range spans everything and the name, kept with its leading dot, tells the
        // location apart. AD_NET distinguishes it from AD_ALL, which is built with the same range.
        gwloc* l = gwloc_new(AD_NET, 0, ~0u);
        l->name = t.text;
        locs_.push_back(l);
        return go(P_NOIF);
      }
      case T_CLASSDNUM:
        if (!dotted(t.text, address_)) return reject();
        return go(P_CLASSD);
      default:
        return false;
    }
  }

  // A network written as one to three numbers: N, N.M or N.M.O.
  bool network_number() {
    uint32_t v = 0;
    // Each number fills one byte from the top, so 10 and 1 give 0x0a010000. The range check comes
    // before the shift because a larger value would spill into the neighbouring byte.
    for (int i = 0; i < nparts_; ++i) {
      if (parts_[i] > 255) {
        gwfile_error("number out of range in IP spec");
        return false;
      }
      v |= static_cast<uint32_t>(parts_[i]) << (24 - 8 * i);
    }
    network_ = v;
    // Logged through gwfile_warning() and not gwfile_error(), so error_flag stays as it is and the
    // line remains valid.
    gwfile_warning(GWFILE_RULE, current_line,
                   "Non dotted quad address found. This should be changed to a dotted quad");
    return true;
  }

  static uint32_t natural_mask_of(uint32_t network) { return network == 0 ? 0 : natural_netmask(network); }

  void network_location(uint32_t low, uint32_t mask, bool all) {
    locs_.push_back(all ? gwloc_new(AD_ALL, 0, ~0u) : gwloc_new(AD_NET, low, low | ~mask));
  }

  void host_location(uint32_t a) {
    if (a == 0) {
      locs_.push_back(gwloc_new(AD_ALL, 0, ~0u));
      return;
    }
    gwloc* l = gwloc_new(AD_HOST, a, a);
    l->name = location_reverse_name(a);
    locs_.push_back(l);
  }

  void range_location(uint32_t low, uint32_t high) {
    if (low == 0 && high == ~0u) {
      locs_.push_back(gwloc_new(AD_ALL, 0, ~0u));
    } else if (low == high) {
      host_location(low);
    } else {
      locs_.push_back(gwloc_new(AD_NET, low, high));
    }
  }

  // A dotted address in host byte order; false (after the error) when a
  // part is above 255.
  static bool dotted(std::string_view text, uint32_t& out) {
    uint32_t v = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
      if (part > 0) ++i;  // the "."
      const size_t end = run(text, i, is_digit);
      const uint64_t n = number_of(text.substr(i, end - i));
      if (n > 255) {
        gwfile_error("number out of range in IP spec");
        return false;
      }
      v = (v << 8) | static_cast<uint32_t>(n);
      i = end;
    }
    out = v;
    return true;
  }

  // A netmask: a number counts host bits, a dotted address is the mask, a
  // HEXNUM is the mask in hexadecimal.
  static bool netmask(const gwfile_token& t, uint32_t& mask) {
    if (t.kind == T_NUMBER) {
      const uint64_t n = number_of(t.text);
      if (n > 32) {
        gwfile_error("bad value in netmask specification");
        return false;
      }
      // 8 gives 0xffffff00. 32 is handled apart because shifting a 32-bit value by 32 is
      // undefined.
      mask = n == 32 ? 0 : ~0u << n;
      return true;
    }
    if (t.kind == T_CLASSDNUM) return dotted(t.text, mask);
    // A HEXNUM has exactly eight digits and so fits 32 bits. The copy supplies the terminator that
    // strtoul needs.
    mask = static_cast<uint32_t>(std::strtoul(std::string(t.text).c_str(), nullptr, 16));
    return true;
  }

  void set_qualifier(uint32_t qualifier, uint32_t tunnel_id, uint32_t tunnel_gw) {
    for (gwloc* l : locs_) {
      l->qualifier = qualifier;
      l->tunnel_id = tunnel_id;
      l->tunnel_gw = tunnel_gw;
    }
  }

  void interface_qualifier(std::string_view name) {
    const std::string text(name);
    // The special answers ~0u and 0 read the same in either byte order, so they are tested on the
    // value as returned. Neither fails the line; the locations get a marker in place of an
    // address.
    const uint32_t a = location_current_hooks().if_address(text.c_str());
    uint32_t q = ntohl(a);
    if (a == ~0u) {
      log_message("238 sarnex Notice: The interface name '%s' cannot be found", text.c_str());
      q = GWLOC_UNKNOWN_IF;
    } else if (a == 0) {
      q = GWLOC_NO_IFADDR;
    }
    set_qualifier(q, 0, 0);
  }

  // Six groups of one or two hexadecimal digits, each followed by one
  // separator character.
  void mac_address(std::string_view text, bool at_sign) {
    uint8_t mac[6] = {};
    size_t i = 0;
    for (uint8_t& byte : mac) {
      unsigned v = 0;
      for (int d = 0; d < 2 && i < text.size() && is_hex(text[i]); ++d, ++i) {
        const char c = text[i];
        // Setting bit 0x20 lowers A-F to a-f, so "A" and "a" both give 10. A one-digit group such
        // as "a" ends up as 0x0a.
        v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      byte = static_cast<uint8_t>(v);
      ++i;  // the separator
    }
    for (gwloc* l : locs_) {
      std::memcpy(l->mac, mac, sizeof mac);
      l->flags |= AD_MACADDR | (at_sign ? AD_ATSIGN : 0);
    }
  }

  void address_done() {
    // Both sides of a rule use the same location positions, and dest_side_ decides where the
    // result goes. A source is complete here, while a destination waits in dest_locs_ for its time
    // and limits. The swap leaves locs_ empty, because dest_locs_ was cleared after the previous
    // destination.
    if (dest_side_) {
      dest_locs_.swap(locs_);
      pos_ = P_DEST;
      return;
    }
    sources_.insert(sources_.end(), locs_.begin(), locs_.end());
    locs_.clear();
    pos_ = P_SOURCES;
  }

  // --- Actions: limits ---

  bool limits_open() {
    lim_ = gwlim_new();
    pieces_.clear();
    text_length_ = 0;
    user_clause_ = group_clause_ = auth_clause_ = false;
    items_ = 0;
    return go(P_LIM_OPEN);
  }

  bool list_open(bool bang) {
    sq_bang_ = bang;
    words_.clear();
    // Parser stack entries below the first word of the list: the line's
    // fixed part up to "[", a time restriction before the limits, the
    // items before this one, and "!".
    depth_ = 12 + (has_time_ ? 1 : 0) + (items_ > 0 ? 2 : 0) + (bang ? 1 : 0);
    return go(P_WL_NEED);
  }

  // Adds a piece to the limits text (joined with blanks); false when the
  // text would grow too long.
  bool add_text(std::string_view piece) {
    // The joining blank counts too: "http" and then "noauth" make 4 + 1 + 6 = 11.
    const size_t grown = text_length_ + (pieces_.empty() ? 0 : 1) + piece.size();
    if (grown > kLimitsText) return false;
    pieces_.emplace_back(piece);
    text_length_ = grown;
    return true;
  }

  static bool is_port_form(std::string_view w) {
    // True for words like "80/tcp": digits with a "/" right behind them and no dot anywhere.
    // limits_word() adds them as services but leaves them out of the limits text.
    if (w.empty() || !is_digit(w[0]) || w.find('.') != std::string_view::npos) return false;
    const size_t end = run(w, 0, is_digit);
    return end < w.size() && w[end] == '/';
  }

  // A word that is not a clause: a service word, or "noauth".
  bool limits_word(std::string_view word) {
    if (equal_any_case(word, "noauth")) {
      // An auth clause that came first wins: the word is dropped and the line goes on.
      if (auth_clause_) {
        gwfile_error("noauth combined with auth=[] (using auth)");
        return true;
      }
      lim_->flags |= NOAUTH;
    } else {
      gwlim_add_service(lim_, word);
      if (is_port_form(word)) return true;
    }
    if (add_text(word)) return true;
    gwfile_error("The limits expression is too long or complex");
    return false;
  }

  // A clause: keyword "=" ["!"] "[" words "]".
  bool clause(std::string_view keyword, bool bang, const std::vector<std::string_view>& words) {
    // Keywords must be written in lower case, unlike "noauth". An unknown keyword, or "auth" with
    // "!", is logged and skipped without failing the line.
    if (keyword == "user") {
      user_clause(bang, words);
      return true;
    }
    if (keyword == "group") {
      group_clause(bang, words);
      return true;
    }
    if (keyword == "auth" && !bang) return auth_clause(words);
    gwfile_error("bad limit specification (ignored)");
    return true;
  }

  void user_clause(bool bang, const std::vector<std::string_view>& words) {
    if (user_clause_) {
      gwfile_error("multiple 'user' clauses (first used)");
      return;
    }
    // Set before the lookups, so a second clause is turned away even when this one names no known
    // user.
    user_clause_ = true;
    for (std::string_view w : words) {
      gwu* u = gwu_find_name(w);
      if (!u) {
        const std::string text = "unknown username " + std::string(w) + " (ignored)";
        gwfile_error(text.c_str());
        continue;
      }
      gwu_tree_insert(lim_->users, u, "user id", GWFILE_RULE, current_line);
    }
    if (gwu_tree_size(lim_->users) > 0) lim_->flags |= bang ? USEREXC : USERINC;
  }

  void group_clause(bool bang, const std::vector<std::string_view>& words) {
    if (group_clause_) {
      gwfile_error("multiple 'group' clauses (first used)");
      return;
    }
    group_clause_ = true;
    for (std::string_view w : words) {
      gwg* g = gwg_find_name(w);
      if (!g) {
        const std::string text = "unknown group " + std::string(w) + " (ignored)";
        gwfile_error(text.c_str());
        continue;
      }
      gwg_tree_insert(lim_->groups, g, "group id", GWFILE_RULE, current_line);
    }
    if (gwg_tree_size(lim_->groups) > 0) lim_->flags |= bang ? GROUPEXC : GROUPINC;
  }

  // Returns false when the clause would make the limits text too long, which refuses the whole
  // line. A repeated clause is logged and ignored.
  bool auth_clause(const std::vector<std::string_view>& words) {
    if (auth_clause_) {
      gwfile_error("multiple 'auth' clauses (first used)");
      return true;
    }
    if (lim_->flags & NOAUTH) {
      gwfile_error("noauth combined with auth=[] (using auth)");
      lim_->flags &= ~NOAUTH;
      drop_noauth_text();
    }
    auth_clause_ = true;
    std::string piece = "auth=[";
    // Taken after drop_noauth_text(), which may have emptied pieces_; an earlier value would count
    // a joining blank that is not there.
    const size_t lead = pieces_.empty() ? 0 : 1;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) piece += ',';
      piece += words[i];
      // The text with this word and the closing "]".
      if (text_length_ + lead + piece.size() + 1 > kLimitsText) {
        gwfile_error("Too many authentication types are present in a limits expression");
        return false;
      }
      gwlim_add_auth(lim_, words[i]);
    }
    piece += ']';
    // This cannot fail: the loop has already checked the length with the "]" included, and the
    // grammar requires at least one word in a list.
    add_text(piece);
    return true;
  }

  void drop_noauth_text() {
    std::vector<std::string> kept;
    // Summed again from the pieces that stay, because the joining blanks change as well: "noauth
    // ftp" has length 10 and leaves "ftp" with 3.
    text_length_ = 0;
    for (std::string& p : pieces_) {
      if (equal_any_case(p, "noauth")) continue;
      text_length_ += (kept.empty() ? 0 : 1) + p.size();
      kept.push_back(std::move(p));
    }
    pieces_.swap(kept);
  }

  void limits_close() {
    std::string text;
    text.reserve(text_length_);
    for (const std::string& p : pieces_) {
      if (!text.empty()) text += ' ';
      text += p;
    }
    lim_->text = std::move(text);
  }

  // --- Actions: destinations and the rule ---

  // Deny rules admit nobody in particular: their user, group and
  // authentication limits go.
  void strip_deny_limits(gwlim* lim) {
    // Each kind of limit is tested separately, so one deny destination can log up to four warnings
    // here.
    if (gwu_tree_size(lim->users) > 0 || (lim->flags & (USERINC | USEREXC))) {
      gwfile_error("user limits ignored in deny rule");
      gwu_tree_release(lim->users, false);
      lim->flags &= ~(USERINC | USEREXC);
    }
    if (gwg_tree_size(lim->groups) > 0 || (lim->flags & (GROUPINC | GROUPEXC))) {
      gwfile_error("group limits ignored in deny rule");
      gwg_tree_release(lim->groups, false);
      lim->flags &= ~(GROUPINC | GROUPEXC);
    }
    if (!lim->auth.empty()) {
      gwfile_error("auth limits ignored in deny rule");
      gwlim_clear_auth(lim);
    }
    if (lim->flags & NOAUTH) {
      gwfile_error("noauth ignored in deny rule");
      lim->flags &= ~NOAUTH;
    }
  }

  void dest_done() {
    // Set even when the destination is dropped below. A line whose destinations were all dropped
    // then adds no rule, where rule_done() would otherwise put in AD_ALL.
    dests_written_ = true;
    if (!lim_) {
      if (has_time_)
        log_message(
            "343 sarnex Warning: A rule was found with a timerange restriction, but no protocols. It will be "
            "ignored");
      else
        log_message("343 sarnex Warning: A rule was found with no protocols. It will be ignored");
    } else {
      // Stripping comes before the destinations are built on lim_. One limits object serves every
      // location of this destination.
      if (perm_ == GWR_DENY) strip_deny_limits(lim_);
      for (gwloc* l : dest_locs_) dests_.push_back(gwdst_new(l, time_, lim_));
    }
    release_dest_parts();
    pos_ = P_DESTS;
  }

  void rule_done() {
    if (applies_) {
      const int32_t number = has_id_ ? -rule_id_ : current_line;
      gwthr_list* thr = nullptr;
      // No "<...>" copies the defaults, "<>" leaves the pointer null, and a written list takes a
      // further reference, since discard_line() releases thr_ separately.
      if (!thr_written_)
        thr = gwthr_copy_defaults();
      else if (!thr_none_)
        thr = gwthr_hold(thr_);
      if (sources_.empty()) sources_.push_back(gwloc_new(AD_ALL, 0, ~0u));
      // A rule that names no destination covers every address, with neither a time restriction nor
      // limits.
      if (!dests_written_) {
        gwloc* all = gwloc_new(AD_ALL, 0, ~0u);
        dests_.push_back(gwdst_new(all, {}, nullptr));
        gwloc_release(all);
      }
      // Two sources and three destinations add six rules, those of the first source first, with
      // the same thresholds, permission and number.
      for (gwloc* s : sources_)
        for (gwdst* d : dests_) {
          gwr* r = gwr_new(thr, s, perm_, d, number);
          rule_base_add(r);
          rule_release(r);
        }
      gwthr_release(thr);
    }
    // Also needed for a line of another host, whose pieces were built although no rule is added.
    discard_line();
  }

  void release_dest_parts() {
    for (gwloc* l : dest_locs_) gwloc_release(l);
    dest_locs_.clear();
    gwlim_release(lim_);
    lim_ = nullptr;
    time_ = {};
    has_time_ = false;
  }

  // Releases everything the line built and starts afresh.
  void discard_line() {
    // begin_line() relies on this reset, so a new member that describes a single line has to be
    // reset here unless it is set before each use.
    release_dest_parts();
    for (gwloc* l : locs_) gwloc_release(l);
    locs_.clear();
    for (gwloc* l : sources_) gwloc_release(l);
    sources_.clear();
    for (gwdst* d : dests_) gwdst_release(d);
    dests_.clear();
    gwthr_release(thr_);
    thr_ = nullptr;
    thr_written_ = thr_none_ = false;
    counts_ = 0;
    // A line without a host prefix applies to this host; host_prefix() overrides this value.
    applies_ = true;
    dest_side_ = false;
    dests_written_ = false;
    perm_ = GWR_ALLOW;
    has_id_ = false;
    rule_id_ = 0;
    words_.clear();
  }

  // Scanner state.
  std::string_view text_;
  size_t at_ = 0;
  scan_mode mode_ = M_NORMAL;
  // Empty when there is no prefix or it has already been handed out.
  std::string_view morvat_;
  size_t morvat_end_ = 0;

  // Parser state.
  position pos_ = P_LINE;
  bool refused_ = false;
  bool halted_ = false;
  bool seen_token_ = false;    // any token but newlines so far
  bool seen_newline_ = false;  // any newline so far
  bool rule_line_ = false;     // a line with a rule has begun
  bool first_rule_line_ = false;

  // The line being read.
  bool applies_ = true;
  gwthr_list* thr_ = nullptr;
  bool thr_written_ = false, thr_none_ = false;
  int counts_ = 0;
  // Held until the next token shows whether a period follows.
  int32_t count_ = 0;
  uint64_t period_number_ = 0;
  std::vector<gwloc*> sources_;
  std::vector<gwdst*> dests_;
  bool dests_written_ = false;
  int32_t perm_ = GWR_ALLOW;
  bool has_id_ = false;
  int32_t rule_id_ = 0;
  bool dest_side_ = false;

  // The location being read.
  std::vector<gwloc*> locs_;
  uint64_t parts_[3] = {};
  int nparts_ = 0;
  uint32_t network_ = 0;
  uint32_t address_ = 0;
  uint32_t tunnel_id_ = 0, tunnel_gw_ = 0;

  // The destination being read.
  std::vector<gwloc*> dest_locs_;
  std::string_view time_;
  bool has_time_ = false;
  gwlim* lim_ = nullptr;
  std::vector<std::string> pieces_;
  // Length of pieces_ joined with blanks; whatever changes pieces_ must update it, since the
  // length checks rely on it.
  size_t text_length_ = 0;
  bool user_clause_ = false, group_clause_ = false, auth_clause_ = false;
  int items_ = 0;
  std::string_view sq_word_;
  bool sq_bang_ = false;
  std::vector<std::string_view> words_;
  int depth_ = 0;
};

int parse_lines(gwfile_lines& lines, gwrules_grammar& g) {
  // Both variables outlive the grammar object, so what an earlier parse left is cleared before the
  // driver runs.
  error_flag = false;
  current_line = 0;
  return gwfile_parse(lines, g);
}

}  // namespace

void gwfile_error(const char* message) {
  // The line number comes from current_line, so a call made after a parse names the last line that
  // was read.
  error_flag = true;
  gwfile_warning(GWFILE_RULE, current_line, "%s", message);
}

bool gwfile_failed() { return error_flag; }

int gwfile_line() { return current_line; }

// The stream is left open for the caller to close. The result is the driver's: 0, 1 or 2.
int gwfile_parse_stream(FILE* stream) {
  gwrules_grammar g;
  gwfile_lines lines(stream, g.max_line());
  return parse_lines(lines, g);
}

int gwfile_parse_text(const char* data, size_t size) {
  gwrules_grammar g;
  gwfile_lines lines(data, size, g.max_line());
  return parse_lines(lines, g);
}

int gwfile_parse() {
  // Cleared here as well, because parse_lines() is not reached when the file cannot be opened and
  // an old error would remain visible.
  error_flag = false;
  const char* path = paths_gateway_cf();
  struct stat st {};
  FILE* f = nullptr;
  // Anything but a regular file is turned away before fopen(); opening a FIFO, for instance, could
  // block until a writer appears.
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) f = std::fopen(path, "r");
  if (!f) {
    log_message("403 Can't read config file %s", path);
    // The result is 0 and error_flag stays false, as after an error-free parse; the log message is
    // what tells the two apart.
    return 0;
  }
  const int r = gwfile_parse_stream(f);
  std::fclose(f);
  return r;
}
