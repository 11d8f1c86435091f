// Tests of the TSID-range pointwise grouping: when it declines, the "auto"
// hand-over to the per-TSID stage, visiting order, and span-level sharing.
#include "quorvel/weighted_automata/tsid_range_grouping.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/testing/class_level.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::ClassLevel;
using ::quorvel::test_support::span;

struct Level : ClassLevel {
  std::optional<std::vector<std::uint64_t>> run(bool largest_first = false,
                                                std::string* err = nullptr) const {
    std::vector<std::uint64_t> identity(domains.size());
    std::iota(identity.begin(), identity.end(), 0);
    PartitionProfiling prof;
    prof.enabled = err != nullptr;
    prof.candidates = prof.classes = domains.size();
    if (err != nullptr) testing::internal::CaptureStderr();
    auto r = tsid_range_grouping(identity, domains, profiles, largest_first, false, prof);
    if (err != nullptr) *err = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST(PointwiseRegionsTsidRanges, DeclinesOnFullAndUnclassedLabels) {
  struct Case {
    const char* name;
    Weight domain;
    std::optional<Weight> final_weight;
    std::vector<std::pair<Label, Weight>> transitions;
    std::vector<std::pair<Label, std::uint32_t>> targets;
  };
  const Case cases[] = {
      {"full_domain", Weight::full(), span(0, 0, 0, 0), {}, {}},
      {"full_final", span(0, 0, 0, 0), Weight::full(), {}, {}},
      {"full_transition", span(0, 0, 0, 0), std::nullopt, {{1, Weight::full()}}, {{1, 0}}},
      {"label_without_class", span(0, 0, 0, 0), std::nullopt, {{1, span(0, 0, 0, 0)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Level l;
    l.add(c.domain, c.final_weight, c.transitions, c.targets);
    EXPECT_FALSE(l.run().has_value());
  }
}

TEST(PointwiseRegionsTsidRanges, AutoHandsShortSpansToThePointwiseStage) {
  EXPECT_FALSE(tsid_ranges_too_fragmented(10, 40));
  EXPECT_TRUE(tsid_ranges_too_fragmented(10, 39));
  EXPECT_TRUE(tsid_ranges_too_fragmented(std::uint64_t{1} << 62, 5));
  EXPECT_FALSE(tsid_ranges_too_fragmented(std::uint64_t{1} << 62, UINT64_MAX));
  // 3 spans over 10 TSIDs (final on 0..2, label 1 on 3..6, final on
  // 10..12): too fragmented for "auto", fine otherwise.
  Level l;
  l.add(span(0, 6, 0, 0), span(0, 2, 0, 0), {{1, span(3, 6, 0, 0)}}, {{1, 4}});
  l.add(span(10, 12, 0, 0), span(10, 12, 0, 0));
  for (const char* value : {"auto", " AUTO ", "1"}) {
    SCOPED_TRACE(value);
    setenv("QUORVEL_POINTWISE_TSID_RANGES", value, 1);
    std::string err;
    const auto r = l.run(false, &err);
    unsetenv("QUORVEL_POINTWISE_TSID_RANGES");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<std::uint64_t>{0, 0}));
    const bool fell_back = std::string(value) != "1";
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise_ranges_fallback] candidates=2 classes=2 "
                       "profile_ranges=3 profile_tsid_cells=10 ") != std::string::npos,
              fell_back)
        << err;
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise] ") != std::string::npos, fell_back);
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise_ranges] ") != std::string::npos,
              !fell_back);
  }
}

TEST(PointwiseRegionsTsidRanges, GroupsBySpanOverlap) {
  Level l;
  l.add(span(0, 9, 0, 3), span(0, 9, 0, 3), {}, {{1, 2}});  // 0
  l.add(span(20, 29, 0, 3), std::nullopt, {{1, span(20, 29, 0, 3)}}, {{1, 2}});  // 1: TSIDs apart
  l.add(span(5, 5, 2, 2), std::nullopt, {{3, span(5, 5, 2, 2)}}, {{3, 0}});      // 2: clashes at (5,2)
  // 3: apart in TSIDs, but its targets clash with both groups.
  l.add(span(30, 30, 0, 0), span(30, 30, 0, 0), {}, {{1, 7}, {3, 1}});
  std::string err;
  const auto r = l.run(false, &err);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{0, 0, 1, 2}));
  EXPECT_NE(err.find("target_rejects=2 behavior_rejects=1"), std::string::npos) << err;
}

TEST(PointwiseRegionsTsidRanges, LargestFirstOrder) {
  Level l;
  l.add(span(0, 0, 0, 0), span(0, 0, 0, 0));                            // 1 span
  l.add(span(0, 1, 0, 0), span(0, 0, 0, 0), {{2, span(1, 1, 0, 0)}}, {{2, 5}});  // 2 spans
  l.add(span(0, 0, 0, 0), span(0, 0, 0, 0));                            // 1 span, higher index
  // Class 1 first (more spans), then 2, then 0; 2 and 0 agree with 1 at TSID 0.
  const auto r = l.run(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{0, 0, 0}));
  Level clash;
  clash.add(span(0, 0, 0, 0), span(0, 0, 0, 0));
  clash.add(span(0, 0, 0, 0), std::nullopt, {{2, span(0, 0, 0, 0)}}, {{2, 5}});
  EXPECT_EQ(*clash.run(false), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(*clash.run(true), (std::vector<std::uint64_t>{1, 0}));
}

TEST(PointwiseRegionsTsidRanges, DomainEndingAtTheLastTsid) {
  constexpr std::uint32_t kMax = UINT32_MAX;
  Level l;
  l.add(span(kMax - 3, kMax, 0, 1), span(kMax - 3, kMax, 0, 1));
  l.add(span(kMax, kMax, 0, 0), span(kMax, kMax, 0, 0));
  std::string err;
  const auto r = l.run(false, &err);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_NE(err.find(" profile_ranges=2 profile_tsid_cells=5 "), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvel::weighted_automata
