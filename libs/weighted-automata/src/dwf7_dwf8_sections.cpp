// DWF8 / DWF7 writers, their in-place parsers and the backed section loader.
//
// Writers check every field width before writing a byte, so a declined
// automaton leaves the caller's buffer untouched. Parsers first find the
// tables (the layouts' own checks, in their order), then check contents
// table by table in one linear pass each; only the geometry offsets (and
// the narrow geometry pairs, which lookups binary-search) are built.
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"

#include <cstring>
#include <limits>

#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"
#include "quorvel/weighted_automata/packed_writer_support.hpp"
#include "runtime_section_tables_internal.hpp"

namespace quorvel::weighted_automata {

using base::SerializationError;
using internal::load_u16;
using internal::load_u24;
using internal::load_u32;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kU24Max = 0xFFFFFF;

// ---- DWF8 writer ------------------------------------------------------------------

bool dwf8_fits(const PackedRuntimeDwaParts& p) {
  const OwnedNarrowPackedRuntimeDwa& n = *p.owned_narrow;
  if (n.token_spans.size() != n.token_range_overflow_starts.size()) return false;
  if (2 * std::uint64_t{n.token_ranges.size()} > kU32Max || n.token_spans.size() > kU32Max ||
      n.token_range_overflows.size() > kU32Max || p.geometries.num_lists() > kU32Max ||
      n.weight_token_ids.size() > kU32Max || n.spans.size() > kU32Max) {
    return false;
  }
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) {
    if (s.start > kU24Max || s.word_spans > 0xFFFF) return false;
  }
  for (const std::uint32_t v : n.token_range_overflow_starts) {
    if (v > kU24Max) return false;
  }
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    if (list.size() > 0xFFFF) return false;
    for (const weight::TokenRange& r : list) {
      if (r.first > 0xFFFF || r.last > 0xFFFF) return false;
    }
  }
  return n.weights.size() % 6 == 0 && n.transitions.size() % 7 == 0 && n.states.size() % 4 == 0 &&
         n.weights.size() / 6 <= kU32Max && n.transitions.size() / 7 <= kU32Max &&
         n.states.size() / 4 <= kU32Max;
}

// Sequential writer into an exactly sized buffer.
struct SpanWriter {
  std::uint8_t* p;
  void bytes(const void* src, std::size_t len) {
    if (len != 0) std::memcpy(p, src, len);
    p += len;
  }
  void u16(std::uint32_t v) {
    internal::store_u16(p, static_cast<std::uint16_t>(v));
    p += 2;
  }
  void u24(std::uint32_t v) {
    internal::store_u24(p, v);
    p += 3;
  }
  void u32(std::uint64_t v) {
    internal::store_u32(p, static_cast<std::uint32_t>(v));
    p += 4;
  }
};

// ---- DWF8 content checks ------------------------------------------------------------

base::Result<void> check_dwf8_contents(std::span<const std::uint8_t> s,
                                       const BackedPackedRuntimeDwa& b) {
  const std::uint8_t* d = s.data();
  const std::size_t body_len = b.token_body_end - b.token_body_start;
  const std::size_t sets = b.token_set_count;
  for (std::size_t t = 0; t < sets; ++t) {
    const std::uint32_t raw_location = load_u24(d + b.token_locations_start + t * 3);
    const std::size_t begin = raw_location & ~1u;
    const std::size_t end =
        t + 1 < sets ? (load_u24(d + b.token_locations_start + (t + 1) * 3) & ~1u) : body_len;
    const std::size_t obegin = load_u24(d + b.compact_overflow_locations_start + t * 3);
    const std::size_t oend = t + 1 < sets
                                 ? load_u24(d + b.compact_overflow_locations_start + (t + 1) * 3)
                                 : b.compact_overflow_count;
    const std::uint8_t* body = d + b.token_body_start;
    internal::TokenSetChecker checker;
    if ((raw_location & 1u) != 0) {
      if ((end - begin) % 4 != 0 || oend != obegin) {
        return SerializationError("DWF8 token set is not a whole list of pairs");
      }
      for (std::size_t i = begin; i < end; i += 4) checker.add(load_u16(body + i), load_u16(body + i + 2));
    } else {
      std::size_t next_overflow = obegin;
      for (std::size_t i = begin; i < end; i += 2) {
        const std::uint16_t code = load_u16(body + i);
        const std::uint32_t lo = code & 0x1FFFu;
        std::uint32_t width = static_cast<std::uint32_t>(code) >> 13;
        if (code >= kCompactOverflowCode) {
          if (next_overflow == oend) {
            return SerializationError("DWF8 compact token set lacks an overflow width");
          }
          width = load_u16(d + b.compact_overflow_values_start + next_overflow * 2);
          ++next_overflow;
        }
        checker.add(lo, lo + width);
      }
      if (next_overflow != oend) {
        return SerializationError("DWF8 compact token set has unused overflow widths");
      }
    }
    if (!checker.ordered()) {
      return SerializationError("DWF8 token set ranges are not sorted and disjoint");
    }
    if (checker.word_spans() != load_u16(d + b.token_word_spans_start + t * 2)) {
      return SerializationError("DWF8 token set word spans do not match its ranges");
    }
  }
  const std::size_t geometries = b.narrow_geometry_spans.size();
  for (std::size_t w = 0; w < b.weight_count; ++w) {
    const std::uint8_t* p = d + b.weights_start + w * 6;
    const std::uint32_t geometry = load_u16(p);
    const std::uint32_t base = load_u24(p + 2);
    const std::uint32_t full = p[5];
    if (full > 1) return SerializationError("DWF4 weight flag is neither 0 nor 1");
    if (full != 0) continue;
    if (geometry >= geometries) {
      return SerializationError("DWF4 weight names a geometry outside the geometry table");
    }
    if (std::uint64_t{base} + b.narrow_geometry_spans[geometry].len > b.weight_token_id_count) {
      return SerializationError("DWF4 weight token ids lie outside their table");
    }
  }
  for (std::size_t i = 0; i < b.weight_token_id_count; ++i) {
    if (load_u16(d + b.weight_token_ids_start + i * 2) >= sets) {
      return SerializationError("DWF4 weight token id names no token set");
    }
  }
  for (std::size_t r = 0; r < b.row_count; ++r) {
    const std::uint32_t word = load_u32(d + b.label_spans_start + r * 4);
    const std::uint32_t start = word >> 10;
    const std::uint32_t len = word & 0x3FFu;
    if (std::uint64_t{start} + len > b.label_value_count) {
      return SerializationError("DWF4 span lies outside its pool");
    }
    const std::uint8_t* e = d + b.label_values_start + std::size_t{start} * 7;
    for (std::uint32_t k = 1; k < len; ++k) {
      if (load_u16(e + (k - 1) * 7) >= load_u16(e + k * 7)) {
        return SerializationError("DWF4 transition labels are not strictly increasing");
      }
    }
  }
  for (std::size_t x = 0; x < b.label_value_count; ++x) {
    const std::uint8_t* e = d + b.label_values_start + x * 7;
    if (load_u24(e + 2) >= b.state_count) {
      return SerializationError("DWF4 transition target outside the automaton");
    }
    if (load_u16(e + 5) >= b.weight_count) {
      return SerializationError("DWF4 transition names a weight outside the weight table");
    }
  }
  for (std::size_t q = 0; q < b.state_count; ++q) {
    const std::uint8_t* p = d + b.states_start + q * 4;
    if (load_u16(p) >= b.row_count) {
      return SerializationError("DWF4 state names a row outside the row table");
    }
    const std::uint32_t final_plus_one = load_u16(p + 2);
    if (final_plus_one != 0 && final_plus_one - 1 >= b.weight_count) {
      return SerializationError("DWF4 state names a final weight outside the weight table");
    }
  }
  return {};
}

// ---- DWF7 content checks ------------------------------------------------------------

base::Result<void> check_dwf7_token_sets(std::span<const std::uint8_t> s,
                                         const BackedPackedRuntimeDwa& b) {
  const std::uint8_t* d = s.data();
  for (std::size_t t = 0; t < b.token_set_count; ++t) {
    const std::uint8_t* entry = d + b.token_locations_start + t * 12;
    const std::size_t start = load_u32(entry);
    const std::size_t count = load_u32(entry + 4);
    internal::TokenSetChecker checker;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* pair = d + b.token_body_start + (start + i) * 4;
      checker.add(load_u16(pair), load_u16(pair + 2));
    }
    if (!checker.ordered()) {
      return SerializationError("DWF7 token set ranges are not sorted and disjoint");
    }
    if (checker.word_spans() != load_u32(entry + 8)) {
      return SerializationError("DWF7 token set word spans do not match its ranges");
    }
  }
  return {};
}

}  // namespace

bool write_dwf8_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  if (!p.owned_narrow.has_value()) return false;
  const std::optional<std::uint64_t> len = dwa.narrow_section_len();
  if (!len.has_value() || *len != buffer.size() || !dwf8_fits(p)) return false;
  const OwnedNarrowPackedRuntimeDwa& n = *p.owned_narrow;
  SpanWriter w{buffer.data()};
  w.bytes("DWF8", 4);
  w.u32(p.start_state);
  w.u32(n.token_spans.size());
  w.u32(2 * n.token_ranges.size());
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u24(s.start);
  for (const std::uint32_t v : n.token_range_overflow_starts) w.u24(v);
  for (const PackedRuntimeTokenSetSpan& s : n.token_spans) w.u16(s.word_spans);
  w.bytes(n.token_ranges.data(), n.token_ranges.size() * 2);
  w.u32(n.token_range_overflows.size());
  w.bytes(n.token_range_overflows.data(), n.token_range_overflows.size() * 2);
  w.u32(p.geometries.num_lists());
  for (std::size_t g = 0; g < p.geometries.num_lists(); ++g) {
    const auto list = p.geometries.list(static_cast<std::uint32_t>(g));
    w.u16(static_cast<std::uint32_t>(list.size()));
    for (const weight::TokenRange& r : list) {
      w.u16(r.first);
      w.u16(r.last);
    }
  }
  w.u32(n.weights.size() / 6);
  w.bytes(n.weights.data(), n.weights.size());
  w.u32(n.weight_token_ids.size());
  w.bytes(n.weight_token_ids.data(), n.weight_token_ids.size() * 2);
  w.u32(n.transitions.size() / 7);
  w.bytes(n.transitions.data(), n.transitions.size());
  w.u32(n.spans.size());
  w.bytes(n.spans.data(), n.spans.size() * 4);
  w.u32(n.states.size() / 4);
  w.bytes(n.states.data(), n.states.size());
  return w.p == buffer.data() + buffer.size();
}

bool write_dwf7_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  const std::optional<std::uint64_t> len = dwa.dwf7_len();
  if (!len.has_value() || *len != buffer.size() || !p.flat_token_ranges_u16.has_value() ||
      !p.flat_token_spans.has_value() || p.flat_token_spans->size() > kU32Max ||
      p.flat_token_ranges_u16->size() > kU32Max || !internal::wide_tables_fit_u32(p)) {
    return false;
  }
  std::vector<std::uint8_t> tables;
  tables.reserve(static_cast<std::size_t>(*len) - 16 - 12 * p.flat_token_spans->size() -
                 4 * p.flat_token_ranges_u16->size());
  internal::append_wide_tables(tables, p);
  SpanWriter w{buffer.data()};
  w.bytes("DWF7", 4);
  w.u32(p.start_state);
  w.u32(p.flat_token_spans->size());
  w.u32(p.flat_token_ranges_u16->size());
  w.bytes(p.flat_token_spans->data(), p.flat_token_spans->size() * 12);
  w.bytes(p.flat_token_ranges_u16->data(), p.flat_token_ranges_u16->size() * 4);
  if (w.p + tables.size() != buffer.data() + buffer.size()) return false;
  w.bytes(tables.data(), tables.size());
  return true;
}

std::pair<bool, std::uint64_t> append_dwf7_section(const PackedRuntimeDwa& dwa,
                                                   std::vector<std::uint8_t>& out) {
  const std::optional<std::uint64_t> len = dwa.dwf7_len();
  if (!len.has_value()) return {false, 0};
  const std::size_t begin = out.size();
  out.resize(begin + static_cast<std::size_t>(*len));
  if (!write_dwf7_section(dwa, std::span<std::uint8_t>(out).subspan(begin))) {
    out.resize(begin);
    return {false, 0};
  }
  return {true, *len};
}

bool emit_packed_runtime_dwa_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer) {
  if (dwa.has_owned_narrow()) return write_dwf8_section(dwa, buffer);
  return write_dwf7_section(dwa, buffer);
}

base::Result<ParsedRuntimeSection> parse_dwf7_section(ArtifactBuffer backing,
                                                      std::size_t section_start,
                                                      std::size_t section_len) {
  std::size_t section_end = 0;
  if (__builtin_add_overflow(section_start, section_len, &section_end)) {
    return SerializationError(std::string(kBackedSectionRangeOverflow));
  }
  if (backing == nullptr || section_end > backing->size()) {
    return SerializationError("backed DWA section is outside artifact");
  }
  const std::span<const std::uint8_t> s =
      std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  if (s.size() <= 15 || std::memcmp(s.data(), "DWF7", 4) != 0) {
    return SerializationError("invalid DWF7 runtime DWA header");
  }
  const std::uint32_t start_state = load_u32(s.data() + 4);
  const std::uint32_t token_sets = load_u32(s.data() + 8);
  const std::uint32_t ranges = load_u32(s.data() + 12);
  BackedPackedRuntimeDwa b;
  b.section_start = section_start;
  b.section_len = section_len;
  b.direct_token_spans = true;
  b.token_set_count = token_sets;
  internal::SectionCursor c{s, 16, "DWF7"};
  b.token_locations_start = QUORVEL_TRY(c.take("token spans", token_sets, 12));
  b.token_body_start = QUORVEL_TRY(c.take("token ranges", ranges, 4));
  b.token_body_end = c.pos;
  for (std::size_t t = 0; t < token_sets; ++t) {
    const std::uint8_t* entry = s.data() + b.token_locations_start + t * 12;
    if (std::uint64_t{load_u32(entry)} + load_u32(entry + 4) > ranges) {
      return SerializationError("DWF7 token span is outside range slab");
    }
  }
  QUORVEL_TRY_VOID(internal::parse_wide_tables(c, b));
  if (c.pos != s.size()) return SerializationError("trailing bytes in DWF7 runtime DWA");
  if (start_state > static_cast<std::uint32_t>(b.state_count - 1)) {
    return SerializationError("invalid DWF7 start state");
  }
  QUORVEL_TRY_VOID(check_dwf7_token_sets(s, b));
  QUORVEL_TRY_VOID(internal::check_wide_contents(s, b, "DWF7"));
  b.backing = std::move(backing);
  return ParsedRuntimeSection{start_state, std::move(b)};
}

base::Result<ParsedRuntimeSection> parse_dwf8_section(ArtifactBuffer backing,
                                                      std::size_t section_start,
                                                      std::size_t section_len) {
  std::size_t section_end = 0;
  if (__builtin_add_overflow(section_start, section_len, &section_end)) {
    return SerializationError("overflowing DWF4 backing range");
  }
  if (backing == nullptr || section_end > backing->size()) {
    return SerializationError("DWF4 section is outside artifact backing");
  }
  const std::span<const std::uint8_t> s =
      std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  if (s.size() < 16 || std::memcmp(s.data(), "DWF8", 4) != 0) {
    return SerializationError("invalid backed narrow runtime DWA header");
  }
  const std::uint32_t start_state = load_u32(s.data() + 4);
  const std::uint32_t token_sets = load_u32(s.data() + 8);
  const std::uint32_t body_len = load_u32(s.data() + 12);
  if (s.size() < 16 + std::uint64_t{token_sets} * 3) {
    return SerializationError("truncated DWF4 token locations");
  }
  BackedPackedRuntimeDwa b;
  b.section_start = section_start;
  b.section_len = section_len;
  b.narrow = true;
  b.split_target_weight = true;
  b.compact_token_ranges = true;
  b.token_set_count = token_sets;
  b.token_locations_start = 16;
  internal::SectionCursor c{s, 16 + std::size_t{token_sets} * 3, "DWF4"};
  b.compact_overflow_locations_start = QUORVEL_TRY(c.take("compact overflow locations", token_sets, 3));
  b.token_word_spans_start = QUORVEL_TRY(c.take("token word spans", token_sets, 2));
  b.token_body_start = QUORVEL_TRY(c.take("token body", body_len, 1));
  b.token_body_end = c.pos;
  if (body_len % 2 != 0) return SerializationError("DWF8 compact token body is not u16-aligned");
  const std::uint32_t overflow_count = QUORVEL_TRY(c.u32());
  b.compact_overflow_values_start = QUORVEL_TRY(c.take("compact overflow stream", overflow_count, 2));
  b.compact_overflow_count = overflow_count;
  std::uint32_t previous_location = 0;
  std::uint32_t previous_overflow = 0;
  for (std::size_t t = 0; t < token_sets; ++t) {
    const std::uint32_t location = load_u24(s.data() + 16 + t * 3) & ~1u;
    const std::uint32_t overflow = load_u24(s.data() + b.compact_overflow_locations_start + t * 3);
    if (overflow > overflow_count || location > body_len || location < previous_location ||
        overflow < previous_overflow) {
      return SerializationError("invalid DWF8 compact token offsets");
    }
    previous_location = location;
    previous_overflow = overflow;
  }
  const std::uint32_t geometries = QUORVEL_TRY(c.u32());
  b.narrow_geometry_spans.reserve(std::min<std::size_t>(geometries, (s.size() - c.pos) / 2));
  for (std::uint32_t g = 0; g < geometries; ++g) {
    if (c.pos > kU32Max) return SerializationError("DWF4 geometry offset exceeds u32");
    b.geometry_offsets.push_back(static_cast<std::uint32_t>(c.pos));
    const std::uint16_t pairs = QUORVEL_TRY(c.u16());
    const std::size_t first = b.narrow_geometry_pairs.size();
    if (first > kU32Max) return SerializationError("DWF4 geometry pair offset exceeds u32");
    const std::size_t pairs_at = c.pos;
    for (std::uint16_t k = 0; k < pairs; ++k) {
      const std::uint16_t lo = QUORVEL_TRY(c.u16());
      const std::uint16_t hi = QUORVEL_TRY(c.u16());
      b.narrow_geometry_pairs.push_back(PackedRange16{lo, hi});
    }
    b.narrow_geometry_spans.push_back(PackedRuntimeSpan{static_cast<std::uint32_t>(first), pairs});
    c.pos = pairs_at;
    QUORVEL_TRY(c.take("geometry ranges", pairs, 4));
  }
  QUORVEL_TRY_VOID(c.counted("weights", 6, b.weights_start, b.weight_count));
  QUORVEL_TRY_VOID(c.counted("weight token ids", 2, b.weight_token_ids_start, b.weight_token_id_count));
  QUORVEL_TRY_VOID(c.counted("transition entries", 7, b.label_values_start, b.label_value_count));
  QUORVEL_TRY_VOID(c.counted("transition spans", 4, b.label_spans_start, b.label_span_count));
  QUORVEL_TRY_VOID(c.counted("states", 4, b.states_start, b.state_count));
  if (c.pos != s.size()) return SerializationError("trailing bytes in DWF4 runtime DWA");
  if (start_state > static_cast<std::uint32_t>(b.state_count - 1)) {
    return SerializationError("invalid DWF4 start state");
  }
  b.target_values_start = b.weight_values_start = b.label_values_start;
  b.target_value_count = b.weight_value_count = b.label_value_count;
  b.target_spans_start = b.weight_spans_start = b.label_spans_start;
  b.target_span_count = b.weight_span_count = b.label_span_count;
  b.rows_start = 0;
  b.row_count = b.label_span_count;
  QUORVEL_TRY_VOID(check_dwf8_contents(s, b));
  b.backing = std::move(backing);
  return ParsedRuntimeSection{start_state, std::move(b)};
}

base::Result<PackedRuntimeDwa> load_backed_packed_runtime_dwa(ArtifactBuffer backing,
                                                              std::size_t section_start,
                                                              std::size_t section_len) {
  std::size_t section_end = 0;
  if (__builtin_add_overflow(section_start, section_len, &section_end)) {
    return SerializationError(std::string(kBackedSectionRangeOverflow));
  }
  if (backing == nullptr || section_end > backing->size()) {
    return SerializationError("backed DWA section is outside artifact");
  }
  const std::span<const std::uint8_t> s =
      std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  const bool backed_tag =
      s.size() >= 4 && s[0] == 'D' && s[1] == 'W' && s[2] == 'F' && s[3] >= '3' && s[3] <= '8';
  if (!backed_tag) {
    // Decoded into owned tables; the buffer is not kept.
    return packed_runtime_dwa_fast_load(s);
  }
  ParsedRuntimeSection parsed;
  switch (s[3]) {
    case '3':
      parsed = QUORVEL_TRY(parse_dwf3_section(std::move(backing), section_start, section_len));
      break;
    case '7':
      parsed = QUORVEL_TRY(parse_dwf7_section(std::move(backing), section_start, section_len));
      break;
    case '8':
      parsed = QUORVEL_TRY(parse_dwf8_section(std::move(backing), section_start, section_len));
      break;
    default:
      return SerializationError("backed runtime DWA layout DWF" + std::string(1, static_cast<char>(s[3])) +
                                " is not supported");
  }
  PackedRuntimeDwaParts parts;
  parts.start_state = parsed.start_state;
  parts.backed = std::move(parsed.backed);
  return PackedRuntimeDwa::from_parts_checked(std::move(parts));
}

}  // namespace quorvel::weighted_automata
