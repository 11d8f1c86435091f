// Class profiles; the contract is in class_profile.hpp.
//
// The driver already builds productive rows in label order, but the sort is
// kept: the profile's order is what every strategy's two-cursor walks rely
// on, and a row is short (insertion sort up to 20 entries, where it beats
// the introsort's set-up).
#include "quorvel/weighted_automata/class_profile.hpp"

#include <algorithm>
#include <string>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weighted_automata {

namespace {

constexpr std::uint32_t kNoClass = UINT32_MAX;
constexpr std::size_t kInsertionSortMax = 20;

template <typename T>
void sort_by_label(std::vector<std::pair<Label, T>>& items) {
  const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (items.size() <= kInsertionSortMax) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) {
        std::swap(items[j], items[j - 1]);
      }
    }
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

}  // namespace

ClassProfile ClassProfile::of_state(
    std::uint64_t state, std::span<const std::uint32_t> class_map,
    std::span<const std::vector<ProductiveTransition>> productive_rows, const DWA& dwa) {
  if (state >= productive_rows.size() || state >= dwa.num_states()) {
    base::fatal("class profile state index out of range");
  }
  ClassProfile p;
  const std::vector<ProductiveTransition>& row = productive_rows[state];
  p.transitions.reserve(row.size());
  for (const ProductiveTransition& t : row) {
    if (t.target < class_map.size() && class_map[t.target] != kNoClass) {
      p.targets.emplace_back(t.label, class_map[t.target]);
    }
    p.transitions.emplace_back(t.label, t.weight);
  }
  sort_by_label(p.targets);
  sort_by_label(p.transitions);
  p.final_weight = dwa.states()[state].final_weight;
  return p;
}

std::string ClassProfile::debug_string() const {
  std::string out = "targets=[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(targets[i].first) + "->" + std::to_string(targets[i].second);
  }
  out += "] transitions=[";
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(transitions[i].first) + ":" + transitions[i].second.debug_string();
  }
  out += "] final=";
  out += final_weight.has_value() ? final_weight->debug_string() : std::string("none");
  return out;
}

}  // namespace quorvel::weighted_automata
