#include "sarnex/grammar/gwfile.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "runtime/log/log.h"

void gwfile_warning(const char* file, int line, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (std::strcmp(file, GWFILE_USER) == 0)
    log_message("314 Warning in user file (line %d: %s)", line, text);
  else if (std::strcmp(file, GWFILE_GROUP) == 0)
    log_message("317 Warning in group file (line %d: %s)", line, text);
  else
    log_message("309 Warning in config file (line %d: %s)", line, text);
}

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

gwfile_lines::gwfile_lines(FILE* stream, size_t max_line)
    : stream_(stream), buf_(max_line + 1 + kChunk), max_line_(max_line) {
  data_ = buf_.data();
}

gwfile_lines::gwfile_lines(const char* data, size_t size, size_t max_line)
    : data_(data), end_(size), max_line_(max_line), eof_(true) {}

// Moves what is left to the front of the buffer and reads more behind it.
bool gwfile_lines::fill() {
  if (!stream_ || eof_) return false;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, stream_);
  end_ += got;
  if (got == 0) eof_ = true;
  return got > 0;
}

gwfile_lines::result gwfile_lines::next(std::string_view& line, bool& has_newline) {
  size_t scanned = start_;  // no newline before this offset
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(data_ + scanned, '\n', end_ - scanned));
    if (nl) {
      const size_t pos = static_cast<size_t>(nl - data_);
      const size_t from = start_;
      start_ = pos + 1;
      if (skipping_ || pos - from > max_line_) {
        skipping_ = false;
        return TOO_LONG;
      }
      line = std::string_view(data_ + from, pos - from);
      has_newline = true;
      return LINE;
    }
    if (skipping_ || end_ - start_ > max_line_) {
      // Too long already: forget what is buffered and look for its end.
      skipping_ = true;
      start_ = end_;
    }
    const size_t kept = end_ - start_;
    if (!fill()) break;
    scanned = start_ + kept;
  }
  // End of input.
  if (skipping_) {
    skipping_ = false;
    return TOO_LONG;
  }
  if (start_ == end_) return END;
  line = std::string_view(data_ + start_, end_ - start_);
  has_newline = false;
  start_ = end_;
  return LINE;
}

void gwfile_text_grammar::scan_begin(std::string_view line) {
  line_text_ = line;
  pos_ = 0;
  size_t j = 0;
  while (j < line.size() && gwfile_is_blank(line[j])) ++j;
  if (j < line.size() && line[j] == '#') pos_ = line.size();
}

int32_t gwfile_digits_value(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(v);
}

namespace {

// The warning for a refused token: "parse error", with the acceptable
// tokens listed when there are at most four of them.
void report(gwfile_grammar& g, int line) {
  const uint32_t mask = g.expected();
  int count = 0;
  for (int k = 0; k < g.token_kinds(); ++k)
    if (mask & (1u << k)) ++count;
  std::string text = "parse error";
  if (count > 0 && count <= 4) {
    bool first = true;
    for (int k = 0; k < g.token_kinds(); ++k) {
      if (!(mask & (1u << k))) continue;
      text += first ? ", expecting `" : " or `";
      text += g.token_name(k);
      text += "'";
      first = false;
    }
  }
  g.parse_error(line, text.c_str());
}

}  // namespace

int gwfile_parse(gwfile_lines& lines, gwfile_grammar& g) {
  // Tokens still to be shifted before an error is reported again; 3 right
  // after an error, as a yacc parser counts.
  int errstatus = 0;
  int lineno = 0;
  const int newline = g.newline_kind();
  for (;;) {
    std::string_view text;
    bool has_newline = false;
    const gwfile_lines::result r = lines.next(text, has_newline);
    if (r == gwfile_lines::TOO_LONG) {
      ++lineno;
      g.line_too_long(lineno);
      continue;
    }
    if (r == gwfile_lines::LINE) ++lineno;
    g.begin_line(lineno);
    g.scan_begin(r == gwfile_lines::LINE ? text : std::string_view());

    // The line's tokens, then its newline, or the end of the input.
    gwfile_token t{};
    bool last = false;
    auto pull = [&] {
      if (!last && g.scan_next(t)) return;
      last = true;
      t = {has_newline ? newline : GWTOK_END, {}, 0};
    };
    pull();
    bool recovering = false;  // after an error: discarding up to the newline
    for (;;) {
      if (recovering) {
        if (t.kind == GWTOK_END) return 1;
        if (t.kind == newline) {
          if (errstatus > 0) --errstatus;
          break;
        }
        pull();
        continue;
      }
      if (g.step(t)) {
        if (t.kind == GWTOK_END) return 0;  // end of input where a line may start
        if (errstatus > 0) --errstatus;
        if (t.kind == newline) break;
        pull();
        continue;
      }
      if (g.halted()) return 2;
      if ((errstatus == 0 || !g.withholds_errors()) && !g.refused_by_action()) report(g, lineno);
      // Recovery starts here; it reads on from the refused token (a line's
      // grammar cannot refuse a token right after recovering, since only
      // the newline is read then).
      errstatus = 3;
      recovering = true;
    }
  }
}
