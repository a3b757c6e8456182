/*
 * Checks DES encryption against fixed answer tables, algebraic properties of the cipher and
 * libcrypto. The table tests go through encipher(), which turns hex into bytes, expands the key,
 * enciphers one block and returns hex, so that a mismatch prints as two readable strings. A key
 * schedule has to be filled by des_key_setup before des_block_crypt or des_buffer_crypt reads it.
 * Tests that need several blocks, untouched guard bytes or the schedule itself call those
 * functions directly. The random tests use constant seeds, so a failing pair comes back on the
 * next run.
 */
#include "auth/des.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "auth/ossl_des.h"

namespace {

// text has to hold 16 hex digits. Each pair is copied into its own string because stoi would
// otherwise read on into the following digits; "4E" gives 78. A pair that does not start with a
// hex digit makes stoi throw, which fails the test.
void from_hex(const char* text, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
}

// High half of each byte first, in upper case. The case matters, since results are compared as
// strings with the upper-case tables.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string encipher(const char* key_hex, const char* plain_hex) {
  uint8_t key[8], block[8];
  from_hex(key_hex, key);
  from_hex(plain_hex, block);
  des_key_schedule ks;
  des_key_setup(key, &ks);
  // Input and output are the same buffer, so each call also relies on des_block_crypt working in
  // place.
  des_block_crypt(block, block, &ks);
  return to_hex(block, 8);
}

// Bits count from the left, so bit 0 is the top bit of the first byte. Bit 10 falls in byte 10 / 8
// = 1 as 0x80 >> 2 = 0x20 and gives "0020000000000000".
std::string unit_block(int bit) {
  uint8_t b[8] = {};
  b[bit / 8] = uint8_t(0x80 >> (bit % 8));
  return to_hex(b, 8);
}

// Known-answer tables of NIST SP 800-17 (MOVS), Appendix A.  All of them are
// in the encrypt direction.

// Variable plaintext: key 0101010101010101, plaintext with bit i alone set.
const char* const kVariablePlaintext[64] = {
    "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F", "20B9E767B2FB1456",
    "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260", "D9031B0271BD5A0A", "424250B37C3DD951",
    "B8061B7ECD9A21E5", "F15D0F286B65BD28", "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E",
    "F356834379D165CD", "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
    "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72", "750D079407521363",
    "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852", "D106FF0BED5255D7", "E1652C6B138C64A5",
    "E428581186EC8F46", "AEB5F5EDE22D1A36", "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F",
    "FA0752B07D9C4AB8", "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
    "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E", "8B54536F2F3E64A8",
    "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C", "1029D55E880EC2D0", "5D86CB23639DBEA9",
    "1D1CA853AE7C0C5F", "CE332329248F3228", "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23",
    "DD7C0BBD61FAFD54", "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
    "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6"};

// Variable key: plaintext 0, key with one of the 56 key bits alone set
// (parity bits 1 elsewhere, so the key bytes read 01).
const char* const kVariableKey[56] = {
    "95A8D72813DAA94D", "0EEC1487DD8C26D5", "7AD16FFB79C45926", "D3746294CA6A6CF3", "809F5F873C1FD761",
    "C02FAFFEC989D1FC", "4615AA1D33E72F10", "2055123350C00858", "DF3B99D6577397C8", "31FE17369B5288C9",
    "DFDD3CC64DAE1642", "178C83CE2B399D94", "50F636324A9B7F80", "A8468EE3BC18F06D", "A2DC9E92FD3CDE92",
    "CAC09F797D031287", "90BA680B22AEB525", "CE7A24F350E280B6", "882BFF0AA01A0B87", "25610288924511C2",
    "C71516C29C75D170", "5199C29A52C9F059", "C22F0A294A71F29F", "EE371483714C02EA", "A81FBD448F9E522F",
    "4F644C92E192DFED", "1AFA9A66A6DF92AE", "B3C1CC715CB879D8", "19D032E64AB0BD8B", "3CFAA7A7DC8720DC",
    "B7265F7F447AC6F3", "9DB73B3C0D163F54", "8181B65BABF4A975", "93C9B64042EAA240", "5570530829705592",
    "8638809E878787A0", "41B9A79AF79AC208", "7A9BE42F2009A892", "29038D56BA6D2745", "5495C6ABF1E5DF51",
    "AE13DBD561488933", "024D1FFA8904E389", "D1399712F99BF02E", "14C1D7C1CFFEC79E", "1DE5279DAE3BED6F",
    "E941A33F85501303", "DA99DBBC9A03F379", "B7FC92F91D8E92E9", "AE8E5CAA3CA04E85", "9CC62DF43B6EED74",
    "D863DBB5C59A91A0", "A1AB2190545B91D7", "0875041E64C570F7", "5A594528BEBEF1CC", "FCDB3291DE21F0C0",
    "869EFD7F9F265A09"};

// One row of a known-answer table: three blocks of 16 hex digits. cipher has to be upper case, as
// to_hex writes it; key and plain may use either case.
struct kat {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Permutation operation: plaintext 0.
const kat kPermutationOperation[32] = {
    {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
    {"1007103489988020", "0000000000000000", "0C0CC00C83EA48FD"},
    {"10071034C8980120", "0000000000000000", "83BC8EF3A6570183"},
    {"1046103489988020", "0000000000000000", "DF725DCAD94EA2E9"},
    {"1086911519190101", "0000000000000000", "E652B53B550BE8B0"},
    {"1086911519580101", "0000000000000000", "AF527120C485CBB0"},
    {"5107B01519580101", "0000000000000000", "0F04CE393DB926D5"},
    {"1007B01519190101", "0000000000000000", "C9F00FFC74079067"},
    {"3107915498080101", "0000000000000000", "7CFD82A593252B4E"},
    {"3107919498080101", "0000000000000000", "CB49A2F9E91363E3"},
    {"10079115B9080140", "0000000000000000", "00B588BE70D23F56"},
    {"3107911598080140", "0000000000000000", "406A9A6AB43399AE"},
    {"1007D01589980101", "0000000000000000", "6CB773611DCA9ADA"},
    {"9107911589980101", "0000000000000000", "67FD21C17DBB5D70"},
    {"9107D01589190101", "0000000000000000", "9592CB4110430787"},
    {"1007D01598980120", "0000000000000000", "A6B7FF68A318DDD3"},
    {"1007940498190101", "0000000000000000", "4D102196C914CA16"},
    {"0107910491190401", "0000000000000000", "2DFA9F4573594965"},
    {"0107910491190101", "0000000000000000", "B46604816C0E0774"},
    {"0107940491190401", "0000000000000000", "6E7E6221A4F34E87"},
    {"19079210981A0101", "0000000000000000", "AA85E74643233199"},
    {"1007911998190801", "0000000000000000", "2E5A19DB4D1962D6"},
    {"10079119981A0801", "0000000000000000", "23A866A809D30894"},
    {"1007921098190101", "0000000000000000", "D812D961F017D320"},
    {"100791159819010B", "0000000000000000", "055605816E58608F"},
    {"1004801598190101", "0000000000000000", "ABD88E8B1B7716F1"},
    {"1004801598190102", "0000000000000000", "537AC95BE69DA1E1"},
    {"1004801598190108", "0000000000000000", "AED0F6AE3C25CDD8"},
    {"1002911598100104", "0000000000000000", "B3E35A5EE53E7B8D"},
    {"1002911598190104", "0000000000000000", "61C79C71921A2EF8"},
    {"1002911598100201", "0000000000000000", "E2F5728F0995013C"},
    {"1002911698100101", "0000000000000000", "1AEAC39A61F0A464"},
};

// Here key and plaintext both change from row to row, while the table above holds the plaintext at
// zero.
const kat kSubstitutionTable[19] = {
    {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "7A389D10354BD271"},
    {"07A1133E4A0B2686", "0248D43806F67172", "868EBB51CAB4599A"},
    {"3849674C2602319E", "51454B582DDF440A", "7178876E01F19B2A"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "AF37FB421F8C4095"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "86A560F10EC6D85B"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "0CD3DA020021DC09"},
    {"43297FAD38E373FE", "762514B829BF486A", "EA676B2CB7DB2B7A"},
    {"07A7137045DA2A16", "3BDD119049372802", "DFD64A815CAF1A0F"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "5C513C9C4886C088"},
    {"37D06BB516CB7546", "164D5E404F275232", "0A2AEEAE3FF4AB77"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "EF1BF03E5DFA575A"},
    {"584023641ABA6176", "004BD6EF09176062", "88BF0DB6D70DEE56"},
    {"025816164629B007", "480D39006EE762F2", "A1F9915541020B56"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "6FBF1CAFCFFD0556"},
    {"4FB05E1515AB73A7", "072D43A077075292", "2F22E49BAB7CA1AC"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "5A6B612CC26CCE4A"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "5F4C038ED12B2E41"},
    {"1C587F1C13924FEF", "305532286D6F295A", "63FAC0D034D9F793"},
};

TEST(DesKnownAnswers, VariablePlaintext) {
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(encipher("0101010101010101", unit_block(i).c_str()), kVariablePlaintext[i]) << "bit " << i;
}

// Enciphering the variable-plaintext answers gives back the unit blocks.
TEST(DesKnownAnswers, InversePermutation) {
  // This needs no decrypt function. The key bytes 01 carry only parity bits, so the 56 effective
  // key bits are zero, all round keys are equal and a second encryption undoes the first. For bit
  // 0, 95F8A5E5DD31D900 goes back to 8000000000000000.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(encipher("0101010101010101", kVariablePlaintext[i]), unit_block(i)) << "bit " << i;
}

TEST(DesKnownAnswers, VariableKey) {
  int n = 0;
  // The table runs byte by byte with seven entries for each. bit stops at 6 because the lowest bit
  // of a DES key byte is parity and would not change the result.
  for (int byte = 0; byte < 8; ++byte)
    for (int bit = 0; bit < 7; ++bit, ++n) {
      uint8_t key[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      // Replaces the 01 instead of adding to it. Byte 2 with bit 3 becomes 0x10, which makes the
      // key 0101100101010101 and the table index n = 2 * 7 + 3 = 17.
      key[byte] = uint8_t(0x80 >> bit);
      EXPECT_EQ(encipher(to_hex(key, 8).c_str(), "0000000000000000"), kVariableKey[n]) << to_hex(key, 8);
    }
  // Ties the loop bounds to the table: 8 bytes of 7 bits have to use exactly its 56 entries.
  EXPECT_EQ(n, 56);
}

TEST(DesKnownAnswers, PermutationOperation) {
  for (const auto& k : kPermutationOperation) EXPECT_EQ(encipher(k.key, k.plain), k.cipher) << k.key;
}

TEST(DesKnownAnswers, SubstitutionTable) {
  for (const auto& k : kSubstitutionTable) EXPECT_EQ(encipher(k.key, k.plain), k.cipher) << k.key;
}

TEST(DesKnownAnswers, Fips81EcbExample) {
  uint8_t key[8];
  from_hex("0123456789ABCDEF", key);
  des_key_schedule ks;
  des_key_setup(key, &ks);
  const char plain[] = "Now is the time for all ";
  uint8_t out[24];
  // The text is 24 characters, three whole blocks; the array's closing NUL is the 25th byte and
  // stays out. Each block is enciphered by itself, with no chaining from the one before.
  des_buffer_crypt(out, reinterpret_cast<const uint8_t*>(plain), 24, &ks);
  EXPECT_EQ(to_hex(out, 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
}

TEST(Des, ParityBitsAreIgnored) {
  EXPECT_EQ(encipher("0123456789ABCDEF", "4EF5002BC94295D4"), "3FA40E8A984D4815");
  // Each key byte differs from the one above in its lowest bit alone, 01 against 00, 23 against 22
  // and so on, so the 56 effective bits are the same.
  EXPECT_EQ(encipher("0022446688AACCEE", "4EF5002BC94295D4"), "3FA40E8A984D4815");
  uint8_t a[8], b[8];
  from_hex("0123456789ABCDEF", a);
  from_hex("0022446688AACCEE", b);
  des_key_schedule ka, kb;
  des_key_setup(a, &ka);
  des_key_setup(b, &kb);
  // Equal ciphertexts could hide a difference inside the schedule, so the structures are compared
  // as raw bytes. This also requires des_key_setup to leave no byte of the structure unset,
  // padding included; otherwise the test could fail on leftover stack contents.
  EXPECT_EQ(std::memcmp(&ka, &kb, sizeof ka), 0);
}

TEST(Des, BufferCryptTouchesWholeBlocksOnly) {
  uint8_t key[8];
  from_hex("0123456789ABCDEF", key);
  des_key_schedule ks;
  des_key_setup(key, &ks);
  // One whole block, "Now is t", and a tail of 7 bytes. The tail values differ from the 0xaa fill,
  // so a tail copied to the output would show.
  const uint8_t in[15] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't', 1, 2, 3, 4, 5, 6, 7};

  uint8_t out[16];
  std::memset(out, 0xaa, sizeof out);
  // 7 bytes hold no whole block, so the call must write nothing at all.
  des_buffer_crypt(out, in, 7, &ks);
  for (uint8_t b : out) EXPECT_EQ(b, 0xaa);

  // 15 / 8 = 1 block is enciphered. The last 7 input bytes are neither padded nor copied, which
  // leaves out[8] to out[15] at the fill value.
  des_buffer_crypt(out, in, 15, &ks);
  EXPECT_EQ(to_hex(out, 8), "3FA40E8A984D4815");
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out[i], 0xaa) << i;
}

TEST(Des, InPlaceEncryption) {
  uint8_t key[8];
  from_hex("0123456789ABCDEF", key);
  des_key_schedule ks;
  des_key_setup(key, &ks);
  uint8_t buf[24];
  std::memcpy(buf, "Now is the time for all ", 24);
  // Must give the same 24 bytes as the example with separate buffers, so a block has to be read
  // completely before its result is stored over it.
  des_buffer_crypt(buf, buf, 24, &ks);
  EXPECT_EQ(to_hex(buf, 24), "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53");
}

TEST(Des, WeakKeysAreInvolutions) {
  // With these four keys each half of the permuted key is all zeros or all ones. Rotating the
  // halves changes nothing, the 16 round keys come out equal, and enciphering twice returns the
  // plaintext.
  const char* weak[] = {"0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E"};
  for (const char* k : weak) {
    const std::string once = encipher(k, "0123456789ABCDEF");
    EXPECT_EQ(encipher(k, once.c_str()), "0123456789ABCDEF") << k;
  }
}

// E(~k, ~p) = ~E(k, p).
TEST(Des, ComplementationProperty) {
  // The property holds because complementing both the data and the round key cancels in the XOR
  // ahead of the S-boxes. It therefore checks the key path and the data path together, without any
  // outside answer.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 200; ++i) {
    uint8_t key[8], plain[8], nkey[8], nplain[8], c[8], nc[8];
    for (int j = 0; j < 8; ++j) {
      key[j] = uint8_t(rng());
      plain[j] = uint8_t(rng());
      // ~ works on a promoted int; the cast keeps the low eight bits, so 0x2A becomes 0xD5.
      nkey[j] = uint8_t(~key[j]);
      nplain[j] = uint8_t(~plain[j]);
    }
    des_key_schedule ks, nks;
    des_key_setup(key, &ks);
    des_key_setup(nkey, &nks);
    des_block_crypt(c, plain, &ks);
    des_block_crypt(nc, nplain, &nks);
    // Without the cast the comparison would fail even for correct output: for c[j] = 0x0F, ~c[j]
    // is the int -16, while nc[j] is 240.
    for (int j = 0; j < 8; ++j) ASSERT_EQ(uint8_t(~c[j]), nc[j]);
  }
}

TEST(Des, AgreesWithLibcryptoOnRandomPairs) {
  std::mt19937_64 rng(20240601);
  int mismatches = 0;
  for (int i = 0; i < 100000; ++i) {
    // k is drawn before p, so the sequence of pairs is fixed by the seed. Both ciphers get the
    // same bytes, so the host's byte order plays no part in the comparison.
    uint64_t k = rng(), p = rng();
    uint8_t key[8], plain[8], ours[8];
    std::memcpy(key, &k, 8);
    std::memcpy(plain, &p, 8);
    des_key_schedule ks;
    des_key_setup(key, &ks);
    des_block_crypt(ours, plain, &ks);

    DES_cblock ck, cin, cout;
    std::memcpy(ck, key, 8);
    std::memcpy(cin, plain, 8);
    DES_key_schedule oks;
    // Random keys seldom have correct parity in all eight bytes. The unchecked call takes them as
    // they are, where the checking one would refuse them.
    DES_set_key_unchecked(&ck, &oks);
    DES_ecb_encrypt(&cin, &cout, &oks, DES_ENCRYPT);
    // The count goes up only when the blocks differ, because && skips the right side otherwise.
    // The first five pairs are printed and later ones are only counted: 7 mismatches give 5
    // messages and a final 7.
    if (std::memcmp(ours, cout, 8) != 0 && ++mismatches <= 5)
      ADD_FAILURE() << "key " << to_hex(key, 8) << " plain " << to_hex(plain, 8);
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
