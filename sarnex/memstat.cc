#include "sarnex/memstat.h"

#include <unistd.h>

#include <new>

#include "runtime/log.h"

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
