// Tests of pointwise regions: building a region from token sets, interning,
// the overlay and its direct-mapped cache, and the span-list operations.
#include "quorvel/weighted_automata/pointwise_region.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel/weight/testing/weight_literals.hpp"
#include "quorvel/weight/token_set.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::RangeSet;
using weight::TokenSet;
using ::quorvel::test_support::ts;

struct Stage {
  BehaviorTable behaviors;
  RegionInterner interner{0};
  RegionBuildCache cache;
  std::optional<PointwiseRegion> build(const TokenSet& domain, std::optional<TokenSet> final_tokens,
                                       const std::vector<RegionItem>& items) {
    return build_pointwise_region(domain, final_tokens, items, behaviors, interner, cache);
  }
};

TEST(PointwiseRegions, BuildCutsAtEveryBreakpoint) {
  Stage s;
  // The cache keys on identities: the sets stay alive, as in a stage.
  const TokenSet domain = ts(0, 9), final_tokens = ts(0, 3), label_tokens = ts(2, 9);
  // Domain 0..9; final on 0..3; label 1 on 2..9 -> three behaviours.
  const auto r = s.build(domain, final_tokens, {{1, 5, label_tokens}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->debug_string(), "[0-1:0, 2-3:1, 4-9:2]");
  EXPECT_TRUE(s.behaviors.at(0).accepting);
  EXPECT_TRUE(s.behaviors.at(0).targets.empty());
  EXPECT_EQ(s.behaviors.at(2).targets, (std::vector<std::pair<Label, std::uint32_t>>{{1, 5}}));
  // The same call again is a cache hit and the same object.
  const auto again = s.build(domain, final_tokens, {{1, 5, label_tokens}});
  EXPECT_TRUE(again->same(*r));
  EXPECT_EQ(s.cache.hits(), 1u);
  EXPECT_EQ(s.cache.misses(), 1u);
}

TEST(PointwiseRegions, UniformItemsGiveOneRangePerRun) {
  Stage s;
  TokenSet domain = TokenSet::intern(RangeSet::from_ranges(
      std::vector<weight::TokenRange>{{0, 3}, {6, 8}}));
  const auto r = s.build(domain, std::nullopt, {{0, 1, ts(0, 20)}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->debug_string(), "[0-3:0, 6-8:0]");
}

TEST(PointwiseRegions, EmptyDomainIsCachedButSilentTokenIsNot) {
  Stage s;
  EXPECT_FALSE(s.build(TokenSet::empty(), std::nullopt, {}).has_value());
  EXPECT_FALSE(s.build(TokenSet::empty(), std::nullopt, {}).has_value());
  EXPECT_EQ(s.cache.hits(), 1u);
  EXPECT_EQ(s.cache.entries(), 1u);
  // Token 4 of the domain does nothing.
  const TokenSet domain = ts(0, 4), final_tokens = ts(0, 3);
  EXPECT_FALSE(s.build(domain, final_tokens, {}).has_value());
  EXPECT_FALSE(s.build(domain, final_tokens, {}).has_value());
  EXPECT_EQ(s.cache.misses(), 3u);
  EXPECT_EQ(s.cache.entries(), 1u);
}

TEST(PointwiseRegions, SlotCountFromText) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t slots;
  };
  const Case cases[] = {{"1", 1}, {"3", 4}, {"+8", 8}, {"0", 0}, {"8x", 0}, {"-4", 0},
                        {std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<missing>"));
    EXPECT_EQ(parse_direct_overlay_slots(c.raw, 0), c.slots);
  }
  setenv("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", " 3 ", 1);
  EXPECT_EQ(RegionInterner::from_environment().direct_overlay_slots(), 4u);
  unsetenv("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS");
  EXPECT_EQ(RegionInterner::from_environment().direct_overlay_slots(), 0u);
}

TEST(PointwiseRegions, OverlayRanges) {
  struct Case {
    const char* name;
    std::vector<RegionRange> a, b, expected;
  };
  const Case cases[] = {
      {"same_behaviour_merges", {{0, 9, 1}}, {{5, 14, 1}}, {{0, 14, 1}}},
      {"touching_different", {{0, 4, 1}}, {{5, 9, 2}}, {{0, 4, 1}, {5, 9, 2}}},
      {"a_painted_over_b", {{3, 5, 1}}, {{0, 9, 2}}, {{0, 2, 2}, {3, 5, 1}, {6, 9, 2}}},
      {"one_empty", {}, {{2, 2, 0}}, {{2, 2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlay_region_ranges(c.a, c.b), c.expected);
  }
}

TEST(PointwiseRegions, OverlayCacheHitsBothOrdersAndCountsReplacements) {
  RegionInterner in(1);  // one slot: every distinct pair evicts the last
  const PointwiseRegion a = in.intern({{0, 4, 0}});
  const PointwiseRegion b = in.intern({{5, 9, 0}});
  const PointwiseRegion c = in.intern({{20, 30, 1}});
  EXPECT_TRUE(in.intern({{0, 4, 0}}).same(a));
  EXPECT_TRUE(in.overlay(a, a).same(a));
  EXPECT_EQ(in.direct_overlay_misses() + in.direct_overlay_hits(), 0u);
  const PointwiseRegion ab = in.overlay(a, b);
  EXPECT_EQ(ab.debug_string(), "[0-9:0]");
  EXPECT_TRUE(in.overlay(b, a).same(ab));
  EXPECT_EQ(in.direct_overlay_hits(), 1u);
  static_cast<void>(in.overlay(a, c));
  EXPECT_EQ(in.direct_overlay_replacements(), 1u);
  static_cast<void>(in.overlay(a, b));
  EXPECT_EQ(in.direct_overlay_replacements(), 2u);
  EXPECT_EQ(in.direct_overlay_misses(), 3u);

  RegionInterner plain(0);
  const PointwiseRegion p = plain.intern({{0, 4, 0}});
  const PointwiseRegion q = plain.intern({{5, 9, 0}});
  EXPECT_EQ(plain.overlay(p, q).debug_string(), "[0-9:0]");
  EXPECT_EQ(plain.direct_overlay_misses(), 0u);
  EXPECT_EQ(plain.direct_overlay_slots(), 0u);
}

TEST(PointwiseRegions, PushCoalescedRange) {
  RegionInterner in(0);
  const PointwiseRegion r = in.intern({{0, 0, 0}});
  const PointwiseRegion s = in.intern({{1, 1, 0}});
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<RegionSpan> spans;
  push_coalesced_range(spans, 3, 5, r);
  push_coalesced_range(spans, 6, 9, r);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].hi, 9u);
  push_coalesced_range(spans, 10, 12, s);
  push_coalesced_range(spans, 14, 15, s);
  push_coalesced_range(spans, 20, 19, s);
  EXPECT_EQ(spans.size(), 3u);
  std::vector<RegionSpan> top;
  push_coalesced_range(top, kMax, kMax, r);
  push_coalesced_range(top, 0, 0, r);  // after u32::MAX nothing extends
  EXPECT_EQ(top.size(), 2u);
}

TEST(PointwiseRegions, MergeSpans) {
  RegionInterner in(4);
  const PointwiseRegion r = in.intern({{0, 3, 0}});
  const PointwiseRegion s = in.intern({{4, 7, 1}});
  std::vector<RegionSpan> a;
  push_coalesced_range(a, 0, 9, r);
  std::vector<RegionSpan> b;
  push_coalesced_range(b, 5, 14, r);
  merge_region_spans(a, b, in);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].lo, 0u);
  EXPECT_EQ(a[0].hi, 14u);
  EXPECT_EQ(in.direct_overlay_misses(), 0u);

  std::vector<RegionSpan> c;
  push_coalesced_range(c, 10, 12, s);
  merge_region_spans(a, c, in);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[1].lo, 10u);
  EXPECT_EQ(a[1].hi, 12u);
  EXPECT_EQ(a[1].region.debug_string(), "[0-3:0, 4-7:1]");
  EXPECT_TRUE(a[2].region.same(r));
  EXPECT_EQ(a[2].lo, 13u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
