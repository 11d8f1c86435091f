// Tests of the hybrid partitioner's gate, exact classes, strategy choice and
// the parse rules of its value switches.
#include "quorvel/weighted_automata/hybrid_partition.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/base/testing/scoped_env.hpp"

namespace quorvel::weighted_automata {
namespace {

using ::quorvel::test_support::ScopedEnv;

using weight::RangeSet;
using weight::Weight;

// `n` candidate states 1..n, each final with `final_of(i)`, all with one
// transition on label 0 to state 0 (class 0).
struct Level {
  DWA dwa;
  std::vector<Weight> weights;
  std::vector<std::uint32_t> class_map;
  std::vector<std::vector<ProductiveTransition>> rows;
  std::vector<std::uint64_t> candidates;

  template <typename F>
  Level(std::uint32_t n, F final_of) {
    for (std::uint32_t i = 0; i < n; ++i) dwa.add_state();
    weights.assign(n + 1, Weight::full());
    class_map.assign(n + 1, UINT32_MAX);
    class_map[0] = 0;
    rows.resize(n + 1);
    for (std::uint32_t i = 1; i <= n; ++i) {
      dwa.set_final_weight(i, final_of(i));
      dwa.set_transition(i, 0, 0, Weight::full());
      rows[i].push_back(ProductiveTransition{Weight::full(), 0, 0});
      candidates.push_back(i);
    }
  }
  HybridPartition run() {
    return weighted_dwa_minimize_hybrid(dwa, candidates, weights, class_map, rows, false, false);
  }
};

TEST(HybridPartition, EqualSignaturesFormOneClass) {
  setenv("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "0", 1);
  Level l(20, [](std::uint32_t) { return Weight::point(0, RangeSet::single(1, 1)); });
  const HybridPartition p = l.run();
  unsetenv("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL");
  EXPECT_EQ(p.local_classes, std::vector<std::uint64_t>(20, 0));
  EXPECT_FALSE(p.prebuilt.has_value());
}

TEST(HybridPartition, DistinctBehavioursStayApart) {
  // FULL state weights: every difference in final weight separates.
  Level l(70, [](std::uint32_t i) { return Weight::point(0, RangeSet::single(i % 3, i % 3)); });
  const HybridPartition p = l.run();
  ASSERT_EQ(p.local_classes.size(), 70u);
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(p.local_classes[i], p.local_classes[i % 3]) << i;
  }
  EXPECT_NE(p.local_classes[0], p.local_classes[1]);
  EXPECT_NE(p.local_classes[1], p.local_classes[2]);
}

TEST(HybridPartition, ForceOverlapIndexedValues) {
  struct Case {
    std::optional<std::string_view> raw;
    bool forced;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", true},      {"1", true},   {"TRUE", true},
      {" true ", true},      {"0", false},    {"false", false}, {"yes", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<missing>"));
    EXPECT_EQ(parse_force_overlap_indexed(c.raw), c.forced);
  }
}

TEST(HybridPartition, PointwiseTsidRangesValues) {
  struct Case {
    std::optional<std::string_view> raw;
    bool ranges;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},  {"0", false}, {"FALSE", false}, {" false ", false},
      {"1", true},           {"yes", true}, {"auto", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<missing>"));
    EXPECT_EQ(parse_pointwise_tsid_ranges(c.raw), c.ranges);
  }
}

TEST(HybridPartition, DirectOverlaySlotValues) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t slots;
  };
  const Case cases[] = {
      {"5", 8},   {"+7", 8},  {"1", 1},  {"0", 0},     {" 256 ", 256},
      {"abc", 99}, {"", 99},  {std::nullopt, 99},     {"9223372036854775808", 1ull << 63},
      {"9223372036854775809", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<missing>"));
    EXPECT_EQ(parse_direct_overlay_slots(c.raw, 99), c.slots);
  }
}

// `classes` distinct classes (one candidate each, different finals on a
// FULL state weight) whose transitions carry `entries_per_class` TSID-range
// entries each, less `short_by` entries on the last class.
Level shaped_level(std::uint32_t classes, std::uint32_t entries_per_class, std::uint32_t short_by) {
  Level l(classes, [](std::uint32_t i) { return Weight::point(i, RangeSet::single(0, 0)); });
  for (std::uint32_t i = 1; i <= classes; ++i) {
    const std::uint32_t entries = entries_per_class - (i == classes ? short_by : 0);
    weight::WeightMap map;
    for (std::uint32_t e = 0; e < entries; ++e) {
      map.push_back(2 * e, 2 * e, weight::TokenSet::intern(RangeSet::single(0, 0)));
    }
    const Weight w = Weight::intern(std::move(map));
    l.dwa.set_transition(i, 0, 0, w);
    l.rows[i][0].weight = w;
  }
  return l;
}

TEST(HybridPartition, OverlapChoiceBoundaries) {
  struct Case {
    const char* name;
    std::uint32_t classes, entries, short_by;
    const char* force;  // nullptr: not set
    bool chosen;
  };
  const Case cases[] = {
      {"64_classes_work_8192", 64, 128, 0, nullptr, true},
      {"64_classes_work_8191", 64, 128, 1, nullptr, false},
      {"65_classes", 65, 128, 0, nullptr, false},
      {"forced_empty", 20, 1, 0, "", true},
      {"not_forced_by_yes", 20, 1, 0, "yes", false},
  };
  ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "0");
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> force;
    if (c.force != nullptr) force.emplace("QUORVEL_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", c.force);
    Level l = shaped_level(c.classes, c.entries, c.short_by);
    testing::internal::CaptureStderr();
    const HybridPartition p = l.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[weighted_dwa_minimize_overlap_choice] candidates=" +
                       std::to_string(c.classes) + " classes=" + std::to_string(c.classes) +
                       " estimated_pointwise_work=") != std::string::npos,
              c.chosen)
        << err;
    EXPECT_NE(err.find("[weighted_dwa_minimize_hybrid_shape] candidates="), std::string::npos);
    // Whatever the choice, the overlap-indexed grouping ends the level here:
    // the class domains are FULL, which the pointwise stage declines; the
    // finals differ on them, so nothing merges.
    EXPECT_NE(err.find("[weighted_dwa_minimize_hybrid_detail]"), std::string::npos);
    ASSERT_EQ(p.local_classes.size(), c.classes);
    for (std::uint32_t i = 0; i < c.classes; ++i) EXPECT_EQ(p.local_classes[i], i);
    EXPECT_FALSE(p.prebuilt.has_value());
  }
}

// n candidates over TSIDs 0..20 and tokens {0, 1}, in two behaviours by
// parity: final on one token, label 0 (to class 0) on the other. No FULL
// weight and no silent token, so the pointwise stage can take the level; 21
// TSIDs per candidate keep even 17..64 candidates off pairwise colouring.
Level parity_level(std::uint32_t n) {
  const auto on = [](std::uint32_t token) {
    return Weight::from_range(0, 20, RangeSet::single(token, token));
  };
  Level l(n, [&](std::uint32_t i) { return on(i % 2); });
  for (std::uint32_t i = 1; i <= n; ++i) {
    l.weights[i] = Weight::from_range(0, 20, RangeSet::single(0, 1));
    l.dwa.set_transition(i, 0, 0, on(1 - i % 2));
    l.rows[i][0].weight = on(1 - i % 2);
  }
  return l;
}

TEST(HybridPartition, DirectOverlaySlotsDefaultAndSwitch) {
  struct Case {
    const char* name;
    std::uint32_t candidates;
    bool pairwise_disabled;
    const char* slots_env;  // nullptr: unset
    std::uint64_t slots;
  };
  const Case cases[] = {
      {"small_eligible", 40, false, nullptr, 256},
      {"pairwise_disabled", 40, true, nullptr, 0},
      {"wide_level", 96, true, nullptr, 256},
      {"just_below_wide", 95, true, nullptr, 0},
      {"switch_rounds_up", 40, true, "5", 8},
      {"switch_unparsable_keeps_default", 96, true, "abc", 256},
  };
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> no_pairwise, slots;
    if (c.pairwise_disabled) no_pairwise.emplace("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
    if (c.slots_env != nullptr) slots.emplace("QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", c.slots_env);
    Level l = parity_level(c.candidates);
    testing::internal::CaptureStderr();
    const HybridPartition p = l.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[weighted_dwa_minimize_pointwise_preamble] candidates="), std::string::npos)
        << err;
    EXPECT_NE(err.find(" direct_overlay_slots=" + std::to_string(c.slots) + " "), std::string::npos)
        << err;
    ASSERT_TRUE(p.prebuilt.has_value());
    EXPECT_EQ(p.prebuilt->size(), 2u);
    for (std::uint32_t i = 0; i < c.candidates; ++i) {
      EXPECT_EQ(p.local_classes[i], p.local_classes[i % 2]);
    }
  }
}

TEST(HybridPartition, NoCandidatesWithPairwiseDisabled) {
  ScopedEnv no_pairwise("QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
  ScopedEnv profile("QUORVEL_PROFILE_COMPILE", "");
  Level l(0, [](std::uint32_t) { return Weight::full(); });
  testing::internal::CaptureStderr();
  const HybridPartition p = l.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(p.local_classes.empty());
  EXPECT_NE(err.find("[weighted_dwa_minimize_hybrid] candidates=0 classes=0 groups=0 "),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorvel::weighted_automata
