// Who is at the other end of an accepted query connection, and what it may
// ask.  The kernel names the peer's user and groups when the connection is
// accepted (SO_PEERCRED, SO_PEERGROUPS).
//
// Root and the daemon's own user may send every command.  The web server's
// group, which is the group that owns sarnsock, may only ask which
// protocols a user may enable ("E"): the web login runs as the web server's
// user, and whatever a web page can be made to do must not stop the
// daemon, list or kill connections or reload the rules.  Any other local
// user is refused.  No user but root holds more than PEER_MAX_CONNECTIONS
// of the daemon's connections, so that nobody can fill its descriptor
// table and lock the administrator out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// What a peer may send.  A record made by accept always has its rights
// set from the peer's credentials.
enum : uint8_t {
  PEER_ALL = 0,    // root or the daemon's own user
  PEER_EPASS = 1,  // the web server's group: "E" only
  PEER_REFUSED = 2,
};

constexpr size_t PEER_MAX_CONNECTIONS = 32;

// No web server's group (sarnsock could not be read).
constexpr gid_t PEER_NO_GROUP = static_cast<gid_t>(-1);

struct peer_creds {
  uid_t uid = 0;
  gid_t gid = 0;              // the peer's effective group
  std::vector<gid_t> groups;  // its supplementary groups
};

// The rights of a peer, given the daemon's own user and the web server's
// group.
uint8_t peer_rights(const peer_creds& peer, uid_t self, gid_t web_group);

// Whether a peer with those rights may send the command letter.
bool peer_may_send(uint8_t rights, char letter);

// The web server's group: the group that owns sarnsock now (the
// administrator gives the socket to that group after the daemon made it),
// or PEER_NO_GROUP.
gid_t peer_web_group();

// The credentials of the peer of a connected Unix socket; false when the
// kernel does not name them.
bool peer_read(int fd, peer_creds* out);

// Decides about a connection just accepted: its peer's user and rights.
// A peer that is refused, or that holds PEER_MAX_CONNECTIONS of the
// daemon's query connections already (root excepted), is logged and the
// result is false: the caller closes the descriptor without a word.
bool peer_admit(int fd, uid_t* uid, uint8_t* rights);

// Logs that a peer with restricted rights sent a command it may not send:
// "301 Internal warning: command from user %u not permitted (%c) (%02X)".
void peer_log_refused_command(uid_t uid, char letter);
