// The tokenizer record: constructors, state location across segment lists,
// num_states / transition_count, materialize against the plain DFA, the hub
// queries (dispatch roots, components, epsilons-only-at-start), the closure
// table, and clearing the lazy tables.
#include "quorvel/lexer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::Eps;
using testing::make_dfa;

constexpr uint32_t kMax = UINT32_MAX;

using testing::empty_metadata;

TEST(TokenizerRecordTest, FromDfaCountsStatesAndTransitions) {
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}}, {{2, 1}});
  const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  EXPECT_EQ(tok.num_states(), 3u);
  EXPECT_EQ(tok.transition_count(), 3u);
  EXPECT_TRUE(tok.is_plain());
  EXPECT_FALSE(tok.has_virtual_runtimes());
  EXPECT_EQ(tok.exprs, nullptr);
  EXPECT_TRUE(tok.compressed_transition_segments->empty());
  EXPECT_EQ(tok.next_state(0, 'b'), 2u);
  EXPECT_EQ(tok.next_state(1, 'a'), std::nullopt);
  EXPECT_EQ(tok.next_state_or_max(7, 'a'), kMax);  // held by nothing
  EXPECT_EQ(tok.transitions(7).len(), 0u);
  EXPECT_TRUE(tok.finalizers(2).contains(1));
  EXPECT_THROW((void)tok.finalizers(3), base::FatalError);
}

TEST(TokenizerRecordTest, MetadataSegmentNearTopSaturatesStateCount) {
  Tokenizer tok = Tokenizer::from_dfa(LexerDfa(2), 1);
  tok.packed_runtime_metadata_segments =
      std::make_shared<const std::vector<PackedTokenizerMetadataSegment>>(
          std::vector<PackedTokenizerMetadataSegment>{{4294967290u, empty_metadata(10, 1)}});
  EXPECT_EQ(tok.num_states(), kMax);
  tok.packed_runtime_metadata = empty_metadata(5, 1);
  tok.packed_runtime_metadata_segments =
      std::make_shared<const std::vector<PackedTokenizerMetadataSegment>>();
  EXPECT_EQ(tok.num_states(), 5u);
}

TEST(TokenizerRecordTest, EqualOffsetsLocateTheLaterSegment) {
  LexerDfa comp = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}});
  LexerDfa comp2 = make_dfa(3, 1, {{0, 'x', 2}});
  std::vector<CompressedTransitionSegment> segs{testing::segment_from_rows(comp, 0, 3),
                                                testing::segment_from_rows(comp2, 0, 3)};
  const Tokenizer tok = Tokenizer::from_dfa_with_segments(LexerDfa(3), 1, nullptr, segs);
  ASSERT_EQ(tok.find_compressed_segment(1), &(*tok.compressed_transition_segments)[1]);
  EXPECT_EQ(tok.next_state(0, 'x'), 2u);
  EXPECT_EQ(tok.next_state(0, 'a'), std::nullopt);
  EXPECT_EQ(tok.find_compressed_segment(3), nullptr);
  EXPECT_TRUE(tok.is_segment_state(2));
  EXPECT_FALSE(tok.is_segment_state(3));
}

TEST(TokenizerRecordTest, LocateSegmentTable) {
  struct Seg {
    uint32_t state_offset;
    uint32_t count;
  };
  const std::vector<Seg> segs{{5, 3}, {10, 0}, {10, 2}, {20, 1}};
  const auto count = [](const Seg& s) { return s.count; };
  struct Case {
    uint32_t state;
    std::optional<size_t> want;
  };
  const Case cases[] = {{0, std::nullopt}, {4, std::nullopt}, {5, 0}, {7, 0},
                        {8, std::nullopt}, {10, 2}, {11, 2}, {12, std::nullopt},
                        {20, 3}, {21, std::nullopt}, {kMax, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(locate_segment(std::span<const Seg>(segs), c.state, count), c.want) << c.state;
  }
}

// A hub with two roots, each root the start of a component held only in a
// compressed segment; the base DFA has empty rows there.
TEST(TokenizerRecordTest, MaterializeOfSegmentOnlyTokenizerMatchesPlainDfa) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    const uint32_t comp_states = 1 + static_cast<uint32_t>(rng() % 30);
    LexerDfa comp = testing::random_dfa(
        rng, {comp_states, 2, 6, 0.4, 0.2, 0.0, round % 2 == 0});
    LexerDfa full(1);
    full.set_num_groups(2);
    const std::vector<uint64_t> groups{0, 1};
    const uint32_t offset = full.append_rebased(std::move(comp), groups);
    full.add_epsilon(0, offset);
    const LexerDfa reference = full.clone();
    std::vector<CompressedTransitionSegment> segs{
        testing::segment_from_rows(reference, offset, comp_states)};
    const Tokenizer tok = Tokenizer::from_dfa_with_segments(
        testing::without_rows(reference, offset, comp_states), 2, nullptr, segs);
    testing::expect_same_answers(tok, reference, "round " + std::to_string(round));
    EXPECT_EQ(tok.materialize(), reference);
    EXPECT_EQ(tok.transition_count(), reference.transition_count());
    // The rows written by expand_segment_rows are the rows the segment gives.
    for (uint32_t s = offset; s < offset + comp_states; ++s) {
      EXPECT_EQ(compressed_segment_state_transitions(segs[0], s), reference.state(s).transitions);
      EXPECT_EQ(expanded_transitions_of(segs[0], s), reference.state(s).transitions.size());
    }
  }
}

TEST(TokenizerRecordTest, RowTransitionsOfADigitClass) {
  LexerDfa dfa(4);
  for (uint8_t b = '0'; b <= '9'; ++b) dfa.set_transition(2, b, 3);
  dfa.set_transition(2, 'x', 2);
  const CompressedTransitionSegment seg = testing::segment_from_rows(dfa, 1, 3);
  const auto row = compressed_segment_state_transitions(seg, 2);
  ASSERT_EQ(row.size(), 11u);
  for (uint8_t b = '0'; b <= '9'; ++b) EXPECT_EQ(row[b - '0'], (LexerTransition{b, 3}));
  EXPECT_EQ(row[10], (LexerTransition{'x', 2}));
  EXPECT_THROW((void)compressed_segment_state_transitions(seg, 0), base::FatalError);
  EXPECT_THROW((void)expanded_transitions_of(seg, 4), base::FatalError);
  EXPECT_EQ(compressed_segment_next_local(seg, 1, '5'), 2u);
  EXPECT_EQ(compressed_segment_next_local(seg, 0, '5'), std::nullopt);
}

TEST(TokenizerRecordTest, IntoSharedRowsRequiresEqualLengths) {
  auto [classes, targets] = into_shared_byte_target_rows({1, 2}, {7, 8});
  EXPECT_EQ(*classes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*targets, (std::vector<uint32_t>{7, 8}));
  EXPECT_THROW((void)into_shared_byte_target_rows({1}, {}), base::FatalError);
}

TEST(TokenizerRecordTest, DispatchRootsTable) {
  struct Case {
    const char* name;
    LexerDfa dfa;
    std::optional<std::vector<uint32_t>> roots;
  };
  std::vector<Case> cases;
  cases.push_back({"one target", make_dfa(2, 1, {}, {}, {{0, 1}}), std::nullopt});
  cases.push_back({"two targets", make_dfa(3, 1, {}, {}, {{0, 2}, {0, 1}}),
                   std::vector<uint32_t>{2, 1}});
  cases.push_back({"hub byte move", make_dfa(3, 1, {{0, 'a', 1}}, {}, {{0, 1}, {0, 2}}),
                   std::nullopt});
  cases.push_back({"root with epsilon", make_dfa(4, 1, {}, {}, {{0, 1}, {0, 2}, {2, 3}}),
                   std::nullopt});
  cases.push_back({"no states", LexerDfa(0), std::nullopt});
  for (Case& c : cases) {
    const Tokenizer tok = Tokenizer::from_dfa(std::move(c.dfa), 1);
    EXPECT_EQ(tok.start_epsilon_targets(), c.roots) << c.name;
    EXPECT_EQ(tok.start_epsilon_target_list(), c.roots.value_or(std::vector<uint32_t>{}))
        << c.name;
    if (c.roots) {
      std::vector<uint32_t> sorted = *c.roots;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_NE(tok.sorted_dispatch_roots(), nullptr) << c.name;
      EXPECT_EQ(*tok.sorted_dispatch_roots(), sorted) << c.name;
    } else {
      EXPECT_EQ(tok.sorted_dispatch_roots(), nullptr) << c.name;
      EXPECT_FALSE(tok.epsilons_only_at_start()) << c.name;
    }
  }
}

TEST(TokenizerRecordTest, StartTargetComponents) {
  // Roots 1 and 3; 1 -> 2, 3 -> 4 -> 3.
  const Tokenizer split = Tokenizer::from_dfa(
      make_dfa(5, 1, {{1, 'a', 2}, {3, 'b', 4}, {4, 'c', 3}}, {}, {{0, 3}, {0, 1}}), 1);
  EXPECT_EQ(split.start_target_components(),
            (std::vector<std::vector<uint32_t>>{{3, 4}, {1, 2}}));
  // The two components meet in state 2.
  const Tokenizer shared = Tokenizer::from_dfa(
      make_dfa(4, 1, {{1, 'a', 2}, {3, 'b', 2}}, {}, {{0, 1}, {0, 3}}), 1);
  EXPECT_EQ(shared.start_target_components(), std::nullopt);
  // A component that leads back to the hub.
  const Tokenizer back =
      Tokenizer::from_dfa(make_dfa(3, 1, {{1, 'a', 0}}, {}, {{0, 1}, {0, 2}}), 1);
  EXPECT_EQ(back.start_target_components(), std::nullopt);
  // A hub with one target has no dispatch roots, hence no components.
  const Tokenizer twice = Tokenizer::from_dfa(make_dfa(2, 1, {}, {}, {{0, 1}}), 1);
  EXPECT_EQ(twice.start_target_components(), std::nullopt);
}

TEST(TokenizerRecordTest, EpsilonsOnlyAtStart) {
  // Bytes from the roots reach epsilon-free states only.
  const Tokenizer yes = Tokenizer::from_dfa(
      make_dfa(5, 1, {{1, 'a', 2}, {3, 'b', 4}}, {}, {{0, 1}, {0, 3}}), 1);
  EXPECT_EQ(yes.epsilons_only_at_start_cached(), std::nullopt);
  EXPECT_TRUE(yes.epsilons_only_at_start());
  EXPECT_EQ(yes.epsilons_only_at_start_cached(), true);
  EXPECT_TRUE(yes.scalar_deterministic_dispatch());
  // State 2, reached by a byte, has an epsilon target.
  const Tokenizer no = Tokenizer::from_dfa(
      make_dfa(5, 1, {{1, 'a', 2}, {3, 'b', 4}}, {}, {{0, 1}, {0, 3}, {2, 4}}), 1);
  EXPECT_FALSE(no.epsilons_only_at_start());
  Tokenizer preset = Tokenizer::from_dfa(make_dfa(1, 1, {}), 1);
  preset.preset_epsilons_only_at_start(true);
  EXPECT_EQ(preset.epsilons_only_at_start_cached(), true);
  preset.clear_lazy_caches();
  EXPECT_EQ(preset.epsilons_only_at_start_cached(), std::nullopt);
  EXPECT_FALSE(preset.epsilons_only_at_start());
}

TEST(TokenizerRecordTest, ClosureTableMatchesSlowClosureWithAndWithoutMetadata) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 40);
    const LexerDfa dfa = testing::random_dfa(rng, {n, 3, 4, 0.3, 0.2, 0.5, false});
    Tokenizer plain = Tokenizer::from_dfa(dfa.clone(), 3);
    // The same automaton with its metadata moved to packed rows.
    Tokenizer packed = Tokenizer::from_dfa(dfa.clone(), 3);
    std::vector<uint32_t> eps_states, eps_offsets{0}, eps_targets;
    for (uint32_t s = 0; s < n; ++s) {
      const auto& e = dfa.state(s).epsilons;
      if (e.empty()) continue;
      eps_states.push_back(s);
      eps_targets.insert(eps_targets.end(), e.begin(), e.end());
      eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
    auto meta = std::make_shared<PackedTokenizerMetadata>(*empty_metadata(n, 3));
    meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(eps_states);
    meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(eps_offsets);
    meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(eps_targets);
    packed.packed_runtime_metadata = meta;
    for (const Tokenizer* tok : {&plain, &packed}) {
      const auto table = tok->singleton_epsilon_closures();
      for (uint32_t s = 0; s < n; ++s) {
        const std::set<uint32_t> want = testing::slow_closure(dfa, {s});
        const auto got = table->closure(s);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                  std::vector<uint32_t>(want.begin(), want.end()))
            << "round " << round << " state " << s;
        EXPECT_EQ(tok->epsilon_closure_of(s), std::vector<uint32_t>(want.begin(), want.end()));
      }
      EXPECT_EQ(tok->has_epsilons(), dfa.has_epsilons());
    }
  }
}

TEST(TokenizerRecordTest, PackedMetadataAnswersAndCoverageFailures) {
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}}, {{1, 0}, {2, 1}}, {{0, 2}});
  LexerDfa base(3);
  base.set_num_groups(2);
  Tokenizer tok = Tokenizer::from_dfa(std::move(base), 2);
  // Finalizer rows: {} for 0, {0} for 1, {1} for 2; futures all {}.
  auto meta = std::make_shared<PackedTokenizerMetadata>(*empty_metadata(3, 2));
  meta->finalizer_row_ids = narrow_row_ids({0, 1, 2}, 3);
  meta->finalizer_rows = std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(
      std::vector<std::shared_ptr<const BitSet>>{
          std::make_shared<const BitSet>(2),
          std::make_shared<const BitSet>(BitSet::from_indices(2, {0})),
          std::make_shared<const BitSet>(BitSet::from_indices(2, {1}))});
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0});
  meta->epsilon_offsets =
      std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 1});
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{2});
  tok.packed_runtime_metadata = meta;
  tok.dfa.set_transition(0, 'a', 1);
  EXPECT_EQ(tok.materialize(), dfa);
  EXPECT_TRUE(tok.finalizers(2).contains(1));
  EXPECT_EQ(tok.epsilon_targets(0), std::vector<uint32_t>{2});
  EXPECT_TRUE(tok.has_epsilons());

  // A row id past the rows: the queries and materialize stop.
  auto broken = std::make_shared<PackedTokenizerMetadata>(*meta);
  broken->finalizer_row_ids = narrow_row_ids({0, 1, 9}, 10);
  tok.packed_runtime_metadata = broken;
  tok.clear_lazy_caches();
  try {
    (void)tok.finalizers(2);
    ADD_FAILURE() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "packed tokenizer finalizer row must cover every state");
  }
  try {
    (void)tok.materialize();
    ADD_FAILURE() << "no fatal error";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.text(), "packed metadata covers every state");
  }
  // An empty epsilon range means no epsilon targets.
  auto empty_range = std::make_shared<PackedTokenizerMetadata>(*meta);
  empty_range->epsilon_offsets =
      std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 0});
  tok.packed_runtime_metadata = empty_range;
  EXPECT_FALSE(tok.has_epsilon_targets(0));
}

TEST(TokenizerRecordTest, ClearLazyCachesEmptiesEveryCell) {
  Tokenizer tok = Tokenizer::from_dfa(
      make_dfa(4, 1, {{1, 'a', 2}}, {{2, 0}}, {{0, 1}, {0, 3}}), 1);
  EXPECT_FALSE(tok.testing_only_any_lazy_cell_filled());
  (void)tok.transition_count();
  (void)tok.singleton_epsilon_closures();
  (void)tok.matched_terminals();
  (void)tok.sorted_dispatch_roots();
  (void)tok.epsilons_only_at_start();
  EXPECT_TRUE(tok.testing_only_any_lazy_cell_filled());
  const Tokenizer copy = tok.clone();
  EXPECT_TRUE(copy.testing_only_any_lazy_cell_filled());
  EXPECT_EQ(copy.compressed_transition_segments, tok.compressed_transition_segments);
  EXPECT_EQ(copy.dfa, tok.dfa);
  tok.reset_lazy_tables();
  EXPECT_FALSE(tok.testing_only_any_lazy_cell_filled());
  const auto matched = copy.matched_terminals();
  EXPECT_EQ(matched->offsets, (std::vector<uint32_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(matched->ids, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace quorvel::lexer
