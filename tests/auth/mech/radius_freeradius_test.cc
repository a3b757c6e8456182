// The "radius" mechanism against a real RADIUS server: freeradius, started
// by each test in a network namespace of its own on 127.0.0.1 with a
// temporary raddb (never the system's configuration).  Its users: "filt"
// replies with two Filter-Id values, "vsa" with two vendor 1294 type 1
// values (a dictionary entry of the temporary raddb) besides a Filter-Id,
// "chal" is challenged through unlang (Access-Challenge with a State, then
// accepted for the code with that State), and "p16", "p17", "p64" have
// passwords of those lengths.  radclient, an independent client, checks the
// set-up.  Needs root (network namespaces) and freeradius (tools/install-deps).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/authdrive.h"
#include "tests/support/dns_lab.h"
#include "tests/support/netns.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// The next port up, kPort + 1, must stay without a listener: the closed-port test points the
// mechanism there.
constexpr int kPort = 18120;
const std::string kSecret = "Lab-s3cret-77";
const std::string kData = "127.0.0.1/" + kSecret;
// RADIUS hides a password in blocks of 16 bytes, so 16 characters fill one block, 17 spill into a
// second and 64 fill four. The 65-character one belongs to no user; it is typed for p64 and must
// be refused.
const std::string kP16(16, 'q'), kP17(17, 'r'), kP64(64, 's'), kP65(65, 't');
// run() searches the log for these, so a password changed in the users file or in a test's inputs
// has to change here too.
const char* const kPasswords[] = {"filt-pw1", "vsa-pw2", "Wrong-pw3", "4711-x"};

// A file that can't be opened reads as an empty string. ready() depends on that, since it may look
// before the child has created the log.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// server is forked.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// freeradius in the foreground with its debug output in a file.
class FreeRadius {
 public:
  // Writes the whole raddb first and forks last, because the server reads its files as it starts.
  // The constructor doesn't wait; callers use ready() for that.
  explicit FreeRadius(const TempDir& dir) {
    const std::string raddb = dir.file("raddb");
    mkdir(raddb.c_str(), 0755);
    write(raddb + "/radiusd.conf", config(dir.path()));
    write(raddb + "/dictionary",
          "$INCLUDE /usr/share/freeradius/dictionary\n"
          "VENDOR Velmar 1294\n"
          "BEGIN-VENDOR Velmar\n"
          "ATTRIBUTE Velmar-Group 1 string\n"
          "END-VENDOR Velmar\n");
    // The tab-indented lines are reply items. "+=" adds a second value beside the first, which is
    // how one user gets two groups.
    std::string users = R"(filt Cleartext-Password := "filt-pw1"
	Filter-Id = "x",
	Filter-Id += "y"
vsa Cleartext-Password := "vsa-pw2"
	Velmar-Group = "a",
	Velmar-Group += "b",
	Filter-Id = "not-this",
	Reply-Message = "Welcome"
)";
    // The user name comes from the password's length: kP17 gives user p17.
    for (const std::string& pw : {kP16, kP17, kP64})
      users += "p" + std::to_string(pw.size()) + " Cleartext-Password := \"" + pw + "\"\n";
    write(raddb + "/users", users);
    log_ = dir.file("radiusd.out");
    // Empties the stdio buffers so that the child doesn't inherit a copy of pending test output.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      // -X keeps the server in the foreground, so pid_ is the server itself and can be signalled
      // and waited for. If the exec fails, _exit ends the child without running the test program's
      // exit handlers, and ready() sees it gone.
      execlp("freeradius", "freeradius", "-X", "-d", raddb.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~FreeRadius() {
    // After ready() has reaped the child pid_ is -1, and kill(-1) would signal every process it
    // may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the server, so it has ended before the directory with its files is removed.
    waitpid(pid_, nullptr, 0);
  }
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  // Waits until it serves requests: false when it ended or took over 30 s.
  bool ready() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      if (slurp(log_).find("Ready to process requests") != std::string::npos) return true;
      // With WNOHANG the result is 0 while the child runs and its pid once it has ended. That call
      // also reaps it, so pid_ is cleared to keep the destructor from signalling a number that may
      // be reused.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      // Polling no descriptors is a plain 10 ms sleep between looks at the log.
      poll(nullptr, 0, 10);
    }
    return false;
  }
  std::string output() const { return slurp(log_); }

 private:
  // The server's whole configuration; @TOP@, @SECRET@ and @PORT@ are
  // filled in.
  static std::string config(const std::string& top) {
    // The ${...} names are expanded by freeradius itself. "chal" isn't in the users file: without
    // a State it gets the challenge and "handled" ends the request, and with the right State and
    // code Auth-Type is set to Accept. A reject_delay of 0 sends refusals at once, within the
    // client's one-second timeout.
    static const char kTemplate[] = R"(prefix = /usr
localstatedir = /var
sbindir = /usr/sbin
logdir = @TOP@
raddbdir = @TOP@/raddb
radacctdir = @TOP@
name = freeradius
confdir = ${raddbdir}
modconfdir = ${confdir}/mods-config
run_dir = @TOP@
db_dir = @TOP@
libdir = /usr/lib/freeradius
pidfile = ${run_dir}/freeradius.pid
max_request_time = 30
hostname_lookups = no
log {
  destination = stdout
  colourise = no
  auth = yes
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
}
client lab {
  ipaddr = 127.0.0.1
  secret = @SECRET@
  require_message_authenticator = no
}
modules {
  files {
    filename = ${confdir}/users
  }
  pap {
  }
  always handled {
    rcode = handled
  }
  always reject {
    rcode = reject
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = @PORT@
  }
  authorize {
    if (&User-Name == "chal") {
      if (!&State) {
        update reply {
          &Reply-Message := "Type the code from your card"
          &State := 0x6368616c2d7374617465
        }
        update control {
          &Response-Packet-Type := Access-Challenge
        }
        handled
      }
      elsif (&State == 0x6368616c2d7374617465 && &User-Password == "4711-x") {
        update control {
          &Auth-Type := Accept
        }
        update reply {
          &Filter-Id := "tokens"
        }
      }
      else {
        reject
      }
    }
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
}
)";
    std::string text = kTemplate;
    // Each search starts again from the beginning, so a value must not contain its own marker or
    // the loop would never end. For example "port = @PORT@" becomes "port = 18120".
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"@TOP@", top},
                                      {"@SECRET@", kSecret},
                                      {"@PORT@", std::to_string(kPort)}})
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
  }

  std::string log_;
  // Positive only while there is a child that has not been reaped.
  pid_t pid_ = -1;
};

// Gives each test its own namespace, directory and running server. Members are destroyed in
// reverse order, so server, declared after tmp, stops before its directory goes.
class RadiusServer : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  TempDir tmp;
  std::unique_ptr<FreeRadius> server;

  void SetUp() override {
    const std::string why = lab_unavailable({"freeradius", "radclient"});
    if (!why.empty()) GTEST_SKIP() << why;
    std::string reason;
    // Must come before the fork below: the server inherits the namespace, and both sides then
    // share the same private 127.0.0.1.
    ASSERT_TRUE(netns_enter_private(&reason)) << reason;
    replace_file(dir + "/config.cf",
                 "radius.port=" + std::to_string(kPort) + "\nradius.transmit.timeout=1\n");
    // Clears the users and sequences, such as the rule that AStepOfASequence writes, so none
    // carries over from another test.
    replace_file(dir + "/gwpasswd", "");
    replace_file(dir + "/authrule.cf", "");
    server = std::make_unique<FreeRadius>(tmp);
    ASSERT_TRUE(server->ready()) << server->output();
  }

  // Replaces the whole file, so the port and timeout are repeated and the extra lines of an
  // earlier call are dropped.
  void config(const std::string& extra) {
    replace_file(dir + "/config.cf",
                 "radius.port=" + std::to_string(kPort) + "\nradius.transmit.timeout=1\n" + extra);
  }

  // No run may log the secret or a password.
  static authdrive_result run(const lines& args) {
    // The checks below are EXPECTs, so a leak is reported and the caller still gets the result to
    // compare.
    authdrive_result r = authdrive_run(args);
    EXPECT_EQ(r.stderr_text.find(kSecret), std::string::npos) << "secret logged\n" << r.dump();
    for (const std::string& pw :
         {std::string(kPasswords[0]), std::string(kPasswords[1]), std::string(kPasswords[2]),
          std::string(kPasswords[3]), kP16, kP17, kP64, kP65})
      EXPECT_EQ(r.stderr_text.find(pw), std::string::npos) << "password logged: " << pw << "\n" << r.dump();
    return r;
  }
  static lines mech(const lines& inputs, const std::string& data = kData) {
    lines args = {"-m", "radius", "-d", data};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
  }
};

TEST_F(RadiusServer, TheServerAnswersAnIndependentClient) {
  const std::string out =
      lab_sh_output("echo 'User-Name=vsa,User-Password=vsa-pw2' | radclient -x -r 1 -t 2 127.0.0.1:" +
                    std::to_string(kPort) + " auth " + kSecret + " 2>&1");
  EXPECT_NE(out.find("Received Access-Accept"), std::string::npos) << out;
  // Attribute 26 is Vendor-Specific, here vendor 1294 type 1, and 0x61 is the letter a, the first
  // Velmar-Group value.
  EXPECT_NE(out.find("Attr-26.1294.1 = 0x61"), std::string::npos)
      << out;  // radclient has no Velmar dictionary
}

// Each step is a code, a tab and a text: 2 asks for the name, 3 for the password, 4 shows a
// challenge, 0 accepts and 1 refuses. An empty first input draws the name prompt, so three inputs
// give three steps, while starting with the name gives two. For vsa the groups are a,b without
// "not-this": vendor values take the place of Filter-Id.
TEST_F(RadiusServer, Dialogues) {
  const struct {
    const char* what;
    std::string config;
    lines inputs;
    lines steps;
    std::string groups;
  } cases[] = {
      {"Filter-Id groups",
       "",
       {"", "filt", "filt-pw1"},
       {"2\tEnter Username: ", "3\tEnter Password: ", "0\t"},
       "x,y"},
      {"vendor groups and a message", "", {"vsa", "vsa-pw2"}, {"3\tEnter Password: ", "0\tWelcome"}, "a,b"},
      {"rejected", "", {"filt", "Wrong-pw3"}, {"3\tEnter Password: ", "1\t"}, "(none)"},
      {"16-character password", "", {"p16", kP16}, {"3\tEnter Password: ", "0\t"}, "(none)"},
      {"17-character password", "", {"p17", kP17}, {"3\tEnter Password: ", "0\t"}, "(none)"},
      {"64-character password", "", {"p64", kP64}, {"3\tEnter Password: ", "0\t"}, "(none)"},
      {"65-character password", "", {"p64", kP65}, {"3\tEnter Password: ", "1\t"}, "(none)"},
      {"challenge, State carried",
       "radius.support_challenge.127.0.0.1=yes\n",
       {"chal", "4711-x"},
       {"4\tType the code from your card", "0\t"},
       "tokens"},
      {"challenge, wrong code",
       "radius.support_challenge.127.0.0.1=yes\n",
       {"chal", "4712-x"},
       {"4\tType the code from your card", "1\t"},
       "(none)"},
      {"first request rejected, then the password",
       "radius.support_challenge.127.0.0.1=yes\n",
       {"filt", "filt-pw1"},
       {"3\tEnter Password: ", "0\t"},
       "x,y"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so challenge support doesn't leak into a case that leaves it out.
    config(c.config);
    const authdrive_result r = run(mech(c.inputs));
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.what;
  }
}

TEST_F(RadiusServer, StaticCheck) {
  // Name and password go in together, so there are no prompts; the result is read from "static", 0
  // for accepted and 1 for refused.
  authdrive_result r = run({"-m", "radius", "-d", kData, "-u", "vsa", "-p", "vsa-pw2"});
  EXPECT_EQ(r.value("static"), "0") << r.dump();
  EXPECT_EQ(r.value("groups"), "a,b");
  r = run({"-m", "radius", "-d", kData, "-u", "vsa", "-p", "Wrong-pw3"});
  EXPECT_EQ(r.value("static"), "1") << r.dump();
  EXPECT_EQ(r.value("message"), "Welcome");  // freeradius sends the user's reply items on reject too
}

// The two sides hold different secrets, so the reply's authenticator doesn't match what the client
// computes. The user sees an ordinary refusal and only the log tells the cause.
TEST_F(RadiusServer, AWrongSecretFailsTheAuthenticationCheck) {
  const authdrive_result r = run(mech({"filt", "filt-pw1"}, "127.0.0.1/not-the-secret"));
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "1\t"})) << r.dump();
  EXPECT_EQ(
      r.logged("343 radius Warning: Response packet from radius server 127.0.0.1 failed the authentication "
               "check. The shared key may be incorrect."),
      1u)
      << r.dump();
  // run() looks for kSecret only, so the secret used here needs its own check.
  EXPECT_EQ(r.stderr_text.find("not-the-secret"), std::string::npos);
}

TEST_F(RadiusServer, AServerWhosePortIsClosedIsDown) {
  // Nothing listens on this port in the private namespace. The file is replaced whole, which also
  // drops the one-second timeout set by SetUp.
  replace_file(dir + "/config.cf", "radius.port=" + std::to_string(kPort + 1) + "\n");
  const authdrive_result r = run(mech({"filt", "filt-pw1"}));
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "1\t"})) << r.dump();
  EXPECT_EQ(
      r.logged("343 radius Warning: Failed to receive response from radius server 127.0.0.1 when trying to "
               "authenticate filt -- server down??"),
      1u)
      << r.dump();
}

TEST_F(RadiusServer, AStepOfASequence) {
  // Defines the sequence "remote", which -s selects below: gwpasswd first, then radius with its
  // data after the colon. SetUp left gwpasswd empty, so each of these users falls through to
  // RADIUS.
  replace_file(dir + "/authrule.cf", "remote gwpasswd radius:" + kData + "\n");
  // Challenge support stays on for all three cases. A user who isn't challenged, such as filt,
  // still gets the password prompt.
  config("radius.support_challenge.127.0.0.1=yes\n");
  const struct {
    const char* what;
    lines inputs;
    lines steps;
    std::string groups;
  } cases[] = {
      // Not in gwpasswd: the gateway password scheme fails at once and
      // RADIUS takes over with the user name.
      {"vendor groups",
       {"", "vsa", "vsa-pw2"},
       {"2\tEnter Username: ", "3\tEnter Password: ", "0\tWelcome"},
       "a,b"},
      {"challenge", {"chal", "4711-x"}, {"4\tType the code from your card", "0\t"}, "tokens"},
      {"rejected", {"filt", "Wrong-pw3"}, {"3\tEnter Password: ", "1\t"}, "(none)"},
  };
  for (const auto& c : cases) {
    lines args = {"-s", "remote"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const authdrive_result r = run(args);
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.what;
  }
}

}  // namespace
