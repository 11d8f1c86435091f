// PackedRuntimeDwa: storage dispatch, the lookups, the checked constructor
// and the section sizes.
//
// Each lookup switches once on the cached storage and then runs a loop
// specialised to it. Owned storage trusts its stored indices (they passed
// the checked constructor or come from a builder) and checks only what the
// caller passes; backed storage also compares each index it reads from the
// buffer with its count, because the buffer is validated region by region at
// load, not value by value.
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "packed_runtime_dwa_checks_internal.hpp"

namespace quorvel::weighted_automata {

using weight::TokenRange;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

inline std::uint16_t ld16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t ld24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t ld32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline Label narrow_label(std::uint16_t v) {
  return v == kNarrowCatchAllLabel ? kCatchAllLabel : static_cast<Label>(v);
}

// The 16-bit key under which `label` is stored in a narrow row, or none when
// no narrow row can hold it. The map 0..0xFFFE -> itself, 0xFFFF ->
// kCatchAllLabel keeps the order, so an unsigned search over the stored
// values is the signed search over the labels.
inline std::optional<std::uint16_t> narrow_key(Label label) {
  if (label == kCatchAllLabel) return kNarrowCatchAllLabel;
  if (label < 0 || label >= kNarrowCatchAllLabel) return std::nullopt;
  return static_cast<std::uint16_t>(label);
}

// Saturating u64 arithmetic for the section sizes.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
struct SatSum {
  std::uint64_t value = 0;
  SatSum& add(std::uint64_t v) {
    value = sat_add(value, v);
    return *this;
  }
  SatSum& add(std::uint64_t k, std::uint64_t n) { return add(sat_mul(k, n)); }
};

// Position of `tsid` in ascending disjoint ranges read by `range_at`, or none.
template <typename RangeAt>
inline std::optional<std::uint32_t> find_range(std::uint32_t count, std::uint32_t tsid,
                                               RangeAt&& range_at) {
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const TokenRange r = range_at(mid);
    if (tsid < r.first) {
      hi = mid;
    } else if (tsid > r.last) {
      lo = mid + 1;
    } else {
      return mid;
    }
  }
  return std::nullopt;
}

// Position of `key` among `len` ascending values read by `at`, or none.
template <typename Key, typename At>
inline std::optional<std::uint32_t> find_label(std::uint32_t len, Key key, At&& at) {
  std::uint32_t lo = 0;
  std::uint32_t hi = len;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const Key v = at(mid);
    if (key < v) {
      hi = mid;
    } else if (v < key) {
      lo = mid + 1;
    } else {
      return mid;
    }
  }
  return std::nullopt;
}

// Narrow backed layout of the transition entries (see the header).
struct NarrowEntryLayout {
  std::size_t label_stride;  // bytes between labels
  std::size_t entry_size;    // bytes per target/weight entry
  std::size_t value_offset;  // byte of the target within an entry
};
inline NarrowEntryLayout narrow_entry_layout(const BackedPackedRuntimeDwa& b) {
  const std::size_t e = b.label_dedup ? 0 : 2;
  if (b.split_target_weight) return {b.label_dedup ? 2u : 7u, e + 5, e};
  return {b.label_dedup ? 2u : 6u, b.label_dedup ? 4u : 6u, e};
}

}  // namespace

// ---- Construction -------------------------------------------------------------

PackedRuntimeDwa::PackedRuntimeDwa(PackedRuntimeDwaParts parts) : parts_(std::move(parts)) {
  if (parts_.owned_narrow.has_value()) {
    storage_ = Storage::kOwnedNarrow;
  } else if (parts_.backed.has_value()) {
    storage_ = parts_.backed->narrow ? Storage::kBackedNarrow : Storage::kBackedWide;
  }
  if (parts_.backed.has_value() && parts_.backed->backing != nullptr) {
    section_ = parts_.backed->backing->data() + parts_.backed->section_start;
  }
}

PackedRuntimeDwa PackedRuntimeDwa::from_parts(PackedRuntimeDwaParts parts) {
#ifndef NDEBUG
  if (auto checked = internal::check_packed_runtime_parts(parts); !checked.has_value()) {
    base::fatal("packed runtime DWA built in memory is consistent");
  }
#endif
  return PackedRuntimeDwa(std::move(parts));
}

base::Result<PackedRuntimeDwa> PackedRuntimeDwa::from_parts_checked(PackedRuntimeDwaParts parts) {
  QUORVEL_TRY_VOID(internal::check_packed_runtime_parts(parts));
  return PackedRuntimeDwa(std::move(parts));
}

// ---- Counts -------------------------------------------------------------------

std::size_t PackedRuntimeDwa::num_states() const {
  switch (storage_) {
    case Storage::kOwnedNarrow:
      return parts_.owned_narrow->num_states();
    case Storage::kBackedWide:
    case Storage::kBackedNarrow:
      return parts_.backed->state_count;
    case Storage::kOwnedWide:
      break;
  }
  return parts_.states.size();
}

std::size_t PackedRuntimeDwa::num_rows() const {
  switch (storage_) {
    case Storage::kOwnedNarrow:
      return parts_.owned_narrow->spans.size();
    case Storage::kBackedWide:
    case Storage::kBackedNarrow:
      return parts_.backed->row_count;
    case Storage::kOwnedWide:
      break;
  }
  return parts_.rows.size();
}

std::size_t PackedRuntimeDwa::num_weights() const {
  switch (storage_) {
    case Storage::kOwnedNarrow:
      return parts_.owned_narrow->num_weights();
    case Storage::kBackedWide:
    case Storage::kBackedNarrow:
      return parts_.backed->weight_count;
    case Storage::kOwnedWide:
      break;
  }
  return parts_.weights.size();
}

std::size_t PackedRuntimeDwa::token_set_count() const {
  if (parts_.owned_narrow.has_value()) return parts_.owned_narrow->token_spans.size();
  if (parts_.backed.has_value()) return parts_.backed->token_set_count;
  if (parts_.materialized_token_sets.has_value()) return parts_.materialized_token_sets->size();
  if (parts_.flat_token_spans.has_value()) return parts_.flat_token_spans->size();
  return parts_.token_set_locations.size();
}

// ---- State, weight and raw values -----------------------------------------------

std::optional<PackedRuntimeState> PackedRuntimeDwa::state_entry(StateId state) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (state >= parts_.states.size()) return std::nullopt;
      return parts_.states[state];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (state >= n.num_states()) return std::nullopt;
      const std::uint8_t* p = n.states.data() + std::size_t{state} * 4;
      const std::uint16_t final_plus_one = ld16(p + 2);
      return PackedRuntimeState{ld16(p), final_plus_one == 0 ? kNoFinalWeight
                                                             : std::uint32_t{final_plus_one} - 1u};
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (state >= b.state_count) return std::nullopt;
      const std::uint8_t* p = section_ + b.states_start + std::size_t{state} * 4;
      const std::uint16_t final_plus_one = ld16(p + 2);
      return PackedRuntimeState{ld16(p), final_plus_one == 0 ? kNoFinalWeight
                                                             : std::uint32_t{final_plus_one} - 1u};
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (state >= b.state_count) return std::nullopt;
      const std::uint8_t* p = section_ + b.states_start + std::size_t{state} * 8;
      return PackedRuntimeState{ld32(p), ld32(p + 4)};
    }
  }
  return std::nullopt;
}

std::optional<PackedRuntimeWeight> PackedRuntimeDwa::weight_entry(std::uint32_t weight_id) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (weight_id >= parts_.weights.size()) return std::nullopt;
      return parts_.weights[weight_id];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (weight_id >= n.num_weights()) return std::nullopt;
      const std::uint8_t* p = n.weights.data() + std::size_t{weight_id} * 6;
      return PackedRuntimeWeight{ld16(p), ld24(p + 2), p[5]};
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (weight_id >= b.weight_count) return std::nullopt;
      const std::uint8_t* p = section_ + b.weights_start + std::size_t{weight_id} * 6;
      return PackedRuntimeWeight{ld16(p), ld24(p + 2), p[5]};
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (weight_id >= b.weight_count) return std::nullopt;
      const std::uint8_t* p = section_ + b.weights_start + std::size_t{weight_id} * 12;
      return PackedRuntimeWeight{ld32(p), ld32(p + 4), ld32(p + 8)};
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PackedRuntimeDwa::final_weight(StateId state) const {
  const std::optional<PackedRuntimeState> entry = state_entry(state);
  if (!entry.has_value() || entry->final_weight == kNoFinalWeight) return std::nullopt;
  if (entry->final_weight >= num_weights()) return std::nullopt;
  return entry->final_weight;
}

std::optional<StateId> PackedRuntimeDwa::target_value(std::uint32_t position) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (position >= parts_.target_pool.values.size()) return std::nullopt;
      return parts_.target_pool.values[position];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (position >= n.num_transitions()) return std::nullopt;
      return ld24(n.transitions.data() + std::size_t{position} * 7 + 2);
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.target_value_count) return std::nullopt;
      const NarrowEntryLayout layout = narrow_entry_layout(b);
      const std::uint8_t* p =
          section_ + b.target_values_start + std::size_t{position} * layout.entry_size +
          layout.value_offset;
      return b.split_target_weight ? ld24(p) : (ld32(p) & 0x1FFFFu);
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.target_value_count) return std::nullopt;
      return ld32(section_ + b.target_values_start + std::size_t{position} * 4);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_id_value(std::uint32_t position) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (position >= parts_.weight_id_pool.values.size()) return std::nullopt;
      return parts_.weight_id_pool.values[position];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (position >= n.num_transitions()) return std::nullopt;
      return ld16(n.transitions.data() + std::size_t{position} * 7 + 5);
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.weight_value_count) return std::nullopt;
      const NarrowEntryLayout layout = narrow_entry_layout(b);
      const std::uint8_t* p =
          section_ + b.weight_values_start + std::size_t{position} * layout.entry_size +
          layout.value_offset;
      return b.split_target_weight ? std::uint32_t{ld16(p + 3)} : (ld32(p) >> 17);
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.weight_value_count) return std::nullopt;
      return ld32(section_ + b.weight_values_start + std::size_t{position} * 4);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> PackedRuntimeDwa::weight_token_id(std::uint32_t index) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (index >= parts_.weight_token_ids.size()) return std::nullopt;
      return parts_.weight_token_ids[index];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (index >= n.weight_token_ids.size()) return std::nullopt;
      return n.weight_token_ids[index];
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (index >= b.weight_token_id_count) return std::nullopt;
      return ld16(section_ + b.weight_token_ids_start + std::size_t{index} * 2);
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (index >= b.weight_token_id_count) return std::nullopt;
      return ld32(section_ + b.weight_token_ids_start + std::size_t{index} * 4);
    }
  }
  return std::nullopt;
}

std::optional<Label> PackedRuntimeDwa::label_value(std::uint32_t position) const {
  switch (storage_) {
    case Storage::kOwnedWide:
      if (position >= parts_.label_pool.values.size()) return std::nullopt;
      return parts_.label_pool.values[position];
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (position >= n.num_transitions()) return std::nullopt;
      return narrow_label(ld16(n.transitions.data() + std::size_t{position} * 7));
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.label_value_count) return std::nullopt;
      const NarrowEntryLayout layout = narrow_entry_layout(b);
      return narrow_label(
          ld16(section_ + b.label_values_start + std::size_t{position} * layout.label_stride));
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (position >= b.label_value_count) return std::nullopt;
      return label_from_u32(ld32(section_ + b.label_values_start + std::size_t{position} * 4));
    }
  }
  return std::nullopt;
}

// ---- Rows and transitions ---------------------------------------------------------

std::optional<PackedRuntimeRowLayout> PackedRuntimeDwa::row_layout_of_row(
    std::uint32_t row) const {
  switch (storage_) {
    case Storage::kOwnedWide: {
      if (row >= parts_.rows.size()) return std::nullopt;
      const PackedRuntimeRow& r = parts_.rows[row];
      const PackedRuntimeSpan ls = parts_.label_pool.spans[r.labels];
      const PackedRuntimeSpan ts = parts_.target_pool.spans[r.targets];
      const PackedRuntimeSpan ws = parts_.weight_id_pool.spans[r.weights];
      return PackedRuntimeRowLayout{ls.start, ts.start, ws.start,
                                    std::min({ls.len, ts.len, ws.len})};
    }
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (row >= n.spans.size()) return std::nullopt;
      const std::uint32_t w = n.spans[row];
      const std::uint32_t start = w >> 10;
      return PackedRuntimeRowLayout{start, start, start, w & 0x3FFu};
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (row >= b.row_count) return std::nullopt;
      const std::size_t g =
          b.label_dedup ? ld16(section_ + b.rows_start + std::size_t{row} * 2) : row;
      if (g >= b.label_span_count || row >= b.target_span_count || row >= b.weight_span_count) {
        return std::nullopt;
      }
      const std::uint32_t lw = ld32(section_ + b.label_spans_start + g * 4);
      const std::uint32_t tw = ld32(section_ + b.target_spans_start + std::size_t{row} * 4);
      const std::uint32_t ww = ld32(section_ + b.weight_spans_start + std::size_t{row} * 4);
      const std::uint32_t len = std::min({lw & 0x3FFu, tw & 0x3FFu, ww & 0x3FFu});
      if (std::uint64_t{lw >> 10} + len > b.label_value_count ||
          std::uint64_t{tw >> 10} + len > b.target_value_count ||
          std::uint64_t{ww >> 10} + len > b.weight_value_count) {
        return std::nullopt;
      }
      return PackedRuntimeRowLayout{lw >> 10, tw >> 10, ww >> 10, len};
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (row >= b.row_count) return std::nullopt;
      const std::uint8_t* r = section_ + b.rows_start + std::size_t{row} * 12;
      const std::uint32_t ls = ld32(r);
      const std::uint32_t ts = ld32(r + 4);
      const std::uint32_t ws = ld32(r + 8);
      if (ls >= b.label_span_count || ts >= b.target_span_count || ws >= b.weight_span_count) {
        return std::nullopt;
      }
      const std::uint8_t* lp = section_ + b.label_spans_start + std::size_t{ls} * 8;
      const std::uint8_t* tp = section_ + b.target_spans_start + std::size_t{ts} * 8;
      const std::uint8_t* wp = section_ + b.weight_spans_start + std::size_t{ws} * 8;
      const std::uint32_t len = std::min({ld32(lp + 4), ld32(tp + 4), ld32(wp + 4)});
      if (std::uint64_t{ld32(lp)} + len > b.label_value_count ||
          std::uint64_t{ld32(tp)} + len > b.target_value_count ||
          std::uint64_t{ld32(wp)} + len > b.weight_value_count) {
        return std::nullopt;
      }
      return PackedRuntimeRowLayout{ld32(lp), ld32(tp), ld32(wp), len};
    }
  }
  return std::nullopt;
}

std::optional<PackedRuntimeRowLayout> PackedRuntimeDwa::row_layout(StateId state) const {
  const std::optional<PackedRuntimeState> entry = state_entry(state);
  if (!entry.has_value()) return std::nullopt;
  return row_layout_of_row(entry->row);
}

std::optional<PackedRuntimeTransition> PackedRuntimeDwa::transition_at(
    const PackedRuntimeRowLayout& row, std::uint32_t m) const {
  if (m >= row.len) return std::nullopt;
  const std::optional<StateId> target = target_value(row.target_start + m);
  const std::optional<std::uint32_t> weight_id = weight_id_value(row.weight_start + m);
  if (!target.has_value() || !weight_id.has_value()) return std::nullopt;
  return PackedRuntimeTransition{*target, *weight_id};
}

std::optional<PackedRuntimeTransition> PackedRuntimeDwa::transition(StateId state,
                                                                    Label label) const {
  switch (storage_) {
    case Storage::kOwnedWide: {
      // Every index below passed the checked constructor or a builder.
      if (state >= parts_.states.size()) return std::nullopt;
      const PackedRuntimeRow& r = parts_.rows[parts_.states[state].row];
      const PackedRuntimeSpan ls = parts_.label_pool.spans[r.labels];
      const Label* labels = parts_.label_pool.values.data() + ls.start;
      const std::optional<std::uint32_t> m =
          find_label(ls.len, label, [labels](std::uint32_t i) { return labels[i]; });
      if (!m.has_value()) return std::nullopt;
      const PackedRuntimeSpan ts = parts_.target_pool.spans[r.targets];
      const PackedRuntimeSpan ws = parts_.weight_id_pool.spans[r.weights];
      if (*m >= ts.len || *m >= ws.len) return std::nullopt;
      const std::uint32_t weight_id = parts_.weight_id_pool.values[ws.start + *m];
      if (weight_id >= parts_.weights.size()) return std::nullopt;
      return PackedRuntimeTransition{parts_.target_pool.values[ts.start + *m], weight_id};
    }
    case Storage::kOwnedNarrow: {
      const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
      if (state >= n.num_states()) return std::nullopt;
      const std::optional<std::uint16_t> key = narrow_key(label);
      if (!key.has_value()) return std::nullopt;
      const std::uint32_t w = n.spans[ld16(n.states.data() + std::size_t{state} * 4)];
      const std::uint8_t* entries = n.transitions.data() + std::size_t{w >> 10} * 7;
      const std::optional<std::uint32_t> m = find_label(
          w & 0x3FFu, *key, [entries](std::uint32_t i) { return ld16(entries + std::size_t{i} * 7); });
      if (!m.has_value()) return std::nullopt;
      const std::uint8_t* e = entries + std::size_t{*m} * 7;
      const std::uint32_t weight_id = ld16(e + 5);
      if (weight_id >= n.num_weights()) return std::nullopt;
      return PackedRuntimeTransition{ld24(e + 2), weight_id};
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (state >= b.state_count) return std::nullopt;
      const std::optional<std::uint16_t> key = narrow_key(label);
      if (!key.has_value()) return std::nullopt;
      const std::uint32_t row = ld16(section_ + b.states_start + std::size_t{state} * 4);
      if (row >= b.row_count) return std::nullopt;
      const std::size_t g =
          b.label_dedup ? ld16(section_ + b.rows_start + std::size_t{row} * 2) : row;
      if (g >= b.label_span_count) return std::nullopt;
      const std::uint32_t lw = ld32(section_ + b.label_spans_start + g * 4);
      const std::uint32_t start = lw >> 10;
      const std::uint32_t len = lw & 0x3FFu;
      if (std::uint64_t{start} + len > b.label_value_count) return std::nullopt;
      const NarrowEntryLayout layout = narrow_entry_layout(b);
      const std::uint8_t* labels =
          section_ + b.label_values_start + std::size_t{start} * layout.label_stride;
      const std::size_t stride = layout.label_stride;
      const std::optional<std::uint32_t> m = find_label(
          len, *key, [labels, stride](std::uint32_t i) { return ld16(labels + i * stride); });
      if (!m.has_value()) return std::nullopt;
      if (row >= b.target_span_count || row >= b.weight_span_count) return std::nullopt;
      const std::uint32_t tw = ld32(section_ + b.target_spans_start + std::size_t{row} * 4);
      const std::uint32_t ww = ld32(section_ + b.weight_spans_start + std::size_t{row} * 4);
      if (*m >= (tw & 0x3FFu) || *m >= (ww & 0x3FFu)) return std::nullopt;
      std::optional<StateId> target;
      std::optional<std::uint32_t> weight_id;
      const std::uint32_t p = (tw >> 10) + *m;
      if ((tw >> 10) == (ww >> 10)) {
        // One entry holds both values.
        if (p >= b.target_value_count || p >= b.weight_value_count) return std::nullopt;
        const std::uint8_t* e = section_ + b.target_values_start +
                                std::size_t{p} * layout.entry_size + layout.value_offset;
        if (b.split_target_weight) {
          target = ld24(e);
          weight_id = ld16(e + 3);
        } else {
          const std::uint32_t word = ld32(e);
          target = word & 0x1FFFFu;
          weight_id = word >> 17;
        }
      } else {
        target = target_value(p);
        weight_id = weight_id_value((ww >> 10) + *m);
        if (!target.has_value() || !weight_id.has_value()) return std::nullopt;
      }
      if (*weight_id >= b.weight_count) return std::nullopt;
      return PackedRuntimeTransition{*target, *weight_id};
    }
    case Storage::kBackedWide: {
      const std::optional<PackedRuntimeRowLayout> row = row_layout(state);
      if (!row.has_value()) return std::nullopt;
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      const std::uint8_t* labels = section_ + b.label_values_start + std::size_t{row->label_start} * 4;
      const std::optional<std::uint32_t> m = find_label(row->len, label, [labels](std::uint32_t i) {
        return label_from_u32(ld32(labels + std::size_t{i} * 4));
      });
      if (!m.has_value()) return std::nullopt;
      const std::uint32_t target = ld32(section_ + b.target_values_start +
                                        (std::size_t{row->target_start} + *m) * 4);
      const std::uint32_t weight_id = ld32(section_ + b.weight_values_start +
                                           (std::size_t{row->weight_start} + *m) * 4);
      if (weight_id >= b.weight_count) return std::nullopt;
      return PackedRuntimeTransition{target, weight_id};
    }
  }
  return std::nullopt;
}

// ---- Geometries and weight token sets ---------------------------------------------

std::optional<std::span<const TokenRange>> PackedRuntimeDwa::owned_geometry(
    std::uint32_t id) const {
  if (storage_ == Storage::kBackedWide || storage_ == Storage::kBackedNarrow) return std::nullopt;
  return parts_.geometries.find_list(id);
}

std::optional<std::uint32_t> PackedRuntimeDwa::geometry_range_count(std::uint32_t id) const {
  switch (storage_) {
    case Storage::kOwnedWide:
    case Storage::kOwnedNarrow: {
      const auto list = parts_.geometries.find_list(id);
      if (!list.has_value()) return std::nullopt;
      return static_cast<std::uint32_t>(list->size());
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (id >= b.narrow_geometry_spans.size()) return std::nullopt;
      return b.narrow_geometry_spans[id].len;
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (id >= b.geometry_offsets.size()) return std::nullopt;
      return ld32(section_ + b.geometry_offsets[id]);
    }
  }
  return std::nullopt;
}

std::optional<TokenRange> PackedRuntimeDwa::geometry_range(std::uint32_t id,
                                                           std::uint32_t k) const {
  switch (storage_) {
    case Storage::kOwnedWide:
    case Storage::kOwnedNarrow: {
      const auto list = parts_.geometries.find_list(id);
      if (!list.has_value() || k >= list->size()) return std::nullopt;
      return (*list)[k];
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (id >= b.narrow_geometry_spans.size()) return std::nullopt;
      const PackedRuntimeSpan span = b.narrow_geometry_spans[id];
      if (k >= span.len) return std::nullopt;
      const PackedRange16 r = b.narrow_geometry_pairs[std::size_t{span.start} + k];
      return TokenRange{r.lo, r.hi};
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (id >= b.geometry_offsets.size()) return std::nullopt;
      const std::uint8_t* g = section_ + b.geometry_offsets[id];
      if (k >= ld32(g)) return std::nullopt;
      const std::uint8_t* pair = g + 4 + std::size_t{k} * 8;
      return TokenRange{ld32(pair), ld32(pair + 4)};
    }
  }
  return std::nullopt;
}

std::optional<TokenSetView> PackedRuntimeDwa::weight_token_set(std::uint32_t weight_id,
                                                               std::uint32_t tsid) const {
  const std::optional<PackedRuntimeWeight> w = weight_entry(weight_id);
  if (!w.has_value() || w->full != 0) return std::nullopt;
  std::optional<std::uint32_t> k;
  switch (storage_) {
    case Storage::kOwnedWide:
    case Storage::kOwnedNarrow: {
      const auto list = parts_.geometries.find_list(w->geometry);
      if (!list.has_value()) return std::nullopt;
      const TokenRange* ranges = list->data();
      k = find_range(static_cast<std::uint32_t>(list->size()), tsid,
                     [ranges](std::uint32_t i) { return ranges[i]; });
      break;
    }
    case Storage::kBackedNarrow: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (w->geometry >= b.narrow_geometry_spans.size()) return std::nullopt;
      const PackedRuntimeSpan span = b.narrow_geometry_spans[w->geometry];
      const PackedRange16* pairs = b.narrow_geometry_pairs.data() + span.start;
      k = find_range(span.len, tsid, [pairs](std::uint32_t i) {
        return TokenRange{pairs[i].lo, pairs[i].hi};
      });
      break;
    }
    case Storage::kBackedWide: {
      const BackedPackedRuntimeDwa& b = *parts_.backed;
      if (w->geometry >= b.geometry_offsets.size()) return std::nullopt;
      const std::uint8_t* g = section_ + b.geometry_offsets[w->geometry];
      const std::uint8_t* pairs = g + 4;
      k = find_range(ld32(g), tsid, [pairs](std::uint32_t i) {
        return TokenRange{ld32(pairs + std::size_t{i} * 8), ld32(pairs + std::size_t{i} * 8 + 4)};
      });
      break;
    }
  }
  if (!k.has_value()) return std::nullopt;
  const std::uint64_t index = std::uint64_t{w->token_ids_start} + *k;
  if (index > kU32Max) return std::nullopt;
  const std::optional<std::uint32_t> token_set_id =
      weight_token_id(static_cast<std::uint32_t>(index));
  if (!token_set_id.has_value()) return std::nullopt;
  return token_set(*token_set_id);
}

PackedWeightEntries PackedRuntimeDwa::weight_entries(std::uint32_t weight_id) const {
  const std::optional<PackedRuntimeWeight> w = weight_entry(weight_id);
  if (!w.has_value()) return PackedWeightEntries(this, 0, 0, 0, 1);
  if (w->full != 0) return PackedWeightEntries(this, 0, w->geometry, w->token_ids_start, w->full);
  return PackedWeightEntries(this, geometry_range_count(w->geometry).value_or(0), w->geometry,
                             w->token_ids_start, 0);
}

std::optional<PackedWeightEntry> PackedWeightEntries::next() {
  if (next_ >= range_count_) return std::nullopt;
  const std::uint32_t k = next_;
  const std::optional<TokenRange> range = dwa_->geometry_range(geometry_, k);
  const std::uint64_t index = std::uint64_t{token_ids_start_} + k;
  std::optional<TokenSetView> tokens;
  if (range.has_value() && index <= kU32Max) {
    if (const auto id = dwa_->weight_token_id(static_cast<std::uint32_t>(index))) {
      tokens = dwa_->token_set(*id);
    }
  }
  if (!tokens.has_value()) {
    next_ = range_count_;
    return std::nullopt;
  }
  ++next_;
  return PackedWeightEntry{*range, *tokens};
}

// ---- Token sets -------------------------------------------------------------------

std::optional<TokenSetView> PackedRuntimeDwa::token_set(std::uint32_t id) const {
  if (parts_.owned_narrow.has_value() || !parts_.backed.has_value()) return owned_token_set(id);
  return backed_token_set(id);
}

std::optional<TokenSetView> PackedRuntimeDwa::owned_token_set(std::uint32_t id) const {
  if (parts_.owned_narrow.has_value()) {
    const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
    if (id >= n.token_spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan span = n.token_spans[id];
    const std::size_t begin = span.start >> 1;
    const std::size_t end =
        id + 1 < n.token_spans.size() ? (n.token_spans[id + 1].start >> 1) : n.token_ranges.size();
    if (begin > end || end > n.token_ranges.size()) return std::nullopt;
    const std::size_t count = end - begin;
    if ((span.start & 1u) != 0) {
      if (count != std::size_t{span.len} * 2) return std::nullopt;
      return TokenSetView::of_u16_pairs(
          id, span.word_spans,
          std::span<const PackedRange16>(
              reinterpret_cast<const PackedRange16*>(n.token_ranges.data() + begin), span.len));
    }
    if (count != span.len || id >= n.token_range_overflow_starts.size()) return std::nullopt;
    const std::size_t obegin = n.token_range_overflow_starts[id];
    const std::size_t oend = id + 1 < n.token_range_overflow_starts.size()
                                 ? n.token_range_overflow_starts[id + 1]
                                 : n.token_range_overflows.size();
    if (obegin > oend || oend > n.token_range_overflows.size()) return std::nullopt;
    return TokenSetView::of_compact_codes(
        id, span.word_spans, std::span<const std::uint16_t>(n.token_ranges).subspan(begin, count),
        std::span<const std::uint16_t>(n.token_range_overflows).subspan(obegin, oend - obegin));
  }
  if (parts_.materialized_token_sets.has_value()) {
    const std::vector<weight::TokenSet>& sets = *parts_.materialized_token_sets;
    if (id >= sets.size() || !parts_.materialized_token_word_spans.has_value() ||
        id >= parts_.materialized_token_word_spans->size()) {
      return std::nullopt;
    }
    return TokenSetView::of_token_set(id, (*parts_.materialized_token_word_spans)[id], sets[id]);
  }
  if (parts_.flat_token_spans.has_value() &&
      (parts_.flat_token_ranges_u16.has_value() || parts_.flat_token_ranges.has_value())) {
    const std::vector<PackedRuntimeTokenSetSpan>& spans = *parts_.flat_token_spans;
    if (id >= spans.size()) return std::nullopt;
    const PackedRuntimeTokenSetSpan span = spans[id];
    if (parts_.flat_token_ranges_u16.has_value()) {
      const std::vector<PackedRange16>& ranges = *parts_.flat_token_ranges_u16;
      if (std::uint64_t{span.start} + span.len > ranges.size()) return std::nullopt;
      return TokenSetView::of_u16_pairs(
          id, span.word_spans, std::span<const PackedRange16>(ranges).subspan(span.start, span.len));
    }
    const std::vector<TokenRange>& ranges = *parts_.flat_token_ranges;
    if (std::uint64_t{span.start} + span.len > ranges.size()) return std::nullopt;
    return TokenSetView::of_u32_pairs(
        id, span.word_spans, std::span<const TokenRange>(ranges).subspan(span.start, span.len));
  }
  if (id >= parts_.token_set_locations.size()) return std::nullopt;
  const PackedRuntimeTokenSetLocation location = parts_.token_set_locations[id];
  if (location.chunk >= parts_.token_set_chunks.size()) return std::nullopt;
  const PackedRuntimeTokenSetChunk& chunk = parts_.token_set_chunks[location.chunk];
  if (location.local >= chunk.spans.size()) return std::nullopt;
  const PackedRuntimeTokenSetSpan span = chunk.spans[location.local];
  if (std::uint64_t{span.start} + span.len > chunk.ranges.size()) [[unlikely]] {
    base::fatal("packed runtime token-set chunk span lies inside its chunk");
  }
  return TokenSetView::of_u32_pairs(
      id, span.word_spans, std::span<const TokenRange>(chunk.ranges).subspan(span.start, span.len));
}

namespace {

// The leading range count of a range stream: a u32 LEB128 of at most five
// bytes (the fifth at most 15). Advances `p`.
bool read_stream_count(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& out) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    if (i == 4 && byte > 0x0F) return false;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<TokenSetView> PackedRuntimeDwa::backed_token_set(std::uint32_t id) const {
  const BackedPackedRuntimeDwa& b = *parts_.backed;
  if (id >= b.token_set_count) return std::nullopt;
  const std::size_t body_len = b.token_body_end - b.token_body_start;
  const std::uint8_t* body = section_ + b.token_body_start;
  if (b.direct_token_spans) {
    const std::uint8_t* entry = section_ + b.token_locations_start + std::size_t{id} * 12;
    const std::uint64_t start = ld32(entry);
    const std::uint64_t count = ld32(entry + 4);
    if ((start + count) * 4 > body_len) return std::nullopt;
    return TokenSetView::of_u16_pair_bytes(
        id, ld32(entry + 8),
        std::span<const std::uint8_t>(body + start * 4, static_cast<std::size_t>(count * 4)));
  }
  if (b.split_target_weight || b.narrow) {
    const std::uint8_t* locations = section_ + b.token_locations_start;
    const std::uint32_t word_spans = ld16(section_ + b.token_word_spans_start + std::size_t{id} * 2);
    std::uint32_t raw_location = ld24(locations + std::size_t{id} * 3);
    if (!b.split_target_weight) {
      // DWF4 / DWF5: a range stream that may run to the end of the body.
      if (raw_location > body_len) return std::nullopt;
      const std::uint8_t* p = body + raw_location;
      std::uint32_t count = 0;
      if (!read_stream_count(p, body + body_len, count)) return std::nullopt;
      return TokenSetView::of_range_stream(
          id, word_spans, count,
          std::span<const std::uint8_t>(p, static_cast<std::size_t>(body + body_len - p)));
    }
    const bool is_raw = !b.compact_token_ranges || (raw_location & 1u) != 0;
    const std::size_t begin = b.compact_token_ranges ? (raw_location & ~1u) : raw_location;
    std::size_t end = body_len;
    if (id + 1 < b.token_set_count) {
      const std::uint32_t next = ld24(locations + (std::size_t{id} + 1) * 3);
      end = b.compact_token_ranges ? (next & ~1u) : next;
    }
    if (begin > end || end > body_len) return std::nullopt;
    const std::span<const std::uint8_t> bytes(body + begin, end - begin);
    if (is_raw) {
      if (bytes.size() % 4 != 0) return std::nullopt;
      return TokenSetView::of_u16_pair_bytes(id, word_spans, bytes);
    }
    if (bytes.size() % 2 != 0) return std::nullopt;
    const std::uint8_t* overflow_locations = section_ + b.compact_overflow_locations_start;
    const std::size_t obegin = ld24(overflow_locations + std::size_t{id} * 3);
    const std::size_t oend = id + 1 < b.token_set_count
                                 ? ld24(overflow_locations + (std::size_t{id} + 1) * 3)
                                 : b.compact_overflow_count;
    if (obegin > oend || oend > b.compact_overflow_count) return std::nullopt;
    return TokenSetView::of_compact_code_bytes(
        id, word_spans, bytes,
        std::span<const std::uint8_t>(section_ + b.compact_overflow_values_start + obegin * 2,
                                      (oend - obegin) * 2));
  }
  // DWF3: chunk << 24 | offset, a range stream that may run to the chunk's end.
  const std::uint32_t location = ld32(section_ + b.token_locations_start + std::size_t{id} * 4);
  const std::uint32_t word_spans = ld32(section_ + b.token_word_spans_start + std::size_t{id} * 4);
  const std::uint32_t chunk = location >> 24;
  const std::uint32_t offset = location & 0xFFFFFFu;
  if (chunk >= b.chunk_starts.size() || chunk >= b.chunk_lens.size() ||
      offset >= b.chunk_lens[chunk]) {
    return std::nullopt;
  }
  const std::uint8_t* chunk_begin = section_ + b.chunk_starts[chunk];
  const std::uint8_t* chunk_end = chunk_begin + b.chunk_lens[chunk];
  const std::uint8_t* p = chunk_begin + offset;
  std::uint32_t count = 0;
  if (!read_stream_count(p, chunk_end, count)) return std::nullopt;
  return TokenSetView::of_range_stream(
      id, word_spans, count, std::span<const std::uint8_t>(p, static_cast<std::size_t>(chunk_end - p)));
}

// ---- Section sizes ------------------------------------------------------------------

namespace {

std::uint64_t geometry_pair_total(const FlatListTable<TokenRange>& geometries) {
  return geometries.num_values();
}

// The tables every wide section ends with, after its token-set part: each a
// u32 count followed by its fixed-size records.
void add_wide_tables_len(SatSum& s, const PackedRuntimeDwaParts& p) {
  s.add(4)
      .add(4, p.geometries.num_lists())
      .add(8, geometry_pair_total(p.geometries))
      .add(4)
      .add(12, p.weights.size())
      .add(4)
      .add(4, p.weight_token_ids.size())
      .add(4)
      .add(4, p.label_pool.values.size())
      .add(4)
      .add(8, p.label_pool.spans.size())
      .add(4)
      .add(4, p.target_pool.values.size())
      .add(4)
      .add(8, p.target_pool.spans.size())
      .add(4)
      .add(4, p.weight_id_pool.values.size())
      .add(4)
      .add(8, p.weight_id_pool.spans.size())
      .add(4)
      .add(12, p.rows.size())
      .add(4)
      .add(8, p.states.size());
}

}  // namespace

std::optional<std::uint64_t> PackedRuntimeDwa::narrow_section_len() const {
  if (!parts_.owned_narrow.has_value()) return std::nullopt;
  const OwnedNarrowPackedRuntimeDwa& n = *parts_.owned_narrow;
  if (n.token_spans.size() != n.token_range_overflow_starts.size()) return std::nullopt;
  SatSum s;
  s.add(16)
      .add(8, n.token_spans.size())
      .add(2, n.token_ranges.size())
      .add(4)
      .add(2, n.token_range_overflows.size())
      .add(4)
      .add(2, parts_.geometries.num_lists())
      .add(4, geometry_pair_total(parts_.geometries))
      .add(4)
      .add(n.weights.size())
      .add(4)
      .add(2, n.weight_token_ids.size())
      .add(4)
      .add(n.transitions.size())
      .add(4)
      .add(4, n.spans.size())
      .add(4)
      .add(n.states.size());
  return s.value;
}

std::uint64_t PackedRuntimeDwa::wide_body_len(
    std::span<const std::vector<std::uint8_t>> token_chunks) const {
  SatSum s;
  s.add(12).add(12, token_chunks.size());
  for (const std::vector<std::uint8_t>& chunk : token_chunks) s.add(chunk.size());
  add_wide_tables_len(s, parts_);
  return s.value;
}

namespace {

// The flat 16-bit tables serve the section writers only when they describe
// the same token sets as the table the lookups use.
bool flat_spans_match(const PackedRuntimeDwaParts& p) {
  if (!p.flat_token_ranges_u16.has_value() || !p.flat_token_spans.has_value()) return false;
  if (p.owned_narrow.has_value()) return p.flat_token_spans->size() == p.owned_narrow->token_spans.size();
  if (p.materialized_token_sets.has_value()) {
    return p.flat_token_spans->size() == p.materialized_token_sets->size();
  }
  return true;
}

// Direct sections pay off only for large automata: below these sizes the
// narrow and varint layouts are small enough to decode at load.
constexpr std::size_t kDirectSectionMinStates = 20000;
constexpr std::size_t kDirectSectionMinRanges = 262144;
// Past 2^17 states a target no longer fits the 17-bit packed word of DWF5,
// so the 16-bit pair layout DWF6 is the emitter's next choice.
constexpr std::size_t kPairSectionMinStates = 0x20000;

}  // namespace

std::optional<std::uint64_t> PackedRuntimeDwa::dwf7_len() const {
  if (parts_.backed.has_value() || !flat_spans_match(parts_)) return std::nullopt;
  const std::size_t num_ranges = parts_.flat_token_ranges_u16->size();
  if (parts_.states.size() < kDirectSectionMinStates && num_ranges < kDirectSectionMinRanges) {
    return std::nullopt;
  }
  SatSum s;
  s.add(16)
      .add(12, parts_.flat_token_spans->size())
      .add(4, num_ranges);
  add_wide_tables_len(s, parts_);
  return s.value;
}

std::optional<std::uint64_t> PackedRuntimeDwa::exact_wire_len() const {
  if (auto len = dwf8_len()) return len;
  return dwf7_len();
}

std::optional<std::uint64_t> PackedRuntimeDwa::wire_len() const {
  if (parts_.backed.has_value()) return parts_.backed->section_len;
  if (auto len = exact_wire_len()) return len;
  if (parts_.states.size() > kPairSectionMinStates && flat_spans_match(parts_)) {
    SatSum s;
    s.add(16)
        .add(5, parts_.flat_token_spans->size())
        .add(4, parts_.flat_token_ranges_u16->size())
        .add(4)
        .add(2, parts_.geometries.num_lists())
        .add(4, geometry_pair_total(parts_.geometries))
        .add(4)
        .add(6, parts_.weights.size())
        .add(4)
        .add(2, parts_.weight_token_ids.size())
        .add(4)
        .add(7, parts_.label_pool.values.size())
        .add(4)
        .add(4, parts_.label_pool.spans.size())
        .add(4)
        .add(4, parts_.states.size());
    return s.value;
  }
  if (parts_.fast_wire_token_chunks.has_value()) {
    return fast_wire_len(*parts_.fast_wire_token_chunks);
  }
  return std::nullopt;
}

// ---- Token sets used by transitions ------------------------------------------------

std::vector<std::uint32_t> PackedRuntimeDwa::transition_token_set_ids() const {
  const std::size_t weight_count = num_weights();
  std::vector<std::uint8_t> weight_used(weight_count, 0);
  const std::size_t row_count = std::min<std::size_t>(num_rows(), std::size_t{kU32Max} + 1);
  for (std::size_t r = 0; r < row_count; ++r) {
    const std::optional<PackedRuntimeRowLayout> row =
        row_layout_of_row(static_cast<std::uint32_t>(r));
    if (!row.has_value()) continue;
    for (std::uint32_t k = 0; k < row->len; ++k) {
      const std::optional<std::uint32_t> w = weight_id_value(row->weight_start + k);
      if (w.has_value() && *w < weight_count) weight_used[*w] = 1;
    }
  }
  const std::size_t set_count = token_set_count();
  std::vector<std::uint8_t> set_used(set_count, 0);
  for (std::size_t w = 0; w < weight_count; ++w) {
    if (weight_used[w] == 0) continue;
    const std::optional<PackedRuntimeWeight> entry = weight_entry(static_cast<std::uint32_t>(w));
    if (!entry.has_value() || entry->full != 0) continue;
    const std::uint32_t n = geometry_range_count(entry->geometry).value_or(0);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint64_t index = std::uint64_t{entry->token_ids_start} + k;
      if (index > kU32Max) break;
      const std::optional<std::uint32_t> id = weight_token_id(static_cast<std::uint32_t>(index));
      if (id.has_value() && *id < set_count) set_used[*id] = 1;
    }
  }
  std::vector<std::uint32_t> out;
  for (std::size_t id = 0; id < set_count; ++id) {
    if (set_used[id] != 0) out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

// ---- Text -----------------------------------------------------------------------------

std::string PackedRuntimeDwa::debug_string() const {
  static constexpr const char* kStorageNames[] = {"owned_wide", "owned_narrow", "backed_wide",
                                                  "backed_narrow"};
  std::ostringstream out;
  out << "PackedRuntimeDwa storage=" << kStorageNames[static_cast<int>(storage_)]
      << " states=" << num_states() << " rows=" << num_rows() << " weights=" << num_weights()
      << " token_sets=" << token_set_count() << " start=" << start_state() << "\n";
  for (std::size_t s = 0; s < num_states(); ++s) {
    const auto entry = state_entry(static_cast<StateId>(s));
    out << "  " << s << ": row=" << (entry ? std::to_string(entry->row) : "?") << " final=";
    if (!entry || entry->final_weight == kNoFinalWeight) {
      out << "-";
    } else {
      out << entry->final_weight;
    }
    out << " {";
    if (const auto row = row_layout(static_cast<StateId>(s))) {
      for (std::uint32_t k = 0; k < row->len; ++k) {
        const auto label = label_value(row->label_start + k);
        const auto t = transition_at(*row, k);
        out << (k == 0 ? "" : "; ") << (label ? std::to_string(*label) : "?") << "->";
        if (t) {
          out << t->target << " w" << t->weight_id;
        } else {
          out << "?";
        }
      }
    }
    out << "}\n";
  }
  return out.str();
}

}  // namespace quorvel::weighted_automata
