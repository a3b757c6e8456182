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
