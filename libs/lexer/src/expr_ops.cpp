// Expression prefix, length and concatenation operations; see expr_ops.hpp.
#include "quorvel/lexer/expr_ops.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/expr_shape.hpp"

namespace quorvel::lexer {

std::optional<Expr> split_literal_prefix(const Expr& e, std::vector<PrefixItem>& prefix) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kU8Seq:
      for (uint8_t b : f.as<Expr::U8Seq>()->bytes) prefix.emplace_back(b);
      return std::nullopt;
    case ExprKind::kU8Class:
      prefix.emplace_back(f.as<Expr::U8Class>()->set);
      return std::nullopt;
    case ExprKind::kSeq: {
      const auto& items = f.as<Expr::Seq>()->items;
      for (size_t i = 0; i < items.size(); ++i) {
        std::optional<Expr> rest = split_literal_prefix(items[i], prefix);
        if (!rest) continue;
        if (i + 1 == items.size()) return rest;
        std::vector<Expr> out;
        out.reserve(items.size() - i);
        out.push_back(std::move(*rest));
        for (size_t j = i + 1; j < items.size(); ++j) out.push_back(items[j].clone());
        return Expr::raw_seq(std::move(out));
      }
      return std::nullopt;
    }
    default:
      return f.clone();
  }
}

std::optional<std::vector<uint8_t>> concat_literal_exprs(std::span<const Expr> exprs) {
  std::vector<uint8_t> out;
  for (const Expr& e : exprs) {
    const Expr& f = follow_shared(e);
    if (const auto* seq = f.as<Expr::U8Seq>()) {
      out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
    } else if (f.kind() != ExprKind::kEpsilon) {
      return std::nullopt;
    }
  }
  return out;
}

std::pair<bool, uint32_t> longest_match_length(const LexerDfa& dfa, uint32_t state,
                                               LongestMatchMemo& memo) {
  using Status = LongestMatchMemo::Status;
  if (state >= dfa.num_states() || state >= memo.status.size())
    base::fatal("longest match state is out of range");
  if (memo.status[state] == Status::kInProgress) return {false, 0};
  if (memo.status[state] == Status::kDone) return memo.result[state];
  const LexerDfaState& s = dfa.state(state);
  const bool is_final = s.finalizers.contains(0);
  auto live = [&](uint32_t t) {
    const LexerDfaState& st = dfa.state(t);
    return st.finalizers.contains(0) || st.possible_future_group_ids.contains(0);
  };
  if (!is_final && !live(state)) {
    memo.status[state] = Status::kDone;
    memo.result[state] = {false, 0};
    return {false, 0};
  }
  memo.status[state] = Status::kInProgress;
  bool any = false;
  uint32_t best = 0;
  for (const LexerTransition& t : s.transitions) {
    if (t.target >= dfa.num_states()) base::fatal("longest match state is out of range");
    if (!live(t.target)) continue;
    const auto [ok, len] = longest_match_length(dfa, t.target, memo);
    if (!ok || len == std::numeric_limits<uint32_t>::max()) return {false, 0};
    any = true;
    best = std::max(best, len + 1);
  }
  if (!is_final && !any) return {false, 0};
  memo.status[state] = Status::kDone;
  memo.result[state] = {true, best};
  return {true, best};
}

}  // namespace quorvel::lexer
