// Token-set tables of the packed runtime DWA, and the view through which a
// token-set id resolves to its ranges.
//
// A packed runtime DWA (packed_runtime_dwa.hpp) names token sets by a dense
// u32 id. Where the sets live depends on how the automaton was built or
// loaded: chunks of 1024 sets with u32 ranges (the pooled build), one flat
// 16-bit range slab, the shared TokenSets themselves, the 16-bit narrow
// form with compact codes, or bytes of a saved section read in place. A
// lookup never copies a set out of its table: it returns a TokenSetView, a
// small tagged description of where the set's ranges are and how they are
// coded, plus the set's id and its `word_spans` (the number of 64-bit mask
// words its ranges touch, stored beside every set so that a mask writer can
// size its work without decoding anything).
//
//   std::optional<TokenSetView> view = dwa.token_set(id);
//   view->for_each_range([&](std::uint32_t lo, std::uint32_t hi) { ... });
//
// View kinds (the Count column is TokenSetView::range_count):
//   kU32Pairs         (lo u32, hi u32) pairs in memory          pairs
//   kU16Pairs         (lo u16, hi u16) pairs in memory          pairs
//   kU16PairBytes     (lo u16, hi u16) little-endian in bytes   bytes / 4
//   kCompactCodes     compact u16 codes + u16 overflow widths   codes
//   kCompactCodeBytes the same as little-endian bytes           bytes / 2
//   kRangeStream      a range stream after its leading count    that count
//   kTokenSet         a shared weight::TokenSet                 its ranges
// A compact code c is the range lo = c & 0x1FFF, hi = lo + w, with w = c >> 13
// below 0xE000 and otherwise the set's next overflow width. A range stream is
// per range the LEB128 gap lo - p (p = 0 first, then previous hi + 1) and the
// LEB128 width hi - lo.
//
// This file also holds the builders and encoders of those tables: the chunk
// builder of the pooled build, and the range-stream encoder, per-chunk range
// counts and chunk records that the fast-wire section writers use.
//
// Views borrow: a view is valid while the automaton (and, for a backed
// automaton, its byte buffer, which the automaton keeps alive) lives. All
// types here are plain values; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"

namespace quorvel::weighted_automata {

class PackedRuntimeDwa;

// Token sets per chunk of the chunked tables: a set's chunk is id >> 10 and
// its slot id & 1023, and chunks build and encode independently.
inline constexpr std::uint32_t kTokenSetsPerChunk = 1024;
inline constexpr std::uint32_t kTokenSetChunkShift = 10;

// One token set inside a range list: `len` ranges from range `start`, and
// the set's word_spans. 12 bytes, stored byte for byte by the direct
// section layouts.
struct PackedRuntimeTokenSetSpan {
  std::uint32_t start;
  std::uint32_t len;
  std::uint32_t word_spans;

  friend bool operator==(const PackedRuntimeTokenSetSpan&,
                         const PackedRuntimeTokenSetSpan&) = default;
};
static_assert(sizeof(PackedRuntimeTokenSetSpan) == 12 &&
              std::is_trivially_copyable_v<PackedRuntimeTokenSetSpan>);

// Where token set `id` of the chunked tables lives: chunk id / 1024, slot
// id mod 1024.
struct PackedRuntimeTokenSetLocation {
  std::uint32_t chunk;
  std::uint32_t local;

  friend bool operator==(const PackedRuntimeTokenSetLocation&,
                         const PackedRuntimeTokenSetLocation&) = default;
};
static_assert(sizeof(PackedRuntimeTokenSetLocation) == 8);

// Up to 1024 consecutive token sets: their ranges set after set (each set's
// ranges ascending) and one span per set in id order.
struct PackedRuntimeTokenSetChunk {
  std::vector<weight::TokenRange> ranges;
  std::vector<PackedRuntimeTokenSetSpan> spans;

  friend bool operator==(const PackedRuntimeTokenSetChunk&,
                         const PackedRuntimeTokenSetChunk&) = default;
};

// An inclusive range of 16-bit values (token ids or TSIDs). 4 bytes, the
// little-endian image of the narrow layouts' (u16 lo, u16 hi) pairs.
// may_alias: the narrow storage hands its u16 lists out as pair spans.
struct [[gnu::may_alias]] PackedRange16 {
  std::uint16_t lo;
  std::uint16_t hi;

  friend bool operator==(const PackedRange16&, const PackedRange16&) = default;
};
static_assert(sizeof(PackedRange16) == 4 && std::is_trivially_copyable_v<PackedRange16>);

// The mask words a range [lo, hi] touches: (hi >> 6) - (lo >> 6) + 1.
constexpr std::uint32_t range_word_spans(std::uint32_t lo, std::uint32_t hi) {
  return (hi >> 6) - (lo >> 6) + 1;
}
// Sum of range_word_spans over `ranges`, saturating at u32::MAX.
std::uint32_t token_set_word_spans(std::span<const weight::TokenRange> ranges);

// Compact code limits: lo takes the low 13 bits, the width the top three,
// and the width field 7 means "read the width from the overflow list".
inline constexpr std::uint32_t kCompactLoLimit = 0x2000;
inline constexpr std::uint16_t kCompactOverflowCode = 0xE000;

enum class TokenSetViewKind : std::uint8_t {
  kU32Pairs = 0,
  kU16Pairs = 1,
  kU16PairBytes = 2,
  kCompactCodes = 3,
  kCompactCodeBytes = 4,
  kRangeStream = 5,
  kTokenSet = 6,
};

// A borrowed description of one token set (see the file comment). Built only
// by the automaton's lookups (and tests); cheap to copy (48 bytes).
class TokenSetView {
 public:
  static TokenSetView of_u32_pairs(std::uint32_t id, std::uint32_t word_spans,
                                   std::span<const weight::TokenRange> pairs);
  static TokenSetView of_u16_pairs(std::uint32_t id, std::uint32_t word_spans,
                                   std::span<const PackedRange16> pairs);
  // REQUIRES: bytes.size() % 4 == 0.
  static TokenSetView of_u16_pair_bytes(std::uint32_t id, std::uint32_t word_spans,
                                        std::span<const std::uint8_t> bytes);
  // REQUIRES: overflows holds exactly one width per code at or above 0xE000.
  static TokenSetView of_compact_codes(std::uint32_t id, std::uint32_t word_spans,
                                       std::span<const std::uint16_t> codes,
                                       std::span<const std::uint16_t> overflows);
  // REQUIRES: both byte strings have even lengths.
  static TokenSetView of_compact_code_bytes(std::uint32_t id, std::uint32_t word_spans,
                                            std::span<const std::uint8_t> codes,
                                            std::span<const std::uint8_t> overflows);
  // `stream` starts after the leading count and may run past the set's end.
  static TokenSetView of_range_stream(std::uint32_t id, std::uint32_t word_spans,
                                      std::uint32_t range_count,
                                      std::span<const std::uint8_t> stream);
  // `set` must outlive the view.
  static TokenSetView of_token_set(std::uint32_t id, std::uint32_t word_spans,
                                   const weight::TokenSet& set);

  TokenSetViewKind kind() const { return kind_; }
  std::uint32_t token_set_id() const { return id_; }
  std::uint32_t word_spans() const { return word_spans_; }
  std::uint32_t range_count() const { return range_count_; }

  // The stored form; each REQUIRES the matching kind.
  std::span<const weight::TokenRange> u32_pairs() const {
    return {static_cast<const weight::TokenRange*>(data_), data_len_};
  }
  std::span<const PackedRange16> u16_pairs() const {
    return {static_cast<const PackedRange16*>(data_), data_len_};
  }
  // kU16PairBytes, kCompactCodeBytes, kRangeStream.
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), data_len_};
  }
  std::span<const std::uint16_t> compact_codes() const {
    return {static_cast<const std::uint16_t*>(data_), data_len_};
  }
  std::span<const std::uint16_t> overflows() const {
    return {static_cast<const std::uint16_t*>(overflow_), overflow_len_};
  }
  std::span<const std::uint8_t> overflow_bytes() const {
    return {static_cast<const std::uint8_t*>(overflow_), overflow_len_};
  }
  const weight::TokenSet& token_set() const {
    return *static_cast<const weight::TokenSet*>(data_);
  }

  // Calls f(lo, hi) for each range in ascending order, decoding as it goes;
  // allocates nothing. False when the stored form cannot be decoded (a
  // compact code without its overflow width, a bad varint or a bound past
  // u32 in a range stream); the ranges before the fault have been visited.
  // Tables that passed the automaton's checked constructor always decode.
  template <typename F>
  bool for_each_range(F&& f) const;

  // Whether `token` is in the set (a walk for the coded kinds, a binary
  // search for the pair kinds and kTokenSet).
  bool contains(std::uint32_t token) const;
  // An owned copy of the ranges; none when the stored form does not decode.
  std::optional<std::vector<weight::TokenRange>> to_ranges() const;

  // "ts3 ws2 [0-0 2-5]" ("?" for a form that does not decode).
  std::string debug_string() const;

 private:
  // A view of `kind` with its id and word spans set; the factories fill in
  // the data fields of their layout.
  static TokenSetView with_header(TokenSetViewKind kind, std::uint32_t id,
                                  std::uint32_t word_spans);

  TokenSetView() = default;
  static std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  // LEB128 at *p (at most 10 bytes, value within 64 bits), or false.
  static bool read_leb128(const std::uint8_t*& p, const std::uint8_t* end,
                          std::uint64_t& out) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const std::uint8_t byte = *p++;
      if (shift == 63 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        out = value;
        return true;
      }
    }
    return false;
  }

  const void* data_ = nullptr;
  const void* overflow_ = nullptr;
  std::size_t data_len_ = 0;      // elements (pairs, codes) or bytes, by kind
  std::size_t overflow_len_ = 0;  // u16 values or bytes, by kind
  std::uint32_t id_ = 0;
  std::uint32_t word_spans_ = 0;
  std::uint32_t range_count_ = 0;
  TokenSetViewKind kind_ = TokenSetViewKind::kU32Pairs;
};

template <typename F>
bool TokenSetView::for_each_range(F&& f) const {
  switch (kind_) {
    case TokenSetViewKind::kU32Pairs:
      for (const weight::TokenRange& r : u32_pairs()) f(r.first, r.last);
      return true;
    case TokenSetViewKind::kU16Pairs:
      for (const PackedRange16& r : u16_pairs()) f(std::uint32_t{r.lo}, std::uint32_t{r.hi});
      return true;
    case TokenSetViewKind::kU16PairBytes: {
      const std::uint8_t* p = static_cast<const std::uint8_t*>(data_);
      for (std::size_t i = 0; i + 4 <= data_len_; i += 4) {
        f(std::uint32_t{load_u16(p + i)}, std::uint32_t{load_u16(p + i + 2)});
      }
      return true;
    }
    case TokenSetViewKind::kCompactCodes:
    case TokenSetViewKind::kCompactCodeBytes: {
      const bool in_bytes = kind_ == TokenSetViewKind::kCompactCodeBytes;
      const std::size_t num_codes = in_bytes ? data_len_ / 2 : data_len_;
      const std::size_t num_overflows = in_bytes ? overflow_len_ / 2 : overflow_len_;
      std::size_t next_overflow = 0;
      for (std::size_t i = 0; i < num_codes; ++i) {
        const std::uint16_t code =
            in_bytes ? load_u16(static_cast<const std::uint8_t*>(data_) + 2 * i)
                     : static_cast<const std::uint16_t*>(data_)[i];
        const std::uint32_t lo = code & 0x1FFFu;
        std::uint32_t width = static_cast<std::uint32_t>(code) >> 13;
        if (code >= kCompactOverflowCode) {
          if (next_overflow == num_overflows) return false;
          width = in_bytes ? load_u16(static_cast<const std::uint8_t*>(overflow_) +
                                      2 * next_overflow)
                           : static_cast<const std::uint16_t*>(overflow_)[next_overflow];
          ++next_overflow;
        }
        f(lo, lo + width);
      }
      return true;
    }
    case TokenSetViewKind::kRangeStream: {
      const std::uint8_t* p = static_cast<const std::uint8_t*>(data_);
      const std::uint8_t* end = p + data_len_;
      std::uint64_t previous_end = 0;  // previous hi + 1, 0 before the first
      for (std::uint32_t i = 0; i < range_count_; ++i) {
        std::uint64_t gap = 0;
        std::uint64_t width = 0;
        if (!read_leb128(p, end, gap) || !read_leb128(p, end, width)) return false;
        if (width > 0xFFFFFFFFull || gap > 0xFFFFFFFFull) return false;
        const std::uint64_t lo = previous_end + gap;
        const std::uint64_t hi = lo + width;
        if (hi > 0xFFFFFFFFull) return false;
        f(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
        previous_end = hi + 1;
      }
      return true;
    }
    case TokenSetViewKind::kTokenSet:
      for (const weight::TokenRange& r : token_set().ranges()) f(r.first, r.last);
      return true;
  }
  return false;
}

// ---- Builders and encoders ---------------------------------------------------

// One chunk from up to 1024 token sets of consecutive ids: their ranges set
// after set and one span (start, ranges, word_spans) per set; an empty set
// gets (start, 0, 0). Errors (kind Serialization, the packed formats' error
// kind): "packed runtime token-set chunk exceeds u32 offsets" when the
// chunk's ranges already hold 2^32 entries before a set, "packed runtime
// token set exceeds u32 ranges" for a set of 2^32 ranges or more.
[[nodiscard]] base::Result<PackedRuntimeTokenSetChunk> build_token_set_chunk(
    std::span<const weight::TokenSet> token_sets);

// Walks a token-set list 1024 sets at a time; the sequential form of
// build_token_set_chunk (same chunks, same errors).
class TokenSetChunkIter {
 public:
  explicit TokenSetChunkIter(std::span<const weight::TokenSet> token_sets)
      : token_sets_(token_sets) {}
  // The next chunk, or none after the last.
  std::optional<base::Result<PackedRuntimeTokenSetChunk>> next();

 private:
  std::span<const weight::TokenSet> token_sets_;
  std::size_t next_ = 0;
};

// Appends the range stream of one token set given as ranges: the LEB128
// range count, then per range the gap and the width.
void append_token_set_range_stream(std::vector<std::uint8_t>& out,
                                   std::span<const weight::TokenRange> ranges);

// The range streams of token sets [first, end) of `dwa`: the LEB128 of
// end - first, then each set's stream in id order. Fatal ("packed runtime
// token-set id is valid") for an id without a view. Fatal ("packed runtime
// token-set block is ordered") when first > end.
std::vector<std::uint8_t> encode_token_set_range_stream(const PackedRuntimeDwa& dwa,
                                                        std::uint32_t first, std::uint32_t end);
// The sequential form over blocks of 1024 ids covering [0, token_set_count):
// one byte string per block, in block order.
std::vector<std::vector<std::uint8_t>> encode_token_set_range_stream_blocks(
    const PackedRuntimeDwa& dwa);

// For each chunk index c in [first_chunk, end_chunk): the total range count
// of token sets c * 1024 .. min((c + 1) * 1024, token_set_count) - 1. Fatal:
// "packed runtime token-set id is valid" for an id without a view, "packed
// runtime token chunk range count fits u32" for a total above u32::MAX.
std::vector<std::uint32_t> token_chunk_range_counts(const PackedRuntimeDwa& dwa,
                                                    std::uint32_t token_set_count,
                                                    std::uint32_t first_chunk,
                                                    std::uint32_t end_chunk);

// Writes at `destination` the u32 payload length, the u32 set count, the u32
// range count range_counts[chunk_index] (all little-endian), then the payload.
// Fatal ("token chunk record has the size of its payload") unless the
// destination is exactly 12 bytes longer than the payload; fatal ("token
// chunk record names a chunk without a range count") for an index past the
// range counts.
void write_token_chunk_record(std::span<std::uint8_t> destination, std::uint32_t chunk_index,
                              std::span<const std::uint8_t> payload, std::uint32_t set_count,
                              std::span<const std::uint32_t> range_counts);

// (number of ranges, sum of (hi << 17) + lo over the ranges, modulo 2^64):
// one set's share of the range-visit checksum of the build profile.
struct TokenSetRangeChecksum {
  std::uint64_t ranges = 0;
  std::uint64_t checksum = 0;
};
TokenSetRangeChecksum token_set_range_checksum(const weight::TokenSet& set);

}  // namespace quorvel::weighted_automata
