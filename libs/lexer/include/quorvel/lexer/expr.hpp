// Expr: the lexer's terminal expression over bytes. Every terminal the
// tokenizer compiles arrives as one Expr: the regex dialect builds them from
// patterns, grammars can carry them directly, and the tokenizer compiler turns
// them into lexer DFAs.
//
// The tree is a plain value with owned children, except for two kinds of
// shared leaves: an already compiled DFA (`Dfa`) and a shared sub-expression
// (`Shared`). Copying an Expr copies every owned node and list; `Dfa` and
// `Shared` nodes of the copy point at the same targets (atomic reference
// counts, so copies and releases may happen on different threads).
//
//   Expr e = Expr::seq({Expr::bytes("ab"), Expr::byte_class(U8Set::from_bytes("c"))});
//   // e is U8Seq "abc": seq() flattens and merges adjacent literals.
//   bool n = e.is_nullable();           // false
//   uint64_t h = fx_hash(e);            // DFAs hash by their cached fingerprint
//
// Variants in tag order (the tag is the saved variant index and the order of
// hashing): U8Seq, U8Class, Dfa, Intersect, Seq, Choice, Exclude, Repeat,
// Shared, Epsilon. The raw constructors build exactly the node asked for;
// seq() and choice() are the smart constructors that keep trees flat.
//
// Expressions are immutable once built and may be read from several threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/u8_set.hpp"

namespace quorvel::lexer {

using base::U8Set;

class LexerDfa;
class Expr;

// An owned, never-null child with deep-copy semantics, so that the variant
// structs below copy like values. A moved-from Box is empty and may only be
// destroyed or assigned.
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const { return *ptr_; }
  T& operator*() { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T* operator->() { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

// The variant tags, also the saved variant indices.
enum class ExprKind : uint8_t {
  kU8Seq = 0,
  kU8Class = 1,
  kDfa = 2,
  kIntersect = 3,
  kSeq = 4,
  kChoice = 5,
  kExclude = 6,
  kRepeat = 7,
  kShared = 8,
  kEpsilon = 9,
};
inline constexpr uint32_t kExprVariantCount = 10;

// The bytes that can end a non-empty match, and whether the empty input
// matches (see Expr::last_bytes).
struct LastBytes {
  U8Set bytes;
  bool nullable = false;

  friend bool operator==(const LastBytes&, const LastBytes&) = default;
};

class Expr {
 public:
  // ---- Variants (fields in saved order) -----------------------------------

  // Exactly these bytes; the empty string matches only the empty input.
  struct U8Seq {
    std::vector<uint8_t> bytes;
  };
  // One byte that is a member of the set.
  struct U8Class {
    U8Set set;
  };
  // What the DFA accepts from its state 0 (a state accepts when its
  // finalizer set is non-empty). Never null; the DFA has a state 0.
  struct Dfa {
    std::shared_ptr<const LexerDfa> dfa;
  };
  // What both match.
  struct Intersect {
    Box<Expr> expr;
    Box<Expr> intersect;
  };
  // Concatenation in list order.
  struct Seq {
    std::vector<Expr> items;
  };
  // Any alternative; an empty Choice matches nothing.
  struct Choice {
    std::vector<Expr> items;
  };
  // What `expr` matches and `exclude` does not.
  struct Exclude {
    Box<Expr> expr;
    Box<Expr> exclude;
  };
  // Between `min` and `max` repetitions of the body; no `max` = unbounded.
  struct Repeat {
    Box<Expr> expr;
    uint64_t min = 0;
    std::optional<uint64_t> max;
  };
  // What the target matches; every operation looks through it, but a
  // Shared node is not equal to its own target. Never null.
  struct Shared {
    std::shared_ptr<const Expr> target;
  };
  // Only the empty input.
  struct Epsilon {};

  using Node = std::variant<U8Seq, U8Class, Dfa, Intersect, Seq, Choice, Exclude, Repeat,
                            Shared, Epsilon>;

  // ---- Raw constructors: exactly the node asked for -----------------------

  Expr() : node_(Epsilon{}) {}  // Epsilon
  static Expr epsilon() { return Expr(Epsilon{}); }
  static Expr bytes(std::vector<uint8_t> bytes) { return Expr(U8Seq{std::move(bytes)}); }
  static Expr bytes(std::string_view bytes) {
    return Expr(U8Seq{std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  static Expr byte(uint8_t b) { return Expr(U8Seq{{b}}); }
  static Expr byte_class(U8Set set) { return Expr(U8Class{set}); }
  // REQUIRES: dfa is not null and has a state 0 (fatal otherwise).
  static Expr dfa(std::shared_ptr<const LexerDfa> dfa);
  static Expr intersect(Expr expr, Expr intersect) {
    return Expr(Intersect{Box<Expr>(std::move(expr)), Box<Expr>(std::move(intersect))});
  }
  static Expr raw_seq(std::vector<Expr> items) { return Expr(Seq{std::move(items)}); }
  static Expr raw_choice(std::vector<Expr> items) { return Expr(Choice{std::move(items)}); }
  static Expr exclude(Expr expr, Expr exclude) {
    return Expr(Exclude{Box<Expr>(std::move(expr)), Box<Expr>(std::move(exclude))});
  }
  static Expr repeat(Expr body, uint64_t min, std::optional<uint64_t> max) {
    return Expr(Repeat{Box<Expr>(std::move(body)), min, max});
  }
  // REQUIRES: target is not null (fatal otherwise).
  static Expr shared(std::shared_ptr<const Expr> target);
  // Moves `target` into a new shared node.
  static Expr share(Expr target) { return shared(std::make_shared<const Expr>(std::move(target))); }

  explicit Expr(Node node) : node_(std::move(node)) {}

  // ---- Smart constructors -------------------------------------------------

  // The flattened sequence: one level of nested Seq spliced in, Epsilons
  // dropped, one-member classes turned into one-byte literals, adjacent
  // literals merged; Epsilon when nothing is left, the element itself when
  // one is. Shared elements are not looked through.
  static Expr seq(std::vector<Expr> items);

  // The flattened alternative: nested Choices at any depth spliced in (the
  // flat list holds the leaves in reverse walk order), then every class and
  // one-byte literal merged into one class appended at the end. A single
  // input element is returned unchanged; no element gives an empty Choice.
  // Duplicates are kept; Shared elements are not looked through.
  static Expr choice(std::vector<Expr> items);

  // The tree rebuilt bottom-up through seq() and choice(); Repeat {0, 0}
  // becomes Epsilon and Repeat {1, 1} its body. Every Shared target is
  // copied and normalized into a node of its own, so afterwards no two
  // Shared nodes refer to the same target.
  static Expr normalize(Expr expr);

  // ---- Queries ------------------------------------------------------------

  ExprKind kind() const { return static_cast<ExprKind>(node_.index()); }
  const Node& node() const { return node_; }
  Node& node() { return node_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }

  // True when the expression matches the empty input.
  bool is_nullable() const;

  // The bytes that can end a non-empty match and the nullable flag. Exact
  // for leaves, Seq and Choice; an over-approximation for Intersect,
  // Exclude and DFAs (every DFA transition counts, reachable or not).
  LastBytes last_bytes() const;

  // Structural equality: Dfa nodes compare by identity, then LexerDfa::eq;
  // Shared nodes by identity, then their targets. A Shared node never equals
  // its own target.
  bool eq(const Expr& other) const;
  friend bool operator==(const Expr& a, const Expr& b) { return a.eq(b); }

  // The copy described at the top of the file (same as the copy constructor).
  Expr clone() const { return *this; }

  // Readable form: "U8Seq([97, 98])", "U8Class(U8Set([48, 49]))", "DFA { .. }",
  // "Intersect { expr: .., intersect: .. }", "Seq([..])", "Choice([..])",
  // "Exclude { expr: .., exclude: .. }", "Repeat { expr: .., min: 0, max:
  // None }" (or "Some(3)"), "Shared(..)", "Epsilon". Stable: tests compare it.
  std::string debug_string() const;

  // Folds the tag, then the fields, into `h`: byte strings length-prefixed,
  // classes as their four words, a Dfa as its cached fingerprint (equal DFAs
  // hash alike without walking them), a Shared node as its target (tag
  // included), Repeat's max as 0 or 1 followed by the value. The last operand
  // of Intersect, Exclude and Shared is folded by looping, not recursing.
  void hash(base::FxHasher& h) const;
  // The state after folding the expression into `state`.
  uint64_t hash(uint64_t state) const {
    base::FxHasher h(state);
    hash(h);
    return h.finish();
  }

 private:
  Node node_;
};

// Hash hook for base::fx_hash and the Fx containers.
inline void fx_hash_append(base::FxHasher& h, const Expr& e) { e.hash(h); }

// Lets Expr serve as an Fx container key together with operator==.
struct ExprFxHash {
  uint64_t operator()(const Expr& e) const { return e.hash(uint64_t{0}); }
};

// GoogleTest prints expressions through their debug form.
void PrintTo(const Expr& e, std::ostream* os);

}  // namespace quorvel::lexer
