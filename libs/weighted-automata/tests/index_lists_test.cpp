// Tests of set-flag indexes and pairing items with a label-sorted table.
#include "quorvel/weighted_automata/index_lists.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::weighted_automata {
namespace {

constexpr Label kHighLabel = label_from_u32(0x80000000u);

TEST(RowSupportIndexLists, SetFlagIndexes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> flags;
    std::uint64_t first;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"basic", {0, 1, 1, 0, 1}, 0, {1, 2, 4}},
      {"offset", {1, 0, 2}, 10, {10, 12}},
      {"empty", {}, 0, {}},
      {"none_set", {0, 0}, 0, {}},
      {"past_u32_left_out", {1, 1, 1}, kMax - 1, {static_cast<std::uint32_t>(kMax - 1),
                                                   static_cast<std::uint32_t>(kMax)}},
      {"start_past_u32", {1}, kMax + 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_flag_indexes(c.flags, c.first), c.want);
  }
}

TEST(RowSupportIndexLists, PairWithSortedValues) {
  using Table = std::vector<std::pair<Label, std::uint32_t>>;
  using Items = std::vector<std::pair<Label, std::string>>;
  const Table table{{kHighLabel, 1}, {-1, 2}, {0, 3}, {kCatchAllLabel, 4}};

  const auto empty_input = pair_with_sorted_values<std::string>({}, table);
  ASSERT_TRUE(empty_input.has_value());
  EXPECT_TRUE(empty_input->empty());
  EXPECT_TRUE(pair_with_sorted_values<std::string>({}, Table{}).has_value());

  EXPECT_FALSE(pair_with_sorted_values<std::string>(Items{{0, "a"}}, Table{}).has_value());
  EXPECT_FALSE(pair_with_sorted_values<std::string>(Items{{0, "a"}, {5, "b"}}, table).has_value());

  const auto got = pair_with_sorted_values<std::string>(
      Items{{kCatchAllLabel, "x"}, {kHighLabel, "y"}, {-1, "z"}, {kCatchAllLabel, "w"}}, table);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 4u);
  const std::uint32_t want_values[] = {4, 1, 2, 4};
  const char* want_items[] = {"x", "y", "z", "w"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*got)[i].value, want_values[i]);
    EXPECT_EQ((*got)[i].item, want_items[i]);
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
