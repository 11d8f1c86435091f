// Homomorphism search: one breadth-first walk over the pairs the map
// creates. Each full state enters the queue at most once (when its image is
// first fixed), so the cost is O(full states × 256) byte lookups.
#include "quorvel/lexer/dfa_homomorphism_map.hpp"

#include <deque>
#include <utility>

namespace quorvel::lexer {

std::optional<std::vector<uint32_t>> dfa_homomorphism_map(const LexerDfa& full,
                                                          const LexerDfa& synthesized) {
  if (full.num_groups() != synthesized.num_groups()) return std::nullopt;
  if (full.num_states() == 0 || synthesized.num_states() == 0) return std::nullopt;
  constexpr uint32_t kUnmapped = UINT32_MAX;
  std::vector<uint32_t> map(full.num_states(), kUnmapped);
  map[0] = 0;
  std::deque<std::pair<uint32_t, uint32_t>> queue{{0, 0}};
  while (!queue.empty()) {
    const auto [f, s] = queue.front();
    queue.pop_front();
    const LexerDfaState& fs = full.state(f);
    const LexerDfaState& ss = synthesized.state(s);
    if (fs.finalizers != ss.finalizers ||
        fs.possible_future_group_ids != ss.possible_future_group_ids) {
      return std::nullopt;
    }
    // Both rows are sorted by byte, so walking them side by side visits the
    // bytes in ascending order exactly as a per-byte lookup would.
    const auto& fr = fs.transitions;
    const auto& sr = ss.transitions;
    if (fr.size() != sr.size()) return std::nullopt;
    for (size_t i = 0; i < fr.size(); ++i) {
      if (fr[i].byte != sr[i].byte) return std::nullopt;
      const uint32_t tf = fr[i].target;
      const uint32_t ts = sr[i].target;
      if (tf >= map.size() || ts >= synthesized.num_states()) return std::nullopt;
      if (map[tf] == kUnmapped) {
        map[tf] = ts;
        queue.emplace_back(tf, ts);
      } else if (map[tf] != ts) {
        return std::nullopt;
      }
    }
  }
  for (uint32_t m : map)
    if (m == kUnmapped) return std::nullopt;
  return map;
}

}  // namespace quorvel::lexer
