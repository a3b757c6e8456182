/*
 * Writes a configuration and its entries into a temporary directory, loads them with slapadd, then
 * forks slapd and probes its ports until all accept. pid_ is set only after that, so it tells a
 * running server from a failed start, whose reason is in why_. The destructor goes through
 * kill_now, so a server already killed is not signalled twice.
 */
#include "tests/support/slapd_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/dns_lab.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool port_accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
  close(s);
  return ok;
}

// A shell word in single quotes.
std::string quoted(const std::string& text) {
  std::string out = "'";
  // A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Slapd::Slapd(const std::string& suffix, const std::string& global, const std::string& ldif,
             const std::vector<int>& ports) {
  const std::string conf = dir_.file("slapd.conf");
  std::string text;
  for (const char* schema : {"core", "cosine", "inetorgperson"})
    text += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
  text += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  text += "pidfile " + dir_.file("slapd.pid") + "\nargsfile " + dir_.file("slapd.args") + "\n";
  // Options after a "database" line belong to that database, so the global ones must come before
  // it.
  text += global;
  text += "database mdb\nsuffix \"" + suffix + "\"\ndirectory " + dir_.file("db") + "\nmaxsize 16777216\n";
  write_file(conf, text);
  write_file(dir_.file("data.ldif"), ldif);
  // The mdb backend does not create its directory, so it must exist before slapadd runs.
  mkdir(dir_.file("db").c_str(), 0700);
  const std::string load = "slapadd -q -f " + quoted(conf) + " -l " + quoted(dir_.file("data.ldif")) + " > " +
                           quoted(dir_.file("slapadd.log")) + " 2>&1";
  if (lab_sh(load) != 0) {
    why_ = "slapadd failed: " + read_all(dir_.file("slapadd.log"));
    return;
  }
  std::string urls;
  for (const int port : ports)
    urls += (urls.empty() ? "" : " ") + std::string("ldap://127.0.0.1:") + std::to_string(port) + "/";

  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    // Both output streams go to this file, which log() reads while the server runs.
    const int log = open(dir_.file("slapd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    // Never outlives the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // -d keeps it in the foreground, logging to standard error.
    execlp("slapd", "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "stats",
           static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the destructors and exit handlers copied from the
    // test process.
    _exit(127);
  }
  if (pid < 0) {
    why_ = "fork failed";
    return;
  }
  // Ready once every port accepts; a safety bound, not a schedule.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    // After the first port that refuses, the others are not tried in this round.
    for (const int port : ports) all = all && port_accepts(port);
    if (all) {
      pid_ = pid;
      return;
    }
    int status;
    // Notices a server that died at start, reaps it and reports its log at once instead of using
    // up the 20 seconds.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      why_ = "slapd ended: " + log();
      return;
    }
    // With no descriptors, poll is just a 20 ms sleep.
    poll(nullptr, 0, 20);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  why_ = "slapd did not listen within 20 s: " + log();
}

Slapd::~Slapd() { kill_now(); }

std::string Slapd::log() const { return read_all(dir_.file("slapd.log")); }

void Slapd::kill_now() {
  // Makes a second call harmless; kill with -1 would signal every process the caller is allowed to
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string slappasswd(const std::string& scheme, const std::string& secret) {
  std::string command = "slappasswd -n -h " + quoted(scheme) + " -s " + quoted(secret);
  // The salt format keeps two characters, the salt length of traditional crypt.
  if (scheme == "{CRYPT}") command += " -c '%.2s'";
  return lab_sh_output(command + " 2>/dev/null");
}
