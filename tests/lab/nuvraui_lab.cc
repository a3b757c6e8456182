#include "tests/lab/nuvraui_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/lab/nuvrad_lab.h"

namespace {

constexpr int kStatsdPort = 4271;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
}

// A file that cannot be opened reads as empty text, so callers that poll a log need no separate
// test for its existence.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A virtual host of the web server on the firewall's address: the client
// headers that could forge the address are dropped before anything reads
// them; what the host sets for the program is its own.
std::string virtual_host(int port, const std::string& variables) {
  // The variables must be whole configuration lines ending in a newline, since the closing tag
  // follows them directly.
  return "Listen " + std::string(UI_LAB_FW) + ":" + std::to_string(port) + "\n<VirtualHost " + UI_LAB_FW +
         ":" + std::to_string(port) + ">\nServerName " + UI_LAB_FW + "\n" + variables + "</VirtualHost>\n";
}

// Percent-encodes one byte: '&' is 0x26, so the high half gives 2, the low half 6, and the result
// is "%26". The cast to unsigned keeps bytes above 127 from becoming negative indexes into the
// digits.
std::string hex(char c) {
  static const char digits[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  return std::string("%") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

// Matches from the start of the header line and by exact case, and keeps repeats in order, as an
// answer may set several cookies.
std::vector<std::string> cgi_answer::with(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& h : headers)
    if (h.starts_with(prefix)) out.push_back(h);
  return out;
}

// Finds a form field by its literal spelling, name=id value="1-1", and returns 1-1. The attributes
// must stand in that order with the name unquoted. HTML entities are returned as written, and a
// missing field gives the same empty string as an empty one.
std::string cgi_answer::field(const std::string& name) const {
  const std::string key = "name=" + name + " value=\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  const size_t end = body.find('"', at);
  return end == std::string::npos ? "" : body.substr(at, end - at);
}

// Splits an answer at its first blank line. "A: 1\r\n\r\nhi" gives the header "A: 1" and the body
// "hi"; without a blank line everything counts as headers and the body stays empty.
cgi_answer cgi_split(const std::string& raw) {
  cgi_answer a;
  a.raw = raw;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(at, end - at);
    // When the last line has no newline, this puts the position one past the end of the text.
    at = end + 1;
    // Programs may end header lines with a bare newline, while HTTP uses CR LF; dropping the CR
    // lets both end the headers at the same blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    a.headers.push_back(line);
  }
  // The test is needed because substr() throws when its start lies beyond the end, which the step
  // above can cause.
  a.body = at < raw.size() ? raw.substr(at) : "";
  return a;
}

// Encodes values but not names, so names must be plain. A space becomes %20, not a plus sign:
// {"action", "I"}, {"input", "a b"} gives action=I&input=a%20b.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + "=";
    for (const char c : value)
      out += isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ? std::string(1, c)
                                                                                        : hex(c);
  }
  return out;
}

// Returns early when a piece of the network or the log daemon fails, leaving the later files
// unwritten; callers learn of it through ok_, which start() tests first.
NuvrauiLab::NuvrauiLab() {
  lab_netns_sweep();
  if (!fw.ok() || !cli.ok()) return;
  veth_ = std::make_unique<lab_veth>(&fw, "uifw0", &cli, "uicli0");
  // Both ends get a /24 address, so with addresses from one network they reach each other without
  // a route.
  if (!veth_->ok() || !fw.add_address("uifw0", std::string(UI_LAB_FW) + "/24") ||
      !cli.add_address("uicli0", std::string(UI_LAB_CLI) + "/24"))
    return;
  quorlind_ = std::make_unique<lab_quorlind>(env);
  if (!quorlind_->ready()) return;
  // The web server's program runs as www-data: it sends its records to the
  // log daemon's socket, reached through that group, never through rights
  // for every local user.
  lab_share_with_web_server(env.config_dir() + "/morvalog.socket");
  // Links instead of copies: the lab runs the binaries of the build under the names expected in
  // its own bin folder.
  symlink(MORVA_VPN, (env.bin_dir() + "/vpn").c_str());
  symlink(MORVA_VIDIDEVAD, (env.bin_dir() + "/vididevad").c_str());
  symlink(MORVA_NUVRAUI, program().c_str());
  mkdir(landing_dir().c_str(), 0755);

  namespace fs = std::filesystem;
  const fs::path html = env.config_dir() + "/nuvra/htdocs_obrix";
  // The folder must exist first, as copy_file() does not create parents.
  fs::create_directories(html);
  for (const auto& e : fs::directory_iterator(MORVA_NUVRAUI_HTDOCS))
    fs::copy_file(e.path(), html / e.path().filename(), fs::copy_options::overwrite_existing);
  env.write_config("Telnet telnet\nFTP ftp\nWeb http\n", "oobprotos.cf");
  env.write_config(
      NuvradLab::user_line("bob", UI_LAB_BOB_PW, "bq") + NuvradLab::user_line("alice", UI_LAB_ALICE_PW, "aq"),
      "gwpasswd");
  // Telnet, ftp and the web need an out-of-band login from the client;
  // smtp needs none and is never offered.
  env.write_config(std::string(UI_LAB_CLI) + " allow 198.51.100.2 (telnet ftp http auth=[e-pass])\n" +
                       UI_LAB_CLI + " allow 198.51.100.2 (smtp noauth)\n",
                   "gateway.cf");
  // Writes the port and login settings before a daemon starts; a test may call config() again with
  // its own lines before start().
  config();
  ok_ = true;
}

NuvrauiLab::~NuvrauiLab() {
  for (lab_process* p : {&apache_, &landing_, &sarnex_, &nuvrad_, &statsd_})
    if (p->running()) p->stop(p == &apache_ ? SIGTERM : SIGKILL);
}

// The extra text comes last, after a newline, and has to consist of whole key=value lines.
void NuvrauiLab::config(const std::string& extra, bool verbose) const {
  env.write_config("port.velmar-nuvrad=" + std::to_string(NUVRAD_LAB_PORT) + "\nport.velmar-statsd=" +
                   std::to_string(kStatsdPort) + "\nnuvraui.verbose_logging=" + (verbose ? "true" : "false") +
                   "\nnuvraui.auth=gwpasswd\n" + extra);
}

bool NuvrauiLab::start() {
  if (!ok_) return false;
  const std::string controls = env.root() + "/statsd";
  mkdir(controls.c_str(), 0700);
  if (!statsd_.start(
          MORVA_STATSD,
          {"--port", std::to_string(kStatsdPort), "--collect-ms", "0", "--test-controls", controls},
          env.environment(), false, netns_enter(fw)) ||
      !lab_wait_until([this] { return statsd("!ping").starts_with("!ok"); }))
    return false;
  // An empty string from wait_log() means the line did not come in time, and counts as a failed
  // start.
  if (!lab_start_daemon(MORVA_NUVRAD, {}, env.environment(), nuvrad_, nullptr, LAB_START_TIMEOUT,
                        netns_enter(fw)) ||
      wait_log("122 Daemon listening on port(s): ", "nuvrad").empty())
    return false;
  if (!lab_start_daemon(MORVA_SARNEX, {}, env.environment(), sarnex_, nullptr, LAB_START_TIMEOUT,
                        netns_enter(fw)))
    return false;
  // The socket has to exist before access to it can be given to the web server's user, hence the
  // wait between the start and the sharing.
  const std::string sock = env.config_dir() + "/sarnsock";
  if (!lab_wait_until([&] { return access(sock.c_str(), F_OK) == 0; })) return false;
  return lab_share_with_web_server(sock);
}

void NuvrauiLab::stop_nuvrad() {
  if (nuvrad_.running()) nuvrad_.stop(SIGTERM);
}

bool NuvrauiLab::restart_sarnex() {
  if (sarnex_.running()) sarnex_.stop(SIGKILL);
  // Its sockets listen before the starting process leaves.
  return lab_start_daemon(MORVA_SARNEX, {}, env.environment(), sarnex_, nullptr, LAB_START_TIMEOUT,
                          netns_enter(fw));
}

// The explicit stop matters: make_unique() builds the new daemon before the assignment destroys
// the old one, so without it two would run at once for the same lab.
bool NuvrauiLab::restart_quorlind() {
  if (quorlind_) quorlind_->stop();
  quorlind_ = std::make_unique<lab_quorlind>(env);
  return quorlind_->ready();
}

// Gives -1 when no log daemon was created, as after an early return of the constructor.
int NuvrauiLab::stop_quorlind() { return quorlind_ ? quorlind_->stop() : -1; }

// Writes a configuration with four virtual hosts, starts the server in the firewall's namespace
// and waits for its verdict. On failure it stores a reason in why when that is not null; a refused
// configuration shows up there as the text of the error log.
bool NuvrauiLab::start_apache(std::string* why) {
  const std::string dir = apache_dir();
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/run").c_str(), 0755);
  const std::string fw = UI_LAB_FW;
  const std::string client = "SetEnvIf Remote_Addr \"^(.+)$\" HTTP_X_CLIENT_ADDRESS=$1\n";
  const std::string qual = "SetEnvIf Server_Addr \"^(.+)$\" HTTP_X_CLIENT_ADDRESS_QUAL=@$1\n";
  std::string conf;
  // The directives below depend on these modules: SetEnvIf on setenvif, SetEnv on env,
  // RequestHeader on headers, ScriptAlias on alias, Require on authz_core. Dropping one makes the
  // server refuse the configuration.
  for (const char* m : {"mpm_prefork", "cgi", "alias", "env", "headers", "setenvif", "authz_core"})
    conf += std::string("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
  conf += "ServerRoot " + dir + "\nUser www-data\nGroup www-data\nDefaultRuntimeDir " + dir +
          "/run\nPidFile " + dir + "/run/httpd.pid\nServerName " + fw + "\nErrorLog " + dir + "/error.log\n" +
          "LogFormat \"%a %r %>s\" brief\nCustomLog " + dir + "/access.log brief\n" +
          // Only the server says where the client is.
          "RequestHeader unset X-Client-Address early\nRequestHeader unset X-Client-Address-Qual early\n" +
          "SetEnv MORVACONFIGDIR " + env.config_dir() + "\nSetEnv MORVALOGDIR " + env.log_dir() +
          "\nSetEnv MORVADIR " + env.base_dir() + "\nScriptAlias /login " + program() + "\nScriptAlias " +
          UI_LAB_TRIVIAL_PATH + " " + dir + "/trivial.sh\n<Location />\nRequire all granted\n</Location>\n" +
          virtual_host(UI_LAB_HTTP_PORT, client + qual) +
          virtual_host(UI_LAB_HTTP_APACHE_QUAL,
                       client + "SetEnvIf Server_Addr \"^(.+)$\" APACHE_X_CLIENT_ADDRESS_QUAL=@$1\n") +
          virtual_host(UI_LAB_HTTP_NO_QUAL, client + "SetEnv APACHE_MOD_GETIFENV_ERROR \"no interface\"\n") +
          virtual_host(UI_LAB_HTTP_REMOTE_ADDR, qual);
  write_file(dir + "/httpd.conf", conf);
  // The server opens its logs as root, before it takes on www-data, with
  // the mode its umask leaves (0644): the web login's records (user names,
  // addresses, failed logins) would be open to every local user while the
  // log daemon is down.  Made for root alone first, they keep that mode.
  for (const char* name : {"/error.log", "/access.log"}) {
    const std::string path = dir + name;
    // O_NOFOLLOW refuses a symbolic link put in the log's place. The mode given here applies just
    // to a newly created file and is cut by the umask, so fchmod() sets it again for a file that
    // already existed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
      if (fd >= 0) close(fd);
      if (why) *why = "cannot make " + path + " for root alone";
      return false;
    }
    close(fd);
  }
  // A minimal program whose answer owes nothing to the login: the shell's printf turns the escapes
  // into a header, a blank line and "ok".
  write_file(dir + "/trivial.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nok\\n'\n");
  chmod((dir + "/trivial.sh").c_str(), 0755);
  apache_ = lab_process();
  // A session of its own: on the way out the server signals its whole
  // process group, which must not be the test's.
  const auto in_fw = netns_enter(this->fw);
  if (!apache_.start("/usr/sbin/apache2", {"-f", dir + "/httpd.conf", "-DFOREGROUND"}, env.environment(),
                     false, [in_fw] { return setsid() > 0 && in_fw(); })) {
    if (why) *why = "apache2 did not start";
    return false;
  }
  // Ready when its log says so; a configuration it refuses ends it first.
  const std::string log = dir + "/error.log";
  // Ends on either outcome, exit or readiness, so its result says little; the test after it tells
  // the two apart.
  lab_wait_until([&] {
    return !apache_.running() || read_file(log).find("resuming normal operations") != std::string::npos;
  });
  if (apache_.running() && read_file(log).find("resuming normal operations") != std::string::npos)
    return true;
  if (why) *why = read_file(log);
  return false;
}

bool NuvrauiLab::start_landing() {
  // Every page is HTML (a file of the folder when there is one of that
  // name, else a small page of its own), so that the browser shows it.
  static const char kServer[] =
      "import http.server,os,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_GET(self):\n"
      "    f=os.path.join(sys.argv[1],os.path.basename(self.path.split('?')[0]))\n"
      "    b=open(f,'rb').read() if os.path.isfile(f) else b'<!DOCTYPE html><title>landing</title>landing'\n"
      "    self.send_response(200);self.send_header('Content-Type','text/html');"
      "self.send_header('Content-Length',str(len(b)));self.end_headers();self.wfile.write(b)\n"
      "  def log_message(self,*a): pass\n"
      "http.server.HTTPServer((sys.argv[2],8081),H).serve_forever()\n";
  // The server takes just the last part of the path, without the query: /probe-fwip.html?x=1
  // serves probe-fwip.html from the landing folder. Its port is fixed in the script and has to
  // match the one in UI_LAB_LANDING.
  landing_ = lab_process();
  if (!landing_.start("/usr/bin/python3", {"-c", kServer, landing_dir(), UI_LAB_CLI}, env.environment(),
                      false, netns_enter(cli)))
    return false;
  // Ready when a request succeeds from the client's namespace; /p needs no file, as other names
  // get the small page.
  return lab_wait_until([this] {
    int status = -1;
    curl({"-o", "/dev/null", std::string(UI_LAB_LANDING) + "/p"}, &status);
    return status == 0;
  });
}

// Runs the program once as a web server would, without one: variables in the environment, the
// posted body on standard input, headers and page on standard output. This lets a test set values
// that Apache would set itself, such as the client's address.
cgi_answer nuvraui_run(const lab_env& env, const std::string& ns, const std::string& path,
                       const cgi_request& q) {
  // Numbers the body files, so successive runs in one process use different names.
  static int serial = 0;
  const std::string body_file = env.root() + "/body." + std::to_string(++serial);
  write_file(body_file, q.body);
  std::vector<std::string> argv = {"ip", "netns", "exec", ns};
  // Changing user needs the new user's supplementary groups too, since access to the daemons'
  // sockets is given through a group. An empty user keeps the test's own.
  if (!q.user.empty())
    argv.insert(argv.end(), {"setpriv", "--reuid=" + q.user, "--regid=" + q.user, "--init-groups"});
  // env -i empties the environment, so the program sees just what is listed from here on and
  // nothing of the test's own shell.
  argv.insert(argv.end(), {"env", "-i", "SERVER_NAME=" + std::string(UI_LAB_FW), "REQUEST_METHOD=" + q.method,
                           "QUERY_STRING=" + q.query, "REMOTE_ADDR=" + std::string(UI_LAB_CLI)});
  for (const std::string& v : env.environment())
    if (v.starts_with("MORVA")) argv.push_back(v);
  if (q.method == "POST") {
    argv.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    argv.push_back("CONTENT_LENGTH=" + std::to_string(q.body.size()));
  }
  if (!q.cookies.empty()) argv.push_back("HTTP_COOKIE=" + q.cookies);
  // An empty value leaves the variable out altogether, which a program can tell apart from one
  // that is set but empty.
  if (!q.client.empty()) argv.push_back("HTTP_X_CLIENT_ADDRESS=" + q.client);
  if (!q.qualifier.empty()) argv.push_back("HTTP_X_CLIENT_ADDRESS_QUAL=" + q.qualifier);
  // Added last, so that an entry here replaces a variable of the same name set above.
  for (const std::string& v : q.extra_env) argv.push_back(v);
  // The shell is there for the redirection: path arrives as $0 and the body file as $1, so neither
  // needs quoting inside the script, and exec puts the program in the shell's place. A run that
  // hangs is ended after 30 seconds.
  for (const std::string& a : {std::string("timeout"), std::string("30"), std::string("sh"),
                               std::string("-c"), std::string("exec \"$0\" <\"$1\""), path, body_file})
    argv.push_back(a);
  // The exit status is not kept; a program that dies before writing shows as an answer without
  // headers or body.
  cgi_answer a = cgi_split(lab_output(argv));
  unlink(body_file.c_str());
  return a;
}

cgi_answer NuvrauiLab::cgi(const cgi_request& q) const { return nuvraui_run(env, fw.name(), program(), q); }

// Runs in the client's namespace, so the server sees the client's address. Proxies named in the
// environment are bypassed, and errors are still printed despite the silent mode.
std::string NuvrauiLab::curl(const std::vector<std::string>& args, int* status) const {
  std::vector<std::string> argv = {"ip",  "netns",      "exec", cli.name(),  "curl",
                                   "-sS", "--max-time", "30",   "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  return lab_output(argv, status);
}

std::string NuvrauiLab::statsd(const std::string& control) const {
  NuvradClient c(fw, kStatsdPort);
  return c.ok() ? c.ask(control) : "(no socket)";
}

// Returns the requests added since the last call, using requests_seen_ as the place reached. With
// 5 seen and 8 listed, the entries at 5, 6 and 7 come back and the place becomes 8. A test can
// call it once beforehand to discard earlier traffic.
std::vector<std::string> NuvrauiLab::statsd_new_requests() {
  std::vector<std::string> lines;
  std::istringstream in(statsd("!requests"));
  std::string line;
  std::getline(in, line);  // "!ok"
  while (std::getline(in, line)) lines.push_back(line);
  // The stand-in keeps the last 200: the harness's place stays within them.
  std::vector<std::string> fresh;
  // A list shorter than the place reached cannot be a continuation, so counting starts again:
  // after 5 seen, a list of 2 is returned whole.
  if (lines.size() < requests_seen_) requests_seen_ = 0;
  for (size_t i = requests_seen_; i < lines.size(); ++i) fresh.push_back(lines[i]);
  requests_seen_ = lines.size();
  return fresh;
}

std::vector<std::string> NuvrauiLab::log(const std::string& ident) const {
  std::vector<std::string> out;
  // The space before and the bracket after make the match exact: "nuvra" does not pick up lines of
  // "nuvrad[12]: ". What is returned is the text after "]: ", without time or process number.
  const std::string key = " " + ident + "[";
  for (const std::string& line : lab_read_lines(env.logfile())) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const size_t text = line.find("]: ", at);
    if (text != std::string::npos) out.push_back(line.substr(text + 3));
  }
  return out;
}

std::vector<std::string> NuvrauiLab::log_with(const std::string& fragment, const std::string& ident) const {
  return lab_texts_with(log(ident), fragment);
}

// The log is read afresh from its beginning at each look, so a line written before the call
// satisfies the wait as well.
std::string NuvrauiLab::wait_log(const std::string& fragment, const std::string& ident,
                                 std::chrono::milliseconds timeout) const {
  return lab_wait_text([this, ident] { return log(ident); }, fragment, timeout);
}

// The whole file with prefixes and all programs' lines, suited to checking that something, such as
// a password, appears nowhere.
std::string NuvrauiLab::log_text() const { return read_file(env.logfile()); }

// Plays the user: fetches the first page, then posts one answer per prompt with the hidden fields
// the last page gave. For {"bob", password} that is one GET and two POSTs. The same cookies go
// with each request; those set by the answers are not taken up.
cgi_answer nuvraui_dialogue(const std::function<cgi_answer(const cgi_request&)>& cgi,
                            const std::vector<std::string>& answers, std::vector<std::string>* prompts,
                            const std::string& origurl, const std::string& cookies,
                            const std::string& posted_username) {
  cgi_request start;
  start.query = origurl.empty() ? "" : form_encode({{"origurl", origurl}});
  start.cookies = cookies;
  cgi_answer a = cgi(start);
  for (const std::string& typed : answers) {
    const std::string prompt = a.field("prompt");
    // A page without a prompt means the dialogue is over, accepted or refused; the remaining
    // answers are not sent and that page is the result.
    if (prompt.empty()) return a;
    if (prompts) prompts->push_back(prompt);
    cgi_request step;
    step.method = "POST";
    step.cookies = cookies;
    // At the username prompt the typed text is the name. Later prompts send back the name from the
    // page, unless posted_username is given, which lets a test post a different name from the one
    // it logged in with.
    const std::string username = prompt == "Enter Username: " ? typed
                                 : posted_username.empty()    ? a.field("username")
                                                              : posted_username;
    step.body = form_encode({{"action", "I"},
                             {"id", a.field("id")},
                             {"prompt", prompt},
                             {"username", username},
                             {"reflect", a.field("reflect")},
                             {"origurl", origurl},
                             {"history", a.field("history")},
                             {"input", typed}});
    a = cgi(step);
  }
  return a;
}

cgi_answer nuvraui_login(const std::function<cgi_answer(const cgi_request&)>& cgi, const std::string& user,
                         const std::string& password, const std::string& origurl, const std::string& cookies,
                         const std::string& posted_username) {
  return nuvraui_dialogue(cgi, {user, password}, nullptr, origurl, cookies, posted_username);
}

cgi_answer NuvrauiLab::login(const std::string& user, const std::string& password, const std::string& origurl,
                             const std::string& cookies, const std::string& posted_username) {
  return nuvraui_login([this](const cgi_request& q) { return cgi(q); }, user, password, origurl, cookies,
                       posted_username);
}

cgi_answer NuvrauiLab::web_login(const std::string& user, const std::string& password) const {
  return web_dialogue({user, password});
}

// The same dialogue as login(), but through the web server from the client's side, so the client's
// address comes from Apache and not from the test.
cgi_answer NuvrauiLab::web_dialogue(const std::vector<std::string>& typed,
                                    std::vector<std::string>* prompts) const {
  const auto through_apache = [this](const cgi_request& q) {
    // -i puts the response headers before the body, which cgi_split() needs; the status line
    // becomes the first header.
    std::vector<std::string> args = {"-i"};
    if (!q.cookies.empty()) args.insert(args.end(), {"-b", q.cookies});
    // --data-binary makes curl send a POST of type application/x-www-form-urlencoded and leaves
    // the encoded body unchanged.
    if (q.method == "POST") args.insert(args.end(), {"--data-binary", q.body});
    args.push_back("http://" + std::string(UI_LAB_FW) + ":" + std::to_string(UI_LAB_HTTP_PORT) + "/login" +
                   (q.query.empty() ? "" : "?" + q.query));
    return cgi_split(curl(args));
  };
  return nuvraui_dialogue(through_apache, typed, prompts);
}

// Takes the first cookie of that name. The first '=' in the line is the one after the name, so
// "Set-Cookie: x=1=2; path=/" gives 1=2 for x. An absent cookie and an emptied one both give an
// empty string.
std::string NuvrauiLab::cookie_value(const cgi_answer& a, const std::string& name) {
  for (const std::string& h : a.with("Set-Cookie: " + name + "=")) {
    const size_t at = h.find('=') + 1;
    const size_t end = h.find(';', at);
    return h.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return "";
}

// Returns the first missing requirement as text for a skip message, or an empty string when the
// lab can run. The browser's needs are tested just when asked for, so the other tests run without
// them.
std::string nuvraui_lab_unavailable(bool with_browser) {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/usr/sbin/apache2", X_OK) != 0) return "needs apache2 (apache2-bin)";
  if (access("/usr/bin/curl", X_OK) != 0) return "needs curl";
  if (access("/usr/lib/apache2/modules/mod_cgi.so", R_OK) != 0) return "needs Apache's mod_cgi";
  if (!with_browser) return "";
  if (access("/usr/bin/chromium", X_OK) != 0) return "needs chromium";
  if (access("/usr/bin/chromedriver", X_OK) != 0) return "needs chromedriver (chromium-driver)";
  // Debian's own Python: the one that sees python3-selenium.
  if (access("/usr/bin/python3", X_OK) != 0 ||
      access("/usr/lib/python3/dist-packages/selenium/__init__.py", R_OK) != 0)
    return "needs python3-selenium (tools/install-deps)";
  return "";
}

std::string nuvraui_browser_dir() { return MORVA_BROWSER_DIR; }
