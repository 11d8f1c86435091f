// DwaRowMap: the ordered transition map of one DWA state, label -> (target,
// weight), at most one entry per label.
//
// Held as a flat vector of 16-byte DwaTransition entries sorted by strictly
// ascending signed label (labels.hpp), so walking a row is walking an array
// and a lookup is a binary search. Builders that add labels in ascending
// order append in O(1); an out-of-order label costs a shift of the entries
// above it, which the compile stages (rows of at most a few thousand labels,
// usually filled in order) can afford.
//
//   DwaRowMap row;
//   row.set(-1, /*target=*/2, Weight::full());
//   row.set(5, 3, w);
//   const DwaTransition* t = row.find(5);   // {5, 3, w}
//
// A plain value that owns its entries (each entry holds one reference to its
// weight); not synchronised. Pointers and spans into it are invalidated by
// set() and erase().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// One transition of a DWA row.
struct DwaTransition {
  Label label;
  StateId target;
  weight::Weight weight;
};
static_assert(sizeof(DwaTransition) == 16);

class DwaRowMap {
 public:
  DwaRowMap() = default;

  // The map of `entries`, given in any order; when a label repeats, its last
  // entry wins (as successive set() calls would have it).
  static DwaRowMap from_entries(std::vector<DwaTransition> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // In ascending signed label order.
  std::span<const DwaTransition> entries() const { return entries_; }
  const DwaTransition* begin() const { return entries_.data(); }
  const DwaTransition* end() const { return entries_.data() + entries_.size(); }

  // The entry of `label`, or nullptr. Binary search.
  const DwaTransition* find(Label label) const;

  // Sets `label` -> (target, weight); a replaced entry's weight is released.
  void set(Label label, StateId target, weight::Weight weight);
  // Removes the entry of `label`; false when there was none.
  bool erase(Label label);
  void reserve(std::size_t num_entries) { entries_.reserve(num_entries); }

  // Calls f(label, StateId& target, Weight& weight) on every entry in label
  // order; targets and weights may be changed, labels may not (that would
  // break the order).
  template <typename F>
  void update_each(F&& f) {
    for (DwaTransition& entry : entries_) f(entry.label, entry.target, entry.weight);
  }

  // Same size and, entry by entry, the same label, the same target and equal
  // weights (Weight::equals).
  bool equals(const DwaRowMap& other) const;

  // "{}" or "{-1->2 FULL; 5->3 [0 -> {1}]}".
  std::string debug_string() const;

 private:
  std::vector<DwaTransition> entries_;
};

}  // namespace quorvel::weighted_automata
