// Weights inside saved records, and the per-thread pooled context that picks
// their form.
//
// A Weight field of a saved record is written in one of two forms:
//   self-contained  a WeightSerde: the `all` byte (1 for FULL), then the list
//                   of entries, each its TSID range as two u32 and its token
//                   ranges as a u64 count and (u32, u32) pairs; FULL and
//                   EMPTY take 9 bytes;
//   pooled          4 bytes: the weight's u32 index (little-endian) into the
//                   weight pool (weight_pool.hpp) that the same saved
//                   artifact carries in a section of its own.
// The form is no property of the record: the calling thread's
// PooledWeightContext decides it. The saved-constraint writer enters an
// encode context around the records whose weights live in the pool, and the
// reader a decode context, so one record writer and reader serve both forms:
//
//   std::vector<std::uint8_t> pool = WeightPool::encode(weights);
//   PooledWeightContext::enter_encode(weights);
//   auto core = encode_record(core_record);      // Weight fields: indexes
//   PooledWeightContext::leave_encode();
//
//   PooledWeightContext::enter_decode(QUORVEL_TRY(pooled_weight_load(pool)));
//   auto back = decode_record<CoreRecord>(core);  // indexes: pool weights
//   PooledWeightContext::leave_decode();
//
// This header supplies the record encoding's hooks for Weight (write_record
// and read_record, found by argument-dependent lookup): a file that writes or
// reads a record with a Weight field must include it, or the record encoding
// refuses to compile the field.
//
// Modes of the context:
//   encode, index map           enter_encode(list): a weight's index is its
//                               position in the list, found by identity;
//   encode, visitation sequence enter_encode_visitation(indexes): each weight
//                               written takes the next index of the list,
//                               whatever the weight (the writer already
//                               knows the order in which it writes them);
//   decode, active              enter_decode(weights): an index selects a
//                               weight of the list;
//   decode, deferred            enter_deferred_decode(size): each index read
//                               is checked against the pool size and
//                               recorded, and reads as EMPTY; the reader
//                               resolves the indexes later.
//
// Thread-safety: every part of the context is per thread; entering one
// changes how weights are written or read on the calling thread only, and
// other threads keep the self-contained form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight {

// ---------------------------------------------------------------------------
// The self-contained form.

// One entry: TSIDs [tsid.first, tsid.second] map to the union of `tokens`
// (inclusive (first, last) pairs; ascending and disjoint when written, taken
// in any order and overlap when read).
struct WeightSerdeEntry {
  std::pair<std::uint32_t, std::uint32_t> tsid;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;

  static constexpr auto record_fields() {
    return std::tuple{&WeightSerdeEntry::tsid, &WeightSerdeEntry::tokens};
  }
  friend bool operator==(const WeightSerdeEntry&, const WeightSerdeEntry&) = default;
};

// A whole weight: `all` means FULL (entries are then ignored on reading);
// otherwise one entry per TSID range, ascending.
struct WeightSerde {
  bool all = false;
  std::vector<WeightSerdeEntry> entries;

  static constexpr auto record_fields() {
    return std::tuple{&WeightSerde::all, &WeightSerde::entries};
  }
  friend bool operator==(const WeightSerde&, const WeightSerde&) = default;
};

// FULL gives `all` and no entries; any other weight (EMPTY included) gives
// its entries in ascending TSID order with their token ranges.
WeightSerde to_serde(const Weight& weight);

// The interned weight of `entries`: each entry's token set is the union of
// its ranges (pairs with first > last stand for no token); entries with no
// token, or with an inverted TSID range (first > last, no TSID), are
// dropped; where TSID ranges overlap the later entry wins. No entry left
// gives EMPTY. `all` is not looked at: callers test it first.
Weight from_serde(std::span<const WeightSerdeEntry> entries);

// ---------------------------------------------------------------------------
// The per-thread context.

// All members act on the calling thread's context. It is created empty on a
// thread's first use and freed when the thread ends.
class PooledWeightContext {
 public:
  PooledWeightContext() = delete;

  // Encode, index map: weight `weights[i]` is written as index i (a weight
  // listed twice takes its last position). The map keys weights by
  // identity and holds no references: the listed weights must stay alive
  // until leave_encode. Fatal "pooled Weight encode context must not nest"
  // when an encode context is active.
  static void enter_encode(std::span<const Weight> weights);
  // Encode, visitation sequence: the n-th weight written is written as
  // indexes[n]. Same nesting rule.
  static void enter_encode_visitation(std::vector<std::uint32_t> indexes);
  // Ends the encode context (nothing when none is active). A visitation
  // sequence must have been used up exactly: fatal "packed Weight encode
  // visitation count mismatch" with the number handed out and the
  // sequence's length.
  static void leave_encode();

  // Decode, active: index i reads as a new reference to weights[i]. Fatal
  // "pooled Weight decode context must not nest" when a decode pool is
  // present.
  static void enter_decode(std::vector<Weight> weights);
  // Decode, deferred: indexes below `pool_size` are recorded and read as
  // EMPTY. Empties the recorded list. Fatal "deferred pooled Weight decode
  // context must not nest" when deferred decode is on.
  static void enter_deferred_decode(std::uint64_t pool_size);
  // The indexes recorded so far, in reading order (repeats included); leaves
  // an empty list and deferred decode on.
  static std::vector<std::uint32_t> take_deferred_indexes();
  // Drops the decode pool (releasing its weights) and turns deferred decode
  // off; recorded indexes stay. Nothing when neither is on.
  static void leave_decode();

  static bool is_encoding();
  // A decode pool is present or deferred decode is on.
  static bool is_decoding();
  static bool is_deferred();

  // The index under the active encode context: the map's entry for the
  // weight's identity, or the visitation sequence's next index (the cursor
  // advances). None when there is none (or no context); the cursor then
  // stays.
  static std::optional<std::uint32_t> encode_index(const Weight& weight);
  // The decode pool's weight at `index`; none past its end or without a pool.
  static std::optional<Weight> decode_index(std::uint32_t index);
  // Under deferred decode: records `index` and gives EMPTY when it is below
  // the pool size; none otherwise (nothing recorded).
  static std::optional<Weight> decode_deferred_index(std::uint32_t index);
};

// ---------------------------------------------------------------------------
// Record hooks for Weight.
//
// Writing (Weight::serialize): under an encode context, the u32 index, or
// the error "Weight missing from active pooled serialization context" (kind
// Serialization) when the weight has none; otherwise the WeightSerde bytes,
// written straight from the weight's entries. The sizer looks the index up
// like the writer, but does not advance a visitation sequence (sizing
// precedes writing in encode_record), so under a visitation sequence only
// the writer can meet the used-up sequence.
//
// Reading (Weight::deserialize): under a decode context, a u32 index
// ("io error: unexpected end of file" with fewer than 4 bytes left), then
// "invalid pooled Weight index" / "invalid deferred pooled Weight index"
// when it names no pool entry; otherwise a WeightSerde, read and checked in
// full even when `all` is set ("invalid u8 while decoding bool, expected 0
// or 1, found N" for another `all` byte), converted as from_serde does.
[[nodiscard]] base::Result<void> write_record(base::RecordWriter& writer, const Weight& weight);
[[nodiscard]] base::Result<void> write_record(base::RecordSizer& sizer, const Weight& weight);
[[nodiscard]] base::Result<Weight> read_record(base::RecordReader& reader,
                                               base::RecordTag<Weight>);

}  // namespace quorvel::weight
