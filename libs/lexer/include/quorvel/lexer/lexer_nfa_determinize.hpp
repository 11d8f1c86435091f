// Lexer NFA determinization: the subset construction that turns a LexerNfa
// into a LexerDfa accepting the same inputs with the same groups, and
// class_alphabet_minimize, which determinizes over byte classes, minimizes
// while the alphabet is still the (usually far smaller) set of classes, and
// only then expands class labels back into byte transitions.
//
// Refinements over a textbook subset construction:
//   - one expansion per byte class, not per byte (byte_classes.hpp);
//   - subsets hold only important NFA states, as compressed word lists built
//     from closures precomputed once per NFA (nfa_state_sets.hpp);
//   - group sets come from per-NFA-state future sets, with a bit-mask form
//     when there is a single group;
//   - an NFA that is already deterministic (no epsilon edge, pairwise
//     disjoint labels within every state) is converted state for state.
//
// Numbering is deterministic: 0 is the start subset; a new subset takes the
// next id when first found; subsets found while expanding one state are
// numbered in the order their classes were first used; the worklist is a
// stack, so the state expanded next is the newest still waiting.
//
// Subset construction can grow exponentially in the NFA size, and NFAs come
// from user grammars, so the general path stops with a Compilation error
// once the DFA would exceed a state budget (QUORVEL_LEXER_DETERMINIZE_MAX_STATES,
// default 2^22, far above real grammars). The direct path builds exactly one
// DFA state per NFA state and is not budgeted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/nfa_state_sets.hpp"

namespace quorvel::lexer {

// Result of determinize_lexer_nfa. On the general path transitions carry
// class ids in the byte slot (rows sorted by class) and `class_members`
// lists each class's bytes; on the direct path transitions are real bytes
// and `class_members` is absent. Future sets are in inclusive form.
struct DeterminizedNfa {
  LexerDfa dfa;
  std::optional<std::vector<std::vector<uint8_t>>> class_members;
};

// The default budget and the switch-table reading of it (read every call).
inline constexpr uint64_t kDefaultLexerDeterminizeMaxStates = uint64_t{1} << 22;
uint64_t lexer_determinize_max_states();

// Determinizes under the switch's budget.
base::Result<DeterminizedNfa> determinize_lexer_nfa(const LexerNfa& nfa);
// The same under an explicit budget of DFA states (general path only).
base::Result<DeterminizedNfa> determinize_lexer_nfa_with_budget(const LexerNfa& nfa,
                                                                uint64_t max_states);

// Minimal byte-labelled DFA with strict future-group sets.
base::Result<LexerDfa> class_alphabet_minimize(const LexerNfa& nfa);
base::Result<LexerDfa> class_alphabet_minimize_with_budget(const LexerNfa& nfa,
                                                           uint64_t max_states);

// (finalizers, futures) of a subset, both of domain num_groups. With one
// group both masks (dense bit arrays over NFA states: states with a group,
// states whose future holds group 0) must be given; otherwise they are
// ignored and the members' groups and future sets are united.
std::pair<base::BitSet, base::BitSet> subset_group_sets(
    std::span<const StateSetEntry> subset, std::span<const LexerNfaState> states,
    uint32_t num_groups, std::span<const base::BitSet> nfa_futures,
    const std::vector<uint64_t>* single_finalizer_mask,
    const std::vector<uint64_t>* single_future_mask);

}  // namespace quorvel::lexer
