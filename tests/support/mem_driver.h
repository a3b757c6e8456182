// An in-memory packet driver in the engine's seams, for tests that run the
// engine's packet path in process: records the test feeds are what the
// engine reads, records the engine writes are collected, and packet proxy
// filters are kept per descriptor as the kernel module keeps them (one
// program per selector byte, a new install replacing the old one, all
// dropped when the descriptor closes).  Nothing sleeps: a wait returns at
// once, readable or not.  One instance at a time; safe from any thread.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/seam_scope.h"

class MemDriver {
 public:
  MemDriver();   // installs itself, with the driver closed
  ~MemDriver();  // closes the driver and puts the previous calls back
  MemDriver(const MemDriver&) = delete;
  MemDriver& operator=(const MemDriver&) = delete;

  // Records the next reads return, in order (cut to the reader's room).
  void feed(const std::vector<uint8_t>& record);
  // The read after those fed so far fails with the error.
  void feed_error(int err);
  // Runs once, at the start of the next wait for a record, as what happens
  // while the reader waits (a record arriving, a command to the process).
  void during_next_wait(std::function<void()> what);
  size_t pending() const;

  std::vector<std::vector<uint8_t>> written() const;
  void clear_written();

  // Failure injection for the next n calls.
  void fail_opens(int n, int err = ENOENT);
  void fail_writes(int n, int err);
  void fail_requests(int n, int err);

  int opens() const;  // successful opens
  int closes() const;
  int nonblocking() const;          // descriptors set non-blocking
  int waits() const;                // waits for a record to read
  std::vector<int> pauses() const;  // seconds of each pause
  int fd() const;                   // the open descriptor, or -1

  struct request {
    int fd;
    unsigned long code;
    std::vector<uint8_t> bytes;  // record and appended data
    std::string text;
  };
  std::vector<request> requests() const;

  // Programs installed on the open descriptor, by selector byte.
  std::map<uint8_t, std::vector<bpf_insn>> filters() const;
  // True when a program installed on the open descriptor selects the IP
  // datagram, run as the kernel side runs it (A = 0x800 on entry).
  bool selects(const std::vector<uint8_t>& dgram) const;

 private:
  SeamScope seams_;
};
