// Weights from (TSID, token set) pairs: every form reduces its input to
// (TSID, interned or given token set) and pushes it into one WeightBuilder,
// whose pending entry absorbs runs of adjacent TSIDs with one set.
//
// The range and id forms own their lists, so they normalize them in place
// (sort, drop inverted ranges, merge overlapping and touching ones) and
// intern the normalized span directly: a set that is already interned costs
// no allocation at all.
#include "quorvel/weight/weight_from_pairs.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "quorvel/weight/weight_union.hpp"

namespace quorvel::weight {

namespace {

// Sorts `ranges`, drops those with first > last and merges overlapping and
// touching ones, in place; the result satisfies the RangeSet invariant.
void normalize_in_place(std::vector<TokenRange>& ranges) {
  std::erase_if(ranges, [](const TokenRange& r) { return r.first > r.last; });
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(), [](const TokenRange& x, const TokenRange& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  std::size_t out = 0;
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    TokenRange& cur = ranges[out];
    const TokenRange& next = ranges[k];
    if (cur.last == std::numeric_limits<std::uint32_t>::max() || next.first <= cur.last + 1) {
      cur.last = std::max(cur.last, next.last);
    } else {
      ranges[++out] = next;
    }
  }
  ranges.resize(out + 1);
}

void push_ranges(WeightBuilder& builder, std::uint32_t tsid, std::vector<TokenRange>& ranges) {
  normalize_in_place(ranges);
  if (ranges.empty()) return;
  builder.push_range(tsid, tsid, TokenSet::intern_ranges(ranges));
}

}  // namespace

Weight weight_from_tsid_token_sets(std::vector<TsidTokenSet>&& pairs) {
  std::vector<TsidTokenSet> owned = std::move(pairs);
  WeightBuilder builder;
  for (auto& [tsid, tokens] : owned) {
    if (tokens.is_empty()) continue;
    builder.push_range(tsid, tsid, std::move(tokens));
  }
  return std::move(builder).finish();
}

Weight weight_from_tsid_token_sets(std::vector<TsidTokenRanges>&& pairs) {
  std::vector<TsidTokenRanges> owned = std::move(pairs);
  WeightBuilder builder;
  for (auto& [tsid, ranges] : owned) push_ranges(builder, tsid, ranges);
  return std::move(builder).finish();
}

Weight weight_from_tsid_token_sets(std::optional<TsidTokenRanges>&& pair) {
  std::optional<TsidTokenRanges> owned = std::move(pair);
  if (!owned.has_value()) return Weight::empty();
  WeightBuilder builder;
  push_ranges(builder, owned->first, owned->second);
  return std::move(builder).finish();
}

Weight weight_from_tsid_token_sets(std::map<std::uint32_t, std::vector<std::uint32_t>>&& ids_by_tsid) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> owned = std::move(ids_by_tsid);
  WeightBuilder builder;
  std::vector<TokenRange> ranges;  // reused across entries
  for (auto& [tsid, ids] : owned) {
    if (ids.empty()) continue;
    std::sort(ids.begin(), ids.end());
    ranges.clear();
    for (const std::uint32_t id : ids) {
      if (!ranges.empty() && id <= ranges.back().last + std::uint64_t{1}) {
        ranges.back().last = std::max(ranges.back().last, id);
      } else {
        ranges.push_back({id, id});
      }
    }
    builder.push_range(tsid, tsid, TokenSet::intern_ranges(ranges));
  }
  return std::move(builder).finish();
}

Weight weight_from_tsid_token_sets_merging(std::vector<TsidTokenSet>&& pairs) {
  std::vector<TsidTokenSet> owned = std::move(pairs);
  MergingTsidWeightBuilder builder;
  for (auto& [tsid, tokens] : owned) builder.add(tsid, std::move(tokens));
  return std::move(builder).finish();
}

// ---------------------------------------------------------------------------
// MergingTsidWeightBuilder

void MergingTsidWeightBuilder::add(std::uint32_t tsid, const TokenSet& tokens) {
  add(tsid, TokenSet(tokens));
}

void MergingTsidWeightBuilder::add(std::uint32_t tsid, TokenSet&& tokens) {
  if (!has_run_ || tsid != run_tsid_) {
    close_run();
    has_run_ = true;
    run_tsid_ = tsid;
  }
  if (tokens.is_empty()) return;
  if (run_tokens_.is_empty()) {
    run_tokens_ = std::move(tokens);
  } else {
    run_tokens_ = token_set_union(run_tokens_, tokens);
  }
}

void MergingTsidWeightBuilder::close_run() {
  if (!has_run_) return;
  if (!run_tokens_.is_empty()) builder_.push_range(run_tsid_, run_tsid_, std::move(run_tokens_));
  run_tokens_ = TokenSet::empty();
  has_run_ = false;
}

Weight MergingTsidWeightBuilder::finish() && {
  close_run();
  return std::move(builder_).finish();
}

}  // namespace quorvel::weight
