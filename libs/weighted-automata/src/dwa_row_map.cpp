// DwaRowMap: sorted flat storage of one DWA row.
#include "quorvel/weighted_automata/dwa_row_map.hpp"

#include <algorithm>

namespace quorvel::weighted_automata {

namespace {

bool label_less(const DwaTransition& entry, Label label) { return entry.label < label; }

}  // namespace

DwaRowMap DwaRowMap::from_entries(std::vector<DwaTransition> entries) {
  // Stable sort keeps equal labels in input order, so the last of a run is
  // the entry that a sequence of set() calls would have left.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DwaTransition& a, const DwaTransition& b) { return a.label < b.label; });
  DwaRowMap map;
  map.entries_.reserve(entries.size());
  for (DwaTransition& entry : entries) {
    if (!map.entries_.empty() && map.entries_.back().label == entry.label) {
      map.entries_.back() = std::move(entry);
    } else {
      map.entries_.push_back(std::move(entry));
    }
  }
  return map;
}

const DwaTransition* DwaRowMap::find(Label label) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), label, label_less);
  if (it == entries_.end() || it->label != label) return nullptr;
  return &*it;
}

void DwaRowMap::set(Label label, StateId target, weight::Weight weight) {
  // Builders mostly add labels in ascending order: append without a search.
  if (entries_.empty() || entries_.back().label < label) {
    entries_.push_back(DwaTransition{label, target, std::move(weight)});
    return;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), label, label_less);
  if (it != entries_.end() && it->label == label) {
    it->target = target;
    it->weight = std::move(weight);
    return;
  }
  entries_.insert(it, DwaTransition{label, target, std::move(weight)});
}

bool DwaRowMap::erase(Label label) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), label, label_less);
  if (it == entries_.end() || it->label != label) return false;
  entries_.erase(it);
  return true;
}

bool DwaRowMap::equals(const DwaRowMap& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const DwaTransition& a = entries_[i];
    const DwaTransition& b = other.entries_[i];
    if (a.label != b.label || a.target != b.target || !a.weight.equals(b.weight)) return false;
  }
  return true;
}

std::string DwaRowMap::debug_string() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += "; ";
    out += std::to_string(entries_[i].label);
    out += "->";
    out += std::to_string(entries_[i].target);
    out += ' ';
    out += entries_[i].weight.debug_string();
  }
  out += '}';
  return out;
}

}  // namespace quorvel::weighted_automata
