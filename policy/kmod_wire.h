// Messages between this system and a kernel-module stand-in.
//
// Where the kernel module is absent, its control and raw-packet files are
// Unix SOCK_SEQPACKET sockets of a stand-in program.  A read or write of a
// raw-packet descriptor is then one message, and every ioctl request is one
// message {request head, record, appended data} answered by one message
// {reply head, record}.  The appended data carries what a record's 32-bit
// address field points to, which a 64-bit build cannot put in the record
// (the field is written as 0).  Only the kernel-module interface (kmod.cc)
// and the stand-in use these records.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t KMOD_WIRE_MAGIC = 0x31515256;  // "VRQ1" in memory order

// The one request that is not an ioctl: ties a control connection to the
// raw-packet connection whose socket name follows the head, so that the
// ioctls of that raw-packet descriptor reach the stand-in.
constexpr uint32_t KMOD_WIRE_ATTACH = 0;

// Largest request: a head, a filter record and 4096 filter instructions.
constexpr size_t KMOD_WIRE_MAX = 16 + 20 + 4096 * 8;

struct kmod_wire_request {
  uint32_t magic;  // KMOD_WIRE_MAGIC
  uint32_t code;   // ioctl request code, or KMOD_WIRE_ATTACH
  uint32_t seq;    // echoed in the reply
  uint32_t size;   // bytes after the head: the record, then appended data
};
static_assert(sizeof(kmod_wire_request) == 16);

struct kmod_wire_reply {
  uint32_t seq;    // the request's
  int32_t result;  // the ioctl's result
  int32_t error;   // errno when result is negative, else 0
  uint32_t size;   // bytes of record after the head (read-direction codes)
};
static_assert(sizeof(kmod_wire_reply) == 16);

// Environment variable naming the directory of the control and raw-packet
// files, and the directory used without it.
constexpr const char* KMOD_DIR_ENV = "MORVAVELMARDIR";
constexpr const char* KMOD_DIR_DEFAULT = "/proc/net/velmar";
