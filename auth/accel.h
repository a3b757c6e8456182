// CryptoSwift accelerator client: the user-side library of the card's
// driver.  It builds one request, the random-number request (type 5); the
// card's other requests are known only by their shape (how their operands
// are laid out for the driver, and what their device commands do, belong
// to the driver), so every other request type is refused as unknown.
//
// The device node is a setting: MORVA_CSPCI_DEVICE, default /dev/cspci0.
// When that path is a Unix socket (the stand-in driver of the tests), the
// client connects to it and each driver request is one message exchange
// (see accel_wire_request); otherwise it is opened and driven with ioctl(2).
#pragma once

#include <cstddef>
#include <cstdint>

// Error codes (0 is success).
constexpr int ACCEL_ERR_OPEN = -10001;
constexpr int ACCEL_ERR_STATUS_2048 = -10003;
constexpr int ACCEL_ERR_DRIVER = -10004;
constexpr int ACCEL_ERR_ARGUMENT = -10005;
constexpr int ACCEL_ERR_HANDLE = -10007;
constexpr int ACCEL_ERR_BUSY = -10008;
constexpr int ACCEL_ERR_STATE2 = -10009;
constexpr int ACCEL_ERR_NOT_PENDING = -10010;
constexpr int ACCEL_ERR_NOMEM = -10011;
constexpr int ACCEL_ERR_DESCRIPTOR_TYPE = -10012;
constexpr int ACCEL_ERR_UNKNOWN_TYPE = -10016;
constexpr int ACCEL_ERR_COUNT = -10017;
constexpr int ACCEL_ERR_UNIT = -10018;
constexpr int ACCEL_ERR_NO_OUTPUT = -10021;
constexpr int ACCEL_ERR_SHORT_OUTPUT = -10022;
constexpr int ACCEL_ERR_OTHER = -10024;
constexpr int ACCEL_ERR_STATUS_2049 = -10044;

constexpr uint32_t ACCEL_MARK = 0x0badbabe;
constexpr uint32_t ACCEL_TYPE_RANDOM = 5;
constexpr uint32_t ACCEL_COMMAND_RANDOM = 10;
constexpr uint32_t ACCEL_STATUS_OK = 0xff000000;

// Driver request codes.
constexpr unsigned long ACCEL_IOCTL_SUBMIT = 257;
constexpr unsigned long ACCEL_IOCTL_STATUS = 258;

constexpr size_t ACCEL_DATA_BYTES = 4096;
constexpr size_t ACCEL_LARGE_DATA_BYTES = 65536;

// The record handed to the driver with request code 257.  On a 64-bit
// build the two pointers are 64-bit fields.
struct accel_driver_request {
  uint32_t command;
  uint32_t input_length;
  uint64_t input;  // the data area
  uint32_t output_length;
  uint32_t pad;
  uint64_t output;  // the caller's buffer
  uint32_t unset;   // never set by the library
  uint32_t key_slot;
};
static_assert(sizeof(accel_driver_request) == 40);
static_assert(offsetof(accel_driver_request, input) == 8 && offsetof(accel_driver_request, output) == 24 &&
              offsetof(accel_driver_request, key_slot) == 36);

// Socket form of one driver request: this header, then data_length bytes
// (for 257 the request's input bytes).  The answer is accel_wire_reply, then
// data_length bytes (for 257 the output bytes, at most the output length);
// status carries the status word of a 258 request.  result -1 with error
// set is a failed ioctl.
struct accel_wire_request {
  uint32_t code;
  uint32_t data_length;
  accel_driver_request record;
};
static_assert(sizeof(accel_wire_request) == 48 && offsetof(accel_wire_request, record) == 8);

struct accel_wire_reply {
  int32_t result;
  int32_t error;
  uint32_t status;
  uint32_t data_length;
};
static_assert(sizeof(accel_wire_reply) == 16);

// A caller's input or output: a length and a buffer.
struct accel_buffer {
  uint32_t length;
  uint8_t* data;
};

struct accel_context {
  uint32_t mark;   // ACCEL_MARK while valid, 0 after closing
  uint32_t flags;  // ACCEL_FLAG_*
  accel_driver_request* request;
  uint8_t* data;  // start of the data area in use
  uint8_t* write_pos;
  uint32_t input_length;
  uint32_t output_length;
  uint32_t total_input_length;
  int fd;
  int state;  // 0 idle, 1 submitted, 2 reported by the driver
  uint8_t last_descriptor[44];
  uint32_t last_descriptor_type;
  uint32_t output_count;
  accel_buffer* outputs;
  uint32_t pending_type;
  uint32_t key_slot;
  uint8_t* large;  // record + ACCEL_LARGE_DATA_BYTES, allocated on demand
  accel_driver_request command_record;
  uint8_t command_data[ACCEL_DATA_BYTES];
};

constexpr uint32_t ACCEL_FLAG_LARGE = 1 << 0;
constexpr uint32_t ACCEL_FLAG_PASSTHROUGH = 1 << 1;
constexpr uint32_t ACCEL_FLAG_CONTROL = 1 << 2;
constexpr uint32_t ACCEL_FLAG_OUTPUTS = 1 << 3;
constexpr uint32_t ACCEL_FLAG_THREE_OUTPUTS = 1 << 4;

// 1 when the card can be opened, -1 otherwise; probed once and kept.
int accel_present();
int accel_open(accel_context** handle);
// 0, or ACCEL_ERR_HANDLE for a handle that is not open (also a second close
// of the same handle: only handles known to be live are ever dereferenced).
int accel_close(accel_context* handle);
int accel_submit(accel_context* handle, uint32_t type, const accel_buffer* inputs, int input_count,
                 accel_buffer* outputs, int output_count);
int accel_complete(accel_context* handle);
// Submit and, when that succeeded, complete.
int accel_request(accel_context* handle, uint32_t type, const accel_buffer* inputs, int input_count,
                  accel_buffer* outputs, int output_count);

// The error code for a device status word.
int accel_status_map(uint32_t status);
// The device command of a request type (types from 70 on pass as they are);
// -1 for a type without one.
int accel_device_command(uint32_t type);

// The device path in use; a non-null path overrides the setting and forgets
// the cached probe (null returns to the setting).
const char* accel_device_path();
void accel_set_device_path(const char* path);
