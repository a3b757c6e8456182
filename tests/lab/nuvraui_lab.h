// The web login in a lab of its own: a firewall namespace (192.0.2.1) and
// a client namespace (192.0.2.2) joined by a veth pair.  In the firewall run
// the log daemon stand-in, the statistics daemon stand-in, nuvrad, sarnex
// and, when a test asks, Apache serving nuvraui as a CGI program at
// http://192.0.2.1:8080/login under a configuration generated here.  In the
// client run curl, the browser, and a landing web server for target
// addresses (http://192.0.2.2:8081/, which also serves the pages of the
// injection probes).
//
// nuvraui can also be run directly, with the variables the web server would
// set, for the exact bytes of its answers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/lab/lab.h"
#include "tests/lab/netns.h"

constexpr const char* UI_LAB_FW = "192.0.2.1";
constexpr const char* UI_LAB_CLI = "192.0.2.2";
constexpr int UI_LAB_HTTP_PORT = 8080;
// Variant hosts of the web server: only APACHE_X_CLIENT_ADDRESS_QUAL set;
// no qualifier (APACHE_MOD_GETIFENV_ERROR "no interface"); no
// HTTP_X_CLIENT_ADDRESS (REMOTE_ADDR only).
constexpr int UI_LAB_HTTP_APACHE_QUAL = 8081;
constexpr int UI_LAB_HTTP_NO_QUAL = 8082;
constexpr int UI_LAB_HTTP_REMOTE_ADDR = 8083;
// A trivial CGI program on the main host, for the benchmark's baseline.
constexpr const char* UI_LAB_TRIVIAL_PATH = "/trivial";
constexpr const char* UI_LAB_LANDING = "http://192.0.2.2:8081";

// Users of gwpasswd and their passwords.
constexpr const char* UI_LAB_BOB_PW = "bob-pw1";
constexpr const char* UI_LAB_ALICE_PW = "alice-pw1";

// One CGI answer, split: the header lines (without line ends) and the body.
struct cgi_answer {
  std::vector<std::string> headers;
  std::string body;
  std::string raw;
  // The header lines that begin with the prefix ("Set-Cookie: ").
  std::vector<std::string> with(const std::string& prefix) const;
  // The value of a form field on the page (<input ... name=N value="V">),
  // or "" when none.
  std::string field(const std::string& name) const;
};
cgi_answer cgi_split(const std::string& raw);

// A request as the web server hands it to nuvraui.
struct cgi_request {
  std::string method = "GET";
  std::string query;  // QUERY_STRING
  std::string body;   // a POST's urlencoded body
  std::string cookies;
  // The variables the web server sets; an empty text leaves one unset.
  std::string client = UI_LAB_CLI;
  std::string qualifier = std::string("@") + UI_LAB_FW;
  std::vector<std::string> extra_env;
  // The user (and that user's groups) the program runs as, as the web
  // server runs it; "" runs it as this process.
  std::string user;
};

// "a=1&b=2" from pairs, each value urlencoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// nuvraui (the program at path) run directly in the named network namespace
// on a lab tree, as the web server would run it.
cgi_answer nuvraui_run(const lab_env& env, const std::string& ns, const std::string& path,
                       const cgi_request& request);

// A dialogue by direct runs (through run), from the empty action: each
// text of typed answers the prompt of the page before it, as long as a
// page asks.  The last answer; the prompts answered, in order, in prompts
// when given.  The posted user name is that of the form, the user the one
// typed at the prompt.
cgi_answer nuvraui_dialogue(const std::function<cgi_answer(const cgi_request&)>& run,
                            const std::vector<std::string>& typed,
                            std::vector<std::string>* prompts = nullptr, const std::string& origurl = "",
                            const std::string& cookies = "", const std::string& posted_username = "");

// A whole gwpasswd login by direct runs (through run), from the empty
// action to nuvrad's "S": the last answer.  The posted user name is that of
// the form, the user the one typed at the prompt.
cgi_answer nuvraui_login(const std::function<cgi_answer(const cgi_request&)>& run, const std::string& user,
                         const std::string& password, const std::string& origurl = "",
                         const std::string& cookies = "", const std::string& posted_username = "");

class NuvrauiLab {
 public:
  NuvrauiLab();
  ~NuvrauiLab();
  NuvrauiLab(const NuvrauiLab&) = delete;
  NuvrauiLab& operator=(const NuvrauiLab&) = delete;

  lab_env env;
  lab_netns fw, cli;

  bool ok() const { return ok_; }
  // config.cf: the lab's keys (verbose logging unless told) and the extra
  // lines.
  void config(const std::string& extra = "", bool verbose = true) const;

  // The statistics daemon stand-in, nuvrad and sarnex in the firewall.
  bool start();
  // Apache in the firewall; its error log when it did not come up.
  bool start_apache(std::string* why = nullptr);
  // The landing server in the client namespace.
  bool start_landing();
  void stop_nuvrad();
  // Kills sarnex (SIGKILL) and starts it again, without giving its new
  // socket to anyone: true once the new copy serves.
  bool restart_sarnex();
  // Stops the log daemon stand-in and starts it again: true once it is
  // ready.
  bool restart_quorlind();
  // Stops the log daemon stand-in; its wait status.  The log file and its
  // semaphore set stay, and so does its socket file, with nobody listening.
  int stop_quorlind();

  // nuvraui run directly in the firewall namespace, as the web server would.
  cgi_answer cgi(const cgi_request& request) const;

  // curl in the client namespace with the arguments; the whole answer
  // (headers with -i) and its exit status.
  std::string curl(const std::vector<std::string>& args, int* status = nullptr) const;

  // The statistics daemon stand-in: a control datagram's answer, and the
  // commands it received since the last call (each "!requests" forgets
  // nothing, so the harness keeps its place).
  std::string statsd(const std::string& control) const;
  std::vector<std::string> statsd_new_requests();

  // Log records (after "<ident>[pid]: ") of a program.
  std::vector<std::string> log(const std::string& ident = "nuvraui") const;
  std::vector<std::string> log_with(const std::string& fragment, const std::string& ident = "nuvraui") const;
  std::string wait_log(const std::string& fragment, const std::string& ident = "nuvraui",
                       std::chrono::milliseconds timeout = 10s) const;
  std::string log_text() const;

  // A whole gwpasswd login by direct CGI runs, from the empty action to
  // nuvrad's "S": the last answer.  The posted user name is that of the
  // form, the user the one typed at the prompt.
  cgi_answer login(const std::string& user, const std::string& password, const std::string& origurl = "",
                   const std::string& cookies = "", const std::string& posted_username = "");

  // The same login through Apache on the firewall's web port, from the
  // client namespace, as a browser walks it: the last page.
  cgi_answer web_login(const std::string& user, const std::string& password) const;
  // A dialogue of any length the same way (see nuvraui_dialogue).
  cgi_answer web_dialogue(const std::vector<std::string>& typed,
                          std::vector<std::string>* prompts = nullptr) const;

  // The ticket text of a "Set-Cookie: <name>=<ticket>; path=/" line among
  // the answer's headers ("" when none).
  static std::string cookie_value(const cgi_answer& a, const std::string& name);

  std::string apache_dir() const { return env.root() + "/apache"; }
  // What the landing server serves.
  std::string landing_dir() const { return env.root() + "/landing"; }
  std::string program() const { return env.bin_dir() + "/nuvraui"; }

 private:
  bool ok_ = false;
  std::unique_ptr<lab_veth> veth_;
  std::unique_ptr<lab_quorlind> quorlind_;
  lab_process statsd_, nuvrad_, sarnex_, apache_, landing_;
  size_t requests_seen_ = 0;
};

// Why the web login's lab cannot run here ("" when it can).
std::string nuvraui_lab_unavailable(bool with_browser = false);

// The browser driver's folder (tests/browser).
std::string nuvraui_browser_dir();
