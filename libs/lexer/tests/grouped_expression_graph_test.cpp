// Tests of the grouped expression graph pieces: edge-set interning and the
// union cache, canonical configurations, node closures across symbols that
// match the empty string, and small determinizations checked byte by byte.
// (The language of whole graphs is checked against the general strategy in
// expression_labelled_nfa_test.cpp.)
#include "quorvel/lexer/grouped_expression_graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::bytes_of;
using testing::dfa_accepts;
using testing::make_dfa;

TEST(GroupedExpressionGraph, EdgeSetsAreInternedAndUnionsCached) {
  EdgeSetTable t;
  const uint32_t a = t.intern({1, 4});
  const uint32_t b = t.intern({2});
  EXPECT_EQ(t.intern({1, 4}), a);
  EXPECT_EQ(t.size(), 2u);
  const std::vector<uint32_t> ids{a, b};
  const uint32_t u = t.union_of(ids);
  EXPECT_EQ(t.set(u), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(t.union_cache_misses(), 1u);
  EXPECT_EQ(t.union_of(ids), u);
  EXPECT_EQ(t.union_cache_hits(), 1u);
  // A union equal to an existing set reuses its id.
  const uint32_t c = t.intern({1});
  const std::vector<uint32_t> ids2{a, c};
  EXPECT_EQ(t.union_of(ids2), a);
}

TEST(GroupedExpressionGraph, CanonicalFormMergesRunsAndKeepsSingleIds) {
  EdgeSetTable t;
  const uint32_t e0 = t.intern({0});
  const uint32_t e1 = t.intern({1});
  std::vector<GraphConfiguration> bucket{{2, 0, e1}, {1, 3, e0}, {2, 0, e0}, {1, 3, e0}};
  std::vector<uint32_t> scratch;
  std::vector<GraphConfiguration> out;
  canonicalize_configurations(bucket, t, scratch, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (GraphConfiguration{1, 3, e0}));  // one id: no union asked for
  EXPECT_EQ(out[1].symbol, 2u);
  EXPECT_EQ(t.set(out[1].edge_set), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(t.union_cache_hits() + t.union_cache_misses(), 1u);
}

TEST(GroupedExpressionGraph, SeedsGroupEntriesPerSymbolAndLocalState) {
  EdgeSetTable t;
  const std::vector<ExpressionGraphGroup> groups{{{1}, 0}, {{2}, 0}, {{3}, 1}};
  const std::vector<uint32_t> entry_group{0, 1, 2};
  const std::vector<uint32_t> entry_local{0, 0, 0};
  const std::vector<uint32_t> entries{2, 0, 1};
  const auto seeds = seed_graph_configurations(entries, groups, entry_group, entry_local, t);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].symbol, 0u);
  EXPECT_EQ(t.set(seeds[0].edge_set), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(seeds[1].symbol, 1u);
  EXPECT_EQ(t.set(seeds[1].edge_set), (std::vector<uint32_t>{2}));
}

// Symbol 0 = "a" (class 1), symbol 1 = the empty string only.
struct TwoSymbols {
  std::vector<LexerDfa> dfas;
  std::vector<SymbolClassRows> rows;
  TwoSymbols() {
    dfas.push_back(make_dfa(2, 1, {{0, 'a', 1}}, {{1, 0}}));
    dfas.push_back(make_dfa(1, 1, {}, {{0, 0}}));
    rows.push_back({{{1, 1}}, {}});
    rows.push_back({{}});
  }
};

TEST(GroupedExpressionGraph, ClosuresCrossSymbolsThatMatchTheEmptyString) {
  TwoSymbols sym;
  // 0 -eps-sym-> 1 -a-> 2 (accepting); 1 -eps-sym-> 2.
  const std::vector<uint32_t> t1{1}, t2{2};
  const std::vector<ExpressionGraphNode> nodes{{{}, false}, {{}, false}, {{}, true}};
  const std::vector<std::vector<ExpressionGraphNodeEdge>> edges{
      {{t1, 1, 0}}, {{t2, 0, 1}, {t2, 1, 2}}, {}};
  const auto c = compute_node_closures(nodes, edges, sym.dfas, sym.rows);
  ASSERT_EQ(c.size(), 3u);
  // The empty symbol has no class move from local 0: no entry of its own.
  EXPECT_EQ(c[0], (NodeClosure{{1}, true}));
  EXPECT_EQ(c[1], (NodeClosure{{1}, true}));
  EXPECT_EQ(c[2], (NodeClosure{{}, true}));
}

TEST(GroupedExpressionGraph, StartWithoutConfigurationsAcceptsTheEmptyString) {
  TwoSymbols sym;
  const std::vector<std::vector<uint8_t>> classes{{'b'}, {'a'}};
  LexerDfa dfa = determinize_grouped_expression_graph({}, {}, {}, {}, true, {}, sym.dfas,
                                                      sym.rows, classes, 2, false);
  ASSERT_EQ(dfa.num_states(), 1u);
  EXPECT_EQ(dfa.num_groups(), 1u);
  EXPECT_TRUE(dfa.state(0).transitions.empty());
  EXPECT_TRUE(dfa_accepts(dfa, {}));
}

TEST(GroupedExpressionGraph, LoopOfOneSymbol) {
  // Node 0 -a-> node 1 (accepting) -a-> node 0: (aa)*a.
  TwoSymbols sym;
  const std::vector<ExpressionGraphGroup> groups{{{1}, 0}, {{0}, 0}};
  const std::vector<uint32_t> entry_group{0, 1};
  const std::vector<uint32_t> entry_local{0, 0};
  const std::vector<NodeClosure> closures{{{0}, false}, {{1}, true}};
  const std::vector<uint32_t> start{0};
  const std::vector<std::vector<uint8_t>> classes{{'b', 'c'}, {'a'}};
  LexerDfa dfa = determinize_grouped_expression_graph(groups, entry_group, entry_local, closures,
                                                      false, start, sym.dfas, sym.rows, classes,
                                                      2, false);
  EXPECT_EQ(dfa.num_states(), 2u);
  EXPECT_FALSE(dfa_accepts(dfa, {}));
  EXPECT_TRUE(dfa_accepts(dfa, bytes_of("a")));
  EXPECT_FALSE(dfa_accepts(dfa, bytes_of("aa")));
  EXPECT_TRUE(dfa_accepts(dfa, bytes_of("aaa")));
  EXPECT_FALSE(dfa_accepts(dfa, bytes_of("b")));
}

TEST(GroupedExpressionGraph, ExpandClassTransitions) {
  LexerDfa dfa = make_dfa(2, 1, {{0, 1, 1}, {0, 0, 0}});
  const std::vector<std::vector<uint8_t>> classes{{'x', 'a'}, {'b'}};
  expand_class_transitions(dfa, classes, 2);
  ASSERT_EQ(dfa.state(0).transitions.size(), 3u);
  EXPECT_EQ(dfa.state(0).transition('a'), 0u);
  EXPECT_EQ(dfa.state(0).transition('x'), 0u);
  EXPECT_EQ(dfa.state(0).transition('b'), 1u);
}

}  // namespace
}  // namespace quorvel::lexer
