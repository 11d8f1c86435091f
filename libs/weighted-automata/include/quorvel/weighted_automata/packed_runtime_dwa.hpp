// PackedRuntimeDwa: the read-only form of a weighted DWA that a compiled
// constraint carries at run time, and the lookups the mask and commit
// engines make at every decoding step.
//
// Logical content, the same whatever the storage:
//   state       (row id, final weight id; u32::MAX = not final)
//   row         three span indexes: labels, targets, weight ids
//   span        (start, len) into a value pool; the transitions of a state
//               are the positions 0..len of its row's spans
//   weight      (geometry id, token-id base, full flag); FULL has flag 1 and
//               no ranges of its own, every other weight flag 0
//   geometry    sorted, disjoint inclusive TSID ranges
//   token ids   weight_token_ids[base + k] is the token set of range k
//   token set   see packed_token_sets.hpp
// The token set of weight w at TSID t is the one of the geometry range that
// holds t; a TSID outside every range has none.
//
// Storages. One type holds three, and exactly one answers the lookups:
//   owned narrow  OwnedNarrowPackedRuntimeDwa: 16/24-bit fields in its own
//                 byte lists (7 bytes per transition) — used when present;
//   backed        BackedPackedRuntimeDwa: offsets into one section of a
//                 loaded constraint's byte buffer, read in place (narrow or
//                 wide reading by its `narrow` flag) — used when present and
//                 there is no owned narrow storage;
//   owned wide    plain u32 lists — otherwise.
// The owned-wide lists of a narrow DWA still hold `geometries` (the narrow
// form reads them) and may hold token-set tables that the writers use.
//
// Cost of a lookup: one state read, one row read, a binary search over one
// row's labels (or one geometry's ranges); no allocation, no lock, nothing
// copied out of a backing buffer.
//
// Trust. Owned tables are range-checked once, by from_parts_checked (the
// constructor for tables decoded from saved bytes), or are built in memory
// by the builders of this library (from_parts), so the owned lookups follow
// stored indices without checking them again; they check only what the
// caller passes (state ids, labels, weight ids, TSIDs, positions). Backed
// storage is range-checked at load for every region against the section
// and the buffer, and its lookups additionally compare each index they read
// from the buffer with its count (one compare each), as the buffer is never
// copied or scanned whole.
//
// Backed storage keeps a reference to the whole loaded byte buffer, held as
// `std::shared_ptr<const std::vector<std::uint8_t>>` (the artifact buffer
// shared by everything that reads a loaded constraint in place), and byte
// offsets into it; the buffer lives at least as long as the DWA.
//
// A weight handed out by a lookup is the pair (this DWA, weight id): callers
// keep the id and come back with it. Every weight id a lookup hands out has
// a weight entry.
//
// Immutable from construction on and safe to read from any number of threads
// without locks; shared by std::shared_ptr<const PackedRuntimeDwa>. Move-only:
// copying would duplicate large tables (use the parts to build another).
// Views and spans handed out borrow from it: valid while it lives, not
// across a move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/packed_dwa_row_pool.hpp"
#include "quorvel/weighted_automata/packed_token_sets.hpp"

namespace quorvel::weighted_automata {

// "Not final" in PackedRuntimeState::final_weight.
inline constexpr std::uint32_t kNoFinalWeight = std::numeric_limits<std::uint32_t>::max();
// The 16-bit label by which the narrow storages hold kCatchAllLabel; no other
// label at or above it fits a narrow layout.
inline constexpr std::uint16_t kNarrowCatchAllLabel = 0xFFFF;

// A (start, len) run of a value pool. 8 bytes, stored byte for byte by the
// direct section layouts.
struct PackedRuntimeSpan {
  std::uint32_t start;
  std::uint32_t len;

  friend bool operator==(const PackedRuntimeSpan&, const PackedRuntimeSpan&) = default;
};
static_assert(sizeof(PackedRuntimeSpan) == 8 && std::is_trivially_copyable_v<PackedRuntimeSpan>);

// A pool of value sequences: all values in one list, one span per sequence.
// Label pools hold Label (compared as signed 32-bit values; the saved forms
// store the bit patterns), target and weight-id pools u32.
template <typename T>
struct PackedRuntimeSeqPool {
  std::vector<T> values;
  std::vector<PackedRuntimeSpan> spans;

  friend bool operator==(const PackedRuntimeSeqPool&, const PackedRuntimeSeqPool&) = default;
};
using PackedRuntimeLabelPool = PackedRuntimeSeqPool<Label>;
using PackedRuntimeU32Pool = PackedRuntimeSeqPool<std::uint32_t>;

// One row: indexes of its span in the label, target and weight-id pools.
// 12 bytes, in this order in the direct layouts.
struct PackedRuntimeRow {
  std::uint32_t labels;
  std::uint32_t targets;
  std::uint32_t weights;

  friend bool operator==(const PackedRuntimeRow&, const PackedRuntimeRow&) = default;
};
static_assert(sizeof(PackedRuntimeRow) == 12 && std::is_trivially_copyable_v<PackedRuntimeRow>);

// One state: its row and its final weight id (kNoFinalWeight = not final).
// 8 bytes.
struct PackedRuntimeState {
  std::uint32_t row;
  std::uint32_t final_weight;

  friend bool operator==(const PackedRuntimeState&, const PackedRuntimeState&) = default;
};
static_assert(sizeof(PackedRuntimeState) == 8 && std::is_trivially_copyable_v<PackedRuntimeState>);

// One weight: geometry id, index of its first token-set id in
// weight_token_ids, and `full` (1 for FULL, 0 for every other weight). 12
// bytes in this order, which the direct and fast layouts store unchanged.
struct PackedRuntimeWeight {
  std::uint32_t geometry;
  std::uint32_t token_ids_start;
  std::uint32_t full;

  friend bool operator==(const PackedRuntimeWeight&, const PackedRuntimeWeight&) = default;
};
static_assert(sizeof(PackedRuntimeWeight) == 12 &&
              std::is_trivially_copyable_v<PackedRuntimeWeight>);

// The result of a transition lookup.
struct PackedRuntimeTransition {
  StateId target;
  std::uint32_t weight_id;

  friend bool operator==(const PackedRuntimeTransition&, const PackedRuntimeTransition&) = default;
};

// Owned narrow storage: nine byte-level lists, all multi-byte fields little
// endian, a u24 being a u16 then a high byte. Narrow labels: 0xFFFF stands for
// kCatchAllLabel, every other value for itself.
struct OwnedNarrowPackedRuntimeDwa {
  // 16-bit values of all token sets, set after set: compact codes, or
  // (lo, hi) pairs for a raw set.
  std::vector<std::uint16_t> token_ranges;
  // Per token set: start = 2 * (index of its first element in token_ranges)
  // + raw flag (bit 0: stored as plain pairs), len = its number of ranges,
  // word_spans.
  std::vector<PackedRuntimeTokenSetSpan> token_spans;
  // Per token set: index of its first width in token_range_overflows.
  std::vector<std::uint32_t> token_range_overflow_starts;
  // Widths hi - lo of 7 or more of the compact sets, in coding order.
  std::vector<std::uint16_t> token_range_overflows;
  // 7 bytes per transition: u16 label, u24 target, u16 weight id.
  std::vector<std::uint8_t> transitions;
  // Per row: start * 1024 + len (len at most 1023); the one span serves
  // labels, targets and weight ids.
  std::vector<std::uint32_t> spans;
  // 4 bytes per state: u16 row, u16 (final weight id + 1; 0 = not final).
  std::vector<std::uint8_t> states;
  // 6 bytes per weight: u16 geometry, u24 token-id base, u8 full flag.
  std::vector<std::uint8_t> weights;
  // Token-set ids.
  std::vector<std::uint16_t> weight_token_ids;

  static constexpr std::size_t kTransitionBytes = 7;
  static constexpr std::size_t kStateBytes = 4;
  static constexpr std::size_t kWeightBytes = 6;
  // A row span packs start << 10 | len.
  static constexpr std::uint32_t kSpanLenBits = 10;
  static constexpr std::uint32_t kMaxSpanLen = (1u << kSpanLenBits) - 1;

  std::size_t num_transitions() const { return transitions.size() / kTransitionBytes; }
  std::size_t num_states() const { return states.size() / kStateBytes; }
  std::size_t num_weights() const { return weights.size() / kWeightBytes; }

  friend bool operator==(const OwnedNarrowPackedRuntimeDwa&,
                         const OwnedNarrowPackedRuntimeDwa&) = default;
};

// The shared, immutable byte buffer of a loaded constraint.
using ArtifactBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// Backed storage: where the tables of one runtime section lie inside the
// artifact buffer. Offsets (`*_start`, `token_body_end`) are byte offsets
// from the section start; counts are element counts. Filled by the section
// parsers; PackedRuntimeDwa::from_parts_checked verifies that every region
// lies inside the section and the section inside the buffer.
//
// Element widths by reading:
//   wide (DWF3, DWF7): states 8 (row, final), weights 12, weight token ids
//     4, label values 4, spans 8, rows 12 (three span ids);
//   narrow (DWF4, DWF5, DWF6, DWF8): states 4, weights 6, weight token ids
//     2; label spans and target/weight spans are u32 start << 10 | len, one
//     per row (label spans one per distinct row with `label_dedup`, rows
//     then u16 each naming a label span); transition entries 6 bytes (u16
//     label, u32 target | weight << 17), 4 with `label_dedup` (labels apart,
//     u16 each), 7 with `split_target_weight` (u16 label, u24 target, u16
//     weight id), 5 with both. The target and weight-id pools are the same
//     table, so their _start and _count fields are equal.
struct BackedPackedRuntimeDwa {
  ArtifactBuffer backing;
  std::size_t section_start = 0;
  std::size_t section_len = 0;
  bool narrow = false;
  bool label_dedup = false;
  bool split_target_weight = false;
  bool direct_token_spans = false;
  bool compact_token_ranges = false;
  std::size_t compact_overflow_locations_start = 0;  // u24 per token set
  std::size_t compact_overflow_values_start = 0;     // u16 widths
  std::size_t compact_overflow_count = 0;
  std::size_t token_set_count = 0;
  // DWF7: 12 bytes per set (start, count, word_spans); narrow: u24 byte
  // offset into the body per set; DWF3: u32 chunk << 24 | offset per set.
  std::size_t token_locations_start = 0;
  // u16 per set (narrow) or u32 per set (DWF3); unused for DWF7.
  std::size_t token_word_spans_start = 0;
  std::size_t token_body_start = 0;
  std::size_t token_body_end = 0;
  // DWF3 token chunks: section offset and byte length of each.
  std::vector<std::uint32_t> chunk_starts;
  std::vector<std::uint32_t> chunk_lens;
  // Wide: section offset of each geometry's u32 range count, followed by
  // that many (u32 lo, u32 hi).
  std::vector<std::uint32_t> geometry_offsets;
  // Narrow: per geometry (first pair, pair count) into narrow_geometry_pairs.
  std::vector<PackedRuntimeSpan> narrow_geometry_spans;
  std::vector<PackedRange16> narrow_geometry_pairs;
  std::size_t weights_start = 0;
  std::size_t weight_count = 0;
  std::size_t weight_token_ids_start = 0;
  std::size_t weight_token_id_count = 0;
  std::size_t label_values_start = 0;
  std::size_t label_value_count = 0;
  std::size_t label_spans_start = 0;
  std::size_t label_span_count = 0;
  std::size_t target_values_start = 0;
  std::size_t target_value_count = 0;
  std::size_t target_spans_start = 0;
  std::size_t target_span_count = 0;
  std::size_t weight_values_start = 0;
  std::size_t weight_value_count = 0;
  std::size_t weight_spans_start = 0;
  std::size_t weight_span_count = 0;
  std::size_t rows_start = 0;
  std::size_t row_count = 0;
  std::size_t states_start = 0;
  std::size_t state_count = 0;

  // The section's bytes (valid while `backing` lives). REQUIRES: the section
  // lies inside the buffer (checked at construction of the DWA).
  std::span<const std::uint8_t> section() const {
    return std::span<const std::uint8_t>(*backing).subspan(section_start, section_len);
  }
};

// Every table of a PackedRuntimeDwa, in declaration order. The builders and
// section readers fill one and hand it to from_parts / from_parts_checked;
// writers read it back through PackedRuntimeDwa::parts().
struct PackedRuntimeDwaParts {
  StateId start_state = 0;
  std::optional<BackedPackedRuntimeDwa> backed;
  std::optional<OwnedNarrowPackedRuntimeDwa> owned_narrow;
  std::vector<PackedRuntimeTokenSetChunk> token_set_chunks;
  std::vector<PackedRuntimeTokenSetLocation> token_set_locations;
  std::optional<std::vector<weight::TokenRange>> flat_token_ranges;
  std::optional<std::vector<PackedRange16>> flat_token_ranges_u16;
  std::optional<std::vector<PackedRuntimeTokenSetSpan>> flat_token_spans;
  std::optional<std::vector<weight::TokenSet>> materialized_token_sets;
  std::optional<std::vector<std::uint32_t>> materialized_token_word_spans;
  // Varint-coded token chunks of a fast wire, kept for the section writers;
  // the lookups do not read them.
  std::optional<std::vector<std::vector<std::uint8_t>>> fast_wire_token_chunks;
  std::optional<std::vector<std::uint32_t>> fast_wire_token_chunk_range_counts;
  // Geometry id -> its TSID ranges (lo = first, hi = last), flat. Geometry 0
  // is the empty geometry in everything the builders produce.
  FlatListTable<weight::TokenRange> geometries;
  std::vector<PackedRuntimeWeight> weights;
  std::vector<std::uint32_t> weight_token_ids;
  PackedRuntimeLabelPool label_pool;
  PackedRuntimeU32Pool target_pool;
  PackedRuntimeU32Pool weight_id_pool;
  std::vector<PackedRuntimeRow> rows;
  std::vector<PackedRuntimeState> states;
};

// Where the transitions of one row lie (PackedRuntimeDwa::row_layout):
// position i of the row reads its label at label_start + i, its target at
// target_start + i and its weight id at weight_start + i, for i below len
// (the smallest of the three span lengths).
struct PackedRuntimeRowLayout {
  std::uint32_t label_start;
  std::uint32_t target_start;
  std::uint32_t weight_start;
  std::uint32_t len;
};

class PackedWeightEntries;
struct PackedWeightEntry;

// The word spans of a run of token sets (PackedRuntimeDwa::token_set_word_spans):
// one per set in id order, up to the first set without a view, where the walk
// stops and `failed` is set.
struct TokenSetWordSpans {
  std::vector<std::uint32_t> word_spans;
  bool failed = false;

  friend bool operator==(const TokenSetWordSpans&, const TokenSetWordSpans&) = default;
};

class PackedRuntimeDwa {
 public:
  // Which storage answers the lookups.
  enum class Storage : std::uint8_t { kOwnedWide, kOwnedNarrow, kBackedWide, kBackedNarrow };

  // ---- Construction ---------------------------------------------------------

  // Tables built in memory by this library's builders, trusted to be
  // consistent (checked in debug builds only).
  static PackedRuntimeDwa from_parts(PackedRuntimeDwaParts parts);
  // Tables decoded from saved bytes. Checks, for the storage that answers
  // lookups and for every other table present, that each stored index and
  // span lies inside its table, that labels ascend strictly (signed) within
  // every label span, that geometries are sorted and disjoint, that token
  // sets decode to ascending disjoint ranges, that every weight id, row id,
  // geometry id and token-set id names an existing entry, that targets and
  // the start state are below the state count (the start state only when
  // there are states), and, for backed storage, that the section lies inside
  // the buffer and every region inside the section. Serialization errors,
  // one fixed text per check ("packed runtime DWA ..."), never a crash.
  [[nodiscard]] static base::Result<PackedRuntimeDwa> from_parts_checked(
      PackedRuntimeDwaParts parts);

  PackedRuntimeDwa(PackedRuntimeDwa&&) noexcept = default;
  PackedRuntimeDwa& operator=(PackedRuntimeDwa&&) noexcept = default;
  PackedRuntimeDwa(const PackedRuntimeDwa&) = delete;
  PackedRuntimeDwa& operator=(const PackedRuntimeDwa&) = delete;

  // ---- Tables ---------------------------------------------------------------

  const PackedRuntimeDwaParts& parts() const { return parts_; }
  StateId start_state() const { return parts_.start_state; }
  Storage storage() const { return storage_; }
  bool is_backed() const { return parts_.backed.has_value(); }
  bool has_owned_narrow() const { return parts_.owned_narrow.has_value(); }

  // Counts of the storage that answers lookups.
  std::size_t num_states() const;
  std::size_t num_rows() const;
  std::size_t num_weights() const;
  // The owned-narrow token_spans count, else the backed token_set_count,
  // else the length of materialized_token_sets, flat_token_spans or
  // token_set_locations, whichever is present first.
  std::size_t token_set_count() const;

  // ---- Lookups (hot path: no allocation, no lock, never fail) -------------

  // (row, final weight id or kNoFinalWeight); none for a state at or past
  // the state count.
  std::optional<PackedRuntimeState> state_entry(StateId state) const;
  // The final weight id; none when the state is missing or not final.
  std::optional<std::uint32_t> final_weight(StateId state) const;
  // (target, weight id) of `label` in `state`'s row; labels compare as
  // signed 32-bit values, and the narrow 0xFFFF is found by kCatchAllLabel
  // only. None when the state is missing or the row has no such label.
  std::optional<PackedRuntimeTransition> transition(StateId state, Label label) const;
  // The weight record; none for an id at or past the weight count.
  std::optional<PackedRuntimeWeight> weight_entry(std::uint32_t weight_id) const;
  std::optional<PackedRuntimeWeight> weight(std::uint32_t weight_id) const {
    return weight_entry(weight_id);
  }
  // A cursor over the (TSID range, token set) entries of a weight: nothing
  // for FULL (flags kept) or an unknown id (flags 1).
  PackedWeightEntries weight_entries(std::uint32_t weight_id) const;
  // The token set of `weight_id` at `tsid`; none for FULL, a missing weight,
  // or a TSID outside every range of its geometry.
  std::optional<TokenSetView> weight_token_set(std::uint32_t weight_id, std::uint32_t tsid) const;
  // Token set `id` in whichever table holds it; none past the token-set
  // count or for an unreadable backed entry.
  std::optional<TokenSetView> token_set(std::uint32_t id) const;
  std::optional<TokenSetView> token_set_view(std::uint32_t id) const { return token_set(id); }
  // The word_spans of token sets first .. end - 1, read from their views, for
  // the narrow section writers, which store each set's word span beside it.
  // Stops at the first id without a view and sets `failed` (so an absent
  // first view gives an empty list); empty when first >= end. Allocates the
  // list once; no other cost than the views.
  TokenSetWordSpans token_set_word_spans(std::uint32_t first, std::uint32_t end) const;

  // Raw pool values by position; none past their count.
  std::optional<StateId> target_value(std::uint32_t position) const;
  std::optional<std::uint32_t> weight_id_value(std::uint32_t position) const;
  std::optional<std::uint32_t> weight_token_id(std::uint32_t index) const;
  std::optional<Label> label_value(std::uint32_t position) const;

  // The TSID ranges of a geometry; none for a missing geometry. Owned
  // storage (wide and narrow) gives the u32 list; use geometry_range for
  // backed storage, whose geometries are in the buffer.
  std::optional<std::span<const weight::TokenRange>> owned_geometry(std::uint32_t id) const;
  // Number of ranges of geometry `id` and range k of it, in any storage.
  std::optional<std::uint32_t> geometry_range_count(std::uint32_t id) const;
  std::optional<weight::TokenRange> geometry_range(std::uint32_t id, std::uint32_t k) const;

  // Where `state`'s row lies in the pools; none when the state or its row
  // cannot be read. For PackedRuntimeRowIter.
  std::optional<PackedRuntimeRowLayout> row_layout(StateId state) const;
  // (target, weight id) at row position `m` of a layout (no check that the
  // weight id has an entry).
  std::optional<PackedRuntimeTransition> transition_at(const PackedRuntimeRowLayout& row,
                                                       std::uint32_t m) const;

  // ---- Section sizes (the writers live with the saved forms) --------------

  // Byte length of the narrow section (DWF8) of the owned narrow storage;
  // none without it or when its token_spans and token_range_overflow_starts
  // differ in length. Sums saturate at u64::MAX.
  std::optional<std::uint64_t> narrow_section_len() const;
  std::optional<std::uint64_t> dwf8_len() const { return narrow_section_len(); }
  // Byte length of the wide body with the given token chunks (the fast-wire
  // section DWF2 is exactly this long; empty chunks for DWF3). Saturating.
  std::uint64_t wide_body_len(std::span<const std::vector<std::uint8_t>> token_chunks) const;
  std::uint64_t fast_wire_len(std::span<const std::vector<std::uint8_t>> token_chunks) const {
    return wide_body_len(token_chunks);
  }
  // Byte length of the direct section (DWF7); defined only for an unbacked
  // DWA with flat_token_ranges_u16 and flat_token_spans, more than 19,999
  // states or more than 262,143 16-bit ranges, and flat_token_spans as long
  // as the owned-narrow token_spans (when present) or else the materialized
  // token sets (when present). Saturating.
  std::optional<std::uint64_t> dwf7_len() const;
  // Byte length of the section the runtime emitter writes: backed section
  // length; else dwf8_len; else dwf7_len; else, past 131,072 states with the
  // flat 16-bit tables (span count matching as for dwf7_len), the DWF6
  // length; else, with fast-wire chunks, fast_wire_len over them; else none.
  std::optional<std::uint64_t> wire_len() const;
  // dwf8_len, else dwf7_len, else none.
  std::optional<std::uint64_t> exact_wire_len() const;

  // ---- Token sets used by transitions -------------------------------------

  // Ids of the token sets that some transition's weight uses (final weights
  // not considered), ascending, each once. Two linear passes with a byte of
  // flags per weight and per token set; unreadable ids are skipped.
  std::vector<std::uint32_t> transition_token_set_ids() const;

  // "PackedRuntimeDwa storage=owned_wide states=3 rows=2 weights=2
  // token_sets=1 start=0", then one line per state with its transitions.
  std::string debug_string() const;

 private:
  explicit PackedRuntimeDwa(PackedRuntimeDwaParts parts);

  std::optional<TokenSetView> backed_token_set(std::uint32_t id) const;
  std::optional<TokenSetView> owned_token_set(std::uint32_t id) const;

  std::optional<PackedRuntimeRowLayout> row_layout_of_row(std::uint32_t row) const;

  PackedRuntimeDwaParts parts_;
  // The first byte of the backed section (null without backed storage): the
  // buffer is heap storage held by parts_.backed, so it survives moves.
  const std::uint8_t* section_ = nullptr;
  Storage storage_ = Storage::kOwnedWide;
};

// One entry of a weight: its TSID range and the token set there.
struct PackedWeightEntry {
  weight::TokenRange tsids;
  TokenSetView tokens;
};

// A cursor over the entries of one weight (PackedRuntimeDwa::weight_entries).
// Borrows the DWA; allocates nothing.
class PackedWeightEntries {
 public:
  PackedWeightEntries(const PackedRuntimeDwa* dwa, std::uint32_t range_count,
                      std::uint32_t geometry, std::uint32_t token_ids_start, std::uint32_t flags)
      : dwa_(dwa),
        range_count_(range_count),
        geometry_(geometry),
        token_ids_start_(token_ids_start),
        flags_(flags) {}

  // Range k (from 0) of the geometry with the token set of
  // weight_token_ids[base + k]; none at the range count or at the first
  // entry that cannot be read (which also ends the walk).
  std::optional<PackedWeightEntry> next();

  std::uint32_t range_count() const { return range_count_; }
  std::uint32_t geometry() const { return geometry_; }
  std::uint32_t token_ids_start() const { return token_ids_start_; }
  // 1 for FULL and for an unknown weight id, 0 otherwise.
  std::uint32_t flags() const { return flags_; }

 private:
  const PackedRuntimeDwa* dwa_;
  std::uint32_t next_ = 0;
  std::uint32_t range_count_;
  std::uint32_t geometry_;
  std::uint32_t token_ids_start_;
  std::uint32_t flags_;
};

}  // namespace quorvel::weighted_automata
