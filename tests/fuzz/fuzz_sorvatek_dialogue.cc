// Token server records as the "Sorvatek" mechanism takes them: a server
// thread of this target completes the handshake, reads the session start
// and then sends the input as its records (session number 1 names the
// mechanism's session) and hangs up.  The dialogue runs through the
// framework, answering while it asks for more, and then every query: the
// prompts, the accepting record's name and its groups must stay within
// their buffers, and the end releases everything.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/mech/sorvatek/agent.h"
#include "runtime/log/morvalog.h"

namespace {

constexpr size_t kRecord = sizeof(sorvatek_record);
constexpr size_t kMaxRecords = 32;
constexpr uint8_t kKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

int listener = -1;
std::string start_data;
des_key_schedule schedule;

void quiet(int, const char*) {}

bool read_full(int fd, void* buf, size_t n) {
  return recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

bool write_full(int fd, const void* buf, size_t n) {
  return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// The handshake as a server runs it; the session number of the start, or -1.
int handshake(int fd) {
  sorvatek_record r;
  sorvatek_handshake hs;
  if (!read_full(fd, &r, kRecord)) return -1;
  memcpy(&hs, r.data, sizeof hs);
  const uint32_t agent_nonce = static_cast<uint32_t>(hs.nonce.get());
  r = sorvatek_record{};
  r.kind.set(SORVATEK_KIND_CHALLENGE);
  hs = sorvatek_handshake{};
  hs.step.set(1);
  hs.nonce.set(0x5eed);
  hs.response.set(sorvatek_nonce_cipher(agent_nonce, &schedule));
  memcpy(r.data, &hs, sizeof hs);
  if (!write_full(fd, &r, kRecord) || !read_full(fd, &r, kRecord)) return -1;
  r = sorvatek_record{};
  r.kind.set(SORVATEK_KIND_HANDSHAKE_DONE);
  hs = sorvatek_handshake{};
  hs.step.set(3);
  memcpy(r.data, &hs, sizeof hs);
  if (!write_full(fd, &r, kRecord) || !read_full(fd, &r, kRecord)) return -1;
  return r.session.get();
}

void serve(std::vector<uint8_t> stream) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) abort();
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) abort();
  const int session = handshake(fd);
  if (session > 0) {
    for (size_t at = 0; at + 4 <= stream.size(); at += kRecord)
      if (stream[at + 2] == 1 && stream[at + 3] == 0) {
        stream[at + 2] = static_cast<uint8_t>(session);
        stream[at + 3] = static_cast<uint8_t>(session >> 8);
      }
    if (!stream.empty()) write_full(fd, stream.data(), stream.size());
    shutdown(fd, SHUT_WR);
    char sink[kRecord];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  close(fd);
}

// A loopback address of this process's own at the token server's port.
void open_listener() {
  for (int host = 1; host < 255 && listener < 0; ++host) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SORVATEK_PORT);
    const std::string address = "127.27.255." + std::to_string(host);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
      close(listener);
      listener = -1;
      continue;
    }
    start_data = address + "/0123456789abcdef/fuzz";
  }
  if (listener < 0) abort();
}

void check_text(const char* buf, size_t size) {
  if (strnlen(buf, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvalog_set_tap(quiet);
  des_key_setup(kKey, &schedule);
  auth_load_mechanisms();
  open_listener();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kRecord * kMaxRecords) return 0;
  std::thread server(serve, std::vector<uint8_t>(data, data + size));
  auth_session* session = nullptr;
  if (auth_start("Sorvatek", start_data.c_str(), 0, nullptr, &session) == 0) {
    char prompt[256];
    char input[16] = "jsmith";
    int r = auth_interact(prompt, sizeof prompt, input, &session);
    for (int i = 0; i < 8 && r >= AUTH_MORE_VISIBLE && r <= AUTH_MORE_CHALLENGE; ++i) {
      check_text(prompt, sizeof prompt);
      strcpy(input, "123456");
      r = auth_interact(prompt, sizeof prompt, input, &session);
    }
    check_text(prompt, sizeof prompt);
    char buf[64];
    for (auto get : {auth_get_user, auth_get_groups, auth_get_method, auth_get_message, auth_get_scheme})
      if (get(buf, sizeof buf, &session) == 0) check_text(buf, sizeof buf);
    auth_end(&session);
  }
  server.join();
  return 0;
}
