// Object member paths: the expression and automaton operations that the
// object and anyOf-object bodies share.
//
// An object body is an expression automaton (grammar::ExprNFA) whose paths
// read one member at a time: a key-and-colon part followed by a value part.
// The operations here take member expressions apart (split_first_expr), cut a
// key into the labels one transition each should carry (key_path_segments,
// split_key_alternatives, expand_key_alternatives) and lay a list of labels
// down as a path between two states (add_member_path, add_sequence_path).
// They also answer small expression questions the object lowering asks
// (strip_leading_byte, json_value_outside_string, expr_mentions_symbol).
//
//   grammar::ExprNFA nfa = grammar::ExprNFA::create();
//   const auto end = nfa.add_state();
//   auto [key, value] = split_first_expr(member);
//   std::vector<grammar::GrammarExpr> labels = key_path_segments(std::move(key));
//   labels.push_back(std::move(value));
//   add_member_path(nfa, 0, std::move(labels), end);
//
// Every function is a pure function of its arguments except the two path
// builders, which add states and transitions to the automaton they are given.
// Walks over expressions use explicit stacks, so deep expressions are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

// Splits a member expression into (key part, value part): a sequence of two
// elements gives (first, second); of more, (first, the sequence of the
// others); anything else gives (the whole expression, the empty expression).
std::pair<grammar::GrammarExpr, grammar::GrammarExpr> split_first_expr(grammar::GrammarExpr expr);

// split_first_expr applied to each alternative of a choice, in order, or to
// the expression alone when it is not a choice.
std::vector<std::pair<grammar::GrammarExpr, grammar::GrammarExpr>> split_first_alternatives(
    grammar::GrammarExpr expr);

// Removes one leading byte: a literal starting with `byte` loses it (a
// one-byte literal becomes the empty expression); a sequence whose first
// element is such a literal loses the byte there (the literal is dropped when
// it becomes empty) and then becomes the empty expression when no element is
// left, its only element when one is left, else a sequence. Anything else
// gives nullopt.
std::optional<grammar::GrammarExpr> strip_leading_byte(grammar::GrammarExpr expr,
                                                      std::uint8_t byte);

// Appends the elements of a sequence, flattening nested sequences
// recursively; any other expression is appended whole.
void flatten_sequence(grammar::GrammarExpr expr, std::vector<grammar::GrammarExpr>& out);

// True when `expr` is the symbol reference `name`, or holds one inside a
// group, a sequence or choice element, or a repetition body. Other kinds
// (literals, classes, regexes, exclusions, intersections, tokens, automata)
// are not searched.
bool expr_mentions_symbol(const grammar::GrammarExpr& expr, std::string_view name);

// The parallel labels of one key step. A choice of no alternatives gives the
// empty list. A choice that offers the shared additional key colon (the
// symbol JSON_ADDITIONAL_KEY_COLON_SHARED, the symbol
// json_additional_excluded_key_colon_shared, or an exclusion whose left side
// is that symbol) gives its alternatives one by one when there are at most
// 32, else the whole choice. Anything else gives a list of itself.
std::vector<grammar::GrammarExpr> split_key_alternatives(grammar::GrammarExpr expr);

// The split-literal expansion of a label that mentions both JSON_QUOTE and
// JSON_KEY_SUFFIX: a sequence expands to the product of its elements'
// expansions (earlier elements vary slowest; an element without expansion
// stands for itself), a choice to the concatenation of its alternatives'
// expansions, anything else to itself. nullopt when the label does not
// mention both symbols.
std::optional<std::vector<std::vector<grammar::GrammarExpr>>> expand_key_alternatives(
    const grammar::GrammarExpr& expr);

// The labels a key is read with: a split-literal key (mentions JSON_QUOTE and
// JSON_KEY_SUFFIX) is flattened; a literal of two or more bytes becomes its
// first byte and the rest; anything else goes through split_key_alternatives.
std::vector<grammar::GrammarExpr> key_path_segments(grammar::GrammarExpr key);

// Adds a path from `from` to `to` reading `labels` in order: a new state after
// every label but the last; each step carries one transition per expression
// of split_key_alternatives(label). An empty list adds an epsilon move. In
// split-literal mode (json_schema_split_literal_terminals) every label is
// first expanded with expand_key_alternatives and one path is added per
// combination, in order.
void add_member_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                     std::vector<grammar::GrammarExpr> labels, grammar::ExprNFA::StateId to);
// The same with the split-literal mode given.
void add_member_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                     std::vector<grammar::GrammarExpr> labels, grammar::ExprNFA::StateId to,
                     bool split_literal);

// Adds a plain path from `from` to `to` reading `labels` in order, with new
// intermediate states between the labels, one transition per label; an empty
// list adds an epsilon move.
void add_sequence_path(grammar::ExprNFA& nfa, grammar::ExprNFA::StateId from,
                       std::vector<grammar::GrammarExpr> labels, grammar::ExprNFA::StateId to);

// The choice of the symbols JSON_NULL, JSON_BOOL, JSON_NUMBER, json_object
// and json_array, in this order.
grammar::GrammarExpr json_non_string_value();

// Any JSON value that the string value `expr` does not accept: for the symbol
// JSON_STRING the non-string values; for a symbol named with the prefix
// "json_string_constrained" the choice of the non-string values and
// JSON_STRING minus that symbol; otherwise nullopt.
std::optional<grammar::GrammarExpr> json_value_outside_string(const grammar::GrammarExpr& expr);

}  // namespace quorvel::json_schema
