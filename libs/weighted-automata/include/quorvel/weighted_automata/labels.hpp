// Labels and state ids of the weighted automata (NWA, DWA and their packed
// forms).
//
// A label is a 32-bit value that every ordered container, sort and binary
// search compares as a SIGNED integer: a label that arrives as a u32 of 2^31
// or more is negative here and sorts before label 0. Parser automata use
// negative labels in intermediate stages, and the packed runtime layouts
// store rows in this order, so one order everywhere keeps rows, saved bytes
// and lookups consistent. Holding the label as std::int32_t makes the signed
// order the natural one: callers with u32 labels (terminal ids) convert with
// label_from_u32, which keeps the bits. The unweighted automata
// (quorvel::finite_automata) use the same representation.
//
// Two label values have a fixed meaning in the runtime's lookups: the
// catch-all label, tried when a label has no transition of its own, and the
// "no alternative" marker of the alternative-label table. Both are ordinary
// labels as far as the automata here are concerned.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace quorvel::weighted_automata {

// A transition label, ordered as a signed 32-bit integer.
using Label = std::int32_t;

// A state id: an index into an automaton's state list.
using StateId = std::uint32_t;

// The label tried when a label has no transition of its own.
inline constexpr Label kCatchAllLabel = 2147483646;
// "No alternative" in the runtime's alternative-label table.
inline constexpr Label kNoAlternativeLabel = 2147483647;

// The label with the bits of `value` (2^31 and above become negative).
constexpr Label label_from_u32(std::uint32_t value) { return std::bit_cast<Label>(value); }
// The bits of `label` as a u32, for hashing and byte layouts.
constexpr std::uint32_t label_bits(Label label) { return std::bit_cast<std::uint32_t>(label); }

}  // namespace quorvel::weighted_automata
