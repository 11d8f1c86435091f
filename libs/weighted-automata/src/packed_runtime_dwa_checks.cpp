// Consistency check of PackedRuntimeDwa parts read from saved bytes.
//
// The checks run table by table in declaration order; each names what broke
// in a fixed text. Owned tables are checked value by value (one linear pass
// each), backed storage region by region: the lookups over a buffer compare
// the indices they read with their counts anyway, so scanning the buffer
// whole at load would only add load time.
#include <cstring>

#include "packed_runtime_dwa_checks_internal.hpp"

namespace quorvel::weighted_automata::internal {

using base::SerializationError;
using weight::TokenRange;

namespace {

std::uint16_t ld16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t ld32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Ascending and disjoint, each range with first <= last.
bool sorted_disjoint(std::span<const TokenRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 && ranges[i].first <= ranges[i - 1].last) return false;
  }
  return true;
}

// A view whose decoded ranges must be ascending and disjoint.
bool view_sorted_disjoint(const TokenSetView& view) {
  bool ok = true;
  bool first = true;
  std::uint32_t previous_last = 0;
  const bool decoded = view.for_each_range([&](std::uint32_t lo, std::uint32_t hi) {
    if (lo > hi || (!first && lo <= previous_last)) ok = false;
    first = false;
    previous_last = hi;
  });
  return decoded && ok;
}

// [start, start + count * width) inside [0, limit).
bool region_fits(std::size_t start, std::size_t count, std::size_t width, std::size_t limit) {
  std::size_t bytes = 0;
  std::size_t end = 0;
  if (__builtin_mul_overflow(count, width, &bytes) || __builtin_add_overflow(start, bytes, &end)) {
    return false;
  }
  return end <= limit;
}

template <typename T>
bool spans_fit(const PackedRuntimeSeqPool<T>& pool) {
  for (const PackedRuntimeSpan& s : pool.spans) {
    if (std::uint64_t{s.start} + s.len > pool.values.size()) return false;
  }
  return true;
}

std::size_t owned_token_set_count(const PackedRuntimeDwaParts& p) {
  if (p.owned_narrow.has_value()) return p.owned_narrow->token_spans.size();
  if (p.backed.has_value()) return p.backed->token_set_count;
  if (p.materialized_token_sets.has_value()) return p.materialized_token_sets->size();
  if (p.flat_token_spans.has_value()) return p.flat_token_spans->size();
  return p.token_set_locations.size();
}

std::size_t storage_state_count(const PackedRuntimeDwaParts& p) {
  if (p.owned_narrow.has_value()) return p.owned_narrow->num_states();
  if (p.backed.has_value()) return p.backed->state_count;
  return p.states.size();
}

base::Result<void> check_wide_tables(const PackedRuntimeDwaParts& p, std::size_t token_sets) {
  const FlatListTable<TokenRange>& geometries = p.geometries;
  for (std::size_t g = 0; g < geometries.num_lists(); ++g) {
    if (!sorted_disjoint(geometries.list(static_cast<std::uint32_t>(g)))) {
      return SerializationError("packed runtime DWA weight geometry is not sorted and disjoint");
    }
  }
  if (!spans_fit(p.label_pool) || !spans_fit(p.target_pool) || !spans_fit(p.weight_id_pool)) {
    return SerializationError("packed runtime DWA span lies outside its pool");
  }
  for (const PackedRuntimeSpan& s : p.label_pool.spans) {
    for (std::uint32_t i = 1; i < s.len; ++i) {
      if (p.label_pool.values[s.start + i - 1] >= p.label_pool.values[s.start + i]) {
        return SerializationError("packed runtime DWA transition labels are not strictly increasing");
      }
    }
  }
  for (const PackedRuntimeRow& r : p.rows) {
    if (r.labels >= p.label_pool.spans.size() || r.targets >= p.target_pool.spans.size() ||
        r.weights >= p.weight_id_pool.spans.size()) {
      return SerializationError("packed runtime DWA row names a span outside its pool");
    }
  }
  for (const PackedRuntimeState& s : p.states) {
    if (s.row >= p.rows.size()) {
      return SerializationError("packed runtime DWA state names a row outside the row table");
    }
    if (s.final_weight != kNoFinalWeight && s.final_weight >= p.weights.size()) {
      return SerializationError(
          "packed runtime DWA state names a final weight outside the weight table");
    }
  }
  for (const std::uint32_t target : p.target_pool.values) {
    if (target >= p.states.size()) {
      return SerializationError("packed runtime DWA transition target outside the automaton");
    }
  }
  for (const std::uint32_t w : p.weight_id_pool.values) {
    if (w >= p.weights.size()) {
      return SerializationError(
          "packed runtime DWA transition names a weight outside the weight table");
    }
  }
  for (const PackedRuntimeWeight& w : p.weights) {
    if (w.full > 1) return SerializationError("packed runtime DWA weight flag is neither 0 nor 1");
    if (w.full != 0) continue;
    if (w.geometry >= geometries.num_lists()) {
      return SerializationError(
          "packed runtime DWA weight names a geometry outside the geometry table");
    }
    if (std::uint64_t{w.token_ids_start} + geometries.list(w.geometry).size() >
        p.weight_token_ids.size()) {
      return SerializationError("packed runtime DWA weight token ids lie outside their table");
    }
  }
  for (const std::uint32_t id : p.weight_token_ids) {
    if (id >= token_sets) {
      return SerializationError("packed runtime DWA weight token id names no token set");
    }
  }
  return {};
}

template <typename Range>
base::Result<void> check_flat_spans(std::span<const PackedRuntimeTokenSetSpan> spans,
                                    std::span<const Range> ranges) {
  for (const PackedRuntimeTokenSetSpan& s : spans) {
    if (std::uint64_t{s.start} + s.len > ranges.size()) {
      return SerializationError("packed runtime DWA token-set span lies outside its range table");
    }
    for (std::uint32_t i = 0; i < s.len; ++i) {
      const Range& r = ranges[s.start + i];
      if (r.first > r.last || (i > 0 && r.first <= ranges[s.start + i - 1].last)) {
        return SerializationError("packed runtime DWA token-set ranges are not sorted and disjoint");
      }
    }
  }
  return {};
}

// PackedRange16 with the field names of TokenRange, for check_flat_spans.
struct Range16View {
  std::uint32_t first;
  std::uint32_t last;
};

base::Result<void> check_owned_token_tables(const PackedRuntimeDwaParts& p) {
  if (p.materialized_token_sets.has_value() &&
      (!p.materialized_token_word_spans.has_value() ||
       p.materialized_token_word_spans->size() != p.materialized_token_sets->size())) {
    return SerializationError(
        "packed runtime DWA materialized token sets and word spans differ in count");
  }
  if (p.flat_token_spans.has_value() && !p.flat_token_ranges.has_value() &&
      !p.flat_token_ranges_u16.has_value()) {
    return SerializationError("packed runtime DWA token-set spans have no range table");
  }
  if (p.flat_token_spans.has_value() && p.flat_token_ranges.has_value()) {
    QUORVEL_TRY_VOID(check_flat_spans<TokenRange>(*p.flat_token_spans, *p.flat_token_ranges));
  }
  if (p.flat_token_spans.has_value() && p.flat_token_ranges_u16.has_value()) {
    std::vector<Range16View> widened;
    widened.reserve(p.flat_token_ranges_u16->size());
    for (const PackedRange16& r : *p.flat_token_ranges_u16) widened.push_back({r.lo, r.hi});
    QUORVEL_TRY_VOID(check_flat_spans<Range16View>(*p.flat_token_spans, widened));
  }
  for (const PackedRuntimeTokenSetChunk& chunk : p.token_set_chunks) {
    QUORVEL_TRY_VOID(check_flat_spans<TokenRange>(chunk.spans, chunk.ranges));
  }
  for (const PackedRuntimeTokenSetLocation& l : p.token_set_locations) {
    if (l.chunk >= p.token_set_chunks.size() || l.local >= p.token_set_chunks[l.chunk].spans.size()) {
      return SerializationError("packed runtime DWA token-set location names no chunk span");
    }
  }
  return {};
}

base::Result<void> check_owned_narrow(const PackedRuntimeDwaParts& p) {
  const OwnedNarrowPackedRuntimeDwa& n = *p.owned_narrow;
  if (n.transitions.size() % OwnedNarrowPackedRuntimeDwa::kTransitionBytes != 0 ||
      n.states.size() % OwnedNarrowPackedRuntimeDwa::kStateBytes != 0 ||
      n.weights.size() % OwnedNarrowPackedRuntimeDwa::kWeightBytes != 0) {
    return SerializationError("packed runtime DWA narrow table is not a whole number of entries");
  }
  const std::size_t num_transitions = n.num_transitions();
  const std::size_t num_states = n.num_states();
  const std::size_t num_weights = n.num_weights();
  for (const std::uint32_t w : n.spans) {
    const std::size_t start = w >> 10;
    const std::size_t len = w & 0x3FFu;
    if (start + len > num_transitions) {
      return SerializationError("packed runtime DWA narrow row span lies outside the transitions");
    }
    for (std::size_t i = 1; i < len; ++i) {
      if (ld16(n.transitions.data() + (start + i - 1) * 7) >=
          ld16(n.transitions.data() + (start + i) * 7)) {
        return SerializationError("packed runtime DWA transition labels are not strictly increasing");
      }
    }
  }
  for (std::size_t t = 0; t < num_transitions; ++t) {
    const std::uint8_t* e = n.transitions.data() + t * 7;
    const std::uint32_t target = e[2] | (e[3] << 8) | (std::uint32_t{e[4]} << 16);
    if (target >= num_states) {
      return SerializationError("packed runtime DWA transition target outside the automaton");
    }
    if (ld16(e + 5) >= num_weights) {
      return SerializationError(
          "packed runtime DWA transition names a weight outside the weight table");
    }
  }
  for (std::size_t s = 0; s < num_states; ++s) {
    const std::uint8_t* e = n.states.data() + s * 4;
    if (ld16(e) >= n.spans.size()) {
      return SerializationError("packed runtime DWA state names a row outside the row table");
    }
    const std::uint16_t final_plus_one = ld16(e + 2);
    if (final_plus_one != 0 && std::size_t{final_plus_one} - 1 >= num_weights) {
      return SerializationError(
          "packed runtime DWA state names a final weight outside the weight table");
    }
  }
  for (std::size_t w = 0; w < num_weights; ++w) {
    const std::uint8_t* e = n.weights.data() + w * 6;
    if (e[5] > 1) return SerializationError("packed runtime DWA weight flag is neither 0 nor 1");
    if (e[5] != 0) continue;
    const std::uint32_t geometry = ld16(e);
    if (geometry >= p.geometries.num_lists()) {
      return SerializationError(
          "packed runtime DWA weight names a geometry outside the geometry table");
    }
    const std::uint32_t base = e[2] | (e[3] << 8) | (std::uint32_t{e[4]} << 16);
    if (std::uint64_t{base} + p.geometries.list(geometry).size() > n.weight_token_ids.size()) {
      return SerializationError("packed runtime DWA weight token ids lie outside their table");
    }
  }
  for (const std::uint16_t id : n.weight_token_ids) {
    if (id >= n.token_spans.size()) {
      return SerializationError("packed runtime DWA weight token id names no token set");
    }
  }
  // Token sets: elements from each set's start to the next set's start.
  for (std::size_t id = 0; id < n.token_spans.size(); ++id) {
    const PackedRuntimeTokenSetSpan span = n.token_spans[id];
    const std::size_t begin = span.start >> 1;
    const std::size_t end =
        id + 1 < n.token_spans.size() ? (n.token_spans[id + 1].start >> 1) : n.token_ranges.size();
    if (begin > end || end > n.token_ranges.size()) {
      return SerializationError("packed runtime DWA narrow token set does not match its span");
    }
    const auto elements = std::span<const std::uint16_t>(n.token_ranges).subspan(begin, end - begin);
    const auto sid = static_cast<std::uint32_t>(id);
    if ((span.start & 1u) != 0) {
      if (elements.size() != std::size_t{span.len} * 2) {
        return SerializationError("packed runtime DWA narrow token set does not match its span");
      }
      const TokenSetView view = TokenSetView::of_u16_pairs(
          sid, span.word_spans,
          std::span<const PackedRange16>(reinterpret_cast<const PackedRange16*>(elements.data()),
                                         span.len));
      if (!view_sorted_disjoint(view)) {
        return SerializationError("packed runtime DWA token-set ranges are not sorted and disjoint");
      }
      continue;
    }
    if (elements.size() != span.len || id >= n.token_range_overflow_starts.size()) {
      return SerializationError("packed runtime DWA narrow token set does not match its span");
    }
    const std::size_t obegin = n.token_range_overflow_starts[id];
    const std::size_t oend = id + 1 < n.token_range_overflow_starts.size()
                                 ? n.token_range_overflow_starts[id + 1]
                                 : n.token_range_overflows.size();
    if (obegin > oend || oend > n.token_range_overflows.size()) {
      return SerializationError(
          "packed runtime DWA compact token set does not match its overflow widths");
    }
    std::size_t num_overflow_codes = 0;
    for (const std::uint16_t code : elements) {
      if (code >= kCompactOverflowCode) ++num_overflow_codes;
    }
    if (num_overflow_codes != oend - obegin) {
      return SerializationError(
          "packed runtime DWA compact token set does not match its overflow widths");
    }
    const TokenSetView view = TokenSetView::of_compact_codes(
        sid, span.word_spans, elements,
        std::span<const std::uint16_t>(n.token_range_overflows).subspan(obegin, oend - obegin));
    if (!view_sorted_disjoint(view)) {
      return SerializationError("packed runtime DWA token-set ranges are not sorted and disjoint");
    }
  }
  return {};
}

base::Result<void> check_backed(const BackedPackedRuntimeDwa& b) {
  if (b.backing == nullptr || !region_fits(b.section_start, b.section_len, 1, b.backing->size())) {
    return SerializationError("packed runtime DWA section lies outside its buffer");
  }
  const std::size_t len = b.section_len;
  const std::uint8_t* section = b.backing->data() + b.section_start;
  bool fits = true;
  const auto need = [&](std::size_t start, std::size_t count, std::size_t width) {
    fits = fits && region_fits(start, count, width, len);
  };
  if (b.narrow) {
    const std::size_t e = b.label_dedup ? 0 : 2;
    const std::size_t entry = b.split_target_weight ? e + 5 : (b.label_dedup ? 4 : 6);
    const std::size_t label_stride = b.label_dedup ? 2 : entry;
    need(b.states_start, b.state_count, 4);
    need(b.weights_start, b.weight_count, 6);
    need(b.weight_token_ids_start, b.weight_token_id_count, 2);
    need(b.label_values_start, b.label_value_count, label_stride);
    need(b.label_spans_start, b.label_span_count, 4);
    if (b.label_dedup) need(b.rows_start, b.row_count, 2);
    need(b.target_spans_start, b.target_span_count, 4);
    need(b.weight_spans_start, b.weight_span_count, 4);
    need(b.target_values_start, b.target_value_count, entry);
    need(b.weight_values_start, b.weight_value_count, entry);
  } else {
    need(b.states_start, b.state_count, 8);
    need(b.weights_start, b.weight_count, 12);
    need(b.weight_token_ids_start, b.weight_token_id_count, 4);
    need(b.label_values_start, b.label_value_count, 4);
    need(b.label_spans_start, b.label_span_count, 8);
    need(b.target_values_start, b.target_value_count, 4);
    need(b.target_spans_start, b.target_span_count, 8);
    need(b.weight_values_start, b.weight_value_count, 4);
    need(b.weight_spans_start, b.weight_span_count, 8);
    need(b.rows_start, b.row_count, 12);
  }
  // Token-set tables.
  fits = fits && b.token_body_start <= b.token_body_end && b.token_body_end <= len;
  if (b.direct_token_spans) {
    need(b.token_locations_start, b.token_set_count, 12);
  } else if (b.narrow) {
    need(b.token_locations_start, b.token_set_count, 3);
    need(b.token_word_spans_start, b.token_set_count, 2);
    if (b.compact_token_ranges) {
      need(b.compact_overflow_locations_start, b.token_set_count, 3);
      need(b.compact_overflow_values_start, b.compact_overflow_count, 2);
    }
  } else {
    need(b.token_locations_start, b.token_set_count, 4);
    need(b.token_word_spans_start, b.token_set_count, 4);
  }
  fits = fits && b.chunk_starts.size() == b.chunk_lens.size();
  for (std::size_t c = 0; fits && c < b.chunk_starts.size(); ++c) {
    need(b.chunk_starts[c], b.chunk_lens[c], 1);
  }
  if (!fits) return SerializationError("packed runtime DWA table lies outside its section");

  // Geometries: binary-searched by the lookups, so their order matters.
  if (b.narrow) {
    for (const PackedRuntimeSpan& s : b.narrow_geometry_spans) {
      if (std::uint64_t{s.start} + s.len > b.narrow_geometry_pairs.size()) {
        return SerializationError("packed runtime DWA table lies outside its section");
      }
      for (std::uint32_t i = 0; i < s.len; ++i) {
        const PackedRange16 r = b.narrow_geometry_pairs[s.start + i];
        if (r.lo > r.hi || (i > 0 && r.lo <= b.narrow_geometry_pairs[s.start + i - 1].hi)) {
          return SerializationError("packed runtime DWA weight geometry is not sorted and disjoint");
        }
      }
    }
  } else {
    for (const std::uint32_t offset : b.geometry_offsets) {
      if (!region_fits(offset, 1, 4, len) ||
          !region_fits(std::size_t{offset} + 4, ld32(section + offset), 8, len)) {
        return SerializationError("packed runtime DWA table lies outside its section");
      }
      const std::uint32_t count = ld32(section + offset);
      std::uint32_t previous_last = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* pair = section + offset + 4 + std::size_t{i} * 8;
        const std::uint32_t lo = ld32(pair);
        const std::uint32_t hi = ld32(pair + 4);
        if (lo > hi || (i > 0 && lo <= previous_last)) {
          return SerializationError("packed runtime DWA weight geometry is not sorted and disjoint");
        }
        previous_last = hi;
      }
    }
  }
  return {};
}

}  // namespace

base::Result<void> check_packed_runtime_parts(const PackedRuntimeDwaParts& parts) {
  if (parts.backed.has_value()) QUORVEL_TRY_VOID(check_backed(*parts.backed));
  const std::size_t token_sets = owned_token_set_count(parts);
  QUORVEL_TRY_VOID(check_owned_token_tables(parts));
  if (parts.owned_narrow.has_value()) QUORVEL_TRY_VOID(check_owned_narrow(parts));
  QUORVEL_TRY_VOID(check_wide_tables(parts, token_sets));
  const std::size_t states = storage_state_count(parts);
  if (states > 0 && parts.start_state >= states) {
    return SerializationError("packed runtime DWA start state outside the automaton");
  }
  return {};
}

}  // namespace quorvel::weighted_automata::internal
