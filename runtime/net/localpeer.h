// Who may talk to a local daemon.  Every local user can send to
// 127.0.0.1, so a daemon there tells its own side from everyone else by the
// owner of the peer's socket in the kernel's socket table.  Its own side is
// root and the daemon's own user, and, as the daemon asks:
//   - the proxies' user: the owner of `sarnsock` in the configuration
//     directory (the proxies must be able to reach sarnex there);
//   - the web server's group: the group of `sarnsock` when the socket is
//     open to its group (mode 0660, given to the web server so that the web
//     login can ask sarnex); a user counts when it is a member, by its
//     primary or a supplementary group.
// `sarnsock` is looked at on every check (the daemon may start before
// sarnex, and the socket may be given to the web server later); while it is
// missing, or is not a socket, only root and the daemon's own user are
// served.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

enum : unsigned {
  LOCALPEER_PROXIES = 1u,  // the proxies' user
  LOCALPEER_WEB = 2u,      // the web server's group
};

// Whether a socket of that user may talk to this daemon (sides: the
// LOCALPEER_ bits).
bool localpeer_uid_ok(uid_t uid, unsigned sides);

// The web server's group now: the group of `sarnsock` while the socket is
// open to its group; false when there is none.
bool localpeer_web_group(gid_t* gid);

// Whether a sender is in the web server's group: its user by the user's
// primary or a supplementary group as the user database lists them (not
// the groups of the sending process, which may have ended, its id taken by
// another, by the time its message is read), or its process by the group
// it ran with (gid, as the kernel names it with the sender's credentials).
bool localpeer_in_web_group(uid_t uid, gid_t gid);

// The verdict on the sender of a datagram received on fd (bound to one
// address): 1 served; 0 refused, *uid its socket's owner; -1 refused, no
// owner found (the sender's socket is gone).
int localpeer_datagram_ok(int fd, const sockaddr_in& from, unsigned sides, uid_t* uid);

// The sender a refusal is counted for in the refusal log
// (runtime/log/refusal.h).  A sender whose owner is known is its user:
// "user 65534", whatever address it sent from, for every local user has
// all of 127.0.0.0/8 to send from.  Every sender whose owner was not found
// is LOCALPEER_NO_OWNER, whatever its address: keyed by address, a flood
// of such senders would take every place of the refusal table and hide
// the next user's refusal among "other senders".
inline constexpr char LOCALPEER_NO_OWNER[] = "senders with no owner found";

// The sender for a verdict of localpeer_datagram_ok (0: its owner's user;
// -1: LOCALPEER_NO_OWNER).
void localpeer_sender_text(char* buf, size_t size, int verdict, uid_t uid);

// The sender of the peer of a connected TCP socket: its user when the
// kernel's socket table names the peer socket's owner (a socket of this
// system, on any of 127.0.0.0/8 or another address of its own), else
// LOCALPEER_NO_OWNER.
void localpeer_tcp_sender_text(int fd, char* buf, size_t size);

// 1 when the connected socket's peer is on a Unix socket or has one of this
// system's addresses (a control connection from this system); else 0
// (after a 512 message when the peer is known, at most once a minute for
// the peer socket's owner, or for all peers whose owner is not found
// together).
int control_peer_ok(int sock);
