// Per-state summaries over lexer DFA and NFA states, and relation rows. The
// selections over tokenizer states live in state_selections_tokenizer.cpp.
#include "quorvel/lexer/state_selections.hpp"

#include <algorithm>

#include "quorvel/base/fatal_error.hpp"
#include "small_sort_internal.hpp"

namespace quorvel::lexer {
namespace {

// Sorts ascending and drops repeats.
void sort_unique(std::vector<uint64_t>& v) {
  sort_small(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

base::BitSet relation_row(const StateRelation& relation, uint64_t i) {
  std::optional<base::BitSet> row = relation.row(i);
  if (!row) base::fatal("valid relation row");
  return std::move(*row);
}

}  // namespace

std::vector<uint8_t> states_with_marked_successor(std::span<const LexerDfaState> states,
                                                  std::span<const uint8_t> marks) {
  std::vector<uint8_t> out(states.size(), 0);
  for (size_t i = 0; i < states.size(); ++i) {
    for (const LexerTransition& t : states[i].transitions) {
      if (t.target >= marks.size()) base::fatal("transition target out of range of the marks");
      if (marks[t.target] == 1) {
        out[i] = 1;
        break;
      }
    }
  }
  return out;
}

std::vector<uint8_t> group_zero_flags(const LexerDfa& dfa, uint32_t first, uint32_t end) {
  if (first > end || end > dfa.num_states()) base::fatal("state range out of range of the DFA");
  std::vector<uint8_t> out;
  out.reserve(end - first);
  for (uint32_t i = first; i < end; ++i) {
    const BitSet& f = dfa.states()[i].finalizers;
    out.push_back(f.len() != 0 && (f.words()[0] & 1) != 0 ? 1 : 0);
  }
  return out;
}

std::vector<std::vector<uint64_t>> successor_lists(std::span<const LexerDfaState> states) {
  std::vector<std::vector<uint64_t>> out(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    std::vector<uint64_t>& v = out[i];
    v.reserve(states[i].transitions.size());
    for (const LexerTransition& t : states[i].transitions) v.push_back(t.target);
    sort_unique(v);
  }
  return out;
}

std::vector<std::vector<uint64_t>> nfa_successor_lists(std::span<const LexerNfaState> states) {
  std::vector<std::vector<uint64_t>> out(states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    std::vector<uint64_t>& v = out[i];
    v.reserve(states[i].epsilons.size() + states[i].transitions.size());
    for (uint32_t e : states[i].epsilons) v.push_back(e);
    for (const LexerNfaTransition& t : states[i].transitions) v.push_back(t.target);
    sort_unique(v);
  }
  return out;
}

std::vector<base::BitSet> compose_relation_rows(const StateRelation& first,
                                                const StateRelation& second, uint64_t first_row,
                                                uint64_t end_row) {
  std::vector<base::BitSet> out;
  if (end_row > first_row) out.reserve(end_row - first_row);
  for (uint64_t i = first_row; i < end_row; ++i) {
    out.push_back(second.image(relation_row(first, i)));
  }
  return out;
}

std::vector<base::BitSet> union_relation_rows(const StateRelation& a, const StateRelation& b,
                                              uint64_t first_row, uint64_t end_row) {
  std::vector<base::BitSet> out;
  if (end_row > first_row) out.reserve(end_row - first_row);
  for (uint64_t i = first_row; i < end_row; ++i) {
    base::BitSet row = relation_row(a, i);
    row.union_with(relation_row(b, i));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorvel::lexer
