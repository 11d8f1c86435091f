// quor lowering: the syntax tree of one quor source (a QuorBlock, from
// quor_parser.hpp) turned into the NamedGrammar that the grammar lowering
// driver (grammar_ast_lower.hpp) compiles.
//
//   QuorBlock block = QUORVEL_TRY(parse_quor_source(text));   // quor_import.hpp
//   QuorLoweringResult lowered = QUORVEL_TRY(lower_quor_block(std::move(block), {}));
//   GrammarDef def = QUORVEL_TRY(lower_named_grammar_ast(lowered.grammar));
//
// A source whose top block declares no subgrammars lowers to that block's
// flat grammar (quor_block_named_grammar): rules, start, ignore terminal and
// lexer groups pass through unchanged.
//
// A source with subgrammars is flattened. Every block is a scope with its own
// names, start, ignore terminal and lexer groups:
//   - every scope gets an entry rule "__quor_scope_entry" that derives its
//     start (followed by explicit ignore skipping, below);
//   - names become globally unique: the top scope keeps its names, scope k
//     (numbered in pre-order, top 0) renames N to "__quor_subgrammar_<k>_<N>",
//     with "_1", "_2", ... appended while a name is taken;
//   - a reference to an inline subgrammar becomes a rule deriving the
//     subgrammar's entry rule; an external subgrammar becomes a terminal that
//     matches one placeholder special token whose id the caller supplies,
//     keyed by extern key ("inner", "outer::inner", ...);
//   - a reference to a name of another scope is refused: definitions are
//     scope-local;
//   - when every scope ignores a terminal with the same lexer expression, it
//     stays the grammar's one ignore terminal; otherwise every scope with an
//     ignore declaration spells its skipping out in rules
//     (quor_lexical_atoms.hpp) and the grammar has no ignore terminal;
//   - lexer groups become partitions (quor_lexer_groups.hpp).
// Emission order, per scope: for each subgrammar in declaration order either
// its placeholder rule or everything its own lowering emits followed by the
// rule leading into it; then the scope's rules (block rules, extern-token
// rules, lexer atoms, skip rule, ignored atoms, entry rule) under their final
// names. The top scope comes last; the grammar's start is its entry rule.
//
// Errors are GrammarParse errors; the first ends the lowering and nothing
// partial is returned. Besides the messages of quor_scope.hpp,
// quor_lexer_groups.hpp and resolve_terminal_rules (terminal_rules.hpp):
//   "ignore terminal '{}' could not be resolved in {}"
//   "external subgrammar '{}' has no allocated placeholder token" (extern key)
//   "definition '{}' is not visible in {}; definitions are scope-local"
//   "grammar nesting exceeds 1000 levels" (inline subgrammars nested more
//   than kMaxGrammarNesting levels deep; expressions of any depth are
//   rewritten with explicit stacks).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_scope.hpp"
#include "quorvel/grammar/quor_syntax.hpp"

namespace quorvel::grammar {

// Extern key -> placeholder token id of each external subgrammar.
using QuorPlaceholderMap = std::map<std::string, std::uint32_t>;

struct QuorLoweringResult {
  NamedGrammar grammar;
  // (extern key, token id) of every external subgrammar lowered, in lowering
  // order. Empty for a source without subgrammars.
  std::vector<std::pair<std::string, std::uint32_t>> placeholders_used;
};

// Lowers a whole source (see the file comment). `placeholders` must hold the
// key of every external subgrammar (empty when there are none).
base::Result<QuorLoweringResult> lower_quor_block(const QuorBlock& block,
                                                  const QuorPlaceholderMap& placeholders);

// Lowers one scope and, recursively, its subgrammars: appends their rules to
// `context` and returns the final name of the scope's entry rule. `label` is
// the scope label, `key_prefix` the extern key of the block (empty for the
// top block), `uniform_ignore` whether one global ignore terminal serves the
// whole tree, `depth` the block's nesting depth (top 0).
base::Result<std::string> lower_quor_scope(const QuorBlock& block, bool top_scope,
                                           std::string_view label, std::string_view key_prefix,
                                           bool uniform_ignore,
                                           const QuorPlaceholderMap& placeholders,
                                           QuorLoweringContext& context, std::uint32_t depth = 0);

// `expr` with every reference N replaced by rename[N]; a name without an
// entry fails with "definition '{}' is not visible in {}; definitions are
// scope-local" (N, label). An ExprNFA keeps its automaton and labels, gets
// its symbols renamed, drops state names and cached DFA, keeps `minimized`
// and `right_linear`, and clears `direct_regular_parser`.
base::Result<GrammarExpr> rename_quor_references(
    const GrammarExpr& expr, const base::FxHashMap<std::string, std::string>& rename,
    std::string_view label);

}  // namespace quorvel::grammar
