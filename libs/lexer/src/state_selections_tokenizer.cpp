// Selections over tokenizer states. Each reads the tokenizer through its
// per-state queries, so every representation (plain rows, packed rows,
// compressed segments) answers the same way.
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/state_selections.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

std::vector<LexerTransition> translate_state_transitions(const Tokenizer& tokenizer,
                                                         uint32_t state,
                                                         std::span<const uint32_t> state_map) {
  std::vector<LexerTransition> out;
  TokenizerTransitions moves = tokenizer.transitions(state);
  for (LexerTransition t : moves) {
    if (t.target >= state_map.size()) base::fatal("state id out of range of the state map");
    out.push_back({t.byte, state_map[t.target]});
  }
  return out;
}

std::vector<uint32_t> bare_future_states(const Tokenizer& tokenizer,
                                         std::span<const uint32_t> states,
                                         const base::BitSet& reference) {
  std::vector<uint32_t> out;
  for (uint32_t s : states) {
    if (s == 0 || tokenizer.has_epsilon_targets(s)) continue;
    TokenizerTransitions moves = tokenizer.transitions(s);
    if (moves.next().has_value()) continue;
    if (!tokenizer.finalizers(s).is_empty()) continue;
    if (tokenizer.future_groups(s) != reference) continue;
    out.push_back(s);
  }
  return out;
}

std::vector<uint32_t> states_live_for_group(const Tokenizer& tokenizer,
                                            std::span<const uint32_t> states, uint32_t g) {
  std::vector<uint32_t> out;
  for (uint32_t s : states) {
    if (tokenizer.finalizers(s).contains(g) || tokenizer.future_groups(s).contains(g)) {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace quorvel::lexer
