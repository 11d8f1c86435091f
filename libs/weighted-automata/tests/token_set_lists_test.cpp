// Tests of token-set range lists: interning per key, the writer's order and
// the permutation that applies it.
#include "quorvel/weighted_automata/token_set_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::TokenRange;
using weight::TokenSet;
using RangeList = std::vector<TokenRange>;

constexpr Label kHighLabel = label_from_u32(0x80000000u);

TEST(RowSupportTokenSets, RangeOrder) {
  struct Case {
    const char* name;
    RangeList a;
    RangeList b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"prefix_first", {{0, 5}}, {{0, 5}, {7, 7}}, std::strong_ordering::less},
      {"end_decides_before_length", {{0, 4}, {9, 9}}, {{0, 5}}, std::strong_ordering::less},
      {"start_decides", {{1, 1}}, {{0, 9}}, std::strong_ordering::greater},
      {"unsigned_compare", {{0x80000000u, 0x80000000u}}, {{5, 5}}, std::strong_ordering::greater},
      {"equal", {{2, 3}, {5, 6}}, {{2, 3}, {5, 6}}, std::strong_ordering::equal},
      {"empty_first", {}, {{0, 0}}, std::strong_ordering::less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_set_range_order(c.a, c.b), c.want);
  }
}

TEST(RowSupportTokenSets, PermutationReordersAndChecks) {
  const std::vector<RangeList> lists{{{0, 1}}, {{5, 5}}, {{2, 3}, {7, 8}}};
  EXPECT_EQ(apply_token_set_permutation(lists, std::vector<std::uint32_t>{0, 1, 2}), lists);
  EXPECT_EQ(apply_token_set_permutation(lists, std::vector<std::uint32_t>{2, 0, 1}),
            (std::vector<RangeList>{lists[2], lists[0], lists[1]}));

  // Sorting positions by the order and permuting yields sorted lists.
  std::vector<std::uint32_t> order(lists.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return token_set_range_order(lists[x], lists[y]) < 0;
  });
  const auto sorted = apply_token_set_permutation(lists, order);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const RangeList& x, const RangeList& y) {
    return token_set_range_order(x, y) < 0;
  }));

  struct Case {
    const char* name;
    std::vector<std::uint32_t> permutation;
    const char* error;
  };
  const Case cases[] = {
      {"repeated", {0, 0, 1}, "token-set permutation contains each index once"},
      {"out_of_range", {0, 3}, "token-set permutation position out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)apply_token_set_permutation(lists, c.permutation);
      FAIL();
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}

TEST(RowSupportTokenSets, InternEntriesInSignedKeyOrder) {
  std::vector<TokenRangeEntry> entries{
      {5, 50, {{9, 9}, {1, 3}, {2, 4}}},
      {kHighLabel, 7, {{0, 0}}},
      {-1, 10, {{6, 6}, {5, 5}}},
  };
  const std::vector<TokenSetEntry> got = intern_token_set_entries(std::move(entries));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, kHighLabel);
  EXPECT_EQ(got[0].value, 7u);
  EXPECT_EQ(got[1].key, -1);
  EXPECT_EQ(got[1].tokens.debug_string(), "{5-6}");
  EXPECT_EQ(got[2].key, 5);
  EXPECT_EQ(got[2].value, 50u);
  EXPECT_EQ(got[2].tokens.debug_string(), "{1-4, 9}");
  // Interned: the same record as interning the same content directly.
  RangeSet same;
  same.insert(1, 4);
  same.insert(9, 9);
  EXPECT_TRUE(got[2].tokens.same_record(TokenSet::intern(std::move(same))));
}

}  // namespace
}  // namespace quorvel::weighted_automata
