// authdrive: runs one authentication dialogue from the command line, as
// the out-of-band authentication daemon would, so that a dialogue test is a
// table of inputs and the prompts expected back.
//
//   authdrive [options] -s METHODS [INPUT...]    a sequence (auth_start_sequence)
//   authdrive [options] -m NAME [INPUT...]       one mechanism (auth_start)
//
// Options:
//   -c DIR      configuration directory (sets MORVACONFIGDIR)
//   -d DATA     the mechanism's data text (with -m)
//   -f FLAGS    start flags (decimal, or 0x hexadecimal)
//   -t SECONDS  the clock stands at this time (seconds since 1970)
//   -S          passes a started statistics record as the caller's context
//   -b          feeds the inputs as counted buffers (auth_interact_buffers)
//   -z SIZE     prompt buffer size (default 1024)
//   -u USER -p PASSWORD
//               a static check of the pair instead of a dialogue
//   -r          after a successful static check, auth_remember the pair
//   -D SERVER   gateway-password logins are handed to this TACACS+ server
//               ("server/key", gwpasswd_set_delegation_server)
//   -T SERVER   the TACACS+ server of ordinary S/Key logins ("server/key",
//               skey_set_tacacs_server)
//   -L          S/Key logins run over the key file in this process
//               (skey_set_local_file)
//
// Each INPUT is one answer; "\b", "\t", "\r", "\n", "\\" and "\xHH" stand
// for those bytes.  Output, one line each, fields separated by a tab:
//   start  <result>                 (the program ends here unless 0)
//   step   <result>  <prompt>        per input; the prompt escaped as in logs
//   static <result>                  for -u/-p, then "remember <result>" for -r
//   user|groups|method|message|scheme  <text>, or "(none)" when the query fails
// Log records go to standard error as "log<TAB><text>".
// Exit status: 0 when the session started, 1 when not, 2 for bad usage
// (a -D or -T text that is not "server/key" among it).
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/mech/gwpasswd.h"
#include "auth/mech/skey.h"
#include "runtime/conf/str_escape.h"
#include "runtime/log/clock.h"
#include "runtime/log/morvalog.h"
#include "runtime/start/start.h"
#include "runtime/stats/stats.h"

namespace {

time_t fixed_time = 0;

time_t fixed_time_hook(time_t* out) {
  if (out) *out = fixed_time;
  return fixed_time;
}

int fixed_gettimeofday(struct timeval* tv, void*) {
  tv->tv_sec = fixed_time;
  tv->tv_usec = 0;
  return 0;
}

void log_to_stderr(int, const char* text) { fprintf(stderr, "log\t%s\n", text); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p != '\\' || !p[1]) {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'n':
        out += '\n';
        break;
      case 'x':
        if (hex_digit(p[1]) >= 0 && hex_digit(p[2]) >= 0) {
          out += static_cast<char>(hex_digit(p[1]) * 16 + hex_digit(p[2]));
          p += 2;
          break;
        }
        out += "\\x";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

std::string escaped(const char* text, size_t length) {
  std::vector<char> buf(length * 4 + 8);
  str_escape(buf.data(), text, buf.size(), length);
  return buf.data();
}

void query(const char* label, int (*get)(char*, size_t, auth_session**), auth_session** session) {
  char buf[4096];
  if (get(buf, sizeof buf, session) == 0)
    printf("%s\t%s\n", label, escaped(buf, strlen(buf)).c_str());
  else
    printf("%s\t(none)\n", label);
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: authdrive [-c DIR] [-f FLAGS] [-t SECONDS] [-S] [-b] [-z SIZE] [-D SERVER/KEY] "
          "[-T SERVER/KEY] [-L] (-s METHODS | -m NAME [-d DATA]) [-u USER -p PASSWORD [-r]] [INPUT...]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  runtime_start(runtime_hooks{});
  const char *sequence = nullptr, *mechanism = nullptr, *data = "", *user = nullptr, *password = nullptr;
  int flags = 0, size = 1024;
  bool stats = false, buffers = false, remember = false;
  for (int c; (c = getopt(argc, argv, "c:d:f:t:Sbz:s:m:u:p:rD:T:L")) != -1;) {
    switch (c) {
      case 'c':
        setenv("MORVACONFIGDIR", optarg, 1);
        break;
      case 'd':
        data = optarg;
        break;
      case 'f':
        flags = static_cast<int>(strtol(optarg, nullptr, 0));
        break;
      case 't':
        fixed_time = static_cast<time_t>(strtoll(optarg, nullptr, 10));
        clock_table.time_hook = fixed_time_hook;
        clock_table.gettimeofday_hook = fixed_gettimeofday;
        break;
      case 'S':
        stats = true;
        break;
      case 'b':
        buffers = true;
        break;
      case 'z':
        size = atoi(optarg);
        break;
      case 's':
        sequence = optarg;
        break;
      case 'm':
        mechanism = optarg;
        break;
      case 'u':
        user = optarg;
        break;
      case 'p':
        password = optarg;
        break;
      case 'r':
        remember = true;
        break;
      case 'D':
        if (gwpasswd_set_delegation_server(optarg) != 0) usage();
        break;
      case 'T':
        if (skey_set_tacacs_server(optarg) != 0) usage();
        break;
      case 'L':
        skey_set_local_file(true);
        break;
      default:
        usage();
    }
  }
  if (!sequence == !mechanism || !user != !password || size < 1) usage();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  morvalog_set_tap(log_to_stderr);

  auth_load_mechanisms();
  STATS_INFO* record = nullptr;
  if (stats) {
    record = stats_alloc();
    stats_start(record);
  }
  auth_session* session = nullptr;
  const int started = sequence ? auth_start_sequence(sequence, flags, record, &session)
                               : auth_start(mechanism, data, flags, record, &session);
  printf("start\t%d\n", started);
  if (started != 0) return 1;

  if (user) {
    const int r = auth_static_check(user, password, &session);
    printf("static\t%d\n", r);
    if (remember && r == 0) printf("remember\t%d\n", auth_remember(user, password, &session));
  }
  std::vector<char> prompt(static_cast<size_t>(size));
  for (int i = optind; i < argc; ++i) {
    std::string input = unescape(argv[i]);
    prompt[0] = '\0';
    int r;
    if (buffers) {
      auth_buffer p{size, prompt.data(), 0, 0};
      auth_buffer in{static_cast<int>(input.size()), input.data(), 0, 0};
      r = auth_interact_buffers(&p, &in, &session);
      const size_t shown = strnlen(prompt.data(), static_cast<size_t>(std::clamp(p.length, 0, size)));
      printf("step\t%d\t%s\n", r, escaped(prompt.data(), shown).c_str());
    } else {
      r = auth_interact(prompt.data(), size, input.data(), &session);
      printf("step\t%d\t%s\n", r, escaped(prompt.data(), strnlen(prompt.data(), prompt.size())).c_str());
    }
  }
  query("user", auth_get_user, &session);
  query("groups", auth_get_groups, &session);
  query("method", auth_get_method, &session);
  query("message", auth_get_message, &session);
  query("scheme", auth_get_scheme, &session);
  auth_end(&session);
  if (record) stats_free(stats_end(record, 0));
  return 0;
}
