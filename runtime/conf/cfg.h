// Host-sectioned configuration files and the change test.
//
// A line beginning "{" lists host names; the lines after it, up to the next
// such line, apply only to the hosts it selects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

struct cfg_file {
  int32_t lines;  // lines (or line pieces) read so far
  FILE* stream;
  char* path;       // kept for messages
  int32_t section;  // -1 nothing read, 0 nothing applied yet, 1 something applied
  bool skipping;    // inside a section for other hosts
};

// What the reader takes from the layers above it, installed by
// runtime_start: whether a section's host name is this system's (host
// information's thissystem_is_me: 1 yes, 0 no, -1 unknown; "!name" asks
// for name), and whether a file other than config.cf that has no section
// for this host is reported ("config.report_missing_section"; config.cf's
// own always is).  Null members: no name is this system's, and every such
// file is reported.
struct cfg_hooks {
  int (*is_this_system)(const char* name, int refresh);
  int (*report_missing_section)();
};
void cfg_set_hooks(const cfg_hooks& hooks);

cfg_file* cfg_open(const char* path, const char* mode);
char* cfg_gets(char* buf, int size, cfg_file* f);
int cfg_close(cfg_file* f);
int cfg_eof(cfg_file* f);
int cfg_lineno(cfg_file* f);

// Reads the next line of a plain file into buf (at most size - 1
// characters, its newline kept when there is room for it).  A longer line
// is read to its end and skipped whole, without a message, so that its
// tail never reads as a line of its own.  False at the end of the file.
bool cfg_read_line(FILE* f, char* buf, size_t size);

// Reference of one watched file; zero at the start.
struct filechange_state {
  time_t last_test;
  time_t mtime;
  ino_t inode;
};

// 1 when the file changed since the reference was last taken (tested at most
// once per interval seconds), else 0.
int file_changed(const char* path, filechange_state* state, int interval);

// 1 while configdir.lck exists in the configuration directory.
int configdir_locked();
