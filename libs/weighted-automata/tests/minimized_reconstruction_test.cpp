// Tests of the reconstruction of minimized DWAs from pending states.
#include "quorvel/weighted_automata/minimized_reconstruction.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/testing/weighted_language.hpp"

namespace quorvel::weighted_automata {
namespace {

using weight::Weight;
using ::quorvel::test_support::pt;

TEST(MinimizedReconstruction, UnionsBatchesAndDropsEmpty) {
  std::vector<PendingState> pending(2);
  pending[0].final_weights = {Weight::empty(), Weight::empty()};  // all EMPTY: not final
  pending[0].add_transition(3, 1, pt(0, 0, 1));
  pending[0].add_transition(3, 7, pt(0, 2, 3));  // target of the first weight kept
  pending[0].add_transition(-1, 1, Weight::empty());  // all EMPTY: no transition
  const Weight w = pt(4, 4, 4);
  pending[0].add_transition(5, 0, w);
  pending[0].add_transition(5, 0, w);  // the same weight twice gives itself
  pending[1].final_weights = {pt(1, 0, 0), pt(1, 1, 1)};

  const std::vector<std::uint32_t> class_map = {1, UINT32_MAX, 0};
  const DWA dwa = weighted_dwa_minimize_reconstruct(std::move(pending), class_map, 0);
  ASSERT_EQ(dwa.num_states(), 2u);
  EXPECT_EQ(dwa.start_state(), 1u);
  EXPECT_FALSE(dwa.shared_transition_rows());
  EXPECT_FALSE(dwa.states()[0].final_weight.has_value());
  const DwaRowMap& row = dwa.states()[0].transitions.map();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.find(3)->target, 1u);
  EXPECT_TRUE(row.find(3)->weight.equals(pt(0, 0, 3)));
  EXPECT_TRUE(row.find(5)->weight.same_record(w));
  EXPECT_TRUE(dwa.states()[1].final_weight->equals(pt(1, 0, 1)));
}

TEST(MinimizedReconstruction, UnmappedStartAndEmptyList) {
  const std::vector<std::uint32_t> class_map = {UINT32_MAX};
  const DWA dwa = weighted_dwa_minimize_reconstruct({}, class_map, 0);
  EXPECT_EQ(dwa.num_states(), 0u);
  EXPECT_EQ(dwa.start_state(), 0u);
  EXPECT_THROW((void)weighted_dwa_minimize_reconstruct({}, class_map, 1), base::FatalError);
}

TEST(MinimizedReconstruction, ProfileLineCountsBatchesOver16) {
  setenv("QUORVEL_PROFILE_COMPILE_SUMMARY", "", 1);
  std::vector<PendingState> pending(1);
  for (std::uint32_t i = 0; i < 17; ++i) pending[0].final_weights.push_back(pt(i, 0, 0));
  for (std::uint32_t i = 0; i < 16; ++i) pending[0].add_transition(0, 0, pt(i, 1, 1));
  const std::vector<std::uint32_t> class_map = {0};
  testing::internal::CaptureStderr();
  (void)weighted_dwa_minimize_reconstruct(std::move(pending), class_map, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_COMPILE_SUMMARY");
  EXPECT_NE(err.find("[quorvel/profile][weighted_dwa_minimize_reconstruct] output_states=1 "
                     "final_pending_weights=17 max_final_pending_weights=17 "
                     "final_batches_over_16=1 final_union_ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" transition_batches=1 transition_pending_weights=16 "
                     "max_transition_pending_weights=16 transition_batches_over_16=0 "),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace quorvel::weighted_automata
