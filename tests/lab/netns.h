// Network namespaces for lab tests.  Each object removes what it made when
// it goes, also when the test fails; namespaces left by a test process that
// died are removed by the next one.  Addresses come only from the
// documentation ranges 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24.
//
// Each namespace has a resolv.conf of its own, /etc/netns/<name>/resolv.conf
// (as tools/lab gives its namespaces), naming only the namespace's loopback:
// a program inside that looks a name up (python's http.server asks for its
// own address's name, say) fails at once there instead of sending the
// query to the host's name server, through a lab firewall.  `ip netns
// exec` lays it over /etc/resolv.conf, and so does lab_netns_enter.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// True for an address (with or without "/len") inside the three ranges.
bool lab_doc_address(std::string_view address);

class lab_netns {
 public:
  lab_netns();  // a new namespace with a unique name, loopback up
  ~lab_netns();
  lab_netns(const lab_netns&) = delete;
  lab_netns& operator=(const lab_netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Runs a command inside (ip netns exec, no shell); its wait status.
  int exec(const std::vector<std::string>& argv) const;
  // Runs a function in a forked child that has entered the namespace; its
  // result is the exit status (-1 when the child could not enter).
  int run(const std::function<int()>& body) const;
  // The same without waiting: the child is started into proc.
  bool start(class lab_process& proc, const std::function<int()>& body) const;
  // Puts a documentation-range address ("192.0.2.1/24") on an interface
  // inside and brings it up; false when refused or failed.
  bool add_address(const std::string& ifname, const std::string& address) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair between two namespaces (null: the test's own).  The pair is
// deleted when the object goes (deleting one end removes both).
class lab_veth {
 public:
  lab_veth(const lab_netns* a, const std::string& a_name, const lab_netns* b, const std::string& b_name);
  ~lab_veth();
  lab_veth(const lab_veth&) = delete;
  lab_veth& operator=(const lab_veth&) = delete;
  bool ok() const { return ok_; }

 private:
  const lab_netns* a_;
  std::string a_name_;
  bool ok_ = false;
};

// Removes the namespaces of earlier test processes that are gone, and
// their /etc/netns folders.
void lab_netns_sweep();

// The namespace's resolv.conf (see the top): made, and removed with the
// folder.  /etc/netns is shared with every lab on the machine: it is
// removed only by the process that made it, once empty.
bool lab_netns_conf_add(const std::string& name);
void lab_netns_conf_remove(const std::string& name);

// Moves the calling process (a forked child, single-threaded) into the
// namespace as `ip netns exec` does: its network, and a mount namespace of
// its own in which the namespace's resolv.conf, when it has one, lies over
// /etc/resolv.conf.  False when a step failed.
bool lab_netns_enter(const std::string& name);

// A name server for a test, on the loopback (port 53) of the namespace the
// calling process is in: answers every query "no such name" and ends once
// it has been asked for each of the names, or after 20 s.  Writes one byte
// to ready_fd once it listens.  Its result has a bit set (1 << i) for each
// name it was not asked for; 255 when it could not listen.
int lab_loopback_name_server(int ready_fd, const std::vector<std::string>& names);
