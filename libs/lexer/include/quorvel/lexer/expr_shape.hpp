// Expression shape queries: read-only questions the tokenizer compiler asks
// about a terminal expression before choosing how to compile it. Does it hold
// intersections or exclusions (group operations)? Is it a literal, a
// single-byte class, an optional arm, a sequence framed around one bounded
// repeat? Which sub-expressions occur often enough to compile once and share?
//
// None of these changes its input. Results holding expressions hold copies
// (Expr::clone: Dfa and Shared leaves still share their targets), except the
// census, whose entries point into the input.
//
// "Followed" below means Shared wrappers are looked through, repeatedly,
// unless a query says otherwise.
//
//   auto frame = bounded_repeat_frame(e);  // e = Seq["ab", x{1,5}, ";"]
//   // frame->prefix == "ab", frame->min == 1, frame->max == 5, suffix ";"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// `e` with Shared wrappers looked through, repeatedly: the first node on the
// chain that is not Shared.
const Expr& follow_shared(const Expr& e);

// `e` with one Shared level looked through (the target of a Shared node,
// else `e` itself).
const Expr& follow_shared_once(const Expr& e);

// True at an Intersect or Exclude reachable through Seq, Choice, Repeat
// bodies and (followed) Shared nodes.
bool has_group_op(const Expr& e);

// Number of Intersect/Exclude nodes, nested ones included; Shared followed.
uint64_t group_op_count(const Expr& e);

// Counts of structurally equal group operations. Insertion-ordered so that
// callers iterating it see a deterministic order.
using GroupOpCounts = base::FxIndexMap<Expr, uint64_t>;

// Adds 1 under a copy of every Intersect/Exclude node met (outer and nested),
// walking Seq/Choice items, Repeat bodies and Shared targets.
void group_op_occurrences(const Expr& e, GroupOpCounts& counts);

// A chain of group operations taken apart: `base` with every intersected and
// excluded operand, innermost operation first.
struct GroupChain {
  Expr base;
  std::vector<Expr> intersected;
  std::vector<Expr> excluded;
};
// Shared is followed only when its target is itself a group operation, so a
// Shared base stays wrapped.
GroupChain split_group_chain(const Expr& e);

// Every node counts 1 plus its children (Shared targets included).
uint64_t node_count(const Expr& e);

// Followed: Epsilon, an empty U8Seq, or a Seq of structurally empty items
// (an empty Seq too). Languages are not consulted: Repeat{x,0,0} is false.
bool is_structurally_empty(const Expr& e);

// The concatenated bytes when every element is a U8Seq or a Shared node
// directly over a U8Seq; none for any other element, an empty list or an
// empty concatenation.
std::optional<std::vector<uint8_t>> literal_bytes(std::span<const Expr> items);

// Followed: the byte set when the expression is exactly one byte drawn from a
// set (one-byte U8Seq, U8Class, Intersect of two such, Choice of such; a
// Choice without arms is the empty set); none otherwise.
std::optional<U8Set> single_byte_set(const Expr& e);

// Followed: for a two-arm Choice with one structurally empty arm, the items
// of the other arm (see the source for the Shared case); none otherwise.
std::optional<std::vector<Expr>> optional_arm_items(const Expr& e);

// Followed: copies of a Seq's items without the first (last) one, as
// Epsilon / the one item / a Seq; Epsilon for anything that is not a Seq.
Expr seq_without_first(const Expr& e);
Expr seq_without_last(const Expr& e);

// A sequence of literal bytes around one bounded repeat.
struct BoundedRepeatFrame {
  std::vector<uint8_t> prefix;
  Expr body;
  uint64_t min = 0;
  uint64_t max = 0;
  std::vector<uint8_t> suffix;  // never empty
};

// Strict form: the followed expression is a Seq whose direct items (each
// followed) are literals or Epsilons around exactly one bounded Repeat, with
// a non-empty literal suffix.
std::optional<BoundedRepeatFrame> bounded_repeat_frame(const Expr& e);

// Looser form: one Shared level followed, items flattened one Seq level, the
// first bounded Repeat taken; prefix and suffix via literal_bytes.
std::optional<BoundedRepeatFrame> flattened_bounded_repeat_frame(const Expr& e);

// One distinct sub-expression found by the census; `expr` points into the
// walked expression, which must outlive the census map.
struct CensusEntry {
  const Expr* expr = nullptr;
  uint64_t count = 0;
  uint64_t size = 0;
};
// Buckets by census hash; structural equality decides within a bucket.
using CensusMap = base::FxIndexMap<uint64_t, std::vector<CensusEntry>>;

// The census hash and size of one node.
struct CensusHashSize {
  uint64_t hash = 0;
  uint64_t size = 0;

  friend bool operator==(const CensusHashSize&, const CensusHashSize&) = default;
};

// Pre-order walk: appends one (hash, size) per node to `preorder` (reserved
// before the children, filled after) and records every node of size >=
// `threshold` in `census`. Dfa leaves hash by address and are never walked.
// Returns the root's (hash, size).
CensusHashSize subexpr_census(const Expr& e, std::vector<CensusHashSize>& preorder,
                              CensusMap& census, uint64_t threshold);

}  // namespace quorvel::lexer
