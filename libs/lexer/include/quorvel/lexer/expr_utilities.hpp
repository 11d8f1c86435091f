// Small operations on terminal expressions and the automata built from
// them, shared by the expression simplifier, the expression NFA compile, the
// literal-choice direct build and the nested group-op lowering: the bytes an
// expression can consume, whether it holds Shared nodes, copying a sequence
// with one item replaced, one step of folding a visible group's expression,
// a sorted byte-table lookup, the union groups of a product state, and the
// cache of compiled nested group operations.
//
//   U8Set used = expr_alphabet(e);  // every byte e can consume somewhere
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/once_cell.hpp"
#include "quorvel/base/poison_mutex.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Every byte that the expression can consume somewhere. An over-approximation
// for Dfa leaves (every transition label, reachable or not), Intersect (the
// intersection of both sides' alphabets) and Exclude (only `expr`); a Repeat
// counts its body's bytes even with a maximum of 0.
U8Set expr_alphabet(const Expr& e);

// True when a Shared node is reachable through group operations (both
// sides), Seq/Choice items and Repeat bodies.
bool expr_contains_shared(const Expr& e);

// Expr::normalize of Seq(items) with a copy of `replacement` at `index`.
// Fatal when index is not below items.size().
Expr with_seq_item_replaced(std::span<const Expr> items, size_t index, const Expr& replacement);

enum class GroupOpKind : uint8_t { kIntersect, kExclude };

// The running state of building a visible group's expression from the groups
// it intersects with or excludes.
struct GroupOpFoldState {
  std::vector<Expr> group_exprs;  // one per group id
  std::vector<bool> seen;         // per group id; grown on demand
  Expr accumulated;
};

// One step: wraps `accumulated` in Intersect/Exclude with a copy of group
// `group`'s expression and marks the group seen. Returns false and changes
// nothing for group 0 (the visible group itself), an id past the group list,
// or a group already folded: the caller then gives up the fold.
bool fold_group_op_member(GroupOpFoldState& state, uint32_t group, GroupOpKind kind);

// One entry of a byte table sorted by byte.
struct ByteTableEntry {
  uint8_t byte = 0;
  uint32_t index = 0;
};

// The byte that `text[0]` maps to through the sorted table and `bytes`, or 0
// when the table has no entry for it. Fatal: empty text, or a table index
// past `bytes`.
uint8_t sorted_byte_table_lookup(std::span<const ByteTableEntry> table,
                                 std::span<const uint8_t> bytes, std::span<const uint8_t> text);

// One coordinate of a product state: (component index, component state).
struct ComponentStateRef {
  uint32_t component = 0;
  uint32_t state = 0;
};

// Sets `state`'s finalizers to {0} when group 0 accepts at any listed
// component state (else empty), and its future set to {0} when group 0 is a
// future group of any of them (else empty). Both sets span one group.
// Fatal: a component index or component state out of range.
void set_union_product_state_groups(LexerDfa& dfa, uint32_t state,
                                    std::span<const ComponentStateRef> coordinates,
                                    std::span<const LexerDfa* const> components);

// A once-filled cell that will hold a compiled nested group operation.
using NestedGroupOpSlot = base::OnceCell<std::shared_ptr<const LexerDfa>>;

// The expressions the nested group-op planner marked, and one shared slot per
// distinct marked expression, handed out to the (possibly parallel)
// compilers of the partitions that meet it.
class NestedGroupOpCache {
 public:
  NestedGroupOpCache() = default;
  // The marked set is fixed before slots are handed out: it is read
  // without the lock.
  explicit NestedGroupOpCache(base::FxHashSet<Expr> marked) : marked_(std::move(marked)) {}

  // None for an expression that is not marked (without locking); otherwise
  // the one slot of all expressions equal to it, created empty on first use.
  std::optional<std::shared_ptr<NestedGroupOpSlot>> slot(const Expr& e) const;

  const base::FxHashSet<Expr>& marked() const { return marked_; }
  size_t slot_count() const;

 private:
  base::FxHashSet<Expr> marked_;
  mutable base::PoisonMutex mu_;
  // Lookup only: its order never reaches an output.
  mutable base::FxHashMap<Expr, std::shared_ptr<NestedGroupOpSlot>> slots_;
};

}  // namespace quorvel::lexer
