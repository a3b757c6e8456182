// The "ldap" mechanism.  Its texts on their own: server texts, stored
// password values (checked against values slappasswd made), Base64 as
// directories write it, escaped filters.  Then through authdrive against a
// real slapd in a network namespace of the test's own: every server text
// form and the server list with a key-store-enciphered bind password, each
// stored password form, the bind-as-user fallback, user names holding
// filter characters, duplicate users, filters that do not fit, groups
// (with the DN fallback, user keys and too many groups), the mechanism as a
// step of a sequence, a silent server and a server that dies mid-dialogue.
// No run may log a password, a bind password or a stored value.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/hostid.h"
#include "auth/keystore.h"
#include "auth/mech/ldapauth.h"
#include "tests/support/authdrive.h"
#include "tests/support/dns_lab.h"
#include "tests/support/log_capture.h"
#include "tests/support/slapd_lab.h"
#include "tests/support/temp_files.h"

namespace {

using lines = std::vector<std::string>;

// Paths are built once per process: the configuration directory is set
// before any test runs.
const std::string& kConfigDir = test_config_dir();

// ---------------------------------------------------------------------------
// The texts, without a server.

TEST(LdapServerText, FormsAndRefusals) {
  const std::string host255(255, 'h'), dn511(511, 'd'), pw63(63, 'p');
  struct server_case {
    std::string text;
    const char* why;  // null: accepted
    std::string host;
    int port;
    std::string dn, password;
  } cases[] = {
      {"ldap.corp", nullptr, "ldap.corp", 389, "", ""},
      {"192.0.2.7:636/cn=proxy/s3cret", nullptr, "192.0.2.7", 636, "cn=proxy", "s3cret"},
      {"h/cn=a/pass/with/slashes", nullptr, "h", 389, "cn=a", "pass/with/slashes"},
      {"h//pw", nullptr, "h", 389, "", "pw"},
      {"h:65535/", nullptr, "h", 65535, "", ""},
      {host255 + ":1/" + dn511 + "/" + pw63, nullptr, host255, 1, dn511, pw63},
      {"", "no host name", "", 389, "", ""},
      {":389/cn=a/pw", "no host name", "", 389, "", ""},
      {"h:", "the port is not a number from 1 to 65535", "", 389, "", ""},
      {"h:0", "the port is not a number from 1 to 65535", "", 389, "", ""},
      {"h:65536", "the port is not a number from 1 to 65535", "", 389, "", ""},
      {"h:+636", "the port is not a number from 1 to 65535", "", 389, "", ""},
      {"h:636x/cn=a", "the port is not a number from 1 to 65535", "", 389, "", ""},
      {host255 + "h", "the host name is too long", "", 389, "", ""},
      {"h/" + dn511 + "d", "the bind DN is too long", "", 389, "", ""},
      {"h/cn=a/" + pw63 + "p", "the bind password is longer than 63 characters", "", 389, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ldapauth_server s;
    const char* why = ldapauth_parse_server(c.text.c_str(), &s);
    EXPECT_STREQ(why, c.why);
    if (why) {
      EXPECT_STREQ(s.password, "");
      continue;
    }
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.bind_dn, c.dn);
    EXPECT_EQ(s.password, c.password);
  }
}

TEST(LdapBase64, LenientDecodingOfAtMostSixtyBytes) {
  struct b64_case {
    std::string text, bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"Q", ""},             // six bits make no byte
      {"Q U=\nJ*D", "ABC"},  // anything outside the alphabet is skipped
      {"////", "\xff\xff\xff"},
      {std::string(100, 'A'), std::string(60, '\0')},
  };
  for (const auto& c : cases) {
    uint8_t out[LDAPAUTH_BASE64_MAX];
    const size_t n = ldapauth_base64_decode(c.text.data(), c.text.size(), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << c.text;
  }
}

// Values slappasswd made for "secret" ({CRYPT} with -c '%.2s').
constexpr char kSshaSecret[] = "{SSHA}moYyynOj/qr5kvGBncz0b+JdfEoZWEkO";
constexpr char kShaSecret[] = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";
constexpr char kMd5Secret[] = "{MD5}Xr4ilOzQ4PCOq3aQ0qbuaQ==";
constexpr char kCryptSecret[] = "{CRYPT}PmJ.sS6RSS1io";

TEST(LdapStoredPassword, EachFormAndNoValueInTheLog) {
  struct stored_case {
    std::string stored;
    const char* password;
    bool match;
    const char* logged;  // a line the check logs (debug on), or null for none
  } cases[] = {
      {kSshaSecret, "secret", true, nullptr},
      {kSshaSecret, "Secret", false,
       "120 ldap Info: The encrypted password {SSHA} of entry 'uid=x,o=corp' did not match the supplied user "
       "password."},
      {"{ssha}moYyynOj/qr5kvGBncz0b+JdfEoZWEkO", "secret", true, nullptr},
      {kShaSecret, "secret", true, nullptr},
      {"{Sha}5en6G6MezRroT3XKqkdPOmY/BfQ", "secret", true, nullptr},  // no padding
      {kShaSecret, "secret1", false, "{SHA} of entry"},
      // SHA-1 of "secret" and one byte more: 21 bytes are no {sha} value...
      {"{sha}5en6G6MezRroT3XKqkdPOmY/BfRB", "secret", false, "{sha} of entry"},
      // ...but a {ssha} one with a one-byte salt can never hold it either.
      {"{ssha}5en6G6MezRroT3XKqkdPOmY/BfRB", "secret", false, "{ssha} of entry"},
      // An unsalted {ssha} value is SHA-1 of the password alone.
      {"{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", "secret", true, nullptr},
      // 50 bytes of salt: only 40 of them are read, so it cannot match.
      {"{SSHA}0RIGrs00hv57nbJB9Bv9LZG6LHswMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OQ="
       "=",
       "secret", false, "{SSHA} of entry"},
      {kMd5Secret, "secret", true, nullptr},
      {kMd5Secret, "secre", false, "{MD5} of entry"},
      {kCryptSecret, "secret", true, nullptr},
      {"{crypt}PmJ.sS6RSS1io", "secret", true, nullptr},
      {kCryptSecret, "secrex", false, "{CRYPT} of entry"},
      {"{CRYPT}", "", false, "{CRYPT} of entry"},
      {"secret", "secret", true, nullptr},
      {"secret", "secret ", false, nullptr},
      {std::string("secret\0tail", 11), "secret", false, nullptr},
      {"{foo}bar", "bar", false, "343 ldap Warning: The password hash method {foo} is unrecognized."},
      {"{}secret", "secret", false, "343 ldap Warning: The password hash method {} is unrecognized."},
      {"{a-very-long-method-name}x", "x", false, "method {a-very-long-meth} is unrecognized."},
      {"{secret", "{secret", false,
       "343 ldap Warning: The password of entry 'uid=x,o=corp' does not contain the hash method at the "
       "start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    LogCapture log;
    EXPECT_EQ(ldapauth_password_matches(c.stored.data(), c.stored.size(), c.password, "uid=x,o=corp", true),
              c.match);
    if (c.logged)
      EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    else
      EXPECT_EQ(log.texts().size(), 0u) << log.dump();
    const size_t brace = c.stored.find('}');
    const std::string value = brace == std::string::npos ? c.stored : c.stored.substr(brace + 1);
    for (const std::string& t : log.texts()) {
      if (value.size() > 4) {
        EXPECT_EQ(t.find(value), std::string::npos) << t;
      }
      EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    }
  }
  // Without debug a mismatch is silent.
  LogCapture log;
  EXPECT_FALSE(ldapauth_password_matches(kSshaSecret, strlen(kSshaSecret), "wrong", "uid=x,o=corp", false));
  EXPECT_EQ(log.texts().size(), 0u) << log.dump();
}

TEST(LdapFilter, EscapedAndNeverCut) {
  char out[LDAPAUTH_USER_FILTER_MAX + 1];
  struct filter_case {
    std::string value;
    const char* filter;
  } cases[] = {
      {"alice", "(&(objectClass=person)(uid=alice))"},
      {"x)(uid=*", "(&(objectClass=person)(uid=x\\29\\28uid=\\2A))"},
      {"a\\b", "(&(objectClass=person)(uid=a\\5Cb))"},
      {std::string("a\0b", 3), "(&(objectClass=person)(uid=a\\00b))"},
      {"", "(&(objectClass=person)(uid=))"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        ldapauth_filter(out, LDAPAUTH_USER_FILTER_MAX, "person", "uid", c.value.data(), c.value.size()));
    EXPECT_STREQ(out, c.filter);
  }
  // "(&(objectClass=person)(uid=" and "))" leave 98 characters: 32 escaped
  // stars and two letters fit exactly, one letter more does not.
  const std::string fits = std::string(32, '*') + "ab";
  EXPECT_TRUE(ldapauth_filter(out, LDAPAUTH_USER_FILTER_MAX, "person", "uid", fits.data(), fits.size()));
  EXPECT_EQ(strlen(out), LDAPAUTH_USER_FILTER_MAX);
  const std::string over = fits + "c";
  EXPECT_FALSE(ldapauth_filter(out, LDAPAUTH_USER_FILTER_MAX, "person", "uid", over.data(), over.size()));
  EXPECT_STREQ(out, "");
}

TEST(LdapBindReason, Texts) {
  char buf[128];
  EXPECT_STREQ(ldapauth_bind_reason(32, buf, sizeof buf), "unknown object name");
  EXPECT_STREQ(ldapauth_bind_reason(49, buf, sizeof buf), "invalid password");
  EXPECT_STREQ(ldapauth_bind_reason(53, buf, sizeof buf), "Server is unwilling to perform (53)");
  EXPECT_STREQ(ldapauth_bind_reason(-1, buf, sizeof buf), "Can't contact LDAP server (-1)");
}

// ---------------------------------------------------------------------------
// Against slapd.

constexpr int kPort = 636;      // plain LDAP on the port the start data names
constexpr int kListPort = 389;  // the default port
constexpr char kProxy[] = "127.0.0.1:636/cn=proxy/proxy-pw1";
constexpr char kBaseConfig[] = "ldap.base=o=corp\nldap.debug=1\n";
constexpr int kManyGroups = 110;

// Every password and bind password of the directory and of the cases.
const char* const kSecrets[] = {"proxy-pw1", "reader-pw1", "ssha-pw1", "sha-pw1", "md5-pw1",
                                "crypt-p1",  "plain-pw1",  "star-pw1", "dup-pw1", "keyed-pw1",
                                "nokey-pw1", "many-pw1",   "wrong-pw1"};

std::string entry(const std::string& dn, const lines& attributes) {
  std::string text = "dn: " + dn + "\n";
  for (const std::string& a : attributes) text += a + "\n";
  return text + "\n";
}

std::string many_group_name(int n) {
  char name[48];
  snprintf(name, sizeof name, "group-with-a-rather-long-name-number-%03d", n);
  return name;
}

// The directory: the bind identities cn=proxy (may read userPassword) and
// cn=reader (may not), users under ou=people and ou=staff, groups under
// ou=groups.  Unauthenticated binds (a DN without a password) are allowed,
// so that a bind as a user with an empty password would succeed if the
// mechanism ever made one.
class LdapDirectory : public ::testing::Test {
 protected:
  static inline Slapd* slapd = nullptr;
  static inline std::string unavailable;
  static inline lines stored;  // every stored password value

  static std::string password_attr(const std::string& scheme, const std::string& secret) {
    const std::string value = scheme.empty() ? secret : slappasswd(scheme, secret);
    stored.push_back(value);
    return "userPassword: " + value;
  }

  static std::string user(const std::string& uid, const std::string& ou, const lines& extra) {
    lines a = {"objectClass: inetOrgPerson", "uid: " + uid, "cn: " + uid, "sn: " + uid};
    a.insert(a.end(), extra.begin(), extra.end());
    return entry("uid=" + uid + ",ou=" + ou + ",o=corp", a);
  }

  static std::string group(const std::string& cn, const lines& extra) {
    lines a = {"objectClass: groupOfUniqueNames", "cn: " + cn};
    a.insert(a.end(), extra.begin(), extra.end());
    return entry("cn=" + cn + ",ou=groups,o=corp", a);
  }

  static std::string directory() {
    std::string ldif = entry("o=corp", {"objectClass: organization", "o: corp"});
    for (const char* ou : {"people", "staff", "groups"})
      ldif += entry(std::string("ou=") + ou + ",o=corp",
                    {"objectClass: organizationalUnit", std::string("ou: ") + ou});
    for (const char* id : {"proxy", "reader"})
      ldif += entry(std::string("cn=") + id + ",o=corp",
                    {"objectClass: person", std::string("cn: ") + id, std::string("sn: ") + id,
                     password_attr("{SSHA}", std::string(id) + "-pw1")});
    ldif += user("ssha", "people", {password_attr("{SSHA}", "ssha-pw1")});
    ldif += user("sha", "people", {password_attr("{SHA}", "sha-pw1")});
    ldif += user("md5", "people", {password_attr("{MD5}", "md5-pw1")});
    ldif += user("crypt", "people", {password_attr("{CRYPT}", "crypt-p1")});
    ldif += user("plain", "people", {password_attr("", "plain-pw1")});
    ldif += user("a*b", "people", {password_attr("{SSHA}", "star-pw1")});
    ldif += user("dup", "people", {password_attr("{SSHA}", "dup-pw1")});
    ldif += user("dup", "staff", {password_attr("{SSHA}", "dup-pw1")});
    ldif += user("keyed", "people", {password_attr("{SSHA}", "keyed-pw1"), "employeeNumber: E100"});
    ldif += user("nokey", "people", {password_attr("{SSHA}", "nokey-pw1")});
    ldif += user("many", "people", {password_attr("{SSHA}", "many-pw1")});
    ldif += group("ops", {"uniqueMember: uid=ssha,ou=people,o=corp"});
    ldif += group("dev", {"uniqueMember: uid=ssha,ou=people,o=corp", "description: developers"});
    ldif += group("keyholders", {"uniqueMember: cn=proxy,o=corp", "description: E100"});
    for (int n = 0; n < kManyGroups; ++n)
      ldif += group(many_group_name(n), {"uniqueMember: uid=many,ou=people,o=corp"});
    return ldif;
  }

  static void SetUpTestSuite() {
    unavailable = lab_unavailable({"slapd", "slapadd", "slappasswd"});
    if (!unavailable.empty()) return;
    test_config_dir();
    if (!lab_enter_netns()) {
      unavailable = "cannot enter a network namespace";
      return;
    }
    slapd = new Slapd("o=corp",
                      "allow bind_anon_dn\n"
                      "access to attrs=userPassword\n"
                      "  by dn.exact=\"cn=proxy,o=corp\" read\n"
                      "  by anonymous auth\n"
                      "  by * none\n"
                      "access to * by * read\n",
                      directory(), {kPort, kListPort});
  }
  static void TearDownTestSuite() {
    delete slapd;
    slapd = nullptr;
  }

  std::string dir = test_config_dir();

  void SetUp() override {
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    ASSERT_TRUE(slapd && slapd->ok()) << (slapd ? slapd->why() : "");
    config("");
    replace_file(dir + "/authrule.cf", "");
  }

  void config(const std::string& extra) { replace_file(dir + "/config.cf", kBaseConfig + extra); }

  // authdrive; no run may log a secret or a stored value.
  static authdrive_result run(const lines& args) {
    authdrive_result r = authdrive_run(args);
    for (const char* secret : kSecrets)
      EXPECT_EQ(r.stderr_text.find(secret), std::string::npos) << "logged: " << secret << "\n" << r.dump();
    for (const std::string& value : stored) {
      const std::string body = value.substr(value.find('}') + 1);
      EXPECT_EQ(r.stderr_text.find(body), std::string::npos) << "logged: " << value << "\n" << r.dump();
    }
    return r;
  }

  // A whole dialogue with the start data: its last step.
  static std::string login(const std::string& data, const std::string& name, const std::string& password) {
    const authdrive_result r = run({"-m", "ldap", "-d", data, name, password});
    return r.steps().empty() ? r.dump() : r.steps().back();
  }

  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(LdapDirectory, ServerTextsConnectAndBind) {
  struct start_case {
    const char* what;
    std::string data;
    std::string extra;  // config.cf
    int start;
    const char* logged;
  } cases[] = {
      {"port, bind DN and the base", kProxy, "", 0, nullptr},
      {"default port", "127.0.0.1/cn=proxy/proxy-pw1", "", 0, nullptr},
      {"base of the server", kProxy, "ldap.127.0.0.1.base=o=elsewhere\n", 1,
       "343 ldap Warning: Could not bind to ldap server '127.0.0.1' as user 'cn=proxy,o=elsewhere' -- "
       "invalid "
       "password"},
      {"bind base of the server", kProxy,
       "ldap.127.0.0.1.base=o=elsewhere\nldap.127.0.0.1.base.bind=o=corp\n", 0, nullptr},
      {"empty bind base", "127.0.0.1:636/cn=proxy,o=corp/proxy-pw1", "ldap.base.bind=\n", 0, nullptr},
      {"wrong bind password", "127.0.0.1:636/cn=proxy/wrong-pw1", "", 1,
       "343 ldap Warning: Could not bind to ldap server '127.0.0.1' as user 'cn=proxy,o=corp' -- invalid "
       "password"},
      {"nothing listening", "127.0.0.1:1/cn=proxy/proxy-pw1", "", 1,
       "343 ldap Warning: The ldap server '127.0.0.1' cannot be contacted"},
      {"unresolvable", "nohost.invalid:636/cn=proxy/proxy-pw1", "", 1,
       "343 ldap Warning: The ldap server 'nohost.invalid' cannot be resolved as a hostname"},
      {"bad port", "127.0.0.1:70000/cn=proxy/proxy-pw1", "", 1,
       "343 ldap Warning: Unusable ldap server text -- the port is not a number from 1 to 65535"},
      {"bind DN too long with its base", "127.0.0.1:636/cn=" + std::string(505, 'p') + "/proxy-pw1", "", 1,
       "343 ldap Warning: The bind DN for ldap server '127.0.0.1' is longer than 511 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config(c.extra);
    const std::string before = slapd->log();
    const authdrive_result r = run({"-m", "ldap", "-d", c.data});
    EXPECT_EQ(r.value("start"), std::to_string(c.start)) << r.dump();
    if (c.logged) {
      EXPECT_EQ(r.logged(c.logged), 1u) << r.dump();
    }
    if (c.start == 0) {
      EXPECT_EQ(r.logs.size(), 0u) << r.dump();
    }
  }
  // The first case bound on port 636 as the DN under the base.
  config("");
  const size_t accepted = occurrences(slapd->log(), "(IP=127.0.0.1:636)");
  const size_t bound = occurrences(slapd->log(), "BIND dn=\"cn=proxy,o=corp\" method=128");
  ASSERT_EQ(run({"-m", "ldap", "-d", kProxy}).value("start"), "0");
  EXPECT_EQ(occurrences(slapd->log(), "(IP=127.0.0.1:636)"), accepted + 1);
  EXPECT_EQ(occurrences(slapd->log(), "BIND dn=\"cn=proxy,o=corp\" method=128"), bound + 1);
}

TEST_F(LdapDirectory, EachStoredPasswordForm) {
  struct form_case {
    const char* user;
    const char* password;
    const char* scheme;  // in the mismatch line
  } cases[] = {
      {"ssha", "ssha-pw1", "{SSHA}"},   {"sha", "sha-pw1", "{SHA}"},     {"md5", "md5-pw1", "{MD5}"},
      {"crypt", "crypt-p1", "{CRYPT}"}, {"plain", "plain-pw1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const authdrive_result ok = run({"-m", "ldap", "-d", kProxy, "", c.user, c.password});
    EXPECT_EQ(ok.steps(), (lines{"2\tEnter Username: ", "3\tEnter Password: ", "0\t"})) << ok.dump();
    EXPECT_EQ(ok.value("user"), c.user);
    EXPECT_EQ(ok.value("message"), "Authenticated successfully");

    const authdrive_result bad = run({"-m", "ldap", "-d", kProxy, c.user, "wrong-pw1"});
    EXPECT_EQ(bad.steps(), (lines{"3\tEnter Password: ", "1\t"})) << bad.dump();
    if (c.scheme) {
      EXPECT_EQ(bad.logged(std::string("120 ldap Info: The encrypted password ") + c.scheme +
                           " of entry 'uid=" + c.user +
                           ",ou=people,o=corp' did not match the supplied user password."),
                1u)
          << bad.dump();
    }

    const authdrive_result check = run({"-m", "ldap", "-d", kProxy, "-u", c.user, "-p", c.password});
    EXPECT_EQ(check.value("static"), "0") << check.dump();
  }
  // An empty answer after the first step ends the dialogue; so does an
  // unknown user, unless the prompt is a dummy one.
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, "ssha", ""}).steps(), (lines{"3\tEnter Password: ", "1\t"}));
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, "nobody"}).steps(), (lines{"1\t"}));
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, "-f", "0x40", "nobody", "ssha-pw1"}).steps(),
            (lines{"3\tEnter Password: ", "1\t"}));
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, "-u", "ssha", "-p", "sha-pw1"}).value("static"), "1");
  // Names are kept whole or refused.
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, std::string(64, 'u')}).steps(), (lines{"1\t"}));
}

TEST_F(LdapDirectory, BindAsTheUserOnlyWhenAskedAndNeverWithoutAPassword) {
  const std::string reader = "127.0.0.1:636/cn=reader/reader-pw1";
  // The reader identity gets no userPassword values.
  authdrive_result r = run({"-m", "ldap", "-d", reader, "ssha", "ssha-pw1"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "1\t"})) << r.dump();
  EXPECT_EQ(
      r.logged("120 ldap Info: No userPassword attributes were returned for entry uid=ssha,ou=people,o=corp"),
      1u)
      << r.dump();
  EXPECT_EQ(r.logged("bind fallback"), 0u);

  config("ldap.bindwithpw=1\n");
  const size_t user_binds = occurrences(slapd->log(), "BIND dn=\"uid=ssha,ou=people,o=corp\" method=128");
  r = run({"-m", "ldap", "-d", reader, "ssha", "ssha-pw1"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "0\t"})) << r.dump();
  EXPECT_EQ(r.logged("120 ldap Info: No userPassword attributes were returned for entry "
                     "uid=ssha,ou=people,o=corp -- using bind fallback"),
            1u)
      << r.dump();
  EXPECT_EQ(r.value("groups"), "ops,dev");  // the user's DN came from the bind

  r = run({"-m", "ldap", "-d", reader, "ssha", "wrong-pw1"});
  EXPECT_EQ(r.steps().back(), "1\t");
  EXPECT_EQ(r.logged("120 ldap Info: Bind with DN=uid=ssha,ou=people,o=corp and supplied password failed -- "
                     "Invalid credentials (49)"),
            1u)
      << r.dump();
  EXPECT_EQ(occurrences(slapd->log(), "BIND dn=\"uid=ssha,ou=people,o=corp\" method=128"), user_binds + 2);

  // This server grants a bind with a DN and no password: the mechanism
  // never asks for one.
  r = run({"-m", "ldap", "-d", reader, "-u", "ssha", "-p", ""});
  EXPECT_EQ(r.value("static"), "1") << r.dump();
  EXPECT_EQ(occurrences(slapd->log(), "BIND dn=\"uid=ssha,ou=people,o=corp\" method=128"), user_binds + 2);
}

TEST_F(LdapDirectory, FilterCharactersMatchOnlyThemselves) {
  struct name_case {
    const char* name;
    const char* password;
    const char* last;
    const char* filter;  // as slapd received it
  } cases[] = {
      {"a*b", "star-pw1", "0\t", "(&(objectClass=person)(uid=a\\2Ab))"},
      {"a*", "star-pw1", "1\t", "(&(objectClass=person)(uid=a\\2A))"},
      {"*", "ssha-pw1", "1\t", "(&(objectClass=person)(uid=\\2A))"},
      {"x)(uid=*", "ssha-pw1", "1\t", "(&(objectClass=person)(uid=x\\29\\28uid=\\2A))"},
      {"ssha)(|(uid=*", "ssha-pw1", "1\t", "(&(objectClass=person)(uid=ssha\\29\\28|\\28uid=\\2A))"},
      {"ssha\\\\2a", "ssha-pw1", "1\t",
       "(&(objectClass=person)(uid=ssha\\5C2a))"},  // authdrive reads a doubled backslash as one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = occurrences(slapd->log(), std::string("filter=\"") + c.filter + "\"");
    EXPECT_EQ(login(kProxy, c.name, c.password), c.last);
    EXPECT_EQ(occurrences(slapd->log(), std::string("filter=\"") + c.filter + "\""), seen + 1)
        << slapd->log();
  }
}

TEST_F(LdapDirectory, DuplicateUsersAreRefused) {
  const authdrive_result r = run({"-m", "ldap", "-d", kProxy, "dup", "dup-pw1"});
  EXPECT_EQ(r.steps(), (lines{"1\t", "1\t"})) << r.dump();
  EXPECT_EQ(r.logged("343 ldap Warning: Found 2 users with uid = dup. Denying access."), 1u) << r.dump();
  EXPECT_EQ(run({"-m", "ldap", "-d", kProxy, "-u", "dup", "-p", "dup-pw1"}).value("static"), "1");
}

TEST_F(LdapDirectory, AFilterThatDoesNotFitRefusesTheUser) {
  // 32 stars and two letters make a filter of exactly 127 characters.
  const std::string fits = std::string(32, '*') + "ab";
  const size_t searches = occurrences(slapd->log(), " SRCH base=");
  authdrive_result r = run({"-m", "ldap", "-d", kProxy, fits});
  EXPECT_EQ(r.steps(), (lines{"1\t"}));
  EXPECT_EQ(r.logged("does not fit"), 0u) << r.dump();
  EXPECT_EQ(occurrences(slapd->log(), " SRCH base="), searches + 1);

  r = run({"-m", "ldap", "-d", kProxy, fits + "c", "ssha-pw1"});
  EXPECT_EQ(r.steps(), (lines{"1\t", "1\t"}));
  EXPECT_EQ(r.logged("343 ldap Warning: The search filter for user uid = " + fits +
                     "c does not fit in 127 characters. Denying access."),
            1u)
      << r.dump();
  EXPECT_EQ(occurrences(slapd->log(), " SRCH base="), searches + 1);  // nothing was asked
}

TEST_F(LdapDirectory, GroupsFromTheEntriesThatListTheUser) {
  struct group_case {
    const char* what;
    std::string extra;
    const char* user;
    const char* password;
    const char* groups;
  } cases[] = {
      {"names of the groups", "", "ssha", "ssha-pw1", "ops,dev"},
      {"first value of the DN without the attribute", "ldap.attr.group=description\n", "ssha", "ssha-pw1",
       "ops,developers"},
      {"in no group", "", "sha", "sha-pw1", "(none)"},
      {"listed by a user key", "ldap.attr.user_key=employeeNumber\nldap.attr.list=description\n", "keyed",
       "keyed-pw1", "keyholders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config(c.extra);
    const authdrive_result r = run({"-m", "ldap", "-d", kProxy, c.user, c.password});
    EXPECT_EQ(r.steps().back(), "0\t") << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << r.dump();
  }

  // A user without the key attribute is refused.
  config("ldap.attr.user_key=employeeNumber\n");
  authdrive_result r = run({"-m", "ldap", "-d", kProxy, "nokey", "nokey-pw1"});
  EXPECT_EQ(r.steps(), (lines{"1\t", "1\t"}));
  EXPECT_EQ(r.logged("343 ldap Warning: Could not find employeeNumber attribute for user with uid = nokey. "
                     "Denying access."),
            1u)
      << r.dump();

  // 110 names of 40 characters: the 4,097 bytes authdrive's query hands
  // the mechanism hold 99 of them with a "," each and two bytes to spare.
  config("");
  r = run({"-m", "ldap", "-d", kProxy, "many", "many-pw1"});
  EXPECT_EQ(r.logged("343 ldap Warning: User many is a member of too many groups. Using the first 99 only."),
            1u)
      << r.dump();
  std::string expected;
  for (int n = 0; n < 99; ++n) expected += (n ? "," : "") + many_group_name(n);
  EXPECT_EQ(r.value("groups"), expected);
}

TEST_F(LdapDirectory, ServerListWithEncipheredBindPasswords) {
  // The key store, as the firewall keeps it, in the configuration directory.
  const std::string id_file = dir + "/hostid";
  write_file(id_file, std::string("\x0a\x0b\x0c\x0d", 4));
  setenv("MORVA_HOSTID_FILE", id_file.c_str(), 1);
  keystore_test_reset();
  ASSERT_EQ(keystore_create(nullptr), 0);
  const std::string secret = "proxy-pw1";
  uint8_t cipher[KEYSTORE_MAX_SECRET + 8];
  const int n = keystore_encrypt(cipher, reinterpret_cast<const uint8_t*>(secret.data()), int(secret.size()));
  ASSERT_GT(n, 0);
  char hex[2 * sizeof cipher + 1];
  const std::string key_text = std::string("0x") + key_bytes_to_hex(hex, cipher, n);

  // Refused, unresolvable, then the default port with the general bind DN.
  config(
      "ldap.server1.host=127.0.0.1\nldap.server1.port=1\n"
      "ldap.server2.host=nohost.invalid\n"
      "ldap.server3.host=127.0.0.1\n"
      "ldap.bind.dn=cn=proxy,o=corp\n"
      "ldap.server3.bind.password=" +
      key_text +
      "\n"
      "ldap.server5.host=never.read\n");
  authdrive_result r = run({"-m", "ldap", "", "ssha", "ssha-pw1"});
  EXPECT_EQ(r.value("start"), "0") << r.dump();
  EXPECT_EQ(r.steps().back(), "0\t") << r.dump();
  EXPECT_EQ(r.logged("343 ldap Warning: The ldap server '127.0.0.1' cannot be contacted"), 1u) << r.dump();
  EXPECT_EQ(r.logged("343 ldap Warning: The ldap server 'nohost.invalid' cannot be resolved as a hostname"),
            1u);
  EXPECT_EQ(r.logged("never.read"), 0u);
  EXPECT_EQ(r.stderr_text.find(key_text), std::string::npos);

  // A bind password the key store cannot decipher: an empty one is sent,
  // which this server takes as an unauthenticated bind that may not read
  // any password.
  config(
      "ldap.server1.host=127.0.0.1\nldap.bind.dn=cn=proxy,o=corp\nldap.server1.bind.password=0x0011223344\n");
  r = run({"-m", "ldap", "", "ssha", "ssha-pw1"});
  EXPECT_EQ(r.logged("301 Internal warning: Failed to get ldap bind key"), 1u) << r.dump();
  EXPECT_EQ(r.steps().back(), "1\t") << r.dump();

  // No server: nothing starts.
  config("");
  EXPECT_EQ(run({"-m", "ldap"}).value("start"), "1");
  unsetenv("MORVA_HOSTID_FILE");
}

// The server list's keys: a host's port, read only for a host, bounded;
// an unreadable port is the default one, where the directory listens.
TEST_F(LdapDirectory, ServerListPorts) {
  const std::string bad_port = "of ldap server '127.0.0.1' is not a number from 1 to 65535";
  const std::string bad_number =
      "343 config.cf Warning: Integer variable ldap.server1.port has an "
      "unrecognized value: 63x";
  const std::string refused = "343 ldap Warning: The ldap server '127.0.0.1' cannot be contacted";
  const struct {
    const char* config;
    const char* start;
    size_t bad_port, bad_number, refused;
  } cases[] = {
      {"ldap.server1.host=127.0.0.1\nldap.server1.port=70000\n", "1", 1, 0, 0},
      {"ldap.server1.host=127.0.0.1\nldap.server1.port=0\n", "1", 1, 0, 0},
      {"ldap.server1.host=127.0.0.1\nldap.server1.port=63x\n", "0", 0, 1, 0},
      {"ldap.server1.port=63x\n", "1", 0, 0, 0},
      {"ldap.port=636\nldap.server1.host=127.0.0.1\nldap.server1.port=1\n", "1", 0, 0, 1},
  };
  for (const auto& c : cases) {
    config(c.config);
    const authdrive_result r = run({"-m", "ldap"});
    EXPECT_EQ(r.value("start"), c.start) << c.config << r.dump();
    EXPECT_EQ(r.logged(bad_port), c.bad_port) << c.config << r.dump();
    if (c.bad_port) {
      EXPECT_EQ(r.logged("343 ldap Warning: The port "), 1u) << c.config << r.dump();
    }
    EXPECT_EQ(r.logged(bad_number), c.bad_number) << c.config << r.dump();
    EXPECT_EQ(r.logged(refused), c.refused) << c.config << r.dump();
  }
  config("");
}

TEST_F(LdapDirectory, AsAStepOfASequence) {
  replace_file(dir + "/authrule.cf",
               "corp ldap:127.0.0.1:636/cn=proxy/proxy-pw1\n"
               "full ldap:127.0.0.1:636/cn=proxy,o=corp/proxy-pw1\n"
               "fallback ldap:127.0.0.1:1/cn=proxy/proxy-pw1 corp\n");
  authdrive_result r = run({"-s", "corp", "ssha", "ssha-pw1"});
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "0\t"})) << r.dump();
  EXPECT_EQ(r.value("user"), "ssha");
  EXPECT_EQ(r.value("groups"), "ops,dev");
  EXPECT_EQ(r.value("method"), "ldap:127.0.0.1:636");  // never the part after "/"

  r = run({"-s", "corp", "ssha", "wrong-pw1"});
  EXPECT_EQ(r.steps().back(), "1\t") << r.dump();

  // A comma in a bind DN survives in a definition; this one is whole.
  config("ldap.base.bind=\n");
  EXPECT_EQ(run({"-s", "full", "md5", "md5-pw1"}).steps().back(), "0\t");

  // A server that cannot be reached hands on to the next scheme.
  config("");
  r = run({"-s", "fallback", "crypt", "crypt-p1"});
  EXPECT_EQ(r.steps().back(), "0\t") << r.dump();
  EXPECT_EQ(r.logged("cannot be contacted"), 1u) << r.dump();
}

TEST_F(LdapDirectory, ASilentServerHoldsTheStartForTheTimeLimitOnly) {
  // Accepts connections (the kernel's backlog) and never answers.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(3899);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(s, 4), 0);
  const authdrive_result r = run({"-m", "ldap", "-d", "127.0.0.1:3899/cn=proxy/proxy-pw1"});
  close(s);
  EXPECT_EQ(r.value("start"), "1") << r.dump();
  EXPECT_EQ(
      r.logged("343 ldap Warning: Could not bind to ldap server '127.0.0.1' as user 'cn=proxy,o=corp' -- "
               "Timed out (-5)"),
      1u)
      << r.dump();
}

TEST_F(LdapDirectory, AServerThatDiesMidDialogue) {
  // A directory of its own, killed between the steps, in this process.
  Slapd own("o=corp", "access to * by * read\n",
            entry("o=corp", {"objectClass: organization", "o: corp"}) +
                entry("uid=ssha,o=corp", {"objectClass: inetOrgPerson", "uid: ssha", "cn: s", "sn: s",
                                          "userPassword: " + slappasswd("{SSHA}", "ssha-pw1")}),
            {3890});
  ASSERT_TRUE(own.ok()) << own.why();
  auth_load_mechanisms();
  LogCapture log;
  auto step = [](auth_session** s, const char* text) {
    char prompt[128];
    std::string input = text;
    return auth_interact(prompt, sizeof prompt, input.data(), s);
  };

  auth_session* s = nullptr;
  auth_session* later = nullptr;
  ASSERT_EQ(auth_start("ldap", "127.0.0.1:3890", 0, nullptr, &s), 0) << log.dump();
  ASSERT_EQ(auth_start("ldap", "127.0.0.1:3890", 0, nullptr, &later), 0) << log.dump();
  EXPECT_EQ(step(&s, "ssha"), AUTH_MORE_HIDDEN);
  own.kill_now();
  // A user not yet looked up cannot be found.
  EXPECT_EQ(step(&later, "ssha"), AUTH_FAILED);
  EXPECT_TRUE(
      log.contains("120 ldap Info: Search for user record failed with Can't contact LDAP server (-1)"))
      << log.dump();
  auth_end(&later);
  // The entry was read while the server lived; the groups cannot be.
  EXPECT_EQ(step(&s, "ssha-pw1"), AUTH_OK);
  char groups[64];
  EXPECT_EQ(auth_get_groups(groups, sizeof groups, &s), 1);
  EXPECT_TRUE(
      log.contains("120 ldap Info: Search for group information failed with Can't contact LDAP server (-1)"))
      << log.dump();
  auth_end(&s);

  // Nothing to start against now.
  EXPECT_EQ(auth_start("ldap", "127.0.0.1:3890", 0, nullptr, &s), 1);
  EXPECT_TRUE(log.contains("343 ldap Warning: The ldap server '127.0.0.1' cannot be contacted"))
      << log.dump();
}

}  // namespace
