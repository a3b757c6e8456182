// Lab pieces for the name-resolution tests: a network namespace of the
// test's own, dnsmasq as a real DNS server on a loopback address in it, a
// scripted DNS server for the answers no real server sends, and DNS message
// builders.
//
// A lab test runs its body in a child process (run_in_child) that first
// enters a new network namespace: its loopback is private, so servers may
// use port 53 of any 127.x address without meeting the system's resolver,
// and every per-process state (resolver, caches, paths) starts fresh.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Why lab tests cannot run here ("" when they can): not root, no network
// namespaces, or a missing program among `tools`.
std::string lab_unavailable(const std::vector<std::string>& tools = {});

// In the calling (child) process: a new network namespace with loopback up.
bool lab_enter_netns();

// Runs a shell command; its exit status (-1 when it could not run).
int lab_sh(const std::string& command);
// Runs a shell command and returns its standard output.
std::string lab_sh_output(const std::string& command);

// dnsmasq serving the given records on addr:53, logging every query.
class Dnsmasq {
 public:
  // extra: dnsmasq options such as "--host-record=a.test,192.0.2.1".
  Dnsmasq(const std::string& addr, const std::vector<std::string>& extra);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool ok() const { return pid_ > 0; }
  // Queries of the type for the name (e.g. "A", "PTR") that dnsmasq has
  // logged so far.  Waits until a marker query sent after them is logged,
  // so every earlier query is counted.
  int queries(const std::string& type, const std::string& name);
  // dig's answer section, one record a line (+short), for comparison.
  std::string dig(const std::string& name, const std::string& type = "A");

 private:
  std::string addr_;
  std::string log_;
  int pid_ = -1;
  int markers_ = 0;
};

// A scripted DNS server on UDP addr:53 (and other sockets it may answer
// from).  The handler gets each query and sends whatever it likes.
class ScriptedDns {
 public:
  struct query {
    std::vector<uint8_t> bytes;
    sockaddr_in from;
  };
  // send(bytes, socket index): 0 is the server's own socket, then the
  // extra sockets in the order given.
  using send_fn = std::function<void(const std::vector<uint8_t>&, int)>;
  using handler_fn = std::function<void(const query&, const send_fn&)>;

  // extra: "addr:port" of further sockets to answer from.
  ScriptedDns(const std::string& addr, handler_fn handler, const std::vector<std::string>& extra = {});
  ~ScriptedDns();
  ScriptedDns(const ScriptedDns&) = delete;
  ScriptedDns& operator=(const ScriptedDns&) = delete;

  int received() const { return received_.load(); }

 private:
  std::vector<int> socks_;
  handler_fn handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// DNS message pieces.
struct dns_rr {
  std::vector<uint8_t> owner;  // encoded name (may be a pointer)
  uint16_t type;
  uint16_t cls;
  uint32_t ttl;
  std::vector<uint8_t> rdata;
};

// An uncompressed encoded name ("a.b" -> 1 a 1 b 0); labels are taken as
// they are, blanks included.
std::vector<uint8_t> dns_name(const std::string& dotted);
// A compression pointer to an offset.
std::vector<uint8_t> dns_pointer(uint16_t offset);
// The question name's pointer (offset 12).
std::vector<uint8_t> dns_qname_ptr();
std::vector<uint8_t> dns_a_rdata(const std::string& dotted_address);

// An answer to the query: its id and question, QR and RA set, the records
// in the answer section.  rcode and flags may be changed afterwards.
std::vector<uint8_t> dns_reply(const std::vector<uint8_t>& query, const std::vector<dns_rr>& answers,
                               int rcode = 0);
// A query message for a name and type.
std::vector<uint8_t> dns_query(uint16_t id, const std::string& name, uint16_t type);
// The question name of a message ("" when it cannot be read).
std::string dns_question_name(const std::vector<uint8_t>& msg);
