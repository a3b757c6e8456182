/*
 * Moves the calling thread into a fresh network namespace and sets it up through the ip command,
 * judged by exit status alone.
 */
#include "tests/support/netns.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool netns_enter_private(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  // A new namespace starts with its loopback interface down.
  if (!netns_ip("link set lo up")) {
    *why = "cannot bring loopback up";
    return false;
  }
  return true;
}

bool netns_ip(const std::string& args) {
  const std::string command = "ip " + args + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}
