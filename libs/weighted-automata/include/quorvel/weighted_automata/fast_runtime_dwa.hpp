// The fast runtime DWA sections DWF1 and DWF2: the owned wide tables of a
// PackedRuntimeDwa stored almost as they lie in memory, so that loading is
// one memory copy per table plus the decoding of the token chunks. They
// trade size for load speed against the varint layout DWP6.
//
// Layout (all fixed-width fields little-endian u32):
//   "DWF1" | "DWF2", start state, chunk count C,
//   C chunk entries: L (DWF2: then the set count and the range count), then
//     L bytes of token chunk (LEB128 set count; per set the LEB128 range
//     count and per range the LEB128 gap and width; every set starts from 0),
//   geometry count, per geometry its range count and (first, last) pairs,
//   weight count and 12-byte weights, weight-token-id count and ids,
//   label / target / weight-id pools (value count, values, span count,
//   (start, len) spans), row count and 12-byte rows, state count and 8-byte
//   states. Nothing follows the states.
//
// Ways in: packed_runtime_dwa_fast_load (DWF1 and DWF2 decoded here; DWF3
// to DWF8 copied into a fresh buffer and read in place by
// load_backed_packed_runtime_dwa) and packed_runtime_dwa_fast_wire_emit
// (DWF7 when it qualifies, else DWF2; DWF1 is read only).
//
// Everything read is checked at load, including what the lookups would
// otherwise meet only later (row spans, labels order, targets, weight ids,
// token-id bases): the decoded tables go through
// PackedRuntimeDwa::from_parts_checked, and every row's three spans must
// have the same length. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

// Reads one runtime section. Serialization errors: "invalid fast runtime
// DWA header" (fewer than 4 bytes or an unknown tag), the fast readers'
// texts ("truncated fast DWA u32", "truncated fast DWA token chunk",
// "fast DWA token chunk set-count mismatch", "invalid fast DWA Weight
// geometry", "mismatched fast DWA row-pool spans", "invalid fast DWA start
// state", "invalid fast DWA state row/final Weight", "trailing bytes in
// fast runtime DWA", ...), the checked constructor's texts, and for DWF3
// to DWF8 those of load_backed_packed_runtime_dwa.
// With QUORVEL_PROFILE_DWA_RUNTIME present (read on every DWF1/DWF2 call;
// sections handed to the in-place reader print nothing here) it prints,
// after the body:
//   [quorvel/profile][packed_runtime_dwa_fast_load_other] geometry_ms=
//     weights_ms= pools_ms= rows_states_ms= geometries= geometry_ranges=
//     label_values= spans= weights= states=
// and after a successful load:
//   [quorvel/profile][packed_runtime_dwa_fast_load] token_ms= other_ms=
//     scan_inclusive_ms= total_ms= bytes= states= token_sets= token_ranges=
//     weights= rows=
// (token_ms and other_ms time the token chunks and the body;
// scan_inclusive_ms runs from the start of the call to the end of the chunk
// scan; `spans` is the label span count; bytes is the section length).
[[nodiscard]] base::Result<PackedRuntimeDwa> packed_runtime_dwa_fast_load(
    std::span<const std::uint8_t> section);

// Appends exactly one runtime section for `dwa` to `out`: DWF7 when the
// automaton qualifies for it (append_dwf7_section), otherwise DWF2. A
// backed automaton is appended as a copy of its own section, and an owned
// narrow one as DWF8, since their owned wide tables are not their content.
// Profile lines, each switch a presence test read on every call:
//   QUORVEL_PROFILE_DWA_LAYOUT, first: "[quorvel/profile]
//     [packed_runtime_dwa_append_layout] states= token_sets=
//     token_ranges_u16= prefer_runtime_shaped= direct_len=" (16-bit range
//     count or "none"; whether the automaton is unbacked, has the flat
//     16-bit tables and is large enough for DWF7; dwf8_len, else dwf7_len,
//     else "none");
//   QUORVEL_PROFILE_DWA_FAST_WIRE, after writing: "[quorvel/profile]
//     [packed_runtime_dwa_fast_wire_emit] format=DWF7 total_ms= bytes=" or,
//     for DWF2, "token_ms= geometry_weight_ms= pools_ms= rows_states_ms=
//     total_ms= bytes=" (bytes: the section's length). The copy of a backed
//     section and the DWF8 of a narrow automaton print no emit line.
void packed_runtime_dwa_fast_wire_emit(const PackedRuntimeDwa& dwa, std::vector<std::uint8_t>& out);

// One token chunk decoded into its own tables (DWF1): ranges set after set
// and one span per set. Errors: the packed varint texts, "overflowing fast
// DWA token start", "overflowing fast DWA token end", "fast DWA token chunk
// exceeds u32 offsets", "trailing bytes in fast DWA token chunk".
[[nodiscard]] base::Result<PackedRuntimeTokenSetChunk> decode_fast_token_chunk(
    std::span<const std::uint8_t> chunk);

// One token chunk decoded into slices of flat tables (DWF2): exactly
// `expected_sets` sets (and out_spans.size()) and exactly out_ranges.size()
// ranges; span starts are `base` + the set's position. Errors as above plus
// "fast DWA token chunk set-count mismatch", "fast DWA token range count
// overflow", "fast DWA token chunk exceeds declared range count", "fast DWA
// token range slab exceeds u32", "fast DWA token chunk used fewer ranges
// than declared". Writes nothing outside the two slices.
[[nodiscard]] base::Result<void> decode_fast_token_chunk_into(
    std::span<const std::uint8_t> chunk, std::uint32_t expected_sets, std::uint64_t base,
    std::span<weight::TokenRange> out_ranges, std::span<PackedRuntimeTokenSetSpan> out_spans);

}  // namespace quorvel::weighted_automata
