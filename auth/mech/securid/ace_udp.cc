/*
 * Carries a client's fixed-size request datagrams over UDP to the servers named in the sdconf
 * record and brings back one reply. It also works out the client directories and the paths of the
 * files in them. ace_read_sdconf must fill ace_config first, because the server list, the timeouts
 * and the node secret's file name come from it. ace_udp_open then binds the socket, and
 * ace_udp_exchange sends c->request and leaves the answer in c->reply. The ace_client keeps the
 * socket, the chosen server and the last reply between exchanges, so one dialogue's requests build
 * on each other.
 */
#include "auth/mech/securid/ace_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/authnet.h"
#include "auth/settings.h"
#include "runtime/conf/paths.h"
#include "runtime/host/hostname.h"
#include "runtime/host/netdb_cache.h"
#include "runtime/log/log.h"

ace_sdconf ace_config;
ace_client ace_client_state;

namespace {

constexpr uint16_t kDefaultPort = 5500;

const auth_setting kSettings[] = {
    AUTH_TEXT_SETTING(ace_settings, interface_nearest_server, "interface_nearest_server", ""),
    AUTH_TEXT_SETTING(ace_settings, group_string, "group_string", "group="),
};

struct directories {
  bool built = false;
  std::string var, usr, cvt;
};

directories dirs;

bool searchable(const std::string& dir) { return access(dir.c_str(), X_OK) == 0; }

// join puts a file name straight after the directory, so a stored directory needs its closing
// slash.
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The variable's value with a "/" when it names a searchable directory,
// else the fallback.
std::string from_environment(const char* variable, const std::string& fallback) {
  const char* value = getenv(variable);
  if (value && *value && searchable(value)) return with_slash(value);
  return fallback;
}

// The environment is read on the first call only; later changes to VAR_ACE, USR_ACE or CVT_ACE
// have no effect until ace_dir_test_reset. The pointers from ace_dir and its siblings point into
// these strings.
const directories& built_dirs() {
  if (!dirs.built) {
    const std::string var_default = searchable("/var/ace/") ? "/var/ace/" : with_slash(paths_config_dir());
    dirs.var = from_environment("VAR_ACE", var_default);
    dirs.usr = from_environment("USR_ACE", "/usr/ace/");
    dirs.cvt = from_environment("CVT_ACE", "");
    dirs.built = true;
  }
  return dirs;
}

// snprintf returns the length it needed without the terminator, so a result equal to size is
// already cut short. With size 10, "/usr/ace/" and a one-letter name need 10 characters plus the
// terminator, and the result is null.
const char* join(char* buf, size_t size, const std::string& dir, const char* name) {
  const int n = snprintf(buf, size, "%s%s", dir.c_str(), name);
  return n >= 0 && static_cast<size_t>(n) < size ? buf : nullptr;
}

void close_socket(int fd) {
  if (close(fd) != 0) {
    char err[128];
    log_message("401 Internal error: Error closing socket %d (%s) at %s line %d", fd,
                strerror_r(errno, err, sizeof err), __FILE__, __LINE__);
  }
}

// The servers of the record, with their port: how many (0 after a warning
// when none can be found).
int server_list(sockaddr_in (&out)[ACE_MAX_SERVERS]) {
  const ace_sdconf& c = ace_config;
  const int count = static_cast<int>(c.servers);
  uint16_t port = static_cast<uint16_t>(c.port);
  int n = 0;
  if (c.by_name) {
    // A services entry wins over the built-in port, which serves only securid/udp. s_port is in
    // network order and is turned to host order here, since htons is applied to every entry at the
    // end.
    if (const servent* s = getservbyname(c.service, c.protocol))
      port = ntohs(static_cast<uint16_t>(s->s_port));
    else if (strcasecmp(c.service, "securid") == 0 && strcasecmp(c.protocol, "udp") == 0)
      port = kDefaultPort;
    else {
      char text[160];
      snprintf(text, sizeof text, "Unable to locate %.31s/%.3s in the Unix services file.", c.service,
               c.protocol);
      ace_warning(text);
      return 0;
    }
    // n counts the entries filled so far, and a name that fails to resolve ends the list there.
    // With three names of which the second fails, the result is 1 and the third is not tried.
    for (; n < count; ++n) {
      const hostent* h = gethostbyname(c.names[n]);
      if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
        char text[128];
        snprintf(text, sizeof text, "Unable to resolve ACE/Server name <%.63s>", c.names[n]);
        ace_warning(text);
        break;
      }
      out[n] = sockaddr_in{};
      // The address is copied at once because the next gethostbyname may overwrite the same static
      // storage.
      memcpy(&out[n].sin_addr, h->h_addr_list[0], sizeof out[n].sin_addr);
    }
  } else {
    for (; n < count; ++n) {
      out[n] = sockaddr_in{};
      out[n].sin_addr.s_addr = c.addrs[n];
    }
  }
  for (int i = 0; i < n; ++i) {
    out[i].sin_family = AF_INET;
    out[i].sin_port = htons(port);
  }
  if (n == 0) ace_warning("Unable to locate ACE/Server host");
  return n;
}

// Drops whatever waits on the socket: a late answer to an earlier request
// (the copy sent to the second server) must not pass for this one's.
void drain(int sock) {
  uint8_t buf[1];
  // With MSG_TRUNC a one-byte buffer is enough, as each recv removes a whole datagram. An empty
  // datagram gives 0 and the loop goes on; an empty queue gives -1 and ends it.
  while (recv(sock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
}

bool send_to(int sock, const uint8_t* request, const sockaddr_in& to) {
  ssize_t n;
  do
    n = sendto(sock, request, ACE_DATAGRAM_SIZE, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(ACE_DATAGRAM_SIZE);
}

int server_index(const sockaddr_in& from, const sockaddr_in* servers, int count) {
  // The port must match as well as the address, so a datagram from another port of a server's host
  // is not taken as its answer.
  for (int i = 0; i < count; ++i)
    if (from.sin_family == servers[i].sin_family && from.sin_port == servers[i].sin_port &&
        from.sin_addr.s_addr == servers[i].sin_addr.s_addr)
      return i;
  return -1;
}

// Waits for the reply until the deadline: the index of the server it came
// from, or -1 when the round ends without one.
int await_reply(ace_client* c, const sockaddr_in* servers, int count, authnet_deadline deadline) {
  for (;;) {
    pollfd p{c->sock, POLLIN, 0};
    // The time left is worked out again on each turn, so skipped datagrams and interrupts do not
    // lengthen the round.
    const int ready = poll(&p, 1, authnet_remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
    // Room for one byte more than a datagram, so that a longer one shows.
    uint8_t buf[ACE_DATAGRAM_SIZE + 1];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(c->sock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // poll can report a datagram that is gone by the time it is read, so EAGAIN means wait
      // again, not failure.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    if (n != static_cast<ssize_t>(ACE_DATAGRAM_SIZE)) continue;
    const int server = server_index(from, servers, count);
    if (server < 0) continue;
    // An exact copy of the last accepted reply is passed over. If a request went to two servers,
    // sent is 2 and taken 1 after the first answer; the next request makes sent 3, and the second
    // server's identical answer arriving now is skipped.
    if (c->taken < c->sent && c->have_last_reply && memcmp(buf, c->last_reply, ACE_DATAGRAM_SIZE) == 0)
      continue;
    memcpy(c->reply, buf, ACE_DATAGRAM_SIZE);
    // This copy stays as received, while ace_open_reply deciphers c->reply in place; comparing
    // against c->reply would miss duplicates.
    memcpy(c->last_reply, buf, ACE_DATAGRAM_SIZE);
    c->have_last_reply = true;
    ++c->taken;
    return server;
  }
}

void warn_no_response(const ace_client* c, const sockaddr_in& first) {
  char server[INET_ADDRSTRLEN], local[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &first.sin_addr, server, sizeof server);
  inet_ntop(AF_INET, &c->local.sin_addr, local, sizeof local);
  if (c->multiple_addresses)
    log_message(
        "343 ACE Warning: no response received from ACE/Server on %s. Multiple addresses were found for the "
        "local host. Is %s the address of the interface nearest to the ACE/Server? If not, then set "
        "'ace.interface_nearest_server'",
        server, local);
  else
    log_message(
        "343 ACE Warning: no response received from ACE/Server on %s. Try running 'ping' to see if it is "
        "reachable. Check that %s is the address of the interface nearest to the ACE/Server. If not, then "
        "set "
        "'ace.interface_nearest_server'",
        server, local);
}

}  // namespace

void ace_settings_read(ace_settings* out) { auth_settings_read("ace", kSettings, out); }

// The text is passed as an argument, so a percent sign in a host name is not read as a format.
void ace_warning(const char* text) { log_message("343 ACE Warning: %s: %m", text); }

const char* ace_dir() { return built_dirs().var.c_str(); }
const char* ace_usr_dir() { return built_dirs().usr.c_str(); }
const char* ace_cvt_dir() { return built_dirs().cvt.c_str(); }

const char* ace_file_path(const char* name, char* buf, size_t size) {
  static const char* const kClient[] = {"log.merge", "nologin", "sdconf.rec",
                                        "sdserv",    "sdlog",   "acesyncd.trace"};
  static const char* const kCvt[] = {"user.rec", "system.rec", "server.rec"};
  static const char* const kUsr[] = {"acesyncd", "_sdtacplusd", "_sdxtacacsd"};
  const directories& d = built_dirs();
  for (const char* f : kClient)
    if (strcmp(name, f) == 0) return join(buf, size, d.var, name);
  // Without a directory from CVT_ACE these files are looked for in the var directory. A name in
  // none of the three tables gives null.
  for (const char* f : kCvt)
    if (strcmp(name, f) == 0) return join(buf, size, d.cvt.empty() ? d.var : d.cvt, name);
  for (const char* f : kUsr)
    if (strcmp(name, f) == 0) return join(buf, size, d.usr, name);
  return nullptr;
}

int ace_read_sdconf() {
  char path[4096];
  int fd = -1;
  if (ace_file_path("sdconf.rec", path, sizeof path)) fd = open(path, O_RDONLY | O_CLOEXEC);
  // The configuration directory is tried only when the first file cannot be opened, not when its
  // contents fail to decode. The result is 2 when neither opens, else the decoder's own.
  if (fd < 0) {
    const std::string fallback = std::string(paths_config_dir()) + "/sdconf.rec";
    fd = open(fallback.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return 2;
  uint8_t bytes[ACE_SDCONF_SIZE];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A read error ends the loop like end of file, so the decoder is given the count and has to
  // judge a short record.
  return aceproto_sdconf_decode(bytes, got, &ace_config);
}

const char* ace_secret_path(char* buf, size_t size) {
  // The secret file is named after the record's service. Reading and writing the secret both come
  // through here, so another service name means another file.
  return join(buf, size, built_dirs().var, ace_config.service);
}

int ace_udp_open(ace_client* c) {
  // Opening again replaces the old socket. c->sock is set only after the last step has succeeded,
  // so after a failure it stays -1 and ace_udp_exchange returns 0.
  if (c->sock >= 0) {
    close_socket(c->sock);
    c->sock = -1;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    ace_warning("Unable to create ACE/Server socket");
    return -1;
  }
  ace_settings settings;
  ace_settings_read(&settings);
  char* host = settings.interface_nearest_server;
  constexpr size_t host_size = sizeof settings.interface_nearest_server;
  // The host name is written into the setting's own buffer, hence host_size: sizeof host would
  // give the size of a pointer.
  if (!host[0] && getmyhostname(host, host_size) != 0) {
    ace_warning("getmyhostname failed");
    close_socket(sock);
    return -1;
  }
  in_addr_t addrs[2];
  const int found = netdb_cache_byname(host, addrs, 2);
  if (found <= 0) {
    char text[300];
    snprintf(text, sizeof text, "gethostbyname failed for host <%s>.", host);
    ace_warning(text);
    close_socket(sock);
    return -1;
  }
  // Room for two addresses is enough to tell whether there are several. Only the first is bound;
  // the flag selects the wording of the no-response warning.
  c->multiple_addresses = found > 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = addrs[0];
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ace_warning("Unable to bind ACE/Server socket");
    close_socket(sock);
    return -1;
  }
  // The local port was left at zero, so the kernel chose one. ace_check also feeds the address
  // stored here into the request key, so the choice of interface changes that key.
  socklen_t len = sizeof c->local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&c->local), &len) != 0) {
    ace_warning("getsockname failed");
    close_socket(sock);
    return -1;
  }
  c->sock = sock;
  c->sent = c->taken = 0;
  c->have_last_reply = false;
  return 0;
}

int ace_udp_exchange(ace_client* c) {
  sockaddr_in servers[ACE_MAX_SERVERS];
  const int count = server_list(servers);
  if (count == 0 || c->sock < 0) return 0;
  // With any_server the search starts afresh at the first server. Otherwise the request goes to
  // the server that answered last, as the follow-ups of ace_next_code and ace_new_pin do.
  if (c->any_server) {
    c->current_server = 0;
    c->timeout = ace_config.timeout;
  } else if (c->timeout == 0) {
    c->timeout = ace_config.timeout;
  }
  // The list is rebuilt for each exchange and may have become shorter than the remembered index.
  if (c->current_server >= count) c->current_server = 0;
  // Each round sends the request again and waits up to c->timeout seconds, so 3 rounds of 5
  // seconds can block for about 15.
  for (uint32_t round = 1; round <= ace_config.rounds; ++round) {
    drain(c->sock);
    bool sent = send_to(c->sock, c->request, servers[c->current_server]);
    c->sent += sent;
    // The copy goes to the second server only; later entries are not asked here, though
    // await_reply accepts an answer from any listed server.
    if (sent && c->any_server && count > 1) {
      sent = send_to(c->sock, c->request, servers[1]);
      c->sent += sent;
    }
    if (!sent) {
      ace_warning("Unable to send to the ACE/Server.");
      return 0;
    }
    const int server =
        await_reply(c, servers, count, authnet_deadline_in(static_cast<int>(c->timeout) * 1000));
    if (server >= 0) {
      // Remembering who answered keeps the following requests of the dialogue with the same
      // server.
      c->current_server = server;
      return 1;
    }
  }
  warn_no_response(c, servers[0]);
  return 0;
}

void ace_udp_close(ace_client* c) {
  if (c->sock >= 0) close_socket(c->sock);
  c->sock = -1;
}

// ace_client_state is left alone, so an open socket and its counters outlast the reset. Pointers
// obtained earlier from ace_dir and its siblings must not be used afterwards.
void ace_dir_test_reset() {
  dirs = directories{};
  ace_config = ace_sdconf{};
}
