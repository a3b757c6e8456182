// Paths of the log directory: "logdir" of config.cf when it names an
// existing path, else MORVALOGDIR, else /var/log/zelt; each string is
// built once per process, as the other well-known paths (paths.h) are.
#pragma once

#include <cstddef>

const char* paths_log_dir();

const char* paths_logfile();
const char* paths_oldlogs();
const char* paths_sarnex_started_log();

// The log directory's "tmp", made (mode 0700) when missing; ends the process
// ("701 FATAL: ...") when it cannot be had.  Looked at on every call.
const char* paths_temp_dir();

char* logdir_copy(char* buf, size_t size);
char* logfile_path_copy(char* buf, size_t size);
char* oldlogs_path_copy(char* buf, size_t size);
