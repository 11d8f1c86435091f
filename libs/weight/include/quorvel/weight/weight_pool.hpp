// Weight pools: the binary form in which a saved constraint stores all its
// weights once. A compiled constraint holds a great many weights and most of
// them share token sets, so a pool has one section of token sets and one of
// weights whose entries name token sets by their position in the first.
// Saved records then refer to a weight by its u32 position in the pool (the
// pooled form of a weight, weight_serde.hpp).
//
//   std::vector<std::uint8_t> bytes = WeightPool::encode(weights);   // WPL3
//   std::vector<Weight> back = QUORVEL_TRY(pooled_weight_load(bytes));
//
// Three layouts exist, each opened by a 4-byte ASCII tag:
//   WPL3  the current one, the only one written: T, then T token-set bodies
//         each behind its byte length, then W, then W weight bodies each
//         behind its byte length, and nothing after. The lengths let a reader
//         split the work across threads and let PackedRuntimeWeightPool
//         (packed_weight_pool.hpp) find one weight without decoding others.
//   WPL2  read only: weights name a shared "geometry" (a list of TSID
//         ranges) and give one token-set index per range of it.
//   WPL1  read only: the content of WPL3 written inline, without lengths.
//
// Every number but the tags and the weight tag bytes is an unsigned LEB128
// varint. A u32 varint has at most 5 bytes and its fifth byte is below 16; a
// u64 varint has at most 10 bytes and its tenth byte is 0 or 1. Writers emit
// the shortest form; readers take any form within those limits.
//
// Range lists (token ranges, weight entries, geometry ranges) are ascending
// inclusive u32 ranges written as (gap, span) pairs: with a cursor `next`
// starting at 0, each range (first, last) writes first - next as a u64 varint
// and last - first as a u32 varint, then sets next = last + 1 in 64 bits.
// The gap coding makes overlapping or descending ranges unrepresentable;
// a gap of 0 after the first range (touching ranges) is accepted, and the
// reader merges such ranges (token sets) or entries with equal token sets
// (weights), which changes no (TSID, token) pair.
//
//   token-set body   R (u32), then R (gap u64, span u32)
//   weight body      0x01                 FULL
//                    0x00 0x00            EMPTY
//                    0x00 E (u32), then E (gap u64, span u32, index u32)
//
// Loading checks every count, length, offset, range and index against the
// input before it is used or allocated for, so corrupt bytes give one of the
// fixed messages below and never a wrong weight, an out-of-bounds read or a
// later failure. Loaded token sets and weights are new records that are not
// interned (equal content built later is a different record), except FULL
// and EMPTY, which are always the process-wide singletons.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight {

// A pool read's value, or the fixed text of its first fault. The texts are
// string literals, so failing costs no allocation and the message outlives
// every result; pooled_weight_load turns it into a Serialization CoreError.
template <typename T>
using PoolResult = std::expected<T, std::string_view>;

// ---------------------------------------------------------------------------
// Tags and fault texts.

inline constexpr std::size_t kWeightPoolTagSize = 4;
inline constexpr std::array<std::uint8_t, kWeightPoolTagSize> kWpl1Tag = {'W', 'P', 'L', '1'};
inline constexpr std::array<std::uint8_t, kWeightPoolTagSize> kWpl2Tag = {'W', 'P', 'L', '2'};
inline constexpr std::array<std::uint8_t, kWeightPoolTagSize> kWpl3Tag = {'W', 'P', 'L', '3'};

// Weight-body tag bytes.
inline constexpr std::uint8_t kPoolWeightEntriesTag = 0;
inline constexpr std::uint8_t kPoolWeightFullTag = 1;

namespace pool_fault {
inline constexpr std::string_view kInvalidHeader = "invalid packed Weight-pool header";
inline constexpr std::string_view kTruncatedVarint = "truncated packed Weight-pool varint";
inline constexpr std::string_view kOverflowingU32Varint = "overflowing packed Weight-pool u32 varint";
inline constexpr std::string_view kOverflowingU64Varint = "overflowing packed Weight-pool u64 varint";
inline constexpr std::string_view kTrailingPool = "trailing bytes in packed Weight pool";
inline constexpr std::string_view kTrailingTokenSet = "trailing bytes in packed token set";
inline constexpr std::string_view kTrailingGeometry = "trailing bytes in packed weight geometry";
inline constexpr std::string_view kTruncatedTag = "truncated packed Weight-pool tag";
inline constexpr std::string_view kInvalidTag = "invalid packed Weight-pool tag";
inline constexpr std::string_view kTrailingFull = "trailing bytes in packed full weight";
inline constexpr std::string_view kTrailingEmpty = "trailing bytes in packed empty weight";
inline constexpr std::string_view kTrailingWeight = "trailing bytes in packed weight";
inline constexpr std::string_view kInvalidTokenSetIndex = "invalid packed Weight-pool token-set index";
inline constexpr std::string_view kInvalidGeometryIndex = "invalid packed Weight-pool geometry index";
}  // namespace pool_fault

// The three faults of one kind of range list: the 64-bit sum next + gap
// wraps, the first id exceeds u32::MAX, the last id first + span wraps.
struct PoolRangeFaults {
  std::string_view range;
  std::string_view start;
  std::string_view end;
};
inline constexpr PoolRangeFaults kTokenSetRangeFaults = {
    "overflowing packed token-set range", "overflowing packed token-set start",
    "overflowing packed token-set end"};
inline constexpr PoolRangeFaults kGeometryRangeFaults = {
    "overflowing packed weight geometry", "overflowing packed weight geometry start",
    "overflowing packed weight geometry end"};
inline constexpr PoolRangeFaults kWeightRangeFaults = {
    "overflowing packed weight range", "overflowing packed weight start",
    "overflowing packed weight end"};

// ---------------------------------------------------------------------------
// Varints. Each reads one varint of `data` at `cursor`, bounded by the end of
// `data` (the pool, or the one body being decoded), and on success moves
// `cursor` past it. Faults: kTruncatedVarint when `data` ends before the last
// byte; kOverflowingU32Varint for a fifth byte of 16 or more;
// kOverflowingU64Varint for a tenth byte above 1. On a fault `cursor` is
// left somewhere inside the varint.

[[nodiscard]] inline PoolResult<std::uint32_t> read_weight_pool_varint_u32(
    std::span<const std::uint8_t> data, std::size_t& cursor) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (cursor >= data.size()) [[unlikely]] return std::unexpected(pool_fault::kTruncatedVarint);
    const std::uint8_t byte = data[cursor++];
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  if (cursor >= data.size()) [[unlikely]] return std::unexpected(pool_fault::kTruncatedVarint);
  // The fifth byte holds bits 28..31: anything from 16 up is a bit above
  // bit 31 or a continuation.
  const std::uint8_t last = data[cursor++];
  if (last >= 16) [[unlikely]] return std::unexpected(pool_fault::kOverflowingU32Varint);
  return value | (static_cast<std::uint32_t>(last) << 28);
}

[[nodiscard]] inline PoolResult<std::uint64_t> read_weight_pool_varint_u64(
    std::span<const std::uint8_t> data, std::size_t& cursor) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 9; ++i) {
    if (cursor >= data.size()) [[unlikely]] return std::unexpected(pool_fault::kTruncatedVarint);
    const std::uint8_t byte = data[cursor++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  if (cursor >= data.size()) [[unlikely]] return std::unexpected(pool_fault::kTruncatedVarint);
  // The tenth byte holds bit 63 alone.
  const std::uint8_t last = data[cursor++];
  if (last > 1) [[unlikely]] return std::unexpected(pool_fault::kOverflowingU64Varint);
  return value | (static_cast<std::uint64_t>(last) << 63);
}

// One (gap, span) pair of a range list at `cursor`, given the list's cursor
// `next` (updated to last + 1 on success). Faults: the varint faults, then
// faults.range / faults.start / faults.end.
[[nodiscard]] inline PoolResult<TokenRange> read_weight_pool_range(
    std::span<const std::uint8_t> data, std::size_t& cursor, std::uint64_t& next,
    const PoolRangeFaults& faults) {
  const std::uint64_t gap = QUORVEL_TRY(read_weight_pool_varint_u64(data, cursor));
  std::uint64_t first = 0;
  if (__builtin_add_overflow(next, gap, &first)) [[unlikely]] return std::unexpected(faults.range);
  if (first > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
    return std::unexpected(faults.start);
  }
  const std::uint32_t span = QUORVEL_TRY(read_weight_pool_varint_u32(data, cursor));
  std::uint32_t last = 0;
  if (__builtin_add_overflow(static_cast<std::uint32_t>(first), span, &last)) [[unlikely]] {
    return std::unexpected(faults.end);
  }
  next = static_cast<std::uint64_t>(last) + 1;
  return TokenRange{static_cast<std::uint32_t>(first), last};
}

// ---------------------------------------------------------------------------
// Body sections.

// A body: `length` bytes of the pool from `start`.
struct PoolBody {
  std::size_t start;
  std::size_t length;

  std::span<const std::uint8_t> in(std::span<const std::uint8_t> pool) const {
    return pool.subspan(start, length);
  }
};

enum class PoolBodyKind : std::uint8_t { kTokenSet, kGeometry, kWeight };

// The kind's name in fault texts: "Weight-pool token set", "Weight-pool
// geometry", "Weight-pool weight".
std::string_view pool_body_kind_name(PoolBodyKind kind);

// Reads `count` bodies at `cursor`, each a u32 varint length L and L bytes,
// checking that every body lies inside `data` before recording it; `cursor`
// ends after the last body. Faults: the varint faults; "overflowing packed
// <kind> length" when cursor + L overflows; "truncated packed <kind>" when
// the body runs past the end of `data`. The reservation is bounded by the
// input (every body takes at least one length byte), so a hostile count
// costs nothing before it fails.
[[nodiscard]] PoolResult<std::vector<PoolBody>> read_weight_pool_bodies(
    std::span<const std::uint8_t> data, std::size_t& cursor, std::uint32_t count, PoolBodyKind kind);

// ---------------------------------------------------------------------------
// Body walkers: the one place that knows the body grammar. They check
// everything a body can get wrong and hand each decoded item to a callback,
// so the loader, the packed pool's load-time validation and tests share
// them. Each callback takes the decoded values and returns nothing.

// A range list at `cursor`: R (u32), then R ranges; on_range(TokenRange).
// Returns R. Checks no trailing bytes (the caller does, where it applies).
template <typename OnRange>
[[nodiscard]] PoolResult<std::uint32_t> walk_weight_pool_range_list(
    std::span<const std::uint8_t> data, std::size_t& cursor, const PoolRangeFaults& faults,
    OnRange&& on_range) {
  const std::uint32_t num_ranges = QUORVEL_TRY(read_weight_pool_varint_u32(data, cursor));
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < num_ranges; ++i) {
    on_range(QUORVEL_TRY(read_weight_pool_range(data, cursor, next, faults)));
  }
  return num_ranges;
}

// A token-set body, which must end right after its R-th range. Returns R.
template <typename OnRange>
[[nodiscard]] PoolResult<std::uint32_t> walk_pool_token_set(std::span<const std::uint8_t> body,
                                                            OnRange&& on_range) {
  std::size_t cursor = 0;
  const std::uint32_t num_ranges =
      QUORVEL_TRY(walk_weight_pool_range_list(body, cursor, kTokenSetRangeFaults, on_range));
  if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingTokenSet);
  return num_ranges;
}

// What a weight body's header says.
struct PoolWeightHeader {
  bool full;                 // tag 1
  std::uint32_t num_entries; // E; 0 for FULL and EMPTY
};

// The E entries of a tag-0 weight at `cursor`: (gap, span, index) each, the
// index below `num_token_sets`. on_entry(TokenRange tsids, uint32_t index).
template <typename OnEntry>
[[nodiscard]] PoolResult<std::uint32_t> walk_weight_pool_entries(
    std::span<const std::uint8_t> data, std::size_t& cursor, std::uint32_t num_entries,
    std::uint32_t num_token_sets, OnEntry&& on_entry) {
  std::uint64_t next = 0;
  for (std::uint32_t i = 0; i < num_entries; ++i) {
    const TokenRange tsids =
        QUORVEL_TRY(read_weight_pool_range(data, cursor, next, kWeightRangeFaults));
    const std::uint32_t index = QUORVEL_TRY(read_weight_pool_varint_u32(data, cursor));
    if (index >= num_token_sets) return std::unexpected(pool_fault::kInvalidTokenSetIndex);
    on_entry(tsids, index);
  }
  return num_entries;
}

// A WPL3 weight body. Faults: kTruncatedTag (empty body), kTrailingFull,
// kTrailingEmpty, kInvalidTag, the varint and kWeightRangeFaults faults,
// kInvalidTokenSetIndex, kTrailingWeight.
template <typename OnEntry>
[[nodiscard]] PoolResult<PoolWeightHeader> walk_pool_weight(std::span<const std::uint8_t> body,
                                                             std::uint32_t num_token_sets,
                                                             OnEntry&& on_entry) {
  if (body.empty()) return std::unexpected(pool_fault::kTruncatedTag);
  const std::uint8_t tag = body[0];
  if (tag == kPoolWeightFullTag) {
    if (body.size() != 1) return std::unexpected(pool_fault::kTrailingFull);
    return PoolWeightHeader{true, 0};
  }
  if (tag != kPoolWeightEntriesTag) return std::unexpected(pool_fault::kInvalidTag);
  std::size_t cursor = 1;
  const std::uint32_t num_entries = QUORVEL_TRY(read_weight_pool_varint_u32(body, cursor));
  if (num_entries == 0) {
    if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingEmpty);
    return PoolWeightHeader{false, 0};
  }
  QUORVEL_TRY_VOID(walk_weight_pool_entries(body, cursor, num_entries, num_token_sets, on_entry));
  if (cursor != body.size()) return std::unexpected(pool_fault::kTrailingWeight);
  return PoolWeightHeader{false, num_entries};
}

// ---------------------------------------------------------------------------
// Body decoders. Loaded records are new and not interned; FULL and EMPTY
// are the singletons.

struct DecodedPoolTokenSet {
  TokenSet tokens;
  std::uint32_t num_ranges;  // R as written
};

struct DecodedPoolWeight {
  Weight weight;
  std::uint32_t num_entries;  // E as written; 0 for FULL and EMPTY
};

// A token-set body into a new uninterned token set (R = 0 gives the shared
// empty set). Touching ranges are merged.
[[nodiscard]] PoolResult<DecodedPoolTokenSet> decode_pool_token_set(
    std::span<const std::uint8_t> body);

// A WPL2 geometry body: its TSID ranges, in order (touching ranges kept
// apart: each takes its own token-set index). Faults: the varint faults,
// kGeometryRangeFaults, kTrailingGeometry.
[[nodiscard]] PoolResult<std::vector<TokenRange>> decode_pool_geometry(
    std::span<const std::uint8_t> body);

// A WPL3 weight body against the pool's token sets. Entries whose token set
// is empty are dropped and touching entries with equal sets merged, as in
// every weight; the FULL shape gives FULL and no entries left gives EMPTY.
[[nodiscard]] PoolResult<DecodedPoolWeight> decode_pool_weight(
    std::span<const std::uint8_t> body, std::span<const TokenSet> token_sets);

// A WPL2 weight body: tag, then (tag 0) a geometry index g and one token-set
// index per range of geometry g. Faults: as decode_pool_weight, plus
// kInvalidGeometryIndex; a geometry without ranges must end the body
// (kTrailingEmpty).
[[nodiscard]] PoolResult<DecodedPoolWeight> decode_pool_weight_v2(
    std::span<const std::uint8_t> body, std::span<const TokenSet> token_sets,
    std::span<const std::vector<TokenRange>> geometries);

// ---------------------------------------------------------------------------
// Whole pools.

class WeightPool {
 public:
  // The WPL3 pool of `weights`: weight i of the list is pool index i, a
  // weight listed twice gets two bodies, and each token set (told apart by
  // identity, so interned sets of equal content are stored once) gets one
  // body, numbered in first use order (weights in list order, entries in
  // TSID order). Never fails on valid weights; broken weight invariants
  // (unsorted entries or ranges) and pools whose body sections reach 4 GiB
  // are fatal. Reads shared records only; the weights are borrowed.
  static std::vector<std::uint8_t> encode(std::span<const Weight> weights);
};

// Reads a WPL3, WPL2 or WPL1 pool into its weights, list position = pool
// index. Fails with a Serialization CoreError carrying the first fault's
// text ("invalid packed Weight-pool header" for a short input or an unknown
// tag, "trailing bytes in packed Weight pool", and the body faults above);
// on failure nothing is returned. WPL3 and WPL2 decode their sections on the
// current work-stealing arena when a section has at least 256 bodies and the
// arena has two threads or more; the result, and the fault reported, are the
// serial ones. When QUORVEL_PROFILE_SERIALIZATION is present (looked up on
// every call) a successful load prints one
// "[quorvel/profile][pooled_weight_load]" line on standard error with its
// counts and phase times; a failed load prints nothing.
[[nodiscard]] base::Result<std::vector<Weight>> pooled_weight_load(
    std::span<const std::uint8_t> bytes);

// Section sizes at or above which pooled_weight_load decodes in parallel:
// below this the task overhead outweighs the decoding.
inline constexpr std::size_t kPooledWeightParallelMinBodies = 256;

}  // namespace quorvel::weight
