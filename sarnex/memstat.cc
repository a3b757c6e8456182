#include "sarnex/memstat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "runtime/log/log.h"

alignas(64) int memstat[MEMSTAT_KINDS];

const char* const memstat_names[MEMSTAT_KINDS] = {
    "gwu",   "gwu_list", "gwu_tree", "gwg",      "gwg_list", "gwg_tree",      "gwthr_list", "gwloc",
    "gwdst", "gwlim",    "gwr",      "gwr_list", "gwr_tree", "gwr_tree_list", "word_list",  "gwevent",
};

void memstat_out_of_memory() {
  log_message("701 FATAL: can't allocate memory");
  _exit(1);
}

void memstat_install_new_handler() { std::set_new_handler(memstat_out_of_memory); }

void memstat_report() {
  const int saved = errno;
  for (int k = 0; k < MEMSTAT_KINDS; ++k)
    log_message("301 Internal warning: memstat.%-13s = %d", memstat_names[k], memstat[k]);
  log_message("301 Internal warning: sbrk(0)               = %08lx",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(sbrk(0))));
  errno = saved;
}
