// Generic weight union: the one routine by which every algorithm that merges
// weights unites the weights of a sequence, whatever shape the sequence has
// (a list of weights, the weights of a list of pairs, the values of a map,
// the weights at given positions of a list...).
//
//   Weight u = union_all(weights);                          // a std::vector<Weight>
//   Weight v = union_all(pairs, &Pair::weight);             // a member of each element
//   Weight x = union_all(weights_at(table, indexes));       // selected positions
//   Weight y = union_all(cache, weights);                   // batch cache
//
// The routine reads the inputs once, front to back. FULL ends the walk at
// once (later inputs are not read) and gives FULL; EMPTY inputs are skipped.
// The survivors are kept as references in a working list (8 in place, heap
// beyond) and then:
//   0 survivors      EMPTY
//   1 survivor       that weight itself (same record)
//   2 to 4           the single-entry fast path, else a left fold of
//                    pairwise unions in input order (repeats allowed: the
//                    pairwise union returns a weight that meets itself)
//   5 or more        sorted by identity and repeats removed, leaving m:
//                    m = 1 gives that weight; else the single-entry fast
//                    path; else m >= 5 the many-way union, m <= 4 the fold
// Union is commutative, associative and idempotent, so every path gives the
// same weight; the paths only change the cost.
//
// Variants: union_all_bulk (repeats removed from two inputs on, always the
// many-way union, never a fold), union_all_coalesced (the many-way step
// shrinks long inputs first), union_all with a WeightOpCache (the fold and
// the many-way step use the cache's tables), and union_all_by_coalesce_switch
// (union_all_coalesced when QUORVEL_WEIGHT_UNION_COALESCE_TOKEN_RANGES is on,
// union_all otherwise).
//
// Inputs: any input range, with an optional projection from an element to
// `const Weight&` or to `const Weight*` (null pointers are skipped, for
// tables of optional entries). The projection must return a reference or a
// pointer into storage that outlives the call, never a Weight by value. A
// range passed as an rvalue is taken over: it is moved into the call and its
// storage freed on every way out, the early FULL return included. Sequences
// that no range describes (an optional weight followed by the values of a
// map, one state per input automaton...) feed a WeightUnionCollector by hand.
//
// None of these fails; each returns a new reference that the caller owns.
// Thread-safety: as weight_union.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_caches.hpp"
#include "quorvel/weight/weight_union.hpp"

namespace quorvel::weight {

// The working list of one generic union: feed the inputs with add() in order,
// then call one finish. Holds references, not copies: every added weight must
// stay alive until the finish returns. Up to 8 survivors cost no heap
// allocation. Not copyable (it holds borrowed pointers); one thread.
class WeightUnionCollector {
 public:
  // Room in place; the ninth survivor moves the list to the heap.
  static constexpr std::size_t kInlineRefs = 8;

  WeightUnionCollector() = default;
  WeightUnionCollector(const WeightUnionCollector&) = delete;
  WeightUnionCollector& operator=(const WeightUnionCollector&) = delete;

  // Adds one input: FULL makes the union FULL and releases the list; EMPTY
  // is skipped; any other weight is remembered by reference. Returns false
  // once FULL has been seen, so the caller stops reading.
  bool add(const Weight& w) {
    if (saw_full_) return false;
    if (w.is_full()) {
      saw_full_ = true;
      refs_ = {};  // releases heap storage, if any
      return false;
    }
    if (!w.is_empty()) refs_.push_back(&w);
    return true;
  }

  bool saw_full() const { return saw_full_; }
  // Non-EMPTY inputs kept so far (0 after FULL).
  std::size_t num_kept() const { return refs_.size(); }

  // The routine's finishes (see the file comment). Each may be called once.
  [[nodiscard]] Weight finish() &&;
  [[nodiscard]] Weight finish_bulk() &&;
  [[nodiscard]] Weight finish_coalesced() &&;
  [[nodiscard]] Weight finish(WeightOpCache& cache) &&;

 private:
  enum class Step : std::uint8_t { kPlain, kCoalesced, kCached };
  Weight finish_with(Step step, WeightOpCache* cache);
  void sort_and_dedupe();

  absl::InlinedVector<const Weight*, kInlineRefs> refs_;
  bool saw_full_ = false;
};

namespace detail {

// Feeds `inputs` (projected) to `c` until FULL.
template <typename R, typename Proj>
void collect_weights(R& inputs, Proj& proj, WeightUnionCollector& c) {
  for (auto&& item : inputs) {
    using Projected = decltype(std::invoke(proj, item));
    if constexpr (std::is_pointer_v<std::remove_cvref_t<Projected>>) {
      const Weight* w = std::invoke(proj, item);
      if (w == nullptr) continue;
      if (!c.add(*w)) return;
    } else {
      static_assert(std::is_lvalue_reference_v<Projected>,
                    "the projection must give a reference or a pointer to a weight that "
                    "outlives the union, not a temporary");
      static_assert(std::convertible_to<Projected, const Weight&>,
                    "the projection must give a Weight");
      if (!c.add(std::invoke(proj, item))) return;
    }
  }
}

// Runs one generic union: an lvalue range is read in place, an rvalue range
// is taken over and freed when this returns.
template <typename R, typename Proj, typename Finish>
Weight run_union_all(R&& inputs, Proj proj, Finish finish) {
  WeightUnionCollector c;
  if constexpr (std::is_lvalue_reference_v<R>) {
    collect_weights(inputs, proj, c);
    return finish(std::move(c));
  } else {
    std::remove_cvref_t<R> owned(std::move(inputs));
    collect_weights(owned, proj, c);
    return finish(std::move(c));
  }
}

}  // namespace detail

// The default generic union.
template <std::ranges::input_range R, typename Proj = std::identity>
[[nodiscard]] Weight union_all(R&& inputs, Proj proj = {}) {
  return detail::run_union_all(std::forward<R>(inputs), std::move(proj),
                               [](WeightUnionCollector&& c) { return std::move(c).finish(); });
}

// Removes repeats from two survivors on and ends in the many-way union (after
// the single-entry fast path), never in a pairwise fold: for callers whose
// lists are long or repetitive, where a fold would build intermediates.
template <std::ranges::input_range R, typename Proj = std::identity>
[[nodiscard]] Weight union_all_bulk(R&& inputs, Proj proj = {}) {
  return detail::run_union_all(std::forward<R>(inputs), std::move(proj),
                               [](WeightUnionCollector&& c) { return std::move(c).finish_bulk(); });
}

// union_all whose many-way step is weight_union_many_coalesced.
template <std::ranges::input_range R, typename Proj = std::identity>
[[nodiscard]] Weight union_all_coalesced(R&& inputs, Proj proj = {}) {
  return detail::run_union_all(std::forward<R>(inputs), std::move(proj), [](WeightUnionCollector&& c) {
    return std::move(c).finish_coalesced();
  });
}

// union_all whose folds use the cache's pairwise table and whose many-way
// step uses the cache's token-set memo. The caller keeps the inputs alive
// while the cache lives (its token-set memo is keyed by identities).
template <std::ranges::input_range R, typename Proj = std::identity>
[[nodiscard]] Weight union_all(WeightOpCache& cache, R&& inputs, Proj proj = {}) {
  return detail::run_union_all(std::forward<R>(inputs), std::move(proj),
                               [&cache](WeightUnionCollector&& c) {
                                 return std::move(c).finish(cache);
                               });
}

// QUORVEL_WEIGHT_UNION_COALESCE_TOKEN_RANGES, read once per process on first
// use: trimmed; unset, not valid text, empty, "0" and "false" (any case) are
// off, every other value ("no" and "off" included) is on.
bool coalesce_token_ranges_enabled();

// union_all_coalesced when the switch above is on, union_all otherwise: the
// choice made by the rebuild of minimized states and by the union of final
// weights in the acyclic minimization.
template <std::ranges::input_range R, typename Proj = std::identity>
[[nodiscard]] Weight union_all_by_coalesce_switch(R&& inputs, Proj proj = {}) {
  if (coalesce_token_ranges_enabled()) {
    return union_all_coalesced(std::forward<R>(inputs), std::move(proj));
  }
  return union_all(std::forward<R>(inputs), std::move(proj));
}

// The weights at the positions `indexes` of `weights`, in index order, as a
// view for the union_all family. Reading past the end of `weights` is a
// broken invariant of the caller: fatal "weight index out of range". Both
// spans must outlive the union.
inline auto weights_at(std::span<const Weight> weights, std::span<const std::uint64_t> indexes) {
  return indexes | std::views::transform([weights](std::uint64_t i) -> const Weight& {
           if (i >= weights.size()) [[unlikely]] base::fatal("weight index out of range");
           return weights[static_cast<std::size_t>(i)];
         });
}

}  // namespace quorvel::weight
