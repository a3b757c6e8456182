// slapd, Debian's OpenLDAP server, as a real directory for the "ldap"
// mechanism's tests: a temporary slapd.conf with one mdb database loaded by
// slapadd, served on 127.0.0.1 ports of the calling process's network
// namespace (lab_enter_netns), logging every operation so that a test can
// see the filters and binds the server received.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_files.h"

class Slapd {
 public:
  // global: slapd.conf lines ahead of the database (options such as
  // "allow", and access rules); ldif: the entries slapadd loads.  Ready
  // (ok()) once every port accepts connections.
  Slapd(const std::string& suffix, const std::string& global, const std::string& ldif,
        const std::vector<int>& ports);
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  bool ok() const { return pid_ > 0; }
  // Why it is not running, with slapd's own words.
  const std::string& why() const { return why_; }
  // Everything it logged so far (operations: "SRCH ... filter=...", "BIND dn=...").
  std::string log() const;
  // Kills it outright, as a crash would.
  void kill_now();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string why_;
};

// A stored password value for the secret, as slappasswd makes it with the
// scheme ("{SSHA}", "{SHA}", "{MD5}", "{CRYPT}"); "" when it cannot run.
std::string slappasswd(const std::string& scheme, const std::string& secret);
