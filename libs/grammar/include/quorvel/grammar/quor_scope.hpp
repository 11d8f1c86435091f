// Scopes of a quor source: the per-block checks and views that the quor
// lowering (quor_lowering.hpp) runs before it flattens a block tree.
//
// A quor source is a tree of blocks: the top block and the bodies of its
// inline subgrammars, each a block of its own. Every block is a scope: the
// names it declares are visible only inside it. This header holds
//   - the definition kinds of a scope and the checks on them,
//   - the flat NamedGrammar of one block (the whole result for a source
//     without subgrammars),
//   - the checks on a block's ignore declaration and the test whether a
//     whole tree ignores one and the same terminal,
//   - validation of a block tree without lowering it,
//   - small expression walks, the choice of fresh names, and the state that
//     the lowering passes of one source share (QuorLoweringContext).
//
//   auto kinds = QUORVEL_TRY(check_quor_definition_kinds(block, "grammar"));
//   NamedGrammar flat = quor_block_named_grammar(block);
//   QUORVEL_TRY_VOID(check_quor_ignore(flat, "grammar"));
//
// Scope labels name a scope in messages: "grammar" for the top block and
// "<parent label>::<name>" for a subgrammar. Extern keys name external slots:
// the subgrammar's (or extern token's) own name in the top block and
// "<parent key>::<name>" below it.
//
// Errors are GrammarParse errors whose message is one of the texts listed on
// each function; the first problem ends the call and nothing partial is
// returned. Walks over expressions use explicit stacks, and walks over the
// block tree count their depth against kMaxGrammarNesting (nesting_limit.hpp),
// so no input can exhaust the call stack.
//
// Everything here is a pure function of its arguments and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_syntax.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// What a name declared in a scope is. One byte; the values are fixed.
enum class QuorDefinitionKind : std::uint8_t {
  Nonterminal = 0,       // a rule with `terminal` false
  Terminal = 1,          // a rule with `terminal` true, `internal` false
  InternalTerminal = 2,  // a rule with `terminal` true, `internal` true
  ExternToken = 3,       // an "extern token" declaration
  Subgrammar = 4,        // an inline or external subgrammar
};

// The kind of a rule: Nonterminal when not terminal, else Terminal plus the
// internal flag.
QuorDefinitionKind quor_rule_kind(const NamedRule& rule);

// Name -> kind for every name a scope declares, in byte-wise name order.
using QuorKindMap = std::map<std::string, QuorDefinitionKind>;

// A set of names taken so far. Only looked up, never iterated into output.
using QuorNameSet = base::FxHashSet<std::string>;

// The state shared by all scopes while one source is lowered. A new context
// has empty lists, sets and map and a scope counter of 0.
struct QuorLoweringContext {
  // The output rules, in emission order.
  std::vector<NamedRule> rules;
  // (literal bytes, partition name), in the order recorded by the lexer-group
  // lowering of scopes without a default group.
  std::vector<std::pair<std::string, std::string>> literal_partition_pairs;
  // (extern key, placeholder token id), one per external subgrammar, in
  // lowering order.
  std::vector<std::pair<std::string, std::uint32_t>> placeholders_used;
  // Final rule names taken so far.
  QuorNameSet used_names;
  // Partition names taken so far.
  QuorNameSet used_partition_names;
  // The number of the next scope to be lowered (pre-order, top block 0).
  std::uint64_t scope_counter = 0;
  // Final terminal name -> partition name.
  std::map<std::string, std::string> terminal_partitions;
};

// The body of an inline subgrammar; null for an external one.
inline const QuorBlock* quor_subgrammar_body(const QuorSubgrammar& subgrammar) {
  return subgrammar.body ? subgrammar.body->get() : nullptr;
}

// "{parent}::{name}": the label of a subgrammar scope, and the extern key of
// a slot below the top block. With an empty parent (the key prefix of the top
// block) the name alone.
std::string quor_child_label(std::string_view parent_label, std::string_view name);
std::string quor_child_key(std::string_view parent_key, std::string_view name);

// The kind map of `block`, after these checks in order (label = scope label):
//   1. rules in order; a name met again with a different kind:
//      "definition '{}' has conflicting kinds in {}" (name, label). The same
//      name with the same kind is fine, and each declaration stays a rule.
//   2. extern tokens; a name already declared:
//      "duplicate definition '{}' in {}"
//   3. subgrammars (inline and external); a name already declared:
//      "subgrammar '{}' conflicts with another definition in {}"
//   4. every terminal rule (internal or not), against every extern token:
//      "external terminal '{}' cannot be referenced from terminal body '{}' in {}"
//      (extern name, rule name, label)
//   5. the start: undeclared -> "start '{}' is not defined in {}; definitions
//      are scope-local"; an internal terminal -> "start '{}' in {} is an
//      internal terminal". Any other kind passes.
base::Result<QuorKindMap> check_quor_definition_kinds(const QuorBlock& block,
                                                      std::string_view label);

// Runs check_quor_definition_kinds on `block` and, recursively and in order,
// on every inline subgrammar body with the label "{label}::{name}". The first
// error is returned. Block trees deeper than kMaxGrammarNesting fail with the
// nesting message.
base::Result<void> validate_quor_block_tree(const QuorBlock& block, std::string_view label);

// The flat NamedGrammar of one block:
//   rules: the block's rules in order, then one parser rule per extern token
//     (terminal false, internal false) whose body is GrammarExpr::Token of its
//     one id, or a Choice of one Token per id when it has none or several;
//   start, ignore: copies; default_lexer_group: catch_all_group;
//   terminal_lexer_groups: terminal_groups;
//   literal_lexer_groups: literal_groups, plus, when the block has an
//     "@literals" group, every literal of its parser rules (extern-token rules
//     included; looking through Group, Sequence, Choice, Repeat, separated
//     sequences and ExprNFA symbols, not into Subtract or Intersect) that is
//     not assigned explicitly, mapped to that group.
// Never fails.
NamedGrammar quor_block_named_grammar(const QuorBlock& block);

// The checks on the ignore declaration of a flat block grammar (nothing to do
// without one), in order, with I the ignore name:
//   1. no rule named I: "ignore terminal '{}' is not defined in {};
//      definitions are scope-local" (I, label)
//   2. the first rule named I is not an emitting terminal (terminal and not
//      internal): "ignore '{}' in {} must name a local emitting terminal"
//   3. its body is a GrammarExpr::Token: "a special LLM token terminal cannot
//      be the ignore terminal"
//   4. resolve_terminal_rules of the grammar: its message unchanged
//   5. I did not resolve: "ignore terminal '{}' could not be resolved in {}"
//   6. its lexer expression matches the empty string: "ignore terminal '{}'
//      in {} must consume at least one byte"
//   7. a parser rule mentions I: "ignore terminal '{}' is referenced
//      explicitly by parser rule '{}' in {}; ignored terminals are implicit
//      at grammar boundaries and between lexical atoms" (I, rule, label)
base::Result<void> check_quor_ignore(const NamedGrammar& flat, std::string_view label);

// Whether `block` and every inline subgrammar below it (in order, labels
// "{label}::{name}") ignore a terminal whose resolved lexer expression equals
// `ignore_expr`. Per block: the flat grammar's check_quor_ignore (errors
// returned); no ignore -> false; resolve_terminal_rules (errors returned);
// ignore unresolved -> "ignore terminal '{}' could not be resolved in {}";
// a different expression -> false. The first false ends the walk; external
// subgrammars are skipped. Block trees deeper than kMaxGrammarNesting fail
// with the nesting message.
base::Result<bool> quor_scope_ignore_matches(const QuorBlock& block, const lexer::Expr& ignore_expr,
                                             std::string_view label);

// True when `expr` holds a GrammarExpr::Ref to exactly `name`, looking through
// Group, Sequence and Choice items, both sides of Subtract and Intersect,
// Repeat, separated-sequence items and separator, and ExprNFA symbols.
bool grammar_expr_mentions(const GrammarExpr& expr, std::string_view name);

// Inserts the id of every GrammarExpr::Token of `expr` (same descent as
// grammar_expr_mentions) into `ids`.
void collect_token_ids(const GrammarExpr& expr, std::set<std::uint32_t>& ids);

// True when the subgrammar is external (no body) or its body holds an
// external subgrammar at any depth.
bool has_extern_subgrammar(const QuorSubgrammar& subgrammar);

// `base` when it is not in `used`, else the first of "{base}_1", "{base}_2",
// ... that is not; the name returned is added to `used`.
std::string fresh_quor_name(QuorNameSet& used, std::string_view base);

}  // namespace quorvel::grammar
