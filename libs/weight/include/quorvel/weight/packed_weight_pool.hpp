// The packed runtime weight pool: a WPL3 weight pool (weight_pool.hpp) kept
// as bytes. The mask engine only ever asks which tokens one weight allows for
// one TSID, and for that building every Weight of a loaded constraint would
// be wasted work; this structure keeps the pool's bytes, indexes where each
// token-set body and each weight body lies, and answers by walking the one
// weight body concerned. Nothing is interned and no token set is built: the
// answer is the token-set body itself, a slice of the pool bytes (R, then R
// (gap, span) pairs), which the caller decodes with the pool's varint readers
// or with token_set_ranges().
//
//   auto pool = QUORVEL_TRY(PackedRuntimeWeightPool::from_wpl3(bytes));
//   if (auto hit = pool->token_ranges_for_tsid(weight_index, tsid)) {
//     ... decode hit->body, or pool->token_set_ranges(hit->index) ...
//   }
//
// Loading validates the whole pool: the framing (tag, counts, body lengths,
// offsets, trailing bytes) and the content of every token-set and weight body
// (varints, range arithmetic, token-set indexes, trailing bytes inside a
// body), with the messages of pooled_weight_load. A pool that loads is
// therefore well formed throughout, and a lookup never meets a malformed
// body: "none" from a lookup always means the weight has no entry for that
// TSID, never that its bytes were bad. Cost: one pass over the pool and one
// copy of its bytes.
//
// Only WPL3 can be held this way (the older layouts have no body lengths, or
// need their geometries): those go through pooled_weight_load.
//
// Immutable after construction and shared by reference counting
// (std::shared_ptr<const>); any number of threads may look up at once.
// Slices handed out point into the pool's own copy of the bytes and stay
// valid while the pool lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weight/token_set.hpp"

namespace quorvel::weight {

// Where weight i's body lies in the pool bytes, and what its header says.
// u32 fields: a WPL3 pool frames its bodies with u32 lengths, and loading
// refuses offsets of 2^32 and more.
struct PackedRuntimeWeightSpan {
  std::uint32_t body_start;   // position of the body's tag byte
  std::uint32_t body_len;     // bytes of the body, tag included
  std::uint32_t entry_count;  // E from the body; 0 for FULL and EMPTY
  bool full;                  // tag 1: FULL

  friend bool operator==(const PackedRuntimeWeightSpan&, const PackedRuntimeWeightSpan&) = default;
};

// Where token-set body k lies (after its length varint).
struct PackedTokenSetSpan {
  std::uint32_t start;
  std::uint32_t length;

  friend bool operator==(const PackedTokenSetSpan&, const PackedTokenSetSpan&) = default;
};

// A token-set body found by a lookup: the slice of the pool bytes and the
// token-set index k it has in the pool.
struct PackedTokenSetRef {
  std::span<const std::uint8_t> body;
  std::uint32_t index;
};

// One decoded entry of a weight body: TSIDs [first_tsid, last_tsid] map to
// token-set body `tokens` (index token_set_index).
struct PackedWeightEntry {
  std::uint32_t first_tsid;
  std::uint32_t last_tsid;
  std::span<const std::uint8_t> tokens;
  std::uint32_t token_set_index;
};

class PackedRuntimeWeightPool {
 public:
  // Validates `bytes` as a whole WPL3 pool and keeps a copy of them.
  // Errors (kind Serialization): "packed runtime Weight pool requires WPL3"
  // (shorter than 4 bytes, or another tag); "packed Weight-pool offset
  // exceeds u32"; and the framing and body messages of pooled_weight_load
  // (truncated and overflowing varints, lengths and bodies, empty or unknown
  // weight tags, FULL or EMPTY bodies with trailing bytes, range overflows,
  // token-set indexes not below T, trailing bytes in a body or after the
  // last body).
  [[nodiscard]] static base::Result<std::shared_ptr<const PackedRuntimeWeightPool>> from_wpl3(
      std::span<const std::uint8_t> bytes);

  PackedRuntimeWeightPool(const PackedRuntimeWeightPool&) = delete;
  PackedRuntimeWeightPool& operator=(const PackedRuntimeWeightPool&) = delete;

  // W and T.
  std::uint32_t weight_count() const { return static_cast<std::uint32_t>(weight_spans_.size()); }
  std::uint32_t token_set_count() const { return static_cast<std::uint32_t>(token_spans_.size()); }

  // The pool bytes, tag included.
  std::span<const std::uint8_t> wire() const { return wire_; }
  std::span<const PackedTokenSetSpan> token_spans() const { return token_spans_; }
  std::span<const PackedRuntimeWeightSpan> weight_spans() const { return weight_spans_; }

  // REQUIRES for every lookup taking a pool index i: i < weight_count(); an
  // index beyond is a bug of the caller (callers that take indexes from
  // saved bytes check them against weight_count() when they load): fatal
  // "packed runtime Weight pool index out of bounds". Likewise k <
  // token_set_count() for a token-set index ("packed runtime Weight pool
  // token-set index out of bounds").

  const PackedRuntimeWeightSpan& weight_span(std::uint32_t i) const;

  // The token-set body that weight i gives TSID t, with its index; none when
  // weight i has no entry covering t, is EMPTY, or is FULL (FULL allows
  // everything and has no token-set body; callers test weight_span(i).full).
  // Walks the body up to the first entry reaching t; no allocation.
  std::optional<PackedTokenSetRef> token_ranges_for_tsid(std::uint32_t i, std::uint32_t tsid) const;

  // Every entry of weight i in ascending TSID order; FULL and EMPTY give an
  // empty list.
  std::vector<PackedWeightEntry> decode_entries(std::uint32_t i) const;

  // Token-set body k.
  std::span<const std::uint8_t> token_set_body(std::uint32_t k) const;
  // Token set k decoded into an owned range set (touching ranges merged).
  RangeSet token_set_ranges(std::uint32_t k) const;

  // One line per weight: "0: FULL", "1: EMPTY", "2: [5 -> #0, 7-9 -> #1]".
  std::string debug_string() const;

 private:
  PackedRuntimeWeightPool() = default;

  std::vector<std::uint8_t> wire_;                    // the whole pool
  std::vector<PackedTokenSetSpan> token_spans_;       // by token-set index
  std::vector<PackedRuntimeWeightSpan> weight_spans_; // by pool index
};

// The weight count W of a WPL3 pool, after the same whole-pool validation
// as PackedRuntimeWeightPool::from_wpl3 (and with its errors), so a reader
// that defers building the pool's weights still refuses corrupt bytes when
// it reads them. Builds nothing; costs one pass over the pool.
[[nodiscard]] base::Result<std::uint32_t> weight_pool_weight_count(
    std::span<const std::uint8_t> bytes);

}  // namespace quorvel::weight
