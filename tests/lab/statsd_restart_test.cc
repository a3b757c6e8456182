// tavrin with the statistics daemon stand-in and the web login (the real
// nuvrad, nuvraui run as the web server runs it, sarnex) on the lab's
// topology: a conversation whose rule needs an out-of-band login passes
// after the login; the statistics daemon starts again, which forgets the
// logins and maps none of tavrin's areas; once the user has logged in again
// the next conversation passes, because tavrin announced a new area to the
// new daemon by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/nuvraui_lab.h"
#include "tests/lab/tavrin_lab.h"
#include "tests/support/system_crypt.h"

namespace {

constexpr int kStatsdPort = 4271;
constexpr const char* kPassword = "bob-pw1";

class StatsdRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = tavrin_lab_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(system_crypt(), nullptr) << "libcrypt.so.1 not found";
    lab = std::make_unique<TavrinLab>("", "7/udp ANY - echo\n");
    ASSERT_TRUE(lab->ok());
    const lab_env& env = lab->env();
    // Statistics in shared areas; the web login's daemon and mechanism.
    lab->rewrite("config.cf", "port.velmar-statsd=" + std::to_string(kStatsdPort) + "\nport.velmar-nuvrad=" +
                                  std::to_string(NUVRAD_LAB_PORT) + "\nnuvraui.auth=gwpasswd\n");
    // Echo only for a user logged in at the web login.
    env.write_config(std::string("<> 192.0.2.0&8 allow ") + LAB_SRV + " (7/udp auth=[e-pass])\n",
                     "gateway.cf");
    env.write_config(NuvradLab::user_line("bob", kPassword, "bq"), "gwpasswd");
    env.write_config("Echo 7/udp\n", "oobprotos.cf");
    namespace fs = std::filesystem;
    const fs::path html = env.config_dir() + "/nuvra/htdocs_obrix";
    fs::create_directories(html);
    for (const auto& e : fs::directory_iterator(MORVA_NUVRAUI_HTDOCS))
      fs::copy_file(e.path(), html / e.path().filename(), fs::copy_options::overwrite_existing);

    ASSERT_TRUE(lab->start_echo());
    ASSERT_TRUE(start_statsd());
    ASSERT_TRUE(lab->start_sarnex());
    ASSERT_TRUE(lab_start_daemon(MORVA_NUVRAD, {}, env.environment(), nuvrad, nullptr, LAB_START_TIMEOUT,
                                 lab->topology().enter(lab_side::fw)));
    ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): ", 30s, "nuvrad"), "") << dump();
    ASSERT_TRUE(lab->start_tavrin()) << "first status " << lab->first_status();
    ASSERT_NE(lab->wait_log("122 Daemon listening on port(s): "), "") << dump();
    ASSERT_TRUE(lab_wait_until(
        [&] { return lab->topology().admin().command("filters").find("raw=") != std::string::npos; }, 10s));
  }

  void TearDown() override {
    if (statsd.running()) statsd.stop(SIGKILL);
    if (nuvrad.running()) nuvrad.stop(SIGKILL);
  }

  // The statistics daemon stand-in in the firewall, ready once it answers.
  bool start_statsd() {
    statsd = lab_process();
    if (!statsd.start(MORVA_STATSD,
                      {"--port", std::to_string(kStatsdPort), "--test-controls", lab->env().root()},
                      lab->env().environment(), false, lab->topology().enter(lab_side::fw)))
      return false;
    return lab_wait_until([&] { return statsd_control("!ping").starts_with("!ok"); });
  }

  std::string statsd_control(const std::string& text) {
    NuvradClient c(lab->topology().ns(lab_side::fw), kStatsdPort);
    return c.ok() ? c.ask(text, 2s) : "(no socket)";
  }

  // A whole login of bob at the web login, from the client's address: the
  // edit page's answer carries the login cookie.  The last page goes to
  // *last.
  bool log_in(std::string* last) {
    const std::string fw = lab->topology().ns(lab_side::fw);
    const cgi_answer a =
        nuvraui_login([&](const cgi_request& q) { return nuvraui_run(lab->env(), fw, MORVA_NUVRAUI, q); },
                      "bob", kPassword);
    *last = a.raw;
    return !a.with("Set-Cookie: nuvra-").empty();
  }

  udp_outcome echo(int source_port) { return lab->ask(LAB_SRV, 7, "oob", 5000, source_port); }

  std::string dump() const {
    std::string out;
    for (const char* ident : {"tavrin", "sarnex", "nuvrad", "nuvraui"})
      for (const auto& l : lab->log(ident)) out += std::string(ident) + ": " + l + "\n";
    return out;
  }

  std::unique_ptr<TavrinLab> lab;
  lab_process statsd, nuvrad;
};

TEST_F(StatsdRestart, AfterTheDaemonStartsAgainANewLoginLetsTheNextConversationPass) {
  std::string page;
  EXPECT_NE(echo(41001), udp_outcome::answered) << "refused before any login\n" << dump();
  ASSERT_TRUE(log_in(&page)) << page << "\n" << dump();
  ASSERT_EQ(echo(41002), udp_outcome::answered) << dump();
  const std::string tavrin_area = "announced=" + std::to_string(lab->tavrin().pid()) + " ";
  ASSERT_NE(statsd_control("!areas").find(tavrin_area), std::string::npos) << statsd_control("!areas");

  // The daemon starts again: no logins, no areas.
  ASSERT_TRUE(WIFEXITED(statsd.stop(SIGTERM)));
  ASSERT_TRUE(start_statsd());
  ASSERT_TRUE(log_in(&page)) << page << "\n" << dump();

  // tavrin asks the daemon at each tick of its timer (10 s; every third
  // tick while the daemon does not answer) whether it still maps its areas.
  EXPECT_TRUE(
      lab_wait_until([&] { return statsd_control("!areas").find(tavrin_area) != std::string::npos; }, 90s))
      << "tavrin announced no area to the daemon that started again\n"
      << dump();
  EXPECT_NE(lab->wait_log("301 Internal warning: stats daemon has no shared statistics area of this process"),
            "")
      << dump();
  EXPECT_EQ(echo(41003), udp_outcome::answered) << dump();
  EXPECT_TRUE(lab->topology().admin().faults().empty());
}

}  // namespace
