// The web login's front end as a whole: nuvraui run as the web server runs
// it, and served by Apache to curl in a client namespace, with the real
// nuvrad (gwpasswd), sarnex, the statistics daemon stand-in and the log
// daemon stand-in in the firewall's namespace.  A whole login with its
// ticket, the protocols sarnex offers, the http ticket and the redirect,
// logging out, a failed login; the addresses only the web server sets; and
// forged or hostile form fields refused with the program's own texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/nuvraui_lab.h"
#include "tests/support/pattern.h"
#include "tests/support/system_crypt.h"

namespace {

using strings = std::vector<std::string>;

constexpr char kDisabledPage[] = "Out of band logins are disabled";
const std::string kLoginCookie = std::string("nuvra-") + UI_LAB_CLI + "-" + UI_LAB_FW;
const std::string kHttpCookie = std::string("ticket-") + UI_LAB_CLI + "-" + UI_LAB_FW;

bool has(const strings& lines, const std::string& pattern) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return pattern_match(l, pattern); });
}

class NuvrauiProgram : public ::testing::Test {
 protected:
  std::unique_ptr<NuvrauiLab> lab;

  void SetUp() override {
    const std::string why = nuvraui_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    lab = std::make_unique<NuvrauiLab>();
    ASSERT_TRUE(lab->ok());
    ASSERT_TRUE(lab->start());
    lab->statsd_new_requests();
  }

  // An edit post with the login cookie and the ticked protocols.
  cgi_answer edit(const std::string& cookies, const strings& ticked) {
    cgi_request q;
    q.method = "POST";
    q.cookies = cookies;
    std::vector<std::pair<std::string, std::string>> f = {{"action", "edit"}};
    for (const std::string& p : ticked) f.emplace_back(p, "on");
    q.body = form_encode(f);
    return lab->cgi(q);
  }

  cgi_answer logout(const std::string& cookies) {
    cgi_request q;
    q.method = "POST";
    q.cookies = cookies;
    q.body = "action=logout";
    return lab->cgi(q);
  }

  // An answer through Apache, headers and body, as curl -i shows it.
  cgi_answer web(int port, const strings& args) {
    strings a = {"-i"};
    a.insert(a.end(), args.begin(), args.end());
    if (std::none_of(args.begin(), args.end(), [](const std::string& s) { return s.starts_with("http://"); }))
      a.push_back("http://" + std::string(UI_LAB_FW) + ":" + std::to_string(port) + "/login");
    return cgi_split(lab->curl(a));
  }

  void start_apache() {
    std::string why;
    ASSERT_TRUE(lab->start_apache(&why)) << why;
  }
};

// The whole story of one user: the user is the one nuvrad authenticated,
// whatever the form posted; the edit page offers what sarnex allows; a
// ticked protocol and the http ticket reach the statistics daemon; logging
// out ends them all, and only with a valid ticket.
TEST_F(NuvrauiProgram, LoginEditAndLogout) {
  const cgi_answer in = lab->login("bob", UI_LAB_BOB_PW, "", "", "alice");
  const std::string ticket = NuvrauiLab::cookie_value(in, kLoginCookie);
  ASSERT_FALSE(ticket.empty()) << in.raw;
  EXPECT_NE(in.body.find("Telnet (telnet)"), std::string::npos) << in.body;
  EXPECT_NE(in.body.find("Web (http)"), std::string::npos);
  EXPECT_EQ(in.body.find("smtp"), std::string::npos);
  strings sent = lab->statsd_new_requests();
  EXPECT_TRUE(has(sent, "N bob 192.0.2.2 nuvra*")) << testing::PrintToString(sent);
  EXPECT_FALSE(has(sent, "*alice*"));
  EXPECT_FALSE(lab->wait_log("120 nuvra Info: user 'bob' login success using gwpasswd").empty());
  // The login page's own fields came back whole, without a notice of a cut.
  EXPECT_EQ(lab->log_with("Truncating long input"), strings{});

  const std::string cookies = kLoginCookie + "=" + ticket;
  const cgi_answer telnet = edit(cookies, {"telnet"});
  EXPECT_TRUE(has(lab->statsd_new_requests(), "N bob 192.0.2.2 telnet*"));
  EXPECT_NE(telnet.body.find("name=\"telnet\" checked"), std::string::npos) << telnet.body;

  const cgi_answer web_on = edit(cookies, {"telnet", "http"});
  const std::string http = NuvrauiLab::cookie_value(web_on, kHttpCookie);
  ASSERT_FALSE(http.empty()) << web_on.raw;
  EXPECT_TRUE(has(lab->statsd_new_requests(), "D http " + http));

  // Another client's logout with a stale or forged ticket ends nothing.
  for (const std::string& forged : {kLoginCookie + "=0-0-0", kHttpCookie + "=" + http + "x"}) {
    const cgi_answer refused = logout(forged);
    EXPECT_NE(refused.body.find(kDisabledPage), std::string::npos) << refused.raw;
    EXPECT_EQ(refused.with("Set-Cookie: "),
              strings{"Set-Cookie: " + forged.substr(0, forged.find('=') + 1) + "; path=/"});
    const strings none = lab->statsd_new_requests();
    EXPECT_FALSE(has(none, "R *") || has(none, "S *")) << testing::PrintToString(none);
  }

  const cgi_answer out = logout(cookies + "; " + kHttpCookie + "=" + http);
  EXPECT_NE(out.body.find("User bob logged out"), std::string::npos) << out.raw;
  EXPECT_EQ(out.with("Set-Cookie: "), (strings{"Set-Cookie: " + kHttpCookie + "=; path=/",
                                               "Set-Cookie: " + kLoginCookie + "=; path=/"}));
  sent = lab->statsd_new_requests();
  for (const std::string& p : {"S " + http, "S " + ticket, std::string("R bob 192.0.2.2 telnet"),
                               std::string("R bob 192.0.2.2 nuvra")})
    EXPECT_TRUE(has(sent, p + "*")) << p << " in " << testing::PrintToString(sent);

  // The ended ticket no longer logs anyone out.
  EXPECT_NE(logout(cookies).body.find(kDisabledPage), std::string::npos);
  EXPECT_FALSE(has(lab->statsd_new_requests(), "R *"));
}

// With a target address the login ends in a redirect there, the http
// ticket put in front of the address's own query; a wrong password ends
// in the failed page with its row.
TEST_F(NuvrauiProgram, RedirectAndFailedLogin) {
  const cgi_answer to = lab->login("bob", UI_LAB_BOB_PW, std::string(UI_LAB_LANDING) + "/p?x=1");
  const std::string http = NuvrauiLab::cookie_value(to, kHttpCookie);
  ASSERT_FALSE(http.empty()) << to.raw;
  EXPECT_EQ(to.with("Location: "),
            strings{"Location: " + std::string(UI_LAB_LANDING) + "/p?" + kHttpCookie + "=" + http + "&x=1"});
  EXPECT_TRUE(has(lab->statsd_new_requests(), "D http " + http));

  const cgi_answer failed = lab->login("bob", "not-bobs");
  EXPECT_NE(failed.body.find("Login Failed"), std::string::npos) << failed.raw;
  EXPECT_TRUE(failed.with("Set-Cookie: ").empty());
  EXPECT_FALSE(
      lab->wait_log("313 Warning: user bob from host 192.0.2.2 gave bad authentication using gwpasswd")
          .empty());
  EXPECT_EQ(lab->log_text().find("not-bobs"), std::string::npos);
}

// A user given an assigned password and a line with room to grow: the
// first login through the web server asks for a new password; one of more
// than 8 characters is stored in the long form over the old line, which
// keeps its length, with today as the last change, and the dialogue ends
// on the failed page.  The next login takes the new password whole.  A line
// without room stays as it was, with the 457 line.
TEST_F(NuvrauiProgram, AnAssignedPasswordIsChangedAtTheFirstWebLogin) {
  const std::string bob = "bob:" + system_crypt_text("bob-first", "Qz") + ":100:10:bob:::90::::xxxxxxxx";
  const std::string carol = "carol:" + system_crypt_text("carol-01", "c7") + ":102:10:carol:::90";
  const std::string gwpasswd = lab->env.config_dir() + "/gwpasswd";
  lab->env.write_config(bob + "\n" + carol + "\n", "gwpasswd");
  ASSERT_NO_FATAL_FAILURE(start_apache());

  const long first_day = time(nullptr) / 86400;
  strings prompts;
  const cgi_answer changed =
      lab->web_dialogue({"bob", "bob-first", "bob-long-pw-9", "bob-long-pw-9"}, &prompts);
  const long last_day = time(nullptr) / 86400;
  EXPECT_EQ(prompts, (strings{"Enter Username: ", "Enter Gateway Password: ",
                              "You must change your assigned password now.<br>Enter New Password: ",
                              "Re-enter New Password (for verification): "}));
  EXPECT_NE(changed.body.find("Login Failed"), std::string::npos) << changed.raw;
  EXPECT_TRUE(changed.with("Set-Cookie: ").empty());

  strings lines = lab_read_lines(gwpasswd);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_GT(lines[0].size(), 17u) << lines[0];
  const std::string hash = lines[0].substr(4, 13);
  EXPECT_TRUE(hash[0] == '@' &&
              hash.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 1) ==
                  std::string::npos)
      << lines[0];
  const std::string rest = lines[0].substr(17);
  EXPECT_TRUE(rest == ":100:10:bob:" + std::to_string(first_day) + "::90::::xxx" ||
              rest == ":100:10:bob:" + std::to_string(last_day) + "::90::::xxx")
      << lines[0];
  EXPECT_EQ(lines[0].size(), bob.size());

  const cgi_answer in = lab->web_login("bob", "bob-long-pw-9");
  EXPECT_NE(in.body.find("Protocol enable status for user bob"), std::string::npos) << in.raw;
  // Every character counts now: the first 8 alone are refused.
  EXPECT_NE(lab->web_login("bob", "bob-long").body.find("Login Failed"), std::string::npos);

  const cgi_answer no_room =
      lab->web_dialogue({"carol", "carol-01", "carol-long-pw-9", "carol-long-pw-9"}, nullptr);
  EXPECT_NE(no_room.body.find("Login Failed"), std::string::npos) << no_room.raw;
  EXPECT_FALSE(
      lab->wait_log("457 gwpasswd Error: The new password of user 'carol' could not be stored in " + gwpasswd,
                    "nuvrad")
          .empty());
  lines = lab_read_lines(gwpasswd);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], carol);
}

// Through Apache: the client's address and the firewall's come from the
// server, never from the client's own headers; each variant host shows one
// way the server may say it.
TEST_F(NuvrauiProgram, AddressesComeFromTheWebServer) {
  ASSERT_NO_FATAL_FAILURE(start_apache());
  struct {
    int port;
    strings args;
    const char* expect;  // a fragment of the body
  } cases[] = {
      {UI_LAB_HTTP_PORT,
       {"-H", "X-Client-Address: 203.0.113.9", "-H", "X-Client-Address-Qual: @203.0.113.1"},
       "name=srcip value=\"192.0.2.2\""},
      {UI_LAB_HTTP_PORT, {"-H", "X-Client-Address: 203.0.113.9"}, "name=fwip value=\"192.0.2.1\""},
      {UI_LAB_HTTP_APACHE_QUAL, {}, "name=fwip value=\"192.0.2.1\""},
      {UI_LAB_HTTP_REMOTE_ADDR, {"-H", "X-Client-Address: 203.0.113.9"}, "name=srcip value=\"192.0.2.2\""},
      {UI_LAB_HTTP_NO_QUAL, {}, kDisabledPage},
  };
  for (const auto& c : cases) {
    const cgi_answer a = web(c.port, c.args);
    EXPECT_NE(a.body.find(c.expect), std::string::npos) << c.port << ": " << a.raw;
    EXPECT_EQ(a.raw.find("203.0.113"), std::string::npos) << c.port;
  }
  EXPECT_FALSE(
      lab->wait_log("301 Internal warning: get_interface_ip_qual failed reason: no interface").empty());
  EXPECT_EQ(lab->log_text().find("203.0.113"), std::string::npos);
}

// Hostile posts, as a page elsewhere could make a browser send them: each
// is refused with the disabled page or shown escaped; no markup of the
// post reaches the page and no header is added.
TEST_F(NuvrauiProgram, HostileFieldsAreRefusedOrEscaped) {
  ASSERT_NO_FATAL_FAILURE(start_apache());
  struct {
    std::string body;
    const char* page;  // a fragment of the answer's body
    const char* log;   // a record nuvraui makes, or ""
  } cases[] = {
      {"action=&history=%3Cscript%3Ewindow.pwned%3D1%3C%2Fscript%3E", "Enter Username: ", ""},
      {"action=&fwip=%22%3E%3Csvg+onload%3Dalert(1)%3E", kDisabledPage,
       "301 Internal warning: Refusing a firewall address that is not a dotted IPv4 address from host "
       "192.0.2.2"},
      {"action=&origurl=http%3A%2F%2F192.0.2.2:8081%2F%0d%0aX-Injected%3A+1", kDisabledPage,
       "301 Internal warning: Refusing a target url with control characters from host 192.0.2.2"},
      {"action=I&prompt=Enter+Username%3A+&input=bob+staff&id=1-1", kDisabledPage,
       "301 Internal warning: Refusing a user name with white space or control characters from host "
       "192.0.2.2"},
      {"action=I&username=bob%0d%0aX-Injected%3A+1&id=1-1", kDisabledPage,
       "301 Internal warning: Refusing a user name with white space or control characters from host "
       "192.0.2.2"},
  };
  for (const auto& c : cases) {
    const cgi_answer a = web(UI_LAB_HTTP_PORT, {"--data-raw", c.body});
    EXPECT_NE(a.body.find(c.page), std::string::npos) << c.body << ": " << a.raw;
    for (const char* markup : {"<script", "<svg", "X-Injected"})
      EXPECT_EQ(a.raw.find(markup), std::string::npos) << c.body << ": " << a.raw;
    EXPECT_EQ(a.with("Location"), strings{}) << c.body;
    if (*c.log) {
      EXPECT_FALSE(lab->wait_log(c.log).empty()) << c.log;
    }
  }
  EXPECT_TRUE(lab->statsd_new_requests().empty());
}

// From the client network, without an account: 240 first visits from one
// address took every one of nuvrad's 230 dialogues, and every login failed
// until they timed out.  One address now holds at most its share; the
// visits still each get a login page, and another client logs in.
TEST_F(NuvrauiProgram, AFloodOfVisitsFromOneAddressLeavesLoginsToOthers) {
  ASSERT_NO_FATAL_FAILURE(start_apache());
  ASSERT_TRUE(lab->cli.add_address("uicli0", "192.0.2.3/24"));
  int status = -1;
  const auto began = std::chrono::steady_clock::now();
  const std::string pages = lab->curl(
      {"--no-progress-meter", "--interface", "192.0.2.3", "-Z", "--parallel-max", "8",
       "http://" + std::string(UI_LAB_FW) + ":" + std::to_string(UI_LAB_HTTP_PORT) + "/login?visit=[1-240]"},
      &status);
  EXPECT_EQ(status, 0);
  const std::string prompt_field = "name=prompt value=\"Enter Username: \"";
  size_t login_pages = 0;
  for (size_t at = pages.find(prompt_field); at != std::string::npos; at = pages.find(prompt_field, at + 1))
    ++login_pages;
  EXPECT_EQ(login_pages, 240u) << "visits without a login page";
  EXPECT_EQ(pages.find("Logins are disabled"), std::string::npos);

  // bob, from the other address, logs in through the same server.
  const cgi_answer a = lab->web_login("bob", UI_LAB_BOB_PW);
  EXPECT_NE(a.body.find("Protocol enable status for user bob"), std::string::npos) << a.raw;
  // The ended dialogues are noticed once a minute, not once each.
  const size_t notices =
      lab->log_with("238 nuvrad Notice: Address 192.0.2.3 holds 8 login dialogues", "nuvrad").size();
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(notices, 1u);
  EXPECT_LE(notices, static_cast<size_t>(minutes.count()) + 1);
}

// From the client network, without an account: 40 addresses visiting the
// login page 8 times each, as many as one address may hold, filled all 230
// of nuvrad's places, and bob's logins from elsewhere all failed ("Too many
// auth sessions") until they timed out.  A full table now makes room at
// the address that holds the most; only a request that names no client
// address is refused there.  The visits are sent as the front end sends
// them (its "N" with the client's address), at once: through the web
// server a loaded machine could take longer than the daemon keeps an idle
// dialogue.
TEST_F(NuvrauiProgram, FortyAddressesTogetherLeaveLoginsToOthers) {
  ASSERT_NO_FATAL_FAILURE(start_apache());
  NuvradClient front(lab->fw, NUVRAD_LAB_PORT);
  ASSERT_TRUE(front.ok());
  for (int visit = 0; visit < 8; ++visit)
    for (int a = 0; a < 40; ++a) {
      char request[64];
      snprintf(request, sizeof request, "new-%x N gwpasswd 192.0.2.%d", visit * 40 + a, 10 + a);
      const std::string reply = front.ask(request);
      ASSERT_TRUE(pattern_match(reply, "@-@ @ E Enter Username: ")) << request << ": " << reply;
    }

  EXPECT_TRUE(lab->log_with("Too many auth sessions", "nuvrad").empty());
  // The table is full: a request without the client's address, as a front
  // end that does not send it makes, is refused as it always was.
  EXPECT_EQ(front.ask("new-1 N gwpasswd"), "fatal F Insufficient resources to start new session");
  EXPECT_NE(lab->wait_log("301 Internal warning: Too many auth sessions to start a new one", "nuvrad"), "");

  // bob, from the client's own address, logs in through the same server.
  const cgi_answer a = lab->web_login("bob", UI_LAB_BOB_PW);
  EXPECT_NE(a.body.find("Protocol enable status for user bob"), std::string::npos) << a.raw;
  const strings nuvrad = lab->log("nuvrad");
  EXPECT_TRUE(
      has(nuvrad, "238 nuvrad Notice: Address 192.0.2.# holds # login dialogues: its oldest one was ended"))
      << testing::PrintToString(nuvrad);
  EXPECT_EQ(lab->log_with("Too many auth sessions", "nuvrad").size(), 1u)
      << "only the request without an address";
}

// The log daemon is down: nuvraui, run by Apache as www-data, cannot write
// the shared log file either, so its records go to standard error, which
// Apache keeps in its error log, whole and in the log file's own form, and
// for root alone, as the log file is.
TEST_F(NuvrauiProgram, WithTheLogDaemonDownRecordsGoToTheWebServersErrorLog) {
  ASSERT_NO_FATAL_FAILURE(start_apache());
  ASSERT_NE(lab->stop_quorlind(), -1);
  const cgi_answer a = web(UI_LAB_HTTP_PORT, {"--data-raw", "action=C"});
  EXPECT_NE(a.body.find("Logins are disabled"), std::string::npos) << a.raw;
  const std::string line =
      lab_wait_for_line({lab->apache_dir() + "/error.log"}, "]: 401 Internal error: nuvraui bad action C ");
  ASSERT_NE(line, "") << "not in Apache's error log";
  EXPECT_TRUE(
      pattern_match(line, "* ??? ?? ##:##:##.### * nuvraui[#]: 401 Internal error: nuvraui bad action C #*"))
      << line;
  EXPECT_EQ(lab->log_text().find("nuvraui bad action"), std::string::npos) << "the log file is root's";
  for (const char* name : {"/error.log", "/access.log"}) {
    struct stat st;
    ASSERT_EQ(stat((lab->apache_dir() + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(st.st_uid, 0u) << name;
  }
}

}  // namespace
