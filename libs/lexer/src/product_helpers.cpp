// Product construction helpers that need no product operand: bounded repeat
// unrolling, repeat counter normalization, byte-set sequences of
// expressions, group sets over compiled components and the token walk.
#include "quorvel/lexer/product_helpers.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/product_component.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint32_t kInactive = std::numeric_limits<uint32_t>::max();

}  // namespace

std::pair<BitSet, BitSet> product_state_groups(std::span<const CompiledComponent> components,
                                               std::span<const uint64_t> group_offsets,
                                               const ComponentTuple& tuple, uint64_t num_groups) {
  std::vector<const LexerDfa*> dfas;
  dfas.reserve(components.size());
  for (const CompiledComponent& c : components) dfas.push_back(&c.dfa);
  return product_member_group_sets(dfas, group_offsets, tuple.span(), num_groups);
}

std::optional<LexerDfa> expand_bounded_repeat(const LexerDfa& body, uint64_t min, uint64_t max) {
  if (max < min || max == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  const uint64_t n = body.num_states();
  uint64_t total = 0;
  if (__builtin_mul_overflow(max + 1, n, &total) || total >= (uint64_t{1} << 32)) {
    return std::nullopt;
  }
  const std::vector<bool> coreachable = live_states(body);
  LexerDfa out(static_cast<uint32_t>(total));
  out.set_num_groups(1);
  if (body.num_groups() > 0) out.set_group_u8set(0, body.group_id_to_u8set()[0]);
  for (uint64_t e = 0; e <= max; ++e) {
    for (uint64_t p = 0; p < n; ++p) {
      const uint32_t id = static_cast<uint32_t>(e * n + p);
      BitSet fin(1), fut(1);
      if (e >= min && p == 0) fin.insert(0);
      if (e < max && coreachable[p]) fut.insert(0);
      out.set_state_groups(id, std::move(fin), std::move(fut));
      const LexerDfaState& bs = body.state(static_cast<uint32_t>(p));
      if (e >= max || !bs.finalizers.is_empty()) continue;
      std::vector<LexerTransition> row;
      row.reserve(bs.transitions.size());
      for (const LexerTransition& t : bs.transitions) {
        if (t.target >= n) fatal("bounded repeat body target out of range");
        const bool target_accepts = !body.state(t.target).finalizers.is_empty();
        const uint64_t target = target_accepts ? (e + 1) * n : e * n + t.target;
        row.push_back({t.byte, static_cast<uint32_t>(target)});
      }
      out.set_transitions(id, std::move(row));
    }
  }
  out.invalidate_caches();
  return out;
}

// The lazy repeat product closes its coordinates with the same rules (plus
// an epsilon closure of the suffix states, which changes nothing for the
// epsilon-free suffix automata used here); one implementation serves both.
void normalize_repeat_counter_state(std::vector<uint32_t>& counts,
                                    std::vector<uint32_t>& suffix_states, const LexerDfa& body,
                                    const LexerDfa& suffix, uint64_t repeat_max) {
  if (counts.size() != body.num_states()) fatal("repeat counter state out of range");
  for (uint32_t s : suffix_states) {
    if (s >= suffix.num_states()) fatal("repeat counter state out of range");
  }
  (void)close_zero_min_repeat_coordinate(counts, suffix_states, body, suffix, repeat_max);
}

bool expr_byte_class_sequence(const Expr& expr, std::vector<U8Set>& out) {
  const Expr* e = &expr;
  while (const auto* shared = e->as<Expr::Shared>()) e = shared->target.get();
  if (const auto* seq = e->as<Expr::U8Seq>()) {
    for (uint8_t b : seq->bytes) {
      U8Set one;
      one.insert(b);
      out.push_back(one);
    }
    return true;
  }
  if (const auto* cls = e->as<Expr::U8Class>()) {
    out.push_back(cls->set);
    return true;
  }
  if (e->as<Expr::Epsilon>() != nullptr) return true;
  if (const auto* items = e->as<Expr::Seq>()) {
    for (const Expr& item : items->items) {
      if (!expr_byte_class_sequence(item, out)) return false;
    }
    return true;
  }
  return false;
}

uint32_t max_token_crossing_weight(std::span<const WeightedRow> rows,
                                   std::span<const uint8_t> token, std::vector<int32_t>& cur,
                                   std::vector<int32_t>& next) {
  constexpr int32_t kUnreached = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (cur.size() < rows.size() || next.size() < rows.size()) {
    fatal("token walk state out of range");
  }
  std::fill(cur.begin(), cur.end(), kUnreached);
  int32_t best = 0;
  for (uint8_t b : token) {
    std::fill(next.begin(), next.end(), kUnreached);
    for (size_t i = 0; i < rows.size(); ++i) {
      const WeightedTransition& t = rows[i][b];
      if (t.target == kInactive) continue;
      if (t.target >= next.size()) fatal("token walk state out of range");
      int32_t f;
      if (cur[i] < 1) {
        f = t.weight;
      } else if (__builtin_add_overflow(cur[i], static_cast<int32_t>(t.weight), &f)) {
        f = kMax;
      }
      next[t.target] = std::max(next[t.target], f);
      best = std::max(best, f);
    }
    std::swap(cur, next);
  }
  return best < 0 ? 0 : static_cast<uint32_t>(best);
}

}  // namespace quorvel::lexer
