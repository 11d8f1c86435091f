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

namespace quorvel::lexer {

namespace {

const Expr& follow_shared(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* sh = cur->as<Expr::Shared>()) cur = sh->target.get();
  return *cur;
}

bool start_accepts(const LexerDfa& dfa) {
  return dfa.num_states() > 0 && dfa.state(0).finalizers.contains(0);
}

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
  const auto* seq = follow_shared(e).as<Expr::Seq>();
  if (seq == nullptr) return Out();
  std::vector<Expr> items;
  for (const Expr& child : seq->items) {
    if (const auto* inner = follow_shared(child).as<Expr::Seq>()) {
      items.insert(items.end(), inner->items.begin(), inner->items.end());
    } else {
      items.push_back(child);
    }
  }
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const auto* rep = follow_shared(items[i]).as<Expr::Repeat>();
    if (rep == nullptr || rep->min != 0 || !rep->max || *rep->max == 0) continue;
    std::vector<uint8_t> prefix;
    if (i > 0) {
      auto bytes = literal_bytes(std::span<const Expr>(items.data(), i));
      if (!bytes) return Out();
      prefix = std::move(*bytes);
    }
    Expr suffix_expr =
        i + 2 == items.size()
            ? items[i + 1]
            : Expr::raw_seq(std::vector<Expr>(items.begin() + static_cast<ptrdiff_t>(i) + 1,
                                              items.end()));
    LexerDfa body = QUORVEL_TRY(compile_expr_via_nfa(*rep->expr));
    LexerDfa suffix = QUORVEL_TRY(compile_expr_via_nfa(suffix_expr));
    if (body.num_states() < 1 || body.num_states() > 256 || start_accepts(body) ||
        suffix.num_states() < 1 || start_accepts(suffix)) {
      continue;
    }
    auto product = build_zero_min_repeat_suffix_product(body, suffix, *rep->max, true);
    if (!product) return Out();
    LexerDfa dfa = prepend_literal_prefix(prefix, std::move(product->dfa));
    dfa.set_num_groups(1);
    dfa.set_group_u8set(0, expr_alphabet(e));
    auto trace = std::make_shared<ZeroMinRepeatTrace>();
    trace->body_dfa = std::make_shared<const LexerDfa>(std::move(body));
    trace->suffix_dfa = std::make_shared<const LexerDfa>(std::move(suffix));
    trace->states = std::move(product->states);
    trace->state_index = std::move(product->state_index);
    trace->dfa = std::make_shared<const LexerDfa>(std::move(dfa));
    trace->prefix_len = prefix.size();
    trace->repeat_max = *rep->max;
    return Out(std::move(trace));
  }
  return Out();
}

}  // namespace quorvel::lexer
