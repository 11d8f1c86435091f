// Fast runtime DWA sections DWF1 / DWF2: reader and DWF2 writer.
//
// The reader splits the section into chunk slices first, decodes the token
// side, then the body, so that a token failure is reported in preference to
// a body failure. Bodies are copied table by table with one memcpy each.
// Declared counts are bounded by the bytes that must hold them before
// anything is allocated: a set takes at least one byte of its chunk and a
// range at least two, so a DWF2 chunk declaring more cannot be valid and is
// reported as truncated instead of reserving memory for it.
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/weighted_automata/dwa_varint_format.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/packed_token_sets.hpp"
#include "quorvel/weighted_automata/packed_writer_support.hpp"
#include "runtime_section_tables_internal.hpp"

namespace quorvel::weighted_automata {

using base::SerializationError;
using weight::TokenRange;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool tag_is(std::span<const std::uint8_t> s, const char (&tag)[5]) {
  return s.size() >= 4 && std::memcmp(s.data(), tag, 4) == 0;
}

// "DWF3" to "DWF8": sections read in place.
bool is_backed_tag(std::span<const std::uint8_t> s) {
  return s.size() >= 4 && s[0] == 'D' && s[1] == 'W' && s[2] == 'F' && s[3] >= '3' && s[3] <= '8';
}

// One range of a chunk at `cursor`: the two-byte fast path when both
// varints are single bytes, else the strict varint reader.
base::Result<TokenRange> read_chunk_range(std::span<const std::uint8_t> chunk, std::size_t& cursor,
                                          std::uint64_t next_lo, std::uint32_t& word_spans) {
  std::uint64_t gap = 0;
  std::uint32_t width = 0;
  if (cursor + 2 <= chunk.size() && chunk[cursor] < 0x80 && chunk[cursor + 1] < 0x80) {
    gap = chunk[cursor];
    width = chunk[cursor + 1];
    cursor += 2;
  } else {
    gap = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
    width = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
  }
  const std::uint64_t lo = next_lo + gap;
  if (lo > kU32Max) return SerializationError("overflowing fast DWA token start");
  const std::uint64_t hi = lo + width;
  if (hi > kU32Max) return SerializationError("overflowing fast DWA token end");
  const std::uint64_t words = std::uint64_t{word_spans} + range_word_spans(
                                                              static_cast<std::uint32_t>(lo),
                                                              static_cast<std::uint32_t>(hi));
  word_spans = words > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(words);
  return TokenRange{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

struct ChunkEntry {
  std::span<const std::uint8_t> bytes;
  std::uint32_t declared_sets = 0;
  std::uint32_t declared_ranges = 0;
};

// Successive laps of the monotonic clock for the profile lines: each lap is
// the time since the previous one (or since construction). A clock read
// costs tens of nanoseconds and happens a few times per section, so laps
// are taken whether or not the profile is printed.
class Laps {
 public:
  double next() {
    const base::Instant now = base::Instant::now();
    const double ms = base::elapsed_ms(last_, now);
    last_ = now;
    return ms;
  }

 private:
  base::Instant last_ = base::Instant::now();
};

// Phase times and counts of the body side, for the load profile.
struct BodyProfile {
  double geometry_ms = 0;
  double weights_ms = 0;
  double pools_ms = 0;
  double rows_states_ms = 0;
  std::uint64_t geometry_ranges = 0;
};

// Fields 5 to 18 into `p`, with the reader's checks in the layout's order.
base::Result<void> read_body(std::span<const std::uint8_t> s, std::uint64_t& pos,
                             PackedRuntimeDwaParts& p, BodyProfile& profile) {
  Laps laps;
  const std::uint32_t geometry_count = QUORVEL_TRY(read_fast_u32(s, pos));
  std::vector<TokenRange> geometry_values;
  std::vector<std::uint32_t> geometry_offsets;
  geometry_offsets.reserve(std::min<std::uint64_t>(geometry_count, (s.size() - pos) / 4) + 1);
  geometry_offsets.push_back(0);
  for (std::uint32_t g = 0; g < geometry_count; ++g) {
    const std::uint32_t n = QUORVEL_TRY(read_fast_u32(s, pos));
    const std::span<const std::uint8_t> bytes =
        QUORVEL_TRY(detail::take_fast_vector_bytes(s, pos, n, FastVectorKind::kPair));
    const std::size_t at = geometry_values.size();
    geometry_values.resize(at + n);
    if (n != 0) std::memcpy(geometry_values.data() + at, bytes.data(), bytes.size());
    if (geometry_values.size() > kU32Max) {
      return SerializationError("fast DWA geometry table exceeds u32 ranges");
    }
    geometry_offsets.push_back(static_cast<std::uint32_t>(geometry_values.size()));
  }
  profile.geometry_ranges = geometry_values.size();
  p.geometries = QUORVEL_TRY(
      FlatListTable<TokenRange>::from_parts(std::move(geometry_values), std::move(geometry_offsets)));
  profile.geometry_ms = laps.next();

  const std::uint32_t weight_count = QUORVEL_TRY(read_fast_u32(s, pos));
  p.weights = QUORVEL_TRY(read_fast_vector<PackedRuntimeWeight>(s, pos, weight_count, FastVectorKind::kWeight));
  for (const PackedRuntimeWeight& w : p.weights) {
    if (w.full == 0 && w.geometry >= geometry_count) {
      return SerializationError("invalid fast DWA Weight geometry");
    }
  }
  const std::uint32_t id_count = QUORVEL_TRY(read_fast_u32(s, pos));
  p.weight_token_ids = QUORVEL_TRY(read_fast_vector<std::uint32_t>(s, pos, id_count, FastVectorKind::kU32));
  profile.weights_ms = laps.next();

  // Six fixed sections, then the three pools built from them.
  std::span<const std::uint8_t> values[3];
  std::span<const std::uint8_t> spans[3];
  std::uint32_t value_counts[3];
  std::uint32_t span_counts[3];
  for (int k = 0; k < 3; ++k) {
    value_counts[k] = QUORVEL_TRY(read_fast_u32(s, pos));
    values[k] = QUORVEL_TRY(read_fast_fixed(s, pos, std::uint64_t{value_counts[k]} * 4));
    span_counts[k] = QUORVEL_TRY(read_fast_u32(s, pos));
    spans[k] = QUORVEL_TRY(read_fast_fixed(s, pos, std::uint64_t{span_counts[k]} * 8));
  }
  if (span_counts[0] != span_counts[1] || span_counts[0] != span_counts[2]) {
    return SerializationError("mismatched fast DWA row-pool spans");
  }
  std::uint64_t at = 0;
  p.label_pool.values = QUORVEL_TRY(read_fast_vector<Label>(values[0], at, value_counts[0], FastVectorKind::kI32));
  at = 0;
  p.label_pool.spans = QUORVEL_TRY(read_fast_vector<PackedRuntimeSpan>(spans[0], at, span_counts[0], FastVectorKind::kPair));
  PackedRuntimeU32Pool* pools[2] = {&p.target_pool, &p.weight_id_pool};
  for (int k = 1; k < 3; ++k) {
    at = 0;
    pools[k - 1]->values = QUORVEL_TRY(read_fast_vector<std::uint32_t>(values[k], at, value_counts[k], FastVectorKind::kU32));
    at = 0;
    pools[k - 1]->spans = QUORVEL_TRY(read_fast_vector<PackedRuntimeSpan>(spans[k], at, span_counts[k], FastVectorKind::kPair));
  }
  profile.pools_ms = laps.next();

  const std::uint32_t row_count = QUORVEL_TRY(read_fast_u32(s, pos));
  p.rows = QUORVEL_TRY(read_fast_vector<PackedRuntimeRow>(s, pos, row_count, FastVectorKind::kRow));
  const std::uint32_t state_count = QUORVEL_TRY(read_fast_u32(s, pos));
  if (state_count > 0 && p.start_state >= state_count) {
    return SerializationError("invalid fast DWA start state");
  }
  p.states = QUORVEL_TRY(read_fast_vector<PackedRuntimeState>(s, pos, state_count, FastVectorKind::kState));
  for (const PackedRuntimeState& st : p.states) {
    if (st.row >= row_count || (st.final_weight != kNoFinalWeight && st.final_weight >= weight_count)) {
      return SerializationError("invalid fast DWA state row/final Weight");
    }
  }
  if (pos != s.size()) return SerializationError("trailing bytes in fast runtime DWA");
  profile.rows_states_ms = laps.next();
  return {};
}

// The DWF2 token side: flat tables allocated once at the declared totals.
base::Result<void> read_flat_tokens(std::span<const ChunkEntry> chunks, PackedRuntimeDwaParts& p) {
  std::uint64_t sets = 0;
  std::uint64_t ranges = 0;
  for (const ChunkEntry& c : chunks) {
    if (__builtin_add_overflow(sets, std::uint64_t{c.declared_sets}, &sets)) {
      return SerializationError("fast DWA token-set count overflow");
    }
    if (__builtin_add_overflow(ranges, std::uint64_t{c.declared_ranges}, &ranges)) {
      return SerializationError("fast DWA token-range count overflow");
    }
    if (c.declared_sets > c.bytes.size() || std::uint64_t{c.declared_ranges} * 2 > c.bytes.size()) {
      return SerializationError("truncated fast DWA token chunk");
    }
  }
  std::vector<TokenRange> flat_ranges(static_cast<std::size_t>(ranges));
  std::vector<PackedRuntimeTokenSetSpan> flat_spans(static_cast<std::size_t>(sets));
  std::size_t range_base = 0;
  std::size_t set_base = 0;
  for (const ChunkEntry& c : chunks) {
    QUORVEL_TRY_VOID(decode_fast_token_chunk_into(
        c.bytes, c.declared_sets, range_base,
        std::span<TokenRange>(flat_ranges).subspan(range_base, c.declared_ranges),
        std::span<PackedRuntimeTokenSetSpan>(flat_spans).subspan(set_base, c.declared_sets)));
    range_base += c.declared_ranges;
    set_base += c.declared_sets;
  }
  p.flat_token_ranges = std::move(flat_ranges);
  p.flat_token_spans = std::move(flat_spans);
  return {};
}

}  // namespace

base::Result<PackedRuntimeTokenSetChunk> decode_fast_token_chunk(std::span<const std::uint8_t> chunk) {
  std::size_t cursor = 0;
  const std::uint32_t sets = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
  PackedRuntimeTokenSetChunk out;
  // A set takes at least one byte and a range two: bound the reservations.
  out.ranges.reserve(chunk.size() / 2);
  out.spans.reserve(std::min<std::size_t>(sets, chunk.size()));
  for (std::uint32_t i = 0; i < sets; ++i) {
    if (out.ranges.size() > kU32Max) return SerializationError("fast DWA token chunk exceeds u32 offsets");
    const std::uint32_t n = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
    const auto start = static_cast<std::uint32_t>(out.ranges.size());
    std::uint32_t word_spans = 0;
    std::uint64_t next_lo = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const TokenRange r = QUORVEL_TRY(read_chunk_range(chunk, cursor, next_lo, word_spans));
      out.ranges.push_back(r);
      next_lo = std::uint64_t{r.last} + 1;
    }
    out.spans.push_back(PackedRuntimeTokenSetSpan{start, n, word_spans});
  }
  if (cursor != chunk.size()) return SerializationError("trailing bytes in fast DWA token chunk");
  out.ranges.shrink_to_fit();
  return out;
}

base::Result<void> decode_fast_token_chunk_into(std::span<const std::uint8_t> chunk,
                                                std::uint32_t expected_sets, std::uint64_t base,
                                                std::span<TokenRange> out_ranges,
                                                std::span<PackedRuntimeTokenSetSpan> out_spans) {
  std::size_t cursor = 0;
  const std::uint32_t sets = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
  if (sets != expected_sets || sets != out_spans.size()) {
    return SerializationError("fast DWA token chunk set-count mismatch");
  }
  std::uint64_t written = 0;
  for (std::uint32_t i = 0; i < sets; ++i) {
    const std::uint32_t n = QUORVEL_TRY(read_packed_dwa_varint_u32(chunk, cursor));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(written, std::uint64_t{n}, &end)) {
      return SerializationError("fast DWA token range count overflow");
    }
    if (end > out_ranges.size()) {
      return SerializationError("fast DWA token chunk exceeds declared range count");
    }
    std::uint32_t word_spans = 0;
    std::uint64_t next_lo = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      const TokenRange r = QUORVEL_TRY(read_chunk_range(chunk, cursor, next_lo, word_spans));
      out_ranges[written + k] = r;
      next_lo = std::uint64_t{r.last} + 1;
    }
    if (base + written > kU32Max) return SerializationError("fast DWA token range slab exceeds u32");
    out_spans[i] = PackedRuntimeTokenSetSpan{static_cast<std::uint32_t>(base + written), n, word_spans};
    written = end;
  }
  if (written != out_ranges.size()) {
    return SerializationError("fast DWA token chunk used fewer ranges than declared");
  }
  if (cursor != chunk.size()) return SerializationError("trailing bytes in fast DWA token chunk");
  return {};
}

base::Result<PackedRuntimeDwa> packed_runtime_dwa_fast_load(std::span<const std::uint8_t> section) {
  if (is_backed_tag(section)) {
    // A private copy: the in-place reader needs a buffer it can keep alive.
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(section.begin(), section.end());
    return load_backed_packed_runtime_dwa(std::move(buffer), 0, section.size());
  }
  const bool dwf2 = tag_is(section, "DWF2");
  if (!dwf2 && !tag_is(section, "DWF1")) return SerializationError("invalid fast runtime DWA header");
  const bool profile = base::switches::read_now::profile_dwa_runtime();
  const base::Instant call_start = base::Instant::now();

  PackedRuntimeDwaParts parts;
  std::uint64_t pos = 4;
  parts.start_state = QUORVEL_TRY(read_fast_u32(section, pos));
  const std::uint32_t chunk_count = QUORVEL_TRY(read_fast_u32(section, pos));
  std::vector<ChunkEntry> chunks;
  chunks.reserve(std::min<std::uint64_t>(chunk_count, (section.size() - pos) / 4));
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    ChunkEntry entry;
    const std::uint32_t len = QUORVEL_TRY(read_fast_u32(section, pos));
    if (dwf2) {
      entry.declared_sets = QUORVEL_TRY(read_fast_u32(section, pos));
      entry.declared_ranges = QUORVEL_TRY(read_fast_u32(section, pos));
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(pos, std::uint64_t{len}, &end)) {
      return SerializationError("overflowing fast DWA token-chunk length");
    }
    if (end > section.size()) return SerializationError("truncated fast DWA token chunk");
    entry.bytes = section.subspan(static_cast<std::size_t>(pos), len);
    pos = end;
    chunks.push_back(entry);
  }

  const double scan_inclusive_ms = call_start.elapsed_ms();

  const base::Instant token_start = base::Instant::now();
  if (dwf2) {
    QUORVEL_TRY_VOID(read_flat_tokens(chunks, parts));
  } else {
    parts.token_set_chunks.reserve(chunks.size());
    for (std::uint32_t c = 0; c < chunks.size(); ++c) {
      PackedRuntimeTokenSetChunk chunk = QUORVEL_TRY(decode_fast_token_chunk(chunks[c].bytes));
      for (std::uint32_t local = 0; local < chunk.spans.size(); ++local) {
        parts.token_set_locations.push_back(PackedRuntimeTokenSetLocation{c, local});
      }
      parts.token_set_chunks.push_back(std::move(chunk));
    }
  }
  const double token_ms = token_start.elapsed_ms();
  const base::Instant body_start = base::Instant::now();
  BodyProfile body;
  QUORVEL_TRY_VOID(read_body(section, pos, parts, body));
  const double other_ms = body_start.elapsed_ms();
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_fast_load_other")
        .kv_ms("geometry_ms", body.geometry_ms)
        .kv_ms("weights_ms", body.weights_ms)
        .kv_ms("pools_ms", body.pools_ms)
        .kv_ms("rows_states_ms", body.rows_states_ms)
        .kv("geometries", parts.geometries.num_lists())
        .kv("geometry_ranges", body.geometry_ranges)
        .kv("label_values", parts.label_pool.values.size())
        .kv("spans", parts.label_pool.spans.size())
        .kv("weights", parts.weights.size())
        .kv("states", parts.states.size())
        .emit();
  }
  std::uint64_t token_ranges = 0;
  if (profile) {
    if (parts.flat_token_ranges.has_value()) token_ranges = parts.flat_token_ranges->size();
    for (const PackedRuntimeTokenSetChunk& chunk : parts.token_set_chunks) {
      token_ranges += chunk.ranges.size();
    }
  }

  PackedRuntimeDwa dwa = QUORVEL_TRY(PackedRuntimeDwa::from_parts_checked(std::move(parts)));
  // The lookups read position i of a row in all three of its spans: spans of
  // different lengths would hide transitions instead of failing.
  const PackedRuntimeDwaParts& p = dwa.parts();
  for (const PackedRuntimeRow& r : p.rows) {
    const std::uint32_t len = p.label_pool.spans[r.labels].len;
    if (p.target_pool.spans[r.targets].len != len || p.weight_id_pool.spans[r.weights].len != len) {
      return SerializationError("fast DWA row spans differ in length");
    }
  }
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_fast_load")
        .kv_ms("token_ms", token_ms)
        .kv_ms("other_ms", other_ms)
        .kv_ms("scan_inclusive_ms", scan_inclusive_ms)
        .kv_ms("total_ms", call_start.elapsed_ms())
        .kv("bytes", section.size())
        .kv("states", dwa.num_states())
        .kv("token_sets", dwa.token_set_count())
        .kv("token_ranges", token_ranges)
        .kv("weights", dwa.num_weights())
        .kv("rows", dwa.num_rows())
        .emit();
  }
  return dwa;
}

namespace {

// Phase times of the DWF2 writer, for the fast-wire profile line.
struct Dwf2Phases {
  double token_ms = 0;
  double geometry_weight_ms = 0;
  double pools_ms = 0;
  double rows_states_ms = 0;
};

void write_dwf2(const PackedRuntimeDwa& dwa, std::vector<std::uint8_t>& out, Dwf2Phases& phases) {
  Laps laps;
  const PackedRuntimeDwaParts& p = dwa.parts();
  std::vector<std::vector<std::uint8_t>> encoded;
  const std::vector<std::vector<std::uint8_t>>* chunks = nullptr;
  if (p.fast_wire_token_chunks.has_value()) {
    chunks = &*p.fast_wire_token_chunks;
  } else {
    encoded = encode_token_set_range_stream_blocks(dwa);
    chunks = &encoded;
  }
  std::vector<std::uint32_t> set_counts(chunks->size());
  std::vector<std::uint32_t> range_counts;
  const bool given = p.fast_wire_token_chunk_range_counts.has_value() &&
                     p.fast_wire_token_chunk_range_counts->size() == chunks->size();
  if (given) range_counts = *p.fast_wire_token_chunk_range_counts;
  for (std::size_t c = 0; c < chunks->size(); ++c) {
    std::size_t cursor = 0;
    const auto sets = read_packed_dwa_varint_u32((*chunks)[c], cursor);
    if (!sets.has_value()) base::fatal("cached packed runtime token chunk has valid set count");
    set_counts[c] = *sets;
    if (!given) {
      // Counted from the chunk itself, so the declared count always matches
      // what the reader will find.
      const auto walk = internal::walk_token_chunk((*chunks)[c], nullptr);
      if (!walk.has_value()) base::fatal("cached packed runtime token chunk has valid set count");
      if (walk->ranges > kU32Max) base::fatal("packed runtime token chunk range count fits u32");
      range_counts.push_back(static_cast<std::uint32_t>(walk->ranges));
    }
  }
  if (chunks->size() > kU32Max || !internal::wide_tables_fit_u32(p)) {
    base::fatal("packed runtime DWA tables fit u32 counts");
  }
  const std::uint64_t len = dwa.fast_wire_len(*chunks);
  const std::size_t begin = out.size();
  out.reserve(begin + static_cast<std::size_t>(len));
  out.resize(begin + 12);
  std::memcpy(out.data() + begin, "DWF2", 4);
  internal::store_u32(out.data() + begin + 4, p.start_state);
  internal::store_u32(out.data() + begin + 8, static_cast<std::uint32_t>(chunks->size()));
  for (std::size_t c = 0; c < chunks->size(); ++c) {
    const std::vector<std::uint8_t>& chunk = (*chunks)[c];
    if (chunk.size() > kU32Max) base::fatal("packed runtime DWA tables fit u32 counts");
    const std::size_t at = out.size();
    out.resize(at + 12 + chunk.size());
    write_token_chunk_record(std::span<std::uint8_t>(out).subspan(at, 12 + chunk.size()),
                             static_cast<std::uint32_t>(c), chunk, set_counts[c], range_counts);
  }
  phases.token_ms = laps.next();
  internal::append_wide_geometry_weights(out, p);
  phases.geometry_weight_ms = laps.next();
  internal::append_wide_pools(out, p);
  phases.pools_ms = laps.next();
  internal::append_wide_rows_states(out, p);
  phases.rows_states_ms = laps.next();
  if (out.size() - begin != len) base::fatal("fast wire section has its computed length");
}

// Above these sizes the direct DWF7 image is preferred (the same thresholds
// as the layout emitter's).
constexpr std::size_t kDirectMinStates = 20000;
constexpr std::size_t kDirectMinRanges = 0x40000;

// The layout profile line of the emitter: what decides between the direct
// and the fast-wire layouts.
void print_append_layout(const PackedRuntimeDwa& dwa) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  const bool prefer_runtime_shaped =
      !p.backed.has_value() && p.flat_token_ranges_u16.has_value() && p.flat_token_spans.has_value() &&
      (dwa.num_states() >= kDirectMinStates || p.flat_token_ranges_u16->size() >= kDirectMinRanges);
  std::optional<std::uint64_t> direct_len = dwa.dwf8_len();
  if (!direct_len.has_value()) direct_len = dwa.dwf7_len();
  base::DiagLine line(base::DiagTag::kProfile, "packed_runtime_dwa_append_layout");
  line.kv("states", dwa.num_states()).kv("token_sets", dwa.token_set_count());
  if (p.flat_token_ranges_u16.has_value()) {
    line.kv("token_ranges_u16", p.flat_token_ranges_u16->size());
  } else {
    line.kv("token_ranges_u16", "none");
  }
  line.kv("prefer_runtime_shaped", prefer_runtime_shaped);
  if (direct_len.has_value()) {
    line.kv("direct_len", *direct_len);
  } else {
    line.kv("direct_len", "none");
  }
  line.emit();
}

}  // namespace

void packed_runtime_dwa_fast_wire_emit(const PackedRuntimeDwa& dwa, std::vector<std::uint8_t>& out) {
  if (base::switches::read_now::profile_dwa_layout()) print_append_layout(dwa);
  const bool profile = base::switches::read_now::profile_dwa_fast_wire();
  const base::Instant start = base::Instant::now();
  const std::size_t begin = out.size();
  const PackedRuntimeDwaParts& p = dwa.parts();
  if (p.backed.has_value() && !p.owned_narrow.has_value()) {
    const std::span<const std::uint8_t> section = p.backed->section();
    out.insert(out.end(), section.begin(), section.end());
    return;
  }
  if (p.owned_narrow.has_value()) {
    if (const auto len = dwa.narrow_section_len(); len.has_value()) {
      const std::size_t begin = out.size();
      out.resize(begin + static_cast<std::size_t>(*len));
      if (write_dwf8_section(dwa, std::span<std::uint8_t>(out).subspan(begin))) return;
      out.resize(begin);
    }
  }
  if (append_dwf7_section(dwa, out).first) {
    if (profile) {
      base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_fast_wire_emit")
          .kv("format", "DWF7")
          .kv_ms("total_ms", start.elapsed_ms())
          .kv("bytes", out.size() - begin)
          .emit();
    }
    return;
  }
  // The narrow DWF5 / DWF6 writer would be offered the section here.
  Dwf2Phases phases;
  write_dwf2(dwa, out, phases);
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "packed_runtime_dwa_fast_wire_emit")
        .kv_ms("token_ms", phases.token_ms)
        .kv_ms("geometry_weight_ms", phases.geometry_weight_ms)
        .kv_ms("pools_ms", phases.pools_ms)
        .kv_ms("rows_states_ms", phases.rows_states_ms)
        .kv_ms("total_ms", start.elapsed_ms())
        .kv("bytes", out.size() - begin)
        .emit();
  }
}

}  // namespace quorvel::weighted_automata
