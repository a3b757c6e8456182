// The SecurID client's files and transport: where the client directory is,
// the client configuration record sdconf.rec, and the exchange of 124-byte
// datagrams with the configured ACE/Servers over UDP (which servers, which
// port, how many rounds, how long each waits, which reply is taken).
//
// All of it is process-wide: one record, one socket, one current server.
// The mechanism runs one operation at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "auth/mech/securid/proto/aceproto.h"

// The client directory, with its trailing "/", computed once: VAR_ACE when
// set and searchable (a "/" added when missing), else "/var/ace/" when
// searchable, else the configuration directory.
const char* ace_dir();
// USR_ACE when set and searchable, else "/usr/ace/".
const char* ace_usr_dir();
// CVT_ACE when set and searchable, else "" (no default).
const char* ace_cvt_dir();
// The path of one of the client's files by name, into buf: "log.merge",
// "nologin", "sdconf.rec", "sdserv", "sdlog" and "acesyncd.trace" in the
// client directory; "user.rec", "system.rec" and "server.rec" in the
// CVT_ACE directory (else the client directory); "acesyncd", "_sdtacplusd"
// and "_sdxtacacsd" in the USR_ACE directory.  Null for another name or a
// path that does not fit.
const char* ace_file_path(const char* name, char* buf, size_t size);

// The record, as last read.
extern ace_sdconf ace_config;

// The settings under "ace.", read from the configuration when asked.
struct ace_settings {
  char interface_nearest_server[256];  // the local address to bind, by name; "": this host's name
  char group_string[32];               // what precedes the groups in a user's shell text
};
void ace_settings_read(ace_settings* out);

// Reads sdconf.rec from the client directory, else from the configuration
// directory: 0 read (also a short or empty file), 2 in neither place, 3 the
// record cannot be used (ACE_SDCONF_CORRUPT).
int ace_read_sdconf();

// The path of the node secret file into buf: the client directory and the
// record's service name.
const char* ace_secret_path(char* buf, size_t size);

// Process-wide client state.
struct ace_client {
  int sock = -1;
  sockaddr_in local{};              // the address bound
  bool multiple_addresses = false;  // the local host name gave more than one
  int current_server = 0;           // the one that answered last
  uint32_t timeout = 0;             // seconds a round waits; 0 until set
  uint32_t sent = 0, taken = 0;     // requests sent, replies taken
  bool any_server = false;          // the request may go to any server
  uint8_t request[ACE_DATAGRAM_SIZE] = {};
  uint8_t reply[ACE_DATAGRAM_SIZE] = {};
  uint8_t last_reply[ACE_DATAGRAM_SIZE] = {};  // as it came, to drop copies
  bool have_last_reply = false;
  // Refused passcodes since the last attempts report (0 to 2) and their
  // slots: kept here beside the count, so that a report always carries the
  // three attempts it counted, whichever dialogues made them.
  int attempts = 0;
  uint8_t attempt_slots[3][ACE_ATTEMPT_SLOT_SIZE] = {};
};

extern ace_client ace_client_state;

// Opens the UDP socket (an open one is closed first), bound to the first
// address of "ace.interface_nearest_server" or of this host's name, port 0.
// 0, or -1 after a "343 ACE Warning: " message.
int ace_udp_open(ace_client* client);

// Sends the request area to the servers and waits for a reply, round after
// round: 1 with the reply in the reply area, 0 when none came (after a
// warning).  Any-server requests start at server 0 and go to server 1 too;
// the others go to the server that answered last.  The socket is drained
// before each send; a datagram that is not 124 bytes, not from a configured
// server, or a copy of the last reply taken is ignored.
int ace_udp_exchange(ace_client* client);

void ace_udp_close(ace_client* client);

// "343 ACE Warning: %s: %m" with the text.
void ace_warning(const char* text);

// Test seam: forgets the directories and the record.
void ace_dir_test_reset();
