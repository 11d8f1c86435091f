// Repeat coordinates: closing, shifting and interning them, and recognising
// the  prefix · body{0,N} · suffix  shape they describe.
//
// Closing is what makes coordinates canonical keys: two coordinates reached
// along different paths that can do the same things compare equal only
// after it. It is the counter-state normalization of the product helpers
// (completed iterations start the suffix and, below the maximum, a new
// iteration; dead body and suffix states drop out; suffix list sorted)
// followed by the suffix automaton's epsilon closure.
#include <algorithm>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "lazy_repeat_product_internal.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kInactive = RepeatCounterState::kInactive;

using lazy_internal::accepts0;
using lazy_internal::future0;

}  // namespace

uint32_t close_zero_min_repeat_coordinate(std::vector<uint32_t>& body_counts,
                                          std::vector<uint32_t>& suffix_states,
                                          const LexerDfa& body, const LexerDfa& suffix,
                                          uint64_t repeat_max) {
  if (body_counts.size() != body.num_states()) {
    base::fatal("repeat coordinate must hold one count per body state");
  }
  // Iterations completed now: the least count among accepting body states,
  // plus one. Counts are below u32::MAX (inactive), so +1 cannot wrap in 64
  // bits.
  bool completed = false;
  uint64_t least_next = UINT64_MAX;
  for (uint32_t i = 0; i < body_counts.size(); ++i) {
    if (body_counts[i] == kInactive || !accepts0(body.state(i))) continue;
    completed = true;
    least_next = std::min<uint64_t>(least_next, uint64_t{body_counts[i]} + 1);
  }
  if (completed) {
    suffix_states.push_back(0);
    if (least_next < repeat_max && !body_counts.empty()) {
      body_counts[0] = static_cast<uint32_t>(std::min<uint64_t>(body_counts[0], least_next));
    }
  }
  for (uint32_t i = 0; i < body_counts.size(); ++i) {
    if (body_counts[i] != kInactive && !future0(body.state(i))) body_counts[i] = kInactive;
  }
  if (suffix.has_epsilons()) suffix_states = suffix.epsilon_closure(suffix_states);
  std::erase_if(suffix_states, [&](uint32_t t) {
    if (t >= suffix.num_states()) base::fatal("repeat counter state out of range");
    const LexerDfaState& st = suffix.state(t);
    return !accepts0(st) && !future0(st);
  });
  std::sort(suffix_states.begin(), suffix_states.end());
  suffix_states.erase(std::unique(suffix_states.begin(), suffix_states.end()),
                      suffix_states.end());
  return static_cast<uint32_t>(suffix_states.size());
}

std::optional<uint32_t> LazyRepeatRuntime::find(const RepeatCoordinate& c) const {
  auto it = coordinate_index.find(c);
  if (it == coordinate_index.end()) return std::nullopt;
  return first_state + it->second;
}

std::optional<uint32_t> shift_repeat_coordinate(const RepeatCoordinate& source,
                                                uint32_t remove_min, uint32_t add_min,
                                                std::span<const uint32_t> body_map,
                                                std::span<const uint32_t> suffix_map,
                                                const LazyRepeatRuntime& target,
                                                uint32_t count_limit) {
  if (!target.body_dfa || !target.suffix_dfa) {
    base::fatal("lazy repeat runtime must hold its body and suffix automata");
  }
  RepeatCoordinate shifted;
  shifted.counts.assign(target.body_dfa->num_states(), kInactive);
  for (uint32_t i = 0; i < source.counts.size(); ++i) {
    const uint32_t c = source.counts[i];
    if (c == kInactive) continue;
    if (c < remove_min) return std::nullopt;
    const uint64_t moved = uint64_t{c} - remove_min + add_min;
    if (moved > count_limit) return std::nullopt;
    if (i >= body_map.size()) base::fatal("repeat coordinate body state beyond the body map");
    const uint32_t to = body_map[i];
    if (to >= shifted.counts.size()) base::fatal("mapped body state beyond the target body");
    shifted.counts[to] = std::min<uint32_t>(shifted.counts[to], static_cast<uint32_t>(moved));
  }
  shifted.suffix_states.reserve(source.suffix_states.size());
  for (uint32_t t : source.suffix_states) {
    if (t >= suffix_map.size()) base::fatal("repeat coordinate suffix state beyond the suffix map");
    shifted.suffix_states.push_back(suffix_map[t]);
  }
  close_zero_min_repeat_coordinate(shifted.counts, shifted.suffix_states, *target.body_dfa,
                                   *target.suffix_dfa, target.repeat_max);
  return target.find(shifted);
}

std::optional<uint32_t> ZeroMinRepeatSplit::intern(RepeatCounterState s) {
  if (auto it = state_index.find(s); it != state_index.end()) return it->second;
  if (states.size() >= UINT32_MAX) return std::nullopt;
  const auto id = static_cast<uint32_t>(states.size());
  state_index.emplace(s, id);
  states.push_back(std::move(s));
  return id;
}

namespace lazy_internal {

base::Result<std::optional<ZeroMinRepeatSite>> find_zero_min_repeat_site(
    const Expr& e, const std::function<RepeatBoundVerdict(uint64_t max)>& judge) {
  using Out = std::optional<ZeroMinRepeatSite>;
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
    if (rep == nullptr || rep->min != 0 || !rep->max) continue;
    const RepeatBoundVerdict verdict = judge(*rep->max);
    if (verdict == RepeatBoundVerdict::kRefuse) return Out();
    if (verdict == RepeatBoundVerdict::kSkip) continue;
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
    const bool body_ok = body.num_states() >= 1 && body.num_states() <= 256 &&
                         !accepts0(body.state(0));
    const bool suffix_ok = suffix.num_states() >= 1 && !accepts0(suffix.state(0));
    if (!body_ok || !suffix_ok) continue;
    return Out(ZeroMinRepeatSite{std::move(prefix), *rep->max, std::move(body), std::move(suffix)});
  }
  return Out();
}

}  // namespace lazy_internal

base::Result<std::optional<ZeroMinRepeatSplit>> decompose_zero_min_repeat(const Expr& e) {
  std::optional<lazy_internal::ZeroMinRepeatSite> site =
      QUORVEL_TRY(lazy_internal::find_zero_min_repeat_site(e, [](uint64_t max) {
        if (max < kLazyRepeatMinMax) return lazy_internal::RepeatBoundVerdict::kSkip;
        if (max > kLazyRepeatMaxMax) return lazy_internal::RepeatBoundVerdict::kRefuse;
        return lazy_internal::RepeatBoundVerdict::kTry;
      }));
  if (!site) return std::optional<ZeroMinRepeatSplit>();
  ZeroMinRepeatSplit split;
  split.alphabet = expr_alphabet(e);
  split.repeat_max = site->max;
  split.prefix = std::move(site->prefix);
  RepeatCounterState start;
  start.counts.assign(site->body.num_states(), kInactive);
  start.counts[0] = 0;
  start.suffix_states = {0};
  close_zero_min_repeat_coordinate(start.counts, start.suffix_states, site->body, site->suffix,
                                   split.repeat_max);
  split.body_dfa = std::make_shared<const LexerDfa>(std::move(site->body));
  split.suffix_dfa = std::make_shared<const LexerDfa>(std::move(site->suffix));
  split.intern(std::move(start));
  return std::optional<ZeroMinRepeatSplit>(std::move(split));
}

uint64_t class_list_byte_count(std::span<const uint8_t> class_ids,
                               std::span<const std::vector<uint8_t>> class_members) {
  uint64_t n = 0;
  for (uint8_t c : class_ids) {
    if (c >= class_members.size()) base::fatal("class id beyond the class member lists");
    n += class_members[c].size();
  }
  return n;
}

}  // namespace quorvel::lexer
