// Token server records as the agent reads them: the input is what the
// server sends, cut into 372-byte records (a short tail included) and read
// by an agent with two open sessions.  Session numbers 1 and 2 in the input
// name those sessions; every question is answered when it comes, except
// kind 9, which the question callback refuses.  Whatever the agent still
// holds at the end is released by the close (the leak checker sees the
// rest).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "auth/mech/sorvatek/agent.h"

namespace {

constexpr size_t kRecord = sizeof(sorvatek_record);
constexpr size_t kMaxRecords = 48;

char* pending = nullptr;

int on_question(int, char* answer, int size, int kind, int) {
  if (size != SORVATEK_ANSWER_SIZE) abort();
  if (kind == 9) return -1;
  pending = answer;
  return 0;
}

int on_text(int, const char* text, int length, int) {
  if (length < 0 || length > 128) abort();
  volatile char sum = 0;
  for (int i = 0; i < length; ++i) sum = static_cast<char>(sum ^ text[i]);
  // A prompt that begins with "!" is not taken.
  return length > 0 && text[0] == '!' ? 0 : length;
}

int on_status(int, int, int32_t, const uint8_t* data, const char* text, int length) {
  if (length < 0 || length > 128) abort();
  volatile uint8_t last = data[215];
  volatile char first = length ? text[0] : 0;
  (void)last;
  (void)first;
  return 1;
}

const sorvatek_callbacks kCallbacks = {on_question, on_text, on_status, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kRecord * kMaxRecords) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;

  // A connect that is refused leaves an allocated agent without a socket.
  sorvatek_agent_config config{};
  config.session_limit = 2;
  config.wait_seconds = 1;
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sorvatek_agent* agent = nullptr;
  if (sorvatek_agent_connect(&nowhere, &config, &agent) >= 0 || !agent) abort();
  agent->sock = fds[0];
  const int sessions[2] = {sorvatek_session_start(agent, "alice", &kCallbacks, 0),
                           sorvatek_session_start(agent, nullptr, &kCallbacks, 0)};
  if (sessions[0] <= 0 || sessions[1] <= 0) abort();

  std::vector<uint8_t> stream(data, data + size);
  for (size_t at = 0; at + 4 <= stream.size(); at += kRecord) {
    const int named = stream[at + 2] | stream[at + 3] << 8;
    if (named == 1 || named == 2) {
      stream[at + 2] = static_cast<uint8_t>(sessions[named - 1]);
      stream[at + 3] = static_cast<uint8_t>(sessions[named - 1] >> 8);
    }
  }
  if (!stream.empty() && write(fds[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
    abort();
  shutdown(fds[1], SHUT_WR);

  pending = nullptr;
  for (size_t i = 0; i <= kMaxRecords; ++i) {
    const int r = sorvatek_dispatch(agent);
    if (r == -1 && sorvatek_error(agent) == SORVATEK_E_READ) break;
    if (pending) {
      char* answer = pending;
      pending = nullptr;
      memcpy(answer, "42", 3);
      sorvatek_answer(agent, answer, 2);
    }
  }
  sorvatek_agent_close(&agent);
  close(fds[1]);
  return 0;
}
