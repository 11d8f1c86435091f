// DwaPooledParts: a DWA split into the deduplicated pieces from which its
// packed forms are written.
//
//   token_sets   every distinct token set used by a weight (by identity)
//   weights      every distinct weight (by identity) used by a pooled row or
//                as a final weight, flattened to TSID ranges naming token
//                sets by id; FULL is a flag with no entries
//   rows         one transition list per row class, weights by id
//   states       per state: its row class and its final weight id
//
// Every numbering is the order of first discovery: row classes over the
// states in index order; weights over the class representatives' rows in
// class order and label order, then over the final weights in state order
// (so weights used only as final weights come after every transition
// weight); token sets over the weights in id order and their entries in TSID
// order. The result is therefore the same whether or not the parallel steps
// run.
//
// Row classes. With DWA::shared_transition_rows set, classes go by identity
// alone: the shared payload of a Shared or Packed row, the row itself for an
// Owned row (so equal Owned rows stay apart). Otherwise states are grouped by
// a 64-bit key (an Owned row's content fingerprint, a Shared or Packed row's
// payload address) and, within a key, by DwaRow::equals against each class's
// representative, the lowest-numbered state of the class.
//
//   const DwaPooledParts parts = dwa_pooled_parts(dwa);
//   parts.rows[parts.states[s].row]    // s's transitions, weights by id
//
// Plain owned values; holds references to the token sets only. The call
// runs on the caller's thread; the row keys (4096 states or more) and the
// weight flattening (256 weights or more) fan out over the current oneTBB
// arena when it has two threads or more.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/row_support.hpp"

namespace quorvel::weighted_automata {

// One entry of a flattened weight: TSIDs [tsid_start, tsid_end] map to token
// set `token_set` (an id into DwaPooledParts::token_sets).
struct PooledWeightEntry {
  std::uint32_t tsid_start;
  std::uint32_t tsid_end;
  std::uint32_t token_set;

  friend bool operator==(const PooledWeightEntry&, const PooledWeightEntry&) = default;
};

// A flattened weight: FULL is `full` with no entries; every other weight,
// EMPTY included, has `full` false and its entries in ascending TSID order.
struct PooledWeight {
  std::vector<PooledWeightEntry> entries;
  bool full = false;

  friend bool operator==(const PooledWeight&, const PooledWeight&) = default;
};

struct DwaPooledParts {
  std::vector<weight::TokenSet> token_sets;
  std::vector<PooledWeight> weights;
  // Per row class, the representative's transitions in ascending signed
  // label order (PooledTransition::weight_number is the weight id).
  std::vector<std::vector<PooledTransition>> rows;
  // Per state: row class, and the final weight id when `is_final`.
  std::vector<PooledState> states;
  // Transitions of the whole DWA, before deduplication.
  std::uint64_t transition_count = 0;
};

// Never fails. Packed rows that must be compared by content are decoded
// through their own once-only cache; nothing else of the DWA changes. With
// QUORVEL_PROFILE_DWA_SERIALIZATION present (read every call), prints the
// profile lines "dwa_weight_discovery_split" and "dwa_pooled_parts".
DwaPooledParts dwa_pooled_parts(const DWA& dwa);

}  // namespace quorvel::weighted_automata
