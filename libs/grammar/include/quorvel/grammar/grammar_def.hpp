// GrammarDef: the grammar model. The numbered, flat form of a context-free
// grammar over terminals that every notation is lowered to and that the
// compile pipeline consumes.
//
// Nonterminals and terminals are plain u32 ids in two separate id spaces
// (Symbol::terminal(3) and Symbol::nonterminal(3) are unrelated). Rules are
// flat sequences of symbols, one rule per alternative; terminals carry the
// lexical definitions the tokenizer compiler turns into lexer automata.
// Beside the rules the model carries display names, the ignore terminal, the
// lexer partitions, residual isolation classes, one flag for the later
// compile stages, and optionally the whole grammar as a regular automaton
// over terminal ids.
//
//   GrammarDef g;
//   g.rules.push_back(Rule{0, {Symbol::terminal(0), Symbol::nonterminal(1)}});
//   g.rules.push_back(Rule{1, {}});
//   g.terminals.push_back(Terminal::literal(0, "a"));
//   g.is_nullable();          // false: terminal 0 is not nullable
//   g.nonterminal_count();    // 2
//
// Invariants the consumers rely on (not checked here): every
// Symbol::terminal(t) of a rule names the id of a terminal in `terminals`;
// terminal ids are unique within `terminals`; names are for messages and
// dumps only. The queries below never fail, whatever the model holds.
//
// All types are plain values; equality compares every field.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {

// ---------------------------------------------------------------------------
// Symbol: one item of a rule's right-hand side.

enum class SymbolKind : std::uint8_t {
  kTerminal = 0,     // serialized as "Terminal"
  kNonterminal = 1,  // serialized as "Nonterminal"
};

struct Symbol {
  SymbolKind kind = SymbolKind::kTerminal;
  std::uint32_t id = 0;

  static constexpr Symbol terminal(std::uint32_t id) { return Symbol{SymbolKind::kTerminal, id}; }
  static constexpr Symbol nonterminal(std::uint32_t id) {
    return Symbol{SymbolKind::kNonterminal, id};
  }
  constexpr bool is_terminal() const { return kind == SymbolKind::kTerminal; }
  constexpr bool is_nonterminal() const { return kind == SymbolKind::kNonterminal; }

  // Ordered by kind (every terminal before every nonterminal), then id.
  friend constexpr auto operator<=>(const Symbol&, const Symbol&) = default;
  friend constexpr bool operator==(const Symbol&, const Symbol&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const Symbol& s) {
    return H::combine(std::move(h), static_cast<std::uint8_t>(s.kind), s.id);
  }
};

inline void fx_hash_append(base::FxHasher& h, const Symbol& s) {
  h.add(static_cast<std::uint64_t>(s.kind));
  h.add(s.id);
}

// "Terminal(3)" / "Nonterminal(3)".
std::string debug_string(const Symbol& s);
void PrintTo(const Symbol& s, std::ostream* os);

// ---------------------------------------------------------------------------
// Rule: lhs -> rhs; an empty rhs is an epsilon rule.

struct Rule {
  std::uint32_t lhs = 0;
  std::vector<Symbol> rhs;

  friend bool operator==(const Rule&, const Rule&) = default;
};

void fx_hash_append(base::FxHasher& h, const Rule& r);
void PrintTo(const Rule& r, std::ostream* os);

// The bytes decoded as UTF-8, each maximal invalid subsequence replaced by
// one U+FFFD, decoding resuming at the byte that broke the sequence (the
// display name of a literal terminal).
std::string utf8_lossy(std::string_view bytes);

// ---------------------------------------------------------------------------
// Terminal: one lexical definition. Every variant carries its id.

enum class TerminalKind : std::uint8_t {
  kLiteral = 0,
  kPattern = 1,
  kExpr = 2,
  kSpecialToken = 3,
};

class Terminal {
 public:
  // Exactly these bytes.
  struct Literal {
    std::uint32_t id = 0;
    std::string bytes;
    friend bool operator==(const Literal&, const Literal&) = default;
  };
  // A pattern in the lexer's pattern dialect (parse_pattern_or_literal);
  // `utf8` selects UTF-8 character semantics instead of bytes.
  struct Pattern {
    std::uint32_t id = 0;
    std::string pattern;
    bool utf8 = false;
    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  // An already built lexer expression.
  struct Expr {
    std::uint32_t id = 0;
    lexer::Expr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  // A special LLM token, matched by token id rather than by bytes.
  struct SpecialToken {
    std::uint32_t id = 0;
    std::uint32_t token_id = 0;
    friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
  };
  using Node = std::variant<Literal, Pattern, Expr, SpecialToken>;

  Terminal() : node_(Literal{}) {}
  explicit Terminal(Node node) : node_(std::move(node)) {}
  static Terminal literal(std::uint32_t id, std::string bytes) {
    return Terminal(Node(Literal{id, std::move(bytes)}));
  }
  static Terminal pattern(std::uint32_t id, std::string pattern, bool utf8) {
    return Terminal(Node(Pattern{id, std::move(pattern), utf8}));
  }
  static Terminal expr(std::uint32_t id, lexer::Expr expr) {
    // Emplaced rather than moved in from a temporary Node, whose inlined
    // destruction GCC 12 misreports as a read of uninitialized memory.
    Terminal t;
    t.node_.emplace<Expr>(Expr{id, std::move(expr)});
    return t;
  }
  static Terminal special_token(std::uint32_t id, std::uint32_t token_id) {
    return Terminal(Node(SpecialToken{id, token_id}));
  }

  TerminalKind kind() const { return static_cast<TerminalKind>(node_.index()); }
  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&node_);
  }

  // The `id` field of whichever variant.
  std::uint32_t id() const;
  // Sets the `id` field of whichever variant.
  void set_id(std::uint32_t id);

  // Whether the terminal matches the empty byte string: Literal when bytes
  // is empty; Pattern as Expr::is_nullable of parse_pattern_or_literal(
  // pattern, utf8) (the parsed tree is discarded); Expr as its expression;
  // SpecialToken never.
  bool is_nullable() const;

  // The text used when the terminal has no name: Literal: the bytes as UTF-8
  // with invalid sequences replaced by U+FFFD; Pattern: the pattern text;
  // Expr: the expression's display form (lexer::Expr::debug_string);
  // SpecialToken: "@token(<token_id>)".
  std::string display_name() const;

  friend bool operator==(const Terminal&, const Terminal&) = default;

 private:
  Node node_;
};

void fx_hash_append(base::FxHasher& h, const Terminal& t);
void PrintTo(const Terminal& t, std::ostream* os);

// ---------------------------------------------------------------------------
// The grammar as a nondeterministic automaton over terminal ids, for grammars
// that are regular.

struct DirectRegularState {
  bool is_accepting = false;
  // Terminal id -> target states (in insertion order).
  std::map<std::uint32_t, std::vector<std::uint32_t>> transitions;
  std::vector<std::uint32_t> epsilons;

  friend bool operator==(const DirectRegularState&, const DirectRegularState&) = default;
};

struct DirectRegularAutomaton {
  // A state's id is its position.
  std::vector<DirectRegularState> states;
  std::vector<std::uint32_t> start_states;

  friend bool operator==(const DirectRegularAutomaton&, const DirectRegularAutomaton&) = default;
};

// ---------------------------------------------------------------------------
// GrammarDef. Fields in declaration order (also the order of its serialized
// form).

struct GrammarDef {
  std::vector<Rule> rules;
  // The start nonterminal.
  std::uint32_t start = 0;
  std::vector<Terminal> terminals;
  // Nonterminal id -> name; generated nonterminals have no entry.
  std::map<std::uint32_t, std::string> nonterminal_names;
  // Terminal id -> the name under which the terminal was first created.
  std::map<std::uint32_t, std::string> terminal_names;
  // The terminal the tokenizer skips between tokens.
  std::optional<std::uint32_t> ignore_terminal;
  // Terminal id -> lexer partition (group) name.
  std::map<std::uint32_t, std::string> lexer_partitions;
  // Left empty by the lowering; only a grammar-definition JSON fills it.
  std::map<std::uint32_t, std::uint32_t> residual_isolation_classes;
  // Read by the later compile stages.
  bool requires_global_terminal_observation = false;
  // The whole grammar as an automaton over terminal ids, when the lowering
  // made a right-linear parser automaton its direct form.
  std::optional<DirectRegularAutomaton> direct_regular_automaton;

  // Whether the grammar derives the empty input: true when the direct
  // regular automaton (if any) reaches an accepting state from its start
  // states through epsilons and nullable terminals; otherwise whether
  // `start` is nullable by the fixpoint over the rules (a rule holding a
  // non-nullable or unknown terminal never counts). A grammar whose start
  // has no rule is not nullable.
  bool is_nullable() const;

  // One more than the largest nonterminal id of any rule (lhs or rhs); 0
  // without rules. `start` and `nonterminal_names` are not consulted.
  std::uint32_t nonterminal_count() const;

  // The name for a terminal id in messages: its terminal_names entry; else
  // display_name() of the first terminal with that id; else "T<id>".
  std::string terminal_display_name(std::uint32_t id) const;

  friend bool operator==(const GrammarDef&, const GrammarDef&) = default;
};

void PrintTo(const GrammarDef& g, std::ostream* os);

}  // namespace quorvel::grammar
