// The "radius" mechanism: its packets against RFC 2865's own example, its
// reply checks and readers on hand-made replies, and its dialogues through
// authdrive against a scripted server on loopback, which decodes every
// request with its own MD5 (libcrypto's) and answers as a test asks,
// including the replies no real server sends.  No run may log the shared
// secret or a password.
#include "auth/mech/radius.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/authdrive.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

// Reads two digits at a time and passes over a lone digit at the end, so "0a1" gives the single
// byte 10. std::stoi throws if a pair does not start with a hex digit.
bytes hex(const std::string& text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

bytes md5(const bytes& data) {
  bytes out(16);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// Takes the first operand by value and appends to that copy, so calls can be nested without
// changing the caller's vectors.
bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// ---- a packet as the scripted server sees it --------------------------------

struct attribute {
  uint8_t type;
  bytes value;
};

// Default values describe a packet that could not be parsed: code 0, no authenticator, no
// attributes.
struct packet {
  uint8_t code = 0, id = 0;
  bytes auth;
  std::vector<attribute> attrs;

  // Returns the first attribute of the type, or null. The pointer goes into attrs, so it holds as
  // long as the packet lives and attrs is left alone.
  const bytes* find(uint8_t type) const {
    for (const attribute& a : attrs)
      if (a.type == type) return &a.value;
    return nullptr;
  }
  // An absent attribute reads as "(absent)", which keeps it apart from one that is present with an
  // empty value.
  std::string text(uint8_t type) const {
    const bytes* v = find(type);
    return v ? std::string(v->begin(), v->end()) : "(absent)";
  }
};

// Goes by the size of the datagram and ignores the length field in bytes 2 and 3. Fewer than 20
// bytes, the size of the header, give the default packet.
packet parse(const bytes& b) {
  packet p;
  if (b.size() < 20) return p;
  p.code = b[0];
  p.id = b[1];
  p.auth.assign(b.begin() + 4, b.begin() + 20);
  // The tests run left to right: the first makes sure the length byte exists before it is read,
  // the second that each step moves forward, the third that the value lies inside the datagram. At
  // the first attribute that fails, the walk stops and keeps those before it.
  for (size_t off = 20; off + 2 <= b.size() && b[off + 1] >= 2 && off + b[off + 1] <= b.size();
       off += b[off + 1])
    p.attrs.push_back({b[off], bytes(b.begin() + off + 2, b.begin() + off + b[off + 1])});
  return p;
}

// The password of a User-Password value, trailing zeros dropped.
std::string unhide(const bytes& hidden, const std::string& secret, const bytes& auth) {
  std::string out;
  // The pad of the first block is MD5(secret + request authenticator); each later pad is
  // MD5(secret + the previous hidden block). For 32 hidden bytes, the second pad therefore comes
  // from the hidden bytes 0 to 15, not from the text just recovered.
  bytes chain = auth;
  for (size_t i = 0; i + 16 <= hidden.size(); i += 16) {
    const bytes b = md5(cat(text_bytes(secret), chain));
    for (size_t j = 0; j < 16; ++j) out += static_cast<char>(hidden[i + j] ^ b[j]);
    chain.assign(hidden.begin() + i, hidden.begin() + i + 16);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// The length byte counts the type and itself: the value "x" under type 11 becomes 11, 3, 'x'. A
// value may have at most 253 bytes, since 253 + 2 = 255 is the largest length a byte can hold.
bytes attr(uint8_t type, const bytes& value) {
  bytes out = {type, static_cast<uint8_t>(value.size() + 2)};
  return cat(out, value);
}

bytes attr(uint8_t type, const std::string& value) { return attr(type, text_bytes(value)); }

// A vendor-specific attribute with one sub-attribute.
bytes vsa(uint32_t vendor, uint8_t type, const std::string& value) {
  // The vendor number goes first, high byte first: 1294 becomes 0, 0, 5, 14. The sub-attribute
  // then has its own type and length, so "staff" has an inner length of 7 and an outer one of 2 +
  // 4 + 7 = 13.
  bytes v = {static_cast<uint8_t>(vendor >> 24),
             static_cast<uint8_t>(vendor >> 16),
             static_cast<uint8_t>(vendor >> 8),
             static_cast<uint8_t>(vendor),
             type,
             static_cast<uint8_t>(value.size() + 2)};
  return attr(RADIUS_VENDOR_SPECIFIC, cat(v, text_bytes(value)));
}

// A reply with its response authenticator.
bytes reply(uint8_t code, uint8_t id, const bytes& request_auth, const bytes& attrs,
            const std::string& secret) {
  // The digest covers the header with the request's authenticator in place, then the attributes
  // and the secret; the result takes the authenticator's place in the reply. The attributes are
  // signed as given, without a look at their form, so a test can build a reply that is correctly
  // signed and still malformed.
  const size_t len = 20 + attrs.size();
  bytes head = {code, id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  const bytes a = md5(cat(cat(cat(head, request_auth), attrs), text_bytes(secret)));
  return cat(cat(head, a), attrs);
}

// ---- the scripted server ----------------------------------------------------

class FakeRadius {
 public:
  // Each request in, the datagrams to send back.
  using handler = std::function<std::vector<bytes>(const bytes& request)>;

  // Port 0 lets the kernel pick a free port, which getsockname reads back for port(). The thread
  // starts last because serve() uses both descriptors. ADD_FAILURE marks the test as failed but
  // does not leave the constructor.
  explicit FakeRadius(handler h) : handler_(std::move(h)) {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(sock_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      ADD_FAILURE() << "cannot bind the scripted server";
    port_ = ntohs(sin.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the write wakes poll in serve(), join waits for the thread to leave it, and
  // only then are the descriptors closed. Closing first would leave the thread polling descriptors
  // that are gone, and a std::thread destroyed while still joinable ends the process.
  ~FakeRadius() {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "cannot stop the scripted server";
    thread_.join();
    close(sock_);
    close(stop_);
  }
  FakeRadius(const FakeRadius&) = delete;
  FakeRadius& operator=(const FakeRadius&) = delete;

  int port() const { return port_; }
  // Returns a copy made under the lock, so a test can walk through it while the server thread goes
  // on adding requests.
  std::vector<bytes> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      // Waits without a timeout for a datagram or the stop event. The stop event is looked at
      // first, so datagrams still queued when the destructor runs are not answered.
      pollfd p[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      uint8_t buf[8192];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      const bytes req(buf, buf + n);
      {
        // The request is recorded before it is answered, so a client that has received its reply
        // can count on finding its request in requests(). The lock is dropped before the handler
        // runs.
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(req);
      }
      // The handler runs on the server thread, not the test's. Its datagrams leave one after the
      // other for the sender's address; an empty list sends nothing, which is how a test plays a
      // silent server.
      for (const bytes& r : handler_(req))
        sendto(sock_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  handler handler_;
  int sock_ = -1, stop_ = -1, port_ = 0;
  // Guards requests_, which the server thread and the test both use; mutable so that the const
  // requests() can lock it.
  mutable std::mutex lock_;
  std::vector<bytes> requests_;
  std::thread thread_;
};

const std::string kSecret = "Sh4red-s3cret";
// run() looks for these exact strings in the log. A password used by a new test is covered once it
// is added here.
const char* const kPasswords[] = {"right-pw", "wrong-pw", "4711", "c0de-9", "auto-text"};

// A site's server: alice is accepted with vendor groups, bob with Filter-Id
// groups; carol and dave are challenged first; "odd" gets an unknown code.
std::vector<bytes> site(const bytes& raw) {
  const packet req = parse(raw);
  const std::string user = req.text(RADIUS_USER_NAME);
  const bytes* hidden = req.find(RADIUS_USER_PASSWORD);
  // The password is recovered with the request's own authenticator, so it matches below only if
  // the client hid it with the same secret and the authenticator it sent.
  const std::string password = hidden ? unhide(*hidden, kSecret, req.auth) : "";
  const bytes* state = req.find(RADIUS_STATE);
  // Each answer copies the request's identifier and is signed over its authenticator, which the
  // client needs to accept it.
  auto answer = [&](uint8_t code, const bytes& attrs) {
    return std::vector<bytes>{reply(code, req.id, req.auth, attrs, kSecret)};
  };
  if (req.code != RADIUS_ACCESS_REQUEST) return {};
  // The Filter-Id value sits between the two vendor groups, so the expected "staff,admins" shows
  // both that the vendor groups win and that they keep their order.
  if (user == "alice" && password == "right-pw")
    return answer(RADIUS_ACCESS_ACCEPT, cat(cat(cat(vsa(1294, 1, "staff"), attr(RADIUS_FILTER_ID, "ignored")),
                                                vsa(1294, 1, "admins")),
                                            attr(RADIUS_REPLY_MESSAGE, "Hello alice")));
  // The vendor attribute here has another vendor number, so it does not count as a group, and the
  // Filter-Id values give "x,y".
  if (user == "bob" && password == "right-pw")
    return answer(RADIUS_ACCESS_ACCEPT, cat(cat(vsa(9, 1, "other-vendor"), attr(RADIUS_FILTER_ID, "x")),
                                            attr(RADIUS_FILTER_ID, "y")));
  // The password is not looked at here: without a State, carol is challenged whatever she sends.
  // That lets the tests see the text of a first request.
  if (user == "carol" && !state)
    return answer(RADIUS_ACCESS_CHALLENGE,
                  cat(attr(RADIUS_STATE, "st-1"), attr(RADIUS_REPLY_MESSAGE, "Card code?")));
  // Reading *state is valid because the line before has already returned for a carol without one;
  // the same holds for dave below.
  if (user == "carol" && *state == text_bytes("st-1") && password == "4711")
    return answer(RADIUS_ACCESS_ACCEPT, {});
  // This State starts with a zero byte, so it comes back equal only if the client keeps it as
  // bytes with a length; as a C string it would end at once.
  if (user == "dave" && !state) return answer(RADIUS_ACCESS_CHALLENGE, attr(RADIUS_STATE, bytes{0, 1, 2}));
  if (user == "dave" && *state == bytes{0, 1, 2} && password == "c0de-9")
    return answer(RADIUS_ACCESS_ACCEPT, {});
  if (user == "odd") return answer(5, {});
  // Reached by wrong passwords, unknown users and a wrong State or code after a challenge. The two
  // messages are there to be joined into one text by the client.
  return answer(RADIUS_ACCESS_REJECT,
                cat(attr(RADIUS_REPLY_MESSAGE, "Denied"), attr(RADIUS_REPLY_MESSAGE, "Try again")));
}

class RadiusMech : public ::testing::Test {
 protected:
  std::string dir = test_config_dir();

  // Empties the rule and password files before each test. config.cf is not touched here; each test
  // writes its own through configure() or directly.
  void SetUp() override {
    replace_file(dir + "/authrule.cf", "");
    replace_file(dir + "/gwpasswd", "");
  }

  // Needs a running server, since the port is known only once it is bound. The whole file is
  // replaced, so settings of an earlier call do not carry over.
  void configure(const FakeRadius& server, const std::string& extra = "") {
    replace_file(dir + "/config.cf", "radius.port=" + std::to_string(server.port()) + "\n" + extra);
  }

  // authdrive against the server at 127.0.0.1; no run may log the secret
  // or a password.
  static authdrive_result run(const lines& args) {
    // The checks use EXPECT, so the caller gets the result even after a leak is found and can
    // still report its own mismatches.
    authdrive_result r = authdrive_run(args);
    EXPECT_EQ(r.stderr_text.find(kSecret), std::string::npos) << "secret logged\n" << r.dump();
    for (const char* pw : kPasswords)
      EXPECT_EQ(r.stderr_text.find(pw), std::string::npos) << "password logged: " << pw << "\n" << r.dump();
    return r;
  }
  // The start data is the server, a slash and the shared secret. The inputs follow the options as
  // arguments, the user name first.
  static lines mech(const lines& inputs, const std::string& data = "127.0.0.1/" + kSecret) {
    lines args = {"-m", "radius", "-d", data};
    args.insert(args.end(), inputs.begin(), inputs.end());
    return args;
  }
};

// ---- packets ----------------------------------------------------------------

const bytes kRfcRequestAuth = hex("0f403f9473978057bd83d5cb98f4227a");

TEST(RadiusPacket, TheRfcExampleRequestAndReply) {
  // RFC 2865 section 7.1: user "nemo", password "arctangent", secret
  // "xyzzy5461", NAS 192.168.1.16 port 3.
  radius_request req;
  radius_request_init(&req, 0, kRfcRequestAuth.data());
  uint8_t hidden[RADIUS_PASSWORD_MAX];
  // Ten characters are padded to one block of 16, which is the length returned.
  ASSERT_EQ(radius_hide_password(hidden, "arctangent", 10, "xyzzy5461", kRfcRequestAuth.data()), 16);
  EXPECT_EQ(bytes(hidden, hidden + 16), hex("0dbe708d93d413ce3196e43f782a0aee"));
  const uint8_t nas[4] = {192, 168, 1, 16}, port[4] = {0, 0, 0, 3};
  ASSERT_EQ(radius_request_add(&req, RADIUS_USER_NAME, "nemo", 4), 0);
  ASSERT_EQ(radius_request_add(&req, RADIUS_USER_PASSWORD, hidden, 16), 0);
  ASSERT_EQ(radius_request_add(&req, RADIUS_NAS_IP_ADDRESS, nas, 4), 0);
  ASSERT_EQ(radius_request_add(&req, 5, port, 4), 0);
  // The length field 0x0038 is 56: 20 for the header, 6 for the name, 18 for the hidden password
  // and 6 each for the NAS address and port. It is compared right after the adds, so each add must
  // keep the field up to date.
  EXPECT_EQ(bytes(req.bytes, req.bytes + req.length),
            hex("010000380f403f9473978057bd83d5cb98f4227a01066e656d6f02120dbe708d93d413ce3196e43f782a0aee"
                "0406c0a8011005060000000"
                "3"));

  const bytes accept =
      hex("0200002686fe220e7624ba2a1005f6bf9b55e0b2060600000001"
          "0f06000000000e06c0a80103");
  size_t length = 0;
  // The check needs the request's authenticator from the caller, because the reply carries its own
  // in that place.
  EXPECT_EQ(radius_reply_check(accept.data(), accept.size(), 0, kRfcRequestAuth.data(), "xyzzy5461", &length),
            radius_reply_status::ok);
  EXPECT_EQ(length, accept.size());
  uint8_t a[16];
  radius_response_auth(a, accept.data(), accept.size(), kRfcRequestAuth.data(), "xyzzy5461");
  EXPECT_EQ(bytes(a, a + 16), hex("86fe220e7624ba2a1005f6bf9b55e0b2"));
  // The secret differs in its last character alone, and the same reply must now count as forged.
  EXPECT_EQ(radius_reply_check(accept.data(), accept.size(), 0, kRfcRequestAuth.data(), "xyzzy5460", &length),
            radius_reply_status::forged);
}

TEST(RadiusPacket, PasswordsArePaddedToBlocksAndNeverCut) {
  // An empty password still takes a whole block, 17 characters take two (32 bytes), and 65 are
  // refused with -1 rather than shortened to 64.
  const struct {
    size_t length;
    int hidden;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {33, 48}, {64, 64}, {65, -1}, {200, -1}};
  for (const auto& c : cases) {
    std::string password;
    // The letters repeat every 26 characters, not every 16, so neighbouring blocks differ and a
    // mixed-up block order would show.
    for (size_t i = 0; i < c.length; ++i) password += static_cast<char>('a' + i % 26);
    uint8_t out[RADIUS_PASSWORD_MAX];
    const int n = radius_hide_password(out, password.data(), password.size(), "s", kRfcRequestAuth.data());
    EXPECT_EQ(n, c.hidden) << c.length;
    // A refused password gives -1, which must not be used as the end of a range.
    if (n > 0) {
      EXPECT_EQ(unhide(bytes(out, out + n), "s", kRfcRequestAuth), password) << c.length;
    }
  }
}

TEST(RadiusPacket, ARequestRefusesWhatDoesNotFit) {
  radius_request req;
  radius_request_init(&req, 7, kRfcRequestAuth.data());
  const bytes big(253, 'v');
  // An attribute's length byte allows 255 - 2 = 253 bytes of value. The array has no byte 254, so
  // the refusal must come before the value is copied.
  EXPECT_EQ(radius_request_add(&req, RADIUS_STATE, big.data(), 254), -1);
  EXPECT_EQ(radius_request_add(&req, RADIUS_STATE, big.data(), 253), 0);
  EXPECT_EQ(radius_request_add(&req, RADIUS_STATE, big.data(), 236), -1);  // 20 + 255 + 238 > 512
  // After the first attribute the request is 20 + 255 = 275 bytes long, and 275 + 237 = 512 fills
  // it exactly. That this fits also shows that the refused adds before it left the length alone.
  EXPECT_EQ(radius_request_add(&req, RADIUS_STATE, big.data(), 235), 0);
  EXPECT_EQ(req.length, 512u);
  EXPECT_EQ(req.bytes[2] << 8 | req.bytes[3], 512);
  // Even an empty value needs two bytes for its type and length, and the request is full.
  EXPECT_EQ(radius_request_add(&req, RADIUS_STATE, big.data(), 0), -1);
}

TEST(RadiusPacket, RepliesAreCheckedBeforeAnythingIsRead) {
  const std::string secret = "s";
  const bytes& ra = kRfcRequestAuth;
  const bytes good = reply(RADIUS_ACCESS_ACCEPT, 9, ra, attr(RADIUS_FILTER_ID, "x"), secret);
  // Changes the length without signing again, so the authenticator no longer matches. The cases
  // below still expect truncated, not forged: the length must be checked before the digest.
  auto with_length = [&](size_t len) {
    bytes b = good;
    b[2] = static_cast<uint8_t>(len >> 8);
    b[3] = static_cast<uint8_t>(len);
    return b;
  };
  // A reply whose attributes (signed correctly) do not add up.
  auto signed_reply = [&](const bytes& attrs) { return reply(RADIUS_ACCESS_ACCEPT, 9, ra, attrs, secret); };
  // The good reply is 23 bytes long, so the length cases sit right at the borders: 19 is one below
  // the header and 24 one past the datagram. The malformed replies are signed correctly, so
  // nothing but the attribute check can refuse them; a length of 0 would keep a careless walk on
  // the same spot.
  const struct {
    const char* what;
    bytes datagram;
    radius_reply_status status;
  } cases[] = {
      {"good", good, radius_reply_status::ok},
      {"padding after the length", cat(good, bytes{1, 2, 3}), radius_reply_status::ok},
      {"19 bytes", bytes(good.begin(), good.begin() + 19), radius_reply_status::short_read},
      {"other identifier", reply(RADIUS_ACCESS_ACCEPT, 8, ra, {}, secret), radius_reply_status::other_id},
      {"length field below 20", with_length(19), radius_reply_status::truncated},
      {"length field past the datagram", with_length(good.size() + 1), radius_reply_status::truncated},
      {"length field 65535", with_length(65535), radius_reply_status::truncated},
      {"bad authenticator",
       [&] {
         bytes b = good;
         // Byte 10 lies in the authenticator, bytes 4 to 19; the rest of the reply stays valid.
         b[10] ^= 1;
         return b;
       }(),
       radius_reply_status::forged},
      {"attribute length 0", signed_reply(bytes{RADIUS_FILTER_ID, 0, 'x'}), radius_reply_status::malformed},
      {"attribute length 1", signed_reply(bytes{RADIUS_FILTER_ID, 1}), radius_reply_status::malformed},
      {"attribute past the packet", signed_reply(bytes{RADIUS_FILTER_ID, 9, 'x'}),
       radius_reply_status::malformed},
      {"one byte of an attribute", signed_reply(bytes{RADIUS_FILTER_ID}), radius_reply_status::malformed},
  };
  for (const auto& c : cases) {
    // Each datagram alone in a buffer of its own size, so that the sanitizer
    // build sees any read past it.
    const auto copy = std::make_unique<uint8_t[]>(c.datagram.size() + 1);
    memcpy(copy.get(), c.datagram.data(), c.datagram.size());
    size_t length = 0;
    EXPECT_EQ(radius_reply_check(copy.get(), c.datagram.size(), 9, ra.data(), secret.c_str(), &length),
              c.status)
        << c.what;
  }
}

TEST(RadiusPacket, GroupsFromTheVendorAttributeElseTheGroupAttribute) {
  // With "," and "abcd" the list reaches 255 characters. Adding ",e" would make 257, so "e" is
  // dropped as a whole instead of being cut.
  const std::string g250(250, 'g');
  const struct {
    const char* what;
    bytes attrs;
    // The attribute type read for groups when no vendor group is found. With 25, the Filter-Id
    // value in the same reply is passed over.
    int group_attribute;
    std::string groups;
  } cases[] = {
      {"vendor groups", cat(vsa(1294, 1, "a"), vsa(1294, 1, "b")), 11, "a,b"},
      {"vendor groups win",
       cat(cat(attr(RADIUS_FILTER_ID, "x"), vsa(1294, 1, "a")), attr(RADIUS_FILTER_ID, "y")), 11, "a"},
      {"Filter-Id", cat(attr(RADIUS_FILTER_ID, "x"), attr(RADIUS_FILTER_ID, "y")), 11, "x,y"},
      {"other vendor, other type",
       cat(cat(vsa(1295, 1, "n"), vsa(1294, 2, "n")), attr(RADIUS_FILTER_ID, "x")), 11, "x"},
      {"configured attribute", cat(attr(RADIUS_FILTER_ID, "x"), attr(25, "c")), 25, "c"},
      {"empty values skipped",
       cat(cat(attr(RADIUS_FILTER_ID, ""), attr(RADIUS_FILTER_ID, "x")), attr(RADIUS_FILTER_ID, "")), 11,
       "x"},
      {"none", attr(RADIUS_REPLY_MESSAGE, "hi"), 11, ""},
      {"a group that does not fit is left out whole",
       cat(cat(attr(RADIUS_FILTER_ID, g250), attr(RADIUS_FILTER_ID, "abcd")), attr(RADIUS_FILTER_ID, "e")),
       11, g250 + ",abcd"},
      {"sub-attribute past its attribute", attr(RADIUS_VENDOR_SPECIFIC, bytes{0, 0, 5, 14, 1, 9, 'a'}), 11,
       ""},
      {"two sub-attributes in one", attr(RADIUS_VENDOR_SPECIFIC, bytes{0, 0, 5, 14, 1, 3, 'a', 1, 3, 'b'}),
       11, "a,b"},
  };
  for (const auto& c : cases) {
    const bytes r = reply(RADIUS_ACCESS_ACCEPT, 1, kRfcRequestAuth, c.attrs, "s");
    char groups[RADIUS_GROUPS_SIZE];
    radius_reply_groups(r.data(), r.size(), c.group_attribute, groups, sizeof groups);
    EXPECT_EQ(groups, c.groups) << c.what;
  }
}

TEST(RadiusPacket, ReplyMessagesJoinedAndCutToTheBuffer) {
  const bytes r = reply(RADIUS_ACCESS_REJECT, 1, kRfcRequestAuth,
                        cat(cat(attr(RADIUS_REPLY_MESSAGE, "one"), attr(RADIUS_FILTER_ID, "x")),
                            attr(RADIUS_REPLY_MESSAGE, "two")),
                        "s");
  char text[RADIUS_REPLY_TEXT_SIZE];
  radius_reply_messages(r.data(), r.size(), text, sizeof text);
  EXPECT_STREQ(text, "one\ntwo");
  // Six bytes hold "one", the newline, "t" and the closing zero. Unlike a group, a message may be
  // cut in the middle.
  char small[6];
  radius_reply_messages(r.data(), r.size(), small, sizeof small);
  EXPECT_STREQ(small, "one\nt");
  // The reply has no State, which is reported by the return value.
  radius_attr state;
  EXPECT_FALSE(radius_reply_state(r.data(), r.size(), &state));
}

// ---- dialogues --------------------------------------------------------------

TEST_F(RadiusMech, Dialogues) {
  // Each input yields one step: a result number, a tab and the message. In these cases 0 is
  // accepted, 1 refused, 2 asks for the user name, 3 for the password and 4 for the answer to a
  // challenge.
  struct dialogue_case {
    const char* what;
    // With support_challenge on for this server, the user name alone triggers a request, so carol
    // sees "Card code?" without a password prompt. If that request is rejected, as for bob, the
    // dialogue goes on to the password. A setting for another address changes nothing: carol is
    // asked for a password first.
    std::string config;
    lines inputs;
    lines steps;
    std::string groups;
  } cases[] = {
      {"accepted, vendor groups",
       "",
       {"", "alice", "right-pw"},
       {"2\tEnter Username: ", "3\tEnter Password: ", "0\tHello alice"},
       "staff,admins"},
      {"accepted, Filter-Id groups", "", {"bob", "right-pw"}, {"3\tEnter Password: ", "0\t"}, "x,y"},
      {"rejected", "", {"alice", "wrong-pw"}, {"3\tEnter Password: ", "1\tDenied\\nTry again"}, "(none)"},
      {"empty input after the first step", "", {"alice", ""}, {"3\tEnter Password: ", "1\t"}, "(none)"},
      {"challenge",
       "radius.support_challenge.127.0.0.1=yes\n",
       {"carol", "4711"},
       {"4\tCard code?", "0\t"},
       "(none)"},
      {"challenge without a message",
       "radius.support_challenge.127.0.0.1=on\n",
       {"dave", "c0de-9"},
       {"4\tEnter Passcode: ", "0\t"},
       "(none)"},
      {"first request rejected, then the password",
       "radius.support_challenge.127.0.0.1=yes\n",
       {"bob", "right-pw"},
       {"3\tEnter Password: ", "0\t"},
       "x,y"},
      {"challenge support for another server",
       "radius.support_challenge.192.0.2.1=yes\n",
       {"carol", "4711"},
       {"3\tEnter Password: ", "4\tCard code?"},
       "(none)"},
      {"unknown reply code", "", {"odd", "right-pw"}, {"3\tEnter Password: ", "1\t"}, "(none)"},
      {"64-character user name", "", {std::string(64, 'u'), "right-pw"}, {"1\t", "1\t"}, "(none)"},
  };
  for (const auto& c : cases) {
    // A new server for each case, with its own port, which is why the configuration is written
    // again each time.
    FakeRadius server(site);
    configure(server, c.config);
    const authdrive_result r = run(mech(c.inputs));
    EXPECT_EQ(r.steps(), c.steps) << c.what << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.what;
  }
}

TEST_F(RadiusMech, RequestsCarryTheirAttributesInOrder) {
  FakeRadius server(site);
  configure(server, "radius.support_challenge.127.0.0.1=yes\n");
  const authdrive_result r = run(mech({"carol", "4711"}));
  ASSERT_EQ(r.steps(), (lines{"4\tCard code?", "0\t"})) << r.dump();
  const std::vector<bytes> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const packet first = parse(reqs[0]), second = parse(reqs[1]);
  for (const packet* p : {&first, &second}) {
    // An ASSERT, because the lines below index the first three attributes.
    ASSERT_GE(p->attrs.size(), 3u);
    EXPECT_EQ(p->code, RADIUS_ACCESS_REQUEST);
    EXPECT_EQ(p->attrs[0].type, RADIUS_USER_NAME);
    EXPECT_EQ(p->attrs[1].type, RADIUS_USER_PASSWORD);
    EXPECT_EQ(p->attrs[2].type, RADIUS_NAS_IP_ADDRESS);
    EXPECT_EQ(p->attrs[2].value.size(), 4u);
  }
  EXPECT_EQ(first.attrs.size(), 3u);
  ASSERT_EQ(second.attrs.size(), 4u);
  EXPECT_EQ(second.attrs[3].type, RADIUS_STATE);
  EXPECT_EQ(second.attrs[3].value, text_bytes("st-1"));
  // The identifier is one byte, so the cast makes 255 be followed by 0.
  EXPECT_EQ(static_cast<uint8_t>(first.id + 1), second.id);
  // The authenticator goes into the pad that hides the password; using it again with the same
  // secret would give the same pad for the first block.
  EXPECT_NE(first.auth, second.auth);
}

TEST_F(RadiusMech, TheFirstRequestCarriesTheAutoSendTextElseAFreshRandomOne) {
  std::vector<std::string> sent;
  // An auto_send text triggers the first request by itself, without support_challenge. The last
  // two runs share one configuration so that their random texts can be compared.
  for (const char* config :
       {"radius.auto_send.127.0.0.1=auto-text\n", "radius.support_challenge.127.0.0.1=yes\n",
        "radius.support_challenge.127.0.0.1=yes\n"}) {
    FakeRadius server(site);
    configure(server, config);
    // With the user name as sole input the dialogue ends at the challenge, leaving exactly one
    // request to look at.
    const authdrive_result r = run(mech({"carol"}));
    ASSERT_EQ(r.steps(), lines{"4\tCard code?"}) << r.dump();
    const std::vector<bytes> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const packet p = parse(reqs[0]);
    sent.push_back(unhide(*p.find(RADIUS_USER_PASSWORD), kSecret, p.auth));
  }
  EXPECT_EQ(sent[0], "auto-text");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(sent[i].size(), 16u) << sent[i];
    EXPECT_NE(sent[i], "pondervault73");
  }
  // A fixed text, or a generator that starts from the same state in each run, would make these two
  // equal.
  EXPECT_NE(sent[1], sent[2]);
}

TEST_F(RadiusMech, PasswordLengthsOnTheWire) {
  // One full block, the first length that needs a second, the longest allowed and one more.
  for (const size_t length : {16u, 17u, 64u, 65u}) {
    // The server only answers; the request is read here, from the server's
    // record of it, once the dialogue is over.
    FakeRadius server([](const bytes& raw) {
      const packet p = parse(raw);
      return std::vector<bytes>{reply(RADIUS_ACCESS_ACCEPT, p.id, p.auth, {}, kSecret)};
    });
    configure(server);
    const std::string password(length, 'p');
    const authdrive_result r = run(mech({"alice", password}));
    // The refusal must come before the network: besides the failed step, the server must have seen
    // no request.
    if (length > RADIUS_PASSWORD_MAX) {
      EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "1\t"})) << r.dump();
      EXPECT_TRUE(server.requests().empty()) << "a password longer than 64 characters was sent";
      continue;
    }
    EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "0\t"})) << r.dump();
    const std::vector<bytes> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const packet p = parse(reqs[0]);
    const bytes* hidden = p.find(RADIUS_USER_PASSWORD);
    ASSERT_NE(hidden, nullptr);
    // Rounds up to whole blocks: for 17, (17 + 15) / 16 is 2, giving 32 bytes; 64 stays 64.
    EXPECT_EQ(hidden->size(), (length + 15) / 16 * 16);
    EXPECT_EQ(unhide(*hidden, kSecret, p.auth), password);
  }
}

TEST_F(RadiusMech, StaticChecks) {
  // With the user and password given as options there is no dialogue. On success the message is a
  // fixed text, not the server's "Hello alice"; on failure it is what the server sent, and a
  // challenge counts as a failure.
  const struct {
    const char* user;
    const char* password;
    const char* result;
    const char* groups;
    const char* message;
  } cases[] = {
      {"alice", "right-pw", "0", "staff,admins", "Authenticated successfully"},
      {"alice", "wrong-pw", "1", "(none)", "Denied\\nTry again"},
      {"carol", "4711", "1", "(none)", "Card code?"},  // a challenge is not followed
  };
  for (const auto& c : cases) {
    FakeRadius server(site);
    configure(server);
    const authdrive_result r =
        run({"-m", "radius", "-d", "127.0.0.1/" + kSecret, "-u", c.user, "-p", c.password});
    EXPECT_EQ(r.value("static"), c.result) << c.user << "\n" << r.dump();
    EXPECT_EQ(r.value("groups"), c.groups) << c.user;
    EXPECT_EQ(r.value("message"), c.message) << c.user;
  }
}

TEST_F(RadiusMech, StartDataPortAndScheme) {
  FakeRadius server(site);
  // The per-server port wins; the secret ends at the first ",".
  replace_file(dir + "/config.cf", "radius.port=9\nradius.port.127.0.0.1=" + std::to_string(server.port()) +
                                       "\nradius.type.127.0.0.1=Lab RADIUS\n");
  authdrive_result r = run(mech({"bob", "right-pw"}, "127.0.0.1/" + kSecret + ",ignored"));
  EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "0\t"})) << r.dump();
  // The scheme name comes from the radius.type setting of this server.
  EXPECT_EQ(r.value("scheme"), "Lab RADIUS");
  EXPECT_EQ(r.value("user"), "bob");

  // Unresolvable, and a secret too long to keep whole.
  r = run(mech({}, "no-such-host.invalid/" + kSecret));
  // The mechanism fails at the start, so no inputs are needed. The top-level name "invalid" is
  // reserved, so a lookup is not expected to succeed.
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(
      r.logged(
          "343 radius Warning: The radius server 'no-such-host.invalid' cannot be resolved as a hostname"),
      1u)
      << r.dump();
  // One character over the limit of 63. A shortened secret would no longer match the server's, so
  // the start is refused instead.
  r = run(mech({}, "127.0.0.1/" + std::string(64, 's')));
  EXPECT_EQ(r.value("start"), "1");
  EXPECT_EQ(r.logged("is longer than 63 characters"), 1u) << r.dump();
}

// ---- replies no real server sends -------------------------------------------

TEST_F(RadiusMech, BadRepliesAreRefused) {
  // Each handler answers the first request; "then" replies follow in the
  // same burst.
  auto answer_with = [](std::function<std::vector<bytes>(const packet&)> make) {
    // Turns a function on parsed packets into a handler on raw ones. make is captured by copy
    // because the parameter is gone by the time the server calls the handler.
    return [make](const bytes& raw) { return make(parse(raw)); };
  };
  const struct {
    const char* what;
    FakeRadius::handler handler;
    std::string step;
    const char* logged;  // "" for nothing logged
  } cases[] = {
      {"short datagram", answer_with([](const packet&) { return std::vector<bytes>{bytes(12, 2)}; }), "1\t",
       "343 radius Warning: Failed to receive response from radius server 127.0.0.1 when trying to "
       "authenticate "
       "alice -- server down??"},
      {"other identifier dropped, then the reply", answer_with([](const packet& p) {
         // The first reply is correctly signed and differs by its identifier. If it were taken,
         // the step would be a rejection; it has to be dropped while the client goes on waiting
         // for the second.
         return std::vector<bytes>{
             reply(RADIUS_ACCESS_REJECT, static_cast<uint8_t>(p.id + 1), p.auth, {}, kSecret),
             reply(RADIUS_ACCESS_ACCEPT, p.id, p.auth, {}, kSecret)};
       }),
       "0\t", ""},
      {"length past the datagram", answer_with([](const packet& p) {
         // The reply is built correctly with 23 bytes, then its length field is raised to 33, past
         // the end of the datagram.
         bytes r = reply(RADIUS_ACCESS_ACCEPT, p.id, p.auth, attr(RADIUS_FILTER_ID, "x"), kSecret);
         r[3] = static_cast<uint8_t>(r[3] + 10);
         return std::vector<bytes>{r};
       }),
       "1\t", ""},
      {"bad authenticator", answer_with([](const packet& p) {
         return std::vector<bytes>{reply(RADIUS_ACCESS_ACCEPT, p.id, p.auth, {}, "other")};
       }),
       "1\t",
       "343 radius Warning: Response packet from radius server 127.0.0.1 failed the authentication check. "
       "The "
       "shared key may be incorrect."},
      {"attribute past the packet", answer_with([](const packet& p) {
         // The signature is right, but the attribute claims 200 bytes and has 3, so the reply
         // passes the authenticator and must fail on its attributes.
         return std::vector<bytes>{
             reply(RADIUS_ACCESS_ACCEPT, p.id, p.auth, bytes{RADIUS_FILTER_ID, 200, 'x'}, kSecret)};
       }),
       "1\t", ""},
      {"unknown code",
       answer_with([](const packet& p) { return std::vector<bytes>{reply(4, p.id, p.auth, {}, kSecret)}; }),
       "1\t", "343 radius Warning: Invalid response code (4) received from radius server 127.0.0.1"},
  };
  for (const auto& c : cases) {
    FakeRadius server(c.handler);
    configure(server);
    const authdrive_result r = run(mech({"alice", "right-pw"}));
    EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", c.step})) << c.what << "\n" << r.dump();
    // A bad reply ends the attempt: the request is not sent again.
    EXPECT_EQ(server.requests().size(), 1u) << c.what;
    // Where no message is expected, the search is for "radius" and the count must be 0, so any
    // line of the log that mentions it fails the case.
    const size_t expected = *c.logged ? 1 : 0;
    EXPECT_EQ(r.logged(*c.logged ? c.logged : "radius"), expected) << c.what << "\n" << r.dump();
  }
}

TEST_F(RadiusMech, ASilentServerIsAskedTheConfiguredNumberOfTimes) {
  const struct {
    const char* limit;
    size_t sends;
  } cases[] = {{"2", 2}, {"101", 3}};  // out of range: the default
  for (const auto& c : cases) {
    // Receives and records each request but sends nothing back, so the client runs into its
    // timeout.
    FakeRadius server([](const bytes&) { return std::vector<bytes>{}; });
    configure(server, std::string("radius.transmit.limit=") + c.limit + "\nradius.transmit.timeout=1\n");
    const auto begin = std::chrono::steady_clock::now();
    const authdrive_result r = run(mech({"alice", "right-pw"}));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.steps(), (lines{"3\tEnter Password: ", "1\t"})) << r.dump();
    EXPECT_EQ(r.logged("343 radius Warning: No response received from radius server 127.0.0.1 when trying to "
                       "authenticate alice"),
              1u)
        << r.dump();
    EXPECT_EQ(server.requests().size(), c.sends);
    // Retransmissions are the request again, byte for byte.
    for (const bytes& b : server.requests()) EXPECT_EQ(b, server.requests()[0]);
    // The limit is a lower bound: two sends with a timeout of one second take at least two
    // seconds. There is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(took, std::chrono::seconds(c.sends)) << "each transmission waits the timeout";
  }
}

}  // namespace
