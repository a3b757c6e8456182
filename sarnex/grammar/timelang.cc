#include "sarnex/grammar/timelang.h"

#include <cstring>
#include <utility>
#include <vector>

#include "runtime/log/log.h"

namespace {

enum tok_kind {
  TOK_END,
  TOK_NUMBER,
  TOK_WEEKDAY,
  TOK_MONTH,
  TOK_HALF,   // am / pm
  TOK_NAMED,  // midnight, midday, noon
  TOK_GMT,
  TOK_SEMI,
  TOK_AT,
  TOK_DASH,
  TOK_COLON,
  TOK_COMMA,
  TOK_BAD,  // unknown word or character: no rule accepts it
};

struct token {
  tok_kind kind = TOK_END;
  int64_t value = 0;
};

struct keyword {
  const char* word;
  tok_kind kind;
  int value;
};

constexpr keyword kKeywords[] = {
    {"sunday", TOK_WEEKDAY, 0},    {"monday", TOK_WEEKDAY, 1},   {"tuesday", TOK_WEEKDAY, 2},
    {"wednesday", TOK_WEEKDAY, 3}, {"thursday", TOK_WEEKDAY, 4}, {"friday", TOK_WEEKDAY, 5},
    {"saturday", TOK_WEEKDAY, 6},  {"january", TOK_MONTH, 0},    {"february", TOK_MONTH, 1},
    {"march", TOK_MONTH, 2},       {"april", TOK_MONTH, 3},      {"may", TOK_MONTH, 4},
    {"june", TOK_MONTH, 5},        {"july", TOK_MONTH, 6},       {"august", TOK_MONTH, 7},
    {"september", TOK_MONTH, 8},   {"october", TOK_MONTH, 9},    {"november", TOK_MONTH, 10},
    {"december", TOK_MONTH, 11},   {"am", TOK_HALF, 0},          {"pm", TOK_HALF, 12},
    {"midnight", TOK_NAMED, 0},    {"midday", TOK_NAMED, 12},    {"noon", TOK_NAMED, 12},
    {"gmt", TOK_GMT, 0},
};

// Digit runs saturate here; every field built from them is clamped to
// kFieldMax, which leaves room for the end-of-range adjustments.
constexpr int64_t kNumberMax = 999999999;
constexpr int64_t kFieldMax = 2000000000;

// Longest text quoted whole in a warning.
constexpr size_t kQuoteMax = 1024;

int32_t clamp_field(int64_t v) { return static_cast<int32_t>(v > kFieldMax ? kFieldMax : v); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_equals(const char* s, size_t n, const char* word) {
  if (std::strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(s[i]) != word[i]) return false;
  return true;
}

class scanner {
 public:
  explicit scanner(const char* text) : p_(text) {}

  token next() {
    while (is_space(*p_)) ++p_;
    token t;
    const char c = *p_;
    if (c == '\0') return t;
    if (is_digit(c)) {
      t.kind = TOK_NUMBER;
      for (; is_digit(*p_); ++p_) {
        t.value = t.value * 10 + (*p_ - '0');
        if (t.value > kNumberMax) t.value = kNumberMax;
      }
      return t;
    }
    if (is_letter(c)) {
      const char* start = p_;
      while (is_letter(*p_)) ++p_;
      t.kind = TOK_BAD;
      for (const keyword& k : kKeywords) {
        if (word_equals(start, static_cast<size_t>(p_ - start), k.word)) {
          t.kind = k.kind;
          t.value = k.value;
          break;
        }
      }
      return t;
    }
    ++p_;
    switch (c) {
      case ';':
        t.kind = TOK_SEMI;
        break;
      case '@':
        t.kind = TOK_AT;
        break;
      case '-':
        t.kind = TOK_DASH;
        break;
      case ':':
        t.kind = TOK_COLON;
        break;
      case ',':
        t.kind = TOK_COMMA;
        break;
      default:
        t.kind = TOK_BAD;
        break;
    }
    return t;
  }

 private:
  const char* p_;
};

enum part_kind { PART_WEEKDAY, PART_MONTHDAY, PART_DATE, PART_TIME };

struct part {
  part_kind kind;
  int32_t value;
};

// Recursive descent over the grammar.  Semantic checks run as soon as their
// construct is complete, before the next token is examined, so a text with
// both a conflicting point and a later syntax error reports the conflict,
// as a table-driven parser with default reductions does.  The pending-symbol
// count follows what such a parser would hold on its stack; the parts of a
// point are right-recursive there, so each part of a point stays pending
// until the point ends.
class parser {
 public:
  explicit parser(const char* text) : text_(text), scan_(text) { tok_ = scan_.next(); }

  std::unique_ptr<time_node> parse() {
    std::vector<std::unique_ptr<time_node>> alternatives;
    alternatives.push_back(conjunction(0));
    while (ok_ && tok_.kind == TOK_SEMI) {
      advance();
      alternatives.push_back(conjunction(2));
    }
    if (ok_ && tok_.kind != TOK_END) fail("parse error");
    if (!ok_) return nullptr;
    return fold(TIME_ANY_OF, alternatives);
  }

 private:
  void advance() { tok_ = scan_.next(); }

  void fail(const char* reason) {
    if (!ok_) return;
    ok_ = false;
    // A log record holds 2048 bytes; a text too long to leave room for the
    // reason is quoted by its beginning only.
    if (std::strlen(text_) <= kQuoteMax)
      log_message("343 datetime Warning: The date/time string '%s' has an error: %s", text_, reason);
    else
      log_message("343 datetime Warning: The date/time string '%.*s...' has an error: %s",
                  static_cast<int>(kQuoteMax), text_, reason);
  }

  // A pending count above the limit ends the parse.
  bool room(int pending) {
    if (pending <= TIMELANG_MAX_PENDING) return true;
    fail("parser stack overflow");
    return false;
  }

  static std::unique_ptr<time_node> leaf(std::unique_ptr<time_range> r) {
    auto n = std::make_unique<time_node>();
    n->op = TIME_LEAF;
    n->left_range = std::move(r);
    return n;
  }

  static std::unique_ptr<time_node> combine(int op, std::unique_ptr<time_node> l,
                                            std::unique_ptr<time_node> r) {
    auto n = std::make_unique<time_node>();
    n->op = op;
    if (l->op == TIME_LEAF)
      n->left_range = std::move(l->left_range);
    else
      n->left = std::move(l);
    if (r->op == TIME_LEAF)
      n->right_range = std::move(r->left_range);
    else
      n->right = std::move(r);
    return n;
  }

  // Joins the operands of one operator, nested to the right.
  static std::unique_ptr<time_node> fold(int op, std::vector<std::unique_ptr<time_node>>& operands) {
    std::unique_ptr<time_node> n = std::move(operands.back());
    for (size_t i = operands.size() - 1; i-- > 0;) n = combine(op, std::move(operands[i]), std::move(n));
    return n;
  }

  std::unique_ptr<time_node> conjunction(int base) {
    std::vector<std::unique_ptr<time_node>> ranges;
    std::unique_ptr<time_range> first = range(base);
    if (!ok_) return nullptr;
    ranges.push_back(leaf(std::move(first)));
    while (tok_.kind == TOK_AT) {
      advance();
      std::unique_ptr<time_range> r = range(base + 2);
      if (!ok_) return nullptr;
      ranges.push_back(leaf(std::move(r)));
    }
    return fold(TIME_ALL_OF, ranges);
  }

  std::unique_ptr<time_range> range(int base) {
    time_point a;
    if (!point(base, a)) return nullptr;
    auto r = std::make_unique<time_range>();
    if (tok_.kind != TOK_DASH) {
      r->first = a;
      return r;
    }
    advance();
    time_point b;
    if (!point(base + 2, b)) return nullptr;
    if (!two_point(a, b, *r)) return nullptr;
    return r;
  }

  // Completes first - second: the start defaults to 00:00:00, the end to
  // 24:00:00, and day 0 as an end means the end of the month (or of the
  // year, for January 0 with a year).
  bool two_point(time_point a, time_point b, time_range& r) {
    if (a.tod == -1) a.tod = 0;
    if (b.mday != -1 && b.mday % 100 == 0) b.mday += 32;
    if (b.date != -1 && b.date % 10000 == 0) b.date += 1132;
    if (b.tod == -1) b.tod = 240000;
    if (a.zone != b.zone) {
      fail("Start and end of range must be both local or both GMT");
      return false;
    }
    int later = 0;  // 1: b after a, -1: b before a, 0: undecided
    const std::pair<int32_t, int32_t> fields[] = {{a.date, b.date}, {a.mday, b.mday}, {a.wday, b.wday}};
    for (const auto& [x, y] : fields) {
      if (x == -1 || y == -1 || x == y) continue;
      later = y > x ? 1 : -1;
      break;
    }
    if (later == 0) later = b.tod < a.tod ? -1 : 1;
    if (later > 0) {
      r.kind = TIME_RANGE_PLAIN;
      r.first = a;
      r.second = b;
    } else {
      r.kind = TIME_RANGE_WRAPPED;
      r.first = b;
      r.second = a;
    }
    return true;
  }

  // point := parts [ "gmt" ]
  bool point(int base, time_point& out) {
    std::vector<part> parts;
    if (!collect_parts(base, parts)) return false;
    if (!room(base + static_cast<int>(parts.size()) + 1)) return false;
    time_point p;
    for (size_t i = parts.size(); i-- > 0;) {
      const part& pt = parts[i];
      int32_t* field = nullptr;
      const char* clash = nullptr;
      switch (pt.kind) {
        case PART_WEEKDAY:
          field = &p.wday, clash = "differing day of week constraints";
          break;
        case PART_MONTHDAY:
          field = &p.mday, clash = "differing date constraints";
          break;
        case PART_DATE:
          field = &p.date, clash = "differing date constraints";
          break;
        case PART_TIME:
          field = &p.tod, clash = "differing time constraints";
          break;
      }
      if (*field != -1) {
        fail(clash);
        return false;
      }
      *field = pt.value;
    }
    p.zone = TIME_ZONE_LOCAL;
    if (tok_.kind == TOK_GMT) {
      p.zone = TIME_ZONE_GMT;
      advance();
    }
    out = p;
    return true;
  }

  // Expects a number as the token after `pending` tokens of the current part.
  bool expect_number(int pending, int64_t& value) {
    if (tok_.kind != TOK_NUMBER) {
      fail("parse error");
      return false;
    }
    if (!room(pending + 1)) return false;
    value = tok_.value;
    advance();
    return true;
  }

  // Optional ", year" after a month and day.
  bool date_part(int pending, int64_t month, int64_t day, std::vector<part>& parts) {
    const int64_t md = month * 100 + day;
    if (tok_.kind != TOK_COMMA) {
      parts.push_back({PART_MONTHDAY, clamp_field(md)});
      return true;
    }
    if (!room(pending + 1)) return false;
    advance();
    int64_t year = 0;
    if (!expect_number(pending + 1, year)) return false;
    if (year < 200) year += 1900;
    parts.push_back({PART_DATE, clamp_field(year * 10000 + md)});
    return true;
  }

  bool collect_parts(int base, std::vector<part>& parts) {
    for (;;) {
      const int pending = base + static_cast<int>(parts.size());
      const token t = tok_;
      switch (t.kind) {
        case TOK_WEEKDAY:
          if (!room(pending + 1)) return false;
          advance();
          parts.push_back({PART_WEEKDAY, static_cast<int32_t>(t.value)});
          break;
        case TOK_NAMED:
          if (!room(pending + 1)) return false;
          advance();
          parts.push_back({PART_TIME, clamp_field(t.value * 10000)});
          break;
        case TOK_MONTH: {
          if (!room(pending + 1)) return false;
          advance();
          int64_t day = 0;
          if (!expect_number(pending + 1, day)) return false;
          if (!date_part(pending + 2, t.value, day, parts)) return false;
          break;
        }
        case TOK_NUMBER:
          if (!room(pending + 1)) return false;
          advance();
          if (!number_part(pending + 1, t.value, parts)) return false;
          break;
        default:
          return true;
      }
    }
  }

  // The forms that begin with a number: "n month", "n am", "h:m", "h:m pm".
  bool number_part(int pending, int64_t n, std::vector<part>& parts) {
    const token t = tok_;
    switch (t.kind) {
      case TOK_MONTH:
        if (!room(pending + 1)) return false;
        advance();
        return date_part(pending + 1, t.value, n, parts);
      case TOK_HALF:
        if (!room(pending + 1)) return false;
        advance();
        parts.push_back({PART_TIME, clamp_field((n % 12 + t.value) * 10000)});
        return true;
      case TOK_COLON: {
        if (!room(pending + 1)) return false;
        advance();
        int64_t minute = 0;
        if (!expect_number(pending + 1, minute)) return false;
        if (tok_.kind == TOK_HALF) {
          if (!room(pending + 3)) return false;
          const int64_t half = tok_.value;
          advance();
          parts.push_back({PART_TIME, clamp_field((n % 12 + half) * 10000 + minute * 100)});
        } else {
          parts.push_back({PART_TIME, clamp_field(n * 10000 + minute * 100)});
        }
        return true;
      }
      default:
        // A bare number is neither a time nor a date.
        fail("parse error");
        return false;
    }
  }

  const char* text_;
  scanner scan_;
  token tok_;
  bool ok_ = true;
};

}  // namespace

time_node::~time_node() {
  // Children are detached before they die, so no destructor recurses.
  std::vector<std::unique_ptr<time_node>> doomed;
  if (left) doomed.push_back(std::move(left));
  if (right) doomed.push_back(std::move(right));
  while (!doomed.empty()) {
    std::unique_ptr<time_node> n = std::move(doomed.back());
    doomed.pop_back();
    if (n->left) doomed.push_back(std::move(n->left));
    if (n->right) doomed.push_back(std::move(n->right));
  }
}

std::unique_ptr<time_node> timelang_parse(const char* text) {
  parser p(text);
  return p.parse();
}
