// CGI request capture: the decoding table, the request methods and content
// types, CONTENT_LENGTH, and random well-formed forms decoded alike by
// Python's urllib.parse.parse_qsl (keep_blank_values=True), the reference
// decoder of URL-encoded forms.
#include "nuvra/nuvraui/cgi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_files.h"

namespace {

// A field as the tests see it; no value is written "<null>".
using fields = std::vector<std::pair<std::string, std::string>>;

// Turns a parsed list into pairs and frees it, so the list must not be used afterwards. A vector
// keeps the order and repeated names, both of which the tests compare.
fields as_pairs(nvp* list) {
  fields out;
  for (const nvp* f = list; f; f = f->next) out.emplace_back(f->name, f->value ? f->value : "<null>");
  cgi_form_free(list);
  return out;
}

fields query(const char* text) { return as_pairs(cgi_form_parse_query(text)); }

// These are cleared before each case. A variable that cgi_init reads but that is not listed here
// could leak in from the shell or from an earlier case.
const char* const kVariables[] = {"CONTENT_LENGTH",
                                  "CONTENT_TYPE",
                                  "SERVER_SOFTWARE",
                                  "GATEWAY_INTERFACE",
                                  "SERVER_PROTOCOL",
                                  "SERVER_PORT",
                                  "REQUEST_METHOD",
                                  "HTTP_ACCEPT",
                                  "HTTP_COOKIE",
                                  "PATH_INFO",
                                  "PATH_TRANSLATED",
                                  "SCRIPT_NAME",
                                  "QUERY_STRING",
                                  "REMOTE_HOST",
                                  "REMOTE_ADDR",
                                  "AUTH_TYPE",
                                  "REMOTE_USER",
                                  "REMOTE_IDENT",
                                  "HTTP_X_CLIENT_ADDRESS",
                                  "HTTP_X_CLIENT_ADDRESS_QUAL",
                                  "APACHE_X_CLIENT_ADDRESS_QUAL",
                                  "APACHE_MOD_GETIFENV_ERROR",
                                  "SERVER_NAME"};

// Sets exactly the given CGI variables.
void cgi_environment(const std::vector<std::pair<const char*, const char*>>& set) {
  // Clearing comes first, because setenv alone would leave the variables of the previous case in
  // place.
  for (const char* v : kVariables) unsetenv(v);
  for (const auto& [name, value] : set) setenv(name, value, 1);
}

// The fields of a request with the body on a stream of its own.
fields request(const std::vector<std::pair<const char*, const char*>>& env, const std::string& body = "") {
  cgi_environment(env);
  cgi_info info;
  cgi_init(&info);
  // The stream reads the string's own bytes, so body must outlive it; mode "r" makes the
  // const_cast harmless. fmemopen may refuse a size of zero, hence the null test before fclose.
  FILE* in = fmemopen(const_cast<char*>(body.data()), body.size(), "r");
  fields out = as_pairs(cgi_form_parse_input(&info, in));
  if (in) fclose(in);
  return out;
}

TEST(CgiTest, DecodingTable) {
  // Fields split at "&" and then at the first "=", and escapes are decoded after that, so "n%3D1"
  // gives a name containing "=". Blanks before a name are dropped, those after a value stay. In
  // "%zz" each z counts as 35, giving 595, which is 83 or "S" in a byte. In "%&b" the "&" counts
  // as 38 - 48 = -10 and "b" as 11, giving -149, which is 107 or "k"; the "&" is thereby consumed
  // and separates nothing.
  const struct {
    const char* text;
    fields expect;
  } cases[] = {
      {"a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
      {"&&a=1", {{"a", "1"}}},
      {"a", {{"a", "<null>"}}},
      {"%4a%4A", {{"JJ", "<null>"}}},
      {"a=%", {{"a", "%"}}},
      {"a=%4", {{"a", "%4"}}},
      {"%", {{"%", "<null>"}}},
      {"", {}},
      {" \t&\n", {}},
      {"  a=1 & b=2", {{"a", "1 "}, {"b", "2"}}},
      {"x=&y", {{"x", ""}, {"y", "<null>"}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a&b=2", {{"a", "<null>"}, {"b", "2"}}},
      {"n%3D1=%26", {{"n=1", "&"}}},
      {"a=%zz", {{"a", "S"}}},                  // not refused: (16 + 1) * 35 mod 256
      {"a=%&b=1", {{"a", "k=1"}}},              // "%" takes the next two characters, whatever they are
      {"u=%C3%A9+%00x", {{"u", "\xc3\xa9 "}}},  // a NUL byte ends the text as read
  };
  for (const auto& c : cases) EXPECT_EQ(query(c.text), c.expect) << c.text;
}

TEST(CgiTest, LookupIgnoresCaseAndAnswersNullForNoValue) {
  nvp* list = cgi_form_parse_query("username=bob&a&UserName=eve&b=");
  EXPECT_STREQ(cgi_form_lookup(list, "USERNAME"), "bob") << "the first field of the name";
  // A field without a value and a missing field both answer null, so a caller cannot tell them
  // apart by lookup; an empty value answers "".
  EXPECT_EQ(cgi_form_lookup(list, "a"), nullptr);
  EXPECT_STREQ(cgi_form_lookup(list, "B"), "");
  EXPECT_EQ(cgi_form_lookup(list, "c"), nullptr);
  cgi_form_free(list);
}

// The stream form reads its count and never a byte more: not even the two
// characters an escape at the end of the count would want.
TEST(CgiTest, StreamStopsAtItsCount) {
  // Counts 3 and 4 cut the escape "%41" after "%" and "%4", which then stay as literal text. Count
  // 5 takes it whole and gives "A".
  for (const auto& [count, expect] : std::vector<std::pair<int, fields>>{
           {3, {{"a", "%"}}}, {4, {{"a", "%4"}}}, {5, {{"a", "A"}}}, {0, {}}}) {
    const std::string body = "a=%41&b=2";
    FILE* in = fmemopen(const_cast<char*>(body.data()), body.size(), "r");
    EXPECT_EQ(as_pairs(cgi_form_parse_stream(count, in)), expect) << count;
    // The stream position proves that no byte past the count was consumed, which the decoded
    // fields alone would not show.
    EXPECT_EQ(ftell(in), count) << count;
    fclose(in);
  }
}

TEST(CgiTest, InitCapturesTheVariables) {
  cgi_environment({{"SERVER_NAME", "fw"},
                   {"CONTENT_LENGTH", "17"},
                   {"REQUEST_METHOD", "GET"},
                   {"HTTP_COOKIE", "nuvra-a-b=t"},
                   {"HTTP_X_CLIENT_ADDRESS", "192.0.2.7"},
                   {"HTTP_X_CLIENT_ADDRESS_QUAL", "@192.0.2.1"},
                   {"APACHE_MOD_GETIFENV_ERROR", "no interface"}});
  cgi_info info;
  ASSERT_TRUE(cgi_init(&info));
  EXPECT_EQ(info.content_length, 17);
  EXPECT_STREQ(info.request_method, "GET");
  EXPECT_STREQ(info.http_cookie, "nuvra-a-b=t");
  EXPECT_STREQ(info.http_x_client_address, "192.0.2.7");
  EXPECT_STREQ(info.http_x_client_address_qual, "@192.0.2.1");
  EXPECT_STREQ(info.apache_mod_getifenv_error, "no interface");
  // A variable that is not set is captured as null, not as an empty string.
  EXPECT_EQ(info.remote_addr, nullptr);
  EXPECT_EQ(info.apache_x_client_address_qual, nullptr);

  // The same structure is filled again, now from an environment with the method alone.
  cgi_environment({{"REQUEST_METHOD", "GET"}});
  EXPECT_FALSE(cgi_init(&info)) << "no SERVER_NAME";
}

TEST(CgiTest, ContentLengthOtherThanDigitsIsZero) {
  // Text after the digits spoils the whole number, so "12abc" is 0 and not 12. A leading space is
  // accepted, and a number too large for an int is held at 2147483647.
  const std::pair<const char*, int> cases[] = {
      {"0", 0},     {"12", 12}, {"-5", 0}, {"abc", 0},
      {"12abc", 0}, {"", 0},    {" 7", 7}, {"99999999999", 2147483647}};
  for (const auto& [text, expect] : cases) {
    cgi_environment({{"SERVER_NAME", "fw"}, {"CONTENT_LENGTH", text}});
    cgi_info info;
    cgi_init(&info);
    EXPECT_EQ(info.content_length, expect) << text;
  }
}

TEST(CgiTest, MethodsAndContentTypes) {
  const char* form = "application/x-www-form-urlencoded";
  const std::string body = "user=bob&input=se+cret";
  const fields posted = {{"user", "bob"}, {"input", "se cret"}};
  const std::string length = std::to_string(body.size());
  // QUERY_STRING is set in each of these requests, so an empty result for a POST also shows that
  // the query was not read in place of the body.
  const auto post = [&](const char* method, const char* type, const char* len) {
    std::vector<std::pair<const char*, const char*>> env = {
        {"SERVER_NAME", "fw"}, {"REQUEST_METHOD", method}, {"CONTENT_LENGTH", len}, {"QUERY_STRING", "q=1"}};
    if (type) env.emplace_back("CONTENT_TYPE", type);
    return request(env, body);
  };
  EXPECT_EQ(post("POST", form, length.c_str()), posted);
  // Method and type are compared without regard to case, and a parameter after the ";" does not
  // matter.
  EXPECT_EQ(post("post", "Application/X-WWW-Form-Urlencoded; charset=x", length.c_str()), posted);
  // "user=bob" is exactly 8 characters, so the rest of the body stays unread.
  EXPECT_EQ(post("POST", form, "8"), (fields{{"user", "bob"}})) << "read only to CONTENT_LENGTH";
  EXPECT_EQ(post("POST", form, "-1"), fields{}) << "a negative length reads as 0";
  EXPECT_EQ(post("POST", form, "x"), fields{});
  EXPECT_EQ(post("POST", "multipart/form-data", length.c_str()), fields{});
  EXPECT_EQ(post("POST", nullptr, length.c_str()), fields{});
  EXPECT_EQ(post("PUT", form, length.c_str()), fields{});
  EXPECT_EQ(post("HEAD", form, length.c_str()), fields{});
  EXPECT_EQ(post("GET", form, length.c_str()), (fields{{"q", "1"}})) << "a GET reads the query";
  EXPECT_EQ(request({{"SERVER_NAME", "fw"}, {"QUERY_STRING", "q=1"}}), fields{}) << "no method";
  EXPECT_EQ(request({{"SERVER_NAME", "fw"}, {"REQUEST_METHOD", "GET"}}), fields{}) << "no query";
}

// Random well-formed forms (letters, digits, the unreserved marks, "+",
// "=" inside values and "%" escapes of any byte with hex digits of either
// case) decode to the same fields as Python's parse_qsl.  A field without
// "=" has no value here and an empty one there.
TEST(CgiTest, RandomFormsAgreeWithPython) {
  // The fixed seed gives the same forms on each run of a build.
  std::mt19937 rng(29);
  // None of these characters has a meaning in a form; "+", "=" and "%" come from branches of their
  // own below.
  const std::string plain = "abcXYZ019-._~*";
  const auto random_text = [&](bool value) {
    std::string s;
    const int n = int(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // Out of ten draws six give a plain character, one a "+", and one an "=" if this is a value.
      // The rest are escapes; in a name the "=" draw becomes an escape too, since a raw "=" would
      // end the name.
      const unsigned kind = rng() % 10;
      if (kind < 6) {
        s += plain[rng() % plain.size()];
      } else if (kind < 7) {
        s += '+';
      } else if (kind < 8 && value) {
        s += '=';
      } else {
        char esc[4];
        // An escape is three characters, so with the closing NUL it just fills the buffer.
        snprintf(esc, sizeof esc, rng() % 2 ? "%%%02x" : "%%%02X", unsigned(rng() % 256));
        s += esc;
      }
    }
    return s;
  };
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i) {
    std::string q = rng() % 4 == 0 ? "&" : "";
    const int n = int(rng() % 6);
    for (int f = 0; f < n; ++f) {
      // A doubled "&" makes an empty field, which both decoders must skip.
      if (f) q += rng() % 5 == 0 ? "&&" : "&";
      std::string name = random_text(false);
      if (name.empty()) name = "n";
      q += name;
      if (rng() % 8) q += "=" + random_text(true);
    }
    inputs.push_back(q);
  }

  TempDir dir;
  {
    // The inner scope closes the stream, so the text is on disk before Python opens the file.
    std::ofstream in(dir.file("in"));
    // One form a line works because a form holds no raw newline: that byte can only appear as the
    // escape "%0a".
    for (const auto& q : inputs) in << q << "\n";
  }
  // Latin-1 maps each byte to one character and back, so arbitrary bytes survive. Fields are
  // printed in hex, which keeps spaces and newlines in them from breaking the output, and a form
  // without fields still prints an empty line.
  const std::string script =
      "import sys, urllib.parse\n"
      "for line in open(sys.argv[1], encoding='latin-1'):\n"
      "  pairs = urllib.parse.parse_qsl(line.rstrip('\\n'), keep_blank_values=True, encoding='latin-1')\n"
      "  print(' '.join(n.encode('latin-1').hex() + ':' + v.encode('latin-1').hex() for n, v in pairs))\n";
  {
    std::ofstream py(dir.file("decode.py"));
    py << script;
  }
  const std::string cmd = "python3 " + dir.file("decode.py") + " " + dir.file("in") + " > " + dir.file("out");
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir.file("out"));
  const auto hex = [](const std::string& s) {
    std::string h;
    char b[3];
    for (const unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  // One output line is read for each form, even for those whose comparison is skipped below;
  // otherwise all later forms would be compared with the wrong line.
  for (const auto& q : inputs) {
    std::string expect;
    ASSERT_TRUE(std::getline(out, expect)) << q;
    std::string got;
    nvp* list = cgi_form_parse_query(q.c_str());
    for (const nvp* f = list; f; f = f->next) {
      if (!got.empty()) got += ' ';
      // Decoded text is read as a C string: compare up to a NUL byte.
      got += hex(f->name) + ":" + hex(f->value ? f->value : "");
    }
    cgi_form_free(list);
    // With a NUL byte the C string ends early while Python keeps the rest, so such forms are
    // parsed but not compared.
    if (q.find("%00") == std::string::npos) {
      EXPECT_EQ(got, expect) << q;
    }
  }
}

}  // namespace
