// Generic weight union: the finishing steps shared by every input shape.
//
// The thresholds are where the cheap paths stop paying. Up to 4 survivors
// skip sorting and repeat removal: a fold of at most three memoised pairwise
// unions is cheaper than setting up the many-way sweep, and a repeated
// weight costs one identity shortcut. From 5 on, repeats are removed by
// identity before any content is read, and the many-way union runs only when
// 5 or more distinct weights remain. The single-entry fast path runs before
// every general step: point weights (one TSID each) are common in
// determinization and merge without any sweep.
#include "quorvel/weight/generic_union.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/base/switch_table.hpp"

namespace quorvel::weight {

namespace {

// Below this many distinct survivors the default finish folds pairwise.
constexpr std::size_t kManyWayMin = 5;

}  // namespace

void WeightUnionCollector::sort_and_dedupe() {
  detail::sort_small_or_general(refs_.begin(), refs_.end(), [](const Weight* x, const Weight* y) {
    return x->identity() < y->identity();
  });
  refs_.erase(std::unique(refs_.begin(), refs_.end(),
                          [](const Weight* x, const Weight* y) { return x->same_record(*y); }),
              refs_.end());
}

Weight WeightUnionCollector::finish_with(Step step, WeightOpCache* cache) {
  if (saw_full_) return Weight::full();
  if (refs_.empty()) return Weight::empty();
  if (refs_.size() == 1) return *refs_[0];

  const auto fold = [&] {
    Weight running = *refs_[0];
    for (std::size_t k = 1; k < refs_.size(); ++k) {
      running = step == Step::kCached ? weight_union(*cache, running, *refs_[k])
                                      : weight_union(running, *refs_[k]);
    }
    return running;
  };
  const WeightRefs refs{std::span<const Weight* const>(refs_)};

  if (refs_.size() < kManyWayMin) {
    if (std::optional<Weight> points = try_union_single_entry(refs)) return *std::move(points);
    return fold();
  }
  sort_and_dedupe();
  if (refs_.size() == 1) return *refs_[0];
  const WeightRefs distinct{std::span<const Weight* const>(refs_)};
  if (std::optional<Weight> points = try_union_single_entry(distinct)) return *std::move(points);
  if (refs_.size() < kManyWayMin) return fold();
  switch (step) {
    case Step::kPlain:
      return weight_union_many(distinct);
    case Step::kCoalesced:
      return weight_union_many_coalesced(distinct);
    case Step::kCached:
      return weight_union_many(*cache, distinct);
  }
  std::unreachable();
}

Weight WeightUnionCollector::finish() && { return finish_with(Step::kPlain, nullptr); }

Weight WeightUnionCollector::finish_coalesced() && {
  return finish_with(Step::kCoalesced, nullptr);
}

Weight WeightUnionCollector::finish(WeightOpCache& cache) && {
  return finish_with(Step::kCached, &cache);
}

Weight WeightUnionCollector::finish_bulk() && {
  if (saw_full_) return Weight::full();
  if (refs_.size() >= 2) sort_and_dedupe();
  if (refs_.empty()) return Weight::empty();
  if (refs_.size() == 1) return *refs_[0];
  const WeightRefs distinct{std::span<const Weight* const>(refs_)};
  if (std::optional<Weight> points = try_union_single_entry(distinct)) return *std::move(points);
  return weight_union_many(distinct);
}

bool coalesce_token_ranges_enabled() {
  return base::switches::weight_union_coalesce_token_ranges();
}

}  // namespace quorvel::weight
