// DWF3 section: in-place parser with load-time content checks, and writer.
//
// The parser makes one pass over the chunk descriptors and the geometry
// headers to find the tables (the layout's own checks, in its order), then
// one pass over every table to check its contents (see dwf3_layout.hpp).
// Only the chunk starts and lengths and the geometry offsets are built.
#include "quorvel/weighted_automata/dwf3_layout.hpp"

#include <cstring>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/weighted_automata/dwa_varint_format.hpp"
#include "runtime_section_tables_internal.hpp"

namespace quorvel::weighted_automata {

using base::SerializationError;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kLocationOffsetLimit = 1u << 24;

// Walks every chunk: it must hold exactly its declared sets, each at the
// location the table records for it, each decoding to ascending disjoint
// ranges within u32 whose word spans are the stored ones, and nothing else.
base::Result<void> check_token_chunks(std::span<const std::uint8_t> s,
                                      const BackedPackedRuntimeDwa& b,
                                      std::span<const std::uint32_t> declared_sets) {
  std::uint64_t t = 0;
  for (std::size_t c = 0; c < b.chunk_starts.size(); ++c) {
    const std::span<const std::uint8_t> chunk = s.subspan(b.chunk_starts[c], b.chunk_lens[c]);
    std::size_t cursor = 0;
    const auto sets = read_packed_dwa_varint_u32(chunk, cursor);
    if (!sets.has_value() || *sets != declared_sets[c]) {
      return SerializationError("DWF3 token chunk does not hold its declared sets");
    }
    for (std::uint32_t j = 0; j < *sets; ++j, ++t) {
      const std::uint32_t location = internal::load_u32(s.data() + b.token_locations_start + t * 4);
      if (cursor >= kLocationOffsetLimit ||
          location != ((static_cast<std::uint32_t>(c) << 24) | static_cast<std::uint32_t>(cursor))) {
        return SerializationError("DWF3 token location does not match its chunk");
      }
      const auto ranges = read_packed_dwa_varint_u32(chunk, cursor);
      if (!ranges.has_value()) return SerializationError("DWF3 token set is malformed");
      internal::TokenSetChecker checker;
      std::uint64_t next_lo = 0;
      for (std::uint32_t k = 0; k < *ranges; ++k) {
        const auto gap = read_packed_dwa_varint_u64(chunk, cursor);
        if (!gap.has_value()) return SerializationError("DWF3 token set is malformed");
        const auto width = read_packed_dwa_varint_u32(chunk, cursor);
        if (!width.has_value()) return SerializationError("DWF3 token set is malformed");
        if (*gap > kU32Max || next_lo + *gap + *width > kU32Max) {
          return SerializationError("DWF3 token set exceeds u32 token ids");
        }
        const auto lo = static_cast<std::uint32_t>(next_lo + *gap);
        checker.add(lo, lo + *width);
        next_lo = std::uint64_t{lo} + *width + 1;
      }
      if (checker.word_spans() !=
          internal::load_u32(s.data() + b.token_word_spans_start + t * 4)) {
        return SerializationError("DWF3 token set word spans do not match its ranges");
      }
    }
    if (cursor != chunk.size()) return SerializationError("trailing bytes in DWF3 token chunk");
  }
  return {};
}

}  // namespace

base::Result<ParsedRuntimeSection> parse_dwf3_section(ArtifactBuffer backing,
                                                      std::size_t section_start,
                                                      std::size_t section_len) {
  std::size_t section_end = 0;
  if (__builtin_add_overflow(section_start, section_len, &section_end)) {
    return SerializationError("overflowing DWF3 backing range");
  }
  if (backing == nullptr || section_end > backing->size()) {
    return SerializationError("DWF3 section is outside artifact backing");
  }
  const std::span<const std::uint8_t> s =
      std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  if (s.size() < 16 || std::memcmp(s.data(), "DWF3", 4) != 0) {
    return SerializationError("invalid backed runtime DWA header");
  }
  const std::uint32_t start_state = internal::load_u32(s.data() + 4);
  const std::uint32_t chunk_count = internal::load_u32(s.data() + 8);
  const std::uint32_t token_sets = internal::load_u32(s.data() + 12);
  if (s.size() < 16 + std::uint64_t{chunk_count} * 8) {
    return SerializationError("truncated DWF3 chunk descriptors");
  }

  BackedPackedRuntimeDwa b;
  b.section_start = section_start;
  b.section_len = section_len;
  b.token_set_count = token_sets;
  internal::SectionCursor c{s, 16 + std::size_t{chunk_count} * 8, "DWF3"};
  b.token_locations_start = QUORVEL_TRY(c.take("token locations", token_sets, 4));
  b.token_word_spans_start = QUORVEL_TRY(c.take("token word spans", token_sets, 4));

  std::vector<std::uint32_t> declared_sets(chunk_count);
  b.chunk_starts.reserve(chunk_count);
  b.chunk_lens.reserve(chunk_count);
  std::uint64_t set_sum = 0;
  for (std::uint32_t i = 0; i < chunk_count; ++i) {
    const std::uint32_t len = internal::load_u32(s.data() + 16 + std::size_t{i} * 8);
    const std::uint32_t sets = internal::load_u32(s.data() + 20 + std::size_t{i} * 8);
    declared_sets[i] = sets;
    if (__builtin_add_overflow(set_sum, std::uint64_t{sets}, &set_sum)) {
      return SerializationError("overflowing DWF3 token-set count");
    }
    if (c.pos > kU32Max) return SerializationError("DWF3 chunk offset exceeds u32");
    b.chunk_starts.push_back(static_cast<std::uint32_t>(c.pos));
    b.chunk_lens.push_back(len);
    c.pos += len;
    if (c.pos > s.size()) return SerializationError("truncated DWF3 chunk body");
  }
  if (set_sum != token_sets) return SerializationError("DWF3 token-set count mismatch");

  QUORVEL_TRY_VOID(internal::parse_wide_tables(c, b));
  if (c.pos != s.size()) return SerializationError("trailing bytes in DWF3 runtime DWA");
  if (start_state > static_cast<std::uint32_t>(b.state_count - 1)) {
    return SerializationError("invalid DWF3 start state");
  }

  QUORVEL_TRY_VOID(check_token_chunks(s, b, declared_sets));
  QUORVEL_TRY_VOID(internal::check_wide_contents(s, b, "DWF3"));
  b.backing = std::move(backing);
  return ParsedRuntimeSection{start_state, std::move(b)};
}

std::optional<std::vector<std::uint8_t>> write_dwf3_section(const PackedRuntimeDwa& dwa) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  if (!p.fast_wire_token_chunks.has_value() || p.fast_wire_token_chunks->size() > 255 ||
      !p.materialized_token_word_spans.has_value() ||
      p.materialized_token_word_spans->size() != dwa.token_set_count()) {
    return std::nullopt;
  }
  const std::vector<std::vector<std::uint8_t>>& chunks = *p.fast_wire_token_chunks;
  std::vector<std::uint32_t> set_counts;
  std::vector<std::uint32_t> locations;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::vector<std::uint32_t> offsets;
    const auto walk = internal::walk_token_chunk(chunks[i], &offsets);
    if (!walk.has_value() || chunks[i].size() > kU32Max) return std::nullopt;
    for (const std::uint32_t offset : offsets) {
      if (offset > 0xFFFFFFu) return std::nullopt;
      locations.push_back((static_cast<std::uint32_t>(i) << 24) | offset);
    }
    set_counts.push_back(walk->sets);
  }
  const std::vector<std::uint32_t>& word_spans = *p.materialized_token_word_spans;
  if (locations.size() != word_spans.size() || !internal::wide_tables_fit_u32(p)) {
    return std::nullopt;
  }
  // wide_body_len counts 12 header bytes and 12 per chunk (the fast wire's
  // entries); DWF3 has a 16-byte header, 8 per chunk and 8 per token set.
  const std::uint64_t wide = dwa.wide_body_len(chunks);
  const std::uint64_t len = wide + 4 + 8 * std::uint64_t{locations.size()} - 4 * chunks.size();
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(len));
  out.resize(16 + 8 * chunks.size() + 8 * locations.size());
  std::uint8_t* w = out.data();
  std::memcpy(w, "DWF3", 4);
  internal::store_u32(w + 4, p.start_state);
  internal::store_u32(w + 8, static_cast<std::uint32_t>(chunks.size()));
  internal::store_u32(w + 12, static_cast<std::uint32_t>(locations.size()));
  std::size_t at = 16;
  for (std::size_t i = 0; i < chunks.size(); ++i, at += 8) {
    internal::store_u32(w + at, static_cast<std::uint32_t>(chunks[i].size()));
    internal::store_u32(w + at + 4, set_counts[i]);
  }
  for (const std::uint32_t location : locations) {
    internal::store_u32(w + at, location);
    at += 4;
  }
  for (const std::uint32_t spans : word_spans) {
    internal::store_u32(w + at, spans);
    at += 4;
  }
  for (const std::vector<std::uint8_t>& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  internal::append_wide_tables(out, p);
  if (out.size() != len) base::fatal("DWF3 section has its computed length");
  return out;
}

}  // namespace quorvel::weighted_automata
