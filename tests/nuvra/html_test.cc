// The template engine over small definition files that show each rule, and
// every page of the web login rendered from the files the project ships.
// Pages are read back with Python's html.parser where it matters what a
// browser makes of them (attribute values, the history a form posts back).
#include "nuvra/nuvraui/html.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// The shipped template folder, found from this file's place in the tree.
std::string shipped_dir() {
  // Cuts __FILE__ at the last "/tests/nuvra/", so the compiler must have been given a path with a
  // directory before "tests".
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/nuvra/")) + "/nuvra/nuvraui/htdocs";
}

// What f writes to the page output.
std::string output_of(const std::function<int()>& f, int* rc = nullptr) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  html_set_output(out);
  const int r = f();
  // The engine lets go of the stream before it is closed, so it never holds a dead pointer.
  html_set_output(nullptr);
  // For a memory stream buf and size are final only after a flush or close, so the text is taken
  // after this call. The buffer then belongs to the caller, who frees it.
  fclose(out);
  std::string text(buf, size);
  free(buf);
  if (rc) *rc = r;
  return text;
}

// The name is looked up in the folder of the definition file last given to html_init, which is why
// use() writes its templates beside that file.
std::string page(const char* name, int* rc = nullptr) {
  return output_of([&] { return html_page(name); }, rc);
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A page reduced to its lines with text: html_page follows every template
// line by an empty one.
std::string squeezed(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out += line + "\n";
  return out;
}

// Runs a Python snippet over a page (sys.argv[1] is the page file) and
// returns what it prints.
std::string python_over(const std::string& html, const std::string& code) {
  TempDir dir;
  {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before Python starts.
    std::ofstream(dir.file("page.html")) << html;
    std::ofstream(dir.file("run.py")) << "import sys, html.parser\n" << code;
  }
  const std::string cmd =
      "python3 " + dir.file("run.py") + " " + dir.file("page.html") + " > " + dir.file("out") + " 2>&1";
  // Standard error goes to the same file, so a Python traceback shows up in the failure message.
  EXPECT_EQ(system(cmd.c_str()), 0) << read_text(dir.file("out"));
  return read_text(dir.file("out"));
}

// The inputs of a page's forms as a browser reads them: "name=value" lines
// (type in brackets), attribute entities decoded.
std::string form_inputs(const std::string& html) {
  // %r quotes each value, which makes an empty value ('') differ from a missing attribute (None).
  return python_over(html,
                     "class P(html.parser.HTMLParser):\n"
                     "  def handle_starttag(self, tag, attrs):\n"
                     "    if tag == 'input':\n"
                     "      a = dict(attrs)\n"
                     "      print('%s[%s]=%r' % (a.get('name'), a.get('type'), a.get('value')))\n"
                     "P().feed(open(sys.argv[1]).read())\n");
}

class HtmlTest : public ::testing::Test {
 protected:
  // A definition file and templates of the test's own.
  void use(const std::string& definitions,
           const std::vector<std::pair<std::string, std::string>>& templates) {
    // Definitions and templates must be on disk before html_init, which reads the definition file.
    // The captured log is shown on failure because the reason for it is written there.
    write_file(dir.file("oobhtml.cf"), definitions);
    for (const auto& [name, text] : templates) write_file(dir.file(name), text);
    ASSERT_EQ(html_init(dir.file("oobhtml.cf").c_str()), 0) << log.dump();
  }
  void use_shipped() { ASSERT_EQ(html_init((shipped_dir() + "/oobhtml.cf").c_str()), 0) << log.dump(); }

  // The verbose switch is global to the process, so a test that turned it on would otherwise
  // change the log of the tests after it.
  void TearDown() override { html_set_verbose(false); }

  TempDir dir;
  // Capturing starts with the fixture, before the test body, so messages from html_init are caught
  // as well.
  LogCapture log;
};

TEST_F(HtmlTest, DefinitionsAndNestedTags) {
  // A definition takes one character after the tag as the separator, whatever it is, so
  // "<!--z-->value" yields "alue". Blanks before the value and the line end go, a trailing space
  // stays. The tag in the "#" line is not defined, so the page shows it unchanged.
  use("# comment <!--c--> x\n"
      "\n"
      "no tag here\n"
      "<!--x--> a <!--y-->\n"
      "<!--y--> b\n"
      "<!--z-->value\n"
      "  <!--blank-->   \t spaced out \r\n"
      "<!--empty-->\n"
      "<!half open\n",
      {{"t.htm", "<!--x-->|<!--z-->|<!--blank-->|<!--empty-->|<!--c-->\n"}});
  // The page starts with an empty line, and a template line ends with its own newline plus one
  // from html_page. "a b" shows that a tag inside a value is expanded in turn.
  EXPECT_EQ(page("t.htm"), "\na b|alue|spaced out ||<!--c-->\n\n");
  // Lines without a complete tag are skipped without a warning.
  EXPECT_EQ(log.count("301 "), 0u) << log.dump();
}

TEST_F(HtmlTest, DuplicateDefinitionIsWarnedAndReplaced) {
  use("<!--d--> first\n<!--d--> second\n", {{"t.htm", "<!--d-->"}});
  EXPECT_TRUE(log.contains("301 Internal warning: aaPut (key=<!--d-->, val=second) duplicate key"))
      << log.dump();
  // The later definition wins. The template has no newline of its own, so only the one from
  // html_page follows.
  EXPECT_EQ(page("t.htm"), "\nsecond\n");
}

// A definition line too long for a line buffer is dropped whole: its tail
// is not read as a definition of its own.
TEST_F(HtmlTest, OverLongDefinitionLineIsDroppedWhole) {
  // The line has 12 + 4100 + 20 characters. A read of 4095 ends among the a's, which leaves the
  // tail for the next read, where it must still count as part of the dropped line.
  const std::string tail = "<!--evil--> injected";
  use("<!--long--> " + std::string(4100, 'a') + tail + "\n<!--ok--> fine\n",
      {{"t.htm", "<!--ok--><!--evil-->"}});
  EXPECT_TRUE(log.contains("343 config Warning: Line 1 of file " + dir.file("oobhtml.cf") +
                           " is longer than 4095 characters and was ignored"))
      << log.dump();
  // The tag from the tail stays in the page, which shows that it was never defined.
  EXPECT_EQ(page("t.htm"), "\nfine<!--evil-->\n");
}

TEST_F(HtmlTest, PiecesAndUnknownTags) {
  // Expansion of a line stops at the first unknown tag, so a known tag after it is left as it
  // stands while one before it is replaced. "<!DOCTYPE" lacks the two dashes and is not taken for
  // a tag, so the line goes on to expand.
  use("<!--k--> K\n", {{"t.htm",
                        "plain\n"
                        "<!--unknown--> then <!--k-->\n"
                        "<!--k--> then <!--unknown--> then <!--k-->\n"
                        "<!--k--> and <!--open without close\n"
                        "<!DOCTYPE html> <!--k-->"}});
  EXPECT_EQ(
      page("t.htm"),
      "\nplain\n\n<!--unknown--> then <!--k-->\n\nK then <!--unknown--> then <!--k-->\n\nK and <!--open "
      "without close\n\n<!DOCTYPE html> K\n");
  int rc = 0;
  // Only the result and the log matter here; the page text is dropped.
  page("missing.htm", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("301 Internal warning: Cannot open input file " + dir.file("missing.htm") + " "));
  EXPECT_TRUE(
      log.contains("301 Internal warning: html_page failed to open file '" + dir.file("missing.htm") + "'"));
}

TEST_F(HtmlTest, MissingDefinitionFileFails) {
  // A missing definition file is reported with its full path and as a failure of html_init, so a
  // caller can stop before rendering.
  EXPECT_EQ(html_init(dir.file("none.cf").c_str()), -1);
  EXPECT_TRUE(
      log.contains("301 Internal warning: html_init failed to open file '" + dir.file("none.cf") + "'"));
}

// A template line longer than the line buffer is copied in pieces, each
// followed by a newline; an expansion that outgrows the buffer doubles it.
TEST_F(HtmlTest, LongLinesAndGrowingExpansions) {
  const std::string big(3000, 'b');
  // Four expansions make 12000 characters from a short template line, far beyond one line buffer.
  use("<!--big--> " + big + "\n", {{"long.htm", std::string(5000, 'x') + "\n"},
                                   {"grow.htm", "<!--big--><!--big--><!--big--><!--big-->|\n"}});
  // 5000 characters split into 4095 and 905. The first piece gets only the added newline, the last
  // also carries the template's own.
  EXPECT_EQ(page("long.htm"), "\n" + std::string(4095, 'x') + "\n" + std::string(905, 'x') + "\n\n");
  EXPECT_EQ(page("grow.htm"), "\n" + big + big + big + big + "|\n\n");
}

TEST_F(HtmlTest, SelfReferenceStopsAfterAHundredReplacements) {
  // Each replacement of the first tag yields an "x" and the tag again, so a hundred rounds leave a
  // hundred x's and one tag, without an error. The second adds 2000 characters a round, about
  // 200,000 in a hundred, and growing the buffer for that meets the size limit first, so the page
  // fails.
  use("<!--r--> x<!--r-->\n<!--huge--> " + std::string(2000, 'h') + "<!--huge-->\n",
      {{"r.htm", "<!--r-->\n"}, {"huge.htm", "<!--huge-->\n"}});
  EXPECT_EQ(page("r.htm"), "\n" + std::string(100, 'x') + "<!--r-->\n\n");
  int rc = 0;
  page("huge.htm", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(
      log.contains("301 Internal warning: Line length has grown too big MAX 256 Kbytes - maybe recusive "
                   "definition in oobhtml.cf"))
      << log.dump();
}

TEST_F(HtmlTest, ParametersAndEscaping) {
  use("<!--parm username-->\n", {{"t.htm", "[<!--parm username-->]\n"}});
  EXPECT_EQ(page("t.htm"), "\n[]\n\n") << "the empty default";
  // The 1 means that the parameter was already defined, here by its empty default; a new parameter
  // answers 0, as "fresh" does below.
  EXPECT_EQ(html_set_parm_escaped("username", "a<b"), 1);
  EXPECT_EQ(page("t.htm"), "\n[a&lt;b]\n\n");
  // Escaping turns "<!--" into "&lt;!--", so a value that spells a tag is shown as text. Left raw,
  // this one would name itself and expand over and over.
  EXPECT_EQ(html_set_parm_escaped("username", "\"x\" & <!--parm username--> <y>"), 1);
  EXPECT_EQ(page("t.htm"), "\n[&quot;x&quot; &amp; &lt;!--parm username--&gt; &lt;y&gt;]\n\n");
  // A null value is ignored and the old one stays, as the append that follows shows.
  EXPECT_EQ(html_set_parm("username", nullptr), 0);
  EXPECT_EQ(html_append_parm("username", "+"), 1);
  EXPECT_STREQ(html_get("<!--parm username-->"), "&quot;x&quot; &amp; &lt;!--parm username--&gt; &lt;y&gt;+");
  // A parameter that was never set reads as an empty string, so callers need no null check for it.
  EXPECT_STREQ(html_get("<!--parm never set-->"), "");
  EXPECT_EQ(html_append_parm("fresh", "a"), 0);
  EXPECT_STREQ(html_get("<!--parm fresh-->"), "a");

  std::string out;
  EXPECT_EQ(html_replace_char(out, "a\rb\r", '\r', "<br>"), 0);
  EXPECT_EQ(out, "a<br>b<br>");
  // Each "<" becomes the four characters "&lt;", so 1100 of them need 4400 and pass the limit of
  // 4096.
  EXPECT_EQ(html_sanitise_text(out, std::string(1100, '<').c_str()), -1) << "4400 characters do not fit";
  EXPECT_TRUE(log.contains("301 Internal warning: html_sanitise_text line too long MAX 4096"));
  // Nothing is replaced in this text, yet 4096 characters are already one too many.
  EXPECT_EQ(html_replace_char(out, std::string(4096, 'a').c_str(), 'b', ""), -1);
  EXPECT_TRUE(log.contains("301 Internal warning: html_replace_char line too long max 4096"));
}

TEST_F(HtmlTest, LoginConfigReflectOptions) {
  use("", {});
  const std::pair<char, const char*> cases[] = {{'E', "text"}, {'N', "password"}, {'P', "password"}};
  for (const auto& [letter, option] : cases) {
    ASSERT_EQ(html_login_config("1-2", "p", "I", letter), 0);
    EXPECT_STREQ(html_get("<!--parm reflect-->"), option) << letter;
  }
  // This has to be checked before the bad letter below, which logs the first 401.
  EXPECT_EQ(log.count("401 "), 0u);
  // An unknown letter falls back to "password", so the answer is hidden rather than shown. In the
  // prompt the CR and the final newline go and the inner newline becomes "<br>", which is itself
  // not escaped while the "<2>" around it is.
  ASSERT_EQ(html_login_config("<1>", "Line 1\r\nLine <2>\n", "I", 'Q'), 0);
  EXPECT_TRUE(log.contains("401 Internal error: html_login_config bad reflect option 'Q'"));
  EXPECT_STREQ(html_get("<!--parm reflect-->"), "password");
  EXPECT_STREQ(html_get("<!--parm prompt-->"), "Line 1<br>Line &lt;2&gt;");
  EXPECT_STREQ(html_get("<!--parm id-->"), "&lt;1&gt;");
  EXPECT_STREQ(html_get("<!--parm action-->"), "I");
}

// The colour and font tags stay unexpanded in a stored row; they are replaced only when a page is
// rendered.
constexpr char kHead[] = "<tr><td nowrap align=left bgcolor=<!--prompt color-->><!--prompt font-->";
constexpr char kMiddle[] =
    "</font></td>\n<td <!--title width--> valign=bottom align=left bgcolor=<!--input color-->><!--input "
    "font-->";
constexpr char kTail[] = "</font></td></tr>\n";

// Builds a row byte for byte as html_append_history writes it. The match must be exact, since
// html_set_history accepts this form and no other.
std::string row(const std::string& prompt, const std::string& answer) {
  return kHead + prompt + kMiddle + answer + kTail;
}

TEST_F(HtmlTest, HistoryRows) {
  use("", {});
  ASSERT_EQ(html_append_history("Enter Username: ", "b<o>b", "text"), 0);
  // The password is six characters in seven bytes and gives six stars, so characters are counted
  // and not bytes. The literal is split because the "c" of "cret" would otherwise be read as a
  // further hex digit of the escape before it.
  ASSERT_EQ(html_append_history("Enter Gateway Password: ",
                                "s\xc3\xa9"
                                "cret",
                                "password"),
            0);
  // Empty text becomes "&nbsp;", so a stored row never has an empty cell.
  ASSERT_EQ(html_append_history("", "", "password"), 0);
  // A "<br>" in a prompt is kept and a line break becomes one, while other markup is escaped.
  ASSERT_EQ(html_append_history("Two\r\nlines<br>and <script>", "x", "t"), 0);
  const std::string rows = row("Enter Username: ", "b&lt;o&gt;b") +
                           row("Enter Gateway Password: ", "******") + row("&nbsp;", "&nbsp;") +
                           row("Two<br>lines<br>and &lt;script&gt;", "x");
  EXPECT_EQ(html_get("<!--parm htmlhistory-->"), rows);
  // The form copy is the finished rows escaped once more, so text escaped within a row is escaped
  // twice and a browser's decoding brings back the row itself.
  std::string escaped;
  ASSERT_EQ(html_sanitise_text(escaped, rows.c_str()), 0);
  EXPECT_EQ(html_get("<!--parm history-->"), escaped) << "the copy a form carries back";
}

// The history travels in a hidden field: the browser decodes the escaped
// copy, normalises its line ends to CR LF and posts it back.  That comes
// back whole; anything else is dropped.
TEST_F(HtmlTest, PostedHistoryIsTakenOnlyInTheRowForm) {
  use_shipped();
  // Starts from an empty history, since the parameters live in the engine and not in the fixture.
  html_set_history("");
  html_append_history("Enter Username: ", "bob", "text");
  html_append_history("Enter Gateway Password: ", "pw", "password");
  // Both texts are copied now, because html_set_history replaces them further down.
  const std::string written = html_get("<!--parm htmlhistory-->");
  const std::string carried = html_get("<!--parm history-->");
  const std::string login = output_of(
      [] { return html_login_page("1-3e9", "Enter Username: ", "I", 'E', "", "gwpasswd", "login.htm"); });
  const std::string posted = python_over(login,
                                         "class P(html.parser.HTMLParser):\n"
                                         "  def handle_starttag(self, tag, attrs):\n"
                                         "    a = dict(attrs)\n"
                                         "    if a.get('name') == 'history':\n"
                                         "      sys.stdout.write(a['value'].replace('\\n', '\\r\\n'))\n"
                                         "P().feed(open(sys.argv[1]).read())\n");
  // Makes sure that the posted text really has CR LF ends; without them the next check would not
  // show that they are accepted.
  ASSERT_NE(posted.find("\r\n"), std::string::npos) << posted;
  // The result is the number of rows taken, here the username and the password row.
  EXPECT_EQ(html_set_history(posted.c_str()), 2) << log.dump();
  EXPECT_EQ(html_get("<!--parm htmlhistory-->"), written);
  EXPECT_EQ(html_get("<!--parm history-->"), carried);

  const std::string good = row("Enter Username: ", "bob");
  // Each text breaks the row form in one place: markup after or before a good row, raw "<" or
  // quotes in a cell, "<br>" in an answer, where only a prompt may have it, a numeric entity, an
  // empty cell, or a missing final newline.
  const std::string refused[] = {
      good + "<script>alert(1)</script>",
      row("Enter Username: ", "<script>alert(1)</script>"),
      row("a\"><svg onload=x>", "b"),
      row("a<b>b", "c"),
      row("a", "b<br>"),
      row("&#60;script", "b"),
      row("", "b"),
      row("a", ""),
      good.substr(0, good.size() - 1),
      "<tr><td>" + good,
  };
  for (const std::string& text : refused) {
    // Clearing the log keeps the warning of an earlier text from satisfying the check for this
    // one.
    log.clear();
    EXPECT_EQ(html_set_history(text.c_str()), -1) << text;
    // One bad part drops the whole history, including the good rows before it.
    EXPECT_STREQ(html_get("<!--parm htmlhistory-->"), "");
    EXPECT_STREQ(html_get("<!--parm history-->"), "");
    EXPECT_TRUE(log.contains("301 Internal warning: Ignoring a posted history of ")) << text;
  }
  EXPECT_EQ(html_set_history(nullptr), 0);
}

TEST_F(HtmlTest, Durations) {
  // Parts that are zero are left out and one is singular. 3725 is 3600 + 2 * 60 + 5. Hours do not
  // turn into days, so 86400 is 24 hours. Only the plain zero has no trailing space.
  const std::pair<int, const char*> cases[] = {{0, "0 secs"},
                                               {1, "1 sec "},
                                               {59, "59 secs "},
                                               {60, "1 min "},
                                               {61, "1 min 1 sec "},
                                               {3600, "1 hour "},
                                               {3725, "1 hour 2 mins 5 secs "},
                                               {7322, "2 hours 2 mins 2 secs "},
                                               {86400, "24 hours "}};
  for (const auto& [seconds, text] : cases) {
    char buf[64];
    EXPECT_STREQ(html_format_duration(seconds, buf, sizeof buf), text) << seconds;
  }
  // "1 hour " is 7 characters, which with the NUL fills the 8 bytes exactly.
  char tiny[8];
  EXPECT_STREQ(html_format_duration(3725, tiny, sizeof tiny), "1 hour ") << "cut to the buffer";
}

TEST_F(HtmlTest, EditTableWithoutProtocols) {
  use_shipped();
  EXPECT_EQ(html_edit_table(nullptr), 1);
  EXPECT_STREQ(html_get("<!--parm checkbox-->"),
               "<br>The firewall is not configured to allow you to enable any protocols<br>");
  // Without a protocol there is nothing to report on, so the greeting stays empty too.
  EXPECT_STREQ(html_get("<!--parm usergreeting-->"), "");
}

TEST_F(HtmlTest, EditTableRows) {
  use("<!--parm checkbox-->\n", {});
  // The list is linked by hand from its end, as each node needs the address of the next; the rows
  // follow the links and not the declarations. The nodes are on the stack and must not be passed
  // to cgi_form_free.
  nvp ftp{const_cast<char*>("ftp"), const_cast<char*>("FTP"), nullptr};
  nvp web{const_cast<char*>("http"), const_cast<char*>("Web"), &ftp};
  nvp telnet{const_cast<char*>("telnet"), const_cast<char*>("Telnet"), &web};
  nvp odd{const_cast<char*>("x\"y"), const_cast<char*>("<b>"), &telnet};
  // The three numbers are sessions, idle timeout and timeout, the last two in seconds: 600 shows
  // as 10 mins and 3725 as 1 hour 2 mins 5 secs.
  html_put("telnet", "3 600 3725");
  html_put("http", "ticket");
  // Zero and negative numbers both show as expired. One of them is enough to leave the box
  // unchecked, although the 20 seconds still count as valid.
  html_put("ftp", "0 -1 20");
  html_put("x\"y", "X");
  EXPECT_EQ(html_edit_table(&odd), 1);
  // The tags are still in the stored text; they are filled in when the page is rendered.
  EXPECT_STREQ(html_get("<!--parm usergreeting-->"),
               "Protocol enable status for user <!--parm username--> at <!--parm srcip-->");
  // Both the edit form and the logout form carry these hidden fields, so either one posts back who
  // and where the user is.
  const std::string fields =
      "<input type=hidden name=username value=\"<!--parm username-->\">\n"
      "<input type=hidden name=id value=\"<!--parm id-->\">\n"
      "<input type=hidden name=srcip    value=\"<!--parm srcip-->\">\n"
      "<input type=hidden name=fwip     value=\"<!--parm fwip-->\">\n";
  const std::string expect =
      "<table bgcolor=<!--edit border color--> border=0 cellspacing=2 cellpadding=4>\n"
      "<form name=editform method=post action=login>\n"
      "<input type=hidden name=action   value=\"edit\">\n" +
      fields +
      "<tr bgcolor=<!--edit title color-->>\n<td>Protocol</td>\n<td>Enabled</td>\n<td>Sessions</td>\n"
      "<td>Idle timeout</td>\n<td>Timeout</td>\n</tr>\n"
      // not enabled
      "<tr bgcolor=<!--edit table color-->>\n<td>\n&lt;b&gt; (x&quot;y)</td>\n"
      "<td valign=center><input type=checkbox name=\"x&quot;y\"></td>\n"
      "<td>&nbsp;</td><td>&nbsp;</td><td>&nbsp;</td>\n</tr>\n"
      // three positive numbers
      "<tr bgcolor=<!--edit table color-->>\n<td>\nTelnet (telnet)</td>\n"
      "<td valign=center><input type=checkbox name=\"telnet\" checked></td>\n"
      "<td><font <!--valid color-->>3</font></td><td><font <!--valid color-->>10 mins </font></td>"
      "<td><font <!--valid color-->>1 hour 2 mins 5 secs </font></td></tr>\n"
      // a ticket
      "<tr bgcolor=<!--edit table color-->>\n<td>\nWeb (http)</td>\n"
      "<td valign=center><input type=checkbox name=\"http\" checked></td>\n"
      "<td>ticket</td><td>ticket</td><td>ticket</td></tr>\n"
      // enabled, but used up
      "<tr bgcolor=<!--edit table color-->>\n<td>\nFTP (ftp)</td>\n"
      "<td valign=center><input type=checkbox name=\"ftp\"></td>\n"
      "<td><font <!--expired color-->>expired</font></td><td><font <!--expired color-->>expired</font></td>"
      "<td><font <!--valid color-->>20 secs </font></td></tr>\n"
      "</table>\n<table cellspacing=4 cellpadding=0 border=0><tr><td align=left>\n"
      "<input type=submit value= \" OK \">\n</form></td><td><form name=logoutform method=post action=login>\n"
      "<input type=hidden name=action   value=\"logout\">\n" +
      fields + "<input type=submit value= \" Logout \">\n</form>\n</td></tr></table>\n";
  EXPECT_EQ(html_get("<!--parm checkbox-->"), expect);
}

TEST_F(HtmlTest, HeaderLines) {
  use("", {});
  // No empty line follows this header, so cookie lines can still be added; the newline that starts
  // a page closes the headers.
  EXPECT_EQ(output_of([] {
              html_content_type();
              return 0;
            }),
            "Content-type: text/html\n");
  EXPECT_EQ(output_of([] { return html_set_cookie("nuvra-192.0.2.7-192.0.2.1="); }),
            "Set-Cookie: nuvra-192.0.2.7-192.0.2.1=; path=/\n");
  EXPECT_EQ(output_of([] {
              return html_set_ticket_cookie("nuvra", "192.0.2.7", "192.0.2.1", "abcdefghij", false);
            }),
            "Set-Cookie: nuvra-192.0.2.7-192.0.2.1=abcdefghij; path=/\n");
  // With the last argument true no cookie is sent, and the output stays empty.
  EXPECT_EQ(
      output_of([] { return html_set_ticket_cookie("nuvra", "192.0.2.7", "192.0.2.1", "abcdefghij", true); }),
      "");
  int rc = 0;
  // The address becomes part of the cookie's name, where CR LF would begin a header of its own.
  // The whole cookie is refused, not cut.
  EXPECT_EQ(
      output_of([] { return html_set_ticket_cookie("nuvra", "192.0.2.7", "1\r\nX-Evil: 1", "t", false); },
                &rc),
      "");
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.contains("301 Internal warning: html_set_cookie refused a cookie with control characters"));
}

TEST_F(HtmlTest, VerboseCookieLinesShowOnlyATicketPrefix) {
  use("", {});
  html_set_verbose(true);
  const char* ticket = "k3j9q2x8v7m4n5b6c1z0a9s8d7f6g5h4j3k2l1q0w9e8";
  // The page output is ignored here; it carries the full ticket, and only the log has to hide it.
  output_of([&] { return html_set_ticket_cookie("nuvra", "192.0.2.7", "192.0.2.1", ticket, false); });
  output_of([&] { return html_redirect("bob", ticket, "192.0.2.7", "192.0.2.1", "http://h/", false); });
  // The log shows six characters of the ticket and three dots. The redirect logs its own cookie,
  // named "ticket", in the same way.
  EXPECT_EQ(log.count("120 nuvraui Info: Set-Cookie: nuvra-192.0.2.7-192.0.2.1=k3j9q2...; path=/"), 1u)
      << log.dump();
  EXPECT_EQ(log.count("120 nuvraui Info: Set-Cookie: ticket-192.0.2.7-192.0.2.1=k3j9q2...; path=/"), 1u);
  for (const std::string& line : log.texts()) EXPECT_EQ(line.find(ticket), std::string::npos) << line;
  // Text shorter than the prefix comes back whole and without dots, and null gives an empty
  // string.
  EXPECT_EQ(html_secret_prefix("abc"), "abc");
  EXPECT_EQ(html_secret_prefix(nullptr), "");
}

TEST_F(HtmlTest, Redirects) {
  use("", {});
  // The ticket goes in right after the first "?", with "&" before whatever followed it; that
  // leaves a trailing "&" when nothing did. A target without "?" gets one. With valid true the
  // cookie line is left out and the location stays the same.
  const struct {
    const char* target;
    bool valid;
    const char* expect;
  } cases[] = {
      {"http://h/p?x=1", false,
       "Set-Cookie: ticket-192.0.2.7-192.0.2.1=TKT; path=/\n"
       "Location: http://h/p?ticket-192.0.2.7-192.0.2.1=TKT&x=1\n\n"},
      {"http://h/p", false,
       "Set-Cookie: ticket-192.0.2.7-192.0.2.1=TKT; path=/\nLocation: "
       "http://h/p?ticket-192.0.2.7-192.0.2.1=TKT\n\n"},
      {"http://h/p?", true, "Location: http://h/p?ticket-192.0.2.7-192.0.2.1=TKT&\n\n"},
      {"http://h/a?b?c", true, "Location: http://h/a?ticket-192.0.2.7-192.0.2.1=TKT&b?c\n\n"},
      {"http://h/\r\nSet-Cookie: x=1", false, ""},
  };
  for (const auto& c : cases) {
    int rc = 0;
    EXPECT_EQ(
        output_of([&] { return html_redirect("bob", "TKT", "192.0.2.7", "192.0.2.1", c.target, c.valid); },
                  &rc),
        c.expect)
        << c.target;
    // A refused target must fail and write nothing at all, so it has to be checked before the
    // cookie line goes out.
    EXPECT_EQ(rc, *c.expect ? 0 : -1) << c.target;
  }
}

// Every page of the web login from the shipped files: nothing of a tag is
// left, and the forms carry what the front end reads back.
TEST_F(HtmlTest, ShippedPagesLeaveNoTag) {
  use_shipped();
  html_set_parm_escaped("username", "bob");
  html_set_parm_escaped("srcip", "192.0.2.7");
  html_set_parm_escaped("fwip", "192.0.2.1");
  html_set_parm_escaped("origurl", "");
  html_set_parm_escaped("id", "");
  nvp web{const_cast<char*>("http"), const_cast<char*>("Web"), nullptr};
  nvp telnet{const_cast<char*>("telnet"), const_cast<char*>("Telnet"), &web};
  // One protocol has numbers and the other is not enabled, so the edit page renders both kinds of
  // row.
  html_put("telnet", "1 3600 3600");
  html_put("http", "X");

  // The pages share the engine's parameters and run in this order, so the history row added in the
  // password step is still set for the pages after it.
  const std::vector<std::pair<std::string, std::function<int()>>> pages = {
      {"login, first step",
       [] { return html_login_page("1-3e9", "Enter Username: ", "I", 'E', "", "gwpasswd", "login.htm"); }},
      {"login, password step",
       [] {
         html_append_history("Enter Username: ", "bob", "text");
         return html_login_page("2-7d1", "Enter Gateway Password: ", "I", 'N', "http://192.0.2.80/page",
                                "gwpasswd", "login.htm");
       }},
      {"failed", [] { return html_failed_page("Permission denied", "redirect.htm"); }},
      {"message", [] { return html_message_page("Logins are disabled", "redirect.htm"); }},
      {"logged out", [] { return html_logged_out_page("bob", "redirect.htm"); }},
      {"edit",
       [&] { return html_edit_page("bob", "TKT", "192.0.2.7", "192.0.2.1", &telnet, "edit.htm", true); }},
      {"edit, nothing offered",
       [] { return html_edit_page("bob", "TKT", "192.0.2.7", "192.0.2.1", nullptr, "edit.htm", true); }},
      {"help", [] { return html_page("help.htm"); }},
      {"helpedit", [] { return html_page("helpedit.htm"); }},
  };
  for (const auto& [name, render] : pages) {
    int rc = -1;
    const std::string text = output_of(render, &rc);
    EXPECT_EQ(rc, 0) << name << "\n" << log.dump();
    // Any "<!--" left over is a tag without a definition or a plain HTML comment, and neither may
    // reach the browser.
    EXPECT_EQ(text.find("<!--"), std::string::npos) << name << "\n" << text;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("\n<!DOCTYPE html>", 0), 0u) << name << ": an empty line ends the headers";
    EXPECT_NE(text.find("name=viewport"), std::string::npos) << name;
  }
  EXPECT_EQ(log.count("301 "), 0u) << log.dump();
}

TEST_F(HtmlTest, ShippedLoginPageForm) {
  use_shipped();
  html_set_parm_escaped("username", "a<b");
  html_set_parm_escaped("srcip", "192.0.2.7");
  html_set_parm_escaped("fwip", "192.0.2.1");
  html_set_parm_escaped("origurl", "http://h/p?q=\"1\"");
  // The part up to the slash is 18 characters, and 62 more make 80, enough to be shortened on the
  // page.
  const std::string target = "http://192.0.2.80/" + std::string(62, 'p');  // 80 characters
  const std::string text = output_of([&] {
    return html_login_page("1-3e9", "Enter Username: ", "I", 'E', target.c_str(), "gwpasswd", "login.htm");
  });
  // Values are compared after entity decoding, so 'a<b' and the quotes in origurl prove that the
  // escaping survives the trip. The answer field has no value, and the button has no name, so a
  // browser does not post it.
  EXPECT_EQ(form_inputs(text),
            "action[hidden]='I'\n"
            "id[hidden]='1-3e9'\n"
            "prompt[hidden]='Enter Username: '\n"
            "username[hidden]='a<b'\n"
            "reflect[hidden]='text'\n"
            "origurl[hidden]='http://h/p?q=\"1\"'\n"
            "history[hidden]=''\n"
            "srcip[hidden]='192.0.2.7'\n"
            "fwip[hidden]='192.0.2.1'\n"
            "input[text]=None\n"
            "None[submit]='Continue'\n");
  // The shown address is cut to 65 characters and three dots. The page is squeezed first so that
  // the empty lines added by html_page do not get in the way.
  EXPECT_NE(squeezed(text).find("Please log in to the firewall to reach " + target.substr(0, 65) + "...\n"),
            std::string::npos)
      << text;

  const std::string password = output_of(
      [] { return html_login_page("1-3e9", "Enter Gateway Password: ", "I", 'N', "", "x", "login.htm"); });
  // Reflect option 'N' must reach the visible field as its type, not just the hidden one. With no
  // target the sentence ends after "firewall".
  EXPECT_NE(password.find("type=\"password\" id=input name=input"), std::string::npos);
  EXPECT_NE(password.find("Please log in to the firewall.\n"), std::string::npos);
}

TEST_F(HtmlTest, ShippedDefinitionsCoverEveryTagAndParameter) {
  use_shipped();
  const char* const tags[] = {
      "<!--org greeting1-->",     "<!--org greeting2-->",    "<!--title edit-->",
      "<!--title logout-->",      "<!--prompt color-->",     "<!--prompt font-->",
      "<!--input color-->",       "<!--input font-->",       "<!--title width-->",
      "<!--edit border color-->", "<!--edit title color-->", "<!--edit table color-->",
      "<!--valid color-->",       "<!--expired color-->"};
  // Appearance tags need a value, since an empty one would leave an attribute such as bgcolor
  // without its colour.
  for (const char* tag : tags) EXPECT_STRNE(html_get(tag), "") << tag;
  const char* const parms[] = {"username", "origurl",  "srcip",     "fwip",     "htmlhistory", "history",
                               "id",       "prompt",   "reflect",   "action",   "auth",        "greeting",
                               "userurl",  "redirect", "titletext", "checkbox", "usergreeting"};
  // The file itself is searched because html_get answers "" for an unknown parameter as well as
  // for an empty default. The pattern wants the tag alone on its line, which is how an empty
  // default is written.
  const std::string definitions = read_text(shipped_dir() + "/oobhtml.cf");
  for (const char* p : parms)
    EXPECT_NE(definitions.find(std::string("\n<!--parm ") + p + "-->\n"), std::string::npos) << p;
  // The templates follow the engine's rules: no HTML comment, at most one
  // parameter tag a line.
  for (const char* name : {"login.htm", "edit.htm", "redirect.htm", "help.htm", "helpedit.htm"}) {
    std::istringstream in(read_text(shipped_dir() + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
      size_t tags_on_line = 0;
      for (size_t at = line.find("<!--"); at != std::string::npos; at = line.find("<!--", at + 1)) {
        ++tags_on_line;
        // The tag runs from "<!--" to the next ">", and must stand at the start of a line in the
        // definition file to count as defined.
        const std::string tag = line.substr(at, line.find('>', at) - at + 1);
        EXPECT_NE(definitions.find("\n" + tag), std::string::npos) << name << ": " << tag;
      }
      EXPECT_LE(tags_on_line, 1u) << name << ": " << line;
    }
  }
}

}  // namespace
