// Loading the daemon's files (gwpasswd, gwgroup, gateway.cf) at start-up
// and on every "R": new tables are built beside the old ones and either
// installed or rolled back.  After every successful load the proxies are
// told to reconfigure and the kernel module is notified; after a
// successful "R" the VPN daemon as well.  Also the vpn program, run with
// "enable" at start-up and "disable" at shutdown.
#pragma once

// Reads "sarnex.ignore_parse_errors", once at start-up before the first load.
void reload_read_settings();

// Loads the three files: "OK", or "NO" after a failed "R" whose old tables
// stay in force.  Errors in gateway.cf at start-up, or on "R" while
// "sarnex.ignore_parse_errors" is false, log "702 Quitting because of
// config errors (gateway.cf)", remove the start-up marker and give null:
// the caller ends the daemon (status 1).
const char* rule_reload(bool startup);

// Starts the vpn program with "enable" or "disable" without waiting for it.
void vpn_command(bool enable);

// Tells the VPN daemon (TCP 127.0.0.1, service "velmar-vpnd", default port
// 421) that the rules were reloaded: "A \n", then up to 16 bytes of answer
// read and ignored.  Every step is bounded in time.  1, or -1.
int vpnd_notify();
// Seconds vpnd_notify waits to connect and for the answer.
constexpr int VPND_WAIT = 2;
