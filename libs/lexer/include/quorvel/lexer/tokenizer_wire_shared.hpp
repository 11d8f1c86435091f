// Small routines that the tokenizer byte layouts share: width-aware id
// writers, the checked u32 list reader of the giant layout, a vectorisable
// range test over u16 ids and a change counter over u32 lists.
//
// Each is written once here and called by every layout that needs it, so a
// layout reader and its writer cannot drift apart on a width rule or a
// message text.
//
//   std::vector<uint8_t> out;
//   append_u32s_with_width(out, row_ids, 2);      // low 16 bits of each id
//   uint64_t pos = 52;
//   auto values = read_giant_u32_vector(payload, pos, count);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/packed_runtime.hpp"

namespace quorvel::lexer {

// True when every little-endian u16 of `bytes` is below `bound`; an odd last
// byte is ignored and an empty slice is true. A flat loop the compiler
// vectorises: the fast layouts check all u16 targets with one call.
bool u16_values_below(std::span<const uint8_t> bytes, uint64_t bound);

// Appends each value in `width` little-endian bytes, keeping its low 8, 16
// or 32 bits. A width other than 1, 2 or 4 is a fatal internal error.
void append_u32s_with_width(std::vector<uint8_t>& out, std::span<const uint32_t> values,
                            uint32_t width);

// Appends every id of `ids` in `width` little-endian bytes (its low bits):
// one block copy when the list is owned at that width, else id by id,
// reading backed lists from their buffer. A width other than 1, 2 or 4 is a
// fatal internal error; so is a backed id outside its buffer ("packed row id
// was validated to cover every state").
void write_packed_row_ids(std::vector<uint8_t>& out, const PackedRowIds& ids, uint32_t width);

// Reads `count` little-endian u32 values at `pos` of `bytes` and advances
// `pos` by 4 * count. Errors (kind Serialization; `pos` unchanged):
//   "giant vector overflow"            4 * count does not fit 64 bits
//   "giant tokenizer offset overflow"  pos + 4 * count does not fit 64 bits
//   "truncated giant tokenizer vector" fewer than 4 * count bytes remain
[[nodiscard]] base::Result<std::vector<uint32_t>> read_giant_u32_vector(
    std::span<const uint8_t> bytes, uint64_t& pos, uint64_t count);

// The number of windows of `window` consecutive values whose first two
// values differ, i.e. the i in 0 ..= size - window with values[i] !=
// values[i + 1]; 0 when the list is shorter than the window. A window below
// 2 is a fatal internal error.
uint64_t count_value_changes(std::span<const uint32_t> values, uint64_t window);

}  // namespace quorvel::lexer
