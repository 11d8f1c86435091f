// ResidualArena: the hash-consed store of residual languages that a virtual
// residual runtime steps through.
//
// A residual is the set of byte strings that still complete a terminal after
// the bytes read so far. The arena writes residuals as small regular
// expressions in a normal form and advances them one byte at a time by
// Brzozowski derivatives: the derivative of L by b is { w : b·w in L }, so a
// string s is in L exactly when the derivative of L by the bytes of s, one
// after the other, contains the empty string.
//
//   auto built = ResidualArena::from_expr(expr);       // none: see below
//   auto& [arena, root] = *built;
//   std::optional<uint32_t> next = arena.derivative(root, 'a');
//   bool done = next && arena.nullable(*next);         // "a" is in the language
//
// Every distinct residual is one node with a dense u32 id, handed out in
// creation order (the first three are Empty = 0, Epsilon = 1, SigmaStar = 2;
// compare against empty(), epsilon() and sigma_star(), not the numbers). The
// constructors below keep every node in normal form, so equal normal forms
// are recognised by id alone: a runtime state is a node id, and two byte
// paths that reach the same residual reach the same state. The hash index
// behind the interning is used only for lookups; no output depends on its
// order.
//
// Each node's derivatives are computed once and kept in a dense 256-entry
// table created on the node's first derivative (1 KiB per stepped node), so
// a repeated step is one array read. Alongside, the arena answers which
// bytes can begin a non-empty string of a node (first_bytes) and whether a
// node's language holds a non-empty string at all (nonempty_estimate,
// nonempty_cached and the exact, budgeted nonempty).
//
// Failures. Every constructor and derivative returns an optional id: none
// when a new node would need an id above u32::MAX (more than 2^32 nodes) or,
// in from_expr, when the expression holds a DFA without states. Failures
// propagate unchanged; nothing is stored for a failed derivative. A node id
// that this arena did not hand out is a broken invariant (fatal).
//
// Ownership and threads: the arena owns its nodes and caches; automata of
// Dfa nodes and byte strings of Literal nodes are shared immutable data held
// by reference count. Nodes, tables and cache entries are never removed. No
// internal synchronization: the owning runtime touches its arena only under
// its store lock. Movable, not copyable (a copy of a large arena is real
// work that no caller needs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The automaton of a Dfa node: shared, immutable, compared by identity.
using ResidualDfa = std::shared_ptr<const LexerDfa>;

// The byte string of a Literal node: shared by every suffix of the literal
// that the derivatives produce.
using ResidualBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The variant tags of a residual node, in their fixed order.
enum class ResidualKind : uint8_t {
  kEmpty = 0,      // no string
  kEpsilon = 1,    // the empty string only
  kSigmaStar = 2,  // every byte string
  kLiteral = 3,    // bytes[offset..]
  kClass = 4,      // one byte of a non-empty set
  kDfa = 5,        // accepted from any listed DFA state
  kSeq = 6,        // concatenation
  kChoice = 7,     // union
  kIntersect = 8,  // intersection
  kExclude = 9,    // left minus right
  kRepeat = 10,    // min..max copies of a body
};

// One residual node: a plain value. The normal-form invariants below are
// kept by the ResidualArena constructors, not by this type; a node built by
// hand and interned directly must satisfy them itself.
struct ResidualNode {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct Epsilon {
    friend bool operator==(const Epsilon&, const Epsilon&) = default;
  };
  struct SigmaStar {
    friend bool operator==(const SigmaStar&, const SigmaStar&) = default;
  };
  // The single string bytes[offset..]; offset < bytes->size(), never null.
  // Equal when the offsets and the byte contents are equal (two different
  // shared strings with equal content are the same literal).
  struct Literal {
    ResidualBytes bytes;
    uint32_t offset = 0;
    friend bool operator==(const Literal& a, const Literal& b) {
      return a.offset == b.offset && (a.bytes == b.bytes || *a.bytes == *b.bytes);
    }
  };
  // One byte of `set`; the set is not empty.
  struct Class {
    U8Set set;
    friend bool operator==(const Class&, const Class&) = default;
  };
  // The strings the DFA accepts from any listed state (a state accepts when
  // its finalizer set is not empty). `states` is epsilon-closed, ascending,
  // duplicate-free, non-empty and below the DFA's state count. Equal when
  // the automaton is the same shared instance (not merely equal content)
  // and the lists are equal.
  struct Dfa {
    ResidualDfa dfa;
    std::vector<uint32_t> states;
    friend bool operator==(const Dfa&, const Dfa&) = default;
  };
  // Concatenation in list order: at least two items, none of them Empty,
  // Epsilon or Seq.
  struct Seq {
    std::vector<uint32_t> items;
    friend bool operator==(const Seq&, const Seq&) = default;
  };
  // Union: at least two items, ascending, duplicate-free, none of them
  // Empty, SigmaStar or Choice.
  struct Choice {
    std::vector<uint32_t> items;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  // Intersection: a < b, neither Empty, SigmaStar nor Epsilon.
  struct Intersect {
    uint32_t a = 0;
    uint32_t b = 0;
    friend bool operator==(const Intersect&, const Intersect&) = default;
  };
  // left minus right.
  struct Exclude {
    uint32_t left = 0;
    uint32_t right = 0;
    friend bool operator==(const Exclude&, const Exclude&) = default;
  };
  // min..max concatenated body strings (unbounded without max). The body is
  // not nullable and none of Empty, Epsilon, SigmaStar; max, when present,
  // is at least 1 and at least min.
  struct Repeat {
    uint32_t body = 0;
    uint64_t min = 0;
    std::optional<uint64_t> max;
    friend bool operator==(const Repeat&, const Repeat&) = default;
  };

  using Variant = std::variant<Empty, Epsilon, SigmaStar, Literal, Class, Dfa, Seq, Choice,
                               Intersect, Exclude, Repeat>;

  Variant value;

  ResidualKind kind() const { return static_cast<ResidualKind>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const ResidualNode&, const ResidualNode&) = default;
};

// Folds a node into an FxHash: the tag, then the fields node equality
// compares (a Dfa's automaton by address, a Literal by its length, offset
// and a bounded sample of its bytes, so stepping through a long literal does
// not rehash all of it at every byte).
void fx_hash_append(base::FxHasher& h, const ResidualNode& node);

// The counters of one exact liveness test: the most distinct residuals it
// may visit and derivatives it may compute, and how many it has used. A
// budget lives for one test, including the tests of children it starts.
struct ResidualLivenessBudget {
  uint64_t state_budget = 0;
  uint64_t transition_budget = 0;
  uint64_t states_used = 0;
  uint64_t transitions_used = 0;

  // The runtime's fixed budget for one future query: 262,144 residuals and
  // 4,194,304 derivatives, about a second of derivative work at worst, far
  // above what real terminals need.
  static constexpr ResidualLivenessBudget runtime_default() {
    return {uint64_t{0x40000}, uint64_t{0x400000}, 0, 0};
  }
};

// The derivative cache of one exact test: key (node << 8) | byte, value the
// derivative's node id. Lookups only.
using ResidualDerivativeCache = base::FxHashMap<uint64_t, uint32_t>;

// Non-emptiness answers.
inline constexpr uint8_t kResidualDead = 0;     // no non-empty string
inline constexpr uint8_t kResidualLive = 1;     // has a non-empty string
inline constexpr uint8_t kResidualUnknown = 2;  // not decided

class ResidualArena {
 public:
  // A fresh arena holding only Empty (0), Epsilon (1) and SigmaStar (2).
  ResidualArena();

  ResidualArena(ResidualArena&&) noexcept = default;
  ResidualArena& operator=(ResidualArena&&) noexcept = default;
  ResidualArena(const ResidualArena&) = delete;
  ResidualArena& operator=(const ResidualArena&) = delete;

  // ---- Construction -------------------------------------------------------

  // A fresh arena with `expr` converted into it, and the root node of the
  // expression. Operands convert left before right, children in order.
  // None when the expression holds a DFA without states or an id would
  // exceed u32::MAX. `Shared` nodes are looked through; an empty byte string
  // is Epsilon and an empty class Empty.
  static std::optional<std::pair<ResidualArena, uint32_t>> from_expr(const Expr& expr);

  // The id of the node equal to `node`, interning it (with the given
  // nullable flag) when it is new. None when the arena already holds 2^32
  // nodes.
  std::optional<uint32_t> intern(ResidualNode node, bool nullable);

  // Constructors in normal form. Every id argument must come from this
  // arena (fatal otherwise).
  //
  // seq: Empty anywhere gives Empty; Epsilon items are dropped; Seq items
  //   are spliced in; nothing left is Epsilon, one item is that item.
  std::optional<uint32_t> seq(std::span<const uint32_t> items);
  // choice: SigmaStar anywhere gives SigmaStar; Empty items are dropped;
  //   Choice items are spliced in; sorted, duplicates removed; nothing left
  //   is Empty, one item is that item.
  std::optional<uint32_t> choice(std::span<const uint32_t> items);
  // intersect: Empty absorbs, SigmaStar is neutral, x ∩ x = x, Epsilon
  //   against x is Epsilon when x is nullable and Empty otherwise.
  std::optional<uint32_t> intersect(uint32_t a, uint32_t b);
  // exclude: x − x, Empty − x and x − SigmaStar are Empty; x − Empty is x;
  //   Epsilon − x is Empty when x is nullable, else Epsilon; x − Epsilon is
  //   x when x is not nullable.
  std::optional<uint32_t> exclude(uint32_t left, uint32_t right);
  // repeat: max < min is Empty; max 0 is Epsilon; Empty{min} is Epsilon for
  //   min 0, else Empty; Epsilon and SigmaStar repeat to themselves; an
  //   unbounded zero-min repeat of the all-bytes class is SigmaStar; a
  //   nullable body becomes body − Epsilon with min 0 (Epsilon when that is
  //   Empty); otherwise {1,1} is the body itself.
  std::optional<uint32_t> repeat(uint32_t body, uint64_t min, std::optional<uint64_t> max);
  // literal: bytes[offset..] when offset is below the length, else Epsilon.
  //   REQUIRES: bytes is not null.
  std::optional<uint32_t> literal(ResidualBytes bytes, uint32_t offset);
  // dfa_states: Empty when a listed state is out of range or nothing is
  //   listed; otherwise the epsilon closure of the list, sorted and
  //   duplicate-free. REQUIRES: dfa is not null.
  std::optional<uint32_t> dfa_states(ResidualDfa dfa, std::span<const uint32_t> states);

  // ---- Derivatives --------------------------------------------------------

  // The derivative of `node` by `byte`, computed once and then read from the
  // node's table. None on id overflow (nothing is stored then).
  std::optional<uint32_t> derivative(uint32_t node, uint8_t byte);

  // The same derivative computed against a caller-owned cache instead of
  // the node tables (which are neither read nor written), counting every
  // computed derivative, children's included, against the budget; a cache
  // hit costs nothing. Errors (texts, exact): "dynamic residual liveness
  // transition count overflow", "dynamic residual liveness exceeded
  // transition budget (N)" with N the transition budget, and "dynamic
  // residual state-id overflow".
  std::expected<uint32_t, std::string> derivative_budgeted(uint32_t node, uint8_t byte,
                                                           ResidualLivenessBudget& budget,
                                                           ResidualDerivativeCache& cache);

  // ---- First bytes and non-emptiness --------------------------------------

  // The bytes that can begin a non-empty string of the node: exact for
  // leaves, Seq, Choice and Repeat over exact children, an over-
  // approximation for Dfa (every transition byte of a listed state),
  // Intersect (both sides' sets intersected) and Exclude (the left side's
  // set). Cached per node. None only when a node breaks its invariants (a
  // literal offset past the end, a DFA state out of range); nothing is
  // cached then.
  std::optional<U8Set> first_bytes(uint32_t node);

  // A structural guess without any cache: kResidualDead, kResidualLive or
  // kResidualUnknown. Decides leaves; Dfa, Intersect and Exclude are
  // unknown, and Seq, Choice and Repeat combine their children.
  uint8_t nonempty_estimate(uint32_t node) const;

  // The cached answer when known, else the estimate with unknown read as
  // live: an optimistic answer that never searches. Stores nothing.
  uint8_t nonempty_cached(uint32_t node) const;

  // The exact answer: whether the node's language holds a non-empty string.
  // Cached answers and the estimate come first; Seq, Choice and Repeat
  // decide from their children; Dfa, Intersect and Exclude run a breadth-
  // first search over derivatives by first bytes, stopping at the first
  // nullable derivative. Every definite answer is cached, for the node and
  // for any child decided on the way. Errors (texts, exact, nothing cached
  // for the node): the two transition texts and the id text of
  // derivative_budgeted, "dynamic residual liveness state count overflow",
  // "dynamic residual liveness exceeded state budget (N)" with N the state
  // budget, and "dynamic residual FIRST-set construction overflow".
  std::expected<bool, std::string> nonempty(uint32_t node, ResidualLivenessBudget& budget);

  // ---- Accessors ----------------------------------------------------------

  uint32_t empty() const { return empty_; }
  uint32_t epsilon() const { return epsilon_; }
  uint32_t sigma_star() const { return sigma_star_; }

  // Number of nodes; ids are 0 .. num_nodes() - 1.
  uint64_t num_nodes() const { return nodes_.size(); }
  std::span<const ResidualNode> nodes() const { return nodes_; }
  // REQUIRES (fatal otherwise): id < num_nodes() for the three below.
  const ResidualNode& node(uint32_t id) const;
  bool nullable(uint32_t id) const;
  // The stored non-emptiness: kResidualDead, kResidualLive, or
  // kResidualUnknown when no definite answer is stored yet.
  uint8_t nonempty_cache(uint32_t id) const;

  // Readable form of a node with its children, e.g. "Seq[Literal(\"ab\"@1),
  // Repeat(Class(U8Set([97])), 0, None)]". Stable: tests compare it.
  std::string debug_string(uint32_t id) const;

  // Lowers the node count at which intern fails (default 2^32), so that
  // tests reach the id-overflow paths without allocating 2^32 nodes.
  void testing_only_set_node_limit(uint64_t limit) { node_limit_ = limit; }

 private:
  // The index entry of one interned node: its hash (kept so that rehashing
  // never touches the nodes) and its id. Lookups compare the probe node with
  // nodes_[id], so the index holds no second copy of any node.
  struct IndexEntry {
    uint64_t hash = 0;
    uint32_t id = 0;
  };
  struct IndexProbe {
    const ResidualNode* node;
    const std::vector<ResidualNode>* nodes;
    uint64_t hash;
  };
  struct IndexHash {
    using is_transparent = void;
    size_t operator()(const IndexEntry& e) const { return static_cast<size_t>(e.hash); }
    size_t operator()(const IndexProbe& p) const { return static_cast<size_t>(p.hash); }
  };
  struct IndexEq {
    using is_transparent = void;
    bool operator()(const IndexEntry& a, const IndexEntry& b) const { return a.id == b.id; }
    bool operator()(const IndexProbe& p, const IndexEntry& e) const {
      return p.hash == e.hash && *p.node == (*p.nodes)[e.id];
    }
    bool operator()(const IndexEntry& e, const IndexProbe& p) const { return (*this)(p, e); }
  };

  using TransitionTable = std::array<uint32_t, 256>;

  // Where a derivative's child derivatives come from: the node tables, or a
  // budgeted cache.
  struct BudgetedContext;
  template <typename Step>
  std::expected<uint32_t, std::string> derive_with(uint32_t node, uint8_t byte, Step&& step);

  void check_id(uint32_t id) const;
  std::expected<bool, std::string> search_nonempty(uint32_t node, ResidualLivenessBudget& budget);

  std::vector<ResidualNode> nodes_;
  absl::flat_hash_set<IndexEntry, IndexHash, IndexEq> ids_;
  std::vector<uint8_t> nullable_;  // one flag per node
  std::vector<std::unique_ptr<TransitionTable>> transitions_;  // u32::MAX = not computed
  std::vector<std::optional<U8Set>> first_bytes_cache_;
  std::vector<uint8_t> nonempty_cache_;  // kResidualDead / Live / Unknown
  uint32_t empty_ = 0;
  uint32_t epsilon_ = 0;
  uint32_t sigma_star_ = 0;
  uint64_t node_limit_ = uint64_t{1} << 32;
};

}  // namespace quorvel::lexer
