// mksdconf: writes a client configuration record sdconf.rec, as an
// ACE/Server's administration hands one to each of its clients, for the
// SecurID client of this system.
//
//   mksdconf -o FILE [-v VERSION] [-r ROUNDS] [-t SECONDS] [-c VARIANT]
//            [-p PORT] [-n] [-s SERVICE] [-P PROTOCOL] [-N COUNT] SERVER...
//
// VERSION selects the protocol level (7: level 3, 5: level 2, 3: level 1;
// default 7), ROUNDS and SECONDS how often and how long the client asks
// (default 3 and 5), VARIANT the cipher (0 or 1, default 0).  SERVERs are
// dotted addresses used with PORT (default 5500), or with -n names that the
// client resolves, taking the port of SERVICE/PROTOCOL (default
// "securid"/"udp") from the services database.  -N stores another server
// count than the number of SERVERs given.  At most four SERVERs.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/mech/securid/proto/aceproto.h"

namespace {

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: mksdconf -o FILE [-v VERSION] [-r ROUNDS] [-t SECONDS] [-c VARIANT] [-p PORT] [-n] "
          "[-s SERVICE] [-P PROTOCOL] [-N COUNT] SERVER...\n");
  exit(2);
}

uint32_t number(const char* text) {
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 0);
  if (!*text || *end) usage();
  return static_cast<uint32_t>(v);
}

template <size_t N>
void set_text(char (&field)[N], const char* text) {
  if (strlen(text) >= N) usage();
  strcpy(field, text);
}

}  // namespace

int main(int argc, char** argv) {
  ace_sdconf r{};
  r.version = 7;
  r.rounds = 3;
  r.timeout = 5;
  r.port = 5500;
  strcpy(r.service, "securid");
  strcpy(r.protocol, "udp");
  const char* out = nullptr;
  long count = -1;
  for (int c; (c = getopt(argc, argv, "o:v:r:t:c:p:ns:P:N:")) != -1;) {
    switch (c) {
      case 'o':
        out = optarg;
        break;
      case 'v':
        r.version = number(optarg);
        break;
      case 'r':
        r.rounds = number(optarg);
        break;
      case 't':
        r.timeout = number(optarg);
        break;
      case 'c':
        r.variant = number(optarg);
        break;
      case 'p':
        r.port = number(optarg);
        break;
      case 'n':
        r.by_name = 1;
        break;
      case 's':
        set_text(r.service, optarg);
        break;
      case 'P':
        set_text(r.protocol, optarg);
        break;
      case 'N':
        count = number(optarg);
        break;
      default:
        usage();
    }
  }
  const int servers = argc - optind;
  if (!out || servers > ACE_MAX_SERVERS) usage();
  for (int i = 0; i < servers; ++i) {
    const char* s = argv[optind + i];
    set_text(r.names[i], s);
    if (!r.by_name && inet_pton(AF_INET, s, &r.addrs[i]) != 1) usage();
  }
  r.servers = count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(servers);

  uint8_t bytes[ACE_SDCONF_SIZE];
  aceproto_sdconf_encode(&r, bytes);
  FILE* f = fopen(out, "wb");
  if (!f || fwrite(bytes, 1, sizeof bytes, f) != sizeof bytes || fclose(f) != 0) {
    fprintf(stderr, "mksdconf: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
