// Row support for pooling and unpooling DWAs: the steps that the pooled-parts
// split and the varint packed reader and writer share.
//
//   share_decoded_rows              decoded row maps -> Shared rows, each map
//                                   its own single holder;
//   pooled_row_transitions          rows of listed states -> (label, target,
//                                   weight number), weights numbered by
//                                   identity in order of first appearance;
//   materialize_dwa_states          pooled (row, final flag, final weight)
//                                   records -> DWAStates;
//   materialize_pooled_transitions  parallel label / target / weight-number
//                                   lists -> transitions.
//
// The two materialize routines come in two flavours: the plain one is for
// tables built in memory, where a bad index is a bug and fatal; the _checked
// one is for tables read from saved bytes and returns Serialization errors
// with the same texts.
//
// Row fingerprints (DwaRow::content_fingerprint, DwaRow::pooling_fingerprint)
// live with DwaRow in dwa.hpp.
//
// All routines run on the caller's thread and touch shared data only through
// reference counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/weight_entries.hpp"

namespace quorvel::weighted_automata {

// Appends to `out`, for each map in order, a Shared row whose map has that
// row as its only holder (so a later write takes the map over without a
// copy). `maps` is consumed.
void share_decoded_rows(std::vector<DwaRowMap>&& maps, std::vector<DwaRow>& out);

// One transition with its weight replaced by a number. 12 bytes.
struct PooledTransition {
  Label label;
  StateId target;
  std::uint32_t weight_number;

  friend bool operator==(const PooledTransition&, const PooledTransition&) = default;
};
static_assert(sizeof(PooledTransition) == 12);

// For each of `states` in order (fatal "DWA state index out of range" for an
// invalid one), its row in label order as pooled transitions. Weight numbers
// come from `numbering`, which lives across the call: a weight seen for the
// first time is appended to it. A state listed twice yields its row twice
// with the same numbers. Packed rows are read from their lists.
std::vector<std::vector<PooledTransition>> pooled_row_transitions(const DWA& dwa,
                                                                  std::span<const StateId> states,
                                                                  WeightNumbering& numbering);

// One state of a pooled DWA: an index into a row list and, when `is_final`,
// an index into a weight list (ignored otherwise).
struct PooledState {
  std::uint32_t row;
  bool is_final;
  std::uint32_t final_weight;
};

// One DWAState per pooled state: the row is a copy of rows[row] (a new
// reference for a Shared or Packed row, a copy of an Owned map); the final
// weight, when the flag is set, a new reference to weights[final_weight].
// Fatal: "pooled DWA state names a row outside the row list", "pooled DWA
// state names a weight outside the weight list".
std::vector<DWAState> materialize_dwa_states(std::span<const PooledState> states,
                                             std::span<const DwaRow> rows,
                                             std::span<const weight::Weight> weights);
// As above, with the two failures as Serialization errors.
[[nodiscard]] base::Result<std::vector<DWAState>> materialize_dwa_states_checked(
    std::span<const PooledState> states, std::span<const DwaRow> rows,
    std::span<const weight::Weight> weights);

// For each position p in [begin, end): (labels[p], targets[p],
// weights[weight_numbers[p]]), the weight as a new reference.
// Fatal: "pooled transition range outside its lists" (end past a list, or
// begin > end), "pooled transition names a weight outside the weight list".
std::vector<DwaTransition> materialize_pooled_transitions(
    std::span<const Label> labels, std::span<const StateId> targets,
    std::span<const std::uint32_t> weight_numbers, std::size_t begin, std::size_t end,
    std::span<const weight::Weight> weights);
// As above, with the two failures as Serialization errors.
[[nodiscard]] base::Result<std::vector<DwaTransition>> materialize_pooled_transitions_checked(
    std::span<const Label> labels, std::span<const StateId> targets,
    std::span<const std::uint32_t> weight_numbers, std::size_t begin, std::size_t end,
    std::span<const weight::Weight> weights);

}  // namespace quorvel::weighted_automata
