// Line streams over socket pairs and pipes.
#include "runtime/net/line_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The stream under test works on pair[0] and the test plays the other side on pair[1].
class LineStreamTest : public ::testing::Test {
 protected:
  // -1 marks an end that is not open, which TearDown skips.
  int pair[2] = {-1, -1};
  line_stream* s = nullptr;

  void open_pair(int size, long max, int flags) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    s = line_stream_new(pair[0], size, max, flags);
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override {
    // Freeing the stream leaves its descriptor open; the loop below closes it.
    line_stream_free(s);
    for (int fd : pair)
      if (fd >= 0) close(fd);
  }
  void peer_writes(const std::string& text) {
    ASSERT_EQ(write(pair[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line, "" when none is complete, "<error N>" on failure.
  std::string next() {
    char* line;
    size_t len;
    // Success with a null line means that no complete line is there yet. A returned line keeps its
    // ending.
    if (line_stream_read_line(s, &line, &len) != 0) return "<error " + std::to_string(errno) + ">";
    return line ? std::string(line, len) : "";
  }
};

TEST_F(LineStreamTest, ControlStreamLinesAndAClosedPeer) {
  open_pair(1024, 1024, LINE_STREAM_TIMED);
  EXPECT_EQ(s->timeout, 300);
  line_stream_set_timeout(s, 30);
  // Two complete lines and the start of a third: "parti" stays buffered and is joined with the
  // "al" that follows.
  peer_writes("LIST\r\nKILL 5\nparti");
  EXPECT_EQ(next(), "LIST\r\n");
  EXPECT_EQ(line_stream_has_line(s), 1);
  EXPECT_EQ(next(), "KILL 5\n");
  EXPECT_EQ(line_stream_has_line(s), 0);
  peer_writes("al\n");
  EXPECT_EQ(next(), "partial\n");
  close(pair[1]);
  // Keeps TearDown from closing the same descriptor number twice.
  pair[1] = -1;
  EXPECT_EQ(next(), "<error " + std::to_string(EPIPE) + ">");
  EXPECT_EQ(s->state, LINE_STREAM_CLOSED);
}

TEST_F(LineStreamTest, OverlongLineIsDroppedWhole) {
  open_pair(256, 1024, LINE_STREAM_TIMED);
  line_stream_set_timeout(s, 5);
  peer_writes(std::string(3000, 'x') + "\nnext line\n");
  std::string got;
  // A read may return no line while pieces of the 3000-byte line are being thrown away, so the
  // call is repeated a limited number of times.
  for (int i = 0; i < 20 && got.empty(); ++i) got = next();
  EXPECT_EQ(got, "next line\n");
  EXPECT_EQ(s->state, LINE_STREAM_NORMAL);
}

TEST_F(LineStreamTest, NonBlockingWithoutFlagsAndCounters) {
  // A maximum of -1 means no limit, and without flags the stream makes its descriptor
  // non-blocking, so a read with nothing waiting returns at once.
  open_pair(64, -1, 0);
  EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  uint64_t in = 0, out = 0;
  s->bytes_in = &in;
  s->bytes_out = &out;
  EXPECT_EQ(next(), "") << "nothing there yet";
  const std::string big(200, 'y');  // grows past the first size: no maximum
  peer_writes(big + "\n");
  std::string got;
  for (int i = 0; i < 10 && got.empty(); ++i) got = next();
  EXPECT_EQ(got, big + "\n");
  EXPECT_EQ(in, 201u);
  // A length of -1 takes the whole string, while 3 takes only "123". Each line gets CR LF added,
  // which makes 4 + 5 = 9 bytes sent.
  ASSERT_EQ(line_stream_write_line(s, "OK", -1), 0);
  ASSERT_EQ(line_stream_write_line(s, "12345", 3), 0);
  EXPECT_EQ(line_stream_has_output(s), 1);
  ASSERT_EQ(line_stream_flush(s), 0);
  EXPECT_EQ(line_stream_has_output(s), 0);
  // An emptied buffer starts again at its beginning, so the space already sent is usable again.
  EXPECT_EQ(s->out_data, s->out_start);
  char buf[64];
  const ssize_t n = read(pair[1], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "OK\r\n123\r\n");
  EXPECT_EQ(out, 9u);
}

TEST_F(LineStreamTest, OutputBeyondTheMaximumIsFlushedFirst) {
  open_pair(16, 32, LINE_STREAM_TIMED);
  line_stream_set_timeout(s, 5);
  ASSERT_EQ(line_stream_append(s, std::string(20, 'a').data(), 20), 0);
  EXPECT_EQ(s->out_end - s->out_start, 32) << "grown by one step, within the maximum";
  // 20 + 20 = 40 bytes would pass the maximum of 32, so the waiting bytes are sent before the new
  // ones are stored.
  ASSERT_EQ(line_stream_append(s, std::string(20, 'b').data(), 20), 0);
  EXPECT_EQ(s->out_fill - s->out_data, 20) << "the first 20 went out to make room";
  ASSERT_EQ(line_stream_flush(s), 0);
  char buf[64];
  EXPECT_EQ(read(pair[1], buf, sizeof buf), 40);
}

TEST_F(LineStreamTest, TimeOuts) {
  open_pair(64, 64, LINE_STREAM_TIMED);
  line_stream_set_timeout(s, 1);
  // Cleared first, so that the EAGAIN checked below must come from this call.
  errno = 0;
  EXPECT_EQ(line_stream_wait_readable(s), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(next(), "<error " + std::to_string(EAGAIN) + ">");
}

TEST(LineStreamPipe, LastLineWithoutNewlineThenEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The 8-byte start size just holds "one\ntwo" and the newline added at the end of input.
  line_stream* s = line_stream_new(p[0], 8, -1, LINE_STREAM_NOT_SOCKET);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(write(p[1], "one\ntwo", 7), 7);
  // With the only write end closed, the reader meets end of file after the 7 bytes.
  close(p[1]);
  char* line;
  size_t len;
  ASSERT_EQ(line_stream_read_line(s, &line, &len), 0);
  EXPECT_EQ(std::string(line, len), "one\n");
  ASSERT_EQ(line_stream_read_line(s, &line, &len), 0);
  ASSERT_NE(line, nullptr);
  // The unfinished last line is delivered with a newline supplied, and len counts it. Only the
  // read after that reports the end, as EPIPE.
  EXPECT_EQ(std::string(line, len), "two\n");
  errno = 0;
  EXPECT_EQ(line_stream_read_line(s, &line, &len), -1);
  EXPECT_EQ(errno, EPIPE);
  line_stream_free(s);
  close(p[0]);
}

// The cases are a negative descriptor, a size of zero, and maximums of 0 and -2; -1 is the only
// negative maximum accepted elsewhere in these tests.
TEST(LineStreamNew, RefusesBadArguments) {
  struct {
    int fd, size;
    long max;
  } cases[] = {{-1, 16, -1}, {0, 0, -1}, {0, 16, 0}, {0, 16, -2}};
  for (auto& c : cases) {
    errno = 0;
    EXPECT_EQ(line_stream_new(c.fd, c.size, c.max, LINE_STREAM_NOT_SOCKET), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
}

}  // namespace
