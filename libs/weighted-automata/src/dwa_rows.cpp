// DwaRowIter: set-up of the two iteration forms.
#include "quorvel/weighted_automata/dwa_rows.hpp"

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weighted_automata {

DwaRowIter::DwaRowIter(const DwaRow& row) {
  if (const PackedDwaTransitionRow* packed = row.packed_row()) {
    // Lengths are checked once here so that each step needs only the weight
    // id check. (The decoded map pairs the lists up to the shortest; walking
    // a row that disagrees with its own decode would be worse than failing.)
    len_ = packed->labels().size();
    if (packed->targets().size() < len_ || packed->weight_ids().size() < len_) [[unlikely]] {
      base::fatal("packed DWA row lists have different lengths");
    }
    labels_ = packed->labels().data();
    targets_ = packed->targets().data();
    weight_ids_ = packed->weight_ids().data();
    weights_ = packed->weights().data();
    num_weights_ = packed->weights().size();
    return;
  }
  const DwaRowMap& map = row.map();
  entries_ = map.entries().data();
  len_ = map.size();
}

void DwaRowIter::weight_id_outside_pool() {
  base::fatal("packed DWA row weight id outside its pool");
}

}  // namespace quorvel::weighted_automata
