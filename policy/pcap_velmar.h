// A packet capture reader over the kernel module's raw-packet file, with
// the calls and results of libpcap's own (pcap_open_live, pcap_dispatch,
// pcap_setfilter, pcap_stats, pcap_datalink, pcap_geterr, pcap_close).
// libpcap as Debian ships it has no public way to add a capture back end,
// so this is a reader of its own rather than a source libpcap opens; no
// program of this system opens a capture.
//
// The module hands the reader what its capture filter selects, each
// datagram led by the 44-byte header of the raw-packet file.  Until a
// filter is installed the link type is 98 (raw IP); installing one on the
// module switches it to 99 (records led by the header, whose 16-bit type
// word at byte 6 the reader turns to host order).  Filters are compiled for
// raw IP (libpcap's DLT_RAW): the module runs them on the datagram.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>

constexpr int PCAP_VELMAR_LINK_RAW = 98;     // raw IP
constexpr int PCAP_VELMAR_LINK_HEADER = 99;  // led by the 44-byte header
constexpr size_t PCAP_VELMAR_BUFFER = 32768;

struct pcap_velmar {
  int fd;
  int snaplen;
  int linktype;
  uint32_t interface_address;  // network order; 0: every interface
  uint8_t* buffer;             // PCAP_VELMAR_BUFFER bytes
  pcap_stat stats;
  char errbuf[PCAP_ERRBUF_SIZE];
};

// Opens the raw-packet file for a capture of the interface (null: every
// interface) with the snapshot length (0 or less: the buffer's size).
// promisc and to_ms are accepted as libpcap's are, and mean nothing here.
// Null on failure with the reason in errbuf: "RAWPACKET device: <error>",
// "Unknown Interface: <name>" or "malloc: <error>".
pcap_velmar* pcap_velmar_open(const char* device, int snaplen, int promisc, int to_ms, char* errbuf);

// Reads one record and hands its header and bytes to the callback: caplen
// is the record's length cut to the snapshot length, len its length, ts the
// time it was read.  1 when a record was handed over, 0 when none was
// waiting (the file is non-blocking: wait on pcap_velmar_fileno), -1 after
// "read: <error>" in the handle's error text.  cnt is accepted as
// pcap_dispatch's is.
int pcap_velmar_read(pcap_velmar* p, int cnt, pcap_handler callback, u_char* user);

// Installs the program on the module ("Setting packet capture filter"):
// the 20-byte filter record (the interface address, the instruction count)
// followed by the instructions.  The link type becomes 99.  0, or -1 with
// the reason in the handle's error text.
int pcap_velmar_setfilter(pcap_velmar* p, const bpf_program* fp);

// Records read; nothing is counted as dropped.  0.
int pcap_velmar_stats(pcap_velmar* p, pcap_stat* ps);

int pcap_velmar_datalink(const pcap_velmar* p);
int pcap_velmar_fileno(const pcap_velmar* p);
char* pcap_velmar_geterr(pcap_velmar* p);
void pcap_velmar_close(pcap_velmar* p);
