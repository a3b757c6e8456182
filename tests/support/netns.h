// A private network namespace for tests that send real packets: the
// calling thread (and every thread and process it starts later) leaves the
// machine's network for an empty one with only loopback, so tests may bind
// well-known ports and route documentation-range addresses as they like.
#pragma once

#include <string>

// Enters a new network namespace with loopback up.  false, with the reason
// in *why, when this process may not (not root, or no namespaces).
bool netns_enter_private(std::string* why);

// Runs "ip" with the arguments in the current namespace; true on success.
bool netns_ip(const std::string& args);
