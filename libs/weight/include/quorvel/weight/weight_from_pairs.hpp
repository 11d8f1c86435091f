// Weights from (TSID, token set) pairs: code that computes one token set per
// tokenizer-state class (artifact readers, the vocabulary-partition compile,
// the boundary weight codec, the acyclic minimization, the point aggregation
// of determinization) turns its result into a weight here.
//
// Each pair names one TSID. Pairs with an empty token set are dropped; the
// others are pushed into a WeightBuilder in input order, so a run of adjacent
// TSIDs with one token set becomes one entry at the cost of one map
// insertion. Token sets given as ranges or ids are interned first.
//
//   std::vector<TsidTokenSet> pairs = {{3, a}, {4, a}, {7, b}};
//   Weight w = weight_from_tsid_token_sets(std::move(pairs));  // [3-4 -> a, 7 -> b]
//
// The plain forms REQUIRE strictly ascending TSIDs (among the pairs with
// non-empty sets); a TSID at or below an earlier one breaks the builder's
// order and is fatal. The merging forms first unite each run of consecutive
// pairs with the same TSID (left to right, empty sets skipped), so they
// REQUIRE ascending TSIDs with repeats only inside such runs. Callers that
// read pairs from untrusted bytes check the order before calling.
//
// None of these reports an error; each returns a new reference (EMPTY when no
// pair carries a token). Inputs passed by rvalue are consumed and freed.
// Thread-safety: as weight_union.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_builder.hpp"

namespace quorvel::weight {

// One TSID and its token set.
using TsidTokenSet = std::pair<std::uint32_t, TokenSet>;
// One TSID and its tokens as inclusive ranges, in any order, overlapping or
// touching allowed; ranges with first > last hold no token.
using TsidTokenRanges = std::pair<std::uint32_t, std::vector<TokenRange>>;

// Owned (TSID, TokenSet) pairs, consumed. The sets are used as they are
// (interned or not).
[[nodiscard]] Weight weight_from_tsid_token_sets(std::vector<TsidTokenSet>&& pairs);

// Owned (TSID, token ranges) records, consumed: each non-empty range list
// becomes an interned token set; empty lists are freed.
[[nodiscard]] Weight weight_from_tsid_token_sets(std::vector<TsidTokenRanges>&& pairs);

// At most one (TSID, token ranges) record, consumed.
[[nodiscard]] Weight weight_from_tsid_token_sets(std::optional<TsidTokenRanges>&& pair);

// An ordered map from TSID to token ids (any order, repeats allowed),
// consumed in key order: each id list becomes an interned token set; empty
// lists are freed. Key order makes the TSIDs ascending by construction.
[[nodiscard]] Weight weight_from_tsid_token_sets(
    std::map<std::uint32_t, std::vector<std::uint32_t>>&& ids_by_tsid);

// Merging form over owned (TSID, TokenSet) pairs, consumed.
[[nodiscard]] Weight weight_from_tsid_token_sets_merging(std::vector<TsidTokenSet>&& pairs);

// The merging step shared by the merging forms: feed pairs in order with
// add(), then finish(). A run of consecutive adds with one TSID is united
// (token_set_union, left to right, empty sets skipped) before it reaches the
// builder. Not thread-safe; a plain value used by one call.
class MergingTsidWeightBuilder {
 public:
  // Shares `tokens` (one more reference) or takes it over.
  void add(std::uint32_t tsid, const TokenSet& tokens);
  void add(std::uint32_t tsid, TokenSet&& tokens);
  [[nodiscard]] Weight finish() &&;

 private:
  void close_run();

  WeightBuilder builder_;
  bool has_run_ = false;
  std::uint32_t run_tsid_ = 0;
  TokenSet run_tokens_;  // empty while the run has seen only empty sets
};

// Merging form over borrowed records that hold a TSID and a token set, the
// sets shared (each pushed set gains a reference): `tsid_of(record)` gives
// the TSID and `tokens_of(record)` a `const TokenSet&`.
template <std::ranges::input_range R, typename TsidOf, typename TokensOf>
[[nodiscard]] Weight weight_from_tsid_token_sets_merging(const R& records, TsidOf tsid_of,
                                                         TokensOf tokens_of) {
  MergingTsidWeightBuilder builder;
  for (const auto& record : records) {
    const TokenSet& tokens = tokens_of(record);
    builder.add(static_cast<std::uint32_t>(tsid_of(record)), tokens);
  }
  return std::move(builder).finish();
}

}  // namespace quorvel::weight
