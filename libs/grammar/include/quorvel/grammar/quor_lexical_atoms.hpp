// Lexical atoms and ignore skipping: the two rewrites that a scope of a quor
// source with subgrammars needs before its rules can join one flat grammar.
//
// A single flat grammar leaves two things to the lexer that, once several
// scopes share one grammar, must be written into the rules of each scope:
//
//   - Lexer groups. A scope with a default lexer group (the group holding
//     "*") puts every lexical piece of its parser rules into a group. Literals,
//     classes, regexes and byte-level subtractions or intersections have no
//     name to group by, so the lexer-atom pass gives each distinct piece a
//     generated terminal rule "__quor_lexer_atom" ("_1", "_2", ... when taken)
//     and records its group in `atom_groups` (quor_lexer_groups.hpp turns
//     groups into partitions).
//
//   - Ignoring. One scope's ignore terminal must not be skipped inside a
//     scope that ignores something else. Unless every scope ignores the same
//     terminal, the ignored-atom pass spells skipping out: the rule
//     "__quor_ignore_skip" matches any number of ignore terminals
//     (left-recursive: skip = eps | skip I), and every lexical atom, terminal
//     reference and subgrammar reference of the parser rules becomes a rule
//     "__quor_ignored_atom" = skip item. The scope's entry reads its start and
//     then a final skip.
//
// Both passes work on the working rules of one scope before its names are
// made global, so generated names need only be unique in the scope; both
// deduplicate by expression (structural equality), so equal pieces share one
// generated rule. After both passes the working rules are: block rules,
// extern-token rules, lexer atoms, the skip rule, ignored atoms.
//
// The rewrites keep their own stack instead of recursing, so expressions of
// any depth are handled; they never fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_scope.hpp"

namespace quorvel::grammar {

// The state of one lexer-atom pass over one scope. The pass borrows the
// scope's used-name set; it must outlive the context.
struct LexerAtomContext {
  // The atoms (terminal rules) in creation order.
  std::vector<NamedRule> new_rules;
  // The block's catch-all group.
  std::string default_group;
  // The flat grammar's literal_lexer_groups ("@literals" already spread).
  std::map<std::string, std::string> literal_groups;
  // Names of kind Terminal in the scope's kind map.
  std::set<std::string> terminal_set;
  // The scope's used names, shared with the scope.
  QuorNameSet* used_names = nullptr;
  // Expression -> atom name.
  base::FxHashMap<GrammarExpr, std::string> atom_map;
  // Atom name -> group name.
  std::map<std::string, std::string> atom_groups;
};

// The state of one ignored-atom pass over one scope.
struct IgnoredAtomContext {
  // The ignored atoms (parser rules) in creation order.
  std::vector<NamedRule> new_rules;
  // The name of the scope's skip rule.
  std::string skip_name;
  // Names of the working rules (after the lexer-atom pass) with terminal set
  // and internal clear: lexer atoms and special-token terminals included.
  std::set<std::string> emitting_set;
  // Names of kind Subgrammar in the scope's kind map.
  std::set<std::string> subgrammar_set;
  // The scope's used names, shared with the scope.
  QuorNameSet* used_names = nullptr;
  // Expression -> ignored-atom name.
  base::FxHashMap<GrammarExpr, std::string> atom_map;
};

// True when `expr` holds a GrammarExpr::Ref whose name is not in `names`
// (every reference counts when `names` is empty), looking through Group,
// Sequence and Choice items, both sides of Subtract and Intersect, Repeat,
// separated-sequence items and separator, and ExprNFA symbols. A subtraction
// or intersection that is not structural is lexical as a whole.
bool is_structural_expr(const GrammarExpr& expr, const std::set<std::string>& names);

// A reference to the lexer atom of `expr` (a copy is stored): an equal
// expression seen before gives its atom; otherwise a new terminal rule named
// fresh_quor_name("__quor_lexer_atom") in the group of the literal (when
// `expr` is a Literal whose bytes are a key of literal_groups) or else the
// default group.
GrammarExpr make_lexer_atom(LexerAtomContext& context, const GrammarExpr& expr);

// `expr` with every lexical piece replaced by a reference to its lexer atom:
// Literal, CharClass, Regex, Dfa and AnyByte, and every Subtract or Intersect
// that is not structural against terminal_set. Ref, Empty and Token stay;
// composite nodes are rebuilt around their rewritten children (an ExprNFA
// keeps its automaton and labels, its symbols rewritten, names and cached DFA
// dropped, every flag false).
GrammarExpr lower_lexer_atoms(LexerAtomContext& context, const GrammarExpr& expr);

// A reference to the ignored atom of `expr`: an equal expression seen before
// gives its atom; otherwise a new parser rule named
// fresh_quor_name("__quor_ignored_atom") whose body is Sequence[Ref(skip),
// copy of expr].
GrammarExpr make_ignored_atom(IgnoredAtomContext& context, const GrammarExpr& expr);

// `expr` with every item that the lexer would have skipped ignorables before
// replaced by its ignored atom: references to emitting terminals and to
// subgrammars, Token, Literal, CharClass, Regex, Dfa, AnyByte, and every
// Subtract or Intersect that is not structural against emitting_set. Other
// references and Empty stay; composite nodes are rebuilt as in
// lower_lexer_atoms.
GrammarExpr lower_ignored_atoms(IgnoredAtomContext& context, const GrammarExpr& expr);

// The lexer-atom pass of a scope with a default group: rewrites every working
// rule with terminal clear, then appends the atoms to `working_rules`.
// Returns `atom_groups` (atom name -> group).
std::map<std::string, std::string> run_quor_lexer_atom_pass(
    std::vector<NamedRule>& working_rules, const std::string& default_group,
    const std::map<std::string, std::string>& literal_groups, const QuorKindMap& kinds,
    QuorNameSet& used_names);

// The ignored-atom pass of a scope that ignores a terminal while the ignore is
// not uniform over the tree; it runs after the lexer-atom pass. `ignore_name`
// is the scope's ignore terminal and `start` its start name. Appends the skip rule
// "__quor_ignore_skip" {eps | skip ignore}, rewrites every other parser
// rule, appends the ignored atoms, and returns the entry expression:
// Sequence[lower_ignored_atoms(Ref(start)), Ref(skip)] (the skip reference
// appended to the items when the rewritten start is itself a Sequence; the
// skip reference alone when it is Empty).
GrammarExpr run_quor_ignored_atom_pass(std::vector<NamedRule>& working_rules,
                                       const std::string& ignore_name, const std::string& start,
                                       const QuorKindMap& kinds, QuorNameSet& used_names);

}  // namespace quorvel::grammar
