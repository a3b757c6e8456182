// What reaches the web login's front end from outside besides the form: the
// Cookie header, the address variables the web server passes on, a
// ticket's info text from the statistics daemon and sarnex's "E" answer.
// Every input is read into well-formed pieces; an address taken is a dotted
// IPv4 address, a name taken has no white space or control characters.
#include <cstdint>
#include <cstring>
#include <string>

#include "nuvra/nuvraui/nuvraui_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string line = text.substr(0, text.find('\0'));

  size_t seen = 0;
  for (const ui_cookie& c : ui_cookie_pairs(text, size > 0 ? data[0] * 16u : 0u)) {
    if (c.name.empty() || c.name.find(';') != std::string::npos || c.value.find(';') != std::string::npos)
      __builtin_trap();
    seen += c.name.size() + c.value.size();
  }
  if (seen > size) __builtin_trap();

  ui_ticket_info info;
  if (ui_parse_ticket_info(line.c_str(), info) &&
      (info.user.empty() || info.protocol.empty() || info.user.size() >= UI_NAME_ROOM))
    __builtin_trap();
  for (const std::string& w : ui_epass_words(line.c_str()))
    if (w.empty() || w.find(' ') != std::string::npos || w.find('\n') != std::string::npos) __builtin_trap();

  // The variables: the input split at its first two newlines.
  const size_t a = line.find('\n');
  const size_t b = a == std::string::npos ? std::string::npos : line.find('\n', a + 1);
  const std::string client = line.substr(0, a);
  const std::string qual =
      a == std::string::npos ? "" : line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string posted = b == std::string::npos ? "" : line.substr(b + 1);
  cgi_info cgi{};
  cgi.http_x_client_address = client.c_str();
  cgi.http_x_client_address_qual = qual.empty() ? nullptr : qual.c_str();
  cgi.apache_mod_getifenv_error = posted.c_str();
  std::string q;
  if (nuvraui_readers::get_interface_ip_qual(cgi, q) == 0 && q != qual) __builtin_trap();
  const std::string fw =
      nuvraui_readers::get_interface_ip(posted, q, nuvraui_readers::get_src_ip(cgi).c_str());
  if (ui_dotted_ipv4(fw) && fw.find_first_not_of("0123456789.") != std::string::npos) __builtin_trap();
  if (ui_name_ok(line) && line.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
  ui_target(line);
  nuvraui_readers::action_index(line.c_str());
  return 0;
}
