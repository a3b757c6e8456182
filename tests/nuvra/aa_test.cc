// The associative array against the cases of its contract and, over long
// random runs, against std::map as a model.  Expected hashes come from an
// independent model of the hash (Python, over the published CRC-16-CCITT
// table).
#include "nuvra/nuvraui/aa.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bucket count a power of two within bounds, every entry in the bucket its
// hash selects, the count right and the limits those of the bucket count.
void expect_sound(const aa_table* t) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(t->ListSize, AA_MIN_BUCKETS);
  ASSERT_LE(t->ListSize, AA_MAX_BUCKETS);
  // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64.
  ASSERT_EQ(t->ListSize & (t->ListSize - 1), 0);
  long n = 0;
  for (long b = 0; b < t->ListSize; ++b)
    for (const aa_entry* e = t->buckets[b]; e; e = e->next, ++n) {
      // A caseless table stores the key as first put but hashes it in upper case, so the key is
      // folded before the hash is worked out again.
      const std::string key = (t->flags & AA_CASELESS) ? upper(e->key) : e->key;
      ASSERT_EQ(e->Hash, aaHash(key.c_str())) << e->key;
      ASSERT_EQ(e->Hash & (t->ListSize - 1), b) << e->key;
    }
  EXPECT_EQ(n, t->count);
  // With 128 buckets the table grows at 256 entries and shrinks at 64. A limit of 0 marks the end
  // of the range, where no further step is possible.
  EXPECT_EQ(t->grow_limit, t->ListSize >= AA_MAX_BUCKETS ? 0 : 2 * t->ListSize);
  EXPECT_EQ(t->shrink_limit, t->ListSize <= AA_MIN_BUCKETS ? 0 : t->ListSize / 2);
}

// Collects the keys of one whole iteration and fails on a repeated one. Reading on until aaNext
// gives null also ends the iteration, which the table needs before it can resize again.
std::set<std::string> iterate(aa_table* t) {
  std::set<std::string> keys;
  if (!aaFirst(t, nullptr)) return keys;
  const char* value = nullptr;
  while (const char* key = aaNext(t, &value))
    EXPECT_TRUE(keys.insert(key).second) << "visited twice: " << key;
  return keys;
}

// The empty key shows the value the hash starts from. "a" and "A" differ, so aaHash itself does
// not fold case, and the last key covers bytes above 0x7f.
TEST(AaTest, HashMatchesTheModel) {
  const struct {
    const char* key;
    uint16_t hash;
  } cases[] = {{"", 0xffff},
               {"a", 0x6288},
               {"A", 0x46ea},
               {"<!--parm username-->", 0x36f6},
               {"<!--org greeting1-->", 0x682b},
               {"Key", 0x0ef9},
               {"KEY", 0x665b},
               {"\xff\x80", 0x8f78}};
  for (const auto& c : cases) EXPECT_EQ(aaHash(c.key), c.hash) << c.key;
}

// aaPut answers 0 for a new key and 1 for one already there. The 1 also comes back under
// AA_NO_REPLACE, so it does not tell whether the value was changed.
TEST(AaTest, PutTwiceReplacesUnlessForbidden) {
  aa_table* t = aaCreate(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(aaPut(t, "k", "one", AA_KEY_COPY | AA_VAL_COPY), 0);
  EXPECT_EQ(aaPut(t, "k", "two", AA_KEY_COPY | AA_VAL_COPY), 1);
  EXPECT_STREQ(aaGet(t, "k"), "two");
  EXPECT_EQ(aaPut(t, "k", "three", AA_KEY_COPY | AA_VAL_COPY | AA_NO_REPLACE), 1);
  EXPECT_STREQ(aaGet(t, "k"), "two");
  EXPECT_EQ(aaGet(t, "K"), nullptr) << "case-sensitive";
  EXPECT_EQ(t->count, 1);
  aaDestroy(t);
}

TEST(AaTest, MissingSpecifiersAreRefusedOnStandardError) {
  aa_table* t = aaCreate(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(aaPut(t, "k", "v", AA_VAL_COPY), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "aaPut: No AA_KEY specifier, key = k\n");
  // Reading the captured text ends the capture, so the second message needs a new one.
  testing::internal::CaptureStderr();
  EXPECT_EQ(aaPut(t, "k", "v", AA_KEY_COPY), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "aaPut: No AA_VAL specifier, key = k\n");
  EXPECT_EQ(t->count, 0);
  aaDestroy(t);
}

TEST(AaTest, CaselessKeysAreOneEntry) {
  aa_table* caseless = aaCreate(AA_CASELESS);
  aa_table* exact = aaCreate(0);
  for (aa_table* t : {caseless, exact}) {
    EXPECT_EQ(aaPut(t, "Key", "1", AA_KEY_COPY | AA_VAL_COPY), 0);
    // The result is not checked here because it differs: the caseless table finds the key present,
    // the exact one adds a second entry.
    aaPut(t, "KEY", "2", AA_KEY_COPY | AA_VAL_COPY);
  }
  EXPECT_EQ(caseless->count, 1);
  EXPECT_STREQ(aaGet(caseless, "kEy"), "2");
  EXPECT_EQ(iterate(caseless), std::set<std::string>{"Key"}) << "the stored key stays as first put";
  EXPECT_EQ(exact->count, 2);
  EXPECT_STREQ(aaGet(exact, "Key"), "1");
  EXPECT_STREQ(aaGet(exact, "KEY"), "2");
  aaDestroy(caseless);
  aaDestroy(exact);
}

TEST(AaTest, GrowsAtTwiceTheBucketsAndShrinksAtHalf) {
  aa_table* t = aaCreate(0);
  // 127 entries stay one below the limit of 2 * 64, so the next put is the one that doubles the
  // buckets.
  for (int i = 0; i < 127; ++i) aaPut(t, std::to_string(i).c_str(), "v", AA_KEY_COPY | AA_VAL_COPY);
  EXPECT_EQ(t->ListSize, 64);
  aaPut(t, "127", "v", AA_KEY_COPY | AA_VAL_COPY);
  EXPECT_EQ(t->ListSize, 128);
  expect_sound(t);
  for (int i = 0; i < 128; ++i) EXPECT_STREQ(aaGet(t, std::to_string(i).c_str()), "v") << i;
  // Deleting 63 of 128 leaves 65, one above the shrink limit of 128 / 2; the next deletion reaches
  // it.
  for (int i = 0; i < 63; ++i) EXPECT_EQ(aaDelete(t, std::to_string(i).c_str()), 0);
  EXPECT_EQ(t->ListSize, 128) << "65 entries left";
  EXPECT_EQ(aaDelete(t, "63"), 0);
  EXPECT_EQ(t->ListSize, 64) << "64 entries: half of 128 buckets";
  expect_sound(t);
  EXPECT_EQ(aaDelete(t, "63"), -1);
  aaDestroy(t);
}

TEST(AaTest, KeptTextsAreTheCallersOwn) {
  aa_table* t = aaCreate(0);
  char key[] = "name";
  char value[] = "value";
  EXPECT_EQ(aaPut(t, key, value, AA_KEY_KEEP | AA_VAL_KEEP), 0);
  // EXPECT_EQ on char pointers compares addresses, so this proves that the table holds the
  // caller's array and not a copy.
  EXPECT_EQ(aaGet(t, "name"), value);
  EXPECT_EQ(aaFirst(t, nullptr), key);
  value[0] = 'V';
  EXPECT_STREQ(aaGet(t, "name"), "Value");
  // Replacing swaps the value only. The entry keeps the caller's key despite AA_KEY_COPY, and the
  // old value is left alone because it was never the table's to free.
  EXPECT_EQ(aaPut(t, "name", "copied", AA_KEY_COPY | AA_VAL_COPY), 1);
  EXPECT_NE(aaGet(t, "name"), value);
  EXPECT_STREQ(aaGet(t, "name"), "copied");
  aaDestroy(t);  // frees the copied value, not the caller's key
}

TEST(AaTest, IterationStartsAtAKeyAndHoldsOffResizing) {
  aa_table* t = aaCreate(0);
  for (int i = 0; i < 100; ++i) aaPut(t, ("k" + std::to_string(i)).c_str(), "v", AA_KEY_COPY | AA_VAL_COPY);
  EXPECT_EQ(aaFirst(t, "absent"), nullptr);
  // aaFirst sets the position without using up the entry, so the following aaNext returns the same
  // key.
  EXPECT_STREQ(aaFirst(t, "k42"), "k42");
  const char* value = nullptr;
  EXPECT_STREQ(aaNext(t, &value), "k42");
  EXPECT_STREQ(value, "v");

  // A new iteration: 100 more entries would grow the table, but not now;
  // deleting the entry about to be visited moves the iteration on.
  ASSERT_NE(aaFirst(t, nullptr), nullptr);
  // The key is copied because the deletion below frees the table's own text. Calling aaFirst again
  // merely restarts the iteration.
  const std::string first = aaFirst(t, nullptr);
  for (int i = 100; i < 200; ++i) aaPut(t, ("k" + std::to_string(i)).c_str(), "v", AA_KEY_COPY | AA_VAL_COPY);
  // 200 entries are well over the limit of 128, yet the running iteration holds the bucket count.
  EXPECT_EQ(t->ListSize, 64);
  EXPECT_EQ(aaDelete(t, first.c_str()), 0);
  std::set<std::string> seen;
  while (const char* key = aaNext(t, nullptr)) seen.insert(key);
  // Only the first hundred keys are checked: whether a key added during an iteration is visited
  // depends on its bucket.
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(seen.count(key), key == first ? 0u : 1u) << key;
  }
  // Once the iteration has ended the next insertion grows the table.
  aaPut(t, "one more", "v", AA_KEY_COPY | AA_VAL_COPY);
  // 200 entries lie between 128 and 256, so a single doubling is enough.
  EXPECT_EQ(t->ListSize, 128);
  expect_sound(t);
  aaDestroy(t);
}

// Long random runs of puts, gets, deletes and whole iterations against
// std::map, in both key modes, growing to thousands of entries and
// shrinking back.
TEST(AaTest, RandomRunsAgreeWithAMap) {
  for (const int flags : {0, AA_CASELESS}) {
    // A fixed seed for each mode makes a failing run repeatable.
    std::mt19937 rng(1234 + flags);
    aa_table* t = aaCreate(flags);
    std::map<std::string, std::string> model;  // key as the table compares it
    auto model_key = [&](const std::string& k) { return flags ? upper(k) : k; };
    // Either case of the first letter gives up to 12000 distinct keys in the exact table and 6000
    // in the caseless one, where the two spellings meet in one entry.
    auto random_key = [&](int range) {
      std::string k = "k" + std::to_string(rng() % range);
      if (rng() % 2) k[0] = 'K';
      return k;
    };
    for (int round = 0; round < 6; ++round) {
      const bool growing = round % 2 == 0;
      for (int op = 0; op < 20000; ++op) {
        const std::string key = random_key(6000);
        const unsigned what = rng() % 10;
        // A growing round makes 60% puts, 20% deletes and 20% gets; the other rounds swap the
        // shares of puts and deletes.
        if (what < (growing ? 6u : 2u)) {
          const std::string value = std::to_string(rng());
          const bool keep = rng() % 4 == 0;
          const int rc =
              aaPut(t, key.c_str(), value.c_str(), AA_KEY_COPY | AA_VAL_COPY | (keep ? AA_NO_REPLACE : 0));
          // The model is looked up before it is changed, since the expected result depends on
          // whether the key was there. A kept value still answers 1 but must leave the model as it
          // is.
          const auto it = model.find(model_key(key));
          ASSERT_EQ(rc, it == model.end() ? 0 : 1) << key;
          if (it == model.end())
            model[model_key(key)] = value;
          else if (!keep)
            it->second = value;
        } else if (what < 8) {
          const int rc = aaDelete(t, key.c_str());
          ASSERT_EQ(rc, model.erase(model_key(key)) ? 0 : -1) << key;
        } else {
          const char* got = aaGet(t, key.c_str());
          const auto it = model.find(model_key(key));
          if (it == model.end())
            ASSERT_EQ(got, nullptr) << key;
          else
            ASSERT_STREQ(got, it->second.c_str()) << key;
        }
      }
      ASSERT_EQ(t->count, long(model.size()));
      expect_sound(t);
      std::set<std::string> expect;
      for (const auto& kv : model) expect.insert(kv.first);
      std::set<std::string> got;
      // Iteration returns keys as first put, so they are folded before being compared with the
      // model's.
      for (const std::string& k : iterate(t)) got.insert(model_key(k));
      EXPECT_EQ(got, expect) << "round " << round;
    }
    aaDestroy(t);
  }
}

}  // namespace
