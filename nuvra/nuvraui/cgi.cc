#include "nuvra/nuvraui/cgi.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// CONTENT_LENGTH: decimal digits; anything else (a sign, trailing text, no
// digits) reads as 0, and a count beyond an int as the largest int (the
// body then ends with its stream).
int content_length_of(const char* text) {
  if (!text) return 0;
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return 0;
  long long n = 0;
  for (; isdigit(static_cast<unsigned char>(*text)); ++text)
    if (n <= INT_MAX) n = n * 10 + (*text - '0');
  if (*text != '\0') return 0;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// One character of a "%" escape: digits and letters of either case count
// as hexadecimal digits; other characters are not refused but give what
// the same arithmetic gives.
int escape_digit(int x) { return x <= 64 ? x - 48 : (x & ~0x20) - 55; }

// The characters of the text being decoded, one at a time; -1 at its end.
class source {
 public:
  explicit source(const char* text) : text_(text) {}
  source(int count, FILE* stream) : stream_(stream), left_(count) {}
  int next() {
    if (text_) return *text_ ? static_cast<unsigned char>(*text_++) : -1;
    if (left_ <= 0) return -1;
    const int c = getc(stream_);
    if (c == EOF) {
      left_ = 0;
      return -1;
    }
    --left_;
    return c;
  }

 private:
  const char* text_ = nullptr;
  FILE* stream_ = nullptr;
  int left_ = 0;
};

// Decodes characters into out from c up to (not including) "&", "=" when
// stop_at_equals, or the end; returns the character that stopped it (-1 at
// the end).  A "%" without two characters after it is kept as written.
int decode_until(source& in, int c, bool stop_at_equals, std::string& out) {
  while (c != -1 && c != '&' && !(stop_at_equals && c == '=')) {
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int a = in.next();
      if (a == -1) {
        out += '%';
        return -1;
      }
      const int b = in.next();
      if (b == -1) {
        out += '%';
        out += static_cast<char>(a);
        return -1;
      }
      out += static_cast<char>((16 * escape_digit(a) + escape_digit(b)) & 0xFF);
    } else {
      out += static_cast<char>(c);
    }
    c = in.next();
  }
  return c;
}

char* owned_copy(const std::string& s) {
  auto* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

nvp* decode(source& in) {
  nvp* first = nullptr;
  nvp** tail = &first;
  std::string name, value;
  name.reserve(32);
  value.reserve(32);
  int c = in.next();
  for (;;) {
    while (c != -1 && (isspace(c) || c == '&')) c = in.next();
    if (c == -1) break;
    name.clear();
    c = decode_until(in, c, true, name);
    const bool has_value = c == '=';
    value.clear();
    if (has_value) c = decode_until(in, in.next(), false, value);

    auto* field = static_cast<nvp*>(calloc(1, sizeof(nvp)));
    if (field) field->name = owned_copy(name);
    if (field && has_value) field->value = owned_copy(value);
    if (!field || !field->name || (has_value && !field->value)) {
      cgi_form_free(field);
      cgi_form_free(first);
      return nullptr;
    }
    *tail = field;
    tail = &field->next;
  }
  return first;
}

}  // namespace

bool cgi_init(cgi_info* info) {
  info->content_length = content_length_of(getenv("CONTENT_LENGTH"));
  info->content_type = getenv("CONTENT_TYPE");
  info->server_software = getenv("SERVER_SOFTWARE");
  info->gateway_interface = getenv("GATEWAY_INTERFACE");
  info->server_protocol = getenv("SERVER_PROTOCOL");
  info->server_port = getenv("SERVER_PORT");
  info->request_method = getenv("REQUEST_METHOD");
  info->http_accept = getenv("HTTP_ACCEPT");
  info->http_cookie = getenv("HTTP_COOKIE");
  info->path_info = getenv("PATH_INFO");
  info->path_translated = getenv("PATH_TRANSLATED");
  info->script_name = getenv("SCRIPT_NAME");
  info->query_string = getenv("QUERY_STRING");
  info->remote_host = getenv("REMOTE_HOST");
  info->remote_addr = getenv("REMOTE_ADDR");
  info->auth_type = getenv("AUTH_TYPE");
  info->remote_user = getenv("REMOTE_USER");
  info->remote_ident = getenv("REMOTE_IDENT");
  info->http_x_client_address = getenv("HTTP_X_CLIENT_ADDRESS");
  info->http_x_client_address_qual = getenv("HTTP_X_CLIENT_ADDRESS_QUAL");
  info->apache_x_client_address_qual = getenv("APACHE_X_CLIENT_ADDRESS_QUAL");
  info->apache_mod_getifenv_error = getenv("APACHE_MOD_GETIFENV_ERROR");
  info->server_name = getenv("SERVER_NAME");
  return info->server_name != nullptr;
}

nvp* cgi_form_parse(const cgi_info* info) { return cgi_form_parse_input(info, stdin); }

nvp* cgi_form_parse_input(const cgi_info* info, FILE* body) {
  const char* method = info->request_method;
  if (!method) return nullptr;
  if (info->content_type && strncasecmp(method, "POST", 4) == 0 &&
      strncasecmp(info->content_type, kFormType, sizeof kFormType - 1) == 0)
    return cgi_form_parse_stream(info->content_length, body);
  if (strncasecmp(method, "GET", 3) == 0) return cgi_form_parse_query(info->query_string);
  return nullptr;
}

nvp* cgi_form_parse_query(const char* text) {
  if (!text) return nullptr;
  source in(text);
  return decode(in);
}

nvp* cgi_form_parse_stream(int count, FILE* stream) {
  if (!stream) return nullptr;
  source in(count, stream);
  return decode(in);
}

const char* cgi_form_lookup(const nvp* fields, const char* name) {
  for (const nvp* f = fields; f; f = f->next)
    if (strcasecmp(f->name, name) == 0) return f->value;
  return nullptr;
}

void cgi_form_free(nvp* fields) {
  while (fields) {
    nvp* next = fields->next;
    free(fields->name);
    free(fields->value);
    free(fields);
    fields = next;
  }
}
