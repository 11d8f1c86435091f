// Runtime section emitter: layout choice (see runtime_section_emitter.hpp).
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"

#include <algorithm>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/dwf3_layout.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

namespace {
// Below these sizes the narrow and chunked layouts are small enough to
// decode at load; the direct image pays off only above them.
constexpr std::size_t kDirectMinStates = 20000;
constexpr std::size_t kDirectMinRanges = 0x40000;

// Count, largest start and largest length of a span list (0 when empty).
struct SpanExtent {
  std::uint64_t count = 0;
  std::uint32_t start_max = 0;
  std::uint32_t len_max = 0;
};
SpanExtent span_extent(std::span<const PackedRuntimeSpan> spans) {
  SpanExtent e;
  e.count = spans.size();
  for (const PackedRuntimeSpan& s : spans) {
    e.start_max = std::max(e.start_max, s.start);
    e.len_max = std::max(e.len_max, s.len);
  }
  return e;
}

std::uint32_t max_of(std::span<const std::uint32_t> values) {
  std::uint32_t m = 0;
  for (const std::uint32_t v : values) m = std::max(m, v);
  return m;
}

// The layout profile line: the sizes and value ranges of the owned wide
// lists, which decide whether the narrow layouts could hold them. A narrow
// or backed automaton reports its owned lists (often empty), not its
// narrow or backed tables.
void print_layout_profile(const PackedRuntimeDwa& dwa) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  std::uint64_t token_ranges = 0;
  std::uint32_t token_max = 0;
  const auto add_ranges = [&](std::span<const weight::TokenRange> ranges) {
    token_ranges += ranges.size();
    for (const weight::TokenRange& r : ranges) token_max = std::max(token_max, r.last);
  };
  if (p.materialized_token_sets.has_value()) {
    for (const weight::TokenSet& set : *p.materialized_token_sets) add_ranges(set.ranges());
  } else if (p.flat_token_ranges.has_value()) {
    add_ranges(*p.flat_token_ranges);
  } else {
    for (const PackedRuntimeTokenSetChunk& chunk : p.token_set_chunks) add_ranges(chunk.ranges);
  }
  std::uint64_t geometry_ranges = 0;
  std::uint32_t geometry_max = 0;
  for (std::uint32_t g = 0; g < p.geometries.num_lists(); ++g) {
    const std::span<const weight::TokenRange> list = p.geometries.list(g);
    geometry_ranges += list.size();
    for (const weight::TokenRange& r : list) geometry_max = std::max({geometry_max, r.first, r.last});
  }
  Label label_min = 0;
  Label label_max = 0;
  if (!p.label_pool.values.empty()) {
    const auto [lo, hi] = std::minmax_element(p.label_pool.values.begin(), p.label_pool.values.end());
    label_min = *lo;
    label_max = *hi;
  }
  const SpanExtent label_spans = span_extent(p.label_pool.spans);
  const SpanExtent target_spans = span_extent(p.target_pool.spans);
  const SpanExtent weight_spans = span_extent(p.weight_id_pool.spans);
  std::uint32_t row_field_max = 0;
  for (const PackedRuntimeRow& r : p.rows) {
    row_field_max = std::max({row_field_max, r.labels, r.targets, r.weights});
  }
  std::uint32_t state_row_max = 0;
  std::uint32_t state_final_max = 0;
  for (const PackedRuntimeState& s : p.states) {
    state_row_max = std::max(state_row_max, s.row);
    if (s.final_weight != kNoFinalWeight) state_final_max = std::max(state_final_max, s.final_weight);
  }
  base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_layout")
      .kv("token_sets", dwa.token_set_count())
      .kv("token_ranges", token_ranges)
      .kv("token_max", token_max)
      .kv("geometries", p.geometries.num_lists())
      .kv("geometry_ranges", geometry_ranges)
      .kv("geometry_max", geometry_max)
      .kv("weights", p.weights.size())
      .kv("weight_token_ids", p.weight_token_ids.size())
      .kv("weight_token_id_max", max_of(p.weight_token_ids))
      .kv("label_values", p.label_pool.values.size())
      .kv("label_min", label_min)
      .kv("label_max", label_max)
      .kv("label_spans", label_spans.count)
      .kv("label_span_start_max", label_spans.start_max)
      .kv("label_span_len_max", label_spans.len_max)
      .kv("target_values", p.target_pool.values.size())
      .kv("target_max", max_of(p.target_pool.values))
      .kv("target_spans", target_spans.count)
      .kv("target_span_start_max", target_spans.start_max)
      .kv("target_span_len_max", target_spans.len_max)
      .kv("weight_values", p.weight_id_pool.values.size())
      .kv("weight_value_max", max_of(p.weight_id_pool.values))
      .kv("weight_spans", weight_spans.count)
      .kv("weight_span_start_max", weight_spans.start_max)
      .kv("weight_span_len_max", weight_spans.len_max)
      .kv("rows", p.rows.size())
      .kv("row_field_max", row_field_max)
      .kv("states", p.states.size())
      .kv("state_row_max", state_row_max)
      .kv("state_final_max", state_final_max)
      .emit();
}

}  // namespace

RuntimeSectionLayout runtime_section_layout_of(std::span<const std::uint8_t> section) {
  if (section.size() < 4 || section[0] != 'D' || section[1] != 'W' || section[2] != 'F' ||
      section[3] < '1' || section[3] > '8') {
    return RuntimeSectionLayout::kOther;
  }
  return static_cast<RuntimeSectionLayout>(section[3] - '1');
}

std::vector<std::uint8_t> packed_runtime_dwa_layout(const PackedRuntimeDwa& dwa) {
  if (base::switches::read_now::profile_dwa_layout()) print_layout_profile(dwa);
  const PackedRuntimeDwaParts& p = dwa.parts();
  std::vector<std::uint8_t> out;
  if (p.backed.has_value() && !p.owned_narrow.has_value()) {
    const std::span<const std::uint8_t> section = p.backed->section();
    out.assign(section.begin(), section.end());
    return out;
  }
  if (const auto len = dwa.narrow_section_len(); len.has_value()) {
    out.resize(static_cast<std::size_t>(*len));
    if (write_dwf8_section(dwa, out)) return out;
    out.clear();
    packed_runtime_dwa_fast_wire_emit(dwa, out);
    return out;
  }
  if (!p.backed.has_value() && p.flat_token_ranges_u16.has_value() && p.flat_token_spans.has_value() &&
      (p.states.size() >= kDirectMinStates || p.flat_token_ranges_u16->size() >= kDirectMinRanges)) {
    if (!append_dwf7_section(dwa, out).first) packed_runtime_dwa_fast_wire_emit(dwa, out);
    return out;
  }
  // The narrow DWF5 / DWF6 writer would be offered the section here.
  if (auto dwf3 = write_dwf3_section(dwa); dwf3.has_value()) return std::move(*dwf3);
  packed_runtime_dwa_fast_wire_emit(dwa, out);
  return out;
}

}  // namespace quorvel::weighted_automata
