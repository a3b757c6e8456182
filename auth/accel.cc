/*
 * Runs one request at a time per handle against the accelerator, in the order accel_open,
 * accel_submit, accel_complete, accel_close. A submit builds the request in the handle's own
 * memory and passes it to the device. Completion then fetches the status word and maps it to an
 * error code. The device helpers hide whether the descriptor is a device node or a socket. The
 * live-handle list, the path override and the probe answer are shared by all threads, but a
 * handle's own fields have no lock.
 */
#include "auth/accel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/thread/thread.h"

namespace {

// Handles known to be open.  A handle is looked up here before it is read,
// so a stale pointer (a second close) is refused without touching freed
// memory.
rmutex live_lock;
// The list is built on first use, so it does not depend on the order of static initialisation.
// Callers hold live_lock for as long as they use the reference.
std::vector<accel_context*>& live_handles() {
  static std::vector<accel_context*> v;
  return v;
}

bool is_live(const accel_context* h) {
  if (h == nullptr) return false;
  rmutex_guard g(live_lock);
  for (const accel_context* p : live_handles())
    if (p == h) return true;
  return false;
}

void add_live(accel_context* h) {
  rmutex_guard g(live_lock);
  live_handles().push_back(h);
}

// The last entry fills the gap, so removal does not shift the rest; the order of the list carries
// no meaning. The search and the removal share one lock hold, so only one caller can get true for
// a given entry.
bool remove_live(accel_context* h) {
  rmutex_guard g(live_lock);
  auto& v = live_handles();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == h) {
      v[i] = v.back();
      v.pop_back();
      return true;
    }
  return false;
}

std::atomic<int> present_cache{0};  // 0 not probed, else 1 or -1
rmutex path_lock;
std::string path_override;
// Each thread has its own copy, so the pointer accel_device_path returns stays valid after
// path_lock is released, even if another thread changes the override. The same thread's next call
// may overwrite it.
thread_local std::string path_copy;

constexpr int kReplyTimeoutSeconds = 5;

// The volatile writes keep the compiler from dropping the clearing as dead stores just before
// free.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// --- Device transport: a character device, or a stand-in's Unix socket.

int device_open(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISSOCK(st.st_mode)) return open(path, O_RDWR | O_CLOEXEC);

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating zero needs a byte of sun_path. This check is
  // what bounds the strcpy below.
  if (std::strlen(path) >= sizeof sun.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(sun.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{kReplyTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    // close may change errno, so the reason connect failed is kept across it.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The SO_TYPE query fails on a descriptor that is not a socket, so the descriptor itself tells
// which transport to use and no flag is kept in the handle.
bool is_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// One request over the stand-in's socket; the answer's data goes to out.
int socket_exchange(int fd, unsigned long code, const accel_driver_request* record, uint8_t* out,
                    uint32_t out_size, uint32_t* status) {
  accel_wire_request req{};
  req.code = uint32_t(code);
  iovec send_iov[2] = {{&req, sizeof req}, {nullptr, 0}};
  if (record != nullptr) {
    req.record = *record;
    req.data_length = record->input_length;
    send_iov[1] = {reinterpret_cast<void*>(uintptr_t(record->input)), record->input_length};
  }
  msghdr msg{};
  msg.msg_iov = send_iov;
  msg.msg_iovlen = 2;
  // The socket keeps message boundaries, so header and input must leave in one call. A random
  // request is 48 + 4 = 52 bytes; a status request has no input and is 48.
  if (sendmsg(fd, &msg, MSG_NOSIGNAL) != ssize_t(sizeof req + req.data_length)) return -1;

  accel_wire_reply rep{};
  iovec recv_iov[2] = {{&rep, sizeof rep}, {out, out_size}};
  msghdr in{};
  in.msg_iov = recv_iov;
  in.msg_iovlen = out != nullptr ? 2 : 1;
  const ssize_t n = recvmsg(fd, &in, 0);
  // The size is compared as signed first, so an error (-1) or a closed peer (0) never reaches the
  // unsigned subtraction. An answer that is cut, or whose data does not match data_length, fails
  // with EPROTO. Without an output buffer, a reply carrying data counts as cut.
  if (n < ssize_t(sizeof rep) || (in.msg_flags & MSG_TRUNC) || size_t(n) - sizeof rep != rep.data_length) {
    if (n >= 0) errno = EPROTO;
    return -1;
  }
  if (rep.result != 0) {
    errno = rep.error;
    return -1;
  }
  if (status != nullptr) *status = rep.status;
  return 0;
}

int device_submit(int fd, accel_driver_request* record) {
  if (!is_socket(fd)) return ioctl(fd, ACCEL_IOCTL_SUBMIT, record);
  return socket_exchange(fd, ACCEL_IOCTL_SUBMIT, record,
                         reinterpret_cast<uint8_t*>(uintptr_t(record->output)), record->output_length,
                         nullptr);
}

int device_status(int fd, uint32_t* status) {
  if (!is_socket(fd)) return ioctl(fd, ACCEL_IOCTL_STATUS, status);
  return socket_exchange(fd, ACCEL_IOCTL_STATUS, nullptr, nullptr, 0, status);
}

// --- Request building.

// Random-number request: no inputs, one output with a buffer and a length.
int build_random(accel_context* h, const accel_buffer* /*inputs*/, int input_count, accel_buffer* outputs,
                 int output_count) {
  // The argument checks come before any write to the handle, so a refused call leaves its request
  // area as it was.
  if (input_count != 0 || output_count != 1) return ACCEL_ERR_COUNT;
  if (outputs == nullptr || outputs[0].data == nullptr) return ACCEL_ERR_NO_OUTPUT;
  if (outputs[0].length == 0) return ACCEL_ERR_SHORT_OUTPUT;
  const uint32_t wanted = outputs[0].length;
  // Exactly 4096 bytes still uses the built-in area; 4097 moves the handle to the large one. The
  // move lasts until close, so later small requests use the large area too and it is allocated at
  // most once.
  if (wanted > ACCEL_DATA_BYTES && !(h->flags & ACCEL_FLAG_LARGE)) {
    if (h->large == nullptr) {
      h->large = static_cast<uint8_t*>(calloc(1, sizeof(accel_driver_request) + ACCEL_LARGE_DATA_BYTES));
      if (h->large == nullptr) return ACCEL_ERR_NOMEM;
    }
    h->flags |= ACCEL_FLAG_LARGE;
    h->request = reinterpret_cast<accel_driver_request*>(h->large);
    h->data = h->large + sizeof(accel_driver_request);
  }
  // The wanted length, big-endian, is the request's one input word.
  h->data[0] = uint8_t(wanted >> 24);
  // A wanted length of 5000 (0x1388) is stored as the bytes 00 00 13 88.
  h->data[1] = uint8_t(wanted >> 16);
  h->data[2] = uint8_t(wanted >> 8);
  h->data[3] = uint8_t(wanted);
  h->write_pos = h->data + 4;
  h->input_length = 4;
  h->total_input_length = 4;
  h->output_length = wanted;
  h->output_count = 1;
  h->outputs = outputs;
  h->request->output = uint64_t(uintptr_t(outputs[0].data));
  return 0;
}

}  // namespace

const char* accel_device_path() {
  {
    rmutex_guard g(path_lock);
    if (!path_override.empty()) {
      path_copy = path_override;
      return path_copy.c_str();
    }
  }
  const char* env = getenv("MORVA_CSPCI_DEVICE");
  return env != nullptr && *env != '\0' ? env : "/dev/cspci0";
}

void accel_set_device_path(const char* path) {
  rmutex_guard g(path_lock);
  path_override = path != nullptr ? path : "";
  // The cached answer belonged to the old path, so the next accel_present probes again.
  present_cache.store(0);
}

int accel_status_map(uint32_t status) {
  static const int kSmall[18] = {0,      -10026, -10023, -10006, -10022, -10024, -10024, -10024, -10031,
                                 -10024, -10016, -10027, -10031, -10004, -10023, -10024, -10032, -10019};
  // As a signed number this value is far below -9, so without this test success would fall through
  // to ACCEL_ERR_OTHER.
  if (status == ACCEL_STATUS_OK) return 0;
  if (status <= 17) return kSmall[status];
  const int32_t s = int32_t(status);
  // These statuses are small negative numbers sent as unsigned words: 0xfffffff7 is -9 and gives
  // -10028, -8 to -6 give -10029, and -5 to -1 give -10030.
  if (s >= -9 && s <= -1) return s == -9 ? -10028 : s <= -6 ? -10029 : -10030;
  if (status == 2048) return ACCEL_ERR_STATUS_2048;
  if (status == 2049) return ACCEL_ERR_STATUS_2049;
  return ACCEL_ERR_OTHER;
}

int accel_device_command(uint32_t type) {
  static const int kCommands[12] = {0, 1, 2, 6, 5, 10, 8, 9, 4, 11, 3, 12};
  // The table is indexed by request type: type 5 gives 10, which is ACCEL_COMMAND_RANDOM. Types 12
  // to 69 have no command.
  if (type < 12) return kCommands[type];
  if (type >= 70) return int(type);
  return -1;
}

int accel_open(accel_context** handle) {
  if (handle == nullptr) return ACCEL_ERR_ARGUMENT;
  // Zeroed memory matters: it leaves flags clear and large null, which build_random and
  // accel_close rely on.
  auto* h = static_cast<accel_context*>(calloc(1, sizeof(accel_context)));
  if (h == nullptr) return ACCEL_ERR_NOMEM;
  h->fd = device_open(accel_device_path());
  if (h->fd < 0) {
    free(h);
    return ACCEL_ERR_OPEN;
  }
  h->request = &h->command_record;
  h->data = h->command_data;
  h->write_pos = h->data;
  h->state = 0;
  h->mark = ACCEL_MARK;
  add_live(h);
  *handle = h;
  return 0;
}

int accel_close(accel_context* h) {
  // Removal from the live set is the one step that decides: of two
  // concurrent or repeated closes, only one goes on to free.
  if (!remove_live(h)) return ACCEL_ERR_HANDLE;
  if (h->fd >= 0) close(h->fd);
  h->mark = 0;
  if (h->large != nullptr) {
    wipe(h->large, sizeof(accel_driver_request) + ACCEL_LARGE_DATA_BYTES);
    free(h->large);
  }
  wipe(h, sizeof *h);
  free(h);
  return 0;
}

int accel_present() {
  const int cached = present_cache.load();
  if (cached != 0) return cached;
  accel_context* h = nullptr;
  const int answer = accel_open(&h) == 0 ? 1 : -1;
  if (answer == 1) accel_close(h);
  present_cache.store(answer);
  return answer;
}

int accel_submit(accel_context* h, uint32_t type, const accel_buffer* inputs, int input_count,
                 accel_buffer* outputs, int output_count) {
  // The liveness test must come first, since reading mark through a stale pointer would touch
  // freed memory.
  if (!is_live(h) || h->mark != ACCEL_MARK) return ACCEL_ERR_HANDLE;
  if (h->state == 1) return ACCEL_ERR_BUSY;
  if (h->state == 2) return ACCEL_ERR_STATE2;
  // ACCEL_FLAG_LARGE is left out of the mask because request and data may still point into the
  // large area.
  h->flags &= ~(ACCEL_FLAG_PASSTHROUGH | ACCEL_FLAG_CONTROL | ACCEL_FLAG_OUTPUTS);

  const uint32_t base = type & 0xffff;
  int rc;
  switch (base) {
    case ACCEL_TYPE_RANDOM:
      rc = build_random(h, inputs, input_count, outputs, output_count);
      break;
    default:
      // The card's other requests are known only by their shape: the
      // layout of their operands for the driver and the meaning of their
      // device commands belong to the driver and are not known here, so
      // they are refused rather than guessed.
      rc = ACCEL_ERR_UNKNOWN_TYPE;
      break;
  }
  if (rc != 0) return rc;

  accel_driver_request* r = h->request;
  r->command = uint32_t(accel_device_command(base));
  r->input_length = h->input_length;
  r->input = uint64_t(uintptr_t(h->data));
  r->output_length = h->output_length;
  // The upper half of type holds the slot plus one: 0x00030005 gives slot 2, and a plain 5 wraps
  // to 0xffffffff.
  h->key_slot = (type >> 16) - 1;
  r->key_slot = h->key_slot;
  if (device_submit(h->fd, r) != 0) return ACCEL_ERR_DRIVER;
  h->pending_type = base;
  // Set only after the device took the request, so a failed submit leaves the handle idle and
  // usable.
  h->state = 1;
  return 0;
}

int accel_complete(accel_context* h) {
  if (!is_live(h) || h->mark != ACCEL_MARK) return ACCEL_ERR_HANDLE;
  if (h->state != 1) return ACCEL_ERR_NOT_PENDING;
  uint32_t status = 0;
  // Whatever the driver answers, the request is over.
  h->state = 0;
  if (device_status(h->fd, &status) != 0) return ACCEL_ERR_DRIVER;
  return accel_status_map(status);
}

int accel_request(accel_context* h, uint32_t type, const accel_buffer* inputs, int input_count,
                  accel_buffer* outputs, int output_count) {
  const int rc = accel_submit(h, type, inputs, input_count, outputs, output_count);
  // A failed submit returns at once. After ACCEL_ERR_BUSY, going on would complete the request
  // that was already pending.
  return rc != 0 ? rc : accel_complete(h);
}
