// GrammarExpr and NamedGrammar: the named form of a grammar that every
// notation (quor, Lark, EBNF, JSON Schema) produces and every grammar rewrite
// transforms, before the lowering turns it into the numbered GrammarDef
// (grammar_def.hpp).
//
// A NamedGrammar is an ordered list of NamedRules that refer to each other by
// name. A rule's body is a GrammarExpr, a tree that mixes parser structure
// (sequences, choices, repeats, separated sequences, references) with lexical
// structure (literals, classes, regexes, byte-level difference and
// intersection, prebuilt lexer DFAs, special tokens). Where an expression
// stands decides how it is lowered: inside a terminal rule it becomes one
// lexer expression, inside a parser rule it becomes symbols and rules.
//
//   GrammarExpr body = GrammarExpr::sequence({
//       GrammarExpr::literal("["),
//       GrammarExpr::repeat(GrammarExpr::ref("item"), Quantifier::zero_or_more()),
//       GrammarExpr::literal("]")});
//   if (const auto* seq = body.as<GrammarExpr::Sequence>()) { ... seq->items ... }
//   switch (body.kind()) { case GrammarExprKind::kSequence: ... }
//
// Ownership: every child is owned by its parent, so an expression is a plain
// self-contained value, except that GrammarExpr::Dfa shares its lexer DFA
// (reference counted, immutable). Copying is a deep copy (the shared DFA is
// shared by the copy; an ExprNFA payload is copied whole).
//
// Depth: expressions built from user text can be nested very deeply (a chain
// of 100000 groups is a valid value). Copying, destruction, equality, hashing,
// node_count and anonymous_literals use explicit stacks, never the call stack,
// so they work at any depth. Other walks must either do the same (the shared
// child access and walk are in grammar_expr_walk.hpp) or bound their depth
// with check_nesting (nesting_limit.hpp).
//
// The variant GrammarExpr::ExprNFA holds an ExprNFA (expr_nfa.hpp), whose
// symbols are GrammarExprs again; this header forward-declares it and
// includes expr_nfa.hpp at its end, so including either header gives both
// complete types.
//
// Thread safety: a const GrammarExpr may be read (compared, hashed, copied)
// from several threads at once; the cached hash inside a shared lexer DFA is
// filled once under its own synchronization.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/fx_hash.hpp"

namespace quorvel::lexer {
class LexerDfa;
}  // namespace quorvel::lexer

namespace quorvel::grammar {

class ExprNFA;
class GrammarExpr;

// ---------------------------------------------------------------------------
// Box: an owned, never-null child with deep-copy semantics, so that the
// variant payloads below copy like values.
//
// A moved-from Box is empty: it may only be destroyed, assigned or reset. The
// iterative destructor of GrammarExpr detaches children and leaves empty
// boxes behind; nothing else ever observes an empty Box.
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }
  const T* get() const { return ptr_.get(); }
  T* get() { return ptr_.get(); }
  explicit operator bool() const { return ptr_ != nullptr; }

  // Drops the child, leaving the box empty.
  void reset() { ptr_.reset(); }

 private:
  std::unique_ptr<T> ptr_;
};

// ---------------------------------------------------------------------------
// Quantifier: how often a repeated expression may occur.

enum class QuantifierKind : std::uint8_t {
  kOptional = 0,    // "?": zero or one
  kZeroOrMore = 1,  // "*"
  kOneOrMore = 2,   // "+"
  kRange = 3,       // {min, max}; no upper bound when max is absent
};

class Quantifier {
 public:
  struct Optional {
    friend bool operator==(const Optional&, const Optional&) = default;
  };
  struct ZeroOrMore {
    friend bool operator==(const ZeroOrMore&, const ZeroOrMore&) = default;
  };
  struct OneOrMore {
    friend bool operator==(const OneOrMore&, const OneOrMore&) = default;
  };
  struct Range {
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
    friend bool operator==(const Range&, const Range&) = default;
  };
  // Variants in declaration order (the order hashing feeds).
  using Node = std::variant<Optional, ZeroOrMore, OneOrMore, Range>;

  Quantifier() : node_(Optional{}) {}
  explicit Quantifier(Node node) : node_(node) {}
  static Quantifier optional() { return Quantifier(Optional{}); }
  static Quantifier zero_or_more() { return Quantifier(ZeroOrMore{}); }
  static Quantifier one_or_more() { return Quantifier(OneOrMore{}); }
  static Quantifier range(std::uint64_t min, std::optional<std::uint64_t> max) {
    return Quantifier(Range{min, max});
  }

  QuantifierKind kind() const { return static_cast<QuantifierKind>(node_.index()); }
  const Node& node() const { return node_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }

  // The bounds as a lexer repetition: Optional is {0, 1}, ZeroOrMore {0, none},
  // OneOrMore {1, none}, Range its own min and max.
  std::uint64_t min_count() const;
  std::optional<std::uint64_t> max_count() const;

  // True when at least one copy is required (min_count() > 0): OneOrMore, or a
  // Range whose min is above 0.
  bool is_required() const { return min_count() > 0; }

  // Feeds the variant's position, then for Range the min, the presence of max
  // (0 or 1) and max when present.
  void hash(base::FxHasher& h) const;

  // "Optional", "ZeroOrMore", "OneOrMore", "Range { min: 2, max: Some(5) }"
  // (or "max: None"). Stable: tests compare it.
  std::string debug_string() const;

  // Structural: same variant, equal fields. Optional and Range {0, 1} differ.
  friend bool operator==(const Quantifier&, const Quantifier&) = default;

 private:
  Node node_;
};

inline void fx_hash_append(base::FxHasher& h, const Quantifier& q) { q.hash(h); }
void PrintTo(const Quantifier& q, std::ostream* os);

// ---------------------------------------------------------------------------
// GrammarExpr.

// The variant tags, in declaration order (the position that hashing feeds).
enum class GrammarExprKind : std::uint8_t {
  kRef = 0,
  kGroup = 1,
  kSequence = 2,
  kChoice = 3,
  kEmpty = 4,
  kSubtract = 5,
  kIntersect = 6,
  kRepeat = 7,
  kLiteral = 8,
  kToken = 9,
  kCharClass = 10,
  kRegex = 11,
  kDfa = 12,
  kAnyByte = 13,
  kSeparatedSequence = 14,
  kExprNFA = 15,
};
inline constexpr std::uint32_t kGrammarExprVariantCount = 16;

class GrammarExpr {
 public:
  // ---- Variants (fields in declaration order) -----------------------------

  // A reference to a rule of the same NamedGrammar (parser or terminal rule).
  struct Ref {
    std::string name;
  };
  // Explicit parentheses; every consumer looks through it.
  struct Group {
    Box<GrammarExpr> child;
  };
  // Concatenation; an empty list matches the empty string.
  struct Sequence {
    std::vector<GrammarExpr> items;
  };
  // Alternation; an empty list matches nothing.
  struct Choice {
    std::vector<GrammarExpr> alternatives;
  };
  // The empty string (a different value from an empty Sequence).
  struct Empty {};
  // The strings of left that are not strings of right.
  struct Subtract {
    Box<GrammarExpr> left;
    Box<GrammarExpr> right;
  };
  // The strings of both.
  struct Intersect {
    Box<GrammarExpr> left;
    Box<GrammarExpr> right;
  };
  // Repetition of child.
  struct Repeat {
    Box<GrammarExpr> child;
    Quantifier quantifier;
  };
  // Exactly these bytes (a byte string, not necessarily UTF-8).
  struct Literal {
    std::string bytes;
  };
  // One special LLM token, matched by id.
  struct Token {
    std::uint32_t token_id = 0;
  };
  // A bracket class: `class_text` is the text between the brackets (the
  // field is named `class` in the notations; that is a C++ keyword);
  // `negated` when written with a leading caret; `utf8` selects character
  // instead of byte semantics.
  struct CharClass {
    std::string class_text;
    bool negated = false;
    bool utf8 = false;
  };
  // A regular expression in the lexer's pattern dialect, read as UTF-8.
  struct Regex {
    std::string pattern;
  };
  // A prebuilt lexer automaton, shared. Never null.
  struct Dfa {
    std::shared_ptr<const lexer::LexerDfa> dfa;
  };
  // Any single byte, 0 to 255.
  struct AnyByte {};
  // One item of a separated sequence: the expression and its own optional
  // quantifier. An item without a quantifier, with OneOrMore, or with a
  // Range whose min is above 0 is required.
  struct SeparatedItem {
    Box<GrammarExpr> expr;
    std::optional<Quantifier> quantifier;
  };
  // The items in order with `separator` between consecutive present items.
  // With allow_empty false the sequence never matches the empty string. A
  // parser-level construct only.
  struct SeparatedSequence {
    std::vector<SeparatedItem> items;
    Box<GrammarExpr> separator;
    bool allow_empty = false;
  };
  // An automaton whose labels are GrammarExprs; only ever the whole body of a
  // named rule. Never null.
  struct ExprNFA {
    Box<grammar::ExprNFA> automaton;
  };

  using Node = std::variant<Ref, Group, Sequence, Choice, Empty, Subtract, Intersect, Repeat,
                            Literal, Token, CharClass, Regex, Dfa, AnyByte, SeparatedSequence,
                            ExprNFA>;

  // ---- Construction ---------------------------------------------------------

  GrammarExpr() : node_(Empty{}) {}  // Empty
  explicit GrammarExpr(Node node) : node_(std::move(node)) {}

  // Deep copy, iterative (any depth).
  GrammarExpr(const GrammarExpr& other);
  GrammarExpr& operator=(const GrammarExpr& other);
  // Moves leave `other` as Empty.
  GrammarExpr(GrammarExpr&& other) noexcept;
  GrammarExpr& operator=(GrammarExpr&& other) noexcept;
  // Iterative (any depth).
  ~GrammarExpr();

  // Factories: exactly the node asked for, nothing flattened or simplified.
  static GrammarExpr ref(std::string name) { return GrammarExpr(Node(Ref{std::move(name)})); }
  static GrammarExpr group(GrammarExpr child);
  static GrammarExpr sequence(std::vector<GrammarExpr> items);
  static GrammarExpr choice(std::vector<GrammarExpr> alternatives);
  static GrammarExpr empty() { return GrammarExpr(); }
  static GrammarExpr subtract(GrammarExpr left, GrammarExpr right);
  static GrammarExpr intersect(GrammarExpr left, GrammarExpr right);
  static GrammarExpr repeat(GrammarExpr child, Quantifier quantifier);
  static GrammarExpr literal(std::string bytes) {
    return GrammarExpr(Node(Literal{std::move(bytes)}));
  }
  static GrammarExpr token(std::uint32_t token_id) { return GrammarExpr(Node(Token{token_id})); }
  static GrammarExpr char_class(std::string class_text, bool negated, bool utf8) {
    return GrammarExpr(Node(CharClass{std::move(class_text), negated, utf8}));
  }
  static GrammarExpr regex(std::string pattern) {
    return GrammarExpr(Node(Regex{std::move(pattern)}));
  }
  // REQUIRES: dfa is not null (fatal "GrammarExpr::Dfa needs a lexer DFA").
  static GrammarExpr dfa(std::shared_ptr<const lexer::LexerDfa> dfa);
  static GrammarExpr any_byte() { return GrammarExpr(Node(AnyByte{})); }
  // One (expression, optional quantifier) pair per item.
  static GrammarExpr separated_sequence(
      std::vector<std::pair<GrammarExpr, std::optional<Quantifier>>> items, GrammarExpr separator,
      bool allow_empty);
  static GrammarExpr expr_nfa(grammar::ExprNFA automaton);

  // ---- Access -----------------------------------------------------------------

  GrammarExprKind kind() const { return static_cast<GrammarExprKind>(node_.index()); }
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
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(node_);
  }

  // The expression with every Group around it removed (itself when it is not
  // a Group). Iterative.
  const GrammarExpr& without_groups() const;

  // ---- Queries ----------------------------------------------------------------

  // Structural equality: same variant, payloads equal field by field (lists
  // element by element, optionals by presence then value). Dfa payloads are
  // equal when they are the same DFA or the DFAs' contents are equal; ExprNFA
  // payloads compare as ExprNFA::operator== (automaton and symbols). Iterative.
  bool eq(const GrammarExpr& other) const;
  friend bool operator==(const GrammarExpr& a, const GrammarExpr& b) { return a.eq(b); }

  // Feeds the variant's position, then each field in declaration order (a
  // list feeds its length first, an optional its presence first; strings are
  // length-prefixed; Dfa feeds the lexer DFA's cached content fingerprint,
  // ExprNFA its ExprNFA::hash). Equal expressions hash equally. Iterative.
  void hash(base::FxHasher& h) const;
  // The FxHash of the expression from state 0.
  std::uint64_t fx_hash() const {
    base::FxHasher h;
    hash(h);
    return h.finish();
  }

  // The number of nodes: 1 for every leaf (Ref, Empty, Literal, Token,
  // CharClass, Regex, Dfa, AnyByte, and ExprNFA whatever its size); 1 plus
  // the children for Group, Repeat, Sequence, Choice (an empty list gives 1),
  // Subtract, Intersect; 1 plus every item expression plus the separator for
  // SeparatedSequence (quantifiers are not counted). Iterative; saturates at
  // UINT64_MAX (unreachable in practice).
  std::uint64_t node_count() const;

  // Same as the copy constructor.
  GrammarExpr clone() const { return *this; }

  // Readable form for tests and failure messages, e.g.
  //   Sequence([Literal("a"), Repeat(Ref(x), ZeroOrMore)])
  // Literal bytes are printed with C-style escapes for non-printable bytes.
  // Nesting deeper than 200 levels prints as "..". Stable enough for test
  // failure output; not a serialization.
  std::string debug_string() const;

  // Abseil hash hook (for absl containers with the default hasher).
  template <typename H>
  friend H AbslHashValue(H h, const GrammarExpr& e) {
    return H::combine(std::move(h), e.fx_hash());
  }

 private:
  Node node_;
};

// Hash hook for base::fx_hash, base::FxHashMap / FxIndexMap keyed by
// GrammarExpr (together with operator==).
inline void fx_hash_append(base::FxHasher& h, const GrammarExpr& e) { e.hash(h); }

// Hash functor: a GrammarExpr as a key of any hash table with operator==.
struct GrammarExprHash {
  std::size_t operator()(const GrammarExpr& e) const {
    return static_cast<std::size_t>(std::rotl(e.fx_hash(), 26));
  }
};

// GoogleTest prints expressions through debug_string().
void PrintTo(const GrammarExpr& e, std::ostream* os);

// ---------------------------------------------------------------------------
// NamedRule and NamedGrammar.

struct NamedRule {
  // Unique within a well-formed grammar.
  std::string name;
  // The rule's body.
  GrammarExpr expr;
  // A terminal rule: its body is lexical and becomes one terminal. Otherwise
  // a parser rule.
  bool terminal = false;
  // On a terminal rule: a building block referenced by other terminal rules;
  // never a terminal of its own. On a parser rule it changes nothing in the
  // lowering; generated parser rules carry it.
  bool internal = false;

  friend bool operator==(const NamedRule&, const NamedRule&) = default;
};

void fx_hash_append(base::FxHasher& h, const NamedRule& rule);
void PrintTo(const NamedRule& rule, std::ostream* os);

struct NamedGrammar {
  // Order matters: it decides nonterminal numbering in the lowering.
  std::vector<NamedRule> rules;
  // The name of the start rule.
  std::string start;
  // The name of the terminal rule the tokenizer skips between tokens.
  std::optional<std::string> ignore;
  // The lexer group of every terminal the lowering leaves without one.
  std::optional<std::string> default_lexer_group;
  // Terminal-rule name -> lexer group name.
  std::map<std::string, std::string> terminal_lexer_groups;
  // Literal bytes -> lexer group name; assigns every literal terminal with
  // exactly these bytes.
  std::map<std::string, std::string> literal_lexer_groups;

  // The names of all rules with `terminal` set, internal or not. Iterates in
  // rule order (deterministic); lookups by hash.
  base::FxIndexSet<std::string> terminal_rule_names() const;

  // The non-empty Literal byte strings that occur in the bodies of the parser
  // rules (terminal clear): looking through Group, Repeat, Sequence, Choice,
  // SeparatedSequence (separator, then the items) and the symbols of an
  // ExprNFA; not inside Subtract or Intersect, whose contents stay lexical.
  // Iterative.
  std::set<std::string> anonymous_literals() const;

  // The rule with this name (the first one when names repeat), or null.
  const NamedRule* find_rule(std::string_view name) const;

  friend bool operator==(const NamedGrammar&, const NamedGrammar&) = default;
};

void PrintTo(const NamedGrammar& grammar, std::ostream* os);

}  // namespace quorvel::grammar

// ExprNFA completes the picture: GrammarExpr::ExprNFA holds one, and its
// symbols are GrammarExprs.
#include "quorvel/grammar/expr_nfa.hpp"
