// A proxy's control port for tests of the gateway control daemon: a TCP
// server on 127.0.0.1 (a port the system chooses) that speaks the
// control-port protocol, answers from a scripted state and records every
// command with the connection it came on.
//
//   LIST      -> the live ids, each followed by a blank, then "\r\n"
//   KILL <n>  -> "OK\r\n"
//   KILLALL   -> "OK\r\n"
//   RECONFIG  -> "OK\r\n"
//   other     -> "FAIL\r\n"
//
// Free of GoogleTest, so that benchmarks can use it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class FakeControlServer {
 public:
  FakeControlServer();
  ~FakeControlServer();
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  uint16_t port() const;
  // The connection id of the port's sequence number.
  uint32_t id(uint16_t seq) const { return (static_cast<uint32_t>(port()) << 16) | seq; }

  // What LIST answers.
  void set_live(std::vector<uint32_t> ids);
  // LIST answered in two segments, the second once the first was read.
  void set_split_list(bool split);
  // Replies are kept back until release() (commands are still recorded).
  void hold_replies(bool hold);
  void release();
  // No reply at all, ever (the connection stays open).
  void set_silent(bool silent);
  // Replaces every reply by these bytes.
  void set_reply(const std::string& bytes);

  struct command {
    std::string line;   // without "\r\n"
    size_t connection;  // 1 for the first connection accepted, and so on
  };
  std::vector<command> commands() const;
  std::vector<std::string> lines() const;
  size_t connections() const;
  // Waits until at least n commands have arrived; false on timeout.
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Stops serving and closes the port: connects are refused afterwards.
  void stop();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// A port on 127.0.0.1 whose accept queue is full: a connect to it neither
// completes nor fails.
class StuckPort {
 public:
  StuckPort();
  ~StuckPort();
  StuckPort(const StuckPort&) = delete;
  StuckPort& operator=(const StuckPort&) = delete;
  uint16_t port() const { return port_; }
  uint32_t id(uint16_t seq) const { return (static_cast<uint32_t>(port_) << 16) | seq; }
  // Whether a new connect is still left hanging (checked for 200 ms).
  bool stuck() const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};
