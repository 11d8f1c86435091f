// Token-set range lists: interning per-key range lists into token sets, and
// the order and permutation in which the varint packed DWA writer lays its
// token sets out.
//
//   intern_token_set_entries     (key, value, ranges) in key order -> (key,
//                                value, interned TokenSet); turns per-label
//                                token ranges gathered by the minimizer into
//                                token sets;
//   token_set_range_order        a total order on range lists: range by range
//                                (start, then end, unsigned), a prefix first;
//                                the writer sorts its token sets by it so
//                                that similar sets sit together;
//   apply_token_set_permutation  reorders the lists by such a sort's result.
//
// Plain functions on the caller's thread; interning goes through the
// process-wide concurrent token-set table.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// A key (a label: ordered as a signed integer) with a u32 value and a list of
// inclusive token-id ranges in any order, possibly overlapping.
struct TokenRangeEntry {
  Label key;
  std::uint32_t value;
  std::vector<weight::TokenRange> ranges;
};

struct TokenSetEntry {
  Label key;
  std::uint32_t value;
  weight::TokenSet tokens;
};

// In ascending key order (entries are sorted by key first, stably), each
// entry's ranges sorted, merged and interned (TokenSet::intern); key and
// value kept. Ranges with first > last are ignored.
std::vector<TokenSetEntry> intern_token_set_entries(std::vector<TokenRangeEntry> entries);

// Compares two range lists range by range, each range by start then end
// (unsigned); when one list is a prefix of the other, the shorter comes
// first. [(0,5)] < [(0,5),(7,7)] and [(0,4),(9,9)] < [(0,5)].
std::strong_ordering token_set_range_order(std::span<const weight::TokenRange> a,
                                           std::span<const weight::TokenRange> b);

// The list whose i-th element is lists[permutation[i]] (moved out of
// `lists`). Fatal: "token-set permutation position out of range" for a
// position past the list, "token-set permutation contains each index once"
// for a position named twice.
std::vector<std::vector<weight::TokenRange>> apply_token_set_permutation(
    std::vector<std::vector<weight::TokenRange>> lists, std::span<const std::uint32_t> permutation);

}  // namespace quorvel::weighted_automata
