// Internet checksum (RFC 1071) of IP, ICMP, UDP and TCP headers: the one's
// complement of the one's complement sum of the bytes taken as 16-bit words,
// a trailing odd byte padded with zero.  The words are read in host order and
// the result is stored into a header as it is (no byte swap): the sum is
// byte-order independent, so the stored bytes come out right on any host.
#pragma once

#include <cstddef>
#include <cstdint>

// The process's checksum: the fast form unless the plain one was selected.
uint16_t ip_checksum(const void* data, size_t len);

// Sums 32-byte and 8-byte blocks with deferred folding; copes with any
// start address.  Same value as the plain form for every input.
uint16_t ip_checksum_fast(const void* data, size_t len);

// Sums word by word and folds the carries at the end.
uint16_t ip_checksum_plain(const void* data, size_t len);

// Reads the switch "<prefix>.slow_checksum" ("slow_checksum" for a null or
// empty prefix; default off) and makes ip_checksum the plain form when it is
// on, the fast form otherwise, for the whole process.  Result: the switch.
int ip_checksum_configure(const char* prefix);

// Makes ip_checksum the plain form (non-zero) or the fast form (0).
void ip_checksum_select_plain(int plain);

// 1 when ip_checksum is the plain form.
int ip_checksum_plain_selected();
