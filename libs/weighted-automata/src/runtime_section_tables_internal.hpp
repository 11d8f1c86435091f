// Pieces shared by the runtime DWA section readers and writers (fast wire,
// DWF3, DWF7, DWF8): little-endian loads and stores, the region cursor that
// every in-place parser walks its section with, the wide tables that DWF2,
// DWF3 and DWF7 all end with (geometries .. states, u32 fields), and the
// load-time content checks.
//
// Why content checks at load: a section read in place is never copied or
// decoded, so the lookups would otherwise follow indices straight out of the
// file. A corrupt file must fail to load with a Serialization error rather
// than answer with a wrong token set or a silent "none" later, so every
// index, span, label order, pool reference and token set of a section is
// checked once, in one linear pass per table, when it is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata::internal {

inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load_u24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A bounds-checked walk over one section. `family` is the word the messages
// name ("DWF3", "DWF7", "DWF4" for every narrow tag).
struct SectionCursor {
  std::span<const std::uint8_t> section;
  std::size_t pos = 0;
  std::string_view family;

  // Advances over count * width bytes and returns where they start.
  // "overflowing <family> <region> range", "truncated <family> <region>".
  [[nodiscard]] base::Result<std::size_t> take(std::string_view region, std::uint64_t count,
                                               std::uint64_t width);
  // "truncated <family> u16/u24/u32".
  [[nodiscard]] base::Result<std::uint16_t> u16();
  [[nodiscard]] base::Result<std::uint32_t> u24();
  [[nodiscard]] base::Result<std::uint32_t> u32();
  // A u32 count, then a region of count * width bytes; fills start and count.
  [[nodiscard]] base::Result<void> counted(std::string_view region, std::uint64_t width,
                                           std::size_t& start, std::size_t& count);
};

// Reads the wide tables (geometry count .. states) into `b`: geometry
// offsets, and the start and count of every later table. Messages of the
// cursor's family, plus "<family> geometry offset exceeds u32" and
// "<family> row-pool span counts do not match".
[[nodiscard]] base::Result<void> parse_wide_tables(SectionCursor& c, BackedPackedRuntimeDwa& b);

// Appends the wide tables of `p`'s owned wide lists, each after its u32
// count, spans as (start, len), in the order parse_wide_tables reads them.
// REQUIRES: every count fits u32 (wide_tables_fit_u32).
void append_wide_tables(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p);
// The three consecutive parts of append_wide_tables, for writers that time
// them apart: geometries, weights and weight token ids; the label, target
// and weight-id pools; rows and states.
void append_wide_geometry_weights(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p);
void append_wide_pools(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p);
void append_wide_rows_states(std::vector<std::uint8_t>& out, const PackedRuntimeDwaParts& p);
bool wide_tables_fit_u32(const PackedRuntimeDwaParts& p);

// Content checks of wide backed tables at load (see the file comment):
// weights, weight token ids (against `token_sets`), spans, label order,
// rows, targets, weight ids and states (the start state is the
// parsers' own check). Messages
// "<family> ..." naming what is broken.
[[nodiscard]] base::Result<void> check_wide_contents(std::span<const std::uint8_t> section,
                                                     const BackedPackedRuntimeDwa& b,
                                                     std::string_view family);

// Checks one decoded token set: ranges ascending and disjoint (lo <= hi,
// each lo above the previous hi) and its stored word_spans equal to the sum
// of range_word_spans (saturating at u32::MAX, or at `word_span_cap`).
class TokenSetChecker {
 public:
  void add(std::uint32_t lo, std::uint32_t hi) {
    if (lo > hi || (any_ && lo <= previous_hi_)) ordered_ = false;
    const std::uint64_t sum = std::uint64_t{words_} + range_word_spans(lo, hi);
    words_ = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
    previous_hi_ = hi;
    any_ = true;
  }
  bool ordered() const { return ordered_; }
  std::uint32_t word_spans() const { return words_; }

 private:
  std::uint32_t previous_hi_ = 0;
  std::uint32_t words_ = 0;
  bool any_ = false;
  bool ordered_ = true;
};

std::string section_message(std::string_view family, std::string_view text);

// Walks one fast-wire token chunk (LEB128 set count; per set its range
// count and per range a u64 gap and a u32 width) without decoding bounds.
// Records each set's byte offset in `set_offsets` when given. None for a
// bad varint or a chunk not used up exactly.
struct TokenChunkWalk {
  std::uint32_t sets = 0;
  std::uint64_t ranges = 0;
};
std::optional<TokenChunkWalk> walk_token_chunk(std::span<const std::uint8_t> chunk,
                                               std::vector<std::uint32_t>* set_offsets);

}  // namespace quorvel::weighted_automata::internal
