// Tests of lexer groups in sources with subgrammars: per-scope partitions
// with unique names, the kind check on group members, and the merging of
// partitions that share a lexer expression or a literal.
#include "quorvel/grammar/quor_lexer_groups.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quorvel/grammar/quor_lowering.hpp"
#include "quorvel/grammar/testing/grammar_builders.hpp"
#include "quorvel/grammar/testing/quor_test_support.hpp"

namespace quorvel::grammar {
namespace {

using testing::parse_ok;
using Groups = std::map<std::string, std::string>;

struct GroupCase {
  const char* name;
  const char* source;
  Groups terminals;  // expected terminal_lexer_groups
  Groups literals;   // expected literal_lexer_groups
};

const GroupCase kGroupCases[] = {
    {"same group name in two scopes stays apart",
     "quor 1; start s; pragma quorvel { lexer group G = T; } nt s = T V sub; t T = 'a'; "
     "t V = 'v'; g sub = { start b; pragma quorvel { lexer group G = U; } nt b = U; "
     "t U = 'b'; };",
     {{"T", "G"}, {"__quor_subgrammar_1_U", "__quor_subgrammar_1_lexer_G"}},
     {}},
    {"equal terminal bodies merge, smallest name wins",
     "quor 1; start s; pragma quorvel { lexer group Z = T; } nt s = T sub; t T = 'a'; "
     "g sub = { start b; pragma quorvel { lexer group A = U; } nt b = U; t U = 'a'; };",
     {{"T", "Z"}, {"__quor_subgrammar_1_U", "Z"}},
     {}},
    {"equal bodies through internal terminals merge",
     "quor 1; start s; pragma quorvel { lexer group G = T; } nt s = T sub; t T = I 'x'; "
     "internal t I = 'i'+; g sub = { start b; pragma quorvel { lexer group H = U; } nt b = U; "
     "t U = J 'x'; internal t J = 'i'+; };",
     {{"T", "G"}, {"__quor_subgrammar_1_U", "G"}},
     {}},
    {"one literal in two scopes merges their groups",
     "quor 1; start s; pragma quorvel { lexer group G = ','; lexer group H = T; } "
     "nt s = ',' T sub; t T = 'a'; g sub = { start b; pragma quorvel { lexer group K = ','; "
     "lexer group M = U; } nt b = ',' U; t U = 'b'; };",
     {{"T", "H"}, {"__quor_subgrammar_1_U", "__quor_subgrammar_1_lexer_M"}},
     {{",", "G"}}},
    {"@literals spreads per scope",
     "quor 1; start s; pragma quorvel { lexer group L = @literals; } nt s = '+' sub; "
     "g sub = { start b; pragma quorvel { lexer group L = @literals; } nt b = '-'; };",
     {},
     {{"+", "L"}, {"-", "__quor_subgrammar_1_lexer_L"}}},
    {"@literals shared by two scopes merges",
     "quor 1; start s; pragma quorvel { lexer group L = @literals; } nt s = '+' sub; "
     "g sub = { start b; pragma quorvel { lexer group L = @literals; } nt b = '-' | '+'; };",
     {},
     {{"+", "L"}, {"-", "L"}}},
    {"a default group reaches literals only through atoms",
     "quor 1; start s; pragma quorvel { lexer group G = ','; } nt s = ',' sub; "
     "g sub = { start b; pragma quorvel { lexer group D = *; lexer group K = ','; } "
     "nt b = ','; };",
     {{"__quor_subgrammar_1___quor_lexer_atom", "__quor_subgrammar_1_lexer_K"}},
     {{",", "G"}}},
    {"special-token terminals and ungrouped terminals get no partition",
     "start s; lexer group G ::= K; nt s ::= K V sub; t K ::= @token(5); t V ::= 'v'; "
     "g sub ::= { start b; nt b ::= 'x'; };",
     {},
     {}},
    {"group names taken by an earlier scope get a suffix",
     "quor 1; start s; pragma quorvel { lexer group __quor_subgrammar_1_lexer_G = T; } "
     "nt s = T sub; t T = 'a'; g sub = { start b; pragma quorvel { lexer group G = U; } "
     "nt b = U; t U = 'b'; };",
     {{"T", "__quor_subgrammar_1_lexer_G"},
      {"__quor_subgrammar_1_U", "__quor_subgrammar_1_lexer_G_1"}},
     {}},
};

TEST(QuorLexerGroupsTest, Partitions) {
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(c.name);
    QuorBlock block = parse_ok(c.source);
    auto lowered = lower_quor_block(block, {});
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    EXPECT_EQ(lowered->grammar.terminal_lexer_groups, c.terminals);
    EXPECT_EQ(lowered->grammar.literal_lexer_groups, c.literals);
    EXPECT_FALSE(lowered->grammar.default_lexer_group.has_value());
  }
}

TEST(QuorLexerGroupsTest, MembersMustBeLocalEmittingTerminals) {
  struct Case {
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"quor 1; start s; nt s = T sub; t T = 'a'; g sub = { start b; "
       "pragma quorvel { lexer group G = T; } nt b = 'x'; };",
       "lexer group in grammar::sub references non-local or non-emitting terminal 'T'"},
      {"quor 1; start s; pragma quorvel { lexer group G = s; } nt s = sub; "
       "g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 's'"},
      {"quor 1; start s; pragma quorvel { lexer group G = I; } nt s = T sub; t T = I; "
       "internal t I = 'i'; g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 'I'"},
      {"quor 1; start s; pragma quorvel { lexer group G = E; } nt s = E sub; extern token E; "
       "g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 'E'"},
      {"quor 1; start s; pragma quorvel { lexer group G = sub; } nt s = sub; "
       "g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 'sub'"},
      {"quor 1; start s; pragma quorvel { lexer group G = nope; } nt s = sub; "
       "g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 'nope'"},
      // Members are checked in byte order of their names.
      {"quor 1; start s; pragma quorvel { lexer group G = b2, a1; } nt s = sub; "
       "g sub = { start b; nt b = 'x'; };",
       "lexer group in grammar references non-local or non-emitting terminal 'a1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    QuorBlock block = parse_ok(c.source);
    auto lowered = lower_quor_block(block, {});
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message(), c.error);
  }
}

TEST(QuorLexerGroupsTest, MergeJoinsComponentsTransitively) {
  // P1 and P2 share an expression, P2 and P3 a literal, P4 stays alone.
  QuorLoweringContext context;
  context.terminal_partitions = {{"a", "P2"}, {"b", "P1"}, {"c", "P4"}, {"d", "P3"}};
  context.literal_partition_pairs = {{"x", "P3"}, {"y", "P4"}, {"x", "P2"}};
  const std::map<std::string, lexer::Expr> resolved = {
      {"a", lexer::Expr::bytes("same")},
      {"b", lexer::Expr::bytes("same")},
      {"c", lexer::Expr::bytes("other")},
      // d has no resolved expression.
  };
  QuorPartitionMaps maps = merge_quor_partitions(context, resolved);
  EXPECT_EQ(maps.terminal_partitions, (Groups{{"a", "P1"}, {"b", "P1"}, {"c", "P4"}, {"d", "P1"}}));
  EXPECT_EQ(maps.literal_partitions, (Groups{{"x", "P1"}, {"y", "P4"}}));
}

TEST(QuorLexerGroupsTest, PartitionGraphEdges) {
  QuorPartitionGraph graph;
  add_partition_edge(graph, "a", "a");
  add_partition_edge(graph, "b", "c");
  const QuorPartitionGraph expected = {{"a", {}}, {"b", {"c"}}, {"c", {"b"}}};
  EXPECT_EQ(graph, expected);
}

}  // namespace
}  // namespace quorvel::grammar
