// Web logins per second through Apache, nuvraui and nuvrad (gwpasswd), on
// the web login's lab (the tests' harness: a firewall and a client
// namespace, the real nuvrad, sarnex, the statistics daemon stand-in and
// Apache), against a baseline measured in the same run:
//
//   login     one whole login from the client namespace: the first page,
//             the user name, the password, and the edit page with its
//             ticket (nuvraui asks nuvrad for the user and groups, has the
//             statistics daemon enable the login, asks sarnex what the user
//             may enable and makes the ticket)
//   trivial   as many requests to a trivial CGI program (a shell script)
//             on the same Apache: what the web server and a program start
//             cost by themselves
//
// Each request is a new HTTP/1.0 connection from a client of the
// benchmark's own, bounded by a 10-second read time-out; a login that does
// not end on the edit page with its cookie ends the case with an error.
//
// Needs root, apache2 and curl (the lab's own start-up check); without them
// it says why and skips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "runtime/start/start.h"
#include "tests/lab/nuvrad_lab.h"
#include "tests/lab/nuvraui_lab.h"

namespace {

constexpr int kRequests = 3;  // per login
std::unique_ptr<NuvrauiLab> lab;
std::string lab_failure;

// One HTTP/1.0 exchange with the firewall's web server (from the client
// namespace, which the calling thread is in): the answer, split.
cgi_answer exchange(const std::string& method, const std::string& path, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(UI_LAB_HTTP_PORT);
  inet_pton(AF_INET, UI_LAB_FW, &to.sin_addr);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + UI_LAB_FW + "\r\n";
    if (method == "POST")
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return cgi_split(raw);
}

// One whole login; true when it ended on the edit page with its cookie.
bool login() {
  cgi_answer a = exchange("GET", "/login", "");
  for (const char* typed : {"bob", UI_LAB_BOB_PW}) {
    const std::string prompt = a.field("prompt");
    if (prompt.empty()) return false;
    a = exchange("POST", "/login",
                 form_encode({{"action", "I"},
                              {"id", a.field("id")},
                              {"prompt", prompt},
                              {"username", prompt == "Enter Username: " ? typed : a.field("username")},
                              {"reflect", a.field("reflect")},
                              {"history", a.field("history")},
                              {"input", typed}}));
  }
  return !a.with("Set-Cookie: nuvra-").empty() && a.body.find("name=\"telnet\"") != std::string::npos;
}

void BM_login(benchmark::State& state) {
  if (!lab) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  netns_guard in(lab->cli);
  for (auto _ : state)
    if (!login()) {
      state.SkipWithError("a login did not end on the edit page");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}

void BM_trivial(benchmark::State& state) {
  if (!lab) {
    state.SkipWithError(lab_failure.c_str());
    return;
  }
  netns_guard in(lab->cli);
  for (auto _ : state)
    for (int i = 0; i < kRequests; ++i)
      if (exchange("GET", UI_LAB_TRIVIAL_PATH, "").body != "ok\n") {
        state.SkipWithError("the trivial program did not answer");
        return;
      }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_login)->Name("login")->ArgName("requests")->Arg(kRequests)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_trivial)->Name("trivial")->ArgName("requests")->Arg(kRequests)->UseRealTime()->MinTime(2.0);

std::string lab_up() {
  std::string why = nuvraui_lab_unavailable();
  if (!why.empty()) return why;
  lab = std::make_unique<NuvrauiLab>();
  // Only the warnings, as a firewall logs by default.
  lab->config("", false);
  if (!lab->ok() || !lab->start()) return "the web login's lab could not be set up";
  if (!lab->start_apache(&why)) return "Apache did not start: " + why;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lab_failure = lab_up();
  if (!lab_failure.empty()) {
    printf("nuvraui_bench skipped: %s\n", lab_failure.c_str());
    lab.reset();
  }
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"login", "trivial"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  lab.reset();
  return 0;
}
