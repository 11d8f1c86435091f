// Packed runtime forms of a tokenizer: flat, shared, narrow-width arrays that
// hold a large tokenizer's transitions and per-state metadata without one
// heap list per state, and that a loader can point straight into the bytes of
// a saved artifact instead of copying them.
//
// Four forms live here:
//   - PackedRuntimeTransitions: one (byte, target) row per state, rows laid
//     end to end in a byte array and a parallel target array (16 or 32 bits
//     per target). A PackedRuntimeTransitionSegment is the same for a block of
//     states whose targets are stored relative to the block start.
//   - PackedCompressedTransitionSegment: the packed form of a
//     CompressedTransitionSegment. Rows over byte classes are shared between
//     states (a run of states that each step to their successor stores one
//     row) because targets are stored as deltas from the source state, in
//     16 bits with an overflow side table for the rare wide delta.
//   - PackedTokenizerMetadata: finalizer and future sets deduplicated into
//     rows named by narrow row ids, plus epsilon targets of the few states
//     that have them.
//
// Every integer array has an "owned" shape (a reference-counted vector) and
// a "backed" shape (a window, start byte and element count, of a shared
// loaded buffer, read little-endian in place). Readers never trust a window:
// an element that lies past its array or past its buffer reads as none.
// All forms are immutable once built and safe to read from many threads.
//
// Ways in: Tokenizer::pack_transition_rows and
// Tokenizer::pack_compressed_segments (tokenizer.hpp) build these forms after
// compilation; pack_compressed_segment + freeze_packed_compressed_segment do
// it for one segment; decode_packed_row / decode_packed_segment_row expand
// a row back to (byte, target) pairs; rebase_terminal_* move metadata terminal
// ids into a merged terminal domain.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"

namespace quorvel::lexer {

// A loaded artifact buffer shared by every backed array that reads from it.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// A window of a shared buffer: `len` elements of a fixed width stored
// little-endian from byte `start`. Nothing guarantees the window lies inside
// the buffer; `fits(width)` says whether it does.
struct BackedWindow {
  SharedBytes backing;
  uint64_t start = 0;  // byte offset of element 0
  uint64_t len = 0;    // element count

  // True when the buffer exists and start + width * len neither overflows nor
  // passes its end.
  bool fits(uint64_t width) const;
  // Element i read as an unsigned value of `width` bytes (1, 2 or 4); none
  // when i >= len or the element's bytes are not inside the buffer.
  std::optional<uint32_t> read(uint64_t i, uint64_t width) const;

  friend bool operator==(const BackedWindow& a, const BackedWindow& b) {
    return a.backing == b.backing && a.start == b.start && a.len == b.len;
  }
};

// A list of T (uint8_t or int16_t) held in place or read from a backed
// window. Element reads are bounds-checked; `span()` exposes the elements
// contiguously when they are owned, or when the window fits its buffer.
template <typename T>
class PackedScalarArray {
 public:
  using Owned = std::shared_ptr<const std::vector<T>>;

  PackedScalarArray() : storage_(std::make_shared<const std::vector<T>>()) {}
  /*implicit*/ PackedScalarArray(Owned owned) : storage_(std::move(owned)) {}
  /*implicit*/ PackedScalarArray(BackedWindow window) : storage_(std::move(window)) {}
  static PackedScalarArray owned(std::vector<T> values) {
    return PackedScalarArray(std::make_shared<const std::vector<T>>(std::move(values)));
  }

  bool is_backed() const { return std::holds_alternative<BackedWindow>(storage_); }
  const Owned* owned_values() const { return std::get_if<Owned>(&storage_); }
  const BackedWindow* window() const { return std::get_if<BackedWindow>(&storage_); }

  // The declared element count (a backed window may still not fit).
  uint64_t size() const {
    if (const Owned* o = owned_values()) return *o ? (*o)->size() : 0;
    return window()->len;
  }
  // The elements as one span; none for a backed window outside its buffer.
  std::optional<std::span<const T>> span() const {
    if (const Owned* o = owned_values()) {
      if (!*o) return std::span<const T>();
      return std::span<const T>(**o);
    }
    const BackedWindow& w = *window();
    if (!w.fits(sizeof(T))) return std::nullopt;
    if (w.len == 0) return std::span<const T>();
    // Backed arrays of these widths are read through memcpy-free spans only
    // when aligned; otherwise callers use get().
    const uint8_t* p = w.backing->data() + w.start;
    if (reinterpret_cast<uintptr_t>(p) % alignof(T) != 0) return std::nullopt;
    return std::span<const T>(reinterpret_cast<const T*>(p), w.len);
  }
  // Element i; none when it is past the array or outside the buffer.
  std::optional<T> get(uint64_t i) const {
    if (const Owned* o = owned_values()) {
      if (!*o || i >= (*o)->size()) return std::nullopt;
      return (**o)[i];
    }
    const BackedWindow& w = *window();
    const std::optional<uint32_t> v = w.read(i, sizeof(T));
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
  }
  // Every element copied out; none when a backed window does not fit.
  std::optional<std::vector<T>> to_vector() const;

  // Element-wise equality of the contents.
  friend bool operator==(const PackedScalarArray& a, const PackedScalarArray& b) {
    return a.to_vector() == b.to_vector();
  }

 private:
  std::variant<Owned, BackedWindow> storage_;
};

using PackedByteArray = PackedScalarArray<uint8_t>;
using PackedDeltaArray = PackedScalarArray<int16_t>;

// An unsigned id list stored in the narrowest width that fits, held in
// place or read from a backed window. Alternatives in tag order.
class PackedRowIds {
 public:
  struct U8 { std::shared_ptr<const std::vector<uint8_t>> values; };
  struct U16 { std::shared_ptr<const std::vector<uint16_t>> values; };
  struct U32 { std::shared_ptr<const std::vector<uint32_t>> values; };
  struct BackedU8 { BackedWindow window; };
  struct BackedU16 { BackedWindow window; };
  struct BackedU32 { BackedWindow window; };
  using Storage = std::variant<U8, U16, U32, BackedU8, BackedU16, BackedU32>;

  PackedRowIds() : storage_(U8{std::make_shared<const std::vector<uint8_t>>()}) {}
  /*implicit*/ PackedRowIds(Storage storage) : storage_(std::move(storage)) {}
  template <typename Alt>
    requires(std::is_same_v<Alt, U8> || std::is_same_v<Alt, U16> || std::is_same_v<Alt, U32> ||
             std::is_same_v<Alt, BackedU8> || std::is_same_v<Alt, BackedU16> ||
             std::is_same_v<Alt, BackedU32>)
  /*implicit*/ PackedRowIds(Alt alt) : storage_(std::move(alt)) {}

  const Storage& storage() const { return storage_; }
  // 1, 2 or 4.
  uint32_t width() const;
  bool is_backed() const { return storage_.index() >= 3; }
  // Declared element count.
  uint64_t size() const;
  // Id i; none when past the list or outside the backing buffer.
  std::optional<uint32_t> get(uint64_t i) const;
  // Every id widened to u32; none when a backed window does not fit.
  std::optional<std::vector<uint32_t>> to_vector() const;

  friend bool operator==(const PackedRowIds& a, const PackedRowIds& b) {
    return a.width() == b.width() && a.to_vector() == b.to_vector();
  }

 private:
  Storage storage_;
};
// The same list type under the name the tokenizer record uses for it.
using PackedIdArray = PackedRowIds;

// The target array of PackedRuntimeTransitions, parallel to its bytes.
// Alternatives in tag order; stored elements are unsigned, widened to u32.
class PackedTargets {
 public:
  struct U16 { std::shared_ptr<const std::vector<uint16_t>> values; };
  struct U32 { std::shared_ptr<const std::vector<uint32_t>> values; };
  struct BackedU16 { BackedWindow window; };
  struct BackedU32 { BackedWindow window; };
  using Storage = std::variant<U16, U32, BackedU16, BackedU32>;

  PackedTargets() : storage_(U32{std::make_shared<const std::vector<uint32_t>>()}) {}
  /*implicit*/ PackedTargets(Storage storage) : storage_(std::move(storage)) {}
  template <typename Alt>
    requires(std::is_same_v<Alt, U16> || std::is_same_v<Alt, U32> ||
             std::is_same_v<Alt, BackedU16> || std::is_same_v<Alt, BackedU32>)
  /*implicit*/ PackedTargets(Alt alt) : storage_(std::move(alt)) {}

  const Storage& storage() const { return storage_; }
  uint32_t width() const;  // 2 or 4
  uint64_t size() const;   // declared element count
  // True when elements 0 .. end-1 are all readable (for a backed window:
  // the whole window lies in its buffer and end <= len).
  bool covers(uint64_t end) const;
  // Element i; none when unreadable.
  std::optional<uint32_t> get(uint64_t i) const;

  friend bool operator==(const PackedTargets& a, const PackedTargets& b);

 private:
  Storage storage_;
};
using PackedTargetArray = PackedTargets;

// One row per state, rows end to end. Row r is the entries
// byte_offsets[r] .. byte_offsets[r + 1] - 1 of `bytes` and `targets`;
// bytes within a row are strictly ascending. Targets are global state ids
// (or block-local ids inside a PackedRuntimeTransitionSegment).
struct PackedRuntimeTransitions {
  std::shared_ptr<const std::vector<uint32_t>> byte_offsets;  // rows + 1 entries
  PackedByteArray bytes;
  PackedTargets targets;

  // Number of rows: byte_offsets.size() - 1, or 0.
  uint64_t row_count() const;
  // The entry range [start, end) of a row, or none unless: row + 1 is below
  // the length of byte_offsets, start <= end, end <= bytes.size(), the bytes
  // are readable, and the targets cover end. Never fails otherwise.
  std::optional<std::pair<uint32_t, uint32_t>> row_range(uint32_t row) const;
  // end - start of row_range, or none.
  std::optional<uint32_t> row_length(uint32_t row) const;
  // The target of `byte` in `row`, or none (no entry, or an unusable row).
  // Rows of 32 or more contiguous bytes are indexed directly, others
  // binary-searched.
  std::optional<uint32_t> lookup(uint32_t row, uint8_t byte) const;

  // Sum of the lengths of all usable rows.
  uint64_t usable_transition_count() const;

  friend bool operator==(const PackedRuntimeTransitions& a, const PackedRuntimeTransitions& b);
};

// A block of rows for the states state_offset .. state_offset + rows - 1;
// the global target of a stored target t is state_offset + t (a sum past
// u32::MAX is no transition).
struct PackedRuntimeTransitionSegment {
  uint32_t state_offset = 0;
  std::shared_ptr<const PackedRuntimeTransitions> transitions;

  uint64_t state_count() const { return transitions ? transitions->row_count() : 0; }
};

// The (byte, target) pairs of one row, in row order. REQUIRES: row_length(row)
// is present (a broken precondition stops with the fatal error "packed
// tokenizer row lengths were validated").
std::vector<LexerTransition> decode_packed_row(const PackedRuntimeTransitions& rows, uint32_t row);
// decode_packed_row on the segment's rows with state_offset added to every
// target (wrapping in u32 arithmetic; callers pass validated segments).
std::vector<LexerTransition> decode_packed_segment_row(const PackedRuntimeTransitionSegment& seg,
                                                       uint32_t row);

// The packed form of one CompressedTransitionSegment. Row r holds the
// entries row_offsets[r] .. row_offsets[r + 1] - 1 of `classes` and
// `deltas`; local state i uses row row_ids[i]. The target of an entry read
// from global state s is s + delta, a transition only when it lies inside
// the segment. A delta of -32768 means "see overflow_deltas at the position
// of the entry index in overflow_indices".
struct PackedCompressedTransitionSegment {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  PackedByteArray byte_to_class;  // 256 entries
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> class_members;
  PackedRowIds row_ids;  // one per local state
  std::shared_ptr<const std::vector<uint32_t>> row_offsets;
  PackedByteArray classes;  // ascending within a row
  PackedDeltaArray deltas;
  std::shared_ptr<const std::vector<uint32_t>> overflow_indices;  // ascending
  std::shared_ptr<const std::vector<int32_t>> overflow_deltas;
  uint64_t expanded_transition_count = 0;

  static constexpr int16_t kOverflowDelta = INT16_MIN;

  bool covers(uint32_t state) const {
    return state >= state_offset && state - state_offset < state_count;
  }
  // The entry range of a global state's row; none when the row id or the
  // offsets are missing.
  std::optional<std::pair<uint32_t, uint32_t>> row_range(uint32_t state) const;
  // The full delta of an entry (through the overflow table); none when it
  // cannot be read.
  std::optional<int64_t> delta_of(uint32_t entry) const;
  // The global target of `byte` from `state`; none for anything malformed or
  // a target outside the segment.
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const;
  // Byte transitions of the state's row; 0 without a row. A range past
  // `classes` or a class past `class_members` is a fatal index error.
  uint64_t expanded_transitions_of(uint32_t state) const;
  // An equivalent plain segment with one row per state. Malformed contents
  // are fatal ("validated packed segment covers every state", "validated
  // packed segment has every delta", "packed segment target must remain in
  // its component", "compressed segment entry count exceeds u32"): packed
  // segments are validated when loaded.
  CompressedTransitionSegment to_compressed() const;

  friend bool operator==(const PackedCompressedTransitionSegment& a,
                         const PackedCompressedTransitionSegment& b);
};

// Finalizers, futures and epsilon targets of the states 0 .. state_count - 1
// (local ids inside a metadata segment).
struct PackedTokenizerMetadata {
  uint32_t state_count = 0;
  PackedRowIds finalizer_row_ids;
  std::shared_ptr<const std::vector<std::shared_ptr<const BitSet>>> finalizer_rows;
  std::shared_ptr<const std::vector<std::vector<uint32_t>>> finalizer_lists;
  PackedRowIds future_row_ids;
  std::shared_ptr<const std::vector<std::shared_ptr<const BitSet>>> future_rows;
  std::shared_ptr<const std::vector<uint32_t>> epsilon_states;   // ascending
  std::shared_ptr<const std::vector<uint32_t>> epsilon_offsets;  // states + 1
  std::shared_ptr<const std::vector<uint32_t>> epsilon_targets;

  // The finalizer / future set of a local state; nullptr when its row id or
  // row is missing.
  const BitSet* finalizer_row(uint32_t local) const;
  const BitSet* future_row(uint32_t local) const;
  // The stored epsilon targets (local ids) of a local state; empty when the
  // state is not listed or its offset range is invalid.
  std::span<const uint32_t> epsilon_targets_of(uint32_t local) const;
  bool has_epsilon_states() const { return epsilon_states && !epsilon_states->empty(); }

  friend bool operator==(const PackedTokenizerMetadata& a, const PackedTokenizerMetadata& b);
};

// Metadata for the states state_offset .. state_offset + metadata->state_count
// - 1, with local ids (epsilon states and targets count from state_offset).
struct PackedTokenizerMetadataSegment {
  uint32_t state_offset = 0;
  std::shared_ptr<const PackedTokenizerMetadata> metadata;

  uint64_t state_count() const { return metadata ? metadata->state_count : 0; }
};

// Locates a state in a list of segments sorted by state_offset: the last
// segment whose offset is <= state (with equal offsets the later one), if
// the state lies within its `count(segment)` states. Returns its index.
template <typename Segment, typename CountFn>
std::optional<size_t> locate_segment(std::span<const Segment> segments, uint32_t state,
                                     CountFn count) {
  size_t lo = 0;
  size_t len = segments.size();
  while (len > 0) {  // first index whose offset is > state
    const size_t half = len / 2;
    if (segments[lo + half].state_offset <= state) {
      lo += half + 1;
      len -= half + 1;
    } else {
      len = half;
    }
  }
  if (lo == 0) return std::nullopt;
  const Segment& seg = segments[lo - 1];
  if (static_cast<uint64_t>(state - seg.state_offset) < static_cast<uint64_t>(count(seg))) {
    return lo - 1;
  }
  return std::nullopt;
}

// ---- Building packed segments ----------------------------------------------

// The six row lists of one packed compressed segment, before they are frozen.
struct PackedSegmentRows {
  std::vector<uint32_t> row_ids;  // one per state
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> classes;
  std::vector<int16_t> deltas;
  std::vector<uint32_t> overflow_indices;
  std::vector<int32_t> overflow_deltas;
};

// Shares equal rows of a compressed segment (equal classes and equal targets
// relative to the state). None when the segment has more than 255 classes,
// its state count does not fit i32, a relative target does not fit i32, or a
// count passes u32.
std::optional<PackedSegmentRows> pack_compressed_segment(const CompressedTransitionSegment& seg);

// A packed segment from a plain one and its row lists; byte_to_class and
// class_members are shared with `seg`, row ids narrowed by the row count.
PackedCompressedTransitionSegment freeze_packed_compressed_segment(
    const CompressedTransitionSegment& seg, PackedSegmentRows rows);

// U8 when bound <= 256, U16 when bound <= 65536, else U32 (values truncated to
// the chosen width).
PackedRowIds narrow_row_ids(std::vector<uint32_t> ids, uint64_t bound);

// ---- Moving terminal ids into a merged domain ------------------------------

// Every id plus offset; a u32 overflow is the fatal error "packed tokenizer
// terminal offset overflow".
std::vector<uint32_t> rebase_terminal_list(std::span<const uint32_t> ids, uint32_t offset);
std::vector<std::vector<uint32_t>> rebase_terminal_lists(
    std::span<const std::vector<uint32_t>> lists, uint32_t offset);
// One set over `merged_domain` bits per input set holding m + offset for each
// member m. Fatal: "packed tokenizer terminal offset overflow", "rebased
// packed tokenizer terminal exceeds merged domain".
std::vector<BitSet> rebase_terminal_sets(std::span<const std::shared_ptr<const BitSet>> sets,
                                         uint32_t offset, uint64_t merged_domain);

// ---- Plain compressed segments ----------------------------------------------
// CompressedTransitionSegment (lexer_dfa_wire.hpp) is a plain record; these
// are its row operations. States are global ids; a state outside the
// segment, a byte past byte_to_class, a class past class_members, or a row
// range outside the entries is a fatal index error (plain segments are
// checked when they are placed in a tokenizer).

// The local target of `byte` from local state `local`, or none.
std::optional<uint32_t> compressed_segment_next_local(const CompressedTransitionSegment& seg,
                                                      uint32_t local, uint8_t byte);
// Byte transitions of a state's row (the sizes of its entries' classes).
uint64_t expanded_transitions_of(const CompressedTransitionSegment& seg, uint32_t state);
// The state's transitions expanded to bytes, ascending by byte, targets
// global (state_offset + local target).
std::vector<LexerTransition> compressed_segment_state_transitions(
    const CompressedTransitionSegment& seg, uint32_t state);
// Replaces the transition list of every covered state of `dfa` (ascending)
// with its expanded row. States at or past dfa.num_states() are skipped.
void expand_segment_rows(const CompressedTransitionSegment& seg, LexerDfa& dfa);

// Whether a segment read from untrusted bytes is consistent with a tokenizer
// of `total_states` static states: it lies inside them, byte_to_class has 256
// classes that all exist and agree with class_members, the row offsets
// cover exactly its entries, classes ascend within each row, and every local
// target is inside the segment. The row operations above may then run on it
// without meeting a fatal index error.
bool compressed_segment_is_well_formed(const CompressedTransitionSegment& seg,
                                       uint64_t total_states);

// The entries of a compressed segment as two shared lists; lists of
// different lengths are a fatal assertion failure.
std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const std::vector<uint32_t>>>
into_shared_byte_target_rows(std::vector<uint8_t> classes, std::vector<uint32_t> targets);

}  // namespace quorvel::lexer
