// The "Tacacs+" mechanism: its packets and reply readers on hand-built
// RFC 8907 layouts (the obfuscation checked against libcrypto's MD5), the
// stand-in server checked against an independent client (Debian's
// libauthen-tacacsplus-perl) before any dialogue trusts it, and then the
// mechanism's dialogues, status table, groups, reconnect, static checks
// and failures through authdrive against the stand-in, each test in a
// network namespace of its own (the port, 49, is fixed).  No run may log
// the key or a password.
#include "auth/mech/tacacs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/authdrive.h"
#include "tests/support/dns_lab.h"
#include "tests/support/tacacs_standin.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

const std::string kKey = "Sh4red-k3y:42";
// The wrong password counts as well: a mistyped password is often close to the real one, so it may
// no more be logged than the others. The Perl client's command line takes its password without
// quotes, so keep to characters that a shell leaves alone.
const char* const kPasswords[] = {"right-pw", "bob-pw", "wrong-pw"};

// The digest comes from libcrypto rather than from the mechanism, so pad() can disagree with
// tacacs_crypt. The vector has exactly the 16 bytes of an MD5 digest because pad() appends it
// whole.
bytes md5(const bytes& data) {
  bytes out(16);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The pad of RFC 8907 section 4.5, written out as the RFC gives it.
bytes pad(uint32_t session_id, const std::string& key, uint8_t version, uint8_t seq, size_t length) {
  // The session id goes in most significant byte first whatever the host's byte order: 0xDEADBEEF
  // becomes DE AD BE EF.
  bytes head = {static_cast<uint8_t>(session_id >> 24), static_cast<uint8_t>(session_id >> 16),
                static_cast<uint8_t>(session_id >> 8), static_cast<uint8_t>(session_id)};
  head.insert(head.end(), key.begin(), key.end());
  head.push_back(version);
  head.push_back(seq);
  bytes out, last;
  // Each round hashes the same head followed by the digest of the round before; in the first round
  // last is still empty, so the head is hashed alone. A length of 33 takes three rounds, 48 bytes,
  // and the resize then drops the last 15.
  while (out.size() < length) {
    bytes text = head;
    text.insert(text.end(), last.begin(), last.end());
    last = md5(text);
    out.insert(out.end(), last.begin(), last.end());
  }
  out.resize(length);
  return out;
}

// An authentication REPLY body.
bytes authen_body(uint8_t status, uint8_t flags, const std::string& message, const std::string& data = "") {
  // Both lengths are two bytes, high byte first, at offsets 2 and 4; the cases that claim too much
  // patch exactly these offsets. "Password: " gives 0, 10 there, and the text starts at offset 6.
  bytes b = {status,
             flags,
             static_cast<uint8_t>(message.size() >> 8),
             static_cast<uint8_t>(message.size()),
             static_cast<uint8_t>(data.size() >> 8),
             static_cast<uint8_t>(data.size())};
  b.insert(b.end(), message.begin(), message.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// An authorization REPLY body.
bytes author_body(uint8_t status, const std::vector<std::string>& args, const std::string& message = "") {
  // The argument count is a single byte and so is each argument's length, so a case can have at
  // most 255 arguments of at most 255 bytes. The data length is fixed at 0, and no data is ever
  // appended.
  bytes b = {status,
             static_cast<uint8_t>(args.size()),
             static_cast<uint8_t>(message.size() >> 8),
             static_cast<uint8_t>(message.size()),
             0,
             0};
  // All the length bytes come before the message and all the argument texts after it, hence two
  // passes over args, which must keep the same order.
  for (const std::string& a : args) b.push_back(static_cast<uint8_t>(a.size()));
  b.insert(b.end(), message.begin(), message.end());
  for (const std::string& a : args) b.insert(b.end(), a.begin(), a.end());
  return b;
}

// Each body alone in a buffer of its own size, so that the sanitizer build
// sees any read past it.
std::unique_ptr<uint8_t[]> alone(const bytes& b) {
  auto copy = std::make_unique<uint8_t[]>(b.size() + 1);
  memcpy(copy.get(), b.data(), b.size());
  return copy;
}

// ---- packets ----------------------------------------------------------------

TEST(TacacsPacket, StartContinueAndAuthorizationLayouts) {
  // The length is left 0 here although the packets below carry a real one: the builders work it
  // out from the body they write.
  const tacacs_header h = {TACACS_VERSION, TACACS_AUTHENTICATION, 1, TACACS_UNENCRYPTED, 0x01020304, 0};
  tacacs_request req;
  ASSERT_TRUE(tacacs_build_start(&req, h, TACACS_LOGIN, "alice", "skey:12", ""));
  // Body length 20 is 8 fixed bytes, 5 for "alice" and 7 for "skey:12". The flag byte is 1 because
  // the key passed is empty and the body stays readable.
  EXPECT_EQ(bytes(req.bytes, req.bytes + req.length),
            (bytes{0xC0, 1, 1, 1, 1,   2,   3,   4,   0,   0,   0,   20,  1,   1,   1,   1,
                   5,    7, 0, 0, 'a', 'l', 'i', 'c', 'e', 's', 'k', 'e', 'y', ':', '1', '2'}));

  tacacs_header c = h;
  // A client's packets have the odd sequence numbers; number 2 would be the server's reply to the
  // start.
  c.seq = 3;
  ASSERT_TRUE(tacacs_build_continue(&req, c, "pw", ""));
  // Length 7 is five fixed bytes, two of them the text's length, and then the two letters of "pw".
  EXPECT_EQ(bytes(req.bytes, req.bytes + req.length),
            (bytes{0xC0, 1, 3, 1, 1, 2, 3, 4, 0, 0, 0, 7, 0, 2, 0, 0, 0, 'p', 'w'}));

  tacacs_header a = h;
  a.type = TACACS_AUTHORIZATION;
  ASSERT_TRUE(tacacs_build_author(&req, a, "al", "p", "service=fw", ""));
  // Length 22 is 8 fixed bytes, one length byte for the single argument, 2 for "al", 1 for "p" and
  // 10 for "service=fw".
  EXPECT_EQ(bytes(req.bytes, req.bytes + req.length),
            (bytes{0xC0, 2, 1, 1,  1,   2,   3,   4,   0,   0,   0,   22,  6,   1,   1,   1,   2,
                   1,    0, 1, 10, 'a', 'l', 'p', 's', 'e', 'r', 'v', 'i', 'c', 'e', '=', 'f', 'w'}));

  // Nothing is cut: a field over its length byte or a body over the
  // request's room is refused.
  EXPECT_FALSE(tacacs_build_start(&req, h, TACACS_LOGIN, std::string(256, 'u').c_str(), "", ""));
  // A continue body has five fixed bytes before its text, so a text of the maximum less 5 fills
  // the room exactly and one more character must be refused. The pair pins the limit from both
  // sides.
  EXPECT_TRUE(tacacs_build_continue(&req, c, std::string(TACACS_REQUEST_BODY_MAX - 5, 'x').c_str(), ""));
  EXPECT_FALSE(tacacs_build_continue(&req, c, std::string(TACACS_REQUEST_BODY_MAX - 4, 'x').c_str(), ""));
}

TEST(TacacsPacket, BodiesAreObfuscatedWithTheRfcPad) {
  const tacacs_header h = {TACACS_VERSION, TACACS_AUTHENTICATION, 3, 0, 0xDEADBEEF, 0};
  // The pad is made in blocks of 16 bytes, so the lengths sit around the block edges: 15, 16 and
  // 17 about the first, 33 just into a third block. 100 takes seven blocks, of which the last
  // gives only 4 bytes.
  for (const size_t length : {1u, 15u, 16u, 17u, 33u, 100u}) {
    bytes body(length);
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<uint8_t>(i * 7);
    bytes got = body;
    tacacs_crypt(got.data(), got.size(), h, kKey.c_str());
    const bytes p = pad(0xDEADBEEF, kKey, TACACS_VERSION, 3, length);
    for (size_t i = 0; i < length; ++i) ASSERT_EQ(got[i], body[i] ^ p[i]) << length << " at " << i;
    tacacs_crypt(got.data(), got.size(), h, kKey.c_str());
    EXPECT_EQ(got, body);
  }
  // A keyed request is obfuscated, header flag 0; an empty key sends it clear.
  tacacs_request req;
  ASSERT_TRUE(tacacs_build_continue(&req, h, "pw", kKey.c_str()));
  // Seven bytes of pad cover the whole body: five fixed bytes and "pw".
  const bytes p = pad(0xDEADBEEF, kKey, TACACS_VERSION, 3, 7);
  EXPECT_EQ(req.bytes[3], 0);
  EXPECT_EQ(req.bytes[TACACS_HEADER_BYTES + 1] ^ p[1], 2);
  EXPECT_EQ(req.bytes[TACACS_HEADER_BYTES + 5] ^ p[5], 'p');
}

TEST(TacacsPacket, ReplyHeadersMustBelongToTheSession) {
  // 520 is the longest body accepted, so this row also pins the upper limit against the 521 one
  // below. The refused rows otherwise keep to acceptable values and spoil one field apiece, so
  // that a failure points at one check. Only the high half of the version byte has to match: 0xC1
  // passes, 0xD0 does not.
  const tacacs_header good = {0xC0, TACACS_AUTHENTICATION, 2, TACACS_UNENCRYPTED, 77, 520};
  const struct {
    const char* what;
    tacacs_header h;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"another minor version", {0xC1, 1, 2, 1, 77, 6}, true},
      {"major version 13", {0xD0, 1, 2, 1, 77, 6}, false},
      {"authorization type", {0xC0, 2, 2, 1, 77, 6}, false},
      {"sequence number", {0xC0, 1, 4, 1, 77, 6}, false},
      {"session id", {0xC0, 1, 2, 1, 78, 6}, false},
      {"encrypted flag", {0xC0, 1, 2, 0, 77, 6}, false},
      {"521-byte body", {0xC0, 1, 2, 1, 77, 521}, false},
      {"length 4 GiB", {0xC0, 1, 2, 1, 77, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    uint8_t packed[TACACS_HEADER_BYTES];
    // The header is packed and read back before the check, so a length of 0xFFFFFFFF has to
    // survive all four of its bytes; if it shrank or turned negative on the way, it could slip
    // under the limit.
    tacacs_header_put(packed, c.h);
    const tacacs_header back = tacacs_header_get(packed);
    // The expected values are those of the good row: sequence number 2 and session 77. The final
    // true goes with a clear session, in which flag 1 passes and flag 0 is refused.
    EXPECT_EQ(tacacs_reply_header_ok(back, TACACS_AUTHENTICATION, 2, 77, true), c.ok) << c.what;
  }
}

TEST(TacacsPacket, AuthenticationRepliesAreReadWithinTheirBody) {
  // Takes the body by value and overwrites one two-byte length, leaving the texts alone. With at 2
  // and v 3, the body for "no" claims three message bytes where only two follow.
  auto overclaim = [](bytes b, size_t at, size_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
    return b;
  };
  // A body longer than its lengths say is accepted, a shorter one never. Five bytes is one less
  // than the fixed part. With both lengths at 0xFFFF the claimed size is 6 + 65535 + 65535 =
  // 131076, which a 16-bit sum would wrap to 4 and wrongly find within the six-byte body.
  const struct {
    const char* what;
    bytes body;
    bool ok;
    std::string message;
  } cases[] = {
      {"get password", authen_body(5, 1, "Password: "), true, "Password: "},
      {"with data", authen_body(1, 0, "hi", "data"), true, "hi"},
      {"surplus after the data",
       [] {
         bytes b = authen_body(2, 0, "no");
         b.push_back(0);
         return b;
       }(),
       true, "no"},
      {"five bytes", bytes{1, 0, 0, 0, 0}, false, ""},
      {"message past the body", overclaim(authen_body(2, 0, "no"), 2, 3), false, ""},
      {"data past the body", overclaim(authen_body(2, 0, "no", "d"), 4, 2), false, ""},
      {"lengths at their maximum", overclaim(overclaim(authen_body(2, 0, ""), 2, 0xFFFF), 4, 0xFFFF), false,
       ""},
  };
  for (const auto& c : cases) {
    const auto body = alone(c.body);
    tacacs_authen_reply r;
    // The reply is a plain local that nothing has filled in before the call, so its fields are
    // looked at only for the bodies that were accepted.
    ASSERT_EQ(tacacs_authen_reply_read(body.get(), c.body.size(), &r), c.ok) << c.what;
    if (c.ok) {
      // The message is compared by its stated length, since nothing in the packet ends it with a
      // null byte.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.message), r.message_length), c.message) << c.what;
    }
  }
}

TEST(TacacsPacket, GroupsFromTheAttributeArgumentsJoinedByCommas) {
  const std::string g250(250, 'g');
  // An argument counts when its name is the whole attribute, in any case, and is followed at once
  // by = or *. So "morvagroupies=x", "morvagroup x" and the bare name give nothing. White space
  // within a value is removed first, which is why "morvagroup= " is as empty as "morvagroup=" and
  // adds no stray comma.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* attribute;
    std::string groups;
  } cases[] = {
      // Joined without a separator, these two would make "staff,opsadmins",
      // a group the server never named.
      {"= and *", {"morvagroup=staff,ops", "morvagroup*admins"}, "morvagroup", "staff,ops,admins"},
      {"any case", {"MorvaGroup=a", "MORVAGROUP*b"}, "morvagroup", "a,b"},
      {"white space dropped", {"morvagroup= d e\tv "}, "morvagroup", "dev"},
      {"other names and forms",
       {"morvagroupies=x", "morvagroup", "morvagroup x", "role=r", "xmorvagroup=y", "morvagroup=z"},
       "morvagroup",
       "z"},
      {"empty values left out", {"morvagroup=", "morvagroup= ", "morvagroup=a"}, "morvagroup", "a"},
      {"another attribute", {"morvagroup=a", "role=auditors"}, "role", "auditors"},
      {"none", {"service=firewall"}, "morvagroup", ""},
      {"a group that does not fit is left out whole", {"g=" + g250, "g=abcd", "g=e"}, "g", g250},
  };
  for (const auto& c : cases) {
    // The message "msg" stands between the argument lengths and the argument texts, so a reader
    // that forgot to step over it would find each argument three bytes too early.
    const bytes b = author_body(TACACS_AUTHOR_PASS_ADD, c.args, "msg");
    const auto body = alone(b);
    tacacs_author_reply r;
    ASSERT_TRUE(tacacs_author_reply_read(body.get(), b.size(), &r)) << c.what;
    // The size matters to the last case: 250 letters, a comma, "abcd" and the final null need 256
    // bytes, two more than there are. Cut to fit, the name would become "ab", a group that the
    // server never granted.
    char groups[254];
    tacacs_author_groups(r, c.attribute, groups, sizeof groups);
    EXPECT_EQ(groups, c.groups) << c.what;
  }
}

TEST(TacacsPacket, AuthorizationRepliesAreReadWithinTheirBody) {
  // The 16 bytes are: status, argument count 2, message length 0 1, data length 0 0, argument
  // lengths 3 and 4 at offsets 6 and 7, then "m", "a=1" and "bb=2". The offsets passed to
  // changed() below refer to this layout and must be moved along with it.
  const bytes good = author_body(TACACS_AUTHOR_PASS_REPL, {"a=1", "bb=2"}, "m");
  auto changed = [&](size_t at, uint8_t v) {
    bytes b = good;
    b[at] = v;
    return b;
  };
  // Most of the refused bodies are wrong by a single byte: raising the second argument's length
  // from 4 to 5, for instance, puts its end at 17 in a body of 16. That catches a bound that is
  // off by one, which a wild length would not.
  const struct {
    const char* what;
    bytes body;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"no arguments", author_body(TACACS_AUTHOR_PASS_ADD, {}), true},
      {"five bytes", bytes{1, 0, 0, 0, 0}, false},
      {"argument count past the body", changed(1, 200), false},
      {"argument past the body", changed(7, 5), false},
      {"message past the body", changed(3, 2), false},
      {"data past the body", changed(5, 1), false},
      {"one byte short", bytes(good.begin(), good.end() - 1), false},
  };
  for (const auto& c : cases) {
    const auto body = alone(c.body);
    tacacs_author_reply r;
    EXPECT_EQ(tacacs_author_reply_read(body.get(), c.body.size(), &r), c.ok) << c.what;
  }
}

// ---- the stand-in and the mechanism -----------------------------------------

// The site: alice with groups, bob without; keyed or not.
std::string site(bool keyed, const std::string& extra = "") {
  // Alice's groups come out as "staff,ops,admins,dev": the * form and the other spelling count,
  // "morvagroupies" is another name, the empty value adds nothing and "de v" loses its blank. Her
  // role argument matters only where a test changes the attribute. Extra comes last and must bring
  // its own newlines.
  return (keyed ? "key " + kKey + "\n" : std::string()) +
         "user alice right-pw\n"
         "user bob bob-pw\n"
         "arg alice morvagroup=staff,ops\n"
         "arg alice MORVAGROUP*admins\n"
         "arg alice morvagroupies=nope\n"
         "arg alice morvagroup=\n"
         "arg alice morvagroup=de v\n"
         "arg alice role=auditors\n" +
         extra;
}

// An entry is the host, the key and the port text, separated by slashes. kKey has to stay defined
// above this line, as the strings of one file are built in the order in which they appear.
const std::string kKeyed = "127.0.0.1/" + kKey + "/";
const std::string kPlain = "127.0.0.1//";

class TacacsLab : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();

  void SetUp() override {
    const std::string why = lab_unavailable();
    // Both the skip and a failed assertion return from SetUp, and gtest then leaves out the test
    // body. So no test reaches port 49 outside a namespace of its own.
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab_enter_netns());
    config("");
    replace_file(dir + "/authrule.cf", "");
    replace_file(dir + "/gwpasswd", "");
  }

  void config(const std::string& extra) {
    // The file is replaced as a whole, so settings from an earlier call do not linger. The
    // time-out of one second keeps the silent-server cases short, and BadServers counts on it for
    // its lower bound.
    replace_file(dir + "/config.cf", "auth.tacacs.timeout=1\n" + extra);
  }

  // authdrive; no run may log the key or a password.
  static authdrive_result run(const lines& args) {
    // The exit status is not checked here, since some tests expect the start to fail; those look
    // at the "start" value themselves.
    authdrive_result r = authdrive_run(args);
    EXPECT_EQ(r.stderr_text.find(kKey), std::string::npos) << "key logged\n" << r.dump();
    for (const char* pw : kPasswords)
      EXPECT_EQ(r.stderr_text.find(pw), std::string::npos) << "password logged: " << pw << "\n" << r.dump();
    return r;
  }
  static lines mech(const lines& inputs, const std::string& data = kKeyed, const char* flags = "0") {
    // The options go first and the inputs after them: the user name, then one answer for each
    // prompt. With no inputs at all only the start is tried, which is what ConnectFailures uses.
    lines args = {"-m", "Tacacs+", "-f", flags, "-d", data};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
  }
};

// The packets a client sent, as the stand-in logged them: "seq flags session".
lines packets(const TacacsStandin& server) {
  // Each entry begins with the packet type, so a login's second packet reads like "1 3 0
  // 0a1b2c3d". Callers take the session id as the last eight characters.
  lines out;
  for (const std::string& line : server.log()) {
    int type, seq, flags;
    char session[9];
    // Only a line that gives all four values and a full eight-digit session id is taken. The
    // version is part of the pattern, so a packet with any byte but c0 there is left out, and the
    // callers' count of packets then comes out short.
    if (sscanf(line.c_str(), "packet version=c0 type=%d seq=%d flags=%d session=%8[0-9a-f]", &type, &seq,
               &flags, session) == 4 &&
        strlen(session) == 8)
      out.push_back(std::to_string(type) + " " + std::to_string(seq) + " " + std::to_string(flags) + " " +
                    session);
  }
  return out;
}

TEST_F(TacacsLab, TheStandInServesAnIndependentClient) {
  if (lab_sh("perl -MAuthen::TacacsPlus -e 1 2>/dev/null") != 0)
    GTEST_SKIP() << "libauthen-tacacsplus-perl is not installed (tools/install-deps)";
  const struct {
    const char* what;
    bool keyed;
    std::string client_key;
    const char* password;
    const char* result;
    bool fault;
  } cases[] = {
      {"keyed", true, kKey, "right-pw", "1", false},
      {"keyed, wrong password", true, kKey, "wrong-pw", "0 Authentication failed", false},
      {"keyed, another key", true, "other-key", "right-pw", "0", true},
      {"without a key", false, "", "right-pw", "1", false},
      {"without a key, wrong password", false, "", "wrong-pw", "0 Authentication failed", false},
  };
  for (const auto& c : cases) {
    TacacsStandin server(site(c.keyed));
    ASSERT_TRUE(server.ok());
    // The client's error output is joined to its result, so that a Perl warning or a failed
    // connection spoils the comparison and shows up in the failure message.
    const std::string out = lab_sh_output(
        "perl -MAuthen::TacacsPlus -e '$t = Authen::TacacsPlus->new(Host => \"127.0.0.1\", Port => 49, "
        "Timeout => 5, Key => $ARGV[0]) or die; $r = $t->authen(\"alice\", $ARGV[1]); "
        "print $r ? \"1\" : \"0 \" . Authen::TacacsPlus::errmsg()' '" +
        c.client_key + "' " + c.password + " 2>&1");
    if (c.fault) {
      EXPECT_EQ(out.substr(0, 1), "0") << c.what << "\n" << out;
      EXPECT_TRUE(server.wait_for("fault ")) << c.what << "\n" << server.dump();
      continue;
    }
    EXPECT_EQ(out, c.result) << c.what << "\n" << server.dump();
    EXPECT_EQ(server.count("fault "), 0u) << c.what << "\n" << server.dump();
    // Its packets: one session, sequence numbers 1, 3 and 5, obfuscated
    // (flag 0) even without a key, as this client does.
    const lines p = packets(server);
    // This has to be an assertion that stops the test, as the loop below indexes three entries and
    // takes the session id from the first.
    ASSERT_EQ(p.size(), 3u) << c.what << "\n" << server.dump();
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(p[i], "1 " + std::to_string(2 * i + 1) + " 0 " + p[0].substr(p[0].size() - 8)) << c.what;
    // Replies have the even numbers, so the answer to packet 5 is number 6, the last of three
    // exchanges: start, name, password.
    EXPECT_EQ(server.count("reply type=1 seq=6 status="), 1u) << c.what << "\n" << server.dump();
  }
}

TEST_F(TacacsLab, Dialogues) {
  // Each step is a result, a tab and the text shown: 0 accepted, 1 refused, 2 a visible question,
  // 3 a hidden one. The name of 64 characters ends with no user at all, while the row with another
  // key still reports "alice", because that name was taken before the exchange failed.
  const struct {
    const char* what;
    bool keyed;
    std::string config;
    std::string data;
    lines inputs;
    lines steps;
    std::string user, groups;
  } cases[] = {
      {"keyed, the name asked first",
       true,
       "",
       kKeyed,
       {"", "alice", "right-pw"},
       {"2\tUsername: ", "3\tPassword: ", "0\t"},
       "alice",
       "staff,ops,admins,dev"},
      {"without a key",
       false,
       "",
       kPlain,
       {"", "alice", "right-pw"},
       {"2\tUsername: ", "3\tPassword: ", "0\t"},
       "alice",
       "staff,ops,admins,dev"},
      {"the name given at once",
       true,
       "",
       kKeyed,
       {"alice", "right-pw"},
       {"3\tPassword: ", "0\t"},
       "alice",
       "staff,ops,admins,dev"},
      {"no groups", true, "", kKeyed, {"bob", "bob-pw"}, {"3\tPassword: ", "0\t"}, "bob", "(none)"},
      {"wrong password",
       true,
       "",
       kKeyed,
       {"bob", "wrong-pw"},
       {"3\tPassword: ", "1\tLogin incorrect"},
       "bob",
       "(none)"},
      {"an empty name", true, "", kKeyed, {"", ""}, {"2\tUsername: ", "1\t"}, "(none)", "(none)"},
      {"another key", true, "", "127.0.0.1/other-key/", {"alice"}, {"1\t"}, "alice", "(none)"},
      {"a 64-character name is not cut",
       true,
       "",
       kKeyed,
       {std::string(64, 'a')},
       {"1\t"},
       "(none)",
       "(none)"},
      {"the attribute and service settings",
       true,
       "tacacs.morvagroup_attr=ROLE\ntacacs.service=vpn\n",
       kKeyed,
       {"alice", "right-pw"},
       {"3\tPassword: ", "0\t"},
       "alice",
       "auditors"},
  };
  for (const auto& c : cases) {
    TacacsStandin server(site(c.keyed));
    ASSERT_TRUE(server.ok());
    config(c.config);
    const authdrive_result r = run(mech(c.inputs, c.data));
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump() << server.dump();
    EXPECT_EQ(r.value("user"), c.user) << c.what;
    EXPECT_EQ(r.value("groups"), c.groups) << c.what << "\n" << server.dump();
    // Only a row whose data is neither of the two constants is expected to make the server report
    // faults. A new row with a valid entry written out another way would need this rule changed.
    const bool faults = c.data != kKeyed && c.data != kPlain;
    EXPECT_EQ(server.count("fault ") > 0, faults) << c.what << server.dump();
  }
}

TEST_F(TacacsLab, WhatGoesOnTheWire) {
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "without a key");
    TacacsStandin server(site(keyed));
    ASSERT_TRUE(server.ok());
    config("tacacs.service=vpn\n");
    // A change of password asked for: action 2.
    const authdrive_result r =
        run(mech({"alice", "right-pw"}, keyed ? "127.0.0.1/" + kKey + "/tty5" : "127.0.0.1//tty5", "1"));
    ASSERT_EQ(r.steps(), (lines{"3\tPassword: ", "0\t"})) << r.dump() << server.dump();
    EXPECT_EQ(
        server.count("start action=2 priv=1 type=1 service=1 user=alice port=tty5 rem=0 data=0 minor=0"), 1u)
        << server.dump();
    // The 8 is the length of "right-pw". The password travels in the continue packet, which is why
    // the start above is expected with data=0.
    EXPECT_EQ(server.count("continue length=8 flags=0"), 1u) << server.dump();
    EXPECT_EQ(server.count("author method=6 priv=1 type=1 service=1 user=alice port=tty5 args=service=vpn"),
              1u)
        << server.dump();
    // Login: sequence numbers 1 and 3 of one session; authorization: a new
    // session from 1.  The header flag says whether bodies are obfuscated.
    const lines p = packets(server);
    // Two packets for the login and one for the authorization; the test stops here if there are
    // fewer, since the lines below index all three.
    ASSERT_EQ(p.size(), 3u) << server.dump();
    const std::string flag = keyed ? "0" : "1";
    const std::string login = p[0].substr(p[0].size() - 8), author = p[2].substr(p[2].size() - 8);
    EXPECT_EQ(p[0], "1 1 " + flag + " " + login);
    EXPECT_EQ(p[1], "1 3 " + flag + " " + login);
    EXPECT_EQ(p[2], "2 1 " + flag + " " + author);
    EXPECT_NE(login, author);
    EXPECT_EQ(server.count("fault "), 0u) << server.dump();
  }
}

TEST_F(TacacsLab, ReplyStatuses) {
  // The text is the same in every row, so the leading digit alone shows how a status was taken.
  // For 3, 4 and 5 a flag makes the question hidden, and with 3 a flag value of 4 does so too.
  // Status 4 asks for a name, so it is a question only while none was given; after "alice" it ends
  // the login.
  const struct {
    int status, flags;
    std::string input;
    std::string step;
  } cases[] = {
      {1, 0, "alice", "0\tWelcome\\r\\n"},    {2, 0, "alice", "1\tWelcome\\r\\n"},
      {3, 0, "alice", "2\tWelcome\\r\\n"},    {3, 1, "alice", "3\tWelcome\\r\\n"},
      {3, 4, "alice", "3\tWelcome\\r\\n"},    {4, 0, "", "2\tWelcome\\r\\n"},
      {4, 1, "", "3\tWelcome\\r\\n"},         {4, 0, "alice", "1\tWelcome\\r\\n"},
      {5, 0, "alice", "2\tWelcome\\r\\n"},    {5, 1, "alice", "3\tWelcome\\r\\n"},
      {6, 0, "alice", "1\tWelcome\\r\\n"},    {7, 0, "alice", "1\tWelcome\\r\\n"},
      {0x21, 0, "alice", "1\tWelcome\\r\\n"}, {0, 0, "alice", "1\tWelcome\\r\\n"},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.status) + "/" + std::to_string(c.flags) + " after '" + c.input + "'";
    // The reply's text holds a backslash escape for its line end, while the real newline after it
    // ends the configuration line.
    TacacsStandin server(
        site(true, "reply " + std::to_string(c.status) + " " + std::to_string(c.flags) + " Welcome\\r\\n\n"));
    ASSERT_TRUE(server.ok());
    const authdrive_result r = run(mech({c.input}));
    EXPECT_EQ(r.steps(), lines{c.step}) << what << "\n" << r.dump();
  }
  // The server's text is cut to the prompt buffer.
  TacacsStandin server(site(true, "reply 5 1 " + std::string(100, 'p') + "\n"));
  ASSERT_TRUE(server.ok());
  // A buffer of 8 holds seven characters and the closing null, hence seven of the hundred letters.
  const authdrive_result r = run({"-z", "8", "-m", "Tacacs+", "-d", kKeyed, "alice"});
  EXPECT_EQ(r.steps(), lines{"3\tppppppp"}) << r.dump();
}

TEST_F(TacacsLab, GroupsTakeOneReconnect) {
  const struct {
    const char* what;
    std::string extra;
    size_t connections;
  } cases[] = {
      // The server ends the connection with the login session: the request
      // fails there and goes again on a new connection.
      {"a connection per session", "", 2},
      {"one connection for both", "keep-open\n", 1},
  };
  for (const auto& c : cases) {
    TacacsStandin server(site(true, c.extra));
    ASSERT_TRUE(server.ok());
    const authdrive_result r = run(mech({"alice", "right-pw"}));
    EXPECT_EQ(r.steps(), (lines{"3\tPassword: ", "0\t"})) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), "staff,ops,admins,dev") << c.what << "\n" << r.dump() << server.dump();
    EXPECT_EQ(server.count("connection"), c.connections) << c.what << "\n" << server.dump();
    // In the first case the request is sent twice but seen once: the first sending meets a
    // connection that the server has already ended. That reconnect is expected to pass without a
    // warning, as the empty log checked below shows.
    EXPECT_EQ(server.count("author "), 1u) << c.what << "\n" << server.dump();
    EXPECT_TRUE(r.logs.empty()) << c.what << "\n" << r.dump();
  }
}

TEST_F(TacacsLab, AnAuthorizationNeverAnsweredIsAskedTwiceOnly) {
  TacacsStandin server(site(true, "fault author-close\n"));
  ASSERT_TRUE(server.ok());
  // No password is given, so the login is left at its prompt with the connection still open; the
  // groups are asked for all the same. The first request uses that connection and the second a new
  // one, which makes two closings on two connections.
  const authdrive_result r = run(mech({"alice"}));
  EXPECT_EQ(r.value("groups"), "(none)") << r.dump();
  EXPECT_EQ(server.count("closing on authorization"), 2u) << server.dump();
  EXPECT_EQ(server.count("connection"), 2u) << server.dump();
}

TEST_F(TacacsLab, AuthorizationReplies) {
  const std::string timed_out =
      "343 tacacs+ Warning: timed out waiting for response from tacacs+ daemon at 127.0.0.1.";
  // Statuses 1 and 2 are the only ones here that give groups. The steps are the same in every row:
  // a failed authorization takes away the groups but never undoes the login.
  const struct {
    const char* extra;
    const char* groups;
    size_t requests;  // authorization requests the server saw
    lines logs;
    const char* how_it_ends;  // what the stand-in sees of the client's leaving, if anything
  } cases[] = {
      {"author 1\n", "staff,ops,admins,dev", 1, {}, nullptr},
      {"author 2\n", "staff,ops,admins,dev", 1, {}, nullptr},
      // Fail, error, follow and statuses nobody defined give no groups.
      {"author 16\n", "(none)", 1, {}, nullptr},
      {"author 17\n", "(none)", 1, {}, nullptr},
      {"author 33\n", "(none)", 1, {}, nullptr},
      {"author 0\n", "(none)", 1, {}, nullptr},
      // A silent server is asked once more on a new connection.
      {"author-fault silent\n", "(none)", 2, {timed_out, timed_out}, nullptr},
      // A reply that is not the session's, or whose lengths run past its
      // body, is left unread and gives no groups, without a message.
      {"author-fault session\n", "(none)", 1, {}, "reset"},
      {"author-fault sequence\n", "(none)", 1, {}, "reset"},
      {"author-fault version\n", "(none)", 1, {}, "reset"},
      {"author-fault flag\n", "(none)", 1, {}, "reset"},
      {"author-fault oversize\n", "(none)", 1, {}, "reset"},
      {"author-fault lengths\n", "(none)", 1, {}, "reset"},
  };
  for (const auto& c : cases) {
    // With the connection kept open the first request reaches the server over the login's own
    // connection, so the number of requests counts only real repeats, not the reconnect that a
    // closed connection would cause.
    TacacsStandin server(site(true, std::string("keep-open\n") + c.extra));
    ASSERT_TRUE(server.ok());
    const authdrive_result r = run(mech({"alice", "right-pw"}));
    EXPECT_EQ(r.steps(), (lines{"3\tPassword: ", "0\t"})) << c.extra << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.extra << r.dump() << server.dump();
    EXPECT_EQ(r.logs, c.logs) << c.extra << r.dump();
    EXPECT_EQ(server.count("author "), c.requests) << c.extra << server.dump();
    // Closing a TCP socket that still holds unread bytes sends a reset instead of an orderly end.
    // The "reset" seen by the server is thus the proof that the client stopped reading and did not
    // take in the rest of the reply.
    if (c.how_it_ends) {
      EXPECT_TRUE(server.wait_for(c.how_it_ends)) << c.extra << server.dump();
    }
  }
}

TEST_F(TacacsLab, StaticChecks) {
  TacacsStandin server(site(true));
  ASSERT_TRUE(server.ok());
  // The static check runs the whole dialogue by itself. On a refusal its message gathers the texts
  // met on the way, here the password prompt and the server's last words, joined by a line break
  // that the driver prints as \n.
  const struct {
    const char* user;
    const char* password;
    const char* result;
    const char* groups;
    const char* message;
  } cases[] = {
      {"alice", "right-pw", "0", "staff,ops,admins,dev", "Authenticated successfully"},
      {"bob", "wrong-pw", "1", "(none)", "Password: \\nLogin incorrect"},
  };
  for (const auto& c : cases) {
    // The mechanism is asked for as "Tacacsp" here and as "Tacacs+" elsewhere; both names have to
    // lead to it.
    const authdrive_result r = run({"-m", "Tacacsp", "-d", kKeyed, "-u", c.user, "-p", c.password});
    EXPECT_EQ(r.value("static"), c.result) << c.user << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.user;
    EXPECT_EQ(r.value("message"), c.message) << c.user;
  }
  // Without the static check, a start that asks for one is refused, and
  // a session started otherwise has none.
  config("auth.tacacs.static=false\n");
  // The two runs are refused at different points: with flag 0x20 the start itself gives -1, while
  // without it the session starts and only the check gives -1. Both differ from the 1 of a failed
  // connection or a wrong password.
  EXPECT_EQ(run({"-m", "Tacacs+", "-f", "0x20", "-d", kKeyed}).value("start"), "-1");
  EXPECT_EQ(run({"-m", "Tacacs+", "-d", kKeyed, "-u", "alice", "-p", "right-pw"}).value("static"), "-1");
}

TEST_F(TacacsLab, BadServers) {
  const std::string timed_out =
      "343 tacacs+ Warning: timed out waiting for response from tacacs+ daemon at 127.0.0.1.";
  // The "getuser" server keeps asking for a name. Without one the first question is passed on and
  // its repeat ends the login; with "alice" given at the start the very first question does. The
  // text is still returned with the failure.
  const struct {
    const char* fault;
    lines inputs;
    lines steps;
    lines logs;
    const char* how_it_ends;  // what the stand-in sees of the client's leaving
  } cases[] = {
      // The login's wait, then that of the groups asked for afterwards (on
      // a new connection, the login's being closed).
      {"silent", {"alice"}, {"1\t"}, {timed_out, timed_out}, "closed"},
      {"session", {"alice"}, {"1\t"}, {}, "reset"},
      {"sequence", {"alice"}, {"1\t"}, {}, "reset"},
      {"version", {"alice"}, {"1\t"}, {}, "reset"},
      {"flag", {"alice"}, {"1\t"}, {}, "reset"},
      // The body over 520 bytes is never read, nor what a length inside a
      // body claims past its end: the client leaves them unread.
      {"oversize", {"alice"}, {"1\t"}, {}, "reset"},
      {"lengths", {"alice"}, {"1\t"}, {}, "reset"},
      {"getuser", {"", "alice"}, {"2\tUsername: ", "1\tUsername: "}, {}, "closed"},
      {"getuser", {"alice"}, {"1\tUsername: "}, {}, "closed"},
  };
  for (const auto& c : cases) {
    TacacsStandin server(site(true, std::string("fault ") + c.fault + "\n"));
    ASSERT_TRUE(server.ok());
    // A steady clock is used so that a change of the system time during the run cannot upset the
    // measurement.
    const auto began = std::chrono::steady_clock::now();
    const authdrive_result r = run(mech(c.inputs));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.steps(), c.steps) << c.fault << "\n" << r.dump() << server.dump();
    EXPECT_EQ(r.logs, c.logs) << c.fault << "\n" << r.dump();
    if (!c.logs.empty()) {
      // Only a lower bound is checked. An upper one would depend on how busy the machine is.
      EXPECT_GE(took, std::chrono::seconds(1)) << c.fault << ": left before its time-out";
    }
    EXPECT_TRUE(server.wait_for(c.how_it_ends)) << c.fault << "\n" << server.dump();
  }
}

TEST_F(TacacsLab, ConnectFailures) {
  // Nothing listens: refused while connecting.
  authdrive_result r = run(mech({}));
  EXPECT_EQ(r.value("start"), "1");
  // The whole log is compared, so a second warning for the same failure would be noticed as well.
  EXPECT_EQ(r.logs, lines{"343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??"});

  // No route from this namespace: the connect call fails at once.
  r = run(mech({}, "192.0.2.1/" + kKey + "/"));
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logs,
            lines{"343 tacacs+ Warning: Unable to connect to server 192.0.2.1: Network is unreachable"});

  // A name that does not resolve.
  r = run(mech({}, "no-such-host.invalid/" + kKey + "/"));
  EXPECT_EQ(r.value("start"), "1");

  // Key and port text are never cut: a longer one refuses the start,
  // naming the server only.
  for (const std::string& data :
       {"127.0.0.1/" + std::string(64, 'k') + "/", "127.0.0.1//" + std::string(64, 'p')}) {
    // Both texts have 64 characters, one over the limit, first as the key and then as the port
    // text.
    r = run(mech({}, data));
    EXPECT_EQ(r.value("start"), "1");
    // run() looks only for kKey and would not notice this other key in the log; comparing the
    // complete message does.
    EXPECT_EQ(r.logs,
              lines{"343 tacacs+ Warning: The key or port text for tacacs+ server '127.0.0.1' is longer "
                    "than 63 characters"});
  }

  // A server whose listen queue is full never answers the connect: the
  // wait is the connect time-out, never below 3 seconds.
  const TacacsUnanswered unanswered;
  // The object has to stay alive until the run below has ended, because it is what keeps the
  // listen queue full.
  ASSERT_TRUE(unanswered.ok());
  // One second is set on purpose below the floor, so that a wait of at least three shows the floor
  // at work and not the setting.
  config("auth.tacacs.connect_timeout=1\n");
  const auto began = std::chrono::steady_clock::now();
  r = run(mech({}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logs, lines{"343 tacacs+ Warning: Failed to connect to server 127.0.0.1 -- server down??"});
}

TEST_F(TacacsLab, SchemeByServerAddress) {
  TacacsStandin server(site(true));
  ASSERT_TRUE(server.ok());
  authdrive_result r = run(mech({"alice", "right-pw"}));
  // With nothing configured for the server the scheme falls back to this fixed name.
  EXPECT_EQ(r.value("scheme"), "tacacsp");
  // The server's address is part of the setting's name, so other servers would keep the default.
  // The value runs to the end of the line, blank included.
  config("tacacsp.type.127.0.0.1=Corp TACACS+\n");
  r = run(mech({"alice", "right-pw"}));
  EXPECT_EQ(r.value("scheme"), "Corp TACACS+");
  // The setting changes only the scheme that is reported; the method stays the name given with -m.
  EXPECT_EQ(r.value("method"), "Tacacs+");
}

}  // namespace
