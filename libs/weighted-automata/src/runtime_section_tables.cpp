// Shared region cursor, wide tables and load-time content checks of the
// runtime DWA sections (see runtime_section_tables_internal.hpp).
#include <algorithm>
#include <limits>

#include "quorvel/weighted_automata/dwa_varint_format.hpp"
#include "runtime_section_tables_internal.hpp"

namespace quorvel::weighted_automata::internal {

using base::SerializationError;

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void put32(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_u32(out.data() + at, static_cast<std::uint32_t>(v));
}

template <typename T>
void put_bytes(std::vector<std::uint8_t>& out, std::span<const T> items) {
  if (items.empty()) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(items.data());
  out.insert(out.end(), p, p + items.size_bytes());
}
}  // namespace

std::string section_message(std::string_view family, std::string_view text) {
  std::string m;
  m.reserve(family.size() + 1 + text.size());
  m.append(family).append(" ").append(text);
  return m;
}

std::optional<TokenChunkWalk> walk_token_chunk(std::span<const std::uint8_t> chunk,
                                               std::vector<std::uint32_t>* set_offsets) {
  std::size_t cursor = 0;
  const auto sets = read_packed_dwa_varint_u32(chunk, cursor);
  if (!sets.has_value()) return std::nullopt;
  TokenChunkWalk walk{*sets, 0};
  for (std::uint32_t i = 0; i < *sets; ++i) {
    if (set_offsets != nullptr) {
      if (cursor > kU32Max) return std::nullopt;
      set_offsets->push_back(static_cast<std::uint32_t>(cursor));
    }
    const auto ranges = read_packed_dwa_varint_u32(chunk, cursor);
    if (!ranges.has_value()) return std::nullopt;
    for (std::uint32_t k = 0; k < *ranges; ++k) {
      if (!read_packed_dwa_varint_u64(chunk, cursor).has_value() ||
          !read_packed_dwa_varint_u32(chunk, cursor).has_value()) {
        return std::nullopt;
      }
    }
    walk.ranges += *ranges;
  }
  if (cursor != chunk.size()) return std::nullopt;
  return walk;
}

base::Result<std::size_t> SectionCursor::take(std::string_view region, std::uint64_t count,
                                              std::uint64_t width) {
  std::uint64_t bytes = 0;
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(count, width, &bytes) || __builtin_add_overflow(pos, bytes, &end)) {
    return SerializationError("overflowing " + std::string(family) + " " + std::string(region) +
                              " range");
  }
  if (end > section.size()) {
    return SerializationError("truncated " + std::string(family) + " " + std::string(region));
  }
  const std::size_t start = pos;
  pos = static_cast<std::size_t>(end);
  return start;
}

base::Result<std::uint16_t> SectionCursor::u16() {
  if (section.size() - std::min(pos, section.size()) < 2) {
    return SerializationError("truncated " + std::string(family) + " u16");
  }
  const std::uint16_t v = load_u16(section.data() + pos);
  pos += 2;
  return v;
}

base::Result<std::uint32_t> SectionCursor::u24() {
  if (section.size() - std::min(pos, section.size()) < 3) {
    return SerializationError("truncated " + std::string(family) + " u24");
  }
  const std::uint32_t v = load_u24(section.data() + pos);
  pos += 3;
  return v;
}

base::Result<std::uint32_t> SectionCursor::u32() {
  if (section.size() - std::min(pos, section.size()) < 4) {
    return SerializationError("truncated " + std::string(family) + " u32");
  }
  const std::uint32_t v = load_u32(section.data() + pos);
  pos += 4;
  return v;
}

base::Result<void> SectionCursor::counted(std::string_view region, std::uint64_t width,
                                          std::size_t& start, std::size_t& count) {
  const std::uint32_t n = QUORVEL_TRY(u32());
  start = QUORVEL_TRY(take(region, n, width));
  count = n;
  return {};
}

base::Result<void> parse_wide_tables(SectionCursor& c, BackedPackedRuntimeDwa& b) {
  const std::uint32_t geometries = QUORVEL_TRY(c.u32());
  // Each geometry takes at least its 4-byte count, so the section bounds
  // what a count read from it may reserve.
  b.geometry_offsets.reserve(std::min<std::size_t>(geometries, (c.section.size() - c.pos) / 4));
  for (std::uint32_t g = 0; g < geometries; ++g) {
    if (c.pos > kU32Max) {
      return SerializationError(section_message(c.family, "geometry offset exceeds u32"));
    }
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(c.pos));
    const std::uint32_t ranges = QUORVEL_TRY(c.u32());
    QUORVEL_TRY(c.take("geometry ranges", ranges, 8));
  }
  QUORVEL_TRY_VOID(c.counted("weights", 12, b.weights_start, b.weight_count));
  QUORVEL_TRY_VOID(c.counted("weight token ids", 4, b.weight_token_ids_start, b.weight_token_id_count));
  QUORVEL_TRY_VOID(c.counted("label values", 4, b.label_values_start, b.label_value_count));
  QUORVEL_TRY_VOID(c.counted("label spans", 8, b.label_spans_start, b.label_span_count));
  QUORVEL_TRY_VOID(c.counted("target values", 4, b.target_values_start, b.target_value_count));
  QUORVEL_TRY_VOID(c.counted("target spans", 8, b.target_spans_start, b.target_span_count));
  QUORVEL_TRY_VOID(c.counted("weight-id values", 4, b.weight_values_start, b.weight_value_count));
  QUORVEL_TRY_VOID(c.counted("weight-id spans", 8, b.weight_spans_start, b.weight_span_count));
  if (b.label_span_count != b.target_span_count || b.label_span_count != b.weight_span_count) {
    return SerializationError(section_message(c.family, "row-pool span counts do not match"));
  }
  QUORVEL_TRY_VOID(c.counted("rows", 12, b.rows_start, b.row_count));
  QUORVEL_TRY_VOID(c.counted("states", 8, b.states_start, b.state_count));
  return {};
}

bool wide_tables_fit_u32(const PackedRuntimeDwaParts& p) {
  return p.geometries.num_lists() <= kU32Max && p.weights.size() <= kU32Max &&
         p.weight_token_ids.size() <= kU32Max && p.label_pool.values.size() <= kU32Max &&
         p.label_pool.spans.size() <= kU32Max && p.target_pool.values.size() <= kU32Max &&
         p.target_pool.spans.size() <= kU32Max && p.weight_id_pool.values.size() <= kU32Max &&
         p.weight_id_pool.spans.size() <= kU32Max && p.rows.size() <= kU32Max &&
         p.states.size() <= kU32Max;
}

void append_wide_tables(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p) {
  append_wide_geometry_weights(out, p);
  append_wide_pools(out, p);
  append_wide_rows_states(out, p);
}

void append_wide_geometry_weights(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p) {
  const std::size_t geometries = p.geometries.num_lists();
  put32(out, geometries);
  for (std::size_t g = 0; g < geometries; ++g) {
    const std::span<const weight::TokenRange> list = p.geometries.list(static_cast<std::uint32_t>(g));
    put32(out, list.size());
    for (const weight::TokenRange& r : list) {
      put32(out, r.first);
      put32(out, r.last);
    }
  }
  put32(out, p.weights.size());
  put_bytes(out, std::span<const PackedRuntimeWeight>(p.weights));
  put32(out, p.weight_token_ids.size());
  put_bytes(out, std::span<const std::uint32_t>(p.weight_token_ids));
}

void append_wide_pools(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p) {
  put32(out, p.label_pool.values.size());
  put_bytes(out, std::span<const Label>(p.label_pool.values));
  put32(out, p.label_pool.spans.size());
  put_bytes(out, std::span<const PackedRuntimeSpan>(p.label_pool.spans));
  put32(out, p.target_pool.values.size());
  put_bytes(out, std::span<const std::uint32_t>(p.target_pool.values));
  put32(out, p.target_pool.spans.size());
  put_bytes(out, std::span<const PackedRuntimeSpan>(p.target_pool.spans));
  put32(out, p.weight_id_pool.values.size());
  put_bytes(out, std::span<const std::uint32_t>(p.weight_id_pool.values));
  put32(out, p.weight_id_pool.spans.size());
  put_bytes(out, std::span<const PackedRuntimeSpan>(p.weight_id_pool.spans));
}

void append_wide_rows_states(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p) {
  put32(out, p.rows.size());
  put_bytes(out, std::span<const PackedRuntimeRow>(p.rows));
  put32(out, p.states.size());
  put_bytes(out, std::span<const PackedRuntimeState>(p.states));
}

base::Result<void> check_wide_contents(std::span<const std::uint8_t> section,
                                       const BackedPackedRuntimeDwa& b, std::string_view family) {
  const std::uint8_t* s = section.data();
  const auto fail = [family](std::string_view text) {
    return SerializationError(section_message(family, text));
  };
  const std::size_t geometries = b.geometry_offsets.size();
  for (std::size_t w = 0; w < b.weight_count; ++w) {
    const std::uint8_t* p = s + b.weights_start + w * 12;
    const std::uint32_t geometry = load_u32(p);
    const std::uint32_t base = load_u32(p + 4);
    const std::uint32_t full = load_u32(p + 8);
    if (full > 1) return fail("weight flag is neither 0 nor 1");
    if (full != 0) continue;
    if (geometry >= geometries) return fail("weight names a geometry outside the geometry table");
    const std::uint32_t ranges = load_u32(s + b.geometry_offsets[geometry]);
    if (std::uint64_t{base} + ranges > b.weight_token_id_count) {
      return fail("weight token ids lie outside their table");
    }
  }
  for (std::size_t i = 0; i < b.weight_token_id_count; ++i) {
    if (load_u32(s + b.weight_token_ids_start + i * 4) >= b.token_set_count) {
      return fail("weight token id names no token set");
    }
  }
  const auto spans_fit = [s](std::size_t spans_start, std::size_t span_count,
                             std::size_t value_count) {
    for (std::size_t i = 0; i < span_count; ++i) {
      const std::uint8_t* p = s + spans_start + i * 8;
      if (std::uint64_t{load_u32(p)} + load_u32(p + 4) > value_count) return false;
    }
    return true;
  };
  if (!spans_fit(b.label_spans_start, b.label_span_count, b.label_value_count) ||
      !spans_fit(b.target_spans_start, b.target_span_count, b.target_value_count) ||
      !spans_fit(b.weight_spans_start, b.weight_span_count, b.weight_value_count)) {
    return fail("span lies outside its pool");
  }
  for (std::size_t i = 0; i < b.label_span_count; ++i) {
    const std::uint8_t* p = s + b.label_spans_start + i * 8;
    const std::uint8_t* labels = s + b.label_values_start + std::size_t{load_u32(p)} * 4;
    const std::uint32_t len = load_u32(p + 4);
    for (std::uint32_t k = 1; k < len; ++k) {
      if (label_from_u32(load_u32(labels + (k - 1) * 4)) >= label_from_u32(load_u32(labels + k * 4))) {
        return fail("transition labels are not strictly increasing");
      }
    }
  }
  for (std::size_t r = 0; r < b.row_count; ++r) {
    const std::uint8_t* p = s + b.rows_start + r * 12;
    const std::uint32_t ls = load_u32(p);
    const std::uint32_t ts = load_u32(p + 4);
    const std::uint32_t ws = load_u32(p + 8);
    if (ls >= b.label_span_count || ts >= b.target_span_count || ws >= b.weight_span_count) {
      return fail("row names a span outside its pool");
    }
    const std::uint32_t ll = load_u32(s + b.label_spans_start + std::size_t{ls} * 8 + 4);
    if (ll != load_u32(s + b.target_spans_start + std::size_t{ts} * 8 + 4) ||
        ll != load_u32(s + b.weight_spans_start + std::size_t{ws} * 8 + 4)) {
      return fail("row spans differ in length");
    }
  }
  for (std::size_t i = 0; i < b.target_value_count; ++i) {
    if (load_u32(s + b.target_values_start + i * 4) >= b.state_count) {
      return fail("transition target outside the automaton");
    }
  }
  for (std::size_t i = 0; i < b.weight_value_count; ++i) {
    if (load_u32(s + b.weight_values_start + i * 4) >= b.weight_count) {
      return fail("transition names a weight outside the weight table");
    }
  }
  for (std::size_t i = 0; i < b.state_count; ++i) {
    const std::uint8_t* p = s + b.states_start + i * 8;
    if (load_u32(p) >= b.row_count) return fail("state names a row outside the row table");
    const std::uint32_t final_weight = load_u32(p + 4);
    if (final_weight != kNoFinalWeight && final_weight >= b.weight_count) {
      return fail("state names a final weight outside the weight table");
    }
  }
  return {};
}

}  // namespace quorvel::weighted_automata::internal
