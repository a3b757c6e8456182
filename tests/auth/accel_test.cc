/*
 * Drives the accel request layer from its pure mapping functions up to whole requests against a
 * fake card. The mapping tests need no device, and one test points the layer at a path that does
 * not exist. Tests that talk to the card open a handle, run a random-bytes request through submit
 * and complete, or through accel_request in one call, and close the handle again. They then
 * compare the returned code, the handle's state, which is 0 when no request is pending, and the
 * requests the card recorded.
 */
#include "auth/accel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fake_cspci.h"

namespace {

TEST(AccelStatus, DeviceStatusTable) {
  // The index is the status word itself, so the order of the entries matters: status 4 gives
  // -10022 and status 10 gives -10016. StatusWordsAreMapped expects the same pairs from a full
  // request.
  const int small[18] = {0,      -10026, -10023, -10006, -10022, -10024, -10024, -10024, -10031,
                         -10024, -10016, -10027, -10031, -10004, -10023, -10024, -10032, -10019};
  for (uint32_t s = 0; s < 18; ++s) EXPECT_EQ(accel_status_map(s), small[s]) << "status " << s;
  const struct {
    int32_t status;
    int code;
  } negative[] = {{-9, -10028}, {-8, -10029}, {-7, -10029}, {-6, -10029}, {-5, -10030},
                  {-4, -10030}, {-3, -10030}, {-2, -10030}, {-1, -10030}, {-10, -10024}};
  // The mapper takes an unsigned word, so -9 arrives as 0xfffffff7 and has to be recognised as a
  // negative status. -10 lies just past the known range and gets the general code -10024.
  for (const auto& c : negative) EXPECT_EQ(accel_status_map(uint32_t(c.status)), c.code) << c.status;
  EXPECT_EQ(accel_status_map(0xff000000), 0);
  EXPECT_EQ(accel_status_map(2048), -10003);
  EXPECT_EQ(accel_status_map(2049), -10044);
  EXPECT_EQ(accel_status_map(18), -10024);
  // Success is matched on the whole word: 0xff000000 gives 0, but one more gives the general code.
  EXPECT_EQ(accel_status_map(0xff000001), -10024);
}

TEST(AccelStatus, DeviceCommandOfEachType) {
  const int commands[12] = {0, 1, 2, 6, 5, 10, 8, 9, 4, 11, 3, 12};
  for (uint32_t t = 0; t < 12; ++t) EXPECT_EQ(accel_device_command(t), commands[t]) << t;
  // Numbers 70 and 157 pass through unchanged while their neighbour 69 is refused. A device
  // command alone does not make a type requestable: ArgumentChecksNeverReachTheDevice expects
  // accel_request to refuse type 70.
  EXPECT_EQ(accel_device_command(70), 70);
  EXPECT_EQ(accel_device_command(157), 157);
  EXPECT_EQ(accel_device_command(12), -1);
  EXPECT_EQ(accel_device_command(69), -1);
}

TEST(AccelDevice, AbsentDeviceIsReportedAndCached) {
  accel_set_device_path("/nonexistent/cspci0");
  EXPECT_EQ(accel_present(), -1);
  // A marker that is never dereferenced. It shows that a failed open leaves the caller's pointer
  // as it was.
  accel_context* h = reinterpret_cast<accel_context*>(0x1);
  EXPECT_EQ(accel_open(&h), ACCEL_ERR_OPEN);
  EXPECT_EQ(h, reinterpret_cast<accel_context*>(0x1));
  EXPECT_EQ(accel_open(nullptr), ACCEL_ERR_ARGUMENT);
  accel_set_device_path(nullptr);
}

// The framework builds a new fixture for every test, so each one starts with its own card and
// counts requests from zero.
class AccelFake : public ::testing::Test {
 protected:
  FakeCspci card;
};

TEST_F(AccelFake, PresentProbesOnceAndKeepsTheAnswer) {
  EXPECT_EQ(accel_present(), 1);
  EXPECT_EQ(accel_present(), 1);
  // Finding the device must not cost a driver request: the card has recorded none after two calls.
  EXPECT_EQ(card.request_count(), 0u);
}

TEST_F(AccelFake, RandomRequestReturnsTheCardsBytes) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  EXPECT_EQ(h->mark, ACCEL_MARK);
  uint8_t buf[16] = {};
  accel_buffer out{sizeof buf, buf};
  ASSERT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], FakeCspci::stream_byte(i)) << i;

  // One accel_request makes exactly two driver calls, the submit with its record and then the
  // status query.
  const auto reqs = card.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, ACCEL_IOCTL_SUBMIT);
  EXPECT_EQ(reqs[0].record.command, ACCEL_COMMAND_RANDOM);
  // The caller passes no input, yet the card gets four bytes: the wanted length in big-endian
  // order, {0, 0, 0, 16} for 16 bytes.
  EXPECT_EQ(reqs[0].record.input_length, 4u);
  EXPECT_EQ(reqs[0].record.output_length, 16u);
  EXPECT_EQ(reqs[0].record.key_slot, 0xffffffffu);  // high half of the type (0), minus 1
  EXPECT_EQ(reqs[0].input, (std::vector<uint8_t>{0, 0, 0, 16}));
  EXPECT_EQ(reqs[1].code, ACCEL_IOCTL_STATUS);
  EXPECT_EQ(h->state, 0);
  EXPECT_EQ(accel_close(h), 0);
}

TEST_F(AccelFake, ArgumentChecksNeverReachTheDevice) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  uint8_t buf[16];
  accel_buffer in{4, buf};
  accel_buffer out{16, buf};
  accel_buffer no_buffer{16, nullptr};
  accel_buffer empty{0, buf};
  accel_buffer two[2] = {out, out};
  // Each row breaks one rule. The count is judged apart from the list: a valid list with count 0
  // is a count error, while a null list with count 1 passes that check and fails as missing
  // output.
  const struct {
    const char* what;
    uint32_t type;
    const accel_buffer* inputs;
    int input_count;
    accel_buffer* outputs;
    int output_count;
    int code;
  } cases[] = {
      {"one input", ACCEL_TYPE_RANDOM, &in, 1, &out, 1, ACCEL_ERR_COUNT},
      {"no output", ACCEL_TYPE_RANDOM, nullptr, 0, &out, 0, ACCEL_ERR_COUNT},
      {"two outputs", ACCEL_TYPE_RANDOM, nullptr, 0, two, 2, ACCEL_ERR_COUNT},
      {"null output list", ACCEL_TYPE_RANDOM, nullptr, 0, nullptr, 1, ACCEL_ERR_NO_OUTPUT},
      {"null output buffer", ACCEL_TYPE_RANDOM, nullptr, 0, &no_buffer, 1, ACCEL_ERR_NO_OUTPUT},
      {"zero length", ACCEL_TYPE_RANDOM, nullptr, 0, &empty, 1, ACCEL_ERR_SHORT_OUTPUT},
      {"type 1", 1, nullptr, 0, &out, 1, ACCEL_ERR_UNKNOWN_TYPE},
      {"type 70", 70, nullptr, 0, &out, 1, ACCEL_ERR_UNKNOWN_TYPE},
      {"type 255", 255, nullptr, 0, &out, 1, ACCEL_ERR_UNKNOWN_TYPE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accel_request(h, c.type, c.inputs, c.input_count, c.outputs, c.output_count), c.code) << c.what;
    // A refused call must leave the handle idle, otherwise the next row would meet a busy handle
    // instead of its own error.
    EXPECT_EQ(h->state, 0) << c.what;
  }
  EXPECT_EQ(card.request_count(), 0u);
  EXPECT_EQ(accel_close(h), 0);
}

TEST_F(AccelFake, StateChecks) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  EXPECT_EQ(accel_complete(h), ACCEL_ERR_NOT_PENDING);
  uint8_t buf[16];
  accel_buffer out{16, buf};
  ASSERT_EQ(accel_submit(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), 0);
  // The refused second submit must not disturb the pending one, which still completes with 0 on
  // the next line.
  EXPECT_EQ(accel_submit(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), ACCEL_ERR_BUSY);
  EXPECT_EQ(accel_complete(h), 0);
  EXPECT_EQ(accel_complete(h), ACCEL_ERR_NOT_PENDING);
  // Set by hand to reach the check for this state; accel_close still accepts the handle
  // afterwards.
  h->state = 2;
  EXPECT_EQ(accel_submit(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), ACCEL_ERR_STATE2);
  EXPECT_EQ(accel_close(h), 0);
}

TEST_F(AccelFake, StatusWordsAreMapped) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  uint8_t buf[16];
  accel_buffer out{16, buf};
  const struct {
    uint32_t status;
    int code;
  } cases[] = {{ACCEL_STATUS_OK, 0}, {0, 0},      {2048, -10003}, {2049, -10044},
               {13, -10004},         {4, -10022}, {10, -10016},   {99, -10024}};
  for (const auto& c : cases) {
    // The card's status is replaced before each request, and one handle serves all rows, so a
    // mapped failure must also bring the state back to 0.
    card.set_status(c.status);
    EXPECT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), c.code) << c.status;
    EXPECT_EQ(h->state, 0);
  }
  EXPECT_EQ(accel_close(h), 0);
}

TEST_F(AccelFake, FailedDriverRequestsGiveMinus10004) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  uint8_t buf[16];
  accel_buffer out{16, buf};
  card.fail_submit(true);
  EXPECT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), ACCEL_ERR_DRIVER);
  EXPECT_EQ(h->state, 0);
  // The submit has to work again here, or the request would fail before reaching the status query
  // that is now made to fail.
  card.fail_submit(false);
  card.fail_status(true);
  EXPECT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), ACCEL_ERR_DRIVER);
  EXPECT_EQ(h->state, 0);
  EXPECT_EQ(accel_close(h), 0);
}

TEST_F(AccelFake, LargeRequestsUseTheLargeArea) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  std::vector<uint8_t> buf(5000);
  accel_buffer out{uint32_t(buf.size()), buf.data()};
  ASSERT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), 0);
  EXPECT_TRUE(h->flags & ACCEL_FLAG_LARGE);
  EXPECT_NE(h->large, nullptr);
  for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], FakeCspci::stream_byte(i)) << i;
  // 5000 is 0x1388, hence the length bytes 0x13 and 0x88.
  EXPECT_EQ(card.requests().at(0).input, (std::vector<uint8_t>{0, 0, 0x13, 0x88}));
  EXPECT_EQ(accel_close(h), 0);
}

// The second close must be refused from the live-handle set, never by
// reading the freed handle's mark (AddressSanitizer would catch that).
TEST_F(AccelFake, SecondCloseIsRefused) {
  accel_context* h = nullptr;
  ASSERT_EQ(accel_open(&h), 0);
  EXPECT_EQ(accel_close(h), 0);
  // accel_close takes the pointer by value, so h still holds the old address here.
  EXPECT_EQ(accel_close(h), ACCEL_ERR_HANDLE);
  uint8_t buf[16];
  accel_buffer out{16, buf};
  EXPECT_EQ(accel_request(h, ACCEL_TYPE_RANDOM, nullptr, 0, &out, 1), ACCEL_ERR_HANDLE);
  EXPECT_EQ(accel_complete(h), ACCEL_ERR_HANDLE);
  EXPECT_EQ(accel_close(nullptr), ACCEL_ERR_HANDLE);
}

}  // namespace
