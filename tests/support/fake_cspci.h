// A fake CryptoSwift driver behind the client's device-path seam: a Unix
// SEQPACKET socket that answers driver requests 257 (submit) and 258
// (status).  It records every request, hands out a known byte stream as the
// card's random bytes, and can be told to fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/accel.h"

struct fake_cspci_request {
  uint32_t code;
  accel_driver_request record;
  std::vector<uint8_t> input;
};

class FakeCspci {
 public:
  // Listens on a socket in a new temporary directory and points the client's
  // device path at it.
  FakeCspci();
  ~FakeCspci();
  FakeCspci(const FakeCspci&) = delete;
  FakeCspci& operator=(const FakeCspci&) = delete;

  const std::string& path() const { return path_; }

  // Status word answered to 258 (default 0xff000000, success).
  void set_status(uint32_t status);
  // Make 257 or 258 fail as an ioctl would (result -1, errno EIO).
  void fail_submit(bool on);
  void fail_status(bool on);

  std::vector<fake_cspci_request> requests() const;
  size_t request_count() const;
  // Every byte handed out so far, in order.
  std::vector<uint8_t> delivered() const;
  // Byte n of the stream the fake hands out.
  static uint8_t stream_byte(uint64_t n) { return uint8_t(n * 37 + 11); }

 private:
  void serve();
  void answer(int fd);

  std::string dir_, path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<fake_cspci_request> requests_;
  std::vector<uint8_t> delivered_;
  uint64_t next_byte_ = 0;
  uint32_t status_ = ACCEL_STATUS_OK;
  bool fail_submit_ = false, fail_status_ = false;
};
