// CompactDfaRows: the flat row form of a one-group lexer DFA that
// master-slice artifacts store for an oracle's pattern and body.

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "quorvel/lexer/residual_master_slice.hpp"

namespace quorvel::lexer {

std::optional<CompactDfaRows> CompactDfaRows::from_lexer_dfa(const LexerDfa& dfa) {
  // u16 targets: 65,535 is the largest state id a row can name.
  constexpr uint64_t kMaxStates = 65536;
  if (dfa.has_epsilons() || dfa.num_states() >= kMaxStates) return std::nullopt;
  const uint64_t n = dfa.num_states();
  CompactDfaRows rows;
  rows.state_count = n;
  rows.row_offsets.reserve(n + 1);
  rows.accepting_words.assign((n + 63) / 64, 0);
  rows.live_words.assign((n + 63) / 64, 0);
  uint64_t running = 0;
  for (uint64_t s = 0; s < n; ++s) {
    if (running > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    rows.row_offsets.push_back(static_cast<uint32_t>(running));
    const LexerDfaState& state = dfa.states()[s];
    const uint64_t bit = uint64_t{1} << (s % 64);
    if (!state.finalizers.is_empty()) rows.accepting_words[s / 64] |= bit;
    if (!state.possible_future_group_ids.is_empty()) rows.live_words[s / 64] |= bit;
    for (const LexerTransition& t : state.transitions) {
      if (t.target > std::numeric_limits<uint16_t>::max()) return std::nullopt;
      rows.labels.push_back(t.byte);
      rows.targets.push_back(static_cast<uint16_t>(t.target));
    }
    running += state.transitions.size();
  }
  if (running > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  rows.row_offsets.push_back(static_cast<uint32_t>(running));
  for (const U8Set& group : dfa.group_id_to_u8set()) rows.group_bytes.union_with(group);
  return rows;
}

std::optional<LexerDfa> CompactDfaRows::into_lexer_dfa(CompactDfaRows rows) {
  // The state count travels as u64; anything that does not fit the row
  // builder's u32 argument is malformed anyway (the builder caps it lower).
  if (rows.state_count > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return LexerDfa::from_u16_rows(static_cast<uint32_t>(rows.state_count), rows.row_offsets,
                                 rows.labels, rows.targets, rows.accepting_words,
                                 rows.live_words, rows.group_bytes);
}

}  // namespace quorvel::lexer
