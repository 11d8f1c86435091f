// FxHash must reproduce fixed values bit for bit: fingerprints and state
// numbering computed with it are compared across runs and machines.
#include "quorvel/base/fx_hash.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::base {
namespace {

TEST(FxHash, WordSequencesMatchKnownValues) {
  // The content hash of the weight {[3, 4] -> {5, 6, 7}} absorbs these words.
  EXPECT_EQ(fx_hash_words({3, 4, 0, 3, 1, 5, 7}), 0xa3b3bb6fd90df023ULL);
  // One word 1 from state 0 gives the multiplier itself (the FULL weight).
  EXPECT_EQ(fx_hash_words({1}), kFxSeed);
  EXPECT_EQ(fx_hash_words({}), 0u);
  // Order matters: a rotate-xor-multiply chain is not commutative.
  EXPECT_NE(fx_hash_words({1, 2}), fx_hash_words({2, 1}));
}

TEST(FxHash, ByteTailsSplitIntoFourTwoOneByteWords) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::uint64_t> words;  // what write_bytes must absorb
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one_byte", "a", {0x61}},
      {"two_bytes", "ab", {0x6261}},
      {"three_bytes", "abc", {0x6261, 0x63}},
      {"four_bytes", "abcd", {0x64636261}},
      {"seven_bytes", "abcdefg", {0x64636261, 0x6665, 0x67}},
      {"eight_bytes", "abcdefgh", {0x6867666564636261}},
      {"fifteen_bytes", "abcdefghijklmno",
       {0x6867666564636261, 0x6c6b6a69, 0x6e6d, 0x6f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FxHasher expected;
    for (std::uint64_t w : c.words) expected.add(w);
    FxHasher actual;
    actual.write_bytes(c.bytes);
    EXPECT_EQ(actual.finish(), expected.finish());
  }
}

TEST(FxHash, StringsAreLengthPrefixed) {
  // Without the length, "a" followed by "" and "" followed by "a" would
  // collide inside a pair.
  FxHasher expected;
  expected.add(2).add(0x6261);
  EXPECT_EQ(fx_hash(std::string("ab")), expected.finish());
  EXPECT_NE(fx_hash(std::pair<std::string, std::string>("a", "")),
            fx_hash(std::pair<std::string, std::string>("", "a")));
}

TEST(FxHash, SignedValuesHashAsTheirSixtyFourBitWord) {
  EXPECT_EQ(fx_hash(std::int32_t{-1}), fx_hash_words({~std::uint64_t{0}}));
  EXPECT_EQ(fx_hash(std::uint32_t{0xffffffff}), fx_hash_words({0xffffffffULL}));
}

TEST(FxHash, IndexMapIteratesInInsertionOrder) {
  // The deterministic map's order must not depend on hash values or on the
  // table's address, only on the insertion history.
  FxIndexMap<std::uint64_t, int> a;
  FxIndexMap<std::uint64_t, int> b;
  const std::uint64_t keys[] = {9000, 3, 77, 1u << 20, 5, 64, 128, 4096};
  for (int i = 0; i < 8; ++i) a[keys[i]] = i;
  b.reserve(1024);  // a different bucket layout
  for (int i = 0; i < 8; ++i) b[keys[i]] = i;
  std::vector<std::uint64_t> order_a, order_b;
  for (const auto& [k, v] : a) order_a.push_back(k);
  for (const auto& [k, v] : b) order_b.push_back(k);
  EXPECT_EQ(order_a, std::vector<std::uint64_t>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(order_a, order_b);
}

}  // namespace
}  // namespace quorvel::base
