/*
 * Drives the key store through its whole life: creating the file, loading it, enciphering and
 * deciphering secrets with its master key, and converting text to keys. The fixture points the
 * store, host id and accelerator device at test paths. A loaded key stays in memory, so tests call
 * keystore_test_reset whenever the next call has to read the file again. OpenSSL's DES serves as
 * the outside reference for the bytes written.
 */
#include "auth/keystore.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "auth/accel.h"
#include "auth/hostid.h"
#include "auth/md5.h"
#include "auth/ossl_des.h"
#include "auth/random.h"
#include "runtime/conf/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_files.h"

namespace {

// Two digits for each byte and a terminating NUL need 2 * n + 1 characters.
std::string hex(const uint8_t* p, size_t n) {
  std::vector<char> buf(2 * n + 1);
  key_bytes_to_hex(buf.data(), p, int(n));
  return buf.data();
}

// key_hex_to_bytes returns the number of bytes it converted, so a character that is not a hex
// digit shows up as a short count.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out(s.size() / 2);
  EXPECT_EQ(key_hex_to_bytes(out.data(), s.c_str(), int(out.size())), int(out.size())) << s;
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Copies the id in native byte order, the order in which the host id file is read.
void write_id(const std::string& path, int32_t id) {
  std::string four(4, '\0');
  std::memcpy(four.data(), &id, 4);
  write_file(path, four);
}

// "name=value" lines of keystore.cf, in order.
std::vector<std::pair<std::string, std::string>> store_lines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // A line without '=' is kept, with the whole line as its name and an empty value, so stray
    // lines still count in the size checks.
    out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return out;
}

// Runs openssl's own single DES (legacy provider) over the bytes.
std::vector<uint8_t> openssl_des_cbc_decrypt(const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv,
                                             const std::vector<uint8_t>& cipher) {
  TempDir dir;
  write_file(dir.file("in"), std::string(cipher.begin(), cipher.end()));
  // With -nopad the pad bytes stay in the output, where the caller can check them. Naming the
  // legacy provider stops the default one from loading by itself, so both are named.
  const std::string cmd = "openssl enc -d -des-cbc -nopad -provider legacy -provider default -K " +
                          hex(key.data(), key.size()) + " -iv " + hex(iv.data(), iv.size()) + " -in " +
                          dir.file("in") + " -out " + dir.file("out") + " 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  const std::string out = read_text(dir.file("out"));
  return {out.begin(), out.end()};
}

// The value expected in "rkh": the first 8 bytes of MD5(key || check text), as 16 hex digits.
std::string check_hex(const uint8_t key[8]) {
  md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, key, 8);
  md5_update(&ctx, keystore_test_check_text(), uint32_t(strlen(keystore_test_check_text())));
  uint8_t d[16];
  md5_final(d, &ctx);
  return hex(d, 8);
}

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_config_dir();
    store = paths_keystore_cf();
    // Some tests reach the store through its directory, by listing or renaming it, so the two
    // paths must agree.
    ASSERT_EQ(store, dir + "/keystore.cf");
    hostid = dir + "/hostid";
    write_id(hostid, 0x12345678);
    hostid_set_path(hostid.c_str());
    // No device can be opened at this path, so the results do not depend on the machine that runs
    // the tests.
    accel_set_device_path("/nonexistent/cspci0");
    unlink(store.c_str());
    // An earlier test in this process may have left a key loaded, which would be used even though
    // its file is gone.
    keystore_test_reset();
  }
  void TearDown() override {
    unlink(store.c_str());
    keystore_test_reset();
    hostid_set_path(nullptr);
    accel_set_device_path(nullptr);
  }

  // A store made by keystore_create, and the file's text.
  std::string create_store(const char* phrase = nullptr) {
    EXPECT_EQ(keystore_create(phrase), 0);
    // Makes the caller's next load go to the file instead of to a key left in memory.
    keystore_test_reset();
    return read_text(store);
  }

  // Leaves out names that begin with a dot, among them "." and "..".
  std::vector<std::string> directory_entries() {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  std::string dir, store, hostid;
};

TEST_F(KeystoreTest, NewStoreIsCreatedMode0600WithRkAndRkh) {
  // Under this mask a file opened with the usual 0666 would come out as 0644, so 0600 has to be
  // the store's own choice.
  const mode_t old_mask = umask(022);
  uint8_t out[16];
  // With no store present, encrypting makes one. One byte is padded to 8, and the flag byte makes
  // 9.
  EXPECT_EQ(keystore_encrypt(out, reinterpret_cast<const uint8_t*>("x"), 1), 9);
  umask(old_mask);

  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the store and the host id file: no temporary file left.
  for (const std::string& name : directory_entries())
    EXPECT_TRUE(name == "keystore.cf" || name == "hostid" || name == "log") << name;

  const auto lines = store_lines(read_text(store));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "rk");
  EXPECT_EQ(lines[1].first, "rkh");
  // 32 digits are 16 bytes: an 8-byte initial vector, then the 8-byte master key in enciphered
  // form.
  EXPECT_EQ(lines[0].second.size(), 32u);
  EXPECT_EQ(lines[1].second.size(), 16u);
  for (const auto& l : lines)
    EXPECT_EQ(l.second.find_first_not_of("0123456789ABCDEF"), std::string::npos) << l.second;
}

// An outside DES (openssl's command) deciphers "rk" under the host key to
// the master key that "rkh" checks, and the master key deciphers what
// keystore_encrypt wrote.
TEST_F(KeystoreTest, OpensslDeciphersTheStoreAndTheSecrets) {
  // 22 characters and the closing NUL are 23 bytes; they pad to 24, and the flag makes 25.
  const uint8_t secret[] = "ticket key: 23 bytes..";
  uint8_t out[32];
  ASSERT_EQ(keystore_encrypt(out, secret, 23), 25);

  const auto lines = store_lines(read_text(store));
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<uint8_t> rk = unhex(lines[0].second);
  uint8_t host_key[8];
  keystore_test_host_key(host_key);
  // The first half of "rk" is the initial vector and the second half the ciphertext, both used
  // with the host key.
  const std::vector<uint8_t> master = openssl_des_cbc_decrypt(
      {host_key, host_key + 8}, {rk.begin(), rk.begin() + 8}, {rk.begin() + 8, rk.end()});
  ASSERT_EQ(master.size(), 8u);
  EXPECT_EQ(check_hex(master.data()), lines[1].second);
  EXPECT_EQ(keystore_check(master.data()), 1);

  EXPECT_EQ(out[24], 0);  // padded
  // Secrets are enciphered under an initial vector of eight zero bytes, and the flag in out[24] is
  // not part of the ciphertext. The single pad byte, 24 - 23 = 1, has the value 1.
  const std::vector<uint8_t> plain =
      openssl_des_cbc_decrypt(master, std::vector<uint8_t>(8, 0), {out, out + 24});
  std::vector<uint8_t> expect(secret, secret + 23);
  expect.push_back(1);
  EXPECT_EQ(plain, expect);
}

TEST_F(KeystoreTest, EncryptDecryptLengthTableLosesNothing) {
  // A multiple of 8 is not padded and gets flag 1; another length is padded to the next multiple
  // and gets flag 0. So 248 gives 248 + 1 = 249, while 250 gives 256 + 1 = 257. Length 0 leaves
  // just the flag.
  const struct {
    int length, out_length, flag;
  } cases[] = {{0, 1, 1},   {1, 9, 0},     {7, 9, 0},     {8, 9, 1},     {9, 17, 0},
               {23, 25, 0}, {248, 249, 1}, {250, 257, 0}, {255, 257, 0}, {256, 257, 1}};
  uint8_t in[256];
  for (int i = 0; i < 256; ++i) in[i] = uint8_t(i * 7 + 1);
  for (const auto& c : cases) {
    uint8_t out[264], back[264];
    ASSERT_EQ(keystore_encrypt(out, in, c.length), c.out_length) << c.length;
    EXPECT_EQ(out[c.out_length - 1], c.flag) << c.length;
    if (c.length == 7) {
      // One pad byte of value 1, visible after deciphering without the flag.
      uint8_t raw[8];
      ASSERT_EQ(keystore_decrypt(raw, out, 8), 7);
    }
    // Bytes left on the stack by an earlier round could otherwise pass the comparison.
    std::memset(back, 0xee, sizeof back);
    ASSERT_EQ(keystore_decrypt(back, out, c.out_length), c.length) << c.length;
    EXPECT_EQ(std::memcmp(back, in, size_t(c.length)), 0) << c.length;
  }
  uint8_t out[300];
  // 256 bytes is the longest secret accepted.
  EXPECT_EQ(keystore_encrypt(out, in, 257), -1);
}

TEST_F(KeystoreTest, DecryptRefusesImpossibleLengthsAndBadPadding) {
  uint8_t in[300] = {}, out[300];
  // Decryption does not create a store, so without this one the refusals below would come from the
  // missing key and not from the lengths.
  ASSERT_EQ(keystore_create(nullptr), 0);
  // Input has to be whole blocks, alone or followed by one flag byte. Lengths 10 to 15 are
  // neither, and 264 and 265 hold more than 256 bytes of ciphertext.
  for (int n = 2; n <= 7; ++n) EXPECT_EQ(keystore_decrypt(out, in, 8 + n), -1) << n;
  EXPECT_EQ(keystore_decrypt(out, in, 264), -1);
  EXPECT_EQ(keystore_decrypt(out, in, 265), -1);
  EXPECT_EQ(keystore_decrypt(out, in, 0), -1);  // nothing, and padded: no pad byte

  // 9 bytes encipher to 16 + flag 0; the 16 bytes alone are taken as padded.
  uint8_t enc[24];
  ASSERT_EQ(keystore_encrypt(enc, reinterpret_cast<const uint8_t*>("nine byte"), 9), 17);
  EXPECT_EQ(keystore_decrypt(out, enc, 16), 9);
  EXPECT_EQ(std::memcmp(out, "nine byte", 9), 0);

  // 8 bytes encipher without padding: read as padded, their last byte is no
  // valid pad, and the output is cleared.
  ASSERT_EQ(keystore_encrypt(enc, reinterpret_cast<const uint8_t*>("8 bytes!"), 8), 9);
  // The filler makes the clearing of the output visible.
  std::memset(out, 0xee, 8);
  EXPECT_EQ(keystore_decrypt(out, enc, 8), -1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(KeystoreTest, BrokenStoresGiveTheirLoadStatus) {
  const std::string good = create_store();
  const auto lines = store_lines(good);
  const std::string rk = lines[0].second, rkh = lines[1].second;
  // Status 2 stands for an "rk" that is missing or is not 32 hex digits, and 3 for an "rkh" that
  // is missing, has the wrong length or does not match the key. Names are matched in either case,
  // blanks around names and values are dropped, and '#' starts a comment line.
  const struct {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"good", good, 0},
      {"lower-case hex", "rk=" + std::string(rk) + "\nrkh=" + rkh + "\n", 0},
      {"no rk", "rkh=" + rkh + "\n", 2},
      {"rk of 30 digits", "rk=" + rk.substr(0, 30) + "\nrkh=" + rkh + "\n", 2},
      {"rk of 34 digits", "rk=" + rk + "AB\nrkh=" + rkh + "\n", 2},
      {"rk of 15 digits", "rk=" + rk.substr(0, 15) + "\nrkh=" + rkh + "\n", 2},
      {"rk not hex", "rk=" + rk.substr(0, 20) + "zz" + rk.substr(22) + "\nrkh=" + rkh + "\n", 2},
      {"rk of 70 characters", "rk=" + rk + rk + "012345\nrkh=" + rkh + "\n", 2},
      {"no rkh", "rk=" + rk + "\n", 3},
      {"rkh of 18 digits", "rk=" + rk + "\nrkh=" + rkh + "00\n", 3},
      {"rkh of 14 digits", "rk=" + rk + "\nrkh=" + rkh.substr(0, 14) + "\n", 3},
      {"wrong rkh", "rk=" + rk + "\nrkh=" + std::string(16, '0') + "\n", 3},
      {"comment and blanks", "# key store\n  RK = " + rk + "  \nRKH=" + rkh + "\n", 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // The names in this text are lower-case already, so lowering all of it changes the hex digits
    // alone.
    if (std::string(c.what) == "lower-case hex")
      for (char& ch : text) ch = char(tolower(ch));
    write_file(store, text);
    // After a case with status 0 the key would stay loaded and hide the next file.
    keystore_test_reset();
    EXPECT_EQ(keystore_load(nullptr), c.status) << c.what;
  }
  write_file(store, "");
  keystore_test_reset();
  EXPECT_EQ(keystore_load(nullptr), 2) << "empty file";
}

TEST_F(KeystoreTest, FailedLoadsAreRetried) {
  const std::string good = create_store();
  write_file(store, good.substr(0, good.find("rkh=")));
  // There is no reset between this load and the next, so status 3 must not be remembered.
  EXPECT_EQ(keystore_load(nullptr), 3);
  write_file(store, good);
  EXPECT_EQ(keystore_load(nullptr), 0);
  // Once loaded, later changes of the file are not noticed.
  unlink(store.c_str());
  EXPECT_EQ(keystore_load(nullptr), 0);
}

TEST_F(KeystoreTest, StoreWithoutRkhIsNeitherUsedNorReplaced) {
  const std::string good = create_store();
  const std::string without = good.substr(0, good.find("rkh="));
  write_file(store, without);
  uint8_t out[16];
  // The "rk" here is well formed and may be the key of existing secrets. Writing a new one over it
  // would make them unreadable, so encryption fails and creation passes on the load status 3.
  EXPECT_EQ(keystore_encrypt(out, reinterpret_cast<const uint8_t*>("abc"), 3), -1);
  EXPECT_EQ(keystore_create(nullptr), 3);
  EXPECT_EQ(read_text(store), without);
}

TEST_F(KeystoreTest, DecryptionNeverCreatesAStore) {
  uint8_t in[9] = {}, out[16];
  // Nine bytes is a possible length, so the -1 comes from the absent store.
  EXPECT_EQ(keystore_decrypt(out, in, 9), -1);
  EXPECT_NE(access(store.c_str(), F_OK), 0);
}

TEST_F(KeystoreTest, UnusableFileIsReplacedByANewStore) {
  // Four digits are too short for "rk", which is load status 2. Unlike status 3, it lets
  // encryption write a new store.
  write_file(store, "rk=0123\n");
  uint8_t out[16], back[16];
  ASSERT_EQ(keystore_encrypt(out, reinterpret_cast<const uint8_t*>("abc"), 3), 9);
  // Reading the key back from the file proves that the stored key is the one that enciphered
  // "abc".
  keystore_test_reset();
  EXPECT_EQ(keystore_load(nullptr), 0);
  EXPECT_EQ(keystore_decrypt(back, out, 9), 3);
}

TEST_F(KeystoreTest, CreateKeepsTheKeyUnderNewInitialVectors) {
  const std::string first = create_store();
  uint8_t out[16], back[16];
  ASSERT_EQ(keystore_encrypt(out, reinterpret_cast<const uint8_t*>("kept"), 4), 9);
  ASSERT_EQ(keystore_create(nullptr), 0);
  const std::string second = read_text(store);
  // A fresh initial vector changes the whole "rk" value, its enciphered half included, while "rkh"
  // depends on the key and the check text alone.
  EXPECT_NE(first, second);
  EXPECT_EQ(store_lines(first)[1], store_lines(second)[1]);  // same rkh, same key
  keystore_test_reset();
  EXPECT_EQ(keystore_decrypt(back, out, 9), 4);
}

TEST_F(KeystoreTest, UnwritableDirectoryGivesMinusOne) {
  // Moving the directory away works for root too, who could still write to a directory without
  // write permission.
  const std::string away = dir + ".away";
  ASSERT_EQ(rename(dir.c_str(), away.c_str()), 0);
  uint8_t out[16];
  // Both results are held until the directory is back in place, since TearDown needs it.
  const int create = keystore_create(nullptr);
  const int encrypt = keystore_encrypt(out, reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_EQ(rename(away.c_str(), dir.c_str()), 0);
  EXPECT_EQ(create, -1);
  EXPECT_EQ(encrypt, -1);
}

TEST_F(KeystoreTest, PassPhraseAddsRkKrk) {
  const std::string text = create_store("correct horse");
  const auto lines = store_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "rk");
  EXPECT_EQ(lines[1].first, "rk_krk");
  EXPECT_EQ(lines[2].first, "rkh");
  EXPECT_EQ(keystore_load("correct horse"), 0);
  // A key that is already loaded would keep the wrong phrase from being tried.
  keystore_test_reset();
  // Status 3 means that the phrase led to a key that "rkh" does not match. The failure leaves
  // nothing loaded, so the next load needs no reset.
  EXPECT_EQ(keystore_load("wrong horse"), 3);
  EXPECT_EQ(keystore_load(""), 0);  // empty: the host key and "rk"

  // The pass-phrase key is the first 8 bytes of MD5(phrase || check text).
  uint8_t phrase_key[8];
  keystore_phrase_key(phrase_key, "correct horse");
  md5_context ctx;
  md5_init(&ctx);
  // 13 is the length of the phrase without its NUL. The 37 below has to change along with the
  // check text.
  md5_update(&ctx, "correct horse", 13);
  md5_update(&ctx, keystore_test_check_text(), 37);
  uint8_t d[16];
  md5_final(d, &ctx);
  EXPECT_EQ(hex(phrase_key, 8), hex(d, 8));
}

TEST_F(KeystoreTest, HostKeyFollowsTheHostId) {
  create_store();
  EXPECT_EQ(keystore_load(nullptr), 0);

  keystore_test_reset();
  // The id differs from the fixture's in its lowest bit, which is enough to give a host key that
  // no longer recovers the master key.
  write_id(hostid, 0x12345679);
  EXPECT_EQ(keystore_load(nullptr), 3) << "another host";

  keystore_test_reset();
  unlink(hostid.c_str());
  EXPECT_EQ(keystore_load(nullptr), 3) << "no host id";
  // Without a host id, the filler bytes are the key, and a store made so
  // works on its own.
  uint8_t filler_key[8];
  keystore_test_host_key(filler_key);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(filler_key[i], filler_key[0]);
  unlink(store.c_str());
  create_store();
  EXPECT_EQ(keystore_load(nullptr), 0);
}

// The host key step against libcrypto: "%08X" of the id, h = h*31 + c, "%08X"
// of h, DES string-to-key, then ECB-decipher each block of the hex text.
TEST_F(KeystoreTest, HostKeyDerivation) {
  const int32_t id = 0x0badf00d;
  write_id(hostid, id);
  char text[9];
  // This id has a leading zero digit, so the text is "0BADF00D"; leaving out the zero would give
  // another hash.
  snprintf(text, sizeof text, "%08X", uint32_t(id));
  uint32_t h = 0;
  // The hash is meant to wrap modulo 2^32, hence the unsigned type.
  for (const char* p = text; *p; ++p) h = h * 31 + uint8_t(*p);
  snprintf(text, sizeof text, "%08X", h);
  DES_cblock k;
  DES_string_to_key(text, &k);
  DES_key_schedule ks;
  // The unchecked call takes the key without testing its parity or looking for weak keys.
  DES_set_key_unchecked(&k, &ks);
  const char* blocks = "00112233445566778899AABBCCDDEEFF";
  DES_cblock in[2] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                      {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
  DES_cblock expect[2];
  DES_ecb_encrypt(&in[0], &expect[0], &ks, DES_DECRYPT);
  DES_ecb_encrypt(&in[1], &expect[1], &ks, DES_DECRYPT);

  uint8_t out[20];
  std::memset(out, 0x77, sizeof out);
  // 32 hex digits make 16 bytes, and one zero byte is written after them. The caller's buffer
  // therefore needs room for 17, and the filler in out[17] shows that writing stops there.
  keystore_host_key(out, blocks);
  EXPECT_EQ(std::memcmp(out, expect, 16), 0);
  EXPECT_EQ(out[16], 0);
  EXPECT_EQ(out[17], 0x77);

  // Not whole blocks: the message, and out untouched.
  LogCapture cap;
  std::memset(out, 0x77, sizeof out);
  // Ten digits are 5 bytes, less than one DES block.
  keystore_host_key(out, "0011223344");
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"401 Internal error: stored key not 16*n hex digits long"});
  for (uint8_t b : out) EXPECT_EQ(b, 0x77);

  // No host id: out untouched, nothing logged.
  unlink(hostid.c_str());
  cap.clear();
  keystore_host_key(out, blocks);
  for (uint8_t b : out) EXPECT_EQ(b, 0x77);
  EXPECT_TRUE(cap.texts().empty());
}

TEST(KeyText, ConvertersTable) {
  // Text is read as hex when "0x" or "0X" is followed by an even number of hex digits. Otherwise,
  // as with the three digits of "0xABC", its characters are copied as they are. Either way the
  // result is cut to size, or filled with zeros up to it.
  const struct {
    const char* text;
    int size;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0xAbCd", 8, {0xab, 0xcd}},       {"0XabCD", 8, {0xab, 0xcd}},
      {"0xZZ", 8, {'0', 'x', 'Z', 'Z'}}, {"0x", 8, {}},
      {"abc", 8, {'a', 'b', 'c'}},       {"0xABC", 8, {'0', 'x', 'A', 'B', 'C'}},
      {"0x0102030405", 2, {0x01, 0x02}}, {"longer than size", 4, {'l', 'o', 'n', 'g'}},
  };
  for (const auto& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xee, sizeof out);
    const int n = key_text_to_bytes(out, c.text, c.size);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    for (int i = n; i < c.size; ++i) EXPECT_EQ(out[i], 0) << c.text << " byte " << i;
    // The byte just past size must keep its filler.
    EXPECT_EQ(out[c.size], 0xee) << c.text;
  }

  uint8_t out[4] = {9, 9, 9, 9};
  // Here the prefix is optional, and the return value counts the bytes converted.
  EXPECT_EQ(key_hex_to_bytes(out, "0xa1B2", 4), 2);
  EXPECT_EQ(out[0], 0xa1);
  EXPECT_EQ(out[1], 0xb2);
  EXPECT_EQ(out[2], 9);  // not cleared
  EXPECT_EQ(key_hex_to_bytes(out, "c3d4e5", 2), 2);
  // "c3" converts and "x4" does not, so conversion stops after one byte.
  EXPECT_EQ(key_hex_to_bytes(out, "c3x4", 4), 1);

  char hexout[9];
  const uint8_t b[4] = {0x0a, 0xff, 0x00, 0x5c};
  EXPECT_STREQ(key_bytes_to_hex(hexout, b, 4), "0AFF005C");
}

TEST(KeyText, StringToKey) {
  uint8_t ours[8];
  DES_cblock theirs;
  // Up to 8 characters, string2key must agree with OpenSSL's string-to-key function.
  for (const char* text : {"", "a", "8charsXY"}) {
    EXPECT_EQ(string2key(text, ours), 0);
    DES_string_to_key(text, &theirs);
    EXPECT_EQ(std::memcmp(ours, theirs, 8), 0) << text;
  }
  // Longer texts take the digest path, with odd parity.
  uint8_t a[8], b[8];
  // The two texts differ in the ninth character alone, so a converter that dropped everything
  // after the eighth would give equal keys.
  string2key("nine char", a);
  string2key("nine chaR", b);
  EXPECT_NE(std::memcmp(a, b, 8), 0);
  for (uint8_t x : a) EXPECT_EQ(__builtin_popcount(x) % 2, 1);
}

TEST_F(KeystoreTest, RandomSecretsRoundTrip) {
  uint8_t out[264], back[264];
  EXPECT_EQ(keystore_random_secret(out, 257), -1);
  // 21 random bytes are padded to 24, and the flag makes 25.
  const int n = keystore_random_secret(out, 21);
  ASSERT_EQ(n, 25);
  EXPECT_EQ(keystore_decrypt(back, out, n), 21);
}

// Many processes finding no store at once end up with one master key:
// every one of them can decipher what the others enciphered.
TEST_F(KeystoreTest, ConcurrentCreatorsAgreeOnOneKey) {
  constexpr int kChildren = 6;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kChildren; ++i) {
    // SetUp left no key in memory and no store on disk, so the children all start without one and
    // race to create it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint8_t msg[9];
      // A pipe write this small is atomic, so messages from different children cannot mix.
      const bool ok = keystore_encrypt(msg, reinterpret_cast<const uint8_t*>("same key"), 8) == 9 &&
                      write(fds[1], msg, sizeof msg) == ssize_t(sizeof msg);
      // _exit ends the child at once, without running the rest of the tests or the parent's exit
      // handlers.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // With this end closed and the children gone, a missing message makes read return 0 instead of
  // waiting forever.
  close(fds[1]);
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  keystore_test_reset();
  // Messages come in no fixed order, but they are all alike. The 6 * 9 = 54 bytes fit in the pipe,
  // so the children could finish before this reading began.
  for (int i = 0; i < kChildren; ++i) {
    uint8_t msg[9], back[16];
    ASSERT_EQ(read(fds[0], msg, sizeof msg), ssize_t(sizeof msg));
    ASSERT_EQ(keystore_decrypt(back, msg, 9), 8) << "child " << i;
    // An unpadded message has no pad to check, so the length 8 alone would not reveal a different
    // key; the text does.
    EXPECT_EQ(std::memcmp(back, "same key", 8), 0);
  }
  close(fds[0]);
}

TEST_F(KeystoreTest, NothingSecretIsLogged) {
  LogCapture cap;
  uint8_t out[32], back[32];
  ASSERT_EQ(keystore_encrypt(out, reinterpret_cast<const uint8_t*>("a secret"), 8), 9);
  keystore_test_reset();
  ASSERT_EQ(keystore_decrypt(back, out, 9), 8);
  // The capture also covers a failing load: the status is returned and no message is written.
  write_file(store, "rk=00\n");
  keystore_test_reset();
  EXPECT_EQ(keystore_load(nullptr), 2);
  EXPECT_TRUE(cap.texts().empty()) << cap.dump();
}

}  // namespace
