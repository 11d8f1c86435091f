// Pairwise compatible colouring; the contract is in pairwise_coloring.hpp.
//
// The compatibility test reads q (the candidate) and r (a group member):
//   1. class conflicts on shared labels (no weight arithmetic);
//   2. disjoint state weights: compatible;
//   3. identical final weights and rows (targets aside): compatible;
//   4. otherwise compare behaviour on D = Wq ∩ Wr, label by label.
// Step 1 comes before step 2 on purpose: even states that no common point
// reaches must not merge when a shared label would need two target classes,
// because the merged row can hold one target per label.
#include "quorvel/weighted_automata/pairwise_coloring.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/partition_support.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

constexpr std::uint32_t kNoClass = UINT32_MAX;

// Groups of up to 16 members (the common case on small levels) stay inline.
using Group = absl::InlinedVector<std::uint64_t, 16>;

struct ColoringInputs {
  const DWA& dwa;
  std::span<const Weight> state_weights;
  std::span<const std::uint32_t> class_map;
  std::span<const std::vector<ProductiveTransition>> productive_rows;

  std::uint32_t class_of(StateId target) const {
    return target < class_map.size() ? class_map[target] : kNoClass;
  }
};

bool finals_equal(const std::optional<Weight>& a, const std::optional<Weight>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || a->equals(*b);
}

bool compatible(const ColoringInputs& in, std::uint64_t q, std::uint64_t r) {
  const std::size_t n = in.dwa.num_states();
  const Weight& wq = in.state_weights[q];
  const Weight& wr = in.state_weights[r];
  const std::vector<ProductiveTransition>& rq = in.productive_rows[q];
  const std::vector<ProductiveTransition>& rr = in.productive_rows[r];
  const std::optional<Weight>& fq = in.dwa.states()[q].final_weight;
  const std::optional<Weight>& fr = in.dwa.states()[r].final_weight;

  const bool disjoint = wq.is_disjoint(wr);

  // Class conflicts on shared labels.
  for (std::size_t i = 0, j = 0; i < rq.size() && j < rr.size();) {
    if (rq[i].label < rr[j].label) {
      ++i;
    } else if (rr[j].label < rq[i].label) {
      ++j;
    } else {
      const ProductiveTransition& a = rq[i];
      const ProductiveTransition& b = rr[j];
      if (a.target < n && b.target < n) {
        const std::uint32_t ca = in.class_of(a.target);
        const std::uint32_t cb = in.class_of(b.target);
        if (ca != kNoClass && cb != kNoClass && ca != cb &&
            !(a.weight.is_empty() && b.weight.is_empty())) {
          return false;
        }
      }
      ++i;
      ++j;
    }
  }
  if (disjoint) return true;

  // Identical behaviour, targets aside.
  if (finals_equal(fq, fr) && rq.size() == rr.size()) {
    bool same = true;
    for (std::size_t i = 0; i < rq.size() && same; ++i) {
      same = rq[i].label == rr[i].label && rq[i].weight.equals(rr[i].weight);
    }
    if (same) return true;
  }

  // Behaviour on the common domain.
  const Weight d = weight::intersect(wq, wr);
  if (fq.has_value() && fr.has_value()) {
    if (!weights_agree_on_domain(*fq, *fr, d)) return false;
  } else if (fq.has_value()) {
    if (!fq->is_disjoint(d)) return false;
  } else if (fr.has_value()) {
    if (!fr->is_disjoint(d)) return false;
  }
  // Entries whose target is outside the DWA count as absent.
  const auto next_present = [n](const std::vector<ProductiveTransition>& row, std::size_t i) {
    while (i < row.size() && row[i].target >= n) ++i;
    return i;
  };
  std::size_t i = next_present(rq, 0);
  std::size_t j = next_present(rr, 0);
  while (i < rq.size() || j < rr.size()) {
    const bool take_q = j >= rr.size() || (i < rq.size() && rq[i].label < rr[j].label);
    const bool take_r = i >= rq.size() || (j < rr.size() && rr[j].label < rq[i].label);
    if (take_q) {
      if (!rq[i].weight.is_disjoint(d)) return false;
      i = next_present(rq, i + 1);
      continue;
    }
    if (take_r) {
      if (!rr[j].weight.is_disjoint(d)) return false;
      j = next_present(rr, j + 1);
      continue;
    }
    const ProductiveTransition& a = rq[i];
    const ProductiveTransition& b = rr[j];
    if (!a.weight.equals(b.weight)) {
      const bool dq = a.weight.is_disjoint(d);
      const bool dr = b.weight.is_disjoint(d);
      if (dq != dr) return false;
      if (!dq) {
        if (!weights_agree_on_domain(a.weight, b.weight, d)) return false;
        if (in.class_of(a.target) != in.class_of(b.target)) return false;
      }
    }
    i = next_present(rq, i + 1);
    j = next_present(rr, j + 1);
  }
  return true;
}

}  // namespace

std::vector<std::uint64_t> pairwise_compatible_coloring(
    const DWA& dwa, std::span<const std::uint64_t> candidates,
    std::span<const Weight> state_weights, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows) {
  const ColoringInputs in{dwa, state_weights, class_map, productive_rows};
  for (const std::uint64_t q : candidates) {
    if (q >= state_weights.size() || q >= productive_rows.size() || q >= dwa.num_states()) {
      base::fatal("minimization state index out of range");
    }
  }
  std::vector<Group> groups;
  std::vector<std::uint64_t> result;
  result.reserve(candidates.size());
  for (const std::uint64_t q : candidates) {
    std::uint64_t chosen = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      bool fits = true;
      for (const std::uint64_t r : groups[g]) {
        if (!compatible(in, q, r)) {
          fits = false;
          break;
        }
      }
      if (fits) {
        chosen = g;
        break;
      }
    }
    if (chosen == groups.size()) groups.emplace_back();
    groups[chosen].push_back(q);
    result.push_back(chosen);
  }
  return result;
}

}  // namespace quorvel::weighted_automata
