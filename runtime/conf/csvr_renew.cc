#include "runtime/conf/csvr_renew.h"

#include <atomic>
#include <cstring>
#include <new>

#include "runtime/conf/cfg.h"
#include "runtime/thread/thread.h"

namespace {

// Written by the control thread, read by a main loop without a lock: a
// word-sized atomic is all either needs.
std::atomic<int> generation{0};

struct watched_file {
  watched_file* next;
  char* path;
  filechange_state state;
};

// Guards the count and the watched-file list.
rmutex count_lock{};
int connections = 0;
long long connection_total = 0;
int connection_max = 0;
watched_file* watched = nullptr;

}  // namespace

void csvr_reconfigure() { generation.fetch_add(1); }

int csvr_reconfigure_generation() { return generation.load(); }

int csvr_connection_count() {
  rmutex_guard hold(count_lock);
  return connections;
}

void csvr_connection_adjust(int amount) {
  rmutex_guard hold(count_lock);
  connections += amount;
  if (amount > 0) {
    connection_total += amount;
    if (connections > connection_max) connection_max = connections;
  }
}

void csvr_watch_file(const char* path) {
  if (!path) return;
  rmutex_guard hold(count_lock);
  for (const watched_file* w = watched; w; w = w->next)
    if (strcmp(w->path, path) == 0) return;
  auto* w = new (std::nothrow) watched_file{};
  char* copy = strdup(path);
  if (!w || !copy) {
    delete w;
    free(copy);
    return;
  }
  w->path = copy;
  // A fresh reference is always tested, whatever the interval.
  file_changed(path, &w->state, 0);
  w->next = watched;
  watched = w;
}

int csvr_watching(const char* path) {
  if (!path) return 0;
  rmutex_guard hold(count_lock);
  for (const watched_file* w = watched; w; w = w->next)
    if (strcmp(w->path, path) == 0) return 1;
  return 0;
}
