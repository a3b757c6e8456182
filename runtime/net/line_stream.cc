// Buffered line stream.
#include "runtime/net/line_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool is_socket(const line_stream* s) { return !(s->flags & LINE_STREAM_NOT_SOCKET); }

// Waits for the event with the stream's time-out: 0 ready, -1 (EAGAIN on a
// time-out).
int wait_for(const line_stream* s, short events) {
  pollfd p{s->fd, events, 0};
  // poll takes milliseconds, so a time-out of 300 becomes 300000; 0 becomes -1, which waits
  // without limit.
  const int ms = s->timeout > 0 ? s->timeout * 1000 : -1;
  for (;;) {
    const int n = poll(&p, 1, ms);
    // An interrupted wait starts again with the full time-out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    // Ready also covers an error or hang-up on the descriptor; the read or send that follows
    // reports it.
    return 0;
  }
}

// Scans only from the given position to the end of the filled data, so the caller must know that
// the unread bytes before it hold no newline.
void find_newline(line_stream* s, char* from) {
  s->newline = static_cast<char*>(memchr(from, '\n', s->in_filled - from));
}

// Hands out the line ending at the known newline.
void take_line(line_stream* s, char** line, size_t* len) {
  *line = s->in_data;
  *len = static_cast<size_t>(s->newline - s->in_data) + 1;
  s->in_data = s->newline + 1;
  // Looking ahead at once keeps the newline field current, so line_stream_has_line can answer
  // without reading.
  find_newline(s, s->in_data);
}

// Moves a buffer's data to its start; returns the shift.
size_t compact(char* start, char*& data, char*& fill) {
  // The stream's newline pointer is not shifted here, so the input buffer may be compacted only
  // while that pointer is null.
  const size_t shift = data - start;
  if (shift == 0) return 0;
  memmove(start, data, fill - data);
  fill -= shift;
  data = start;
  return shift;
}

// A new buffer holding what the old one held up to fill.
bool grow(char*& start, char*& end, char*& data, char*& fill, size_t new_size) {
  // Positions are kept as offsets because the block moves. The old block is freed only after the
  // new one exists, so a failed allocation leaves the buffer as it was.
  const size_t d = data - start, f = fill - start;
  char* p = static_cast<char*>(malloc(new_size));
  if (!p) return false;
  memcpy(p, start, f);
  free(start);
  start = p;
  end = p + new_size;
  data = p + d;
  fill = p + f;
  return true;
}

}  // namespace

line_stream* line_stream_new(int fd, int size, long max_size, int flags) {
  if (fd < 0 || size < 1 || (max_size != -1 && max_size <= 0)) {
    errno = EINVAL;
    return nullptr;
  }
  // Zeroed memory means no newline is known yet and both byte counters are off until the caller
  // sets them.
  auto* s = static_cast<line_stream*>(calloc(1, sizeof(line_stream)));
  char* in = static_cast<char*>(malloc(size));
  char* out = static_cast<char*>(malloc(size));
  if (!s || !in || !out) {
    free(s);
    free(in);
    free(out);
    errno = ENOMEM;
    return nullptr;
  }
  s->in_start = s->in_data = s->in_filled = in;
  s->in_end = in + size;
  s->out_start = s->out_data = s->out_fill = out;
  s->out_end = out + size;
  s->fd = fd;
  s->state = LINE_STREAM_NORMAL;
  s->flags = flags;
  s->step = static_cast<size_t>(size);
  s->max_size = max_size;
  s->timeout = (flags & LINE_STREAM_TIMED) ? 300 : 0;
  if (!(flags & (LINE_STREAM_NOT_SOCKET | LINE_STREAM_TIMED))) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  return s;
}

// Frees the buffers and the stream but leaves the descriptor open; closing it stays with the
// caller.
void line_stream_free(line_stream* s) {
  if (!s) return;
  free(s->in_start);
  free(s->out_start);
  free(s);
}

int line_stream_has_line(const line_stream* s) { return s && s->newline ? 1 : 0; }

int line_stream_read_line(line_stream* s, char** line, size_t* len) {
  if (!s || !line || !len) {
    errno = EINVAL;
    return -1;
  }
  *line = nullptr;
  *len = 0;
  // Lines already buffered go out first, without a system call, even after the peer has closed.
  if (s->newline) {
    take_line(s, line, len);
    return 0;
  }
  if (s->state == LINE_STREAM_CLOSED) {
    errno = EPIPE;
    return -1;
  }
  compact(s->in_start, s->in_data, s->in_filled);
  if (s->in_filled == s->in_end) {
    const size_t size = s->in_end - s->in_start;
    // With a step of 1024 and a maximum of 1500, a full buffer of 1024 grows to 1500 rather than
    // 2048; when that is full too, nothing more can be gained and the line is dropped.
    size_t want = size + s->step;
    if (s->max_size != -1 && want > static_cast<size_t>(s->max_size)) want = static_cast<size_t>(s->max_size);
    if (want <= size || !grow(s->in_start, s->in_end, s->in_data, s->in_filled, want)) {
      // An overlong line: dropped whole, up to and including its newline.
      s->in_data = s->in_filled = s->in_start;
      s->state = LINE_STREAM_DISCARDING;
    }
  }

  char* const fresh = s->in_filled;
  // Never zero, since a full buffer was either grown or emptied above; a read of zero bytes would
  // look like the end of the input.
  const size_t room = s->in_end - s->in_filled;
  ssize_t n;
  ssize_t counted;
  if (!is_socket(s)) {
    do n = read(s->fd, fresh, room);
    while (n < 0 && errno == EINTR);
    // Taken before a newline may be added below, so the byte counter covers only what was really
    // read.
    counted = n;
    if (n == 0 && s->in_filled > s->in_data && s->state != LINE_STREAM_DISCARDING) {
      // A last line without its newline is still a line.
      if (s->in_filled == s->in_end &&
          !grow(s->in_start, s->in_end, s->in_data, s->in_filled, (s->in_end - s->in_start) + 1))
        return -1;
      *s->in_filled = '\n';
      n = 1;
    }
  } else {
    if ((s->flags & LINE_STREAM_TIMED) && s->timeout > 0 && wait_for(s, POLLIN) != 0) return -1;
    do n = recv(s->fd, fresh, room, 0);
    while (n < 0 && errno == EINTR);
    counted = n;
  }
  if (n == 0) {
    s->state = LINE_STREAM_CLOSED;
    errno = EPIPE;
    return -1;
  }
  if (n < 0) {
    // On a non-blocking socket, no data yet is not a failure: the caller gets 0 with a null line.
    if (errno == EAGAIN && !(s->flags & (LINE_STREAM_NOT_SOCKET | LINE_STREAM_TIMED))) return 0;
    return -1;
  }
  if (s->bytes_in && counted > 0) *s->bytes_in += static_cast<uint64_t>(counted);
  s->in_filled += n;

  // Bytes from earlier reads are known to hold no newline, so the search starts at the new ones.
  char* from = fresh;
  for (;;) {
    find_newline(s, from);
    if (!s->newline) {
      // Still inside the overlong line: nothing of it is kept.
      if (s->state == LINE_STREAM_DISCARDING) s->in_data = s->in_filled = s->in_start;
      return 0;
    }
    if (s->state != LINE_STREAM_DISCARDING) break;
    // The end of the overlong line: drop it and look on.
    s->in_data = s->newline + 1;
    // If one read brings the overlong line's end and then "abc\n", the search goes on behind the
    // first newline and "abc\n" is handed out.
    s->state = LINE_STREAM_NORMAL;
    from = s->in_data;
  }
  take_line(s, line, len);
  return 0;
}

int line_stream_has_output(const line_stream* s) { return s && s->out_fill > s->out_data ? 1 : 0; }

int line_stream_append(line_stream* s, const void* bytes, size_t len) {
  if (!s || (!bytes && len)) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    if (static_cast<size_t>(s->out_end - s->out_fill) >= len) break;
    const size_t waiting = s->out_fill - s->out_data;
    const size_t size = s->out_end - s->out_start;
    // The free space before and behind the waiting bytes is enough together, so moving them avoids
    // an allocation.
    if (size - waiting >= len) {
      compact(s->out_start, s->out_data, s->out_fill);
      break;
    }
    const size_t need = waiting + len - size;
    // Rounds the shortage up to whole steps: with size and step 1024, 1000 bytes waiting and 100
    // to add, 76 are short and the buffer grows to 2048.
    const size_t grown = size + ((need + s->step - 1) / s->step) * s->step;
    const bool over = s->max_size == -1 || grown > static_cast<size_t>(s->max_size);
    if (over && waiting > 0) {
      // A complete flush leaves nothing waiting, so the retry cannot come here again. After a
      // failed one the buffer grows instead, even past the maximum, and the bytes are still
      // queued.
      if (line_stream_flush(s) == 0) continue;
    }
    compact(s->out_start, s->out_data, s->out_fill);
    if (!grow(s->out_start, s->out_end, s->out_data, s->out_fill, grown)) {
      errno = ENOMEM;
      return -1;
    }
    break;
  }
  if (len) memcpy(s->out_fill, bytes, len);
  s->out_fill += len;
  return 0;
}

int line_stream_write_line(line_stream* s, const char* text, long len) {
  if (!s || !text) {
    errno = EINVAL;
    return -1;
  }
  const size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
  if (line_stream_append(s, text, n) != 0) return -1;
  return line_stream_append(s, "\r\n", 2);
}

int line_stream_send(line_stream* s) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  const size_t waiting = s->out_fill - s->out_data;
  if (waiting == 0) return 0;
  ssize_t n;
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE signal, which by default
  // ends the process.
  do n = is_socket(s) ? send(s->fd, s->out_data, waiting, MSG_NOSIGNAL) : write(s->fd, s->out_data, waiting);
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (s->bytes_out) *s->bytes_out += static_cast<uint64_t>(n);
  // A short write is a success; the rest stays queued for the next call.
  s->out_data += n;
  if (s->out_data == s->out_fill) s->out_data = s->out_fill = s->out_start;
  return 0;
}

int line_stream_flush(line_stream* s) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  while (line_stream_has_output(s)) {
    // The time-out applies to each wait, not to the flush as a whole.
    if (is_socket(s) && wait_for(s, POLLOUT) != 0) return -1;
    if (line_stream_send(s) != 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
  }
  return 0;
}

void line_stream_set_timeout(line_stream* s, int seconds) {
  if (s) s->timeout = seconds < 0 ? 0 : seconds;
}

int line_stream_wait_readable(line_stream* s) {
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  // Asks only the descriptor: a line already in the buffer does not count, so check
  // line_stream_has_line before waiting.
  return wait_for(s, POLLIN);
}
