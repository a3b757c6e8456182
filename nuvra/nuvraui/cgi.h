// CGI request capture: the variables the web server passes to nuvraui, in
// one record, and the form fields of a GET query string or of a URL-encoded
// POST body as a list of name/value pairs.
#pragma once

#include <cstdio>

struct cgi_info {
  int content_length;  // CONTENT_LENGTH in base 10; 0 when unset, negative or not a number
  // The environment's own texts (not copied), null when unset.
  const char* content_type;
  const char* server_software;
  const char* gateway_interface;
  const char* server_protocol;
  const char* server_port;
  const char* request_method;
  const char* http_accept;
  const char* http_cookie;
  const char* path_info;
  const char* path_translated;
  const char* script_name;
  const char* query_string;
  const char* remote_host;
  const char* remote_addr;
  const char* auth_type;
  const char* remote_user;
  const char* remote_ident;
  // Set by the firewall's web server: the client's address, and a qualifier
  // whose part after "@" is the address of the interface that received the
  // request; the last tells why the qualifier is missing.
  const char* http_x_client_address;
  const char* http_x_client_address_qual;
  const char* apache_x_client_address_qual;
  const char* apache_mod_getifenv_error;
  const char* server_name;
};

// One form field.  name and value are owned; value is null for a field
// written without "=".
struct nvp {
  char* name;
  char* value;
  nvp* next;
};

// Fills the record from the environment; true when SERVER_NAME is set.
bool cgi_init(cgi_info* info);

// The request's fields: a POST whose content type is
// application/x-www-form-urlencoded (both compared without regard to case,
// parameters after the type allowed) decodes at most content_length bytes
// of standard input; a GET decodes QUERY_STRING; anything else has no
// fields (null).
nvp* cgi_form_parse(const cgi_info* info);
// The same with the body read from another stream.
nvp* cgi_form_parse_input(const cgi_info* info, FILE* body);

// Decodes a query string, or at most count bytes of a stream, into fields
// in the order of the text.  Null when there is none or memory ran out.
nvp* cgi_form_parse_query(const char* text);
nvp* cgi_form_parse_stream(int count, FILE* stream);

// The value of the first field whose name equals name without regard to
// case; null when there is none or that field has no value.
const char* cgi_form_lookup(const nvp* fields, const char* name);

// Releases a list of fields.
void cgi_form_free(nvp* fields);
