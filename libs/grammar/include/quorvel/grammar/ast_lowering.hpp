// AstLowering: the state of one lowering of a named grammar to the grammar
// model (GrammarDef), and the operations that turn grammar expressions into
// symbols and rules.
//
// The lowering driver (grammar_ast_lower.hpp) creates one AstLowering per
// call, fills its read-only name tables, then lowers every named rule in
// order through the members below; at the end it moves `rules`,
// `terminals`, `terminal_names` and `direct_regular_automaton` into the
// GrammarDef. Nothing outlives the call.
//
// How an expression becomes symbols, in outline:
//   - lower_symbol gives exactly one Symbol: a reference to a parser rule is
//     that rule's nonterminal, a lexical expression (literal, class, regex,
//     byte-level subtraction or intersection, DFA, special token) is an
//     interned terminal, and a compound expression (sequence, choice,
//     repeat, separated sequence) becomes a fresh nonterminal whose rules
//     emit_expr_rules appends (through lower_fresh_nonterminal);
//   - terminals are interned, so equal lexical expressions share one
//     terminal id; literal and pattern terminals are keyed by the text
//     "<pattern>:<utf8>", expression terminals by structural equality;
//   - bounded repeats become shared, memoised trees of exact / at-most /
//     range nonterminals whose shape is configurable (RepeatTreeShape), and
//     separated sequences become balanced splits whose items never derive
//     the empty string (the non-nullable lowering);
//   - an expression NFA (the whole body of a named rule) becomes left-linear
//     rules, one nonterminal per automaton state, or the grammar's direct
//     regular automaton.
//
// Nonterminal ids: `next_nonterminal` hands out ids in order to rule names
// (nonterminal_for_rule), fresh nonterminals (fresh_nonterminal, which also
// advances `generated_count`) and blocks of automaton states
// (state_nonterminals). Terminal ids are positions in `terminals`.
//
// Errors: every fallible member returns base::Result; the messages are
// GrammarParse errors with fixed texts (listed per member), and the first one
// ends the lowering. Rules and terminals appended before an error stay in the
// state; the driver drops the whole state on error.
//
// Recursion: the walks over expressions are recursive; every member that
// descends one expression level enters a NestingScope, so an expression
// nested deeper than kMaxGrammarNesting levels fails with
// "grammar nesting exceeds 1000 levels" instead of exhausting the stack.
//
// The members are defined in three files by concern:
//   ast_lowering.cpp               symbols, interning, ids, subtraction
//   grammar_ast_lower.cpp          lower_fresh_nonterminal, emit_expr_rules
//   repeat_lowering.cpp            repeats and the non-nullable lowering
//   separated_sequence_lowering.cpp  separated sequences
//   expr_nfa_emission.cpp          expression NFAs and direct regular edges
//
// Not thread-safe: one lowering runs on one thread. It borrows the
// NamedGrammar (through `rule_exprs` and `terminal_rule_bodies`), which must
// outlive it and stay unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/finite_automata/dfa.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/terminal_rules.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// ---------------------------------------------------------------------------
// Shapes and options.

// How the nonterminal trees of bounded repeats are split. The numeric values
// are the ones profile output and tests print.
enum class RepeatTreeShape : std::uint8_t {
  kBalanced = 0,      // exact n = exact floor(n/2) · exact rest
  kLeft = 1,          // exact n = exact (n-1) · x; ranges list counts from the top
  kRight = 2,         // exact n = x · exact (n-1); ranges list counts from the bottom
  kCountdown = 3,     // ranges consume one copy per nonterminal
  kLeftBalanced = 4,  // balanced halves; separated sequences split at the first optional item
};

// How the item list of a separated sequence is split into a binary tree.
enum class OrderedObjectShape : std::uint8_t {
  kBalanced = 0,      // split in the middle
  kLeft = 1,          // split before the last item (the default)
  kRight = 2,         // split after the first item
  kLeftBalanced = 3,  // split before the first optional item
};

// Shapes chosen by the caller instead of the environment.
struct ShapeOptions {
  OrderedObjectShape ordered_object_shape = OrderedObjectShape::kLeft;
  RepeatTreeShape repeat_tree_shape = RepeatTreeShape::kBalanced;
  // Unbounded repeats loop as X → c X instead of X → X c.
  bool right_recursive = false;

  friend bool operator==(const ShapeOptions&, const ShapeOptions&) = default;
};

// The result of lower_separated_sequence: a symbol that derives only
// non-empty strings, and whether the whole item list may also match nothing.
struct SeparatedLowering {
  Symbol symbol;
  bool may_be_absent = false;
};

// ---------------------------------------------------------------------------
// Literal escaping.

// One byte in the lexer's pattern dialect as a literal: a backslash before
// $ ( ) * + . ? [ \ ] ^ { | }, "\t" "\n" "\r" for tab, line feed and carriage
// return, "\"" for the double quote, "\xhh" (lower-case hex) for any other
// byte below 32 or above 126, the byte itself otherwise.
std::string escape_literal_byte(std::uint8_t b);

// The concatenation of escape_literal_byte over `bytes`.
std::string escape_literal(std::string_view bytes);

// The canonical form of `expr` used by exact alternative subtraction: Groups
// removed, every reference to a parser rule replaced by that rule's expanded
// expression (recursive references and references to terminal rules or to
// names without a rule stay as they are), expression NFAs rebuilt with
// expanded symbols and no cache or flags. One fresh memo per call.
// Errors: the nesting limit. Defined in ast_lowering.cpp.
base::Result<GrammarExpr> expand_references(
    const GrammarExpr& expr,
    const NameMap<const GrammarExpr*>& rule_exprs, const NameMap<bool>& terminal_rule_flags);

// ---------------------------------------------------------------------------
// The lowering state.

class AstLowering {
 public:
  using RuleExprTable = NameMap<const GrammarExpr*>;
  using FlagTable = NameMap<bool>;
  using NameSet = grammar::NameSet;

  AstLowering() = default;
  AstLowering(const AstLowering&) = delete;
  AstLowering& operator=(const AstLowering&) = delete;
  AstLowering(AstLowering&&) = default;
  AstLowering& operator=(AstLowering&&) = default;

  // ---- Output ------------------------------------------------------------

  std::vector<Rule> rules;          // in emission order; the order is output
  std::vector<Terminal> terminals;  // terminal id = position
  // Terminal id → the name under which it was first interned.
  std::map<std::uint32_t, std::string> terminal_names;
  // Set at most once, by the direct-regular path of emit_expr_nfa.
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  // ---- Counters and id tables ---------------------------------------------

  std::uint32_t next_nonterminal = 0;  // the next nonterminal id to hand out
  std::uint32_t generated_count = 0;   // fresh nonterminals created so far
  // Rule name → nonterminal id (generated nonterminals have no name).
  NameMap<std::uint32_t> nonterminal_ids;

  // ---- Interning tables ----------------------------------------------------

  // "<pattern>:<true|false>" → terminal id, for literal and pattern terminals.
  NameMap<std::uint32_t> pattern_terminals;
  // Literal bytes → (terminal id, display name).
  NameMap<std::pair<std::uint32_t, std::string>> literal_terminals;
  // Special token id → terminal id.
  base::FxHashMap<std::uint32_t, std::uint32_t> token_terminals;
  // Structural hash of an Expr → the expression terminals with that hash, in
  // creation order (the first equal one wins).
  base::FxHashMap<std::uint64_t, std::vector<std::uint32_t>> expr_terminals;
  // Display name → terminal id; the last interning call under a name wins.
  NameMap<std::uint32_t> terminal_ids_by_name;

  // ---- Read-only name tables (filled by the driver before any lowering) ---

  RuleExprTable rule_exprs;           // rule name → body (borrowed); later rule wins
  FlagTable terminal_rule_flags;      // rule name → true for a terminal rule
  FlagTable rule_nullable;            // rule name → body can match the empty string
  NameSet internal_terminal_names;    // terminal rules with `internal` set
  TerminalRuleTable terminal_rule_bodies;   // terminal rule name → body (borrowed)
  TerminalExprCache resolved_terminal_exprs;  // converted terminal bodies (filled as used)

  // ---- Memos ----------------------------------------------------------------

  // Anonymous-expression memo (active when `memo_enabled`): structural hash
  // → (copy of the expression, its nonterminal symbol) pairs.
  base::FxHashMap<std::uint64_t, std::vector<std::pair<GrammarExpr, Symbol>>> expr_memo;
  bool memo_enabled = false;
  // Ordered list of literal byte strings → the nonterminal deriving them.
  base::FxHashMap<std::vector<std::string>, std::uint32_t> literal_choice_memo;

  // Repeat memos; the shape is not part of the key (the first build wins).
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> exact_repeats;
  std::map<std::pair<Symbol, std::uint64_t>, std::uint32_t> at_most_repeats;
  std::map<std::tuple<Symbol, std::uint64_t, std::uint64_t>, std::uint32_t> range_repeats;
  // Rule name → nonterminal of the rule's non-empty form.
  std::map<std::string, std::uint32_t, std::less<>> nonnullable_refs;

  // The caller's shapes; absent → shapes from the environment, loops left
  // recursive.
  std::optional<ShapeOptions> shape_options;

  // ---- Recursion guard ------------------------------------------------------

  // Current expression nesting depth of the recursive walks.
  std::uint32_t nesting_depth = 0;

  // Enters one expression level: depth + 1, checked against the shared limit.
  // Leave with the returned scope (RAII). Defined in ast_lowering.cpp.
  class NestingScope {
   public:
    explicit NestingScope(std::uint32_t& depth) : depth_(&depth) { ++*depth_; }
    NestingScope(NestingScope&& other) noexcept : depth_(other.depth_) { other.depth_ = nullptr; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
    NestingScope& operator=(NestingScope&&) = delete;
    ~NestingScope() {
      if (depth_ != nullptr) --*depth_;
    }

   private:
    std::uint32_t* depth_;
  };
  [[nodiscard]] base::Result<NestingScope> enter_nesting();

  // =========================================================================
  // Symbols, ids and interning (ast_lowering.cpp).

  // One symbol for `expr` in parser context (Groups looked through):
  //   Ref            the rule's nonterminal (also for a non-internal terminal
  //                  rule); errors "unknown rule referenced from nonterminal
  //                  context: <name>", "internal-only terminal <name>
  //                  referenced from nonterminal context"
  //   Empty          a fresh nonterminal with one empty rule (never shared)
  //   Subtract       exact alternative subtraction when applicable (lowered
  //                  by lower_fresh_nonterminal), else as Intersect
  //   Intersect, Dfa a terminal for the converted expression, named
  //                  "__terminal_expr_<generated_count>"
  //   Literal        interned literal terminal;  Token → "@token(<id>)"
  //   CharClass      pattern terminal "[class]" / "[^class]"
  //   Regex          pattern terminal, utf8;  AnyByte → pattern "." bytes
  //   ExprNFA        error "GrammarExpr::ExprNFA must be the complete
  //                  expression of a named rule"
  //   compound       lower_fresh_nonterminal
  base::Result<Symbol> lower_symbol(const GrammarExpr& expr);

  // The nonterminal id of a rule name, allocating the next id on first use.
  std::uint32_t nonterminal_for_rule(std::string_view name);

  // A new unnamed nonterminal; advances next_nonterminal and generated_count.
  std::uint32_t fresh_nonterminal();

  // Interning; each returns the terminal id and records `name` in
  // terminal_ids_by_name (and, for a new terminal, in terminal_names).
  std::uint32_t intern_pattern_terminal(std::string_view name, std::string_view pattern,
                                        bool utf8);
  std::uint32_t intern_literal_terminal(std::string_view bytes);
  std::uint32_t intern_token_terminal(std::string_view name, std::uint32_t token_id);
  std::uint32_t intern_expr_terminal(std::string_view name, lexer::Expr expr);

  // The lexer expression of `expr` (convert_terminal_expr against
  // terminal_rule_bodies and resolved_terminal_exprs), with `rule_name` on
  // the reference path when given, so that a rule referring to itself is a
  // cycle.
  base::Result<lexer::Expr> terminal_expr_for(const GrammarExpr& expr,
                                              std::optional<std::string_view> rule_name);

  // Groups looked through; a Sequence yields the concatenation of its items'
  // strings (nested sequences flattened), anything else its lower_symbol.
  base::Result<std::vector<Symbol>> lower_symbol_string(const GrammarExpr& expr);

  // A − B where A names a parser rule: the alternatives of A that B does not
  // name (compared in canonical form), as one expression (an empty Choice,
  // the one alternative left, or a Choice). None when not applicable (not a
  // Subtract, left side not a reference, or not to a parser rule). Errors:
  //   "unknown nonterminal referenced in exact alternative subtraction: <A>"
  //   "<A> - <B> requires <B> to name a nonterminal rule"
  //   "unknown rule referenced in exact alternative subtraction: <B>"
  base::Result<std::optional<GrammarExpr>> exact_alternative_subtraction(
      const GrammarExpr& expr);

  // =========================================================================
  // Fresh nonterminals and rule emission (grammar_ast_lower.cpp).

  // A fresh nonterminal deriving exactly `expr`, shared between equal
  // compound expressions while memo_enabled.
  base::Result<Symbol> lower_fresh_nonterminal(const GrammarExpr& expr);

  // Appends the rules by which `lhs` derives exactly `expr`. The alternatives
  // of a choice are emitted for `lhs` itself, except those that would make
  // `lhs` loop (an unbounded repeat, possibly under optionals, groups or
  // choices), which get a fresh nonterminal of their own.
  base::Result<void> emit_expr_rules(std::uint32_t lhs, const GrammarExpr& expr);

  // =========================================================================
  // Repeats and the non-nullable lowering (repeat_lowering.cpp).

  // The caller's shape when shape_options is set, else the environment.
  RepeatTreeShape repeat_tree_shape() const;
  OrderedObjectShape ordered_object_shape() const;
  // Bucket sizes of the Left and Right range shapes (environment, default 128).
  static std::uint64_t left_repeat_range_back_bucket();
  static std::uint64_t right_repeat_range_front_bucket();

  // [head, item], or [item, head] when right_recursive. Defined here: the
  // loops of the driver and of the repeat lowering both use it.
  std::vector<Symbol> recursive_pair(std::uint32_t head, Symbol item) const {
    const bool right = shape_options.has_value() && shape_options->right_recursive;
    if (right) return {item, Symbol::nonterminal(head)};
    return {Symbol::nonterminal(head), item};
  }

  // Nonterminals for exactly n / 0..n / min..max copies of `x` (min ≤ max),
  // memoised. Errors: size budgets of huge counts (Compilation).
  base::Result<std::uint32_t> exact_repeat(Symbol x, std::uint64_t n, RepeatTreeShape shape);
  base::Result<std::uint32_t> at_most_repeat(Symbol x, std::uint64_t n);
  base::Result<std::uint32_t> range_repeat(Symbol x, std::uint64_t min, std::uint64_t max,
                                           RepeatTreeShape shape);

  // Rules of `lhs` for `expr` repeated min..max times (at least min when max
  // is absent).
  base::Result<void> lower_range_repeat(std::uint32_t lhs, const GrammarExpr& expr,
                                        std::uint64_t min, std::optional<std::uint64_t> max);

  // The non-nullable lowering: rules / symbols deriving the non-empty strings
  // of an expression; none when it has no non-empty string that the
  // lowering can express. Error: "unknown rule referenced from
  // SeparatedSequence: <name>", plus passed-through errors.
  base::Result<void> lower_nonnullable_body(std::uint32_t lhs, const GrammarExpr& expr);
  base::Result<std::optional<Symbol>> nonnullable_member(const GrammarExpr& expr);
  base::Result<std::optional<Symbol>> nonnullable_terminal(const GrammarExpr& expr);
  base::Result<std::optional<Symbol>> nonnullable_reference(std::string_view name);

  // =========================================================================
  // Separated sequences (separated_sequence_lowering.cpp).

  // An empty item list gives a nonterminal without rules, may_be_absent set.
  base::Result<SeparatedLowering> lower_separated_sequence(std::span<const GrammarExpr::SeparatedItem> items,
                                                           const GrammarExpr& separator,
                                                           OrderedObjectShape shape);
  // item (separator item){min-1 .. max-1}; none when item has no non-empty
  // form or max < min.
  base::Result<std::optional<Symbol>> separated_repeat(const GrammarExpr& item,
                                                       const GrammarExpr& separator,
                                                       std::uint64_t min,
                                                       std::optional<std::uint64_t> max);

  // =========================================================================
  // Expression NFAs (expr_nfa_emission.cpp).

  // Allocates `count` consecutive nonterminals (advancing only
  // next_nonterminal) for the states of an automaton and returns the first;
  // state i is the returned id + i. Error: "ExprNFA start state <start> is
  // out of range for <count> states" when start ≥ count.
  base::Result<std::uint32_t> state_nonterminals(std::uint32_t count, std::uint32_t start);

  // Rules of `lhs` for the language of `e` (or the direct regular automaton).
  base::Result<void> emit_expr_nfa(std::uint32_t lhs, const ExprNFA& e);
  // Left-linear rules of `lhs` for `dfa`, whose labels index e.symbols.
  base::Result<void> emit_dfa_rules(std::uint32_t lhs, const ExprNFA& e,
                                    const finite_automata::DFA& dfa);
  // Adds to `a` a sub-automaton from `from` to `to` over the terminals of `x`.
  base::Result<void> build_direct_regular_edge(DirectRegularAutomaton& a, const GrammarExpr& x,
                                               std::uint32_t from, std::uint32_t to);
  // Rules of `lhs` for the non-empty strings of the language of `e`.
  base::Result<void> emit_nonnullable_expr_nfa(std::uint32_t lhs, const ExprNFA& e);
};

}  // namespace quorvel::grammar
