// Weight difference and the trivial complement.
//
// difference(a, b) keeps, for each TSID, the tokens of a's set that b's set
// for that TSID lacks. Determinization and minimization use it to split
// overlapping weights into disjoint parts, so, as with intersection, the
// first operand comes back itself whenever nothing is removed from it:
//
//   Weight rest = difference(a, b);
//   if (rest.same_record(a)) { /* a and b are disjoint */ }
//
// The complement of a weight is not representable in general (it would need
// every token id of every real TSID); trivial_complement gives it in the
// two cases where a singleton expresses it.
//
// Thread-safety: inputs are immutable shared records; the memos are per
// thread or owned by the caller.
#pragma once

#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"

namespace quorvel::weight {

// a minus b, per TSID. Rules, in order: a without entries -> EMPTY; b FULL
// -> EMPTY; b without entries -> a; the same record -> EMPTY; a FULL ->
// FULL (FULL minus anything short of FULL stays FULL: its pairs are not
// real (TSID, token) pairs that another weight could remove); then the
// calling thread's weight_ops memo under tag kDifference with the operands
// in their order; then the difference core. The core returns a itself when
// no entry of a loses a token, else a new interned weight (EMPTY when
// nothing is left).
[[nodiscard]] Weight difference(const Weight& a, const Weight& b);

// The same result, memoised in the caller's cache (its difference table,
// keyed by (a, b) in that order).
[[nodiscard]] Weight difference(WeightOpCache& cache, const Weight& a, const Weight& b);

// EMPTY for FULL; FULL for a weight without entries; EMPTY for every other
// weight. Always a new reference to a singleton: nothing is built.
[[nodiscard]] Weight trivial_complement(const Weight& w);

}  // namespace quorvel::weight
