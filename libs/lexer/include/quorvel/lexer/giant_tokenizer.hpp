// The giant tokenizer layout "TKS3": the saved form of a tokenizer whose
// transitions are held as class-compressed segments, for tokenizers too
// large for the fast layouts. Each segment stores its rows once per
// distinct row in a dictionary of (byte class, target delta) entries, each
// state names its row by a narrow row id, and the per-state finalizer and
// future sets are stored once per distinct set.
//
// Layout (little-endian, no padding; G groups, N states, R residual states
// 0 .. R-1 with plain rows, M residual transitions, S segments covering
// R .. N-1 in order, F / U finalizer / future rows, E epsilon states, T
// epsilon targets, W = ceil(G / 64) words per row):
//
//   0 "TKS3"  4 G  8 N  12 R  16 M  20 u64 total transitions  28 S  32 F
//   36 U  40 E  44 T  48 u8 finalizer id width  49 u8 future id width
//   50 u8 dispatch flag  51 u8 0
//   52 groups 32 G | residual offsets 4 (R + 1) | residual bytes M |
//   residual targets 4 M | finalizer rows 8 W F | future rows 8 W U |
//   finalizer row ids N x w48 | future row ids N x w49 | epsilon states 4 E |
//   epsilon offsets 4 (E + 1) | epsilon targets 4 T | S segment records
//
//   segment: 0 state_offset  4 state_count  8 expanded count (u32)  12 D
//   16 K  20 O  24 u16 C  26 u8 row-id width  27 u8 0  28 byte_to_class 256
//   | row ids state_count x width | row offsets 4 (D + 1) | classes K |
//   deltas 2 K (i16; -32768 = see overflow) | overflow indices 4 O |
//   overflow deltas 4 O
//
// Row ids take 1 byte for at most 256 rows, 2 for at most 65,536, else 4.
//
//   std::optional<std::vector<uint8_t>> bytes = encode_giant_tokenizer(tok);
//   if (!bytes) bytes = encode_compressed_tokenizer(tok);   // TKS2 instead
//
// The reader (decode_tokenizer on the tag "TKS3") checks every id, offset,
// class and target before the tokenizer is used; inside an artifact
// backing it keeps byte_to_class, row ids, classes and deltas of every
// segment and both metadata row-id lists as windows of the backing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// The TKS3 payload, or none when the tokenizer does not fit the layout
// (no segments; segments not contiguous up to the last state; a segment
// that cannot be packed; counts past u32; packed parts that do not cover
// their states). A backed segment whose deltas cannot be read is the fatal
// error "packed delta row must cover every entry".
std::optional<std::vector<uint8_t>> encode_giant_tokenizer(const Tokenizer& tokenizer);

// Reads a TKS3 payload; `backing` (may be null) holds the payload at
// `start`. Errors (kind Serialization), by the part that fails:
//   "invalid giant tokenizer header", "invalid giant tokenizer row-id
//   widths", "invalid giant tokenizer dimensions", "truncated giant
//   tokenizer groups", "truncated giant tokenizer vector", "giant vector
//   overflow", "giant tokenizer offset overflow", "invalid giant tokenizer
//   residual offsets", "truncated giant tokenizer residual bytes", "giant
//   tokenizer residual target out of range", "truncated giant tokenizer
//   metadata", "invalid giant tokenizer metadata row" (row words with bits
//   past G), "truncated packed tokenizer row ids", "packed tokenizer
//   row-id offset overflow", "packed tokenizer backing offset overflow",
//   "giant tokenizer metadata row id out of range", "invalid giant
//   tokenizer epsilon metadata", "truncated giant tokenizer", "truncated
//   giant segment class count", "truncated giant segment row width",
//   "invalid giant tokenizer segment header", "giant tokenizer state range
//   overflow", "truncated giant tokenizer byte classes", "giant tokenizer
//   byte class out of range", "invalid giant tokenizer transition
//   dictionary offsets", "truncated giant tokenizer transition classes",
//   "giant tokenizer transition class out of range", "truncated giant
//   tokenizer deltas", "missing giant tokenizer overflow record", "invalid
//   giant tokenizer overflow table", "missing giant tokenizer overflow
//   delta", "unused giant tokenizer overflow record", "invalid giant
//   tokenizer row delta", "giant tokenizer transition row or target out of
//   range", "invalid giant tokenizer coverage or trailing bytes".
[[nodiscard]] base::Result<Tokenizer> decode_giant_tokenizer(std::span<const uint8_t> payload,
                                                             const SharedBytes* backing,
                                                             uint64_t start);

// `count` ids of `width` 1, 2 or 4 at `pos`, copied (no backing) or as a
// window of the backing at start + pos; pos advances by count x width.
// Errors: "packed tokenizer row-id offset overflow", "truncated packed
// tokenizer row ids", "invalid packed tokenizer row-id width", "packed
// tokenizer backing offset overflow".
[[nodiscard]] base::Result<PackedRowIds> read_packed_row_ids(std::span<const uint8_t> payload,
                                                             uint64_t& pos, uint64_t count,
                                                             uint32_t width,
                                                             const SharedBytes* backing,
                                                             uint64_t start);

}  // namespace quorvel::lexer
