// fatal_exit, declared in dgram/engine.h for the programs' modules too: the
// one way every engine thread ends the process after a failure or a stop
// it was told of.
#include <cstdarg>

#include "dgram/engine.h"
#include "runtime/conf/proc.h"
#include "runtime/log/log.h"

// Any thread may end the process (the timer's configuration check, a
// worker, the main loop): the first one logs, runs the exit work (every
// tracked conversation's line, the held log records) and ends the process
// at once; the others, and the main loop, stop where they are.  The driver
// is closed by the end of the process, not before, so the main loop never
// reads a closed descriptor.
void fatal_exit(int status, const char* format, ...) {
  if (proc_exiting()) proc_exit(status);
  if (format) {
    va_list ap;
    va_start(ap, format);
    log_vmessage(format, ap);
    va_end(ap);
  }
  proc_exit(status);
}
