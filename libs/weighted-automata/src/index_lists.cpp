// Index lists: set-flag positions.
#include "quorvel/weighted_automata/index_lists.hpp"

#include <limits>

namespace quorvel::weighted_automata {

std::vector<std::uint32_t> set_flag_indexes(std::vector<std::uint8_t> flags,
                                            std::uint64_t first_index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> out;
  if (first_index > kMax) return out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // first_index and i are both far below 2^63, so the sum cannot wrap.
    const std::uint64_t index = first_index + i;
    if (index > kMax) break;  // indexes only grow from here
    if (flags[i] != 0) out.push_back(static_cast<std::uint32_t>(index));
  }
  return out;
}

}  // namespace quorvel::weighted_automata
