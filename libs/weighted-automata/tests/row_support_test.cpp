// Tests of row support: decoded rows turned into Shared rows, rows pooled
// into numbered transitions, and states and transitions rebuilt from pooled
// tables (with the checked variants that guard saved bytes).
#include "quorvel/weighted_automata/row_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
using ::quorvel::test_support::pt;

TEST(RowSupport, ShareDecodedRows) {
  std::vector<DwaRow> out(1);  // existing content stays
  share_decoded_rows({}, out);
  EXPECT_EQ(out.size(), 1u);

  DwaRowMap m;
  m.set(2, 0, Weight::full());
  const DwaTransition* entries = m.entries().data();
  std::vector<DwaRowMap> maps;
  maps.push_back(std::move(m));
  maps.emplace_back();
  share_decoded_rows(std::move(maps), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].form(), DwaRow::Form::kShared);
  EXPECT_EQ(out[2].form(), DwaRow::Form::kShared);
  // The row is the map's only holder: making it Owned takes the same entries.
  EXPECT_EQ(out[1].make_owned().entries().data(), entries);
}

TEST(RowSupport, PooledRowTransitionsNumberWeightsOnFirstAppearance) {
  const Weight a = pt(0, 1, 1);
  const Weight b = pt(0, 2, 2);
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.set_transition(0, 9, 1, a);
  dwa.set_transition(0, -2, 2, b);
  dwa.set_transition(2, 4, 0, a);
  WeightNumbering numbering;
  const std::vector<StateId> listed{0, 2, 0, 1};
  const auto rows = pooled_row_transitions(dwa, listed, numbering);
  ASSERT_EQ(rows.size(), 4u);
  // Row 0 in label order: -2 (b) first, so b is numbered 0.
  EXPECT_EQ(rows[0], (std::vector<PooledTransition>{{-2, 2, 0}, {9, 1, 1}}));
  EXPECT_EQ(rows[1], (std::vector<PooledTransition>{{4, 0, 1}}));
  EXPECT_EQ(rows[2], rows[0]);  // listed twice: same numbers
  EXPECT_TRUE(rows[3].empty());
  ASSERT_EQ(numbering.size(), 2u);  // no weight appended twice
  EXPECT_TRUE(numbering.weights()[0].same_record(b));
  EXPECT_EQ(fatal_text([&] {
              const std::vector<StateId> bad{3};
              (void)pooled_row_transitions(dwa, bad, numbering);
            }),
            "DWA state index out of range");
}

TEST(RowSupport, MaterializeDwaStates) {
  DwaRowMap m;
  m.set(1, 0, Weight::full());
  const std::vector<DwaRow> rows{DwaRow(m), DwaRow::shared(std::make_shared<DwaRowMap>(m)), DwaRow()};
  const std::vector<Weight> weights{pt(0, 1, 1)};
  const std::vector<PooledState> pooled{
      {0, false, 999},  // flag clear: the weight number is ignored
      {1, true, 0},
      {2, false, 0},
  };
  auto states = materialize_dwa_states_checked(pooled, rows, weights);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 3u);
  EXPECT_FALSE((*states)[0].final_weight.has_value());
  EXPECT_EQ((*states)[0].transitions.form(), DwaRow::Form::kOwned);
  EXPECT_NE(&(*states)[0].transitions.map(), &rows[0].map());  // a copy
  EXPECT_EQ((*states)[1].transitions.shared_map(), rows[1].shared_map());
  ASSERT_TRUE((*states)[1].final_weight.has_value());
  EXPECT_TRUE((*states)[1].final_weight->same_record(weights[0]));
  EXPECT_TRUE((*states)[2].transitions.empty());

  struct Case {
    const char* name;
    PooledState state;
    const char* error;
  };
  const Case cases[] = {
      {"row_past_end", {3, false, 0}, "pooled DWA state names a row outside the row list"},
      {"final_weight_past_end", {0, true, 1}, "pooled DWA state names a weight outside the weight list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PooledState> one{c.state};
    auto checked = materialize_dwa_states_checked(one, rows, weights);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(checked.error().message(), c.error);
    EXPECT_EQ(fatal_text([&] { (void)materialize_dwa_states(one, rows, weights); }), c.error);
  }
}

TEST(RowSupport, MaterializePooledTransitions) {
  const std::vector<Label> labels{-1, 3, 8, 9};
  const std::vector<StateId> targets{0, 1, 2, 3};
  const std::vector<std::uint32_t> numbers{1, 0, 1, 5};
  const std::vector<Weight> weights{Weight::full(), pt(2, 2, 2)};
  const auto got = materialize_pooled_transitions(labels, targets, numbers, 1, 3, weights);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].label, 3);
  EXPECT_TRUE(got[0].weight.same_record(weights[0]));
  EXPECT_EQ(got[1].target, 2u);
  EXPECT_TRUE(got[1].weight.same_record(weights[1]));
  EXPECT_TRUE(materialize_pooled_transitions(labels, targets, numbers, 2, 2, weights).empty());

  struct Case {
    const char* name;
    std::size_t begin, end;
    const char* error;
  };
  const Case cases[] = {
      {"end_past_lists", 0, 5, "pooled transition range outside its lists"},
      {"begin_after_end", 3, 2, "pooled transition range outside its lists"},
      {"weight_number_past_end", 2, 4, "pooled transition names a weight outside the weight list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = materialize_pooled_transitions_checked(labels, targets, numbers, c.begin, c.end, weights);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.error);
    EXPECT_EQ(fatal_text([&] {
                (void)materialize_pooled_transitions(labels, targets, numbers, c.begin, c.end, weights);
              }),
              c.error);
  }
}

}  // namespace
}  // namespace quorvel::weighted_automata
