// Terminal rules: turning the body of a terminal rule into the lexer
// expression (lexer::Expr) that the tokenizer compiler builds automata from.
//
// A terminal rule (NamedRule with `terminal` set) defines one token kind by a
// GrammarExpr over bytes. Its body may name other terminal rules, internal
// ones included, through GrammarExpr::Ref. The conversion resolves those
// names against a table of terminal-rule bodies, converts each referenced
// rule once and shares the result (every use becomes Expr::Shared of one
// cached tree), rejects reference cycles, and rejects the forms that have no
// byte-level meaning (special tokens, separated sequences).
//
//   TerminalRuleTable table = terminal_rule_table(grammar);
//   TerminalExprCache cache;
//   NamesUnderConversion path{"NUMBER"};
//   lexer::Expr e = QUORVEL_TRY(convert_terminal_expr(body, table, cache, path));
//
// Most callers want one of the two batch entries: resolve_terminal_rules
// (every emitting terminal rule of a grammar, by name) and
// convert_terminal_exprs (a list of loose expressions against a grammar's
// terminal rules).
//
// Errors are GrammarParse errors with fixed texts:
//   "cycle detected in terminal rule references: <name>"
//   "unresolved Ref(<name>) in terminal body — not found in terminal rules"
//   "@token(<id>) cannot be composed inside a byte terminal expression"
//   "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"
//   "grammar nesting exceeds 1000 levels" (a body nested deeper than the
//     shared limit; the walk is recursive)
// plus the errors of the lexer's pattern parser and of the compile of an
// expression-labelled automaton (lexer::compile_expression_labelled_nfa),
// passed on unchanged. The first error ends the call.
//
// All functions are pure apart from the cache and name set they are handed,
// and are safe to call from several threads on distinct tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// Hash of the name-keyed tables: FxHash of the text, so that lookups by
// std::string, std::string_view and string literals all agree.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return base::FxTableHash<std::string_view>{}(name);
  }
};

// A hash map keyed by rule or terminal name, with lookups by any string type.
template <typename V>
using NameMap = absl::flat_hash_map<std::string, V, NameHash, std::equal_to<>>;
// A set of names, with lookups by any string type.
using NameSet = absl::flat_hash_set<std::string, NameHash, std::equal_to<>>;

// Name of every terminal rule (internal or not) → its body. Borrows the
// bodies: valid while the NamedGrammar they belong to is alive and
// unchanged. Built in rule order, so a later rule of one name wins.
using TerminalRuleTable = NameMap<const GrammarExpr*>;

// The converted body of each terminal rule resolved so far, shared by every
// conversion of one run. A hit is returned as Expr::Shared of the entry.
using TerminalExprCache = NameMap<std::shared_ptr<const lexer::Expr>>;

// The rule names on the current reference path; a name met twice is a cycle.
using NamesUnderConversion = NameSet;

// The pattern text of a bracket class: "[class]", or "[^class]" when negated.
std::string char_class_pattern(const GrammarExpr::CharClass& c);

// The terminal-rule table of `grammar` (see TerminalRuleTable).
TerminalRuleTable terminal_rule_table(const NamedGrammar& grammar);

// Converts one expression:
//   Ref           cached → Expr::Shared of the cache entry; else a terminal
//                 rule of `table` → its body converted (cycle check through
//                 `path`), cached, and returned as Expr::Shared; else error
//   Group         the child
//   Sequence      one item → that item; otherwise Expr::Seq (empty stays an
//                 empty Seq, not Epsilon)
//   Choice        one item → that item; otherwise Expr::Choice
//   Empty         Epsilon
//   Subtract      Exclude{left, right};   Intersect → Intersect{left, right}
//   Repeat        Repeat with ?={0,1}, *={0,∞}, +={1,∞}, {m,n} as given
//   Literal       U8Seq of the bytes
//   CharClass     "[class]" or "[^class]" through the lenient pattern parser,
//                 code-point mode when the class is utf8
//   Regex         the pattern through the lenient parser in code-point mode
//   Dfa           Expr::Dfa sharing the same automaton
//   AnyByte       U8Class of all 256 bytes
//   ExprNFA       its symbols converted in order, then one lexer DFA built
//                 from the automaton; Expr::Dfa of it
//   Token, SeparatedSequence: errors (see the top of the file)
// `cache` gains the entries of the references resolved (also when a later
// step fails); `path` is restored to its entry value on success.
base::Result<lexer::Expr> convert_terminal_expr(const GrammarExpr& expr,
                                                const TerminalRuleTable& table,
                                                TerminalExprCache& cache,
                                                NamesUnderConversion& path);

// Converts the body of every terminal rule of `grammar` that is neither
// internal nor a special token (whole body GrammarExpr::Token), in rule
// order, sharing one cache; each body is converted with its own name on the
// path, and reuses the cached tree when an earlier body referenced it.
// Result: name → expression, ordered by name; a later rule of one name
// replaces an earlier one.
base::Result<std::map<std::string, lexer::Expr>> resolve_terminal_rules(
    const NamedGrammar& grammar);

// Converts `exprs` in order against the terminal rules of `grammar`, with one
// fresh cache for the whole call and an empty path per expression. The first
// error stops the call.
base::Result<std::vector<lexer::Expr>> convert_terminal_exprs(
    const NamedGrammar& grammar, const std::vector<GrammarExpr>& exprs);

}  // namespace quorvel::grammar
