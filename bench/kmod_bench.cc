// A kernel-module control request through the stand-in's socket (acquire,
// one request message, one reply, release) against a bare SOCK_SEQPACKET
// echo round trip of the same size, both measured in this run.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "policy/kmod.h"
#include "policy/kmod_wire.h"
#include "runtime/start/start.h"

namespace {

// The constructor sends these same eight bytes in hex with its admin "key" command, so change both
// together.
const kmod_session_key kKey = {{1, 2, 3, 4, 5, 6, 7, 8}};

// The stand-in, started in a directory of its own for the whole run.
class standin {
 public:
  standin() {
    char tmpl[] = "/tmp/morva-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    char exe[4096];
    // readlink adds no terminating null, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    std::string program(exe, static_cast<size_t>(n));
    // Two cuts drop the file name and then its directory: /b/bench/prog becomes /b/bench, then /b,
    // giving /b/standin/kmod/kmodsim.
    program.resize(program.rfind('/'));
    program.resize(program.rfind('/'));
    program += "/standin/kmod/kmodsim";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      execl(program.c_str(), "kmodsim", "-d", dir_.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file at once: read
    // returns 0 and ok_ stays false, without the full ten-second wait.
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char line[16] = {};
    ok_ =
        poll(&p, 1, 10000) == 1 && read(out[0], line, sizeof line - 1) > 0 && strncmp(line, "ready", 5) == 0;
    close(out[0]);
    setenv(KMOD_DIR_ENV, dir_.c_str(), 1);
    admin("record off");
    admin("key 0102030405060708");
  }
  ~standin() {
    // The quit request has to come before waitpid, which blocks until the child exits.
    admin("quit");
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  void admin(const char* command) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/admin", dir_.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      send(fd, command, strlen(command), MSG_NOSIGNAL);
      char reply[256];
      pollfd p{fd, POLLIN, 0};
      // Waiting for the reply, up to ten seconds, keeps successive commands in step; its content
      // is ignored.
      if (poll(&p, 1, 10000) == 1) recv(fd, reply, sizeof reply, 0);
    }
    close(fd);
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

standin& the_standin() {
  // Started on the first call and shared by later ones, as the library may run a benchmark
  // function several times; destroyed at exit.
  static standin s;
  return s;
}

void BM_ControlRequest(benchmark::State& state) {
  if (!the_standin().ok()) {
    state.SkipWithError("kmodsim did not start");
    return;
  }
  for (auto _ : state) {
    if (kdrv_session_check(&kKey) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
}

// The same exchange with an echo thread: a request of head and key, a
// reply of head only.
void BM_SeqpacketEcho(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = sv[1]] {
    uint8_t buf[64];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) != 1) return;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Only the sizes matter here, so the reply is simply the front of the receive buffer.
      send(fd, buf, sizeof(kmod_wire_reply), MSG_NOSIGNAL);
    }
  });
  uint8_t request[sizeof(kmod_wire_request) + sizeof kKey] = {};
  uint8_t reply[64];
  for (auto _ : state) {
    send(sv[0], request, sizeof request, MSG_NOSIGNAL);
    pollfd p{sv[0], POLLIN, 0};
    poll(&p, 1, 5000);
    benchmark::DoNotOptimize(recv(sv[0], reply, sizeof reply, 0));
  }
  // Closing this end makes the echo thread's recv return 0, which ends its loop; sv[1] stays open
  // until the join because the thread still uses it.
  close(sv[0]);
  echo.join();
  close(sv[1]);
}

// Real time counts the wait for the other process, which this thread's CPU time would miss.
BENCHMARK(BM_ControlRequest)->Name("kmod/session_check")->UseRealTime();
BENCHMARK(BM_SeqpacketEcho)->Name("echo/session_check")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::vector<RatioReporter::pair>{{"kmod", "echo"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
