// Tests of group summaries: a summary must stand for its members exactly
// (union of domains, finals and per-label weights), or the overlap-indexed
// grouping would accept a class that one of the members rejects.
#include "quorvel/weighted_automata/partition_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight_union.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::Weight;
using ::quorvel::test_support::pt;

TEST(PartitionSupport, SummaryOfOneClassIsThatClass) {
  std::vector<Weight> domains{pt(0, 0, 3)};
  std::vector<ClassProfile> profiles(1);
  profiles[0].transitions = {{-3, pt(0, 1, 1)}, {2, pt(0, 2, 2)}};
  profiles[0].final_weight = pt(0, 0, 0);
  const std::vector<std::uint64_t> members{0};
  const GroupSummary s = summarize_group(members, domains, profiles);
  EXPECT_TRUE(s.domain.equals(domains[0]));
  ASSERT_TRUE(s.final_weight.has_value());
  EXPECT_TRUE(s.final_weight->equals(pt(0, 0, 0)));
  ASSERT_EQ(s.transitions.size(), 2u);
  EXPECT_EQ(s.transitions[0].first, -3);
  EXPECT_TRUE(s.transitions[0].second.equals(pt(0, 1, 1)));
  EXPECT_EQ(s.transitions[1].first, 2);
}

TEST(PartitionSupport, SummaryUnitesPerLabelAndSkipsMissingFinals) {
  std::vector<Weight> domains{pt(0, 0, 3), pt(1, 0, 3), pt(2, 0, 3)};
  std::vector<ClassProfile> profiles(3);
  profiles[0].transitions = {{5, pt(0, 1, 1)}};
  profiles[1].transitions = {{-1, pt(1, 0, 0)}, {5, pt(1, 2, 2)}};
  profiles[2].final_weight = pt(2, 3, 3);
  const std::vector<std::uint64_t> members{0, 1, 2};
  const GroupSummary s = summarize_group(members, domains, profiles);
  EXPECT_TRUE(s.domain.equals(weight::weight_union(weight::weight_union(domains[0], domains[1]),
                                                   domains[2])));
  ASSERT_TRUE(s.final_weight.has_value());
  EXPECT_TRUE(s.final_weight->equals(pt(2, 3, 3)));
  ASSERT_EQ(s.transitions.size(), 2u);
  EXPECT_EQ(s.transitions[0].first, -1);
  EXPECT_EQ(s.transitions[1].first, 5);
  EXPECT_TRUE(s.transitions[1].second.equals(weight::weight_union(pt(0, 1, 1), pt(1, 2, 2))));

  const std::vector<std::uint64_t> no_final{0, 1};
  EXPECT_FALSE(summarize_group(no_final, domains, profiles).final_weight.has_value());
  const std::vector<std::uint64_t> bad{3};
  EXPECT_THROW(static_cast<void>(summarize_group(bad, domains, profiles)), base::FatalError);
}

TEST(PartitionSupport, DecodeRegionList) {
  BehaviorTable behaviors;
  const std::uint32_t accept_only = behaviors.id_of({true, {}});
  const std::uint32_t to_3 = behaviors.id_of({false, {{7, 3}, {-2, 1}}});
  const std::uint32_t to_4 = behaviors.id_of({true, {{7, 4}}});
  const std::vector<RegionRange> ranges{{0, 1, accept_only}, {2, 5, to_3}, {8, 9, to_4}};
  const DecodedRegion d = decode_region_list(ranges, behaviors);
  ASSERT_TRUE(d.final_tokens.has_value());
  EXPECT_EQ(d.final_tokens->debug_string(), weight::TokenSet::intern(
      RangeSet::from_ranges(std::vector<weight::TokenRange>{{0, 1}, {8, 9}})).debug_string());
  ASSERT_EQ(d.transitions.size(), 2u);
  EXPECT_EQ(d.transitions[0].key, -2);
  EXPECT_EQ(d.transitions[0].value, 1u);
  EXPECT_TRUE(d.transitions[0].tokens.equals(weight::TokenSet::intern(RangeSet::single(2, 5))));
  // Label 7 keeps the class of its first range (3), and collects both ranges.
  EXPECT_EQ(d.transitions[1].key, 7);
  EXPECT_EQ(d.transitions[1].value, 3u);
  EXPECT_EQ(d.transitions[1].tokens.count(), 6u);

  const std::vector<RegionRange> no_accept{{2, 5, to_3}};
  EXPECT_FALSE(decode_region_list(no_accept, behaviors).final_tokens.has_value());
  const std::vector<RegionRange> bad{{0, 0, 9}};
  EXPECT_THROW(static_cast<void>(decode_region_list(bad, behaviors)), base::FatalError);
}

}  // namespace
}  // namespace quorvel::weighted_automata
