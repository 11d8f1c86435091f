// Tests of the overlap-indexed grouping: the overlap predicates on their
// edge cases, and the grouping's index, summary and target rules, read back
// through the partition and the detail line's counters.
#include "quorvel/weighted_automata/overlap_grouping.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::TokenRange;
using weight::Weight;
using ::quorvel::test_support::pt;
using ::quorvel::test_support::span;
using Transitions = std::vector<std::pair<Label, Weight>>;

// ---- Predicates --------------------------------------------------------------

TEST(OverlapGrouping, CommonTokenOfThreeLists) {
  struct Case {
    const char* name;
    std::vector<TokenRange> a, b, c;
    bool common;
  };
  const Case cases[] = {
      {"shared_token", {{0, 5}}, {{5, 9}}, {{2, 5}}, true},
      {"pairwise_only", {{0, 1}}, {{1, 2}}, {{2, 3}}, false},
      {"later_ranges", {{0, 0}, {8, 9}}, {{3, 3}, {9, 9}}, {{9, 12}}, true},
      {"one_empty", {}, {{0, 9}}, {{0, 9}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_sets_have_common_token(c.a, c.b, c.c), c.common);
  }
}

TEST(OverlapGrouping, DisjointFromOverlap) {
  struct Case {
    const char* name;
    Weight w, u1, u2;
    bool disjoint;
  };
  const Case cases[] = {
      {"empty_argument", Weight::empty(), Weight::full(), Weight::full(), true},
      {"all_full", Weight::full(), Weight::full(), Weight::full(), false},
      {"full_overlap_meets_w", pt(3, 1, 1), Weight::full(), pt(3, 0, 2), false},
      {"overlap_misses_w_token", pt(3, 1, 1), pt(3, 0, 0), pt(3, 0, 2), true},
      {"other_tsid", pt(4, 0, 9), span(0, 3, 0, 9), span(0, 9, 0, 9), true},
      {"range_inside", pt(2, 4, 4), span(0, 3, 0, 9), span(1, 9, 3, 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weight_disjoint_from_overlap(c.w, c.u1, c.u2), c.disjoint);
  }
}

TEST(OverlapGrouping, AgreeOnOverlap) {
  struct Case {
    const char* name;
    Weight a, b, u1, u2;
    bool agree;
  };
  const Case cases[] = {
      {"differ_outside_overlap_tokens", pt(0, 0, 5), pt(0, 0, 2), pt(0, 0, 9), pt(0, 0, 2), true},
      {"differ_inside", pt(0, 0, 5), pt(0, 0, 2), pt(0, 0, 9), pt(0, 0, 3), false},
      {"one_side_missing_disjoint", pt(1, 7, 7), Weight::empty(), pt(1, 0, 9), pt(1, 0, 5), true},
      {"one_side_missing_meets", pt(1, 3, 3), Weight::empty(), pt(1, 0, 9), pt(1, 0, 5), false},
      {"other_tsid", pt(2, 0, 0), pt(3, 0, 0), span(0, 2, 0, 0), span(3, 5, 0, 0), true},
      {"full_against_all_overlap", Weight::full(), pt(0, 0, 3), pt(0, 0, 3), Weight::full(), true},
      {"full_against_part", Weight::full(), pt(0, 0, 2), pt(0, 0, 3), Weight::full(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weights_agree_on_overlap(c.a, c.b, c.u1, c.u2), c.agree);
    EXPECT_EQ(weights_agree_on_overlap(c.b, c.a, c.u2, c.u1), c.agree);
  }
}

TEST(OverlapGrouping, TransitionListsOnOverlap) {
  const Weight u = span(0, 9, 0, 9);
  const Transitions none;
  const Transitions inside{{1, pt(0, 1, 1)}};
  const Transitions outside{{1, pt(20, 1, 1)}};
  const Transitions same_label_other{{1, pt(0, 2, 2)}};
  EXPECT_TRUE(transitions_agree_on_overlap(none, none, u, u));
  EXPECT_FALSE(transitions_agree_on_overlap(inside, none, u, u));
  EXPECT_FALSE(transitions_agree_on_overlap(none, inside, u, u));
  EXPECT_TRUE(transitions_agree_on_overlap(outside, none, u, u));
  EXPECT_FALSE(transitions_agree_on_overlap(inside, same_label_other, u, u));
  EXPECT_TRUE(transitions_agree_on_overlap(inside, same_label_other, pt(0, 1, 1), pt(5, 0, 9)));
}

// ---- Grouping ------------------------------------------------------------------

struct Level {
  std::vector<Weight> domains;
  std::vector<ClassProfile> profiles;

  // A class whose weights all live on `domain`: final = domain when `final`.
  std::uint32_t add(Weight domain, bool final, Transitions transitions = {},
                    std::vector<std::pair<Label, std::uint32_t>> targets = {}) {
    ClassProfile p;
    if (final) p.final_weight = domain;
    p.transitions = std::move(transitions);
    p.targets = std::move(targets);
    domains.push_back(std::move(domain));
    profiles.push_back(std::move(p));
    return static_cast<std::uint32_t>(domains.size() - 1);
  }

  std::vector<std::uint64_t> run(std::string* err = nullptr) const {
    std::vector<std::uint64_t> identity(domains.size());
    std::iota(identity.begin(), identity.end(), 0);
    PartitionProfiling prof;
    prof.enabled = err != nullptr;
    prof.candidates = prof.classes = domains.size();
    if (err != nullptr) testing::internal::CaptureStderr();
    std::vector<std::uint64_t> groups = overlap_indexed_grouping(identity, domains, profiles, prof);
    if (err != nullptr) *err = testing::internal::GetCapturedStderr();
    return groups;
  }
};

// The value of `key=` on the detail line.
std::uint64_t counter(const std::string& err, const std::string& key) {
  const std::size_t line = err.find("[weighted_dwa_minimize_hybrid_detail]");
  const std::size_t at = err.find(" " + key + "=", line);
  if (line == std::string::npos || at == std::string::npos) {
    ADD_FAILURE() << "no " << key << " in " << err;
    return 0;
  }
  return std::stoull(err.substr(at + key.size() + 2));
}

TEST(OverlapGrouping, DisjointClassJoinsFirstGroup) {
  Level l;
  l.add(pt(0, 0, 0), true);
  l.add(pt(1, 0, 0), false);  // disjoint from class 0: imposes nothing
  l.add(pt(0, 0, 0), false);  // overlaps class 0 and refuses its final
  std::string err;
  EXPECT_EQ(l.run(&err), (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_GE(counter(err, "disjoint_true"), 1u);
  EXPECT_EQ(counter(err, "groups"), 2u);
  EXPECT_EQ(counter(err, "final_weight_rejects"), 1u);
}

TEST(OverlapGrouping, ConflictingTargetsNeverShareAGroup) {
  Level l;
  l.add(pt(0, 0, 0), true, {}, {{4, 1}});
  l.add(pt(1, 0, 0), true, {}, {{4, 2}});  // disjoint domain, but label 4 -> 2
  l.add(pt(2, 0, 0), true, {}, {{4, 1}});
  std::string err;
  EXPECT_EQ(l.run(&err), (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(counter(err, "target_rejects"), 1u);
}

TEST(OverlapGrouping, FullDomainProbesBroadlyAndClearsCoverage) {
  Level l;
  l.add(pt(0, 0, 0), true);
  l.add(Weight::full(), false, {{1, pt(5, 0, 0)}});  // overlaps class 0, no final: rejected
  l.add(pt(7, 0, 0), false);
  std::string err;
  const std::vector<std::uint64_t> groups = l.run(&err);
  EXPECT_EQ(groups, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(counter(err, "memberwise_broad_probes"), 1u);
}

TEST(OverlapGrouping, IndexLimitIs256Tsids) {
  for (const std::uint32_t tsids : {256u, 257u}) {
    SCOPED_TRACE(tsids);
    Level l;
    l.add(pt(0, 0, 0), true);
    l.add(span(1, tsids, 0, 0), true);
    std::string err;
    EXPECT_EQ(l.run(&err), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(counter(err, "memberwise_broad_probes"), tsids > 256 ? 1u : 0u);
    EXPECT_EQ(counter(err, "memberwise_indexed_probes"), tsids > 256 ? 0u : 1u);
  }
}

// `members` disjoint accepting classes fill group 0; then four broad classes
// each overlap class 0 without accepting there, so each costs group 0 one
// broad probe and opens a group of its own (they reject each other too,
// since each accepts where the next does not).
Level promotion_level(std::uint32_t members) {
  Level l;
  for (std::uint32_t i = 0; i < members; ++i) l.add(pt(i, 0, 0), true);
  for (std::uint32_t j = 0; j < 4; ++j) {
    l.add(span(0, 299, 0, 0), false, {{static_cast<Label>(j), span(0, 299, 0, 0)}});
  }
  return l;
}

TEST(OverlapGrouping, SummaryPromotionNeeds64Members) {
  for (const std::uint32_t members : {63u, 64u}) {
    SCOPED_TRACE(members);
    const Level l = promotion_level(members);
    std::string err;
    const std::vector<std::uint64_t> groups = l.run(&err);
    EXPECT_EQ(groups[members - 1], 0u);
    EXPECT_EQ(groups[members], 1u);
    EXPECT_EQ(counter(err, "summary_promotions"), members >= 64 ? 1u : 0u);
    EXPECT_EQ(counter(err, "summary_work_promotions"), 0u);
  }
}

TEST(OverlapGrouping, PendingMembersRebuildTheSummaryAt64) {
  Level l = promotion_level(64);
  // 64 more disjoint accepting classes join group 0 through its summary.
  for (std::uint32_t k = 0; k < 64; ++k) l.add(pt(1000 + k, 0, 0), true);
  std::string err;
  const std::vector<std::uint64_t> groups = l.run(&err);
  for (std::uint32_t k = 0; k < 64; ++k) EXPECT_EQ(groups[68 + k], 0u) << k;
  EXPECT_EQ(counter(err, "summary_snapshot_rebuilds"), 1u);
  EXPECT_GE(counter(err, "summary_checks"), 64u);
}

TEST(OverlapGrouping, PendingMemberCanRejectBehindADisjointSummary) {
  Level l = promotion_level(64);
  l.add(pt(2000, 0, 0), true);   // joins group 0 as a pending member
  l.add(pt(2000, 0, 0), false);  // disjoint from the summary, refuses 2000's final
  const std::vector<std::uint64_t> groups = l.run();
  EXPECT_EQ(groups[68], 0u);
  EXPECT_NE(groups[69], 0u);
}

}  // namespace
}  // namespace quorvel::weighted_automata
