// The literal trie shared by the direct builders: strings inserted in order,
// nodes numbered in creation order from the root 0, children kept sorted by
// byte so that each node's transition row comes out sorted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

struct LiteralTrieNode {
  std::vector<std::pair<uint8_t, uint32_t>> children;  // sorted by byte
  bool terminal = false;
};

// The trie of `strings` (duplicates and prefixes need no special handling).
inline std::vector<LiteralTrieNode> build_literal_trie(
    std::span<const std::vector<uint8_t>> strings) {
  std::vector<LiteralTrieNode> nodes(1);
  for (const std::vector<uint8_t>& s : strings) {
    uint32_t cur = 0;
    for (uint8_t b : s) {
      auto& ch = nodes[cur].children;
      auto it = std::lower_bound(ch.begin(), ch.end(), b,
                                 [](const auto& c, uint8_t x) { return c.first < x; });
      if (it != ch.end() && it->first == b) {
        cur = it->second;
      } else {
        const uint32_t fresh = static_cast<uint32_t>(nodes.size());
        ch.insert(it, {b, fresh});
        nodes.emplace_back();
        cur = fresh;
      }
    }
    nodes[cur].terminal = true;
  }
  return nodes;
}

// One state per trie node, one group spanning `alphabet`, terminal nodes
// accepting group 0 (finalizer and future); other future sets left empty.
inline LexerDfa literal_trie_dfa(const std::vector<LiteralTrieNode>& nodes,
                                 const base::U8Set& alphabet) {
  LexerDfa dfa(static_cast<uint32_t>(nodes.size()));
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, alphabet);
  for (uint32_t n = 0; n < nodes.size(); ++n) {
    std::vector<LexerTransition> row;
    row.reserve(nodes[n].children.size());
    for (const auto& [b, child] : nodes[n].children) row.push_back({b, child});
    dfa.set_transitions(n, std::move(row));
    if (nodes[n].terminal) make_single_group_final(dfa, n);
  }
  return dfa;
}

}  // namespace quorvel::lexer
