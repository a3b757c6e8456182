// Buffered line reader and writer over a descriptor: newline-terminated
// lines in, CR LF terminated lines out.  The control server speaks over it.
// A stream is used by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int LINE_STREAM_NOT_SOCKET = 0x1;  // plain read() and write()
constexpr int LINE_STREAM_TIMED = 0x2;       // blocking socket with time-outs

constexpr int LINE_STREAM_NORMAL = 1;
constexpr int LINE_STREAM_DISCARDING = 2;  // dropping the rest of an overlong line
constexpr int LINE_STREAM_CLOSED = 4;      // the peer closed the connection

struct line_stream {
  char* in_start;
  char* in_end;
  char* in_data;    // start of the unread data
  char* in_filled;  // end of the filled data
  char* out_start;
  char* out_end;
  char* out_data;  // start of the unsent data
  char* out_fill;  // end of the unsent data
  char* newline;   // next newline in the unread data, or null
  int fd;
  int state;
  int flags;
  size_t step;          // growth step, also each buffer's first size
  long max_size;        // bytes, or -1 for no maximum
  uint64_t* bytes_in;   // raised by every read, when set
  uint64_t* bytes_out;  // raised by every send, when set
  int timeout;          // seconds; 0 waits without limit
};

// A new stream with buffers of `size` bytes; null with EINVAL for a negative
// descriptor, a size below 1 or a maximum neither -1 nor positive, null with
// ENOMEM when memory is short.  Without either flag the descriptor is made
// non-blocking.
line_stream* line_stream_new(int fd, int size, long max_size, int flags);
void line_stream_free(line_stream* s);

// 0 with the next complete line (a pointer into the input buffer, valid
// until the next read; the length counts the newline; not terminated), or 0
// with a null line and length 0 when none is complete yet; -1 on failure
// (EPIPE when the peer closed, EAGAIN after a time-out).
int line_stream_read_line(line_stream* s, char** line, size_t* len);
int line_stream_has_line(const line_stream* s);

int line_stream_append(line_stream* s, const void* bytes, size_t len);
// Queues the text and "\r\n"; a negative length means the text's string
// length.
int line_stream_write_line(line_stream* s, const char* text, long len);
int line_stream_has_output(const line_stream* s);
// One write of the waiting output.
int line_stream_send(line_stream* s);
// Sends until nothing is waiting; -1 with EAGAIN after a time-out.
int line_stream_flush(line_stream* s);
void line_stream_set_timeout(line_stream* s, int seconds);
// Waits for readability with the stream's time-out; 0, or -1 (EAGAIN after
// a time-out).
int line_stream_wait_readable(line_stream* s);
