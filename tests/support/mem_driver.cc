/*
 * Stands in for the packet driver by serving its calls from one shared state object in memory. The
 * mem_ functions are put into the engine's seams and act on the queues, counters and filters
 * there, while the MemDriver methods let a test fill and inspect the same state. One mutex guards
 * it all, and the inspecting methods return copies. The state exists only between constructor and
 * destructor, and the calls use it without a null check, so they need a live MemDriver.
 */
#include "tests/support/mem_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "dgram/driver.h"
#include "runtime/log/log.h"
#include "runtime/packet/capfilter.h"

namespace {

// One result for a future read: either a record or an error, queued together so that they come out
// in the order fed.
struct entry {
  std::vector<uint8_t> bytes;
  int err;  // non-zero: the read fails with it
};

struct state {
  std::mutex mu;
  std::deque<entry> incoming;
  std::vector<std::vector<uint8_t>> written;
  std::vector<MemDriver::request> requests;
  std::map<uint8_t, std::vector<bpf_insn>> filters;
  std::vector<int> pauses;
  int open_fd = -1;
  // Counts up with each successful open, so a descriptor from before a reopen no longer matches
  // open_fd and gets EBADF.
  int next_fd = 1000;
  int opens = 0, closes = 0, nonblocking = 0, waits = 0;
  std::function<void()> during_wait;
  int open_failures = 0, open_errno = 0;
  int write_failures = 0, write_errno = 0;
  int request_failures = 0, request_errno = 0;
};

state* active = nullptr;

int mem_open() {
  std::lock_guard<std::mutex> g(active->mu);
  // An injected failure uses up one of the count and is not counted in opens.
  if (active->open_failures > 0) {
    active->open_failures--;
    errno = active->open_errno;
    return -1;
  }
  active->opens++;
  active->open_fd = active->next_fd++;
  active->filters.clear();
  return active->open_fd;
}

int mem_close(int fd) {
  std::lock_guard<std::mutex> g(active->mu);
  // Also catches a second close of the same descriptor, as open_fd is -1 by then.
  if (fd != active->open_fd) {
    errno = EBADF;
    return -1;
  }
  active->closes++;
  active->open_fd = -1;
  active->filters.clear();
  return 0;
}

int mem_nonblock(int fd) {
  std::lock_guard<std::mutex> g(active->mu);
  if (fd != active->open_fd) {
    errno = EBADF;
    return -1;
  }
  active->nonblocking++;
  return 0;
}

int mem_wait(int fd, int) {
  std::function<void()> during;
  {
    std::lock_guard<std::mutex> g(active->mu);
    // Swapping takes the callback out of the state, so it runs once, and it may itself set one for
    // the following wait.
    during.swap(active->during_wait);
  }
  // Outside the lock: what happens may feed a record.
  if (during) during();
  std::lock_guard<std::mutex> g(active->mu);
  active->waits++;
  // Checked after the callback, so a callback that closes the driver makes this wait fail with
  // EBADF.
  if (fd != active->open_fd) {
    errno = EBADF;
    return -1;
  }
  return active->incoming.empty() ? 0 : 1;
}

ssize_t mem_read(int fd, void* buf, size_t size) {
  std::lock_guard<std::mutex> g(active->mu);
  if (fd != active->open_fd) {
    errno = EBADF;
    return -1;
  }
  if (active->incoming.empty()) {
    errno = EAGAIN;
    return -1;
  }
  // The entry leaves the queue whatever the buffer's size. A 100-byte record read with room for 60
  // returns 60, and the other 40 bytes are gone.
  entry e = std::move(active->incoming.front());
  active->incoming.pop_front();
  if (e.err) {
    errno = e.err;
    return -1;
  }
  const size_t n = std::min(size, e.bytes.size());
  if (n) memcpy(buf, e.bytes.data(), n);
  return static_cast<ssize_t>(n);
}

ssize_t mem_write(int fd, const void* buf, size_t size) {
  std::lock_guard<std::mutex> g(active->mu);
  if (fd != active->open_fd) {
    errno = EBADF;
    return -1;
  }
  // A write that fails this way leaves nothing in written.
  if (active->write_failures > 0) {
    active->write_failures--;
    errno = active->write_errno;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  active->written.emplace_back(p, p + size);
  return static_cast<ssize_t>(size);
}

// Fails as the kernel interface's wrapper does: logged with the caller's text.
int request_fails(int err, const char* text) {
  errno = err;
  if (text) log_message_unchecked("401 Internal error: %s ioctl fails (%M)", text);
  // Set again because logging may have changed errno.
  errno = err;
  return -1;
}

// Handles a request in a fixed order: descriptor, injected failure, code, then the filter itself.
// The first check that fails decides the error.
int mem_request(int fd, unsigned long code, void* record, size_t size, const char* text) {
  std::unique_lock<std::mutex> g(active->mu);
  const auto* p = static_cast<const uint8_t*>(record);
  // Noted before any check, so requests() also shows those that failed.
  active->requests.push_back({fd, code, std::vector<uint8_t>(p, p + size), text ? text : ""});
  int err = 0;
  if (fd != active->open_fd) {
    err = EBADF;
  } else if (active->request_failures > 0) {
    active->request_failures--;
    err = active->request_errno;
  } else if (code != CAPFILTER_IOCTL) {
    err = ENOTTY;
  } else {
    capfilter_record rec{};
    std::vector<bpf_insn> insns(CAPFILTER_MAX_INSNS);
    const int count = capfilter_decode(p, size, &rec, insns.data(), insns.size());
    // A record that does not decode leaves the selector's earlier program in place.
    if (count < 0) {
      err = EINVAL;
    } else {
      // The buffer was made for the largest program, so it is cut to the instructions decoded.
      insns.resize(static_cast<size_t>(count));
      active->filters[rec.selector] = std::move(insns);
    }
  }
  // Released before logging, because mu is not recursive and a log path that came back into the
  // driver would deadlock.
  g.unlock();
  return err ? request_fails(err, text) : 0;
}

// Notes the length instead of sleeping, so tests do not lose the time.
void mem_pause(int seconds) {
  std::lock_guard<std::mutex> g(active->mu);
  active->pauses.push_back(seconds);
}

}  // namespace

MemDriver::MemDriver()
    : seams_(seams_with(&dgram_seams::driver, driver_ops{mem_open, mem_close, mem_nonblock, mem_wait,
                                                         mem_read, mem_write, mem_request, mem_pause})) {
  // The seams are already switched by the member initializer, so no driver call may arrive before
  // this line.
  active = new state;
  driver_fd.store(-1);
}

MemDriver::~MemDriver() {
  // Must come before the delete, since a close through the seam ends in mem_close, which uses
  // active. The seams themselves are put back only after this body, when seams_ is destroyed.
  driver_close();
  delete active;
  active = nullptr;
}

void MemDriver::feed(const std::vector<uint8_t>& record) {
  std::lock_guard<std::mutex> g(active->mu);
  active->incoming.push_back({record, 0});
}

void MemDriver::feed_error(int err) {
  std::lock_guard<std::mutex> g(active->mu);
  active->incoming.push_back({{}, err});
}

void MemDriver::during_next_wait(std::function<void()> what) {
  std::lock_guard<std::mutex> g(active->mu);
  active->during_wait = std::move(what);
}

size_t MemDriver::pending() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->incoming.size();
}

std::vector<std::vector<uint8_t>> MemDriver::written() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->written;
}

void MemDriver::clear_written() {
  std::lock_guard<std::mutex> g(active->mu);
  active->written.clear();
}

// Replaces what is left of an earlier count rather than adding to it; 0 switches the failures off.
// The other two fail_ methods work likewise.
void MemDriver::fail_opens(int n, int err) {
  std::lock_guard<std::mutex> g(active->mu);
  active->open_failures = n;
  active->open_errno = err;
}

void MemDriver::fail_writes(int n, int err) {
  std::lock_guard<std::mutex> g(active->mu);
  active->write_failures = n;
  active->write_errno = err;
}

void MemDriver::fail_requests(int n, int err) {
  std::lock_guard<std::mutex> g(active->mu);
  active->request_failures = n;
  active->request_errno = err;
}

int MemDriver::opens() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->opens;
}

int MemDriver::closes() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->closes;
}

int MemDriver::nonblocking() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->nonblocking;
}

int MemDriver::waits() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->waits;
}

std::vector<int> MemDriver::pauses() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->pauses;
}

int MemDriver::fd() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->open_fd;
}

std::vector<MemDriver::request> MemDriver::requests() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->requests;
}

std::map<uint8_t, std::vector<bpf_insn>> MemDriver::filters() const {
  std::lock_guard<std::mutex> g(active->mu);
  return active->filters;
}

// Runs each installed program over the datagram until one returns non-zero. With no programs
// installed the answer is false.
bool MemDriver::selects(const std::vector<uint8_t>& dgram) const {
  for (const auto& [selector, insns] : filters()) {
    // An extra first instruction loads 0x800 into A, since bpf_filter offers no way to pass a
    // starting value. BPF jumps are relative, so the program behind it still works.
    std::vector<bpf_insn> run = {{BPF_LD | BPF_W | BPF_IMM, 0, 0, 0x800}};
    run.insert(run.end(), insns.begin(), insns.end());
    const auto n = static_cast<u_int>(dgram.size());
    if (bpf_filter(run.data(), dgram.data(), n, n) != 0) return true;
  }
  return false;
}
