// Bounded repeats followed by a suffix, built directly; see
// bounded_repeat_suffix.hpp.
//
// The explicit product follows a single body thread: it continues the body on
// a byte only when neither the suffix nor a new iteration could start on that
// byte from the same point, and starts a new iteration or the suffix only
// from an accepting body state whose thread ends on that byte. Whenever two
// threads would have to be tracked (continue the body vs. start the suffix or
// a new iteration; two different suffix positions) it gives up rather than
// guess, and the general sequence build takes over.
//
// The counter product instead keeps, per body state, only the least number of
// completed iterations of any run standing there: a run with fewer completed
// iterations can do everything one with more can (its remaining budget is
// larger and the minimum is 0), so the others are redundant. Its size then
// depends on how many distinct counters are live, not on max.
#include "quorvel/lexer/bounded_repeat_suffix.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/product_walk.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kNoCount = RepeatCounterState::kInactive;

bool accepts0(const LexerDfa& dfa, uint32_t s) { return dfa.state(s).finalizers.contains(0); }
bool future0(const LexerDfa& dfa, uint32_t s) {
  return dfa.state(s).possible_future_group_ids.contains(0);
}

BitSet group0(bool on) {
  BitSet set(1);
  if (on) set.insert(0);
  return set;
}

// The NFA-path DFA of an expression, none for group operations (they need
// the product compile and have no direct form).
base::Result<std::optional<LexerDfa>> compile_part(const Expr& e) {
  if (has_group_op(e)) return std::optional<LexerDfa>();
  LexerDfa dfa = QUORVEL_TRY(compile_expr_via_nfa(e));
  return std::optional<LexerDfa>(std::move(dfa));
}

// Repeat-layer budgets shared with the NFA builder and determinization, so
// that a direct build never allocates more than the general path would be
// allowed to (it declines instead, and the general path reports the error).
bool within_layer_budget(uint64_t layers, uint64_t states) {
  namespace sw = base::switches::read_now;
  return layers <= sw::lexer_repeat_max_copies() && states <= sw::lexer_determinize_max_states();
}

}  // namespace

// ---- Literal suffix ---------------------------------------------------------

base::Result<std::optional<DirectDfa>> bounded_repeat_literal_dfa(
    std::span<const Expr> items, const SharedSubexprDfaCache* cache) {
  using Out = std::optional<DirectDfa>;
  if (items.size() < 2) return Out();
  const auto* r = follow_shared(items[0]).as<Expr::Repeat>();
  if (r == nullptr || !r->max) return Out();
  // An empty literal has no first byte to hand over on; none is the safe answer.
  std::optional<std::vector<uint8_t>> literal = literal_bytes(items.subspan(1));
  if (!literal) return Out();
  const uint64_t min = r->min;
  const uint64_t max = *r->max;
  uint64_t layers, body_states, total;
  if (__builtin_add_overflow(max, 1, &layers)) return Out();
  // Cheap bound checks before the body compile, with the body size unknown:
  // every body automaton has at least one state.
  if (layers >= (uint64_t{1} << 32)) return Out();
  std::shared_ptr<const LexerDfa> body = QUORVEL_TRY(SharedSubexprDfaCache::get(*r->expr, cache));
  if (body == nullptr) return Out();
  const uint64_t m = body->num_states();
  const uint64_t L = literal->size();
  if (__builtin_mul_overflow(layers, m, &body_states) ||
      __builtin_add_overflow(body_states, L, &total) || total >= (uint64_t{1} << 32))
    return Out();
  if (!within_layer_budget(layers, total)) return Out();

  const std::vector<bool> live = live_states(*body);
  const uint8_t first = (*literal)[0];
  if (auto t = body->transition(0, first); t && live[*t]) return Out();

  const uint32_t chain0 = static_cast<uint32_t>(body_states);
  LexerDfa dfa(static_cast<uint32_t>(total));
  dfa.set_num_groups(1);
  for (uint64_t k = 0; k <= max; ++k) {
    for (uint32_t s = 0; s < m; ++s) {
      const uint32_t id = static_cast<uint32_t>(k * m + s);
      const bool start_literal = s == 0 && k >= min;
      const bool body_accepts = !body->state(s).finalizers.is_empty();
      dfa.set_state_groups(id, group0(false), group0(start_literal || (k < max && live[s])));
      std::vector<LexerTransition> row;
      if (k < max && !body_accepts) {
        for (const LexerTransition& t : body->state(s).transitions) {
          if (!live[t.target]) continue;
          const bool target_accepts = !body->state(t.target).finalizers.is_empty();
          const uint64_t target = target_accepts ? (k + 1) * m : k * m + t.target;
          row.push_back({t.byte, static_cast<uint32_t>(target)});
        }
      }
      if (start_literal) {
        auto at = std::lower_bound(row.begin(), row.end(), first,
                                   [](const LexerTransition& t, uint8_t b) { return t.byte < b; });
        // The ambiguity check above ruled out a live body move on `first`; a move into a
        // dead state was dropped, so the slot is free.
        row.insert(at, LexerTransition{first, chain0});
      }
      dfa.set_transitions(id, std::move(row));
    }
  }
  for (uint64_t q = 0; q < L; ++q) {
    const uint32_t id = static_cast<uint32_t>(chain0 + q);
    if (q + 1 < L) {
      dfa.set_state_groups(id, group0(false), group0(true));
      dfa.set_transitions(id, {LexerTransition{(*literal)[q + 1], id + 1}});
    } else {
      dfa.set_state_groups(id, group0(true), group0(false));
    }
  }
  return Out(DirectDfa{std::move(dfa), false});
}

// ---- Counter product ----------------------------------------------------------

void set_repeat_suffix_state_groups(LexerDfa& dfa, uint32_t state, const RepeatCounterState& key,
                                    const LexerDfa& suffix) {
  bool accepting = false;
  bool future = false;
  for (uint32_t c : key.counts) {
    if (c != kNoCount) {
      future = true;
      break;
    }
  }
  for (uint32_t s : key.suffix_states) {
    if (s >= suffix.num_states()) base::fatal("repeat suffix state is out of range");
    if (accepts0(suffix, s)) accepting = true;
    if (accepts0(suffix, s) || future0(suffix, s)) future = true;
  }
  dfa.set_state_groups(state, group0(accepting), group0(future));
}

void prune_dead_repeat_counters(std::vector<uint32_t>& active, const LexerDfa& body,
                                std::vector<uint32_t>& counts) {
  size_t kept = 0;
  for (uint32_t s : active) {
    if (future0(body, s)) {
      active[kept++] = s;
    } else {
      counts.at(s) = kNoCount;
    }
  }
  active.resize(kept);
}

void prune_dead_suffix_states(std::vector<uint32_t>& states, const LexerDfa& suffix) {
  std::erase_if(states, [&](uint32_t s) { return !accepts0(suffix, s) && !future0(suffix, s); });
}

std::optional<RepeatSuffixProduct> build_zero_min_repeat_suffix_product(const LexerDfa& body,
                                                                        const LexerDfa& suffix,
                                                                        uint64_t max,
                                                                        bool trace_mode) {
  if (max == 0 || max >= kNoCount || body.num_states() == 0 || suffix.num_states() == 0)
    return std::nullopt;
  if (accepts0(body, 0) || accepts0(suffix, 0)) return std::nullopt;
  const uint32_t nb = body.num_states();
  const uint32_t max32 = static_cast<uint32_t>(max);

  // Start key: one run at body state 0 with no iteration completed, and the
  // suffix may start at once because the minimum is 0.
  RepeatCounterState start;
  start.counts.assign(nb, kNoCount);
  start.counts[0] = 0;
  start.suffix_states = {0};
  normalize_repeat_counter_state(start.counts, start.suffix_states, body, suffix, max);

  RepeatSuffixProduct out;
  out.dfa = LexerDfa(1);
  out.dfa.set_num_groups(1);
  set_repeat_suffix_state_groups(out.dfa, 0, start, suffix);
  out.state_index.emplace(start, 0);
  out.states.push_back(start);
  std::deque<uint32_t> queue{0};

  const LexerDfa* both[] = {&body, &suffix};
  const ByteClasses classes = byte_classes_of_dfas(both);

  std::vector<uint32_t> class_target(classes.class_count);
  while (!queue.empty()) {
    const uint32_t id = queue.front();
    queue.pop_front();
    for (uint32_t c = 0; c < classes.class_count; ++c) {
      const uint8_t x = classes.class_bytes[c].front();
      // The key lives in out.states, which grows below: take a copy.
      const RepeatCounterState key = out.states[id];
      RepeatCounterState next;
      next.counts.assign(nb, kNoCount);
      std::vector<uint32_t> active;
      for (uint32_t b = 0; b < nb; ++b) {
        const uint32_t k = key.counts[b];
        if (k == kNoCount) continue;
        const auto t = body.transition(b, x);
        if (!t) continue;
        if (next.counts[*t] == kNoCount) {
          next.counts[*t] = k;
          active.push_back(*t);
        } else {
          next.counts[*t] = std::min(next.counts[*t], k);
        }
      }
      for (uint32_t s : key.suffix_states) {
        if (auto t = suffix.transition(s, x)) next.suffix_states.push_back(*t);
      }
      std::optional<uint32_t> completed;
      for (uint32_t b : active) {
        if (!accepts0(body, b)) continue;
        const uint32_t p = next.counts[b] + 1;
        if (!completed || p < *completed) completed = p;
      }
      if (completed) {
        next.suffix_states.push_back(0);
        if (*completed < max32) {
          if (next.counts[0] == kNoCount) {
            next.counts[0] = *completed;
            active.push_back(0);
          } else {
            next.counts[0] = std::min(next.counts[0], *completed);
          }
        }
      }
      prune_dead_repeat_counters(active, body, next.counts);
      prune_dead_suffix_states(next.suffix_states, suffix);
      std::sort(next.suffix_states.begin(), next.suffix_states.end());
      next.suffix_states.erase(std::unique(next.suffix_states.begin(), next.suffix_states.end()),
                               next.suffix_states.end());
      if (active.empty() && next.suffix_states.empty()) {
        class_target[c] = kNoCount;
        continue;
      }
      auto [it, inserted] = out.state_index.try_emplace(next, out.dfa.num_states());
      if (inserted) {
        if (out.dfa.num_states() == std::numeric_limits<uint32_t>::max())
          base::fatal("lexer DFA state ID overflow");
        const uint32_t fresh = out.dfa.add_state();
        set_repeat_suffix_state_groups(out.dfa, fresh, next, suffix);
        out.states.push_back(std::move(next));
        queue.push_back(fresh);
      }
      class_target[c] = it->second;
    }
    std::vector<LexerTransition> row;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = class_target[classes.class_of_byte[b]];
      if (t != kNoCount) row.push_back({static_cast<uint8_t>(b), t});
    }
    out.dfa.set_transitions(id, std::move(row));
  }

  // Minimizing drops the keys; only small products are worth it, and a
  // caller that needs the keys (trace mode) gets the product as built.
  if (!trace_mode && out.dfa.num_states() <= 2048 && out.dfa.transition_count() <= 100000) {
    out.dfa = LexerDfa::minimize(std::move(out.dfa));
    out.states.clear();
    out.state_index.clear();
  }
  return out;
}

// ---- General suffix -------------------------------------------------------------

base::Result<std::optional<LexerDfa>> bounded_repeat_regex_suffix(
    std::span<const Expr> items, bool trace_mode, const SharedSubexprDfaCache* cache) {
  using Out = std::optional<LexerDfa>;
  const bool timed = base::switches::read_now::profile_tokenizer_timing();
  const base::Instant total_start = timed ? base::Instant::now() : base::Instant::from_parts(0, 0);
  if (items.size() < 2) return Out();
  std::vector<const Expr*> work;
  if (const auto* seq = follow_shared_once(items[0]).as<Expr::Seq>()) {
    for (const Expr& x : seq->items) work.push_back(&x);
  } else {
    work.push_back(&items[0]);
  }
  for (size_t i = 1; i < items.size(); ++i) work.push_back(&items[i]);
  if (work.size() < 2) return Out();
  const auto* r = follow_shared_once(*work[0]).as<Expr::Repeat>();
  if (r == nullptr || !r->max || *r->max == 0) return Out();
  const uint64_t min = r->min;
  const uint64_t max = *r->max;

  // Body.
  const base::Instant body_start = timed ? base::Instant::now() : total_start;
  LexerDfa body;
  {
    std::shared_ptr<const LexerDfa> cached;
    if (cache != nullptr) cached = cache->find(follow_shared(*r->expr));
    if (cached != nullptr) {
      body = cached->clone();
    } else {
      std::optional<LexerDfa> compiled = QUORVEL_TRY(compile_part(*r->expr));
      if (!compiled) return Out();
      body = std::move(*compiled);
    }
  }
  const double body_ms = timed ? body_start.elapsed_ms() : 0.0;
  if (body.num_states() == 0 || accepts0(body, 0)) return Out();

  // Suffix.
  const base::Instant suffix_start = timed ? base::Instant::now() : total_start;
  Expr suffix_expr;
  if (work.size() == 2) {
    suffix_expr = work[1]->clone();
  } else {
    std::vector<Expr> rest;
    for (size_t i = 1; i < work.size(); ++i) rest.push_back(work[i]->clone());
    suffix_expr = Expr::raw_seq(std::move(rest));
  }
  std::optional<LexerDfa> suffix_opt = QUORVEL_TRY(compile_part(suffix_expr));
  if (!suffix_opt) return Out();
  LexerDfa suffix = std::move(*suffix_opt);
  const double suffix_ms = timed ? suffix_start.elapsed_ms() : 0.0;
  if (suffix.num_states() == 0 || accepts0(suffix, 0)) return Out();

  const uint32_t nb = body.num_states();
  const uint32_t ns = suffix.num_states();

  if (min == 0 && nb <= 256) {
    if (auto product = build_zero_min_repeat_suffix_product(body, suffix, max, trace_mode)) {
      if (timed) {
        base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("bounded_repeat_regex_suffix_dominance")
            .kv("body_states", nb)
            .kv("suffix_states", ns)
            .kv("max", max)
            .kv("final_states", product->dfa.num_states())
            .kv("final_transitions", product->dfa.transition_count())
            .kv_ms("body_ms", body_ms)
            .kv_ms("suffix_ms", suffix_ms)
            .kv_ms("total_ms", total_start.elapsed_ms())
            .emit();
      }
      return Out(std::move(product->dfa));
    }
  }

  // The key space bound: (nb + 1)(ns + 1)(max + 1) slots, a true product.
  constexpr uint64_t kMaxKeySlots = 500000;
  uint64_t slots, count_span;
  if (__builtin_add_overflow(max, 1, &count_span) ||
      __builtin_mul_overflow(uint64_t{nb} + 1, uint64_t{ns} + 1, &slots) ||
      __builtin_mul_overflow(slots, count_span, &slots) || slots > kMaxKeySlots)
    return Out();

  // Explicit product: keys (b, s, c) numbered densely for the lookup table.
  const base::Instant construct_start = timed ? base::Instant::now() : total_start;
  auto slot_of = [&](uint32_t b, uint32_t s, uint64_t c) {
    return (uint64_t{b} * (ns + 1) + s) * count_span + c;
  };
  struct Key {
    uint32_t b, s;
    uint64_t c;
  };
  std::vector<uint32_t> state_of_slot(slots, kNoCount);
  std::vector<Key> keys;
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  const uint32_t s0 = min == 0 ? 0 : ns;
  dfa.set_state_groups(0, group0(s0 < ns && accepts0(suffix, s0)), group0(true));
  keys.push_back({0, s0, 0});
  state_of_slot[slot_of(0, s0, 0)] = 0;
  std::deque<uint32_t> queue{0};
  auto target_or = [](const LexerDfa& d, uint32_t s, uint32_t n, uint8_t x) -> uint32_t {
    if (s >= n) return n;
    auto t = d.transition(s, x);
    return t ? *t : n;
  };
  while (!queue.empty()) {
    const uint32_t id = queue.front();
    queue.pop_front();
    const Key key = keys[id];
    const uint64_t i = key.c + 1;
    const bool body_accepting = key.b < nb && accepts0(body, key.b);
    const bool can_complete = body_accepting && min <= i && i <= max;
    const bool may_restart = nb > 0 && i < max;
    const bool may_start_suffix = ns > 0 && i >= min;
    std::vector<LexerTransition> row;
    for (uint32_t xi = 0; xi < 256; ++xi) {
      const uint8_t x = static_cast<uint8_t>(xi);
      const uint32_t t = target_or(body, key.b, nb, x);
      if (t < nb && can_complete && suffix.transition(0, x)) return Out();
      if (t < nb && body_accepting && may_restart && body.transition(0, x)) return Out();
      uint32_t nbpos, nspos;
      uint64_t count;
      if (body_accepting && t == nb) {
        nbpos = may_restart ? target_or(body, 0, nb, x) : nb;
        const uint32_t f = target_or(suffix, key.s, ns, x);
        const uint32_t e = may_start_suffix ? target_or(suffix, 0, ns, x) : ns;
        if (f < ns && e < ns && f != e) return Out();
        nspos = f < ns ? f : e;
        count = i;
      } else {
        nbpos = t;
        nspos = target_or(suffix, key.s, ns, x);
        count = key.c;
      }
      if (nbpos == nb && nspos == ns) continue;
      uint32_t& slot = state_of_slot[slot_of(nbpos, nspos, count)];
      if (slot == kNoCount) {
        slot = dfa.add_state();
        dfa.set_state_groups(slot,
                             group0(nspos < ns && accepts0(suffix, nspos) && count >= min),
                             group0(nbpos < nb || nspos < ns));
        keys.push_back({nbpos, nspos, count});
        queue.push_back(slot);
      }
      row.push_back({x, slot});
    }
    dfa.set_transitions(id, std::move(row));
  }
  const double construct_ms = timed ? construct_start.elapsed_ms() : 0.0;
  const uint32_t pre_states = dfa.num_states();
  const uint64_t pre_transitions = timed ? dfa.transition_count() : 0;
  const base::Instant minimize_start = timed ? base::Instant::now() : total_start;
  dfa = LexerDfa::minimize(std::move(dfa));
  if (timed) {
    const double minimize_ms = minimize_start.elapsed_ms();
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("bounded_repeat_regex_suffix")
        .kv("body_states", nb)
        .kv("suffix_states", ns)
        .kv("max", max)
        .kv("pre_minimize_states", pre_states)
        .kv("pre_minimize_transitions", pre_transitions)
        .kv("final_states", dfa.num_states())
        .kv("final_transitions", dfa.transition_count())
        .kv_ms("body_ms", body_ms)
        .kv_ms("suffix_ms", suffix_ms)
        .kv_ms("construct_ms", construct_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("total_ms", total_start.elapsed_ms())
        .emit();
  }
  return Out(std::move(dfa));
}

}  // namespace quorvel::lexer
