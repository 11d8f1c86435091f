// Lexer groups of a quor source with subgrammars, turned into lexer
// partitions of the flattened grammar.
//
// A quor block sorts its terminals into lexer groups: named terminals,
// literal strings, "@literals" (the literals of its parser rules) and the
// catch-all "*" (the block's default group). A source without subgrammars
// hands its groups to the NamedGrammar unchanged. With subgrammars every
// scope has groups of its own, so
//
//   1. lower_quor_lexer_groups, once per scope, gives each group of the scope
//      a globally unique partition name (the group's own name in the top
//      scope, "__quor_subgrammar_<k>_lexer_<group>" in scope k, "_1", "_2",
//      ... appended when taken) and assigns each emitting terminal of the
//      scope (lexer atoms included) and, in scopes without a default group,
//      each grouped literal to its partition;
//   2. merge_quor_partitions, once at the end, merges partitions the lexer
//      cannot keep apart: two partitions join when they hold terminals with
//      equal lexer expressions or when one literal is assigned to both. Every
//      connected component is named by its smallest partition name.
//
// The result maps become the grammar's terminal_lexer_groups and
// literal_lexer_groups; the flattened grammar has no default group.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_scope.hpp"
#include "quorvel/grammar/quor_syntax.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// Undirected graph over partition names: name -> its neighbours, both in
// byte-wise order.
using QuorPartitionGraph = std::map<std::string, std::set<std::string>>;

// Adds the edge a-b (each name into the other's set); a == b just registers
// the name as a node.
void add_partition_edge(QuorPartitionGraph& graph, const std::string& a, const std::string& b);

// The partitions of one scope (see the file comment). `flat` is the block's
// flat grammar (quor_block_named_grammar), `emitting_terminals` the names of
// the working rules that are emitting terminals with a body other than a
// GrammarExpr::Token, `atom_groups` the lexer-atom pass's atom -> group map,
// `rename` the scope-local -> final name map, `scope_number` the scope's
// pre-order number. Fails with "lexer group in {} references non-local or
// non-emitting terminal '{}'" (label, name) when a group names anything but
// a terminal of kind Terminal in `kinds`.
// Fatal "local emitting terminal must be mapped" when an emitting terminal
// has no final name, "scope-local partition must be allocated" when a group
// lost its partition (both broken invariants of the caller).
base::Result<void> lower_quor_lexer_groups(const QuorBlock& block, const NamedGrammar& flat,
                                           const QuorKindMap& kinds,
                                           const std::vector<std::string>& emitting_terminals,
                                           const std::map<std::string, std::string>& atom_groups,
                                           const base::FxHashMap<std::string, std::string>& rename,
                                           bool top_scope, std::uint64_t scope_number,
                                           std::string_view label, QuorLoweringContext& context);

// The merged partition maps (see the file comment).
struct QuorPartitionMaps {
  // Final terminal name -> partition.
  std::map<std::string, std::string> terminal_partitions;
  // Literal bytes -> partition.
  std::map<std::string, std::string> literal_partitions;
};

// Merges the partitions recorded in `context`; `resolved` maps final
// terminal names to their lexer expressions (resolve_terminal_rules over all
// lowered rules). Terminals without a resolved expression join nothing by
// expression.
QuorPartitionMaps merge_quor_partitions(const QuorLoweringContext& context,
                                        const std::map<std::string, lexer::Expr>& resolved);

}  // namespace quorvel::grammar
