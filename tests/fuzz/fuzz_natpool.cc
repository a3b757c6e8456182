// natpool.cf as the NAT tables read it, then NAT choices and reverse
// lookups over what was loaded.  The statistics daemon is never waited
// for: every exchange times out at once, so dynamic pools answer "no
// address".  Host names find only an empty hosts file.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/natmap.h"
#include "policy/natpool.h"
#include "runtime/host/hostlookup.h"
#include "runtime/log/clock.h"
#include "runtime/log/morvalog.h"
#include "runtime/stats/statsd.h"
#include "tests/fuzz/temp_dir.h"

namespace {

void quiet(int, const char*) {}
int no_wait(int, int) { return 0; }
std::string dir;
time_t now = 1000000000;

// Every reading moves the clock on, so each input's file is read.
time_t moving_time(time_t* out) {
  now += 100;
  if (out) *out = now;
  return now;
}

void put(const std::string& path, const char* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = fuzz_temp::make("morva-fuzz-natpool-");
  setenv("MORVACONFIGDIR", dir.c_str(), 1);
  put(dir + "/hosts", "192.0.2.50 peer.example\n", 24);
  put(dir + "/host.conf", "order hosts\n", 12);
  hosts_set_paths((dir + "/hosts").c_str(), (dir + "/host.conf").c_str());
  statsd_set_wait_hook(no_wait);
  clock_table.time_hook = moving_time;
  morvalog_set_tap(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put(dir + "/natpool.cf", reinterpret_cast<const char*>(data), size);
  nat_reset();
  nat_refresh();
  for (const nat_mapping* m = nat_mapping_list(); m; m = m->next) {
    if (m->pool && m->pool->refs.load() < 1) abort();
    if (m->action < 0 || m->action > 5) abort();
  }
  for (const char* client : {"10.0.0.7", "192.0.2.50", "0.0.0.0", "255.255.255.255"}) {
    for (const char* to : {"198.51.100.9", "203.0.113.1", "10.0.0.7", "0.0.0.0", "255.255.255.255"}) {
      nat_addr_info s{}, d{};
      inet_pton(AF_INET, client, &s.address);
      inet_pton(AF_INET, "192.0.2.1", &s.interface_address);
      inet_pton(AF_INET, to, &d.address);
      nat_choice c;
      const char* name = nullptr;
      const int a = nat_choose(&c, &name, &s, &d);
      if (a == 0 || a > 5) abort();
      nat_reverse_result r;
      nat_reverse(&r, d.address);
    }
  }
  nat_reset();
  return 0;
}
