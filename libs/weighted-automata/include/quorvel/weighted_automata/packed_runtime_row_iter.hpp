// PackedRuntimeRowIter: walks the transitions of one state of a
// PackedRuntimeDwa in ascending signed label order, whatever its storage,
// without allocating.
//
//   PackedRuntimeRowIter iter(dwa, state);
//   while (const auto step = iter.next()) use(step->label, step->target, step->weight_id);
//
// Owned wide storage is walked over the three pool arrays directly; the
// other storages go through the DWA's position reads (a few byte loads per
// step). Narrow storages yield kCatchAllLabel for their stored 0xFFFF.
//
// A missing state gives an empty walk. In backed storage a position that
// cannot be read, or a weight id without a weight entry, ends the walk
// early (the owned tables were checked at construction, so there it cannot
// happen).
//
// Borrows the DWA (valid while it lives); one thread per iterator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

struct PackedRuntimeRowStep {
  Label label;
  StateId target;
  std::uint32_t weight_id;

  friend bool operator==(const PackedRuntimeRowStep&, const PackedRuntimeRowStep&) = default;
};

class PackedRuntimeRowIter {
 public:
  PackedRuntimeRowIter(const PackedRuntimeDwa& dwa, StateId state);

  // The next transition, or none at the end.
  std::optional<PackedRuntimeRowStep> next() {
    if (pos_ >= len_) return std::nullopt;
    if (labels_ != nullptr) {
      const std::uint32_t i = pos_++;
      return PackedRuntimeRowStep{labels_[i], targets_[i], weight_ids_[i]};
    }
    return next_by_position();
  }
  // Transitions still to come (an upper bound for backed storage, where an
  // unreadable position ends the walk early).
  std::size_t remaining() const { return len_ - pos_; }

 private:
  std::optional<PackedRuntimeRowStep> next_by_position();

  const PackedRuntimeDwa* dwa_;
  PackedRuntimeRowLayout layout_{0, 0, 0, 0};
  // Owned wide: the row's values in the three pools; null otherwise.
  const Label* labels_ = nullptr;
  const std::uint32_t* targets_ = nullptr;
  const std::uint32_t* weight_ids_ = nullptr;
  std::uint32_t pos_ = 0;
  std::uint32_t len_ = 0;
};

}  // namespace quorvel::weighted_automata
