// Minimization support routines; contracts in minimization_support.hpp.
#include "quorvel/weighted_automata/minimization_support.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weighted_automata/weight_entries.hpp"

namespace quorvel::weighted_automata {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kSaturated - a ? kSaturated : a + b;
}

}  // namespace

std::vector<ClassProfile> build_class_profiles(
    std::span<const std::uint64_t> states, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows, const DWA& dwa) {
  std::vector<ClassProfile> out;
  out.reserve(states.size());
  for (const std::uint64_t q : states) {
    out.push_back(ClassProfile::of_state(q, class_map, productive_rows, dwa));
  }
  return out;
}

std::vector<std::optional<weight::RangeSet>> tsid_domains(std::span<const weight::Weight> weights) {
  std::vector<std::optional<weight::RangeSet>> out;
  out.reserve(weights.size());
  for (const weight::Weight& w : weights) out.push_back(w.tsid_set());
  return out;
}

std::vector<std::uint64_t> map_through_table(std::span<const std::uint64_t> indices,
                                             std::span<const std::uint64_t> table) {
  std::vector<std::uint64_t> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    if (i >= table.size()) base::fatal("partition table index out of range");
    out.push_back(table[i]);
  }
  return out;
}

std::uint64_t transition_tsid_total(std::span<const ClassProfile> profiles,
                                    std::uint64_t initial) {
  std::uint64_t total = initial;
  for (const ClassProfile& p : profiles) {
    for (const auto& [label, w] : p.transitions) {
      const std::optional<std::uint64_t> count = w.tsid_count();
      total = count.has_value() ? saturating_add(total, *count) : kSaturated;
    }
  }
  return total;
}

std::uint64_t range_cell_total(std::span<const std::vector<RegionSpan>> lists,
                               std::uint64_t initial) {
  std::uint64_t total = initial;
  for (const std::vector<RegionSpan>& list : lists) {
    for (const RegionSpan& span : list) total += std::uint64_t{span.hi} - span.lo + 1;
  }
  return total;
}

std::vector<const weight::Weight*> profile_final_weights(std::span<const std::uint64_t> indices,
                                                         std::span<const ClassProfile> profiles) {
  std::vector<const weight::Weight*> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    if (i >= profiles.size()) base::fatal("partition table index out of range");
    if (profiles[i].final_weight.has_value()) out.push_back(&*profiles[i].final_weight);
  }
  return out;
}

std::vector<std::pair<std::vector<weight::WeightEntry>, bool>> weight_entry_lists(
    std::span<const weight::Weight> weights) {
  std::vector<std::pair<std::vector<weight::WeightEntry>, bool>> out;
  out.reserve(weights.size());
  for (const weight::Weight& w : weights) {
    if (w.is_full()) {
      out.emplace_back(std::vector<weight::WeightEntry>{}, true);
    } else {
      out.emplace_back(collect_entries(w), false);
    }
  }
  return out;
}

}  // namespace quorvel::weighted_automata
