// The varint packed DWA (section tag "DWP6"): the compact, self-contained
// byte form of one whole DWA, written when a constraint keeps no runtime
// form of its automaton and read back into a DWA whose rows are shared.
//
// Layout, in order: "DWP6", the start state, the token sets (a count, then
// length-prefixed chunks of up to 64 prefix-shared sets), the weight
// geometries (the TSID ranges of a weight), the weights (FULL, or a
// geometry id plus one token-set id per range), a row-mode byte, the
// distinct rows (mode 0: one slice per row; mode 1: pooled label, target
// and weight-id sequences plus one triple per row), then one (row, final
// weight + 1) pair per state. Every number is a shortest-form LEB128
// varint; labels and delta sequences are zigzag-coded.
//
//   std::vector<std::uint8_t> bytes = dwa_to_packed_bytes(dwa);
//   PackedDwaLoad load = QUORVEL_TRY(dwa_from_packed_bytes(bytes));
//
// Trust: the reader checks every count, index, offset, label order and
// reference against the input and the tables before it builds anything, and
// assembles the automaton through the checked constructors, so corrupt bytes
// give a Serialization error with the format's message, never a wrong
// automaton, an out-of-bounds read or a later fatal error.
//
// Thread-safety: both directions are pure functions of their input, apart
// from the reader's per-thread hand-off slot (see PackedDwaLoadTables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

inline constexpr std::string_view kDwp6Tag = "DWP6";
// Distinct rows holding this many transitions or more are written pooled
// (mode 1): at that size shared sequences save more than the triples cost.
inline constexpr std::uint64_t kPooledRowMinTransitions = 100000;
// Token sets per chunk: the unit of independent decoding.
inline constexpr std::size_t kDwp6TokenSetsPerChunk = 64;
// From this many token sets the writer sorts them by range list, which
// lengthens the prefixes shared inside a chunk.
inline constexpr std::size_t kSortTokenSetsMin = 1024;

// The token-set tables handed from a pooled-row load to the runtime
// finalization: token sets used by weights named in weight-id sequences,
// with their mask word spans, and token sets used by final weights. Keyed
// by the identity of the decoded shared TokenSet (lookups only).
struct PackedDwaLoadTables {
  base::FxHashMap<std::uintptr_t, weight::TokenSet> transition_token_sets;
  base::FxHashMap<std::uintptr_t, weight::TokenSet> final_token_sets;
  base::FxHashMap<std::uintptr_t, std::uint32_t> transition_token_set_word_spans;
};

// The automaton and, after a pooled-row load, its token-set tables.
struct PackedDwaLoad {
  DWA dwa;
  std::optional<PackedDwaLoadTables> tables;
};

// The DWP6 bytes of `dwa`. Never fails; a broken internal invariant (an
// unsorted token-set range list) is fatal. Starts from dwa_pooled_parts.
// With QUORVEL_PROFILE_DWA_SERIALIZATION present (read every call) it prints,
// after the pooled parts' own two lines,
//   [quorvel/profile][dwa_packed_phases] pooled_ms= token_set_materialize_ms=
//     token_set_sort_remap_ms= geometry_ms= token_set_encode_ms=
//     geometry_encode_ms= weight_encode_ms= row_encode_ms= state_encode_ms=
//     total_ms=
//   [quorvel/profile][dwa_packed] bytes= token_set_bytes=
//     weight_geometry_bytes= weight_bytes= row_bytes= state_ref_bytes=
//     states= unique_rows= transitions= weights= weight_geometries=
//     weight_entries= token_sets= token_ranges=
// (the byte counts split the buffer after the tag into its sections, the
// row mode byte counted with the rows; `transitions` counts the whole DWA
// before row deduplication).
std::vector<std::uint8_t> dwa_to_packed_bytes(const DWA& dwa);

// As dwa_to_packed_bytes with the row mode forced (0 direct, 1 pooled)
// instead of chosen by size and switch: for tests of the pooled layout on
// small automata.
std::vector<std::uint8_t> testing_only_dwa_to_packed_bytes(const DWA& dwa, std::uint8_t row_mode);

// Reads one whole DWP6 section into a DWA with Shared (mode 0) or Packed
// (mode 1) rows, shared_transition_rows set and caches empty. Token sets and
// weights are new uninterned objects, one per index (FULL and EMPTY are the
// singletons). Empties the calling thread's hand-off slot first, and fills
// it on a successful pooled-row load. Serialization errors: the messages of
// the format ("invalid packed DWA header", "truncated packed DWA varint",
// ...). With QUORVEL_PROFILE_DWA_SERIALIZATION present (read every call) a
// successful load prints "[quorvel/profile][dwa_packed_load] bytes=
// token_sets_ms= geometries_ms= weights_ms= rows_ms= state_refs_ms="; a
// failed one prints nothing.
[[nodiscard]] base::Result<DWA> dwa_packed_load(std::span<const std::uint8_t> bytes);
// dwa_packed_load, then the hand-off slot's content taken out.
[[nodiscard]] base::Result<PackedDwaLoad> dwa_from_packed_bytes(std::span<const std::uint8_t> bytes);

// The decode tables of the DWP6 reader under the name the decode-table slot
// uses: the same value, one type.
using PackedDwaDecodeTables = PackedDwaLoadTables;

// The per-thread decode-table slot (the hand-off slot): holds nothing or one
// PackedDwaDecodeTables. One slot, four ways in:
//   clear_packed_dwa_decode_tables      releases the content, leaves it empty
//                                       (dwa_packed_load does so first);
//   install_packed_dwa_decode_tables    replaces the content, releasing the
//                                       old tables (dwa_packed_load after a
//                                       pooled-row load; constraint loading);
//   put_packed_dwa_load_tables          the same as install;
//   take_packed_dwa_load_tables         the content moved out, the slot left
//                                       empty (dwa_from_packed_bytes, the
//                                       runtime finalization).
// Per thread, so no lock. Fatal: "packed DWA decode-table slot is already in
// use" when the slot is entered again while one of these runs on the same
// thread (a release that would reach back into the slot), "packed DWA
// decode-table slot used after thread teardown" when called from another
// thread-local's destructor after the slot itself was destroyed.
void install_packed_dwa_decode_tables(PackedDwaDecodeTables tables);
void clear_packed_dwa_decode_tables();
std::optional<PackedDwaLoadTables> take_packed_dwa_load_tables();
void put_packed_dwa_load_tables(PackedDwaLoadTables tables);

// One varint at `cursor` in the format's strict form (u32: at most 5 bytes,
// the fifth <= 15; u64: at most 10, the tenth <= 1); advances `cursor` on
// success only. Errors: "truncated packed DWA varint", "overflowing packed
// DWA u32 varint", "overflowing packed DWA u64 varint".
[[nodiscard]] base::Result<std::uint32_t> read_packed_dwa_varint_u32(std::span<const std::uint8_t> bytes,
                                                                     std::size_t& cursor);
[[nodiscard]] base::Result<std::uint64_t> read_packed_dwa_varint_u64(std::span<const std::uint8_t> bytes,
                                                                     std::size_t& cursor);
// `count` slices (u32 varint length, then the bytes) at `cursor`. Errors:
// the varint messages, "overflowing packed DWA <name> length", "truncated
// packed DWA <name>". Never reserves more than the input can hold.
[[nodiscard]] base::Result<std::vector<std::span<const std::uint8_t>>> read_packed_dwa_slices(
    std::span<const std::uint8_t> bytes, std::size_t& cursor, std::uint32_t count,
    std::string_view name);

// Reads one whole DWP6 section straight into an owned-wide PackedRuntimeDwa
// (the runtime form's decode): token-set chunks with full range lists per
// set, geometries, weights, the three value pools with one span per row
// (mode 0) or per sequence (mode 1), rows and states. Shares nothing with
// the input. Every index is checked while decoding, and the assembled tables
// go through PackedRuntimeDwa::from_parts_checked as well. Serialization
// errors with the format's messages ("invalid packed runtime DWA header",
// "trailing bytes in packed runtime DWA", ...).
// With QUORVEL_PROFILE_DWA_RUNTIME present (read every call) it prints one
// "[quorvel/profile][packed_runtime_dwa]" line as each decode phase ends
// (token_sets_ms=, then geometry_weights_ms=, then rows_ms=) and, on
// success, "scan_ms= total_ms=" (the scan of the section's framing, and the
// whole call).
[[nodiscard]] base::Result<PackedRuntimeDwa> decode_packed_runtime_dwa(std::span<const std::uint8_t> bytes);

// Word span of a range list: the number of 64-bit mask words its ranges
// touch, saturating at u32::MAX.
std::uint32_t token_ranges_word_span(std::span<const weight::TokenRange> ranges);

}  // namespace quorvel::weighted_automata
