// Expression rewrites and queries around the compile plan: small questions
// the compile plan, the structural lowering and the terminal-DWA callers ask
// of a terminal expression before deciding how to compile it.
//
//   auto [same, groups] = QUORVEL_TRY(exprs_plan_shape_equal(t, t));
//   // same && groups > 1: one visible group with internal branch groups.
//
// Every query follows Shared nodes to their targets unless it says otherwise,
// and none changes its input. (The finite string list of an expression is
// finite_literal_set, direct_build.hpp; the top-level group chain is
// split_group_chain, expr_shape.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/nested_group_ops.hpp"

namespace quorvel::lexer {

// Bounded repeat body -> how often it occurs as the body of a Repeat with a
// maximum. Insertion-ordered so that callers iterating it are deterministic.
using RepeatBodyCounts = base::FxIndexMap<Expr, uint64_t>;

// Walks Intersect/Exclude operands (first, second), Seq/Choice items and
// Repeat bodies; each Repeat with a maximum adds 1 under (a copy of) its body
// with Shared followed, then the body is walked. Unbounded Repeats are walked
// without counting; Shared nodes are walked through.
void count_bounded_repeat_bodies(const Expr& e, RepeatBodyCounts& counts);

struct ByteClassRepeat {
  U8Set set;
  uint64_t min = 0;
  uint64_t max = 0;
  friend bool operator==(const ByteClassRepeat&, const ByteClassRepeat&) = default;
};

// A Repeat whose body matches exactly one byte of a non-empty set, with
// 1 <= max <= 2147483647 and min <= max; none otherwise.
std::optional<ByteClassRepeat> byte_class_repeat(const Expr& e);

// For a non-empty Seq with exactly one direct item that is an Intersect (or
// a Shared node over one): Intersect(Seq[.., L, ..], Seq[.., R, ..]), each
// side normalized. None for no such item, two or more, or a non-Seq.
std::optional<Expr> hoist_intersect_from_seq(const Expr& e);

// Substitutes the automata recorded in ctx.compiled: with `replace_self` set
// and a non-empty table, an equal expression becomes a Dfa node sharing the
// recorded automaton; otherwise the children are rebuilt with the flag set
// (a Shared node stays when its rebuilt target is unchanged).
Expr replace_cached_subexprs(Expr e, const NestedGroupOpContext& ctx, bool replace_self);

struct PlanShape {
  bool equal = false;
  uint64_t group_count = 0;  // groups of a's plan; meaningful when equal
  friend bool operator==(const PlanShape&, const PlanShape&) = default;
};

// Compares the compile-plan shapes of a and b (each first through
// hoist_intersect_from_seq when it applies): equal when both plans have one
// visible group, the same non-zero group count and equal exclusion and
// intersection relations. Byte content is not compared. Errors: those of
// planning (nested group operations are compiled while planning).
base::Result<PlanShape> exprs_plan_shape_equal(const Expr& a, const Expr& b);

}  // namespace quorvel::lexer
