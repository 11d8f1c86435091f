// Test support: token sets, weights and saved bytes written out by hand.
//
// Case tables spell their inputs and expectations as literals; these
// builders keep a row to one line:
//
//   const Weight w = weight_of({{0, 4, ts({{1, 3}})}, {9, 9, ts({{7, 7}})}});
//   // TSIDs 0..4 -> tokens {1..3}, TSID 9 -> token {7}
//
// Interned builders go through the interning tables like production code;
// the uninterned ones build a record of their own, for the paths that must
// work on (or refuse) records that were never interned. Entries are pushed
// as given, so they must already be in ascending TSID order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::test_support {

// ---------------------------------------------------------------------------
// Token sets.

// The interned set of the given ranges (normalized: any order, overlaps
// allowed).
inline weight::TokenSet ts(std::initializer_list<weight::TokenRange> ranges) {
  return weight::TokenSet::intern(weight::RangeSet::from_ranges(
      std::span<const weight::TokenRange>(ranges.begin(), ranges.size())));
}

// The interned set of tokens [first, last].
inline weight::TokenSet ts(std::uint32_t first, std::uint32_t last) {
  return weight::TokenSet::intern(weight::RangeSet::single(first, last));
}

// As ts(ranges), but a record of its own, not in the interning table.
inline weight::TokenSet uninterned(std::initializer_list<weight::TokenRange> ranges) {
  return weight::TokenSet::new_uninterned(weight::RangeSet::from_ranges(
      std::span<const weight::TokenRange>(ranges.begin(), ranges.size())));
}

// ---------------------------------------------------------------------------
// Weights.

// One weight entry written out: TSIDs [first, last] map to `tokens`.
struct EntrySpec {
  std::uint32_t first;
  std::uint32_t last;
  weight::TokenSet tokens;
};

// REQUIRES (all three): entries in ascending, non-overlapping TSID order.
inline weight::WeightMap map_of(std::vector<EntrySpec> entries) {
  weight::WeightMap map;
  for (EntrySpec& e : entries) map.push_back(e.first, e.last, std::move(e.tokens));
  return map;
}

inline weight::Weight weight_of(std::vector<EntrySpec> entries) {
  return weight::Weight::intern(map_of(std::move(entries)));
}

inline weight::Weight uninterned_weight_of(std::vector<EntrySpec> entries) {
  return weight::Weight::new_uninterned(map_of(std::move(entries)));
}

// ---------------------------------------------------------------------------
// Saved bytes.

// A format tag followed by the given bytes, e.g. pool_bytes("WPL3", {0x00, 0x00}).
inline std::vector<std::uint8_t> pool_bytes(std::string_view tag, std::initializer_list<int> rest) {
  std::vector<std::uint8_t> out(tag.begin(), tag.end());
  for (const int b : rest) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace quorvel::test_support
