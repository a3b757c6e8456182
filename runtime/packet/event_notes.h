// Texts of packet details that event messages show: TCP flags, ICMP types,
// and the notes on probes and trojans.  Each reads only the bytes it is
// given and writes into the caller's buffer (always terminated).
#pragma once

#include <cstddef>
#include <cstdint>

// "SYN PUSH URG FIN RST ACK" (those set, in this order), then "0x%02x" with
// the two top bits when either is set; blank-separated.
char* event_tcp_flags_text(char* buf, size_t size, uint8_t flags);

// The ICMP type text of a header of len captured bytes: "Unreachable
// (port)", "Echo request id=7", "Redirect gw=192.0.2.1", "Unreachable/8",
// "42", ...  False (and nothing written) with fewer than 2 bytes.
bool event_icmp_text(char* buf, size_t size, const uint8_t* icmp, size_t len);

// " (probable nmap probe as flags=0x..)" or " (probable QueSO probe as
// flags=0x..)" for the TCP flag sets those scanners send; else "".
const char* event_tcp_probe_note(char* buf, size_t size, uint8_t flags);

// " (possible probe for Netbus)" and the like for a TCP destination port
// that trojans listen on; else "".
const char* event_tcp_trojan_note(uint16_t dport);

// The UDP trojan note for a datagram to dport whose payload is payload_len
// bytes long, of which captured bytes are at hand: the Back Orifice test
// first (default key, then, when check_all is set or the payload is 18 or 19
// bytes long, every key), then the DeepThroat and Portal of Doom ports.
// Writes "" when nothing applies; returns buf.
char* event_udp_trojan_note(char* buf, size_t size, uint16_t dport, const uint8_t* payload, size_t captured,
                            size_t payload_len, bool check_all);

// Back Orifice's cipher: the key stream byte after each step of its
// generator seeded with seed (bits 16 to 23 of the state).
uint8_t event_bo_key_byte(uint32_t* state);
constexpr uint32_t EVENT_BO_DEFAULT_SEED = 31337;
