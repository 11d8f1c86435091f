// Tests of U8Set: ranges and bytes at the half and word boundaries (63/64,
// 127/128, 191/192), iteration order, the debug text at its 16-member cut,
// the word view, and the set operations against a std::bitset<256> model.
#include "quorvel/base/u8_set.hpp"

#include "quorvel/base/record_encoding.hpp"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <bitset>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {
namespace {

// The operations are usable in constant expressions (byte classes are built
// into static tables).
static_assert(U8Set::from_range(0, 255) == U8Set::full());
static_assert(U8Set::from_range('a', 'c').count() == 3);
static_assert(U8Set::from_bytes(std::string_view("ab")).contains('b'));
static_assert(U8Set().is_empty());

std::vector<int> Members(const U8Set& set) {
  std::vector<int> out;
  for (uint8_t b : set) out.push_back(b);
  return out;
}

std::bitset<256> ToModel(const U8Set& set) {
  std::bitset<256> m;
  for (int b = 0; b < 256; ++b) m[b] = set.contains(static_cast<uint8_t>(b));
  return m;
}

TEST(U8SetTest, FromRangeIncludesBothEnds) {
  struct Case {
    std::string_view name;
    uint8_t lo, hi;
  };
  const Case cases[] = {
      {"single_byte", 7, 7},
      {"all_bytes", 0, 255},
      {"reversed_is_empty", 200, 100},
      {"whole_low_half", 0, 127},
      {"whole_high_half", 128, 255},
      {"across_the_halves", 127, 128},
      {"across_a_word_inside_a_half", 60, 70},
      {"across_a_word_in_high_half", 190, 193},
      {"wide_across_halves", 100, 200},
      {"last_byte", 255, 255},
      {"first_byte", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const U8Set set = U8Set::from_range(c.lo, c.hi);
    uint32_t expected_count = 0;
    for (int b = 0; b < 256; ++b) {
      const bool inside = c.lo <= b && b <= c.hi;
      expected_count += inside ? 1 : 0;
      ASSERT_EQ(set.contains(static_cast<uint8_t>(b)), inside) << "byte " << b;
    }
    EXPECT_EQ(set.count(), expected_count);
    EXPECT_EQ(set.is_empty(), expected_count == 0);
    U8Set inserted = U8Set::from_range(5, 5);
    inserted.insert_range(c.lo, c.hi);
    EXPECT_EQ(inserted, set.union_(U8Set::from_range(5, 5)));
  }
  EXPECT_EQ(U8Set::from_range(0, 255), U8Set::full());
  EXPECT_EQ(U8Set::from_range(0, 255).count(), 256u);
}

TEST(U8SetTest, FromBytesCollectsDistinctBytes) {
  EXPECT_TRUE(U8Set::from_bytes(std::string_view()).is_empty());
  EXPECT_EQ(Members(U8Set::from_bytes(std::string_view("abca"))),
            (std::vector<int>{97, 98, 99}));
  // Bytes above 127 arrive as negative chars; they must not be sign-extended.
  const std::string high("\xff\x80\x00z", 4);
  EXPECT_EQ(Members(U8Set::from_bytes(std::string_view(high.data(), high.size()))),
            (std::vector<int>{0, 122, 128, 255}));
  const uint8_t raw[] = {255, 0, 64, 64};
  EXPECT_EQ(Members(U8Set::from_bytes(std::span<const uint8_t>(raw))),
            (std::vector<int>{0, 64, 255}));
}

TEST(U8SetTest, SingleBytesAtEveryBoundary) {
  const uint8_t bytes[] = {0, 1, 63, 64, 127, 128, 191, 192, 254, 255};
  for (uint8_t b : bytes) {
    SCOPED_TRACE(static_cast<int>(b));
    U8Set set;
    set.insert(b);
    EXPECT_EQ(Members(set), std::vector<int>{b});
    // Byte b is bit b mod 64 of word b / 64.
    std::array<uint64_t, 4> words{};
    words[b / 64] = uint64_t{1} << (b % 64);
    EXPECT_EQ(set.words(), words);
    EXPECT_EQ(U8Set::from_words(words), set);
    U8Set others = U8Set::full();
    others.remove(b);
    EXPECT_EQ(others.count(), 255u);
    EXPECT_FALSE(others.contains(b));
    EXPECT_EQ(others, set.complement());
    set.remove(b);
    EXPECT_TRUE(set.is_empty());
  }
}

TEST(U8SetTest, IterationIsAscendingThenNone) {
  U8Set set;
  for (uint8_t b : {255, 128, 0, 127}) set.insert(b);
  U8SetIter it = set.iter();
  EXPECT_EQ(it.next(), std::optional<uint8_t>(0));
  EXPECT_EQ(it.next(), std::optional<uint8_t>(127));
  EXPECT_EQ(it.next(), std::optional<uint8_t>(128));
  EXPECT_EQ(it.next(), std::optional<uint8_t>(255));
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);  // stays exhausted
  EXPECT_EQ(Members(set), (std::vector<int>{0, 127, 128, 255}));
  EXPECT_EQ(U8Set().iter().next(), std::nullopt);
  EXPECT_TRUE(Members(U8Set()).empty());
  std::vector<int> all;
  for (int b = 0; b < 256; ++b) all.push_back(b);
  EXPECT_EQ(Members(U8Set::full()), all);
}

TEST(U8SetTest, DebugTextListsUpToSixteenMembers) {
  struct Case {
    U8Set set;
    std::string_view text;
  };
  const Case cases[] = {
      {U8Set::from_bytes(std::string_view("ba")), "U8Set([97, 98])"},
      {U8Set(), "U8Set([])"},
      {U8Set::from_range(255, 255), "U8Set([255])"},
      {U8Set::from_range(0, 15),
       "U8Set([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])"},
      {U8Set::from_range(0, 16), "U8Set(17 bytes)"},
      {U8Set::full(), "U8Set(256 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.set.debug_string(), c.text);
  }
}

TEST(U8SetTest, EqualSetsHashAlike) {
  absl::flat_hash_set<U8Set> sets;
  sets.insert(U8Set::from_range(10, 200));
  U8Set built;
  built.insert_range(10, 100);
  built.insert_range(101, 200);
  sets.insert(built);
  sets.insert(U8Set::from_range(10, 199));
  EXPECT_EQ(sets.size(), 2u);
}

// Every set operation against the obvious bitset form, over random sets
// whose density varies so that empty and full words occur.
TEST(U8SetDifferentialTest, SetOperationsMatchTheModel) {
  std::mt19937_64 rng(0x08'5e7);
  auto random_set = [&rng]() {
    const uint64_t density = rng() % 5;
    U8Set set;
    for (int b = 0; b < 256; ++b) {
      if (rng() % 4 < density) set.insert(static_cast<uint8_t>(b));
    }
    return set;
  };
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const U8Set a = random_set(), b = random_set();
    const std::bitset<256> ma = ToModel(a), mb = ToModel(b);
    EXPECT_EQ(ToModel(a.union_(b)), ma | mb);
    EXPECT_EQ(ToModel(a.intersection(b)), ma & mb);
    EXPECT_EQ(ToModel(a.difference(b)), ma & ~mb);
    EXPECT_EQ(ToModel(a.complement()), ~ma);
    EXPECT_EQ(a.count(), ma.count());
    EXPECT_EQ(a.is_empty(), ma.none());
    EXPECT_EQ(a.is_subset(b), (ma & ~mb).none());
    EXPECT_EQ(a.is_disjoint(b), (ma & mb).none());
    EXPECT_EQ(a == b, ma == mb);
    U8Set u = a;
    u.union_with(b);
    EXPECT_EQ(u, a.union_(b));
    U8Set i = a;
    i.intersect_with(b);
    EXPECT_EQ(i, a.intersection(b));
    EXPECT_EQ(U8Set::from_words(a.words()), a);
    std::vector<int> expected;
    for (int x = 0; x < 256; ++x) {
      if (ma[x]) expected.push_back(x);
    }
    EXPECT_EQ(Members(a), expected);
  }
}

}  // namespace
}  // namespace quorvel::base

namespace quorvel::base {
namespace {

TEST(U8SetRecord, IsLoThenHiLittleEndian) {
  U8Set set;
  set.insert(0);
  set.insert(9);
  set.insert(255);
  const std::vector<std::uint8_t> bytes = encode_record(set).value();
  ASSERT_EQ(bytes.size(), 32u);
  std::vector<std::uint8_t> expected(32, 0);
  expected[0] = 0x01;   // byte 0
  expected[1] = 0x02;   // byte 9
  expected[31] = 0x80;  // byte 255: top bit of hi
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(decode_record<U8Set>(bytes).value(), set);
}

}  // namespace
}  // namespace quorvel::base
