// gateway.cf texts for tests of the running daemon, in the form of the
// policy it is built with: the stand-in's own lines ("<service> <result>")
// or the rule file grammar's.
#pragma once

#include <string>

// A rule that allows every call of the service without authentication;
// either form answers "OK <service> noauth .v300".
inline std::string sarnex_rules_allow(bool standin, const std::string& service) {
  if (standin) return service + " OK " + service + " noauth .v300\n";
  // No thresholds ("<>"), so the answer carries no ".nocache".
  return "<> 0.0.0.0 allow 0.0.0.0 (" + service + " noauth)\n";
}

// A rule that allows the service once the user alice (who must be in
// gwpasswd) is identified; either form answers "OK .auth .v300".
inline std::string sarnex_rules_pending(bool standin, const std::string& service) {
  if (standin) return service + " OK .auth .v300\n";
  return "<> 0.0.0.0 allow 0.0.0.0 (" + service + " user=[alice])\n";
}

// A syntax error in either form.
inline std::string sarnex_rules_broken() { return "allow allow\n"; }
