// The control server in a program without threads: the control port's
// thread cannot start, and without it no connection id can be made, so the
// process ends, and with status 1 (a failure, not a requested stop).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/ctl/csvr.h"
#include "runtime/log/morvalog.h"
#include "tests/support/child.h"
#include "tests/support/temp_files.h"

namespace {

FILE* out = nullptr;

TEST(CsvrSingle, ListenerThatCannotStartEndsTheProcessWithStatus1) {
  TempDir tmp;
  const std::string path = tmp.file("log");
  const int status = run_in_child([&] {
    out = fopen(path.c_str(), "w");
    morvalog_set_tap([](int, const char* text) {
      fprintf(out, "%s\n", text);
      fflush(out);
    });
    CSVR_INFO block{};
    csvr_register(&block);
    fprintf(out, "still running\n");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string got;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) got += buf;
    fclose(f);
  }
  EXPECT_NE(
      got.find("401 Internal error: Unable to create SARNEX listener thread: 38: Function not implemented\n"),
      std::string::npos)
      << got;
  EXPECT_EQ(got.find("still running"), std::string::npos) << got;
}

}  // namespace
