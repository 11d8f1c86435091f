// The sub-DFA of a tokenizer's base automaton over a subset of its states,
// renumbered so that the chosen start state is state 0 and regrouped over
// the terminals the start can still reach.
#include <algorithm>

#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

// The set's groups as local indices; none when a group is not local.
std::optional<BitSet> localize(const BitSet& groups, std::span<const uint32_t> local_of,
                               uint32_t local_count) {
  BitSet out(local_count);
  for (uint64_t g : groups) {
    if (g >= local_of.size() || local_of[g] == kNoState) return std::nullopt;
    out.insert(local_of[g]);
  }
  return out;
}

}  // namespace

std::optional<SubsetDfa> extract_base_state_subset_dfa(const Tokenizer& tokenizer,
                                                       uint32_t start,
                                                       std::vector<uint32_t> states) {
  const LexerDfa& base = tokenizer.dfa;
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  auto start_at = std::lower_bound(states.begin(), states.end(), start);
  if (start_at == states.end() || *start_at != start) return std::nullopt;
  if (states.back() >= base.num_states()) return std::nullopt;
  std::iter_swap(states.begin(), start_at);

  // Local groups: the start's future groups, ascending.
  SubsetDfa out;
  std::vector<uint32_t> local_of;
  for (uint64_t g : base.state(start).possible_future_group_ids) {
    if (g >= tokenizer.num_terminals) return std::nullopt;
    if (local_of.size() <= g) local_of.resize(g + 1, kNoState);
    local_of[g] = static_cast<uint32_t>(out.local_groups.size());
    out.local_groups.push_back(static_cast<uint32_t>(g));
  }
  const uint32_t local_count = static_cast<uint32_t>(out.local_groups.size());

  std::vector<uint32_t> new_id(base.num_states(), kNoState);
  for (uint32_t i = 0; i < states.size(); ++i) new_id[states[i]] = i;

  LexerDfa dfa(static_cast<uint32_t>(states.size()));
  dfa.set_num_groups(local_count);
  for (uint32_t l = 0; l < local_count; ++l) {
    const uint32_t terminal = out.local_groups[l];
    if (terminal < base.num_groups()) dfa.set_group_u8set(l, base.group_id_to_u8set()[terminal]);
  }
  for (uint32_t i = 0; i < states.size(); ++i) {
    const LexerDfaState& src = base.state(states[i]);
    std::vector<LexerTransition> row;
    row.reserve(src.transitions.size());
    for (const LexerTransition& t : src.transitions) {
      if (t.target >= new_id.size() || new_id[t.target] == kNoState) return std::nullopt;
      row.push_back({t.byte, new_id[t.target]});
    }
    dfa.set_transitions(i, std::move(row));
    for (uint32_t e : src.epsilons) {
      if (e >= new_id.size() || new_id[e] == kNoState) return std::nullopt;
      dfa.add_epsilon(i, new_id[e]);
    }
    std::optional<BitSet> fin = localize(src.finalizers, local_of, local_count);
    std::optional<BitSet> fut = localize(src.possible_future_group_ids, local_of, local_count);
    if (!fin || !fut) return std::nullopt;
    dfa.set_state_groups(i, std::move(*fin), std::move(*fut));
  }
  out.states = std::move(states);
  out.dfa = std::move(dfa);
  return out;
}

std::optional<SubsetDfa> extract_single_group_subset_job(const Tokenizer& tokenizer,
                                                         uint32_t start,
                                                         std::span<const uint32_t> states,
                                                         uint64_t& failures) {
  if (start >= tokenizer.dfa.num_states()) return std::nullopt;
  if (tokenizer.dfa.state(start).possible_future_group_ids.count_ones() != 1) return std::nullopt;
  std::optional<SubsetDfa> out =
      extract_base_state_subset_dfa(tokenizer, start, std::vector<uint32_t>(states.begin(), states.end()));
  if (!out) ++failures;
  return out;
}

}  // namespace quorvel::lexer
