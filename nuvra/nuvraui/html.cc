// The engine: the tag table, the definition file, page expansion, the
// parameters, the text helpers and the header lines.  The pages themselves
// are in html_pages.cc.
#include "nuvra/nuvraui/html.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvra/nuvraui/aa.h"
#include "runtime/log/log.h"

namespace {

// One record for the whole process. html_init resets the table, the folder, the line size and the
// append mark but leaves out and verbose alone, so nuvraui_main can call html_set_verbose before
// html_init and the setting survives.
struct html_state {
  aa_table* table = nullptr;
  size_t line_size = HTML_LINE_START;
  std::string folder;  // of the templates, without a trailing slash
  bool append_failed = false;
  FILE* out = nullptr;  // null: standard output
  bool verbose = false;
};
html_state html;

// Evaluated at each write, so html_set_output takes effect at once and a null stream brings
// standard output back.
FILE* out() { return html.out ? html.out : stdout; }

constexpr size_t kPathSize = 4096;

// The key is the whole tag with its delimiters, because expand looks a tag up exactly as it stands
// in the text.
std::string parm_key(const char* name) { return std::string("<!--parm ") + name + "-->"; }

// Reads one piece of a template: a line with its newline, or line size - 1
// bytes of a longer one.  False at the end of the file.
bool read_piece(FILE* f, std::string& piece) {
  piece.clear();
  int c;
  // The size is tested before getc, so a full piece leaves the next byte in the stream for the
  // next call. The line size is the current one: growth during an earlier piece makes later pieces
  // longer.
  while (piece.size() < html.line_size - 1 && (c = getc(f)) != EOF) {
    piece += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !piece.empty();
}

// Replaces the tags of one piece, leftmost first, each value's own tags in
// later rounds.  An unknown tag, or a "<!--" without a ">" after it, ends
// the expansion there.  -1 when the text outgrows the largest line buffer.
int expand(std::string& text) {
  // Each round searches again from the start, which is how tags inside an inserted value are
  // found. The round limit stops a value that holds its own tag.
  for (int round = 0; round < HTML_MAX_REPLACEMENTS; ++round) {
    const size_t open = text.find("<!--");
    if (open == std::string::npos) break;
    const size_t close = text.find('>', open + 4);
    if (close == std::string::npos) break;
    const size_t tag_length = close - open + 1;
    const char* value = aaGet(html.table, text.substr(open, tag_length).c_str());
    // Known tags further right stay unexpanded too: another round would start from the beginning
    // and find this same tag again.
    if (!value) break;
    const size_t value_length = strlen(value);
    // Keeps the text to line size - 1 characters. With 4000 characters, a 10-character tag and a
    // value of 200, 4191 exceeds 4096, so the size doubles to 8192 before the replacement.
    while (text.size() - tag_length + value_length + 1 > html.line_size)
      if (html_double_space() != 0) return -1;
    text.replace(open, tag_length, value, value_length);
  }
  return 0;
}

// The result is -1 in every case, so a caller can return the call itself.
int open_failed(const char* path, const char* who) {
  log_message("301 Internal warning: Cannot open input file %s ", path);
  log_message("301 Internal warning: %s failed to open file '%s'", who, path);
  return -1;
}

// Reads the definition lines into the table.  A line too long for a line
// buffer is dropped whole: its tail is never read as a definition.
int read_definitions(FILE* f, const char* path) {
  char* line = nullptr;
  size_t capacity = 0;
  int lineno = 0;
  int rc = 0;
  ssize_t n;
  while (rc == 0 && (n = getline(&line, &capacity, f)) > 0) {
    ++lineno;
    std::string text(line, size_t(n));
    // getline gave at least one byte, so back() is valid. The newline does not count towards the
    // limit: at a line size of 4096, 4095 characters are accepted and 4096 are dropped.
    const size_t body = text.back() == '\n' ? text.size() - 1 : text.size();
    if (body > html.line_size - 1) {
      log_message("343 config Warning: Line %d of file %s is longer than %d characters and was ignored",
                  lineno, path, int(html.line_size - 1));
      continue;
    }
    if (text[0] == '\0' || text[0] == '\n' || text[0] == '\r' || text[0] == '#') continue;
    const size_t open = text.find("<!");
    if (open == std::string::npos) continue;
    const size_t close = text.find('>', open + 2);
    if (close == std::string::npos) continue;
    const std::string key = text.substr(open, close - open + 1);
    // One separator character after the key is dropped, then blanks.
    size_t at = close + 1;
    // A key followed by "=  Edit" gives "Edit". When the newline follows the key directly, it is
    // the separator dropped here and the value is empty.
    if (at < text.size()) ++at;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = text.size();
    while (end > at && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    const std::string value = text.substr(at, end - at);
    // Key and value are locals of this loop, so the table is told to copy them. When a key is
    // defined twice the later text wins and reading goes on; only a negative result ends it.
    const int put = aaPut(html.table, key.c_str(), value.c_str(), AA_KEY_COPY | AA_VAL_COPY);
    if (put < 0) {
      log_message("301 Internal warning: aaPut (key=%s, val=%s) failed", key.c_str(), value.c_str());
      rc = -1;
    } else if (put == 1) {
      log_message("301 Internal warning: aaPut (key=%s, val=%s) duplicate key", key.c_str(), value.c_str());
    }
  }
  // The loop has no return of its own, so the buffer getline reuses is released here on failure as
  // well.
  free(line);
  return rc;
}

// 0 when text fits a line buffer; else -1, text emptied and the warning
// logged with the line size.
int fits_line(std::string& text, const char* warning) {
  // A text of 4095 characters fits a size of 4096. Unlike expand, this does not grow the size, so
  // the limit depends on how far earlier expansions have doubled it.
  if (text.size() + 1 <= html.line_size) return 0;
  log_message_unchecked(warning, int(html.line_size));
  text.clear();
  return -1;
}

// The unsigned type matters: as signed characters, bytes from 0x80 up, common in UTF-8 text, would
// compare below 0x20 and be refused.
bool has_control_characters(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

int html_init(const char* definition_path) {
  aaDestroy(html.table);
  html.table = aaCreate(0);
  html.line_size = HTML_LINE_START;
  html.append_failed = false;
  if (!html.table) {
    log_message("301 Internal warning: html_init failed - no memory for hash table");
    return -1;
  }
  // "a/b/oobhtml.cf" gives the folder "a/b"; a bare file name gives ".".
  const char* slash = strrchr(definition_path, '/');
  html.folder = slash ? std::string(definition_path, size_t(slash - definition_path)) : ".";
  FILE* f = fopen(definition_path, "r");
  if (!f) return open_failed(definition_path, "html_init");
  const int rc = read_definitions(f, definition_path);
  fclose(f);
  return rc;
}

// Five doublings lead from 4096 to 131072. A sixth would give 262144, which is not below the
// limit, so it is refused and the line size stays as it was.
int html_double_space() {
  const size_t next = 2 * html.line_size;
  if (next >= HTML_LINE_LIMIT) {
    log_message(
        "301 Internal warning: Line length has grown too big MAX %d Kbytes - maybe recusive definition in "
        "oobhtml.cf",
        int(next / 1024));
    return -1;
  }
  html.line_size = next;
  return 0;
}

// The empty line goes out before the template is opened, so header lines must be written earlier,
// and even a -1 leaves the headers ended. Pieces written before a later one fails stay in the
// output.
int html_page(const char* template_name) {
  fputs("\n", out());
  const std::string path = html.folder + "/" + template_name;
  FILE* f = path.size() < kPathSize ? fopen(path.c_str(), "r") : nullptr;
  if (!f) return open_failed(path.c_str(), "html_page");
  std::string piece;
  int rc = 0;
  while (rc == 0 && read_piece(f, piece)) {
    rc = expand(piece);
    if (rc == 0) {
      fwrite(piece.data(), 1, piece.size(), out());
      fputs("\n", out());
    }
  }
  fclose(f);
  return rc;
}

int html_put(const char* key, const char* value) {
  return aaPut(html.table, key, value, AA_KEY_COPY | AA_VAL_COPY);
}

// An unset key and an empty text look alike to the caller; protocol_row relies on this to show a
// protocol without a state as not enabled.
const char* html_get(const char* key) {
  const char* value = aaGet(html.table, key);
  return value ? value : "";
}

// Null leaves an earlier text in place, while "" replaces it with an empty one.
int html_set_parm(const char* name, const char* value) {
  if (!value) return 0;
  return html_put(parm_key(name).c_str(), value);
}

// When the escaped text is too long nothing is put, so the parameter keeps its former text.
int html_set_parm_escaped(const char* name, const char* text) {
  if (!text) return 0;
  std::string escaped;
  if (html_sanitise_text(escaped, text) != 0) return -1;
  return html_set_parm(name, escaped.c_str());
}

// The old text is copied into joined before the put replaces it. The mark outlasts the call, so a
// caller can make several appends and test once at the end.
int html_append_parm(const char* name, const char* text) {
  const std::string key = parm_key(name);
  const std::string joined = std::string(html_get(key.c_str())) + (text ? text : "");
  const int rc = html_put(key.c_str(), joined.c_str());
  if (rc < 0) {
    log_message("301 Internal warning: html_append_parm aaPut (key='%s', val='%s') failed", key.c_str(),
                joined.c_str());
    html.append_failed = true;
  }
  return rc;
}

bool html_append_failed() { return html.append_failed; }
void html_clear_append_failed() { html.append_failed = false; }

// A single pass, so entities just written are not escaped again. Text that was escaped before gets
// its ampersands escaped a second time, which html_append_history_parms depends on. out is emptied
// first, so text must not point into it.
int html_sanitise_text(std::string& out, const char* text) {
  out.clear();
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += *p;
    }
  }
  return fits_line(out, "301 Internal warning: html_sanitise_text line too long MAX %d");
}

int html_replace_char(std::string& out, const char* text, char c, const char* replacement) {
  out.clear();
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == c)
      out += replacement;
    else
      out += *p;
  }
  return fits_line(out, "301 Internal warning: html_replace_char line too long max %d");
}

// Leaves the header block open so that cookies can follow; the empty line from html_page closes
// it.
void html_content_type() { fputs("Content-type: text/html\n", out()); }

int html_set_cookie(const char* text) {
  const std::string cookie = text ? text : "";
  if (has_control_characters(cookie)) {
    log_message("301 Internal warning: html_set_cookie refused a cookie with control characters");
    return -1;
  }
  fprintf(out(), "Set-Cookie: %s; path=/\n", cookie.c_str());
  if (html.verbose) {
    // Only what follows the first "=" is shortened: "a=12345678" is logged as "a=123456...".
    const size_t eq = cookie.find('=');
    const std::string shown = eq == std::string::npos
                                  ? cookie
                                  : cookie.substr(0, eq + 1) + html_secret_prefix(cookie.c_str() + eq + 1);
    log_message("120 nuvraui Info: Set-Cookie: %s; path=/", shown.c_str());
  }
  return 0;
}

int html_set_ticket_cookie(const char* name, const char* address, const char* fw_address, const char* ticket,
                           bool suppress) {
  if (suppress) return 0;
  const std::string cookie = std::string(name) + "-" + address + "-" + fw_address + "=" + ticket;
  return html_set_cookie(cookie.c_str());
}

int html_redirect(const char*, const char* http_ticket, const char* address, const char* fw_address,
                  const char* target, bool ticket_was_valid) {
  const std::string cookie = std::string("ticket-") + address + "-" + fw_address + "=" + http_ticket;
  const std::string to = target;
  // With a cookie text C, "/a?x=1" becomes "/a?C&x=1" and "/a" becomes "/a?C".
  const size_t q = to.find('?');
  const std::string location =
      q == std::string::npos ? to + "?" + cookie : to.substr(0, q) + "?" + cookie + "&" + to.substr(q + 1);
  // The location contains the cookie text, so this one test covers both header lines before either
  // is written.
  if (has_control_characters(location)) {
    log_message("301 Internal warning: html_redirect refused a target address with control characters");
    return -1;
  }
  if (!ticket_was_valid && html_set_cookie(cookie.c_str()) != 0) return -1;
  fprintf(out(), "Location: %s\n\n", location.c_str());
  return 0;
}

std::string html_secret_prefix(const char* secret) {
  const std::string s = secret ? secret : "";
  return s.size() > 6 ? s.substr(0, 6) + "..." : s;
}

void html_set_output(FILE* f) { html.out = f; }
void html_set_verbose(bool on) { html.verbose = on; }
