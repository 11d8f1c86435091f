// Traced compile of  literal prefix · body{0,max} · suffix : the counter
// product of body and suffix (build_zero_min_repeat_suffix_product in trace
// mode, so it keeps one RepeatCounterState per state and is not
// minimized), behind a chain of prefix states.
#include <utility>

#include "quorvel/lexer/bounded_repeat_suffix.hpp"
#include "quorvel/lexer/dominance_state_map.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "lazy_repeat_product_internal.hpp"

namespace quorvel::lexer {

namespace {

// The prefix bytes as a chain of states in front of `dfa`: prefix state i
// moves on prefix[i] to state i + 1 and has group 0 as a future; the given
// DFA's states follow, shifted by the prefix length, groups kept.
LexerDfa prepend_literal_prefix(std::span<const uint8_t> prefix, LexerDfa dfa) {
  if (prefix.empty()) return dfa;
  const auto p = static_cast<uint32_t>(prefix.size());
  const uint32_t groups = dfa.num_groups();
  std::vector<LexerDfaState> states;
  states.reserve(p + dfa.num_states());
  for (uint32_t i = 0; i < p; ++i) {
    LexerDfaState st;
    st.transitions.push_back({prefix[i], i + 1});
    st.finalizers = BitSet(groups);
    st.possible_future_group_ids = BitSet(groups);
    if (groups > 0) st.possible_future_group_ids.insert(0);
    states.push_back(std::move(st));
  }
  for (const LexerDfaState& src : dfa.states()) {
    LexerDfaState st = src.clone();
    for (LexerTransition& t : st.transitions) t.target += p;
    for (uint32_t& e : st.epsilons) e += p;
    states.push_back(std::move(st));
  }
  return LexerDfa::from_states(std::move(states), std::vector<U8Set>(groups));
}

}  // namespace

base::Result<std::shared_ptr<const ZeroMinRepeatTrace>> trace_zero_min_repeat(const Expr& e) {
  using Out = std::shared_ptr<const ZeroMinRepeatTrace>;
  std::optional<lazy_internal::ZeroMinRepeatSite> site =
      QUORVEL_TRY(lazy_internal::find_zero_min_repeat_site(e, [](uint64_t max) {
        return max == 0 ? lazy_internal::RepeatBoundVerdict::kSkip
                        : lazy_internal::RepeatBoundVerdict::kTry;
      }));
  if (!site) return Out();
  auto product = build_zero_min_repeat_suffix_product(site->body, site->suffix, site->max, true);
  if (!product) return Out();
  LexerDfa dfa = prepend_literal_prefix(site->prefix, std::move(product->dfa));
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, expr_alphabet(e));
  auto trace = std::make_shared<ZeroMinRepeatTrace>();
  trace->body_dfa = std::make_shared<const LexerDfa>(std::move(site->body));
  trace->suffix_dfa = std::make_shared<const LexerDfa>(std::move(site->suffix));
  trace->states = std::move(product->states);
  trace->state_index = std::move(product->state_index);
  trace->dfa = std::make_shared<const LexerDfa>(std::move(dfa));
  trace->prefix_len = site->prefix.size();
  trace->repeat_max = site->max;
  return Out(std::move(trace));
}

}  // namespace quorvel::lexer
