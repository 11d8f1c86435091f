// Strategy 2 of the lazy zero-minimum repeat product: the repeat side as a
// lazily discovered class-level automaton.
//
// Lazy states are the prefix positions (0 .. P-1), then the coordinates of
// the split in discovery order (P + id). The lazy class table memoises each
// (lazy state, class) step, so every coordinate is stepped at most once per
// class however many product states share it. Stepping moves every active
// body state and every suffix state on the class's smallest byte, keeps the
// least count per body state, and closes the result (completed iterations
// restart the body and start the suffix).
//
// The product pairs (lazy state, other state) are explored once in id
// order; every pair becomes one state of a byte-level DFA, and the runtime
// record keeps the pairs so that a tokenizer can recover both operand
// states of any product state.
#include <algorithm>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "lazy_repeat_product_internal.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kInactive = RepeatCounterState::kInactive;

using lazy_internal::accepts0;
using lazy_internal::clock_if;
using lazy_internal::live0;
using lazy_internal::ms_between;
using lazy_internal::some_suffix_accepts;

// Coordinate `k` stepped on byte b and closed; none when nothing is left.
std::optional<RepeatCounterState> step_coordinate(const RepeatCounterState& k, uint8_t b,
                                                  const ZeroMinRepeatSplit& split) {
  const LexerDfa& body = *split.body_dfa;
  const LexerDfa& suffix = *split.suffix_dfa;
  RepeatCounterState next;
  next.counts.assign(body.num_states(), kInactive);
  for (uint32_t s = 0; s < k.counts.size(); ++s) {
    const uint32_t v = k.counts[s];
    if (v == kInactive) continue;
    if (auto t = body.transition(s, b)) next.counts[*t] = std::min(next.counts[*t], v);
  }
  for (uint32_t t : k.suffix_states)
    if (auto u = suffix.transition(t, b)) next.suffix_states.push_back(*u);
  close_zero_min_repeat_coordinate(next.counts, next.suffix_states, body, suffix,
                                   split.repeat_max);
  const bool any_body = std::any_of(next.counts.begin(), next.counts.end(),
                                    [](uint32_t c) { return c != kInactive; });
  if (!any_body && next.suffix_states.empty()) return std::nullopt;
  return next;
}

// The lazy successor of lazy state r on class c (memoised in the table);
// kLazyDead when there is none.
uint32_t lazy_successor(ZeroMinRepeatSplit& split, uint32_t r, uint32_t c, uint32_t class_count,
                        const std::vector<std::vector<uint8_t>>& members) {
  const uint64_t index = uint64_t{r} * class_count + c;
  if (index >= split.lazy_class_table.size()) return ZeroMinRepeatSplit::kLazyDead;
  const uint32_t known = split.lazy_class_table[index];
  if (known != ZeroMinRepeatSplit::kLazyUnknown) return known;
  const uint8_t b = members[c][0];
  const uint64_t p = split.prefix.size();
  uint32_t succ = ZeroMinRepeatSplit::kLazyDead;
  if (r < p) {
    if (b == split.prefix[r]) succ = r + 1;
  } else if (const uint64_t k = r - p; k < split.states.size()) {
    // The step reads the coordinate by value: interning may grow the list.
    std::optional<RepeatCounterState> next = step_coordinate(split.states[k], b, split);
    if (next) {
      const size_t before = split.states.size();
      std::optional<uint32_t> id = split.intern(std::move(*next));
      if (id && p + *id < ZeroMinRepeatSplit::kLazyDead) {
        if (split.states.size() != before) {
          split.lazy_class_table.resize(split.lazy_class_table.size() + class_count,
                                        ZeroMinRepeatSplit::kLazyUnknown);
        }
        succ = static_cast<uint32_t>(p + *id);
      }
    }
  }
  split.lazy_class_table[index] = succ;
  return succ;
}

}  // namespace

base::Result<std::optional<ZeroMinRepeatProductResult>> lazy_zero_min_repeat_intersection(
    const Expr& component0, const Expr& component1, bool profile) {
  using Out = std::optional<ZeroMinRepeatProductResult>;
  const auto total_start = clock_if(profile);
  auto prepared = QUORVEL_TRY(lazy_internal::prepare_repeat_side(component0, component1, true));
  if (!prepared) return Out();
  lazy_internal::RepeatSide& rs = *prepared;
  ZeroMinRepeatSplit& split = rs.split;
  const LexerDfa& other = *rs.other_dfa;
  const LexerDfa& suffix = *split.suffix_dfa;
  const auto& members = rs.classes.class_bytes;
  const uint32_t class_count = rs.classes.class_count;
  const uint64_t p = split.prefix.size();

  split.lazy_class_table.assign((p + split.states.size()) * class_count,
                                ZeroMinRepeatSplit::kLazyUnknown);

  const U8Set alphabet = expr_alphabet(component0);
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, alphabet);
  auto mark_accepting = [&](uint32_t state) {
    dfa.set_state_groups(state, BitSet::from_indices(1, std::vector<uint32_t>{0}), BitSet(1));
  };
  if (p == 0 && some_suffix_accepts(split.states[0], suffix) && accepts0(other.state(0))) {
    mark_accepting(0);
  }
  // Pairs are stored in component order: (component 0's state, component
  // 1's state), whichever side is the repeat.
  auto make_pair = [&](uint32_t lazy, uint32_t o) {
    return rs.side == 0 ? std::pair<uint32_t, uint32_t>(lazy, o)
                        : std::pair<uint32_t, uint32_t>(o, lazy);
  };
  std::vector<std::pair<uint32_t, uint32_t>> pairs{make_pair(0, 0)};
  base::FxHashMap<std::pair<uint32_t, uint32_t>, uint32_t> pair_ids;
  pair_ids.emplace(pairs[0], 0);
  std::vector<ClassRow> rows(1);
  const auto discovery_start = clock_if(profile);

  for (size_t id = 0; id < pairs.size(); ++id) {
    const auto [a, b] = pairs[id];
    const uint32_t r = rs.side == 0 ? a : b;
    const uint32_t o = rs.side == 0 ? b : a;
    for (const ClassTransition& e : rs.other_rows[o]) {
      if (rs.other_dead && e.target == *rs.other_dead) continue;
      if (!live0(other.state(e.target))) continue;
      if (e.class_id >= members.size() || members[e.class_id].empty()) return Out();
      const uint32_t succ = lazy_successor(split, r, e.class_id, class_count, members);
      if (succ == ZeroMinRepeatSplit::kLazyDead) continue;
      const auto key = make_pair(succ, e.target);
      uint32_t target_id;
      if (auto it = pair_ids.find(key); it != pair_ids.end()) {
        target_id = it->second;
      } else {
        if (pairs.size() >= UINT32_MAX) return Out();
        target_id = static_cast<uint32_t>(pairs.size());
        pair_ids.emplace(key, target_id);
        pairs.push_back(key);
        rows.emplace_back();
        dfa.add_state();
        if (succ >= p && some_suffix_accepts(split.states[succ - p], suffix) &&
            accepts0(other.state(e.target))) {
          mark_accepting(target_id);
        }
      }
      rows[id].push_back({e.class_id, target_id});
    }
  }
  const auto discovery_end = clock_if(profile);
  direct_product_futures(dfa, rows);
  const auto future_end = clock_if(profile);

  std::vector<ByteRow> byte_rows(rows.size());
  for_each_index(rows.size(), true,
                 [&](size_t i) { byte_rows[i] = expand_class_row_sparse(rows[i], members); });
  for (uint32_t i = 0; i < byte_rows.size(); ++i) dfa.set_transitions(i, std::move(byte_rows[i]));
  rows.clear();
  const auto expansion_end = clock_if(profile);

  std::shared_ptr<const LexerDfa> lazy_dfa = build_lazy_repeat_dfa(split, members, class_count);
  std::shared_ptr<const LazyRepeatRuntime> runtime = lazy_repeat_runtime(split, lazy_dfa);
  ProductOperand lazy_operand(ProductOperand::Dfa{lazy_dfa});
  if (!lazy_operand.is_dfa_backed()) return Out();
  const auto component_end = clock_if(profile);

  DeferredExactRuntime record;
  record.pair_index.reserve(pairs.size());
  for (uint32_t i = 0; i < pairs.size(); ++i) record.pair_index.emplace(pairs[i], i);
  const auto lookup_end = clock_if(profile);
  record.pairs = std::move(pairs);
  if (rs.side == 0) {
    record.operands.push_back(std::move(lazy_operand));
    record.operands.push_back(std::move(*rs.other));
  } else {
    record.operands.push_back(std::move(*rs.other));
    record.operands.push_back(std::move(lazy_operand));
  }
  record.operand_groups = {{0}, {1}};
  record.exact = true;
  record.lazy_runtime = runtime;

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("lazy_zero_min_repeat_intersection")
        .kv("lazy_component", rs.side)
        .kv("lazy_states", lazy_dfa->num_states())
        .kv("other_states", other.num_states())
        .kv("product_states", dfa.num_states())
        .kv("classes", class_count)
        .kv("body_states", split.body_dfa->num_states())
        .kv("suffix_states", split.suffix_dfa->num_states())
        .kv("repeat_max", split.repeat_max)
        .kv_ms("discovery_ms", ms_between(discovery_start, discovery_end))
        .kv_ms("future_ms", ms_between(discovery_end, future_end))
        .kv_ms("expansion_ms", ms_between(future_end, expansion_end))
        .kv_ms("component_ms", ms_between(expansion_end, component_end))
        .kv_ms("lookup_ms", ms_between(component_end, lookup_end))
        .kv_ms("total_ms", ms_between(total_start, clock_if(true)))
        .emit();
  }
  ZeroMinRepeatProductResult result;
  result.component.emplace(std::move(dfa));
  result.runtime.emplace(std::move(record));
  return Out(std::move(result));
}

}  // namespace quorvel::lexer
