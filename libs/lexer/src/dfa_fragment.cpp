// DFA fragment embedding; see dfa_fragment.hpp.
#include "quorvel/lexer/dfa_fragment.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

void append_dfa_fragment(const LexerDfa& dfa, std::vector<LexerNfaState>& states, uint32_t entry,
                         uint32_t exit) {
  const auto dfa_states = dfa.states();
  const uint64_t d = dfa_states.size();
  if (d == 0) base::fatal("DFA fragment needs a DFA with a start state");
  const uint64_t base_id = states.size();
  if (base_id + d > std::numeric_limits<uint32_t>::max()) {
    base::fatal("lexer NFA state ID overflow");
  }
  const auto base = static_cast<uint32_t>(base_id);
  const bool entry_exists = entry < base_id;  // checked before the NFA grows
  states.resize(base_id + d);
  if (entry_exists) states[entry].epsilons.push_back(base);
  for (uint32_t i = 0; i < d; ++i) {
    const LexerDfaState& src = dfa_states[i];
    LexerNfaState& dst = states[base + i];
    dst.transitions.reserve(src.transitions.size());
    for (const LexerTransition& t : src.transitions) {
      if (t.target >= d) base::fatal("DFA fragment transition target out of range");
      U8Set label;
      label.insert(t.byte);
      dst.transitions.push_back({label, base + t.target});
    }
    // A DFA may carry epsilon edges (hub states, product automata); they are
    // part of its language, so they are copied like the byte moves.
    dst.epsilons.reserve(src.epsilons.size() + 1);
    for (uint32_t v : src.epsilons) {
      if (v >= d) base::fatal("DFA fragment epsilon target out of range");
      dst.epsilons.push_back(base + v);
    }
    if (!src.finalizers.is_empty()) dst.epsilons.push_back(exit);
  }
}

}  // namespace quorvel::lexer
