// Tokenizer per-state queries: every static representation answers like the
// materialized DFA, and where representations overlap the fixed lookup order
// decides.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/partitioned_compile.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_representations.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;

Expr pattern(std::string_view text) {
  auto e = parse_pattern_or_literal(text, /*utf8=*/false);
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

// Everything a per-state query can tell about state s of a plain DFA.
void expect_state_like_dfa(const Tokenizer& tok, const LexerDfa& plain, uint32_t s) {
  const LexerDfaState& st = plain.state(s);
  std::array<uint32_t, 256> expected_row;
  expected_row.fill(UINT32_MAX);
  U8Set loops, first;
  for (const LexerTransition& t : st.transitions) {
    expected_row[t.byte] = t.target;
    first.insert(t.byte);
    if (t.target == s) loops.insert(t.byte);
  }
  for (uint32_t b = 0; b < 256; ++b) {
    ASSERT_EQ(tok.next_state_or_max(s, static_cast<uint8_t>(b)), expected_row[b]) << "byte " << b;
  }
  ASSERT_EQ(tok.dense_row(s), expected_row);
  TokenizerTransitions it = tok.transitions(s);
  ASSERT_EQ(it.len(), st.transitions.size());
  ASSERT_EQ(it.collect(), st.transitions);
  ASSERT_EQ(tok.self_loop_bytes(s), loops);
  ASSERT_EQ((*tok.all_self_loop_bytes())[s], loops);
  ASSERT_EQ(tok.state_first_bytes(s), first);
  ASSERT_EQ(tok.finalizers(s), st.finalizers);
  ASSERT_EQ(tok.future_groups(s), st.possible_future_group_ids);
  ASSERT_EQ(std::vector<uint64_t>(tok.finalizer_ids(s).begin(), tok.finalizer_ids(s).end()),
            std::vector<uint64_t>(st.finalizers.begin(), st.finalizers.end()));
  ASSERT_EQ(tok.has_epsilon_targets(s), !st.epsilons.empty());
  for (uint32_t term = 0; term < tok.num_terminals; ++term) {
    for (uint8_t b : {'a', 'z', '0'}) {
      const std::optional<uint32_t> t = st.transition(b);
      const auto got = tok.step_keeps_terminal_live(s, term, b);
      if (!t) {
        ASSERT_EQ(got, std::make_pair(false, 0u));
      } else {
        const bool live = plain.state(*t).finalizers.contains(term) ||
                          plain.state(*t).possible_future_group_ids.contains(term);
        ASSERT_EQ(got, std::make_pair(live, *t));
      }
    }
  }
}

TEST(TokenizerQueriesTest, EveryRepresentationAnswersLikeTheMaterializedDfa) {
  const std::vector<std::vector<Expr>> sets = {
      {pattern("[a-z]+"), pattern("a(bc)*"), pattern("[0-9]{2,4}"), pattern("z*0")},
      {pattern("if"), pattern("[a-z][a-z0-9]*"), pattern("[ ]+")},
  };
  for (const std::vector<Expr>& exprs : sets) {
    for (bool split : {false, true}) {
      std::vector<uint32_t> partition(exprs.size(), 0);
      if (split) {
        for (size_t i = 0; i < exprs.size(); ++i) partition[i] = static_cast<uint32_t>(i);
      }
      auto compiled = compile_partitioned_tokenizer(exprs, std::nullopt, partition,
                                                    std::vector<ResidualClass>(exprs.size()));
      ASSERT_TRUE(compiled.has_value());
      const LexerDfa plain = compiled->materialize();
      for (const auto& [name, tok] : testing::tokenizer_representations(std::move(*compiled))) {
        SCOPED_TRACE(name + (split ? " / split" : " / joined"));
        ASSERT_EQ(tok.num_states(), plain.num_states());
        for (uint32_t s = 0; s < plain.num_states(); ++s) {
          SCOPED_TRACE("state " + std::to_string(s));
          expect_state_like_dfa(tok, plain, s);
        }
        EXPECT_EQ(tok.state_first_bytes(plain.num_states()), U8Set());
        EXPECT_EQ(tok.next_state(plain.num_states() + 5, 'a'), std::nullopt);
        EXPECT_EQ(tok.transitions(plain.num_states() + 5).len(), 0u);
      }
    }
  }
}

// A compressed segment over states 1..2 whose rows are given as (class,
// local target) lists over two classes: class 0 = "ab", class 1 = the rest.
CompressedTransitionSegment two_class_segment(std::vector<std::vector<std::pair<uint8_t, uint32_t>>> rows) {
  std::vector<uint8_t> byte_to_class(256, 1);
  byte_to_class['a'] = 0;
  byte_to_class['b'] = 0;
  std::vector<std::vector<uint8_t>> members(2);
  for (uint32_t b = 0; b < 256; ++b) members[byte_to_class[b]].push_back(static_cast<uint8_t>(b));
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  uint64_t expanded = 0;
  for (const auto& row : rows) {
    for (const auto& [c, t] : row) {
      classes.push_back(c);
      targets.push_back(t);
      expanded += members[c].size();
    }
    offsets.push_back(static_cast<uint32_t>(classes.size()));
  }
  CompressedTransitionSegment seg;
  seg.state_offset = 1;
  seg.state_count = static_cast<uint32_t>(rows.size());
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(byte_to_class);
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(members);
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(offsets);
  seg.entry_classes = std::make_shared<const std::vector<uint8_t>>(classes);
  seg.entry_targets = std::make_shared<const std::vector<uint32_t>>(targets);
  seg.expanded_transition_count = expanded;
  return seg;
}

TEST(TokenizerQueriesTest, LookupOrderWhereRepresentationsOverlap) {
  // The dfa row of state 1 says 'a' -> 2 and 'c' -> 1.
  LexerDfa dfa = make_dfa(3, 1, {{1, 'a', 2}, {1, 'c', 1}});
  // Packed rows: state 1's row holds only 'c' -> 2 and is final for
  // next_state, even where the dfa has a move.
  {
    Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 1);
    LexerDfa rows_src = make_dfa(3, 1, {{1, 'c', 2}});
    tok.packed_runtime_transitions = testing::packed_rows_of(rows_src, 0, 3, 0);
    EXPECT_EQ(tok.next_state(1, 'c'), 2u);
    EXPECT_EQ(tok.next_state(1, 'a'), std::nullopt);
    EXPECT_EQ(tok.transitions(1).collect(), (std::vector<LexerTransition>{{'c', 2}}));
    EXPECT_EQ(tok.self_loop_bytes(1), U8Set());
  }
  // A compressed segment (class "ab" -> local 0, i.e. a self loop of state
  // 1) and a packed compressed segment over the same state (class "ab" ->
  // state 2). next_state asks the packed compressed segment first,
  // transitions / self loops / dense rows the compressed one.
  {
    const CompressedTransitionSegment plain_seg = two_class_segment({{{0, 0}}, {}});
    const CompressedTransitionSegment other = two_class_segment({{{0, 1}}, {}});
    auto packed = pack_compressed_segment(other);
    ASSERT_TRUE(packed.has_value());
    Tokenizer tok = Tokenizer::from_dfa_with_segments(dfa.clone(), 1, nullptr, {plain_seg});
    tok.packed_compressed_transition_segments =
        std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(
            std::vector<PackedCompressedTransitionSegment>{
                freeze_packed_compressed_segment(other, std::move(*packed))});
    EXPECT_EQ(tok.next_state(1, 'a'), 2u);
    EXPECT_EQ(tok.next_state(1, 'c'), std::nullopt);  // the dfa row is not reached
    EXPECT_EQ(tok.transitions(1).collect(),
              (std::vector<LexerTransition>{{'a', 1}, {'b', 1}}));
    EXPECT_EQ(tok.self_loop_bytes(1), U8Set::from_bytes("ab"));
    EXPECT_EQ(tok.dense_row(1)['b'], 1u);
    EXPECT_TRUE(tok.is_segment_state(1));
    EXPECT_TRUE(tok.is_segment_state(2));
    EXPECT_FALSE(tok.is_segment_state(0));
  }
}

TEST(TokenizerQueriesTest, PackedCompressedSelfLoopsUseTheOverflowTable) {
  // State s + 0 via an overflow entry is a self loop; a missing overflow
  // index makes the entry no transition and no loop.
  const CompressedTransitionSegment seg = two_class_segment({{{0, 0}, {1, 1}}, {{0, 1}}});
  auto rows = pack_compressed_segment(seg);
  ASSERT_TRUE(rows.has_value());
  // Entry 0 of row 0 is (class 0, delta 0); rewrite it as an overflow entry.
  ASSERT_EQ(rows->deltas[0], 0);
  rows->deltas[0] = PackedCompressedTransitionSegment::kOverflowDelta;
  auto with_index = *rows;
  with_index.overflow_indices.insert(with_index.overflow_indices.begin(), 0);
  with_index.overflow_deltas.insert(with_index.overflow_deltas.begin(), 0);
  for (bool indexed : {true, false}) {
    LexerDfa dfa(3);
    dfa.set_num_groups(1);
    Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 1);
    tok.packed_compressed_transition_segments =
        std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(
            std::vector<PackedCompressedTransitionSegment>{
                freeze_packed_compressed_segment(seg, indexed ? with_index : *rows)});
    SCOPED_TRACE(indexed);
    EXPECT_EQ(tok.self_loop_bytes(1), indexed ? U8Set::from_bytes("ab") : U8Set());
    EXPECT_EQ(tok.next_state(1, 'a'), indexed ? std::optional<uint32_t>(1) : std::nullopt);
    EXPECT_EQ(tok.dense_row(1)['a'], indexed ? 1u : UINT32_MAX);
    EXPECT_EQ(tok.next_state(1, 'z'), 2u);
    EXPECT_EQ(tok.self_loop_bytes(2), U8Set::from_bytes("ab"));
  }
}

TEST(TokenizerQueriesTest, InitialByteFrontiers) {
  // Hub 0 -eps-> 1, 2; 1 -a-> 3 and 2 -a-> 4 -eps-> 5; 2 -b-> 5.
  const LexerDfa dfa = make_dfa(6, 1, {{1, 'a', 3}, {2, 'a', 4}, {2, 'b', 5}}, {{5, 0}},
                                {{0, 1}, {0, 2}, {4, 5}});
  const Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 1);
  const auto frontiers = tok.initial_byte_frontiers();
  ASSERT_EQ(frontiers->size(), 256u);
  EXPECT_EQ(std::vector<uint32_t>((*frontiers)['a'].begin(), (*frontiers)['a'].end()),
            (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(std::vector<uint32_t>((*frontiers)['b'].begin(), (*frontiers)['b'].end()),
            std::vector<uint32_t>{5});
  EXPECT_TRUE((*frontiers)['c'].empty());
  EXPECT_EQ(tok.initial_byte_frontiers(), frontiers);  // filled once
}

}  // namespace
}  // namespace quorvel::lexer
