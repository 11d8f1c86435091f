// Tokenizer assembly behind a hub state, and the small DFA operations of the
// compile entries.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::fatal_text;
using testing::Accept;
using testing::Edge;
using testing::make_dfa;

// A chain 0 -a-> 1 -a-> ... -> n-1 with one group accepted at the end and
// future {0} on the states before it.
LexerDfa chain(uint32_t n) {
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (uint32_t s = 0; s + 1 < n; ++s) {
    dfa.set_transition(s, 'a', s + 1);
    dfa.set_state_groups(s, BitSet(1), BitSet::from_indices(1, {0}));
  }
  dfa.set_state_groups(n - 1, BitSet::from_indices(1, {0}), BitSet(1));
  return dfa;
}

// A segment of `count` states without entries, at a deliberately wrong
// offset (assembly must rewrite it).
CompressedTransitionSegment empty_segment(uint32_t count) {
  CompressedTransitionSegment seg;
  seg.state_offset = 77;
  seg.state_count = count;
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(256, 0);
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(
      std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(256)});
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(count + 1, 0);
  seg.entry_classes = std::make_shared<const std::vector<uint8_t>>();
  seg.entry_targets = std::make_shared<const std::vector<uint32_t>>();
  return seg;
}

TokenizerComponent plain_component(LexerDfa dfa, std::vector<uint64_t> group_map) {
  return TokenizerComponent{std::move(group_map),
                            ComponentAutomaton(ComponentAutomaton::Dfa{std::move(dfa)}),
                            std::nullopt,
                            {}};
}

TEST(TerminalAssemblyTest, EmptyComponentSet) {
  ComponentSet set{{}, 5};
  EXPECT_EQ(set.tokenizer_state_count(), 1u);
  EXPECT_FALSE(set.needs_segment_assembly());
  Tokenizer tok = assemble_tokenizer(std::move(set), 5, nullptr);
  ASSERT_EQ(tok.dfa.num_states(), 1u);
  const LexerDfaState& hub = tok.dfa.state(0);
  EXPECT_TRUE(hub.transitions.empty());
  EXPECT_TRUE(hub.epsilons.empty());
  EXPECT_TRUE(hub.finalizers.is_empty());
  EXPECT_EQ(hub.possible_future_group_ids, BitSet(5));
  EXPECT_TRUE(tok.compressed_transition_segments->empty());
  EXPECT_EQ(tok.num_terminals, 5u);
}

TEST(TerminalAssemblyTest, TwoComponentsBehindTheHub) {
  std::vector<TokenizerComponent> parts;
  parts.push_back(plain_component(chain(3), {2}));
  LexerDfa second = chain(5);
  parts.push_back(TokenizerComponent{
      {0}, ComponentAutomaton(ComponentAutomaton::DfaWithSegment{std::move(second), empty_segment(5)}),
      std::nullopt, {}});
  ComponentSet set{std::move(parts), 3};
  EXPECT_EQ(set.tokenizer_state_count(), 9u);
  EXPECT_TRUE(set.needs_segment_assembly());

  auto exprs = std::make_shared<const std::vector<Expr>>(3, Expr::bytes("a"));
  Tokenizer tok = assemble_tokenizer(std::move(set), 3, exprs);
  ASSERT_EQ(tok.dfa.num_states(), 9u);
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(tok.dfa.state(0).possible_future_group_ids, BitSet::from_indices(3, {0, 2}));
  EXPECT_TRUE(tok.dfa.state(0).finalizers.is_empty());
  // Component 1 at offset 1: its accepting state 3 accepts global group 2.
  EXPECT_EQ(tok.dfa.state(3).finalizers, BitSet::from_indices(3, {2}));
  EXPECT_EQ(tok.dfa.state(1).transitions, (std::vector<LexerTransition>{{'a', 2}}));
  // Component 2 at offset 4; its segment is moved to that offset.
  EXPECT_EQ(tok.dfa.state(8).finalizers, BitSet::from_indices(3, {0}));
  ASSERT_EQ(tok.compressed_transition_segments->size(), 1u);
  EXPECT_EQ((*tok.compressed_transition_segments)[0].state_offset, 4u);
  EXPECT_EQ((*tok.compressed_transition_segments)[0].state_count, 5u);
  EXPECT_EQ(tok.exprs, exprs);
}

TEST(TerminalAssemblyTest, HubFutureSetRules) {
  // A start state without future groups still gets its epsilon edge; a
  // global id at or past num_groups stays out of the hub's future set.
  LexerDfa quiet(1);
  quiet.set_num_groups(1);
  quiet.set_state_groups(0, BitSet::from_indices(1, {0}), BitSet(1));
  LexerDfa two_groups = make_dfa(2, 2, {Edge{0, 'a', 1}}, {Accept{1, 0}, Accept{1, 1}});
  two_groups.set_future_groups(0, BitSet::from_indices(2, {0, 1}));
  std::vector<TokenizerComponent> parts;
  parts.push_back(plain_component(std::move(quiet), {0}));
  parts.push_back(plain_component(std::move(two_groups), {1, 3}));
  Tokenizer tok = assemble_tokenizer(ComponentSet{std::move(parts), 4}, 4, nullptr);
  EXPECT_EQ(tok.dfa.state(0).epsilons, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(tok.dfa.state(0).possible_future_group_ids, BitSet::from_indices(4, {1, 3}));

  LexerDfa past(1);
  past.set_num_groups(1);
  past.set_future_groups(0, BitSet::from_indices(1, {0}));
  std::vector<TokenizerComponent> cut;
  cut.push_back(plain_component(std::move(past), {7}));
  EXPECT_EQ(fatal_text([&] { (void)assemble_tokenizer(ComponentSet{std::move(cut), 4}, 4, nullptr); }),
            "global lexer group ID is out of range");  // append_rebased's check
}

TEST(TerminalAssemblyTest, BrokenComponentsAreFatal) {
  LexerDfa start_future(1);
  start_future.set_num_groups(2);
  start_future.set_future_groups(0, BitSet::from_indices(2, {1}));
  std::vector<TokenizerComponent> parts;
  parts.push_back(plain_component(std::move(start_future), {0}));  // no entry for group 1
  EXPECT_EQ(fatal_text([&] { (void)assemble_tokenizer(ComponentSet{std::move(parts), 2}, 2, nullptr); }),
            "tokenizer component start future group has no global group");

  std::vector<TokenizerComponent> empty;
  empty.push_back(plain_component(LexerDfa(), {}));
  EXPECT_EQ(fatal_text([&] { (void)assemble_tokenizer(ComponentSet{std::move(empty), 1}, 1, nullptr); }),
            "tokenizer component has no start state");
}

TEST(TerminalAssemblyTest, JoinPartitionedComponents) {
  std::vector<TokenizerComponent> parts;
  parts.push_back(plain_component(chain(2), {1}));
  LexerDfa seg_dfa = chain(3);
  CompressedTransitionSegment local = empty_segment(3);
  local.state_offset = 0;  // the plain join reads segments in local numbering
  parts.push_back(TokenizerComponent{
      {0}, ComponentAutomaton(ComponentAutomaton::DfaWithSegment{std::move(seg_dfa), std::move(local)}),
      std::nullopt, {}});
  PartitionedComponents in{chain(4), ComponentSet{std::move(parts), 2}, {Expr::bytes("x")}};
  JoinedPartitions out = join_partitioned_components(std::move(in));
  EXPECT_EQ(out.base, chain(4));
  ASSERT_EQ(out.joined.num_states(), 6u);
  EXPECT_EQ(out.joined.state(0).epsilons, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(out.joined.state(2).finalizers, BitSet::from_indices(2, {1}));
  EXPECT_EQ(out.joined.state(0).possible_future_group_ids, BitSet::from_indices(2, {0, 1}));
}

TEST(TerminalAssemblyTest, PrependLiteral) {
  LexerDfa d = make_dfa(2, 1, {Edge{0, 'x', 1}}, {Accept{0, 0}, Accept{1, 0}});
  d.set_group_u8set(0, U8Set::from_bytes("x"));
  const std::vector<uint8_t> ab = {'a', 'b'};
  LexerDfa p = prepend_literal(ab, d.clone());
  ASSERT_EQ(p.num_states(), 4u);
  ASSERT_EQ(p.num_groups(), 1u);
  EXPECT_TRUE(p.state(0).finalizers.is_empty());
  EXPECT_TRUE(p.state(1).finalizers.is_empty());
  EXPECT_TRUE(p.state(0).possible_future_group_ids.contains(0));
  EXPECT_EQ(p.state(0).transitions, (std::vector<LexerTransition>{{'a', 1}}));
  EXPECT_EQ(p.state(1).transitions, (std::vector<LexerTransition>{{'b', 2}}));
  EXPECT_TRUE(p.state(2).finalizers.contains(0));  // D's start: accepts "ab"
  EXPECT_EQ(p.state(2).transitions, (std::vector<LexerTransition>{{'x', 3}}));
  EXPECT_TRUE(p.group_id_to_u8set()[0].is_empty());
  EXPECT_EQ(p.shortest_accept_len(), std::optional<uint64_t>(2));

  EXPECT_EQ(prepend_literal({}, d.clone()), d);
}

TEST(TerminalAssemblyTest, Group0LongestPaths) {
  // "abc": 0 -a-> 1 -b-> 2 -c-> 3 (accepting).
  LexerDfa abc = make_dfa(4, 1, {Edge{0, 'a', 1}, Edge{1, 'b', 2}, Edge{2, 'c', 3}}, {Accept{3, 0}});
  abc.recompute_future_groups();
  auto paths = group0_longest_paths(abc);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::pair<bool, uint32_t>>{{true, 3}, {true, 2}, {true, 1}, {true, 0}}));

  LexerDfa many_a = make_dfa(1, 1, {Edge{0, 'a', 0}}, {Accept{0, 0}});
  many_a.recompute_future_groups();
  EXPECT_FALSE(group0_longest_paths(many_a).has_value());

  // A dead state stays (false, 0); a branch takes the longer way.
  LexerDfa branch = make_dfa(4, 1, {Edge{0, 'a', 1}, Edge{0, 'b', 3}, Edge{1, 'a', 3}, Edge{0, 'z', 2}},
                             {Accept{3, 0}, Accept{0, 0}});
  branch.recompute_future_groups();
  auto bp = group0_longest_paths(branch);
  ASSERT_TRUE(bp.has_value());
  EXPECT_EQ((*bp)[0], (std::pair<bool, uint32_t>{true, 2}));
  EXPECT_EQ((*bp)[2], (std::pair<bool, uint32_t>{false, 0}));

  // A live state that neither accepts nor continues.
  LexerDfa broken(1);
  broken.set_num_groups(1);
  broken.set_future_groups(0, BitSet::from_indices(1, {0}));
  EXPECT_FALSE(group0_longest_paths(broken).has_value());
}

TEST(TerminalAssemblyTest, IsGroup0Live) {
  LexerDfa d = make_dfa(3, 1, {Edge{0, 'a', 1}}, {Accept{1, 0}});
  d.recompute_future_groups();
  EXPECT_TRUE(is_group0_live(d, 0));
  EXPECT_TRUE(is_group0_live(d, 1));
  EXPECT_FALSE(is_group0_live(d, 2));
  EXPECT_EQ(fatal_text([&] { (void)is_group0_live(d, 3); }), "lexer DFA state is out of range");
}

}  // namespace
}  // namespace quorvel::lexer
