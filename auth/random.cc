#include "auth/random.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/accel.h"
#include "auth/hostid.h"
#include "auth/md5.h"
#include "runtime/conf/config.h"
#include "runtime/log/clock.h"
#include "runtime/log/log.h"
#include "runtime/thread/thread.h"

namespace {

struct random_state {
  uint8_t pool[48];
  uint8_t block[16];
  int position;
  bool accel_block;
  uint32_t counter;
  int seeded_strength;
  pid_t last_pid;
  accel_context* accel;
  int disk_timings;
};

constexpr random_state kInitialState = {{}, {}, 4, false, 0, 0, -1, nullptr, 0};

rmutex random_lock;
random_state state = kInitialState;

// 0 not known, 1 the processor has a time-stamp counter, -1 it has none.
std::atomic<int> tsc_known{0};

bool have_tsc() {
  int known = tsc_known.load(std::memory_order_relaxed);
  if (known == 0) {
    // i586 and later (and x86_64) have the counter.
    utsname u{};
    known = uname(&u) == 0 && u.machine[0] != '\0' && u.machine[1] > '4' ? 1 : -1;
    tsc_known.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

uint32_t tsc_low() {
#if defined(__x86_64__) || defined(__i386__)
  return uint32_t(__rdtsc());
#else
  return 0;
#endif
}

// The process id, read once per process: getpid() is a system call, and
// random_word compares it on every word.  A child made by fork() reads it
// again.
std::atomic<pid_t> cached_pid{0};

void pid_after_fork() { cached_pid.store(0, std::memory_order_relaxed); }

pid_t current_pid() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, pid_after_fork) == 0;
    pid = getpid();
    if (registered) cached_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void forget_accel() {
  if (state.accel != nullptr) accel_close(state.accel);
  state.accel = nullptr;
}

// 16 bytes from the card into out; false (and the context closed) when the
// request fails, false without a context when it cannot be opened.
bool accel_bytes(uint8_t out[16]) {
  if (state.accel == nullptr && accel_open(&state.accel) != 0) {
    state.accel = nullptr;
    return false;
  }
  accel_buffer buf{16, out};
  if (accel_request(state.accel, ACCEL_TYPE_RANDOM, nullptr, 0, &buf, 1) == 0) return true;
  forget_accel();
  return false;
}

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

void random_stir(const void* data, int length) {
  const timeval tv = clock_now_tv();
  const int32_t when[2] = {int32_t(tv.tv_sec), int32_t(tv.tv_usec)};
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, when, sizeof when);
  if (length > 0) {
    md5_update(&ctx, data, uint32_t(length));
  } else if (accel_present() == 1) {
    uint8_t card[16];
    if (accel_bytes(card)) md5_update(&ctx, card, sizeof card);
    wipe(card, sizeof card);
  }
  md5_update(&ctx, state.pool, sizeof state.pool);
  // The oldest 16 bytes drop out; the digest takes the front.
  std::memmove(state.pool + 16, state.pool, 32);
  md5_final(state.pool, &ctx);
}

void random_read_file(const char* path, int size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (size > 256) size = 256;
  // A short read leaves zeros, never stale stack bytes.
  uint8_t buf[256] = {};
  int got = 0;
  while (size > 0 && got < size) {
    const ssize_t n = read(fd, buf + got, size_t(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += int(n);
  }
  random_stir(buf, size);
  wipe(buf, sizeof buf);
  close(fd);
}

void random_disk_timing(uint32_t* words, int byte_count) {
  const bool tsc = have_tsc();
  FILE* f = tmpfile();
  if (f == nullptr) return;
  ++state.disk_timings;
  const timeval start = clock_now_tv();
  const int fd = fileno(f);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_SYNC);
  // Linux does not let F_SETFL change O_SYNC; asynchronous notification is
  // the fallback (harmless on a regular file).
  if (!(fcntl(fd, F_GETFL) & O_SYNC)) {
    int on = 1;
    ioctl(fd, FIOASYNC, &on);
  }

  static const struct constant_block {
    uint8_t bytes[1024];
    constexpr constant_block() : bytes{} {
      for (auto& b : bytes) b = 0x5a;
    }
  } block;
  timeval now = start;
  int remaining = byte_count, i = 0;
  while (remaining >= 4) {
    if (remaining % 2048 == 0) rewind(f);
    fwrite(block.bytes, 1, sizeof block.bytes, f);
    fflush(f);
    now = clock_now_tv();
    words[i] = tsc ? tsc_low() : uint32_t(now.tv_usec);
    const int64_t elapsed =
        (int64_t(now.tv_sec) - start.tv_sec) * 1000000 + (int64_t(now.tv_usec) - start.tv_usec);
    if (elapsed > 1500000) break;
    remaining -= 4;
    ++i;
  }
  if (config_get_bool("random.init_msg", 0)) {
    long sec = now.tv_sec - start.tv_sec, usec = now.tv_usec - start.tv_usec;
    if (usec < 0) {
      usec += 1000000;
      --sec;
    }
    log_message("120 random Info: initialized random number generator in %d ms",
                int(sec * 1000 + usec / 1000));
  }
  fclose(f);
}

void random_seed(int strength) {
  const int32_t pid = int32_t(current_pid());
  const int32_t hostid = hostid_read();
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) addrs = nullptr;

  // What the disk timing does not fill stays zero.
  uint32_t buf[64] = {};
  if (strength > 1) random_disk_timing(buf, sizeof buf);
  random_read_file("/dev/urandom", 32);

  random_stir(buf, sizeof buf);
  random_stir(&pid, sizeof pid);
  random_stir(&hostid, sizeof hostid);
  for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    random_stir(&addr, sizeof addr);
  }
  if (addrs != nullptr) freeifaddrs(addrs);
  random_stir(nullptr, 0);
  wipe(buf, sizeof buf);

  ++state.counter;
  state.seeded_strength = strength;
}

uint32_t random_word(uint32_t mask, int strength) {
  rmutex_guard guard(random_lock);
  random_state& s = state;

  // A forked child must not hand out what is left of its parent's block,
  // whichever source made it, nor share the parent's card connection.
  const pid_t pid = current_pid();
  if (pid != s.last_pid) {
    const bool forked = s.last_pid != -1;
    s.last_pid = pid;
    if (s.counter != 0) {
      const int32_t p = int32_t(pid);
      random_stir(&p, sizeof p);
    }
    s.position = 4;
    s.accel_block = false;
    if (forked) forget_accel();
  }

  if (strength > 1 && accel_present() == 1 && (!s.accel_block || s.position > 3)) {
    s.accel_block = false;
    if (accel_bytes(s.block)) {
      s.accel_block = true;
      s.position = 0;
    }
  }

  // A used-up card block counts as no block: the pool block that follows
  // must come from a seeded pool.
  if ((!s.accel_block || s.position > 3) && s.seeded_strength < strength) random_seed(strength);

  if (s.position > 3) {
    ++s.counter;
    if ((mask & s.counter) == 0) random_stir(nullptr, 0);
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, s.pool, sizeof s.pool);
    md5_update(&ctx, &s.counter, sizeof s.counter);
    md5_final(s.block, &ctx);
    s.position = 0;
    s.accel_block = false;
  }

  uint32_t word;
  std::memcpy(&word, s.block + 4 * s.position, sizeof word);
  ++s.position;
  return word;
}

void random_add(uint32_t word) {
  rmutex_guard guard(random_lock);
  random_stir(&word, sizeof word);
}

void random_test_snapshot(random_state_view* out) {
  rmutex_guard guard(random_lock);
  std::memcpy(out->pool, state.pool, sizeof out->pool);
  std::memcpy(out->block, state.block, sizeof out->block);
  out->position = state.position;
  out->accel_block = state.accel_block;
  out->counter = state.counter;
  out->seeded_strength = state.seeded_strength;
  out->disk_timings = state.disk_timings;
}

void random_test_reset() {
  rmutex_guard guard(random_lock);
  forget_accel();
  state = kInitialState;
}
