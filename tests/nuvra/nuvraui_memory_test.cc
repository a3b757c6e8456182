// nuvraui out of memory: a run in which an allocation fails, wherever in
// the run it fails, ends with status 1 and one 301 line, and writes
// nothing at all to standard output, so the web server answers 500 instead
// of passing on a half-built page.  Each run is a whole CGI run
// (nuvraui_main) in a child process, with the global allocation function
// of this program failing at one chosen call.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "nuvra/nuvraui/nuvraui.h"
#include "runtime/log/morvalog.h"
#include "tests/support/temp_files.h"

namespace {

// The seam: the count of allocations made, and the one that fails (0:
// none).  A failing allocation does what the standard one does when the
// system has no memory left: it calls the installed new handler, or throws
// without one.
long allocations = 0;
long fail_at = 0;

void* allocate(size_t n) {
  if (fail_at > 0 && ++allocations == fail_at) {
    for (;;) {
      const std::new_handler handler = std::get_new_handler();
      if (!handler) throw std::bad_alloc();
      handler();
    }
  }
  if (fail_at == 0) ++allocations;
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct run_result {
  int status = -1;
  std::string out;   // standard output
  std::string logs;  // log record texts, one a line
  long allocations = 0;
};

int log_fd = -1;
void log_to_pipe(int, const char* text) {
  const std::string line = std::string(text) + "\n";
  (void)!write(log_fd, line.data(), line.size());
}

class NuvrauiMemory : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();
  TempDir html;
  TempDir scratch;

  void SetUp() override {
    write_file(html.file("oobhtml.cf"), "<!--parm username-->\n<!--org help--> Help for\n");
    // A page larger than any output buffer, so that a page written as it
    // is built would have reached the web server in part.
    std::string page = "<title>help</title>\n<p><!--org help--> <!--parm username--></p>\n";
    for (int i = 0; i < 400; ++i) page += "<p>" + std::string(100, 'x') + "</p>\n";
    write_file(html.file("help.htm"), page + "<p><!--org help--> <!--parm username--> (end)</p>\n");
    replace_file(dir + "/config.cf", "nuvraui.htmldir=" + html.path() + "\n");
    replace_file(dir + "/oobprotos.cf", "Web http\n");
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    setenv("SERVER_NAME", "fw.example", 1);
    setenv("HTTP_X_CLIENT_ADDRESS", "192.0.2.2", 1);
    setenv("HTTP_X_CLIENT_ADDRESS_QUAL", "@192.0.2.1", 1);
  }

  // One run of the help page, failing at allocation number fail (0: none).
  run_result run(long fail) {
    const std::string body = "action=help&username=alice";
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    write_file(scratch.file("in"), body);
    const std::string out_path = scratch.file("out"), count_path = scratch.file("count");
    write_file(out_path, "");
    write_file(count_path, "");
    int logs[2];
    if (pipe(logs) != 0) return {};
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(logs[0]);
      log_fd = logs[1];
      morvalog_set_tap(log_to_pipe);
      if (!freopen(scratch.file("in").c_str(), "r", stdin) || !freopen(out_path.c_str(), "w", stdout))
        _exit(99);
      allocations = 0;
      fail_at = fail;
      const int status = nuvraui_main();
      const long made = allocations;
      fail_at = 0;
      FILE* count = fopen(count_path.c_str(), "w");
      if (count) fprintf(count, "%ld\n", made);
      if (count) fclose(count);
      fflush(nullptr);
      _exit(status);
    }
    close(logs[1]);
    run_result r;
    char buf[4096];
    for (ssize_t n; (n = read(logs[0], buf, sizeof buf)) > 0;) r.logs.append(buf, size_t(n));
    close(logs[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid)
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.allocations = atol(read_file(count_path).c_str());
    return r;
  }
};

TEST_F(NuvrauiMemory, AFailedAllocationAnywhereSendsNothingAndEndsWithStatus1) {
  const run_result whole = run(0);
  ASSERT_EQ(whole.status, 0) << whole.logs;
  ASSERT_EQ(whole.out.rfind("Content-type: text/html\n", 0), 0u) << whole.out;
  ASSERT_NE(whole.out.find("<p>Help for alice</p>"), std::string::npos) << whole.out;
  ASSERT_NE(whole.out.find("<p>Help for alice (end)</p>"), std::string::npos) << whole.out;
  ASSERT_GT(whole.allocations, 10) << "the run allocates";

  // Every allocation of the run, or (for a long run) an even spread of
  // them that takes in the first and the last.
  const long step = whole.allocations > 400 ? whole.allocations / 400 : 1;
  std::vector<long> points;
  for (long n = 1; n <= whole.allocations; n += step) points.push_back(n);
  if (points.back() != whole.allocations) points.push_back(whole.allocations);
  for (const long n : points) {
    const run_result r = run(n);
    EXPECT_EQ(r.status, 1) << "allocation " << n << " of " << whole.allocations << "\n" << r.logs;
    EXPECT_EQ(r.out, "") << "allocation " << n << " of " << whole.allocations;
    EXPECT_EQ(r.logs, "301 Internal warning: nuvraui cannot allocate memory; the request gets no answer\n")
        << "allocation " << n << " of " << whole.allocations;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
