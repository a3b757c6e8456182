// Tickets: proof, in a cookie or a URL query, that a user has logged in
// out of band from an address for a protocol ("nuvra" for the login
// itself, "http" for web access).
//
// Without sharing ("ticket.enable_sharing" false, the default) the
// statistics daemon is the registry: a ticket counts while the daemon has
// it ("D" registers, "E" asks, "S" forgets) and its tag is random.  With
// sharing, the tag is keyed MD5 under the key in ticket.cf, so every
// firewall holding that key can check a ticket by itself; validity is then
// the expiry time inside the ticket, at most seven days ahead.
//
// The ticket text is a bearer credential: this module logs none of it.
#pragma once

#include <cstddef>
#include <cstdint>

// The binary ticket.
struct ticket {
  uint8_t tag[8];      // keyed MD5 of the rest (sharing), else random
  uint8_t random[4];   // a random word
  uint8_t expiry[4];   // seconds since the epoch, big-endian
  uint8_t address[4];  // IPv4 address, network order; 0 binds to none
  char names[66];      // protocol, NUL, user name, NUL
};
static_assert(sizeof(ticket) == 86);
static_assert(offsetof(ticket, random) == 8 && offsetof(ticket, expiry) == 12 &&
              offsetof(ticket, address) == 16 && offsetof(ticket, names) == 20);

constexpr int TICKET_HEAD_BYTES = 20;  // tag, random word, expiry, address
constexpr int TICKET_TAG_BYTES = 8;
constexpr int TICKET_MAX_BYTES = sizeof(ticket);
constexpr int TICKET_MAX_NAMES = 64;    // user name and protocol together
constexpr int TICKET_MAX_TEXT = 130;    // characters of a text that is read at all
constexpr long TICKET_WINDOW = 604800;  // seconds a shared ticket may lie ahead
constexpr int TICKET_KEY_SECRET = 23;   // bytes of the shared key
constexpr int TICKET_DEFAULT_MAX_TIME = 3600;

// The 41 symbols of the ticket text, in their order: none needs quoting in
// a cookie value or a URL query.  Every firewall that shares tickets must
// use the same.
inline constexpr char TICKET_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789-._~*";
static_assert(sizeof TICKET_ALPHABET == 42);

// 1 when tickets are shared: "ticket.enable_sharing", read on first use,
// and turned off for the rest of the process when the key cannot be had.
int ticket_sharing();
// With sharing on, loads the key from ticket.cf, or makes a new key and
// creates the file (mode 0600, whole or not at all) when there is none.
// An unreadable, damaged or short key file, or one that cannot be created,
// turns sharing off with a 301 warning; a damaged file is never replaced.
void ticket_load_key();

// The setting "auth.SETTING", else def, overridden by
// "auth.PROTOCOL.SETTING".
int ticket_max_time(const char* setting, const char* protocol, int def);

// The address a ticket for a request from client is bound to, in network
// order: the client's while "nuvrad.ip_in_ticket" is true (the default),
// else 0 (any address).  INADDR_NONE when the client's address is needed
// and is not a dotted IPv4 address.
uint32_t ticket_client_address(const char* client);

// Makes a ticket and writes its text into out (room bytes); the lifetime is
// ticket_max_time("max_time", protocol, 3600), kept within 0 and the
// seven-day window.  The length of the text, or 0 when user and protocol
// together exceed 64 characters, the text would not fit, or (without
// sharing) the statistics daemon did not confirm the registration.
int ticket_create(char* out, int room, const char* user, uint32_t address, const char* protocol);

// 1 when the text is a valid ticket for the address (0: any) and, when one
// is given and the ticket names one, the protocol (compared without regard
// to case); the user name is copied to user (room bytes; a name that does
// not fit makes the ticket invalid).  Else 0, user empty.
int ticket_verify(char* user, int room, const char* text, uint32_t address, const char* protocol);

// 1 and "USER PROTOCOL DATA" in out: DATA is the statistics daemon's
// answer, or with sharing "-1 -1 SECONDS_LEFT".  0 when the ticket is not
// valid for the address or the text does not fit.
int ticket_info(char* out, int room, const char* text, uint32_t address);

// Without sharing the statistics daemon forgets the ticket; a shared
// ticket stays valid until it expires.  Always 0.
int ticket_destroy(const char* text);

// The text of count bytes: three symbols for every two bytes (a
// little-endian 16-bit value in base 41), two for a last odd byte; stops
// when no more than 3 characters of room are left.  The characters written.
int ticket_encode(char* out, int room, const uint8_t* bytes, int count);
// The bytes of a text (upper-case letters read as lower-case; a single
// trailing character is ignored; a character outside the alphabet counts
// as -1, so the ticket fails its later checks).  The bytes written.
int ticket_decode(uint8_t* out, int room, const char* text);

// Forgets the sharing switch and the key, as a new process would.
void ticket_test_reset();
