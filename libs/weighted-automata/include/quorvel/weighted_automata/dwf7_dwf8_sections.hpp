// The runtime sections DWF8 (narrow) and DWF7 (direct), and the loader that
// reads any in-place runtime section out of a loaded constraint's buffer.
//
// DWF8 is the byte form of OwnedNarrowPackedRuntimeDwa:
//   "DWF8", start state, N token sets, B token-body bytes (even),
//   N x u24 token locations (body byte offset | raw-pair flag in bit 0),
//   N x u24 overflow locations, N x u16 word spans, the token body (u16
//   compact codes or (lo, hi) pairs), O and O x u16 overflow widths,
//   G and per geometry u16 P + P x (u16 lo, u16 hi), W and W x 6-byte
//   weights, I and I x u16 weight token ids, X and X x 7-byte transitions
//   (u16 label, u24 target, u16 weight id), S and S x u32 row spans
//   (first transition << 10 | count), Q and Q x 4-byte states.
// DWF7 is a raw image of the 16-bit flat token tables and the wide lists:
//   "DWF7", start state, N token sets, R ranges, N x (u32 start, u32 count,
//   u32 word spans), R x (u16 lo, u16 hi), then the wide tables
//   (geometries .. states, u32 fields) as in DWF3.
// Both are read in place: the loader checks the layout, then every content
// of the section (token sets decode ascending and disjoint with their
// stored word spans, every index names an existing entry, labels ascend in
// every row), so a section that loads never gives a wrong answer later.
// Messages of the narrow family say "DWF4" whatever the tag.
//
// The writers fill a buffer the caller sized exactly beforehand
// (PackedRuntimeDwa::narrow_section_len / dwf7_len) and return false,
// leaving the buffer unused, when the automaton does not qualify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/dwf3_layout.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

// Fills `buffer` with the DWF8 section of the owned narrow storage. False
// without owned narrow storage, when token_spans and
// token_range_overflow_starts differ in length, when the buffer is not
// exactly narrow_section_len() long, or when a value does not fit its
// field (B past u32, locations past u24, word spans or geometry bounds past
// u16, partial records).
bool write_dwf8_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer);

// Fills `buffer` with the DWF7 section. False unless dwf7_len() is defined
// and equals the buffer's length (which requires the flat 16-bit tables,
// no backing, a large automaton and matching span counts).
bool write_dwf7_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer);

// Appends the DWF7 section when dwf7_len() is defined: (true, length); else
// (false, 0) with `out` unchanged.
std::pair<bool, std::uint64_t> append_dwf7_section(const PackedRuntimeDwa& dwa,
                                                   std::vector<std::uint8_t>& out);

// The constraint writer's slot writer: DWF8 with owned narrow storage,
// DWF7 otherwise; that writer's result.
bool emit_packed_runtime_dwa_section(const PackedRuntimeDwa& dwa, std::span<std::uint8_t> buffer);

// In-place parsers. DWF7: "invalid DWF7 runtime DWA header", "truncated /
// overflowing DWF7 <region> (range)", "truncated DWF7 u32", "DWF7 token
// span is outside range slab", "DWF7 geometry offset exceeds u32", "DWF7
// row-pool span counts do not match", "trailing bytes in DWF7 runtime DWA",
// "invalid DWF7 start state", then content checks. DWF8: "overflowing DWF4
// backing range", "DWF4 section is outside artifact backing", "invalid
// backed narrow runtime DWA header", "truncated / overflowing DWF4
// <region> (range)", "truncated DWF4 u16/u32", "DWF8 compact token body is
// not u16-aligned", "invalid DWF8 compact token offsets", "DWF4 geometry
// offset exceeds u32", "trailing bytes in DWF4 runtime DWA", "invalid DWF4
// start state", then content checks.
[[nodiscard]] base::Result<ParsedRuntimeSection> parse_dwf7_section(ArtifactBuffer backing,
                                                                   std::size_t section_start,
                                                                   std::size_t section_len);
[[nodiscard]] base::Result<ParsedRuntimeSection> parse_dwf8_section(ArtifactBuffer backing,
                                                                   std::size_t section_start,
                                                                   std::size_t section_len);

// Loads the runtime section at [section_start, section_start + section_len)
// of `backing`: DWF3, DWF7 and DWF8 in place (the result keeps the buffer
// alive and copies nothing); any other tag is decoded by
// packed_runtime_dwa_fast_load into owned tables and the buffer is not
// kept. Serialization errors: "overflowing backed DWA section range",
// "backed DWA section is outside artifact", the parsers' texts, and
// "backed runtime DWA layout DWF4 is not supported" (likewise DWF5, DWF6).
[[nodiscard]] base::Result<PackedRuntimeDwa> load_backed_packed_runtime_dwa(
    ArtifactBuffer backing, std::size_t section_start, std::size_t section_len);

}  // namespace quorvel::weighted_automata
