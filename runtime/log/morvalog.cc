// Log record engine.
//
// A record is formatted by the calling thread without any lock, then
// delivered under the engine lock: appended to the shared log file under the
// file's System V semaphore (direct mode), or sent to the log daemon's Unix
// stream socket.
//
// The engine lock is not recursive, yet delivery can raise warnings of its
// own (a semaphore that cannot be released, a configuration lookup that
// complains).  A record made by the thread that holds the lock is therefore
// queued and delivered right after the lock is released.
//
// The settings and paths it needs come from the layers above it (the
// configuration cache and the paths built from it), through the sources
// runtime_start hands over.  The engine never asks them while it holds its
// lock: the cache logs while it holds its own lock, so the two locks would
// be taken in both orders.  They are settled before the lock is taken,
// once, by the first record.  A record raised before the sources are
// handed over, while they are being settled, or while this thread loads
// the configuration before they are, is kept by its thread and delivered
// by the thread's next record: settling them then would read the
// configuration file once more (and repeat its warnings), and a log
// directory taken before "logdir" is known could be the wrong one.

// The fortified <syslog.h> turns syslog into an inline wrapper, which would
// clash with the definitions below.  The fortified entry points are defined
// here as well, for callers built with fortification.
#undef _FORTIFY_SOURCE

#include "runtime/log/morvalog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "runtime/log/clock.h"
#include "runtime/thread/thread.h"

namespace {

constexpr size_t kRecordMax = 2048;  // one record, line end included
constexpr size_t kIdentMax = 256;
constexpr int kFailuresBeforeSocket = 4;
constexpr size_t kPendingMax = 32;
constexpr int kPendingRounds = 4;

// Semaphores of the shared log file's set.
constexpr unsigned short kSemMutex = 0;
constexpr unsigned short kSemGeneration = 1;
constexpr unsigned short kSemCounter = 2;
constexpr int kSemCount = 3;
// Generation and write counter wrap from above 8190 back by 8175, so they
// stay far from the largest value a semaphore can hold.
constexpr int kWrapAbove = 8190;
constexpr int kWrapBy = -8175;
// The largest value a semaphore can hold (SEMVMX): a request that would
// pass it fails with ERANGE, and nothing of it is applied.
constexpr int kSemValueMax = 32767;
// Times a writer finds the file semaphore taken before it queues for it.
constexpr int kLockTries = 32;

// ---- Settings, read by formatting threads without the engine lock.

std::atomic<morvalog_tap_fn> g_tap{nullptr};
std::atomic<const char*> g_ident{nullptr};  // null: the invocation name
std::atomic<int> g_options{0};
std::atomic<int> g_facility{LOG_USER};
std::atomic<int> g_mask{0xff};
// "logfile.decimal_seconds": -1 not read yet, -2 being read, else 0 or 1.
std::atomic<int> g_decimal{-1};

// The sources (see morvalog_start), one word each: a second start hands
// over the same functions.
std::atomic<const char* (*)()> g_log_dir_source{nullptr};
std::atomic<const char* (*)()> g_logfile_source{nullptr};
std::atomic<const char* (*)()> g_socket_source{nullptr};
std::atomic<int (*)()> g_decimal_source{nullptr};
std::atomic<int (*)()> g_loading_source{nullptr};
std::atomic<void (*)(void (*)())> g_at_exit_source{nullptr};

// The host name records carry.  Formatting threads read it without a lock,
// so a name once published stays: each is a node of a list that keeps
// every name handed over (a start or two per process).
struct host_name {
  host_name* older;
  char name[1];  // and the rest of the allocation
};
std::atomic<host_name*> g_host{nullptr};

// ---- Delivery state, under the engine lock.

rmutex g_lock;
thread_local bool t_holding = false;

int g_sock = -1;  // socket mode: the connected socket
bool g_connected = false;
bool g_direct = false;
bool g_wanted_direct = false;  // the program's own openlog asked for the shared log file

// Records that reached no log since the last report (any thread).
std::atomic<unsigned long> g_lost{0};

int g_semid = -1;
int g_logfd = -1;
int g_generation = -1;

// The process id of the records, read once per process (a child made by
// fork reads its own).
std::atomic<pid_t> g_pid{0};

pid_t record_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// One formatted record: "<pri>", the time and a blank, then the tail (ident,
// "[pid]" with LOG_PID only, ": ", text, newline).  Direct mode writes it
// without "<pri>" and with the host name after the time; the tail is the
// same in both modes.
struct record {
  int priority;
  size_t prefix_len;  // "<pri>"
  size_t head_len;    // "<pri>", time and blank
  size_t len;         // whole record
  char buf[kRecordMax + 32];
};

std::vector<std::unique_ptr<record>> g_pending;  // under the engine lock
std::atomic<int> g_pending_count{0};

// ---- Small helpers.

int sem_apply(int semid, struct sembuf* ops, size_t n) {
  int rc;
  do {
    rc = semop(semid, ops, n);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

short wrap_step(int value) { return static_cast<short>(value > kWrapAbove ? kWrapBy : 1); }

// The longest host name a record carries, its end included.
constexpr size_t kHostMax = 257;

const char* short_host() {
  const host_name* h = g_host.load(std::memory_order_acquire);
  return h ? h->name : "";
}

// The paths of the sources; "" (which names no file) before they are
// handed over.
const char* source_path(const std::atomic<const char* (*)()>& source) {
  const auto fn = source.load(std::memory_order_acquire);
  const char* path = fn ? fn() : nullptr;
  return path ? path : "";
}
const char* log_dir_path() { return source_path(g_log_dir_source); }
const char* logfile_path() { return source_path(g_logfile_source); }
const char* socket_path() { return source_path(g_socket_source); }

bool sources_loading() {
  const auto fn = g_loading_source.load(std::memory_order_acquire);
  return fn && fn() != 0;
}

// The setting is read once; a record formed while it is being read (the
// configuration's own warning about its value), or before the sources are
// handed over, takes the default.
int decimal_seconds() {
  int v = g_decimal.load(std::memory_order_acquire);
  if (v >= 0) return v;
  const auto source = g_decimal_source.load(std::memory_order_acquire);
  if (v == -2 || !source || sources_loading()) return 1;
  int expected = -1;
  if (!g_decimal.compare_exchange_strong(expected, -2)) return expected >= 0 ? expected : 1;
  const int got = source() ? 1 : 0;
  g_decimal.store(got, std::memory_order_release);
  return got;
}

// The engine's own warnings (about the shared log file's semaphores), as
// the log call would have them: code 301, "%m" for the error.
void vlog_plain(int priority, const char* format, ...);
void warn(const char* format) { vlog_plain(LOG_LOCAL0 | LOG_WARNING, format); }

// The small numbers of a record's head are written by hand: a printf call
// for each costs about as much as a tenth of the record's whole delivery.

// A number's decimal digits, as "%d" gives them.
size_t put_decimal(char* out, long value) {
  char* end = std::to_chars(out, out + 24, value).ptr;
  return static_cast<size_t>(end - out);
}

// "<priority>" at the start of a record.
size_t put_priority(char* out, int priority) {
  out[0] = '<';
  size_t n = 1 + put_decimal(out + 1, priority);
  out[n++] = '>';
  return n;
}

// "%h %e %T" of the local time, kept per thread for the current second.
size_t format_time(char* out, size_t size, const struct timeval& tv) {
  thread_local time_t cached_sec = -1;
  thread_local char cached[32];
  thread_local size_t cached_len = 0;
  if (tv.tv_sec != cached_sec) {
    struct tm tm {};
    const time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    cached_len = strftime(cached, sizeof cached, "%h %e %T", &tm);
    cached_sec = tv.tv_sec;
  }
  size_t n = cached_len < size ? cached_len : size - 1;
  memcpy(out, cached, n);
  if (decimal_seconds()) {
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    if (ms >= 0 && ms <= 999 && size - n > 4) {
      out[n] = '.';
      out[n + 1] = static_cast<char>('0' + ms / 100);
      out[n + 2] = static_cast<char>('0' + ms / 10 % 10);
      out[n + 3] = static_cast<char>('0' + ms % 10);
      n += 4;
    } else {
      int k = snprintf(out + n, size - n, ".%03d", ms);
      if (k > 0) n += static_cast<size_t>(k) < size - n ? k : size - n - 1;
    }
  }
  out[n] = '\0';
  return n;
}

// The system's text for an error number, "Error %d" for 0 and below.
void errno_text(int err, char* out, size_t size) {
  if (err <= 0) {
    snprintf(out, size, "Error %d", err);
    return;
  }
  const char* t = strerror_r(err, out, size);
  if (t != out) snprintf(out, size, "%s", t);
}

// Appends text to a format, doubling its percent signs.
void append_literal(std::vector<char>& fmt, const char* text) {
  for (const char* p = text; *p; ++p) {
    fmt.push_back(*p);
    if (*p == '%') fmt.push_back('%');
  }
}

// The format with every %m and %M replaced by the saved error's text; null
// when it has none, or when no memory is left for the copy (the format is
// then used as it is: printf itself gives "%m" the same text).
const char* expand_errno(const char* format, int err, std::vector<char>& out) {
  const char* p = format;
  while ((p = strchr(p, '%')) != nullptr) {
    if (p[1] == 'm' || p[1] == 'M') break;
    if (p[1] == '\0') return nullptr;
    p += 2;
  }
  if (!p) return nullptr;
  char text[256];
  errno_text(err, text, sizeof text);
  char number_text[300];
  snprintf(number_text, sizeof number_text, "%d: %s", err, text);
  try {
    out.reserve(strlen(format) + 2 * sizeof number_text);
    for (const char* q = format; *q; ++q) {
      if (*q == '%' && (q[1] == 'm' || q[1] == 'M')) {
        append_literal(out, q[1] == 'm' ? text : number_text);
        ++q;
      } else if (*q == '%' && q[1] != '\0') {
        out.push_back(*q++);
        out.push_back(*q);
      } else {
        out.push_back(*q);
      }
    }
    out.push_back('\0');
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return out.data();
}

bool has_code(const char* text) {
  auto d = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return d(text[0]) && d(text[1]) && d(text[2]) && std::isspace(static_cast<unsigned char>(text[3]));
}

constexpr char kNotFormatted[] = "301 Internal warning: syslog message not formatted correctly: ";

// Builds the record; the message text is cut so that the record fits in
// 2048 bytes in either mode.
void build_record(record& r, const log_timestamp* stamp, int priority, const char* format, va_list args,
                  int saved_errno, const char* host) {
  r.priority = priority;
  struct timeval tv {};
  if (stamp && stamp->sec != 0) {
    tv.tv_sec = stamp->sec;
    tv.tv_usec = stamp->usec;
  } else {
    tv = clock_now_tv();
  }

  char* b = r.buf;
  r.prefix_len = put_priority(b, priority);
  size_t n = r.prefix_len;
  n += format_time(b + n, 40, tv);
  b[n++] = ' ';
  r.head_len = n;

  const char* ident = g_ident.load(std::memory_order_acquire);
  if (!ident) ident = program_invocation_short_name;
  const size_t ident_len = strnlen(ident, kIdentMax);
  memcpy(b + n, ident, ident_len);
  n += ident_len;
  if (g_options.load(std::memory_order_relaxed) & LOG_PID) {
    b[n++] = '[';
    n += put_decimal(b + n, record_pid());
    b[n++] = ']';
  }
  if (ident_len > 0) {
    b[n++] = ':';
    b[n++] = ' ';
  }

  // Both forms fit: the file's puts the host name where the socket's has
  // "<pri>".
  const size_t host_part = strlen(host) + 1;
  const size_t lead = host_part > r.prefix_len ? host_part : r.prefix_len;
  const size_t fixed = n - r.prefix_len + lead + 1;  // + newline
  const size_t budget = fixed < kRecordMax ? kRecordMax - fixed : 0;

  std::vector<char> expanded;
  const char* use = expand_errno(format, saved_errno, expanded);
  char text[kRecordMax + sizeof kNotFormatted];
  errno = saved_errno;
  int k = vsnprintf(text, kRecordMax, use ? use : format, args);
  size_t text_len = k < 0 ? 0 : (static_cast<size_t>(k) < kRecordMax ? k : kRecordMax - 1);
  text[text_len] = '\0';
  if ((priority & LOG_FACMASK) == LOG_LOCAL0 && !has_code(text)) {
    const size_t pl = sizeof kNotFormatted - 1;
    memmove(text + pl, text, text_len + 1);
    memcpy(text, kNotFormatted, pl);
    text_len += pl;
  }
  if (text_len > budget) text_len = budget;
  text[text_len] = '\0';
  char* const text_end = text + text_len;
  for (char* q = text; (q = static_cast<char*>(memchr(q, '\n', static_cast<size_t>(text_end - q)))); ++q)
    *q = ' ';

  if (morvalog_tap_fn tap = g_tap.load(std::memory_order_acquire)) tap(priority, text);

  memcpy(b + n, text, text_len);
  n += text_len;
  b[n++] = '\n';
  r.len = n;
}

// ---- The shared log file, under the engine lock.

void close_file() {
  if (g_logfd >= 0) close(g_logfd);
  g_logfd = -1;
  g_generation = -1;
}

void forget_file_and_set() {
  close_file();
  g_semid = -1;
}

int sem_wait_mutex() {
  struct sembuf op = {kSemMutex, -1, SEM_UNDO};
  return sem_apply(g_semid, &op, 1);
}

int sem_release_mutex() {
  struct sembuf op = {kSemMutex, 1, SEM_UNDO};
  return sem_apply(g_semid, &op, 1);
}

int open_logfile() { return open(logfile_path(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY); }

// Finds (or, for the log daemon, makes) the semaphore set keyed by the log
// directory's inode.
bool find_set(int create) {
  struct stat st;
  if (stat(log_dir_path(), &st) != 0) return false;
  const key_t key = static_cast<key_t>(st.st_ino);
  if (!create) {
    g_semid = semget(key, kSemCount, 0);
    return g_semid >= 0;
  }
  const int old = semget(key, kSemCount, 0);
  if (old >= 0) semctl(old, 0, IPC_RMID);
  const int id = semget(key, kSemCount, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) return false;
  // Not undone at exit: the set stays usable after its maker is gone.
  struct sembuf ops[2] = {{kSemMutex, 1, 0}, {kSemGeneration, static_cast<short>(getpid() % 4096), 0}};
  if (sem_apply(id, ops, 2) != 0)
    warn("301 Internal warning: Unable to perform initial semaphore release: %m");
  g_semid = id;
  return true;
}

// any_mode: opens the file also for a process that is not in direct mode
// (its records go there when the log daemon's socket fails).
int open_locked(int create, bool any_mode = false) {
  const bool known_at_entry = g_semid >= 0;
  for (int pass = 0; pass < 3; ++pass) {
    if (!create && !any_mode && !(g_options.load() & MORVALOG_DIRECT)) return -1;
    if (g_semid < 0 && !find_set(create)) return -1;
    if (g_logfd >= 0) {
      const int gen = semctl(g_semid, kSemGeneration, GETVAL);
      if (gen < 0) {  // the set is gone
        forget_file_and_set();
        continue;
      }
      if (gen != g_generation) close_file();
      if (g_logfd >= 0) return g_logfd;
    }
    if (sem_wait_mutex() != 0) {
      forget_file_and_set();
      if (known_at_entry && pass == 0) continue;
      return -1;
    }
    const int fd = open_logfile();
    const int open_errno = errno;
    g_logfd = fd;
    g_generation = fd >= 0 ? semctl(g_semid, kSemGeneration, GETVAL) : -1;
    if (sem_release_mutex() != 0)
      warn("301 Internal warning: Unable to release semaphore in morvalog_open: %m");
    errno = open_errno;
    return fd;
  }
  return -1;
}

// Takes the file semaphore and has the file of the current generation
// open.  The common case is one request: the semaphore is taken only while
// the generation still is the one the file was opened under (the four steps
// on the generation pass its value through 0 and through the largest value
// a semaphore holds only when it differs, and then nothing is applied).  A
// rotation since the last record makes that request fail; the semaphore is
// then taken alone and the generation read and followed.
//
// The semaphore is held for one write.  A writer that finds it taken first
// lets the holder run a few times before it queues: the kernel hands a
// released semaphore to the writer queued first, which may not be running
// yet, and writers then wait for each other's wake-ups instead of for the
// writes.
int lock_locked() {
  if (g_logfd < 0) return -1;
  const int gen = g_generation;
  if (gen >= 0 && gen < kSemValueMax) {
    const short below = static_cast<short>(gen), above = static_cast<short>(kSemValueMax - gen);
    struct sembuf ops[5] = {{kSemMutex, -1, SEM_UNDO | IPC_NOWAIT},
                            {kSemGeneration, static_cast<short>(-below), IPC_NOWAIT},
                            {kSemGeneration, below, 0},
                            {kSemGeneration, above, 0},
                            {kSemGeneration, static_cast<short>(-above), 0}};
    for (int tries = 0;; ++tries) {
      if (tries == kLockTries) ops[0].sem_flg = SEM_UNDO;  // now queue
      if (sem_apply(g_semid, ops, 5) == 0) return g_logfd;
      if (errno != EAGAIN || tries >= kLockTries) break;
      sched_yield();
    }
    if (errno != EAGAIN && errno != ERANGE) return -1;
  }
  if (sem_wait_mutex() != 0) return -1;
  const int now = semctl(g_semid, kSemGeneration, GETVAL);
  if (now < 0) {
    sem_release_mutex();
    return -1;
  }
  if (now != g_generation) {
    close_file();
    g_logfd = open_logfile();
    if (g_logfd < 0) {
      const int e = errno;
      sem_release_mutex();
      errno = e;
      return -1;
    }
    g_generation = now;
  }
  return g_logfd;
}

// Gives the file semaphore back and steps the write counter, in one
// request: by one, unless the counter is above 8190 (the two steps then
// pass the largest value a semaphore holds, and nothing is applied), when
// it goes back by 8175 instead.
void release_locked() {
  if (g_logfd < 0) return;
  constexpr short kUp = kSemValueMax - kWrapAbove;
  struct sembuf step[3] = {{kSemMutex, 1, SEM_UNDO}, {kSemCounter, kUp, 0}, {kSemCounter, -(kUp - 1), 0}};
  int rc = sem_apply(g_semid, step, 3);
  if (rc != 0 && errno == ERANGE) {
    struct sembuf wrap[2] = {{kSemMutex, 1, SEM_UNDO}, {kSemCounter, kWrapBy, 0}};
    rc = sem_apply(g_semid, wrap, 2);
  }
  if (rc != 0) warn("301 Internal warning: Unable to release semaphore in morvalog_release: %m");
}

void newfile_locked() {
  if (g_semid >= 0) {
    const int gen = semctl(g_semid, kSemGeneration, GETVAL);
    struct sembuf op = {kSemGeneration, wrap_step(gen), 0};
    if (gen < 0 || sem_apply(g_semid, &op, 1) != 0)
      warn("301 Internal warning: Unable to change INODE counter in morvalog_newfile: %m");
  }
  open_locked(1);
}

// ---- Opening and closing the log, under the engine lock.

void set_ident(const char* ident) {
  if (!ident) return;
  // Formatting threads read the ident without the lock, so an ident once
  // published is never freed; openlog is called a handful of times.
  char* copy = strndup(ident, kIdentMax);
  if (copy) g_ident.store(copy, std::memory_order_release);
}

int connect_socket() {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const char* path = socket_path();
  if (strlen(path) >= sizeof addr.sun_path) {
    close(s);
    return -1;
  }
  strcpy(addr.sun_path, path);
  int rc;
  do {
    rc = connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

int openlog_locked(const char* ident, int options, int facility) {
  set_ident(ident);
  g_options.store(options);
  if (facility != 0 && (facility & ~LOG_FACMASK) == 0) g_facility.store(facility);
  if (g_connected && (g_direct || !(options & MORVALOG_DIRECT))) return g_direct ? g_logfd : g_sock;
  if (g_connected) {
    // A record made before the program opened its log went to the socket;
    // the program asks for the shared log file, so it gets it when it can.
    if (open_locked(0) < 0) return g_sock;
    close(g_sock);
    g_sock = -1;
    g_direct = true;
    return g_logfd;
  }
  if (options & MORVALOG_DIRECT) {
    const int fd = open_locked(0);
    if (fd >= 0) {
      g_connected = g_direct = true;
      return fd;
    }
  }
  if (options & LOG_NDELAY) {
    g_sock = connect_socket();
    g_connected = g_sock >= 0;
  }
  return g_sock;
}

void closelog_locked() {
  if (g_direct) {
    forget_file_and_set();
  } else if (g_sock >= 0) {
    close(g_sock);
  }
  g_sock = -1;
  g_connected = g_direct = false;
}

// ---- Delivery, under the engine lock.

// Appends one record to the shared log file under its semaphore, whole or
// not at all: the part a short write left (a full disk, a file size limit)
// is cut off again before any other writer may append.  One write call: a
// gathering write of several pieces costs the kernel more than the copy
// that joins them.
bool append_whole_locked(const char* data, size_t want) {
  const int fd = lock_locked();
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = write(fd, data, want);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<size_t>(n) < want) {
    // In append mode the offset is now the end of what was written.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= n) {
      const int rc = ftruncate(fd, end - n);
      (void)rc;  // nothing more can be done about it
    }
  }
  release_locked();
  return n == static_cast<ssize_t>(want);
}

// Room for a record in the file's form.
constexpr size_t kFileFormMax = kRecordMax + 32 + kHostMax;

// The record in the file's form: the time and a blank, the host name, the
// blank and the tail.  Its length, 0 when it does not fit.
size_t file_form(const record& r, const char* host, char (&line)[kFileFormMax]) {
  const size_t head = r.head_len - r.prefix_len;
  const size_t host_len = strlen(host);
  const size_t tail = r.len - r.head_len + 1;
  if (head + host_len + tail > sizeof line) return 0;
  memcpy(line, r.buf + r.prefix_len, head);
  memcpy(line + head, host, host_len);
  memcpy(line + head + host_len, r.buf + r.head_len - 1, tail);
  return head + host_len + tail;
}

bool append_direct(const record& r, const char* host) {
  char line[kFileFormMax];
  const size_t len = file_form(r, host, line);
  return len > 0 && append_whole_locked(line, len);
}

// After the log daemon's socket failed: the shared log file when it is
// there.  A program that asked for the file gets direct mode back.
bool append_after_socket(const record& r, const char* host) {
  const bool was_open = g_logfd >= 0;
  if (open_locked(0, true) < 0) return false;
  if (append_direct(r, host)) {
    if (g_wanted_direct) {
      g_options.fetch_or(MORVALOG_DIRECT);
      g_connected = g_direct = true;
    } else if (!was_open) {
      close_file();
    }
    return true;
  }
  if (!was_open) close_file();
  return false;
}

bool send_all(int fd, const char* p, size_t n, size_t& sent) {
  sent = 0;
  while (sent < n) {
    const ssize_t k = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(k);
  }
  return true;
}

void to_console(const record& r) {
  const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct iovec iov[2] = {{const_cast<char*>(r.buf + r.prefix_len), r.len - r.prefix_len},
                         {const_cast<char*>("\r\n"), 2}};
  ssize_t rc = writev(fd, iov, 2);
  (void)rc;
  close(fd);
}

// The last resort of a program that opened its log with
// MORVALOG_STDERR_LAST: the record in the file's form on standard error,
// whole.  A record that LOG_PERROR put there already is not written twice.
bool to_stderr(const record& r, const char* host) {
  const int options = g_options.load();
  if (!(options & MORVALOG_STDERR_LAST)) return false;
  if (options & LOG_PERROR) return true;
  char line[kFileFormMax];
  const size_t want = file_form(r, host, line);
  if (want == 0) return false;
  size_t done = 0;
  while (done < want) {
    const ssize_t n = write(STDERR_FILENO, line + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One record to the first log that takes it: the shared log file in direct
// mode, the log daemon's socket, the shared log file again, and, for a
// program that asked for it, standard error.  false when none did (the
// console, with LOG_CONS, is no log).
bool deliver_once(const record& r, const char* host, bool may_retry = true) {
  const bool fresh = !g_connected;
  if (fresh) openlog_locked(nullptr, g_options.load() | LOG_NDELAY, 0);
  int failures = 0;
  while (g_direct) {
    if (append_direct(r, host)) return true;
    closelog_locked();
    if (++failures >= kFailuresBeforeSocket) g_options.fetch_and(~MORVALOG_DIRECT);
    openlog_locked(nullptr, g_options.load() | LOG_NDELAY, 0);
  }
  size_t sent = 0;
  if (g_sock >= 0 && send_all(g_sock, r.buf, r.len, sent)) return true;
  closelog_locked();
  // A connection kept from an earlier record may have been dropped by a
  // restarted daemon: such a record gets one fresh connection.
  if (!fresh && sent == 0 && may_retry) return deliver_once(r, host, false);
  if (append_after_socket(r, host)) return true;
  if (g_options.load() & LOG_CONS) to_console(r);
  return to_stderr(r, host);
}

// ---- The buffered form of direct mode (morvalog_set_buffered), under the
// engine lock.  Records collect in the file's own form and go to the file
// in one append when the next would not fit, when the second has changed
// since the last write, with a record of priority LOG_NOTICE or more
// severe, and at exit.  Each held record keeps what it takes to send it
// the ordinary way, should the file refuse the batch.

constexpr size_t kBufferSize = 16384;
constexpr size_t kHeldMax = kBufferSize / 16;  // no record is shorter

struct held_record {
  int priority;
  uint16_t offset;    // in the buffer
  uint16_t length;    // the whole record in the file's form
  uint16_t time_len;  // the time and its blank
  uint16_t host_len;  // the host name and its blank
};

struct log_buffer {
  char data[kBufferSize];
  held_record held[kHeldMax];
  size_t used = 0;
  size_t count = 0;
  time_t last_write = 0;
};

enum buffer_state : int { kBufferOff, kBufferOn, kBufferFailed };
std::atomic<int> g_buffer_state{kBufferOff};
log_buffer* g_buffer = nullptr;

void deliver_now_locked(const record& r, const char* host);

// A held record made whole again in the socket's form.
void rebuild(const log_buffer& b, const held_record& h, record& r) {
  r.priority = h.priority;
  r.prefix_len = put_priority(r.buf, h.priority);
  const char* at = b.data + h.offset;
  memcpy(r.buf + r.prefix_len, at, h.time_len);
  r.head_len = r.prefix_len + h.time_len;
  const size_t tail = static_cast<size_t>(h.length) - h.time_len - h.host_len;
  memcpy(r.buf + r.head_len, at + h.time_len + h.host_len, tail);
  r.len = r.head_len + tail;
}

// Writes what is held: one append to the file, or, when that fails, each
// record the ordinary way (which retries, falls back and counts).
void buffer_flush_locked() {
  log_buffer* b = g_buffer;
  if (!b || b->count == 0) return;
  b->last_write = clock_now();
  const bool written = g_direct && append_whole_locked(b->data, b->used);
  const size_t count = b->count;
  b->used = b->count = 0;
  if (written) return;
  for (size_t i = 0; i < count; ++i) {
    record r;
    rebuild(*b, b->held[i], r);
    deliver_now_locked(r, short_host());
  }
}

// Holds the record (writing what the rules say); false when it is not for
// the buffer (not in direct mode, or no buffer can be had).
bool buffer_record_locked(const record& r, const char* host) {
  if (g_buffer_state.load(std::memory_order_relaxed) != kBufferOn) return false;
  if (!g_connected) openlog_locked(nullptr, g_options.load() | LOG_NDELAY, 0);
  if (!g_direct) return false;
  if (!g_buffer) {
    g_buffer = new (std::nothrow) log_buffer;
    if (!g_buffer) {
      g_buffer_state.store(kBufferFailed);
      return false;
    }
  }
  log_buffer& b = *g_buffer;
  const size_t time_len = r.head_len - r.prefix_len;
  const size_t host_len = strlen(host) + 1;
  const size_t tail = r.len - r.head_len;
  const size_t length = time_len + host_len + tail;
  if (b.used + length > kBufferSize || b.count == kHeldMax) buffer_flush_locked();
  char* at = b.data + b.used;
  memcpy(at, r.buf + r.prefix_len, time_len);
  memcpy(at + time_len, host, host_len - 1);
  at[time_len + host_len - 1] = ' ';
  memcpy(at + time_len + host_len, r.buf + r.head_len, tail);
  b.held[b.count++] = held_record{r.priority, static_cast<uint16_t>(b.used), static_cast<uint16_t>(length),
                                  static_cast<uint16_t>(time_len), static_cast<uint16_t>(host_len)};
  b.used += length;
  if (LOG_PRI(r.priority) <= LOG_NOTICE || clock_now() != b.last_write) buffer_flush_locked();
  return true;
}

void make_record(record& r, int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  build_record(r, nullptr, priority, format, args, 0, short_host());
  va_end(args);
}

// Counts what no log took; once one takes a record again, says how many
// were lost in between.
void deliver_now_locked(const record& r, const char* host) {
  if (!deliver_once(r, host)) {
    g_lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const unsigned long lost = g_lost.exchange(0, std::memory_order_relaxed);
  if (lost == 0) return;
  record report;
  make_record(report, LOG_LOCAL0 | LOG_WARNING, "301 Internal warning: %lu records lost", lost);
  if (!deliver_once(report, host)) g_lost.fetch_add(lost, std::memory_order_relaxed);
}

// One record: held when buffering, else delivered now, after whatever is
// held, so that records keep their order.
void deliver_locked(const record& r, const char* host) {
  if (buffer_record_locked(r, host)) return;
  buffer_flush_locked();
  deliver_now_locked(r, host);
}

// Settles, before the engine lock is taken, everything that may consult the
// configuration.  False when this thread cannot do it now (see the top).
std::atomic<bool> g_settled{false};
thread_local bool t_settling = false;
thread_local std::vector<std::unique_ptr<record>>* t_kept = nullptr;

bool settle_outside_lock() {
  if (g_settled.load(std::memory_order_acquire)) return true;
  if (t_settling || !g_log_dir_source.load(std::memory_order_acquire) || sources_loading()) return false;
  t_settling = true;
  log_dir_path();
  logfile_path();
  socket_path();
  decimal_seconds();
  t_settling = false;
  g_settled.store(true, std::memory_order_release);
  return true;
}

void keep_for_later(const record& r) {
  if (!t_kept) t_kept = new (std::nothrow) std::vector<std::unique_ptr<record>>;
  std::unique_ptr<record> copy;
  if (t_kept && t_kept->size() < kPendingMax) copy.reset(new (std::nothrow) record(r));
  try {
    if (copy) {
      t_kept->push_back(std::move(copy));
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  g_lost.fetch_add(1, std::memory_order_relaxed);
}

// Holds the engine lock for a scope unless this thread holds it already;
// delivers the records queued meanwhile once it lets go.
void deliver_pending();

class engine_hold {
 public:
  engine_hold() : took_(!t_holding) {
    if (!took_) return;
    rmutex_lock(&g_lock);
    t_holding = true;
  }
  ~engine_hold() {
    if (!took_) return;
    t_holding = false;
    rmutex_unlock(&g_lock);
    if (g_pending_count.load(std::memory_order_acquire) != 0) deliver_pending();
  }
  engine_hold(const engine_hold&) = delete;
  engine_hold& operator=(const engine_hold&) = delete;

 private:
  bool took_;
};

void deliver_pending() {
  for (int round = 0; round < kPendingRounds; ++round) {
    std::vector<std::unique_ptr<record>> batch;
    rmutex_lock(&g_lock);
    t_holding = true;
    batch.swap(g_pending);
    g_pending_count.store(0);
    for (auto& r : batch) deliver_locked(*r, short_host());
    t_holding = false;
    rmutex_unlock(&g_lock);
    if (g_pending_count.load() == 0) return;
  }
}

void queue_locked(const record& r) {
  std::unique_ptr<record> copy;
  if (g_pending.size() < kPendingMax) copy.reset(new (std::nothrow) record(r));
  try {
    if (copy) {
      g_pending.push_back(std::move(copy));
      g_pending_count.store(static_cast<int>(g_pending.size()), std::memory_order_release);
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  g_lost.fetch_add(1, std::memory_order_relaxed);
}

// A fork made while another thread delivers would leave the child with the
// engine lock taken for good.  Records held for the file are the parent's
// to write, not the child's as well.
void atfork_prepare() {
  if (!t_holding) rmutex_lock(&g_lock);
}
void atfork_after() {
  if (!t_holding) rmutex_unlock(&g_lock);
}
void atfork_child() {
  if (g_buffer) g_buffer->used = g_buffer->count = 0;
  atfork_after();
  g_pid.store(0, std::memory_order_relaxed);
}
const bool g_atfork_installed = [] {
  pthread_atfork(atfork_prepare, atfork_after, atfork_child);
  return true;
}();

// At exit what is held goes to the file, and later records go there at once.
void buffer_at_exit() {
  engine_hold hold;
  buffer_flush_locked();
  if (g_buffer_state.load() == kBufferOn) g_buffer_state.store(kBufferOff);
}

void vlog_plain(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_core(nullptr, priority, format, args);
  va_end(args);
}

}  // namespace

void morvalog_set_tap(morvalog_tap_fn fn) { g_tap.store(fn); }

void morvalog_start(const morvalog_sources& sources, const char* host) {
  g_log_dir_source.store(sources.log_dir, std::memory_order_release);
  g_logfile_source.store(sources.logfile, std::memory_order_release);
  g_socket_source.store(sources.socket_path, std::memory_order_release);
  g_decimal_source.store(sources.decimal_seconds, std::memory_order_release);
  g_loading_source.store(sources.loading_settings, std::memory_order_release);
  g_at_exit_source.store(sources.at_exit, std::memory_order_release);
  if (!host) host = "";
  const size_t len = strcspn(host, ".") < kHostMax - 1 ? strcspn(host, ".") : kHostMax - 1;
  host_name* now = g_host.load(std::memory_order_acquire);
  if (now && strlen(now->name) == len && strncmp(now->name, host, len) == 0) return;
  auto* h = static_cast<host_name*>(malloc(sizeof(host_name) + len));
  if (!h) return;
  memcpy(h->name, host, len);
  h->name[len] = '\0';
  h->older = now;
  g_host.store(h, std::memory_order_release);
}

void syslog_core(const log_timestamp* stamp, int priority, const char* format, va_list args) {
  const int saved = errno;
  if (priority & ~(LOG_PRIMASK | LOG_FACMASK)) {
    vlog_plain(LOG_AUTH | LOG_ERR, "syslog: unknown facility/priority: %x", priority);
    priority &= LOG_PRIMASK | LOG_FACMASK;
  }
  if (!(LOG_MASK(LOG_PRI(priority)) & g_mask.load(std::memory_order_relaxed))) {
    errno = saved;
    return;
  }
  if ((priority & LOG_FACMASK) == 0) priority |= g_facility.load(std::memory_order_relaxed);

  const bool settled = settle_outside_lock();
  const char* host = short_host();
  record r;
  build_record(r, stamp, priority, format ? format : "", args, saved, host);

  const int options = g_options.load(std::memory_order_relaxed);
  if (options & LOG_PERROR) {
    struct iovec iov[2] = {{r.buf + r.head_len, r.len - r.head_len}, {const_cast<char*>("\n"), 1}};
    ssize_t rc = writev(STDERR_FILENO, iov, 2);
    (void)rc;
  }

  if (!settled) {
    keep_for_later(r);
  } else if (t_holding) {
    queue_locked(r);
  } else {
    std::unique_ptr<std::vector<std::unique_ptr<record>>> kept(t_kept);
    t_kept = nullptr;
    engine_hold hold;
    if (kept)
      for (auto& k : *kept) deliver_locked(*k, host);
    deliver_locked(r, host);
  }
  errno = saved;
}

int morvalog_set_buffered(int on) {
  static std::atomic<bool> exit_flush{false};
  engine_hold hold;
  if (g_buffer_state.load() == kBufferFailed) return -1;
  if (on) {
    // Registered once the sources are there to register it with.
    const auto at_exit = g_at_exit_source.load(std::memory_order_acquire);
    if (at_exit && !exit_flush.exchange(true)) at_exit(buffer_at_exit);
    g_buffer_state.store(kBufferOn);
    return 0;
  }
  buffer_flush_locked();
  g_buffer_state.store(kBufferOff);
  delete g_buffer;
  g_buffer = nullptr;
  return 0;
}

int morvalog_openlog(const char* ident, int options, int facility) {
  settle_outside_lock();
  engine_hold hold;
  g_wanted_direct = (options & MORVALOG_DIRECT) != 0;
  return openlog_locked(ident, options, facility);
}

int morvalog_append(const char* data, size_t len) {
  engine_hold hold;
  return append_whole_locked(data, len) ? 0 : -1;
}

int morvalog_open(int create) {
  settle_outside_lock();
  engine_hold hold;
  return open_locked(create);
}

int morvalog_lock() {
  engine_hold hold;
  return lock_locked();
}

void morvalog_release() {
  engine_hold hold;
  release_locked();
}

void morvalog_newfile() {
  settle_outside_lock();
  engine_hold hold;
  newfile_locked();
}

int morvalog_semaphore_set() {
  engine_hold hold;
  return g_semid;
}

extern "C" {

void openlog(const char* ident, int options, int facility) { morvalog_openlog(ident, options, facility); }

void closelog(void) {
  engine_hold hold;
  buffer_flush_locked();
  closelog_locked();
}

int setlogmask(int mask) {
  if (mask == 0) return g_mask.load();
  return g_mask.exchange(mask);
}

void vsyslog(int priority, const char* format, va_list args) { syslog_core(nullptr, priority, format, args); }

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_core(nullptr, priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args) {
  syslog_core(nullptr, priority, format, args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  syslog_core(nullptr, priority, format, args);
  va_end(args);
}

}  // extern "C"
