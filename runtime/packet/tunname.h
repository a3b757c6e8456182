// Tunnel-name table of tunname.cf: lines of a tunnel number (a C integer:
// decimal, "0x" hexadecimal or leading-0 octal) and a name, by which
// tunnels are named in logs.  Also the text of a tunnel handle as logs and
// statistics lines write it.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads one line: 1 with the number and the name (a pointer into the line,
// which is changed: the name is terminated in place), 0 for a line without
// a number and a name.
int tunname_parse_line(char* line, uint32_t* number, char** name);

// Re-reads tunname.cf into the table.  A number already there takes the new
// name (the last line wins); numbers dropped from the file keep their names
// until the process ends.
void tunname_load();

// The buffer holding the name of a tunnel (the id is taken without its top
// bit), cut to size - 1 characters; empty when the tunnel has none.
// Re-reads tunname.cf first when it changed (tested at most every 15
// seconds).
char* tunname_lookup(char* buf, uint32_t tunnel_id, size_t size);

// The name of a tunnel copied into the buffer as tunname_lookup does, but
// without the change test.  1 when the tunnel has a name, else 0.
int tunname_find(char* buf, uint32_t tunnel_id, size_t size);

// The text of a tunnel handle.  Its form belongs to the connection-policy
// layer above the runtime (tunhndl_format), whose formatter a program
// hands to runtime_start; the three words are the handle's kind and index,
// tunnel id and tunnel address.
// Room for the longest handle text and its terminator.
constexpr size_t TUNNAME_HANDLE_TEXT_SIZE = 48;
using tunname_text_fn = char* (*)(char* buf, const uint32_t words[3], size_t size);
void tunname_set_handle_text(tunname_text_fn text);

// The handle's text into the buffer, cut to size - 1 characters; "??" while
// no formatter is installed.  Returns buf.
char* tunname_handle_text(char* buf, const uint32_t words[3], size_t size);
