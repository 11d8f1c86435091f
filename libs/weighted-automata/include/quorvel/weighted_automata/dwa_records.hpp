// Record operations of the DWA serializers: four per-item steps that the
// automaton writers and readers (and one minimization pass) run over many
// items, each on its own item and reading only shared immutable data, so
// callers may fan them out over the work pool and keep item order.
//
//   encode_u32_sequence        one u32 list -> its compact bytes (mode byte,
//                              count, then plain values or zigzag deltas,
//                              whichever is strictly shorter);
//   rebuild_state_from_pooled  (row index, optional final-weight index) ->
//                              one DWAState sharing the pooled row/weight;
//   row_weight_id_records      one row -> (label bits, target, weight id)
//                              records through a caller's weight-id table;
//   union_weight_groups        key -> weights, consumed -> key -> union.
//
//   encode_u32_sequence({1000, 1001, 1002})   // 01 03 D0 0F 02 02
//
// All functions are pure apart from reference counts and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/dwa_rows.hpp"

namespace quorvel::weighted_automata {

// zigzag(d) = (d << 1) xor (d >> 63): small magnitudes of either sign get
// small codes, which is what makes delta-coded sequences short.
constexpr std::uint64_t zigzag_encode(std::int64_t d) {
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// The compact bytes of `values`: a mode byte (1 = delta, 0 = plain), the
// LEB128 count, then each value (plain) or each zigzag delta from the
// previous value (first from 0, differences in signed 64 bits). Delta mode
// is taken only when strictly shorter. An empty list is 00 00.
std::vector<std::uint8_t> encode_u32_sequence(std::span<const std::uint32_t> values);
// As above, appending to `out` (no intermediate buffer).
void append_u32_sequence(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values);

// One state rebuilt from pooled parts: rows[row_index] copied by the row's
// sharing rules (Shared/Packed: a new reference to the same object; Owned:
// its map cloned) and, with a final index, a new reference to
// weights[*final_index]. Indexes come from validated tables: fatal
// ("pooled DWA state names a row outside the row list", "pooled DWA state
// names a weight outside the weight list") when out of range.
DWAState rebuild_state_from_pooled(std::span<const DwaRow> rows,
                                   std::span<const weight::Weight> weights,
                                   std::uint32_t row_index,
                                   std::optional<std::uint32_t> final_index);

// One transition as saved by the automaton writer: the label as its 32-bit
// pattern, the target and the weight's id in the writer's table.
struct RowWeightIdRecord {
  std::uint32_t label;
  std::uint32_t target;
  std::uint32_t weight_id;

  friend bool operator==(const RowWeightIdRecord&, const RowWeightIdRecord&) = default;
};
static_assert(sizeof(RowWeightIdRecord) == 12);

// The row's transitions in ascending signed label order, each weight
// replaced by weight_id_of(weight) (a callable const Weight& -> u32; the
// saved automaton form's table answers by identity, then by content).
// Packed rows are read from their lists, never decoded.
template <typename WeightIdOf>
std::vector<RowWeightIdRecord> row_weight_id_records(const DwaRow& row, WeightIdOf&& weight_id_of) {
  std::vector<RowWeightIdRecord> out;
  out.reserve(row.size());
  for (const DwaRowStep step : DwaRowIter(row)) {
    out.push_back(RowWeightIdRecord{static_cast<std::uint32_t>(step.label), step.target,
                                    static_cast<std::uint32_t>(weight_id_of(*step.weight))});
  }
  return out;
}

// Each group replaced by Weight::union_all of its list, in ascending key
// order: a group holding FULL gives FULL, an empty group EMPTY. The map is
// consumed and each list released once its union is taken.
std::vector<std::pair<std::uint32_t, weight::Weight>> union_weight_groups(
    std::map<std::uint32_t, std::vector<weight::Weight>>&& groups);

}  // namespace quorvel::weighted_automata
