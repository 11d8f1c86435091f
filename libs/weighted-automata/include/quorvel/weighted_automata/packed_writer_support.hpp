// Packed writer bounds and the small encoders, predicates and readers that
// the packed DWA writers and readers share.
//
// Every packed form of a DWA addresses its lists with u32 offsets, counts
// and ids, and the narrow forms squeeze labels, targets, weight ids and
// token ids into 16 or 24 bits. The limits and the exact texts with which a
// writer, builder or reader reports a violation live here, so that all of
// them agree:
//
//   messages (kPacked...)            one fixed text per limit;
//   range_lists_fit_u16 / range_list_exceeds_u16 / labels_not_strictly_
//   increasing                       the fit and order predicates;
//   encode_token_set_chunk           up to 64 token sets, prefix-shared;
//   encode_u32_sequences             the target / weight-id sequence
//                                    section of a pooled-row DWP6 body;
//   pack_narrow_transition / pack_narrow_state   7- and 4-byte entries;
//   read_fast_vector / read_fast_fixed / read_fast_u32   the bounds-checked
//                                    counted-array readers of the fast
//                                    layout, each with its own messages.
//
// All functions are pure and thread-safe. The encoders fan out over the
// current oneTBB arena only above the thresholds stated at each; the bytes
// are the same either way.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

static_assert(std::endian::native == std::endian::little,
              "the packed layouts are copied to and from memory as little-endian words");

// ---- Writer and builder limits -----------------------------------------------
inline constexpr std::string_view kTooManyWeightGeometries =
    "packed runtime DWA has too many weight geometries";
inline constexpr std::string_view kTokenRangeSlabExceedsU32 =
    "packed runtime token range slab exceeds u32";
inline constexpr std::string_view kTokenSetExceedsU32Ranges =
    "packed runtime token set exceeds u32 ranges";
inline constexpr std::string_view kCompactOverflowStreamExceedsU32 =
    "compact runtime overflow stream exceeds u32";
inline constexpr std::string_view kCompactTokenStreamExceedsU32 =
    "compact runtime token stream exceeds u32";
inline constexpr std::string_view kWeightTokenIdsExceedU32 =
    "packed runtime DWA weight token ids exceed u32 offsets";
inline constexpr std::string_view kRowPoolExceedsU32 = "packed runtime DWA row pool exceeds u32 offsets";
inline constexpr std::string_view kRowExceedsU32Entries = "packed runtime DWA row exceeds u32 entries";
inline constexpr std::string_view kTooManyRows = "packed runtime DWA has too many rows";
inline constexpr std::string_view kBackedSectionRangeOverflow = "overflowing backed DWA section range";

// A range list fits 16 bits with at most 65,535 ranges, every bound <= 65,535.
inline constexpr std::size_t kMaxU16Ranges = 65535;
inline constexpr std::uint32_t kMaxU16Bound = 65535;

// True when every list fits 16 bits (true for no lists).
bool range_lists_fit_u16(std::span<const std::vector<weight::TokenRange>> lists);
// True when some list has more than 65,535 ranges or a bound above 65,535.
bool range_list_exceeds_u16(std::span<const std::vector<weight::TokenRange>> lists);
// True when some label is not below the next (signed order); false for
// fewer than two labels.
bool labels_not_strictly_increasing(std::span<const Label> labels);

// ---- DWP6 encoders ---------------------------------------------------------------

// Appends one token-set chunk: the set count, then per set the number k of
// leading ranges equal to the previous set's, the number of new ranges, and
// each new range as (gap from the running base, extent). Sets must be
// sorted and disjoint (fatal "token-set ranges are sorted and disjoint"
// otherwise: they come from interned sets).
void encode_token_set_chunk(std::vector<std::uint8_t>& out,
                            std::span<const std::vector<weight::TokenRange>> sets);
// The same bytes from shared token sets.
void encode_token_set_chunk(std::vector<std::uint8_t>& out, std::span<const weight::TokenSet> sets);
// The same bytes from range views; the form both overloads end in.
void encode_token_set_chunk(std::vector<std::uint8_t>& out,
                            std::span<const std::span<const weight::TokenRange>> sets);

// Appends the count, then per sequence a length-prefixed block holding
// encode_u32_sequence's bytes. With 1,024 sequences or more and two or more
// threads in the current arena the blocks are built in parallel.
void encode_u32_sequences(std::vector<std::uint8_t>& out,
                          std::span<const std::span<const std::uint32_t>> sequences);

// ---- Narrow entries ----------------------------------------------------------------

// The label stored as 0xFFFF in 16-bit label fields.
inline constexpr Label kNarrowWideLabel = 0x7FFFFFFE;

// 7 bytes: u16 label (0x7FFFFFFE as 0xFFFF, any other label's low 16
// bits), u24 target (low two bytes, then the high byte), u16 weight id.
// REQUIRES: dest.size() >= 7.
void pack_narrow_transition(std::span<std::uint8_t> dest, Label label, std::uint32_t target,
                            std::uint32_t weight_id);
// 4 bytes: u16 row, u16 (final + 1) in 32 bits, so not-final (u32::MAX) is
// 0. REQUIRES: dest.size() >= 4.
void pack_narrow_state(std::span<std::uint8_t> dest, std::uint32_t row, std::uint32_t final_weight);

// ---- Fast layout readers ---------------------------------------------------------

// The counted arrays of the fast layout; each kind has its element size and
// its own three messages.
enum class FastVectorKind : std::uint8_t { kState, kI32, kU32, kWeight, kPair, kRow };

constexpr std::size_t fast_vector_element_size(FastVectorKind kind) {
  switch (kind) {
    case FastVectorKind::kI32:
    case FastVectorKind::kU32:
      return 4;
    case FastVectorKind::kState:
    case FastVectorKind::kPair:
      return 8;
    case FastVectorKind::kWeight:
    case FastVectorKind::kRow:
      return 12;
  }
  return 0;
}

namespace detail {
// Checks count x element size and position + length, returns the byte span
// and advances `pos`. Serialization errors with the kind's messages.
[[nodiscard]] base::Result<std::span<const std::uint8_t>> take_fast_vector_bytes(
    std::span<const std::uint8_t> section, std::uint64_t& pos, std::uint64_t count,
    FastVectorKind kind);
}  // namespace detail

// Reads `count` elements of kind `kind` at `pos` as T (a trivially copyable
// type of exactly the element size), copied as they stand; advances `pos`.
template <typename T>
[[nodiscard]] base::Result<std::vector<T>> read_fast_vector(std::span<const std::uint8_t> section,
                                                            std::uint64_t& pos,
                                                            std::uint64_t count,
                                                            FastVectorKind kind) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (sizeof(T) != fast_vector_element_size(kind)) [[unlikely]] {
    return base::Err(base::ErrorKind::kInternalInvariant, "fast DWA vector element size mismatch");
  }
  std::span<const std::uint8_t> bytes = QUORVEL_TRY(detail::take_fast_vector_bytes(section, pos, count, kind));
  std::vector<T> out(static_cast<std::size_t>(count));
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// `len` bytes at `pos`, in place; advances `pos`. Errors: "overflowing fast
// DWA fixed-section offset", "truncated fast DWA fixed section".
[[nodiscard]] base::Result<std::span<const std::uint8_t>> read_fast_fixed(
    std::span<const std::uint8_t> section, std::uint64_t& pos, std::uint64_t len);
// One little-endian u32 at `pos`; advances `pos`. Errors: "overflowing fast
// DWA offset" (pos at 2^64-4 or later), "truncated fast DWA u32".
[[nodiscard]] base::Result<std::uint32_t> read_fast_u32(std::span<const std::uint8_t> section,
                                                        std::uint64_t& pos);

}  // namespace quorvel::weighted_automata
