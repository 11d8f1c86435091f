// The runtime section emitter: turns a PackedRuntimeDwa into the bytes of
// the runtime DWA section a saved constraint carries, choosing the layout
// in this order:
//   1. DWF8, when the automaton has owned narrow storage whose token spans
//      and overflow starts agree (narrow_section_len defined);
//   2. DWF7, when it is unbacked, has the flat 16-bit token tables and is
//      large (more than 19,999 states or 262,143 16-bit ranges);
//   3. the narrow DWF5 / DWF6 writer (not part of this library yet: skipped);
//   4. DWF3, when the automaton carries fast-wire token chunks (at most 255,
//      well formed, every set below byte 2^24 of its chunk) and one
//      materialized word span per token set;
//   5. the fast wire (packed_runtime_dwa_fast_wire_emit), which always
//      produces a section.
// A writer that declines in steps 1 and 2 sends the emitter straight to the
// fast wire. A backed automaton is emitted as a copy of its own section:
// its owned tables are empty, so any layout written from them would lose
// its content.
//
// With QUORVEL_PROFILE_DWA_LAYOUT present (read on every call) it first
// prints one line of the owned wide lists' sizes and value ranges:
//   [quorvel/profile][packed_runtime_dwa_layout] token_sets= token_ranges=
//   token_max= geometries= geometry_ranges= geometry_max= weights=
//   weight_token_ids= weight_token_id_max= label_values= label_min=
//   label_max= label_spans= label_span_start_max= label_span_len_max=
//   target_values= target_max= target_spans= target_span_start_max=
//   target_span_len_max= weight_values= weight_value_max= weight_spans=
//   weight_span_start_max= weight_span_len_max= rows= row_field_max= states=
//   state_row_max= state_final_max=
// (token ranges from the materialized sets, else the flat u32 ranges, else
// the chunks; every maximum or minimum 0 for an empty list; labels signed;
// state_final_max skips "not final"). The fast-wire emitter, when reached,
// prints its own layout line after it.
//
// Never fails; the automaton is only read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

// The layout a section's tag names (or kOther).
enum class RuntimeSectionLayout : std::uint8_t { kDwf1, kDwf2, kDwf3, kDwf4, kDwf5, kDwf6, kDwf7, kDwf8, kOther };
RuntimeSectionLayout runtime_section_layout_of(std::span<const std::uint8_t> section);

std::vector<std::uint8_t> packed_runtime_dwa_layout(const PackedRuntimeDwa& dwa);

}  // namespace quorvel::weighted_automata
