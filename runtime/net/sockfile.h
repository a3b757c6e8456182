// Unix socket files that a daemon makes anew each time it starts (sarnex's
// query sockets, the log daemon's socket).
//
// What the administrator gave the earlier socket file at the path, its
// group and what that group may do, passes to the new one: the web
// server's group, given once to sarnsock, survives every restart.  Only an
// earlier socket passes anything on (looked at with lstat: a symbolic link
// to a socket of another group passes nothing, nor does a regular file),
// and only the group's bits: never rights for every local user.  With
// nothing passed on the new socket gets the mode defined for it.
//
// The new socket is bound under umask 077 and given its group and mode
// before the daemon listens: no client can connect while it has other
// rights than the ones it keeps, and it never has more.
//
// A daemon removes its socket file at exit only while the path is still
// the socket it bound (the device and inode recorded right after the
// bind): a copy that started later and bound the path anew keeps its own.
#pragma once

#include <sys/types.h>

// What the earlier file at a path passes on.
struct sockfile_heritage {
  bool kept = false;      // the earlier path was a socket
  gid_t gid = 0;          // its group
  mode_t group_bits = 0;  // its group's permission bits (within 070)
};

// The socket file's identity, recorded right after the bind.
struct sockfile_id {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A socket bound by sockfile_bind.
struct sockfile_bound {
  sockfile_heritage heritage;
  sockfile_id id;
  // The step that failed: "remove", "socket", "bind", "chgrp" or "chmod"
  // (null when none did).
  const char* failed = nullptr;
};

// What the file at path passes on (lstat, not followed): a socket's group
// and group bits; nothing from anything else or when there is no file.
sockfile_heritage sockfile_heritage_of(const char* path);

// Makes a Unix socket of the type (SOCK_STREAM, SOCK_DGRAM, with flags)
// bound at path in place of whatever file was there: the earlier file's
// heritage is read, the path removed, the socket bound under umask 077,
// its identity recorded, then it gets the heritage's group and the mode
// (the owner's bits defined for it, 0700 say) plus the heritage's group
// bits.  The socket is not listening yet.  The descriptor (close-on-exec),
// or -1 with errno and out->failed set; a socket file already bound is
// removed again when its group or mode cannot be set.
int sockfile_bind(const char* path, int type, mode_t mode, sockfile_bound* out);

// The identity of the socket file at path (invalid when it is none).
sockfile_id sockfile_identify(const char* path);

// Removes path when it is still the socket file of that identity; true
// when it did.
bool sockfile_remove_own(const char* path, const sockfile_id& id);
