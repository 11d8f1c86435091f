// FxHash must reproduce fixed values bit for bit: fingerprints and state
// numbering computed with it are compared across runs and machines.
#include "quorvel/base/fx_hash.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

TEST(FxHash, StringKeyTablesAgreeOnEveryStringForm) {
  // A table of std::string keys must find a key whatever string form the
  // insert and the lookup use: a `const char*` hashes its characters, not its
  // address.
  const std::string owned = "terminal";
  const std::string_view view = owned;
  const char* pointer = owned.c_str();
  FxHashSet<std::string> set;
  set.insert("terminal");  // a literal
  set.insert(pointer);
  set.emplace(std::string_view("rule"));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(owned));
  EXPECT_TRUE(set.contains(view));
  EXPECT_TRUE(set.contains(pointer));
  EXPECT_TRUE(set.contains("terminal"));
  EXPECT_TRUE(set.contains(std::string("rule")));
  EXPECT_FALSE(set.contains("termina"));

  FxHashMap<std::string, int> map;
  map["a"] = 1;
  map.try_emplace(std::string_view("b"), 2);
  map.emplace("c", 3);
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, int>>{
           {"a", 1}, {"b", 2}, {"c", 3}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(map.contains(std::string(key)));
    EXPECT_EQ(map.find(std::string_view(key))->second, value);
    EXPECT_EQ(map.at(key), value);
  }
  EXPECT_EQ(map.size(), 3u);

  FxIndexMap<std::string, int> index;
  index["x"] = 1;
  index.emplace(std::string("y"), 2);
  EXPECT_EQ(index.count("x"), 1u);
  EXPECT_EQ(index.count(std::string_view("y")), 1u);
  EXPECT_EQ(index.find(pointer), index.end());
  FxIndexSet<std::string> names;
  names.insert("x");
  EXPECT_EQ(names.count(std::string("x")), 1u);
  EXPECT_EQ(names.count(std::string_view("x")), 1u);

  FxHashSet<std::string_view> views;
  views.insert(owned);
  EXPECT_TRUE(views.contains("terminal"));
  EXPECT_TRUE(views.contains(pointer));
}

TEST(FxHash, StringTableHashIsTheHashOfTheCharacters) {
  // The table hash of a string key is unchanged: FxHash of the length and
  // the bytes, rotated; every string form of the same text gives it.
  FxHasher h;
  h.add(3).add(0x6261).add(0x63);  // length, then the 2- and 1-byte tail
  const std::size_t expected = static_cast<std::size_t>(std::rotl(h.finish(), 26));
  const FxTableHash<std::string> hash;
  EXPECT_EQ(hash(std::string("abc")), expected);
  EXPECT_EQ(hash(std::string_view("abc")), expected);
  EXPECT_EQ(hash("abc"), expected);
  const char* pointer = "abc";
  EXPECT_EQ(hash(pointer), expected);
  EXPECT_EQ(FxTableHash<std::string_view>{}("abc"), expected);
  // Arguments that are no string cannot stand for a string key.
  static_assert(!std::is_invocable_v<FxTableHash<std::string>, int>);
  static_assert(!std::is_invocable_v<FxTableHash<std::string>, std::vector<char>>);
  static_assert(std::is_invocable_v<FxTableHash<std::string>, const char*>);
}

TEST(FxHash, IntegerKeysHashArgumentsAsTheKeyType) {
  // An unsigned argument for a signed key stands for the key it converts to.
  FxHashMap<std::int32_t, int> map;
  map.emplace(std::uint32_t{0xffffffff}, 7);
  map.emplace(std::uint64_t{5}, 8);
  EXPECT_EQ(map.size(), 2u);
  ASSERT_TRUE(map.contains(-1));
  EXPECT_EQ(map.at(-1), 7);
  EXPECT_EQ(map.at(5), 8);
  EXPECT_EQ(FxTableHash<std::int32_t>{}(std::uint32_t{0xffffffff}),
            FxTableHash<std::int32_t>{}(std::int32_t{-1}));
}

}  // namespace
}  // namespace quorvel::base
