// DNS answers are outside input: the name expansion at every offset, the
// question comparison of res_send and the answer parser of the host lookups
// must refuse what is malformed or loops, within the message's bounds.
#include <arpa/nameser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/host/hostlookup.h"
#include "runtime/host/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  // A copy of exactly the input's size, so any read beyond it is caught.
  std::vector<unsigned char> msg(data, data + size);
  const unsigned char* m = msg.data();
  const unsigned char* eom = m + msg.size();
  char name[NS_MAXDNAME];
  for (size_t off = 0; off < size; ++off) {
    const int n = dn_expand(m, eom, m + off, name, sizeof name);
    if (n >= 0 && (strlen(name) >= sizeof name || static_cast<size_t>(n) > size - off)) __builtin_trap();
    const int k = dn_skipname(m + off, eom);
    if (k > static_cast<int>(size - off)) __builtin_trap();
  }
  static const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0, 0, 0, 0, 0, 0,
                                        1,    'a',  3,    'l',  'a', 'b', 0, 0, 1, 0, 1};
  res_queriesmatch(query, query + sizeof query, m, eom);
  res_queriesmatch(m, eom, m, eom);
  for (int type : {T_A, T_PTR}) {
    if (struct hostent* h = hosts_parse_answer(m, static_cast<int>(msg.size()), type)) {
      if (strlen(h->h_name) >= NS_MAXDNAME) __builtin_trap();
      for (char** a = h->h_aliases; *a; ++a) (void)strlen(*a);
      for (char** p = h->h_addr_list; p && *p; ++p) {
        uint32_t v;
        memcpy(&v, *p, 4);
        (void)v;
      }
    }
  }
  return 0;
}
