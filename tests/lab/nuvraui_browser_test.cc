// The web login in headless chromium (tests/browser/login.py, driven by
// chromedriver through Selenium) against the lab's Apache, nuvraui, nuvrad,
// sarnex and the statistics daemon stand-in: the browser's side of each
// step, then what the daemons were told.  Screenshots of the login and edit pages are
// kept in the build tree (tests/lab/artifacts).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/nuvraui_lab.h"
#include "tests/support/pattern.h"
#include "tests/support/system_crypt.h"

namespace {

using strings = std::vector<std::string>;

bool has(const strings& lines, const std::string& pattern) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return pattern_match(l, pattern); });
}

// A page elsewhere that posts its fields to the login as soon as it loads.
// Each value is written already HTML-escaped; a textarea keeps line ends.
std::string probe_page(const std::string& url, const strings& inputs, const std::string& textarea = "") {
  std::string page = "<!DOCTYPE html><html><body><form method=post action=\"" + url + "\">\n";
  for (const std::string& i : inputs) page += "<input type=hidden " + i + ">\n";
  if (!textarea.empty()) page += textarea + "\n";
  return page + "</form><script>document.forms[0].submit()</script></body></html>\n";
}

TEST(NuvrauiBrowser, LoginEditLogoutAndProbes) {
  const std::string why = nuvraui_lab_unavailable(true);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
  NuvrauiLab lab;
  ASSERT_TRUE(lab.ok());
  ASSERT_TRUE(lab.start());
  std::string apache_failure;
  ASSERT_TRUE(lab.start_apache(&apache_failure)) << apache_failure;

  const std::string url =
      "http://" + std::string(UI_LAB_FW) + ":" + std::to_string(UI_LAB_HTTP_PORT) + "/login";
  const struct {
    const char* name;
    std::string page;
  } probes[] = {
      {"history", probe_page(url, {"name=action value=\"\"",
                                   "name=history value=\"&lt;script&gt;window.pwned=1&lt;/script&gt;\""})},
      {"fwip", probe_page(url, {"name=action value=\"\"",
                                "name=fwip value=\"&quot;&gt;&lt;svg onload=window.pwned=1&gt;\""})},
      {"origurl", probe_page(url, {"name=action value=\"\""},
                             "<textarea name=origurl>http://192.0.2.2:8081/\r\nX-Injected: "
                             "&lt;script&gt;window.pwned=1&lt;/script&gt;</textarea>")},
      {"username",
       probe_page(
           url, {"name=action value=\"I\"", "name=id value=\"1-1\"", "name=prompt value=\"Enter Username: \"",
                 "name=input value=\"bob&lt;script&gt;window.pwned=1&lt;/script&gt; staff\""})},
  };
  for (const auto& p : probes) {
    std::ofstream f(lab.landing_dir() + "/probe-" + p.name + ".html");
    f << p.page;
  }
  ASSERT_TRUE(lab.start_landing());
  lab.statsd_new_requests();

  const std::string artifacts = MORVA_LAB_ARTIFACTS;
  std::filesystem::create_directories(artifacts);
  const std::string home = lab.env.root() + "/home";
  mkdir(home.c_str(), 0700);
  int status = -1;
  const std::string out =
      lab_output({"ip", "netns", "exec", lab.cli.name(), "env", "HOME=" + home, "timeout", "240",
                  "/usr/bin/python3", nuvraui_browser_dir() + "/login.py", url, UI_LAB_LANDING, artifacts,
                  lab.env.root() + "/profile", "bob", UI_LAB_BOB_PW},
                 &status);
  std::string served;
  for (const std::string& l : lab_read_lines(lab.apache_dir() + "/access.log")) served += l + "\n";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << "Apache served:\n" << served;
  strings lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const char* step :
       {"login page", "edit page", "login cookie", "telnet enabled", "edit page again", "http ticket",
        "logged out", "cookies emptied", "redirect", "failed row", "forged address", "probe history",
        "probe fwip", "probe origurl", "probe username"})
    EXPECT_TRUE(has(lines, std::string("ok ") + step)) << step << "\n" << out;
  for (const char* shot : {"login.png", "edit.png"})
    EXPECT_GT(std::filesystem::file_size(artifacts + "/" + shot), 0u) << shot;

  // What the statistics daemon was told, in order: the login, telnet, the
  // http ticket, and at the logout the tickets ended and both disabled.
  std::string ticket;
  for (const std::string& l : lines)
    if (l.starts_with("ticket ")) ticket = l.substr(7);
  ASSERT_FALSE(ticket.empty()) << out;
  const strings sent = lab.statsd_new_requests();
  strings wanted = {"N bob 192.0.2.2 nuvra*", "N bob 192.0.2.2 telnet*", "D http " + ticket, "S " + ticket,
                    "R bob 192.0.2.2 telnet", "R bob 192.0.2.2 nuvra"};
  auto at = sent.begin();
  for (const std::string& w : wanted) {
    at = std::find_if(at, sent.end(), [&](const std::string& l) { return pattern_match(l, "*" + w); });
    EXPECT_NE(at, sent.end()) << w << " in order in " << testing::PrintToString(sent);
    if (at == sent.end()) break;
  }
  EXPECT_FALSE(lab.wait_log("120 nuvra Info: user 'bob' login success using gwpasswd").empty());
  EXPECT_FALSE(lab.wait_log("313 Warning: user bob from host 192.0.2.2 gave bad authentication").empty());
  EXPECT_FALSE(lab.wait_log("301 Internal warning: Refusing a target url with control characters").empty());
  EXPECT_EQ(lab.log_text().find(UI_LAB_BOB_PW), std::string::npos);
}

}  // namespace
