// Tests of DwaRowIter: label order, exact remaining length, packed rows read
// from their pool lists (never decoded), the fatal guards of the packed
// form, and a differential check of all three forms against std::map.
#include "quorvel/weighted_automata/dwa_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::fatal_text;
using ::quorvel::test_support::kHighLabel;
using ::quorvel::test_support::pt;

struct PackedFixture {
  std::shared_ptr<const PackedDwaRowPool> pool;
  std::shared_ptr<const PackedDwaTransitionRow> row;
};

PackedFixture make_packed(std::vector<Label> labels, std::vector<StateId> targets,
                          std::vector<std::uint32_t> weight_ids, std::vector<Weight> weights) {
  auto pool = std::make_shared<PackedDwaRowPool>();
  pool->labels.push_list(labels);
  pool->targets.push_list(targets);
  pool->weight_ids.push_list(weight_ids);
  pool->weights = std::make_shared<const std::vector<Weight>>(std::move(weights));
  auto row = PackedDwaTransitionRow::create(pool, 0, 0, 0);
  return {std::move(pool), std::move(row)};
}

using Triple = std::tuple<Label, StateId, std::uintptr_t>;  // label, target, weight identity

std::vector<Triple> walk(const DwaRow& row) {
  std::vector<Triple> out;
  for (const DwaRowStep s : DwaRowIter(row)) out.emplace_back(s.label, s.target, s.weight->identity());
  return out;
}

TEST(DwaRows, OwnedRowYieldsHighLabelFirst) {
  DwaRowMap map;
  map.set(7, 1, Weight::full());
  map.set(kHighLabel, 2, Weight::full());
  const std::vector<Triple> got = walk(DwaRow(std::move(map)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<0>(got[0]), kHighLabel);
  EXPECT_EQ(std::get<0>(got[1]), 7);
}

TEST(DwaRows, RemainingIsExact) {
  const PackedFixture f = make_packed({1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {Weight::full()});
  DwaRowIter iter(DwaRow::packed(f.row));
  EXPECT_EQ(iter.remaining(), 5u);
  ASSERT_TRUE(iter.next().has_value());
  ASSERT_TRUE(iter.next().has_value());
  EXPECT_EQ(iter.remaining(), 3u);
  while (iter.next().has_value()) {
  }
  EXPECT_EQ(iter.remaining(), 0u);
  EXPECT_FALSE(iter.next().has_value());
}

// Would catch an iterator that switches to the decoded map once it exists:
// the steps must lend the pool's own weights, in stored order.
TEST(DwaRows, DecodedPackedRowIsStillWalkedFromItsLists) {
  const PackedFixture f = make_packed({-5, 2, 9}, {1, 2, 3}, {1, 0, 1}, {Weight::full(), pt(0, 1, 1)});
  const DwaRow row = DwaRow::packed(f.row);
  (void)row.map();
  ASSERT_TRUE(f.row->is_materialized());
  DwaRowIter iter(row);
  const std::vector<Weight>& weights = *f.pool->weights;
  const std::uint32_t ids[] = {1, 0, 1};
  const Label labels[] = {-5, 2, 9};
  for (int i = 0; i < 3; ++i) {
    const auto step = iter.next();
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->label, labels[i]);
    EXPECT_EQ(step->target, static_cast<StateId>(i + 1));
    EXPECT_EQ(step->weight, &weights[ids[i]]);
  }
}

TEST(DwaRows, PackedRowNeverDecodedByIteration) {
  const PackedFixture f = make_packed({1, 2}, {0, 1}, {0, 0}, {Weight::full()});
  EXPECT_EQ(walk(DwaRow::packed(f.row)).size(), 2u);
  EXPECT_FALSE(f.row->is_materialized());
}

TEST(DwaRows, BrokenPackedRowsAreFatal) {
  struct Case {
    const char* name;
    std::vector<Label> labels;
    std::vector<StateId> targets;
    std::vector<std::uint32_t> weight_ids;
    std::size_t steps_before_failure;
    const char* error;
  };
  const Case cases[] = {
      {"short_targets", {1, 2, 3}, {0, 0}, {0, 0, 0}, 0, "packed DWA row lists have different lengths"},
      {"short_weight_ids", {1, 2}, {0, 0}, {0}, 0, "packed DWA row lists have different lengths"},
      {"last_weight_id_unresolved", {1, 2, 3}, {0, 0, 0}, {0, 0, 4}, 2,
       "packed DWA row weight id outside its pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackedFixture f = make_packed(c.labels, c.targets, c.weight_ids, {Weight::full()});
    const DwaRow row = DwaRow::packed(f.row);
    std::size_t steps = 0;
    EXPECT_EQ(fatal_text([&] {
                DwaRowIter iter(row);
                while (iter.next().has_value()) ++steps;
              }),
              c.error);
    EXPECT_EQ(steps, c.steps_before_failure);
  }
}

// Differential: random rows in all three forms against a std::map keyed by
// signed label (the model of an ordered row).
TEST(DwaRows, AllFormsMatchOrderedMapModel) {
  std::mt19937 rng(2024);
  const std::vector<Weight> weights{Weight::full(), Weight::empty(), pt(0, 1, 2), pt(7, 0, 0)};
  const Label label_pool[] = {0, 1, -1, 5, kHighLabel, kCatchAllLabel, kNoAlternativeLabel, -77, 1000};
  for (int round = 0; round < 100; ++round) {
    std::map<Label, std::pair<StateId, std::uint32_t>> model;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      model[label_pool[rng() % std::size(label_pool)]] = {static_cast<StateId>(rng() % 50),
                                                          static_cast<std::uint32_t>(rng() % weights.size())};
    }
    std::vector<Triple> want;
    std::vector<Label> labels;
    std::vector<StateId> targets;
    std::vector<std::uint32_t> ids;
    for (const auto& [label, tw] : model) {
      want.emplace_back(label, tw.first, weights[tw.second].identity());
      labels.push_back(label);
      targets.push_back(tw.first);
      ids.push_back(tw.second);
    }
    // Owned, filled in reverse label order.
    DwaRowMap owned;
    for (auto it = model.rbegin(); it != model.rend(); ++it) {
      owned.set(it->first, it->second.first, weights[it->second.second]);
    }
    const DwaRow shared = DwaRow::shared(std::make_shared<DwaRowMap>(owned));
    const PackedFixture f = make_packed(labels, targets, ids, weights);
    ASSERT_EQ(walk(DwaRow(owned)), want) << round;
    ASSERT_EQ(walk(shared), want) << round;
    ASSERT_EQ(walk(DwaRow::packed(f.row)), want) << round;
    // next() and range-for agree.
    DwaRowIter iter(shared);
    for (const Triple& t : want) {
      const auto step = iter.next();
      ASSERT_TRUE(step.has_value());
      EXPECT_EQ(Triple(step->label, step->target, step->weight->identity()), t);
    }
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
