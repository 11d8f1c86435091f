// The lazy zero-minimum repeat product: strategies and entry.
//
// Both repeat strategies explore the product of the repeat side with the
// other side's DFA over byte classes fine enough that every byte of a class
// moves alike in the body, the suffix and the other DFA, with every prefix
// byte a class of its own; a class is stepped through its smallest member
// only. The other side must have an acyclic live part (a finite language),
// which bounds the number of coordinates the product can reach whatever N
// is: only coordinates within reach of some accepting other state are
// created, never N copies of the body.
//
// The compact runtime keeps each repeat-side state as one small key (prefix
// position, or one body state with its count and at most one suffix
// state); a product that needs more than that makes it stop, and the lazy
// intersection, which keeps whole coordinates, takes over.
#include <algorithm>
#include <array>
#include <deque>
#include <tuple>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/product_acceptance.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "lazy_repeat_product_internal.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kInactive = RepeatCounterState::kInactive;
constexpr uint32_t kNone = UINT32_MAX;

using lazy_internal::accepts0;
using lazy_internal::clock_if;
using lazy_internal::future0;
using lazy_internal::live0;
using lazy_internal::ms_between;
using lazy_internal::some_suffix_accepts;

// ---- Compact runtime ----------------------------------------------------------

enum class CompactVariant : uint8_t { kSuffix = 0, kBody = 1, kPrefix = 2 };

// One compact product state. Absent optionals are kNone.
struct CompactKey {
  CompactVariant variant = CompactVariant::kSuffix;
  uint32_t body_state = 0;  // kBody
  uint32_t count = 0;       // kBody
  uint32_t suffix = kNone;  // kSuffix, kBody
  uint32_t position = 0;    // kPrefix
  uint32_t other_state = 0;

  friend bool operator==(const CompactKey&, const CompactKey&) = default;
};

void fx_hash_append(base::FxHasher& h, const CompactKey& k) {
  h.add(static_cast<uint64_t>(k.variant));
  h.add(k.body_state);
  h.add(k.count);
  h.add(k.suffix);
  h.add(k.position);
  h.add(k.other_state);
}

// The repeat part of a coordinate as a compact key; none when it has two
// active body states or two suffix states, or neither.
std::optional<CompactKey> compact_from_coordinate(const RepeatCounterState& s) {
  CompactKey k;
  uint32_t bodies = 0;
  for (uint32_t i = 0; i < s.counts.size(); ++i) {
    if (s.counts[i] == kInactive) continue;
    if (++bodies > 1) return std::nullopt;
    k.body_state = i;
    k.count = s.counts[i];
  }
  if (s.suffix_states.size() > 1) return std::nullopt;
  k.suffix = s.suffix_states.empty() ? kNone : s.suffix_states[0];
  if (bodies == 1) {
    k.variant = CompactVariant::kBody;
  } else if (k.suffix != kNone) {
    k.variant = CompactVariant::kSuffix;
  } else {
    return std::nullopt;
  }
  return k;
}

bool compact_suffix_accepts(const CompactKey& k, const LexerDfa& suffix) {
  if (k.variant == CompactVariant::kPrefix || k.suffix == kNone) return false;
  return accepts0(suffix.state(k.suffix));
}

// Sorted, duplicate-free small list.
template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

enum class StepOutcome : uint8_t { kSkip, kNext, kStop };

// The repeat-side successor of `k` on byte b.
StepOutcome compact_step(const CompactKey& k, uint8_t b, const ZeroMinRepeatSplit& split,
                         const std::optional<CompactKey>& initial, CompactKey& next) {
  if (k.variant == CompactVariant::kPrefix) {
    if (b != split.prefix[k.position]) return StepOutcome::kSkip;
    if (k.position + 1 < split.prefix.size()) {
      next = CompactKey{};
      next.variant = CompactVariant::kPrefix;
      next.position = k.position + 1;
      return StepOutcome::kNext;
    }
    if (!initial) return StepOutcome::kStop;
    next = *initial;
    return StepOutcome::kNext;
  }
  const LexerDfa& body = *split.body_dfa;
  const LexerDfa& suffix = *split.suffix_dfa;
  std::vector<std::pair<uint32_t, uint32_t>> bodies;
  std::vector<uint32_t> suffixes;
  if (k.variant == CompactVariant::kBody) {
    if (auto t = body.transition(k.body_state, b)) {
      const LexerDfaState& st = body.state(*t);
      if (accepts0(st)) {
        suffixes.push_back(0);
        const uint64_t c1 = std::min<uint64_t>(uint64_t{k.count} + 1, UINT32_MAX);
        if (c1 < split.repeat_max) bodies.emplace_back(0, static_cast<uint32_t>(c1));
      }
      if (future0(st)) bodies.emplace_back(*t, k.count);
    }
  }
  if (k.suffix != kNone) {
    if (auto t = suffix.transition(k.suffix, b)) {
      if (live0(suffix.state(*t))) suffixes.push_back(*t);
    }
  }
  sort_unique(bodies);
  sort_unique(suffixes);
  if (bodies.empty() && suffixes.empty()) return StepOutcome::kSkip;
  if (bodies.size() > 1 || suffixes.size() > 1) return StepOutcome::kStop;
  next = CompactKey{};
  next.suffix = suffixes.empty() ? kNone : suffixes[0];
  if (bodies.size() == 1) {
    next.variant = CompactVariant::kBody;
    next.body_state = bodies[0].first;
    next.count = bodies[0].second;
  } else {
    next.variant = CompactVariant::kSuffix;
  }
  return StepOutcome::kNext;
}

}  // namespace

// ---- Shared preparation ----------------------------------------------------------

base::Result<std::optional<std::pair<uint32_t, ZeroMinRepeatSplit>>> split_zero_min_repeat_pair(
    const Expr& component0, const Expr& component1) {
  using Out = std::optional<std::pair<uint32_t, ZeroMinRepeatSplit>>;
  const bool large0 = has_large_bounded_repeat(component0);
  const bool large1 = has_large_bounded_repeat(component1);
  if (large0 && large1) return Out();
  if (large0 || large1) {
    const uint32_t side = large0 ? 0 : 1;
    auto split = QUORVEL_TRY(decompose_zero_min_repeat(side == 0 ? component0 : component1));
    if (!split) return Out();
    return Out(std::pair<uint32_t, ZeroMinRepeatSplit>(side, std::move(*split)));
  }
  for (uint32_t side = 0; side < 2; ++side) {
    auto split = QUORVEL_TRY(decompose_zero_min_repeat(side == 0 ? component0 : component1));
    if (split) return Out(std::pair<uint32_t, ZeroMinRepeatSplit>(side, std::move(*split)));
  }
  return Out();
}

ByteClasses zero_min_repeat_byte_classes(const ZeroMinRepeatSplit& split, const LexerDfa& other) {
  const std::array<const LexerDfa*, 3> dfas = {split.body_dfa.get(), split.suffix_dfa.get(),
                                               &other};
  ByteClasses base_classes = byte_classes_of_dfas(dfas);
  std::vector<U8Set> sets;
  sets.reserve(base_classes.class_bytes.size());
  for (const auto& members : base_classes.class_bytes) sets.push_back(U8Set::from_bytes(members));
  for (uint8_t b : split.prefix) {
    U8Set single;
    single.insert(b);
    sets = refine_byte_partition(std::move(sets), single);
  }
  ByteClasses out;
  out.class_count = static_cast<uint32_t>(sets.size());
  out.class_bytes.resize(sets.size());
  for (uint32_t c = 0; c < sets.size(); ++c) {
    for (uint32_t b = 0; b < 256; ++b) {
      if (!sets[c].contains(static_cast<uint8_t>(b))) continue;
      out.class_of_byte[b] = static_cast<uint8_t>(c);
      out.class_bytes[c].push_back(static_cast<uint8_t>(b));
    }
  }
  return out;
}

std::shared_ptr<const LexerDfa> build_lazy_repeat_dfa(
    const ZeroMinRepeatSplit& split, std::span<const std::vector<uint8_t>> class_members,
    uint32_t class_count) {
  const uint64_t p = split.prefix.size();
  const uint64_t lazy_states = p + split.states.size();
  if (split.lazy_class_table.size() != lazy_states * class_count) {
    base::fatal("lazy class table must hold one row per lazy state");
  }
  if (lazy_states > UINT32_MAX) base::fatal("lazy repeat state count overflows u32");
  const LexerDfa& suffix = *split.suffix_dfa;
  std::vector<LexerDfaState> states(lazy_states);
  for (uint64_t r = 0; r < lazy_states; ++r) {
    LexerDfaState& st = states[r];
    st.finalizers = BitSet(1);
    st.possible_future_group_ids = BitSet(1);
    if (r < p) {
      st.possible_future_group_ids.insert(0);
    } else {
      const RepeatCounterState& key = split.states[r - p];
      if (some_suffix_accepts(key, suffix)) st.finalizers.insert(0);
      bool future = std::any_of(key.counts.begin(), key.counts.end(),
                                [](uint32_t c) { return c != kInactive; });
      for (uint32_t t : key.suffix_states) future = future || future0(suffix.state(t));
      if (future) st.possible_future_group_ids.insert(0);
    }
    ClassRow row;
    for (uint32_t c = 0; c < class_count; ++c) {
      const uint32_t v = split.lazy_class_table[r * class_count + c];
      if (v == ZeroMinRepeatSplit::kLazyUnknown || v == ZeroMinRepeatSplit::kLazyDead) continue;
      row.push_back({static_cast<uint8_t>(c), v});
    }
    st.transitions = expand_class_row_sparse(row, class_members);
  }
  LexerDfa dfa = LexerDfa::from_states(std::move(states), {split.alphabet});
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

std::shared_ptr<const LazyRepeatRuntime> lazy_repeat_runtime(
    const ZeroMinRepeatSplit& split, std::shared_ptr<const LexerDfa> lazy_dfa) {
  auto rt = std::make_shared<LazyRepeatRuntime>();
  rt->first_state = static_cast<uint32_t>(split.prefix.size());
  rt->num_states = static_cast<uint32_t>(split.states.size());
  rt->coordinates = split.states;
  rt->dfa = std::move(lazy_dfa);
  rt->body_dfa = split.body_dfa;
  rt->suffix_dfa = split.suffix_dfa;
  rt->repeat_max = split.repeat_max;
  rt->coordinate_index = split.state_index;
  return rt;
}

std::optional<uint32_t> DeferredExactRuntime::find(uint32_t s0, uint32_t s1) const {
  if (!pair_table.empty()) {
    const uint64_t cell = uint64_t{s0} * right_states + s1;
    if (s1 >= right_states || cell >= pair_table.size() || pair_table[cell] == kNoState) {
      return std::nullopt;
    }
    return pair_table[cell];
  }
  auto it = pair_index.find(std::pair<uint32_t, uint32_t>(s0, s1));
  if (it == pair_index.end()) return std::nullopt;
  return it->second;
}

DeferredExactRuntime dense_runtime_record(DenseProductRuntimeParts parts) {
  DeferredExactRuntime rt;
  rt.pairs = std::move(parts.pairs);
  rt.operands = std::move(parts.operands);
  for (uint32_t i = 0; i < rt.operands.size(); ++i) rt.operand_groups.push_back({i});
  rt.pair_table = std::move(parts.pair_table);
  rt.right_states = parts.right_states;
  rt.exact = true;
  return rt;
}

base::Result<std::optional<ProductOperand>> prepare_dfa_product_operand(const Expr& e,
                                                                        bool try_trace) {
  using Out = std::optional<ProductOperand>;
  if (has_large_bounded_repeat(e)) return Out();
  ProductOperand op = QUORVEL_TRY(lower_product_operand(e, try_trace, true, nullptr));
  const ProductOperand::Value& v = op.value();
  if (std::holds_alternative<ProductOperand::ByteClassSequence>(v)) return Out();
  if (const auto* rep = std::get_if<ProductOperand::BoundedRepeat>(&v)) {
    // Unrolled only while small: (max + 1) x body states <= 100,000 and
    // max x body transitions <= 1,000,000, so the finite other side stays
    // cheap to walk.
    const uint64_t n = rep->body->num_states();
    const uint64_t moves = rep->body->transition_count();
    const uint64_t max = rep->max;
    if (n != 0 && max + 1 > 100'000 / n) return Out();
    if (moves != 0 && max > 1'000'000 / moves) return Out();
    std::optional<LexerDfa> unrolled = expand_bounded_repeat(*rep->body, rep->min, rep->max);
    if (!unrolled) return Out();
    unrolled->set_num_groups(1);
    unrolled->set_group_u8set(0, expr_alphabet(e));
    op = ProductOperand(ProductOperand::Dfa{std::make_shared<const LexerDfa>(std::move(*unrolled))});
  }
  if (!op.is_dfa_backed() || !operand_live_part_is_acyclic(op)) return Out();
  return Out(std::move(op));
}

namespace lazy_internal {

base::Result<std::optional<RepeatSide>> prepare_repeat_side(const Expr& component0,
                                                            const Expr& component1,
                                                            bool try_trace) {
  using Out = std::optional<RepeatSide>;
  auto split = QUORVEL_TRY(split_zero_min_repeat_pair(component0, component1));
  if (!split) return Out();
  RepeatSide side;
  side.side = split->first;
  side.split = std::move(split->second);
  auto other =
      QUORVEL_TRY(prepare_dfa_product_operand(side.side == 0 ? component1 : component0, try_trace));
  if (!other) return Out();
  side.other.emplace(std::move(*other));
  side.other_dfa = side.other->backing_dfa();
  if (side.other_dfa == nullptr || side.other_dfa->num_states() == 0) return Out();
  side.other_dead = side.other->dead_state();
  side.classes = zero_min_repeat_byte_classes(side.split, *side.other_dfa);
  const std::array<const LexerDfa*, 1> one = {side.other_dfa};
  auto rows = class_rows_by_first_member(one, side.classes.class_bytes, side.classes.class_count);
  side.other_rows = std::move(rows[0]);
  return Out(std::move(side));
}

}  // namespace lazy_internal

// ---- Strategy 1: compact runtime ---------------------------------------------------

base::Result<std::optional<ZeroMinRepeatProductResult>> compact_zero_min_repeat_runtime(
    const Expr& component0, const Expr& component1, bool profile) {
  using Out = std::optional<ZeroMinRepeatProductResult>;
  const auto total_start = clock_if(profile);
  auto prepared = QUORVEL_TRY(lazy_internal::prepare_repeat_side(component0, component1, false));
  if (!prepared) return Out();
  lazy_internal::RepeatSide& rs = *prepared;
  const ZeroMinRepeatSplit& split = rs.split;
  const LexerDfa& other = *rs.other_dfa;
  const LexerDfa& suffix = *split.suffix_dfa;
  const auto& members = rs.classes.class_bytes;

  const std::optional<CompactKey> initial = compact_from_coordinate(split.states[0]);
  CompactKey start;
  if (!split.prefix.empty()) {
    start.variant = CompactVariant::kPrefix;
    start.position = 0;
  } else {
    if (!initial) return Out();
    start = *initial;
  }
  start.other_state = 0;

  std::vector<CompactKey> keys{start};
  base::FxHashMap<CompactKey, uint32_t> ids;
  ids.emplace(start, 0);
  std::vector<uint8_t> accepting{
      static_cast<uint8_t>(compact_suffix_accepts(start, suffix) && accepts0(other.state(0)))};
  std::vector<uint32_t> row_offsets{0};
  std::vector<uint8_t> labels;
  std::vector<uint32_t> targets;

  for (size_t id = 0; id < keys.size(); ++id) {
    const CompactKey key = keys[id];
    for (const ClassTransition& e : rs.other_rows[key.other_state]) {
      if (rs.other_dead && e.target == *rs.other_dead) continue;
      if (!live0(other.state(e.target))) continue;
      if (e.class_id >= members.size() || members[e.class_id].empty()) return Out();
      const uint8_t b = members[e.class_id][0];
      CompactKey next;
      const StepOutcome step = compact_step(key, b, split, initial, next);
      if (step == StepOutcome::kStop) return Out();
      if (step == StepOutcome::kSkip) continue;
      next.other_state = e.target;
      uint32_t target_id;
      if (auto it = ids.find(next); it != ids.end()) {
        target_id = it->second;
      } else {
        if (keys.size() >= UINT32_MAX) return Out();
        target_id = static_cast<uint32_t>(keys.size());
        ids.emplace(next, target_id);
        keys.push_back(next);
        accepting.push_back(static_cast<uint8_t>(compact_suffix_accepts(next, suffix) &&
                                                 accepts0(other.state(e.target))));
      }
      labels.push_back(e.class_id);
      targets.push_back(target_id);
    }
    if (labels.size() >= UINT32_MAX) return Out();
    row_offsets.push_back(static_cast<uint32_t>(labels.size()));
  }
  const auto discovery_end = clock_if(profile);
  std::vector<uint8_t> futures = future_flags_from_rows(accepting, row_offsets, targets, 0);
  const auto future_end = clock_if(profile);

  const U8Set alphabet = expr_alphabet(component0);
  LexerDfa dfa = LexerDfa::from_group_flags(accepting, futures, alphabet);

  CompressedTransitionSegment seg;
  seg.state_offset = 0;
  seg.state_count = static_cast<uint32_t>(keys.size());
  std::vector<uint8_t> byte_to_class(rs.classes.class_of_byte.begin(),
                                     rs.classes.class_of_byte.end());
  seg.expanded_transition_count = class_list_byte_count(labels, members);
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(std::move(byte_to_class));
  seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(members);
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  auto [entry_classes, entry_targets] =
      into_shared_byte_target_rows(std::move(labels), std::move(targets));
  seg.entry_classes = std::move(entry_classes);
  seg.entry_targets = std::move(entry_targets);

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("compact_zero_min_repeat_runtime")
        .kv("lazy_component", rs.side)
        .kv("product_states", keys.size())
        .kv("classes", rs.classes.class_count)
        .kv("body_states", split.body_dfa->num_states())
        .kv("suffix_states", split.suffix_dfa->num_states())
        .kv("repeat_max", split.repeat_max)
        .kv_ms("discovery_ms", ms_between(total_start, discovery_end))
        .kv_ms("future_ms", ms_between(discovery_end, future_end))
        .kv_ms("total_ms", ms_between(total_start, clock_if(true)))
        .emit();
  }
  ZeroMinRepeatProductResult result;
  result.component.emplace(
      ComponentAutomaton::DfaWithSegment{std::move(dfa), std::move(seg)});
  return Out(std::move(result));
}

}  // namespace quorvel::lexer
