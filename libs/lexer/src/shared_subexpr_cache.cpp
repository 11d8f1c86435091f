// Shared sub-expression DFA cache and large bounded repeats; see
// shared_subexpr_cache.hpp.
//
// The scan reuses the sub-expression census of expr_shape (one structural
// hash and size per node, recorded in preorder), so choosing the outermost
// occurrences afterwards is a second preorder walk that reads the census
// hash of each node by its preorder index instead of hashing subtrees again.
#include "quorvel/lexer/shared_subexpr_cache.hpp"

#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool checked_add(uint64_t a, uint64_t b, uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

void SharedSubexprDfaCache::insert(Expr key, std::shared_ptr<const LexerDfa> dfa) {
  if (dfa == nullptr) base::fatal("shared sub-expression DFA cache entry must hold an automaton");
  entries_.insert_or_assign(std::move(key), std::move(dfa));
}

std::shared_ptr<const LexerDfa> SharedSubexprDfaCache::find(const Expr& e) const {
  auto it = entries_.find(e);
  if (it == entries_.end()) return nullptr;
  return it->second;
}

base::Result<std::shared_ptr<const LexerDfa>> SharedSubexprDfaCache::get(
    const Expr& e, const SharedSubexprDfaCache* cache) {
  const Expr& f = follow_shared(e);
  if (cache != nullptr && !cache->empty()) {
    if (auto hit = cache->find(f)) return hit;
  }
  std::optional<LexerDfa> dfa = QUORVEL_TRY(compile_prefix_free_dfa(f));
  if (!dfa) return std::shared_ptr<const LexerDfa>();
  return std::make_shared<const LexerDfa>(std::move(*dfa));
}

base::Result<std::optional<LexerDfa>> compile_prefix_free_dfa(const Expr& e) {
  const Expr& f = follow_shared(e);
  // Group operations need the product compile; they have no stand-in here.
  if (has_group_op(f)) return std::optional<LexerDfa>();
  LexerDfa dfa = QUORVEL_TRY(compile_expr_via_nfa(f));
  if (dfa.num_states() == 0 || !is_prefix_free(dfa)) return std::optional<LexerDfa>();
  return std::optional<LexerDfa>(std::move(dfa));
}

bool is_prefix_free(const LexerDfa& dfa) {
  if (dfa.num_states() == 0) return true;
  if (!dfa.state(0).finalizers.is_empty()) return false;
  const std::vector<bool> live = live_states(dfa);
  for (const LexerDfaState& s : dfa.states()) {
    if (s.finalizers.is_empty()) continue;
    for (const LexerTransition& t : s.transitions) {
      if (t.target < live.size() && live[t.target]) return false;
    }
  }
  return true;
}

bool has_large_bounded_repeat(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      return has_large_bounded_repeat(*n->expr) || has_large_bounded_repeat(*n->intersect);
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      return has_large_bounded_repeat(*n->expr) || has_large_bounded_repeat(*n->exclude);
    }
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items)
        if (has_large_bounded_repeat(item)) return true;
      return false;
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items)
        if (has_large_bounded_repeat(item)) return true;
      return false;
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      if (r->max && *r->max >= kLargeBoundedRepeatMax) return true;
      return has_large_bounded_repeat(*r->expr);
    }
    case ExprKind::kShared:
      return has_large_bounded_repeat(*e.as<Expr::Shared>()->target);
    default:
      return false;
  }
}

base::Result<std::optional<LargeBoundedRepeat>> large_bounded_repeat(const Expr& e,
                                                                    uint64_t threshold) {
  using Out = std::optional<LargeBoundedRepeat>;
  const auto* r = follow_shared(e).as<Expr::Repeat>();
  if (r == nullptr || !r->max) return Out();
  const uint64_t max = *r->max;
  if (max < threshold || max < r->min) return Out();
  if (has_large_bounded_repeat(*r->expr)) return Out();
  // Checked before the body compile: a repeat outside u32 bounds is refused
  // whatever its body, so the compile would be wasted.
  constexpr uint64_t kU32Bound = uint64_t{1} << 32;
  if (r->min >= kU32Bound || max >= kU32Bound) return Out();
  std::shared_ptr<const LexerDfa> body = QUORVEL_TRY(SharedSubexprDfaCache::get(*r->expr, nullptr));
  if (body == nullptr) return Out();
  return Out(LargeBoundedRepeat{std::move(body), static_cast<uint32_t>(r->min),
                                static_cast<uint32_t>(max)});
}

base::Result<std::optional<LargeBoundedRepeatPlan>> large_bounded_repeat_plan(const Expr& e) {
  using Out = std::optional<LargeBoundedRepeatPlan>;
  std::optional<LargeBoundedRepeat> repeat =
      QUORVEL_TRY(large_bounded_repeat(e, kLargeBoundedRepeatMax));
  if (!repeat) return Out();
  const U8Set alphabet = expr_alphabet(e);
  if (alphabet.is_empty()) return Out();
  LargeBoundedRepeat second = *repeat;
  return Out(LargeBoundedRepeatPlan{std::move(*repeat), std::move(second), alphabet});
}

base::Result<std::optional<LargeBoundedRepeatIntersection>> large_bounded_repeat_intersection(
    const Expr& e) {
  using Out = std::optional<LargeBoundedRepeatIntersection>;
  const auto* n = follow_shared(e).as<Expr::Intersect>();
  if (n == nullptr) return Out();
  auto is_large = [](const Expr& side) {
    const auto* r = follow_shared(side).as<Expr::Repeat>();
    return r != nullptr && r->max && *r->max >= kLargeBoundedRepeatMax;
  };
  if (!is_large(*n->expr) && !is_large(*n->intersect)) return Out();
  std::optional<LargeBoundedRepeat> left = QUORVEL_TRY(large_bounded_repeat(*n->expr, 0));
  if (!left || left->min != 0) return Out();
  std::optional<LargeBoundedRepeat> right = QUORVEL_TRY(large_bounded_repeat(*n->intersect, 0));
  if (!right || right->min != 0) return Out();
  const U8Set alphabet = expr_alphabet(*n->expr).intersection(expr_alphabet(*n->intersect));
  if (alphabet.is_empty()) return Out();
  return Out(LargeBoundedRepeatIntersection{std::move(*left), std::move(*right), alphabet});
}

base::Result<std::optional<uint64_t>> repeat_sequence_state_estimate(const Expr& e) {
  using Out = std::optional<uint64_t>;
  std::optional<BoundedRepeatFrame> frame = flattened_bounded_repeat_frame(e);
  if (!frame || frame->suffix.empty()) return Out();
  std::optional<LexerDfa> body = QUORVEL_TRY(compile_prefix_free_dfa(frame->body));
  if (!body) return Out();
  uint64_t layers, states, total;
  if (!checked_add(frame->max, 1, layers) || !checked_mul(layers, body->num_states(), states) ||
      !checked_add(states, frame->prefix.size(), total) ||
      !checked_add(total, frame->suffix.size(), total))
    return Out();
  return Out(total);
}

base::Result<std::optional<uint64_t>> max_repeat_sequence_state_estimate(const Expr& e) {
  std::optional<uint64_t> best = QUORVEL_TRY(repeat_sequence_state_estimate(e));
  auto visit = [&best](const Expr& child) -> base::Result<void> {
    std::optional<uint64_t> v = QUORVEL_TRY(max_repeat_sequence_state_estimate(child));
    if (v && (!best || *v > *best)) best = v;
    return {};
  };
  switch (e.kind()) {
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      QUORVEL_TRY_VOID(visit(*n->expr));
      QUORVEL_TRY_VOID(visit(*n->intersect));
      break;
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      QUORVEL_TRY_VOID(visit(*n->expr));
      QUORVEL_TRY_VOID(visit(*n->exclude));
      break;
    }
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items) QUORVEL_TRY_VOID(visit(item));
      break;
    case ExprKind::kChoice:
      for (const Expr& item : e.as<Expr::Choice>()->items) QUORVEL_TRY_VOID(visit(item));
      break;
    case ExprKind::kRepeat:
      QUORVEL_TRY_VOID(visit(*e.as<Expr::Repeat>()->expr));
      break;
    case ExprKind::kShared:
      QUORVEL_TRY_VOID(visit(*e.as<Expr::Shared>()->target));
      break;
    default:
      break;
  }
  return best;
}

namespace {

// The census entry of `e` (whose census hash/size sit at `slot`), or null.
const CensusEntry* census_entry(const Expr& e, const CensusHashSize& slot,
                                const CensusMap& census) {
  auto it = census.find(slot.hash);
  if (it == census.end()) return nullptr;
  for (const CensusEntry& entry : it->second)
    if (entry.expr->eq(e)) return &entry;
  return nullptr;
}

struct ChoiceWalk {
  const std::vector<CensusHashSize>& preorder;
  const CensusMap& census;
  const absl::flat_hash_set<const CensusEntry*>& selected;
  uint64_t min_size;
  // Chosen entries in first-choice order, each once.
  std::vector<const CensusEntry*> chosen;
  absl::flat_hash_set<const CensusEntry*> chosen_set;
  size_t index = 0;

  void walk(const Expr& e) {
    const CensusHashSize& slot = preorder.at(index);
    if (slot.size >= min_size) {
      const CensusEntry* entry = census_entry(e, slot, census);
      if (entry != nullptr && selected.contains(entry)) {
        if (chosen_set.insert(entry).second) chosen.push_back(entry);
        index += node_count(e);  // subexpr_census gives every node one slot
        return;
      }
    }
    ++index;
    switch (e.kind()) {
      case ExprKind::kIntersect: {
        const auto* n = e.as<Expr::Intersect>();
        walk(*n->expr);
        walk(*n->intersect);
        return;
      }
      case ExprKind::kExclude: {
        const auto* n = e.as<Expr::Exclude>();
        walk(*n->expr);
        walk(*n->exclude);
        return;
      }
      case ExprKind::kSeq:
        for (const Expr& item : e.as<Expr::Seq>()->items) walk(item);
        return;
      case ExprKind::kChoice:
        for (const Expr& item : e.as<Expr::Choice>()->items) walk(item);
        return;
      case ExprKind::kRepeat:
        walk(*e.as<Expr::Repeat>()->expr);
        return;
      case ExprKind::kShared:
        walk(*e.as<Expr::Shared>()->target);
        return;
      default:
        return;
    }
  }
};

struct CompiledEntry {
  base::Result<LexerDfa> dfa = base::CompilationError("not compiled");
  double compile_ms = 0;
};

}  // namespace

base::Result<std::optional<std::vector<Expr>>> build_shared_subexpr_dfa_cache(
    std::span<const Expr> terminals) {
  using Out = std::optional<std::vector<Expr>>;
  namespace sw = base::switches::read_now;
  if (sw::disable_shared_subexpr_dfa_cache()) return Out();
  const bool forced = sw::force_shared_subexpr_dfa_cache();
  const uint64_t min_total_size = sw::shared_subexpr_min_total_size();
  uint64_t total_size = 0;
  for (const Expr& t : terminals) {
    if (!checked_add(total_size, node_count(t), total_size))
      total_size = std::numeric_limits<uint64_t>::max();
  }
  if (!forced && total_size < min_total_size) return Out();
  const uint64_t min_size = sw::shared_subexpr_min_size();
  const uint64_t min_occurrences = sw::shared_subexpr_min_occurrences();
  const bool timed = sw::profile_tokenizer_timing();
  if (timed) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("shared_subexpr_scan")
        .kv("forced", forced)
        .kv("total_size", total_size)
        .kv("min_total_size", min_total_size)
        .kv("min_size", min_size)
        .kv("min_occurrences", min_occurrences)
        .emit();
  }
  const base::Instant total_start = base::Instant::now();

  // Scan: one preorder list per terminal, one census over all of them.
  CensusMap census;
  std::vector<std::vector<CensusHashSize>> preorders(terminals.size());
  for (size_t i = 0; i < terminals.size(); ++i)
    subexpr_census(terminals[i], preorders[i], census, min_size);

  // Selection.
  absl::flat_hash_set<const CensusEntry*> selected;
  for (const auto& [hash, bucket] : census) {
    for (const CensusEntry& entry : bucket) {
      if (entry.count < min_occurrences || entry.size < min_size) continue;
      if (entry.expr->kind() == ExprKind::kDfa) continue;
      if (has_group_op(*entry.expr) || has_large_bounded_repeat(*entry.expr)) continue;
      selected.insert(&entry);
    }
  }
  if (selected.empty()) return Out();

  // Choice: outermost selected occurrences, terminal by terminal.
  std::vector<const CensusEntry*> chosen;
  {
    absl::flat_hash_set<const CensusEntry*> chosen_set;
    for (size_t i = 0; i < terminals.size(); ++i) {
      ChoiceWalk walk{preorders[i], census, selected, min_size, {}, {}, 0};
      walk.chosen_set = std::move(chosen_set);
      walk.walk(terminals[i]);
      chosen_set = std::move(walk.chosen_set);
      for (const CensusEntry* entry : walk.chosen) chosen.push_back(entry);
    }
  }
  if (chosen.empty()) return Out();

  // Compile every chosen expression once; slots keep input order.
  const base::Instant compile_start = base::Instant::now();
  std::vector<CompiledEntry> compiled(chosen.size());
  for_each_index(chosen.size(), true, [&](size_t i) {
    const base::Instant start = base::Instant::now();
    compiled[i].dfa = compile_expr_via_nfa(*chosen[i]->expr);
    compiled[i].compile_ms = start.elapsed_ms();
  });
  const double compile_ms = compile_start.elapsed_ms();

  SharedSubexprDfaCache cache;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!compiled[i].dfa) return std::unexpected(compiled[i].dfa.error());
    auto dfa = std::make_shared<const LexerDfa>(std::move(*compiled[i].dfa));
    if (timed) {
      base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("shared_subexpr_dfa_entry")
          .kv("size", chosen[i]->size)
          .kv("occurrences", chosen[i]->count)
          .kv("states", dfa->num_states())
          .kv("transitions", dfa->transition_count())
          .kv_ms("compile_ms", compiled[i].compile_ms)
          .emit();
    }
    cache.insert(chosen[i]->expr->clone(), std::move(dfa));
  }

  std::vector<Expr> rewritten;
  rewritten.reserve(terminals.size());
  for (const Expr& t : terminals) rewritten.push_back(substitute_cached_subexpr_dfas(t, cache));
  if (timed) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("shared_subexpr_dfas")
        .kv("entries", cache.size())
        .kv_ms("compile_ms", compile_ms)
        .kv_ms("total_ms", total_start.elapsed_ms())
        .emit();
  }
  return Out(std::move(rewritten));
}

namespace {

// The substituted copy, or none when nothing below `e` is cached (so callers
// can keep the node, Shared wrappers included, as it is).
std::optional<Expr> substitute(const Expr& e, const SharedSubexprDfaCache& cache) {
  if (auto dfa = cache.find(e)) return Expr::dfa(std::move(dfa));
  switch (e.kind()) {
    case ExprKind::kIntersect:
    case ExprKind::kExclude: {
      const bool is_intersect = e.kind() == ExprKind::kIntersect;
      const Expr& a = is_intersect ? *e.as<Expr::Intersect>()->expr : *e.as<Expr::Exclude>()->expr;
      const Expr& b =
          is_intersect ? *e.as<Expr::Intersect>()->intersect : *e.as<Expr::Exclude>()->exclude;
      std::optional<Expr> na = substitute(a, cache);
      std::optional<Expr> nb = substitute(b, cache);
      if (!na && !nb) return std::nullopt;
      Expr left = na ? std::move(*na) : a.clone();
      Expr right = nb ? std::move(*nb) : b.clone();
      return is_intersect ? Expr::intersect(std::move(left), std::move(right))
                          : Expr::exclude(std::move(left), std::move(right));
    }
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const auto& items = e.kind() == ExprKind::kSeq ? e.as<Expr::Seq>()->items
                                                     : e.as<Expr::Choice>()->items;
      std::vector<std::optional<Expr>> subs;
      subs.reserve(items.size());
      bool changed = false;
      for (const Expr& item : items) {
        subs.push_back(substitute(item, cache));
        changed = changed || subs.back().has_value();
      }
      if (!changed) return std::nullopt;
      std::vector<Expr> out;
      out.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i)
        out.push_back(subs[i] ? std::move(*subs[i]) : items[i].clone());
      return e.kind() == ExprKind::kSeq ? Expr::raw_seq(std::move(out))
                                        : Expr::raw_choice(std::move(out));
    }
    case ExprKind::kRepeat: {
      const auto* r = e.as<Expr::Repeat>();
      std::optional<Expr> body = substitute(*r->expr, cache);
      if (!body) return std::nullopt;
      return Expr::repeat(std::move(*body), r->min, r->max);
    }
    case ExprKind::kShared: {
      std::optional<Expr> target = substitute(*e.as<Expr::Shared>()->target, cache);
      if (!target) return std::nullopt;
      return Expr::share(std::move(*target));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Expr substitute_cached_subexpr_dfas(const Expr& e, const SharedSubexprDfaCache& cache) {
  std::optional<Expr> out = substitute(e, cache);
  return out ? std::move(*out) : e.clone();
}

}  // namespace quorvel::lexer
