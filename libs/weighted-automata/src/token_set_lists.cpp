// Token-set range lists: interning, ordering and permutation.
#include "quorvel/weighted_automata/token_set_lists.hpp"

#include <algorithm>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::weighted_automata {

std::vector<TokenSetEntry> intern_token_set_entries(std::vector<TokenRangeEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TokenRangeEntry& a, const TokenRangeEntry& b) { return a.key < b.key; });
  std::vector<TokenSetEntry> out;
  out.reserve(entries.size());
  for (TokenRangeEntry& entry : entries) {
    weight::RangeSet set = weight::RangeSet::from_ranges(entry.ranges);
    out.push_back(TokenSetEntry{entry.key, entry.value, weight::TokenSet::intern(std::move(set))});
  }
  return out;
}

std::strong_ordering token_set_range_order(std::span<const weight::TokenRange> a,
                                           std::span<const weight::TokenRange> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = a[i].first <=> b[i].first; c != 0) return c;
    if (const auto c = a[i].last <=> b[i].last; c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::vector<std::vector<weight::TokenRange>> apply_token_set_permutation(
    std::vector<std::vector<weight::TokenRange>> lists, std::span<const std::uint32_t> permutation) {
  std::vector<bool> taken(lists.size(), false);
  std::vector<std::vector<weight::TokenRange>> out;
  out.reserve(permutation.size());
  for (const std::uint32_t position : permutation) {
    if (position >= lists.size()) [[unlikely]] {
      base::fatal("token-set permutation position out of range");
    }
    if (taken[position]) [[unlikely]] base::fatal("token-set permutation contains each index once");
    taken[position] = true;
    out.push_back(std::move(lists[position]));
  }
  return out;
}

}  // namespace quorvel::weighted_automata
