// Expression simplification; see expr_simplify.hpp.
//
// Why the intersection rules are exact: a prefix-free body E that does not
// accept the empty string factors every word of E* uniquely (the end of each
// copy is where the first accepted prefix ends), so E^j and E^k share no word
// for j != k and E{a1,b1} ∩ E{a2,b2} = E{max a, min b}. Around a literal
// frame the same holds when the suffix's first byte cannot continue E from
// its start: then the frame boundary is found the same way in both operands.
#include "quorvel/lexer/expr_simplify.hpp"

#include <algorithm>

#include "quorvel/lexer/choice_simplify.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"

namespace quorvel::lexer {
namespace {

// Choices of this many literal arms are left for the literal trie.
constexpr size_t kLiteralChoiceShortcutArms = 64;
// Closed forms of rule A below the large-repeat bound must stay this small.
constexpr uint64_t kRuleAMaxStates = 100000;
constexpr uint64_t kRuleAMaxTransitions = 1000000;

Expr empty_language() { return Expr::byte_class(U8Set{}); }

// The usable automaton of a repeat body, or null; a budget error of its
// compile means "no automaton" here (see the header).
std::shared_ptr<const LexerDfa> body_dfa(const Expr& body) {
  auto got = SharedSubexprDfaCache::get(body, nullptr);
  if (!got) return nullptr;
  return *got;
}

// Whether `byte` leads from state 0 of `dfa` into a state that can still accept.
bool starts_live(const LexerDfa& dfa, const std::vector<bool>& live, uint8_t byte) {
  auto t = dfa.transition(0, byte);
  return t && *t < live.size() && live[*t];
}

std::optional<Expr> rule_equal_frames(const Expr& l, const Expr& r) {
  std::optional<BoundedRepeatFrame> f1 = bounded_repeat_frame(l);
  if (!f1) return std::nullopt;
  std::optional<BoundedRepeatFrame> f2 = bounded_repeat_frame(r);
  if (!f2) return std::nullopt;
  if (f1->max < kLargeBoundedRepeatMax && f2->max < kLargeBoundedRepeatMax) return std::nullopt;
  if (f1->prefix != f2->prefix) return std::nullopt;
  if (!follow_shared(f1->body).eq(follow_shared(f2->body))) return std::nullopt;
  if (has_large_bounded_repeat(f1->body)) return std::nullopt;
  std::shared_ptr<const LexerDfa> d = body_dfa(f1->body);
  if (d == nullptr) return std::nullopt;
  const std::vector<bool> live = live_states(*d);
  if (starts_live(*d, live, f1->suffix[0]) || starts_live(*d, live, f2->suffix[0]))
    return std::nullopt;
  const uint64_t lo = std::max(f1->min, f2->min);
  const uint64_t hi = std::min(f1->max, f2->max);
  if (lo > hi || f1->suffix != f2->suffix) return empty_language();
  const uint64_t frame = f1->prefix.size() + f1->suffix.size();
  if (hi < kLargeBoundedRepeatMax) {
    if (hi != 0) {
      uint64_t states, transitions;
      const bool fits =
          !__builtin_mul_overflow(uint64_t{d->num_states()}, hi + 1, &states) &&
          !__builtin_add_overflow(states, frame, &states) && states <= kRuleAMaxStates &&
          !__builtin_mul_overflow(hi, d->transition_count(), &transitions) &&
          !__builtin_add_overflow(transitions, hi + 1, &transitions) &&
          !__builtin_add_overflow(transitions, frame, &transitions) &&
          transitions <= kRuleAMaxTransitions;
      if (!fits) return std::nullopt;
    }
  } else if (lo != 0) {
    return std::nullopt;
  }
  std::vector<Expr> items;
  if (!f1->prefix.empty()) items.push_back(Expr::bytes(f1->prefix));
  if (hi > 0) items.push_back(Expr::repeat(f1->body.clone(), lo, hi));
  items.push_back(Expr::bytes(f1->suffix));
  return from_seq_items(std::move(items));
}

std::optional<Expr> rule_single_byte_repeats(const Expr& l, const Expr& r) {
  const auto* a = follow_shared(l).as<Expr::Repeat>();
  const auto* b = follow_shared(r).as<Expr::Repeat>();
  if (a == nullptr || b == nullptr || !a->max || !b->max) return std::nullopt;
  std::optional<U8Set> c1 = single_byte_set(*a->expr);
  if (!c1) return std::nullopt;
  std::optional<U8Set> c2 = single_byte_set(*b->expr);
  if (!c2) return std::nullopt;
  const uint64_t lo = std::max(a->min, b->min);
  const uint64_t hi = std::min(*a->max, *b->max);
  if (lo > hi) return empty_language();
  const U8Set both = c1->intersection(*c2);
  if (!both.is_empty()) return Expr::repeat(Expr::byte_class(both), lo, hi);
  return lo == 0 ? Expr::epsilon() : empty_language();
}

std::optional<Expr> rule_equal_bodies(const Expr& l, const Expr& r) {
  const auto* a = follow_shared(l).as<Expr::Repeat>();
  const auto* b = follow_shared(r).as<Expr::Repeat>();
  if (a == nullptr || b == nullptr || !a->max || !b->max) return std::nullopt;
  if (a->min == 0 && b->min == 0) return std::nullopt;
  if (*a->max < kLargeBoundedRepeatMax && *b->max < kLargeBoundedRepeatMax) return std::nullopt;
  if (!follow_shared(*a->expr).eq(follow_shared(*b->expr))) return std::nullopt;
  if (has_large_bounded_repeat(*a->expr)) return std::nullopt;
  if (body_dfa(*a->expr) == nullptr) return std::nullopt;
  const uint64_t lo = std::max(a->min, b->min);
  const uint64_t hi = std::min(*a->max, *b->max);
  if (lo > hi) return empty_language();
  return Expr::repeat(a->expr->clone(), lo, hi);
}

}  // namespace

Expr from_seq_items(std::vector<Expr> items) {
  if (items.empty()) return Expr::epsilon();
  if (items.size() == 1) return std::move(items.front());
  return Expr::raw_seq(std::move(items));
}

Expr simplify(Expr e, const SharedReplacementMap* map) {
  switch (e.kind()) {
    case ExprKind::kU8Seq:
    case ExprKind::kU8Class:
    case ExprKind::kDfa:
    case ExprKind::kEpsilon:
      return e;
    case ExprKind::kSeq: {
      std::vector<Expr> out;
      for (Expr& item : std::get<Expr::Seq>(e.node()).items) {
        Expr s = simplify(std::move(item), map);
        if (auto* seq = std::get_if<Expr::Seq>(&s.node())) {
          for (Expr& x : seq->items) out.push_back(std::move(x));
        } else if (s.kind() != ExprKind::kEpsilon) {
          out.push_back(std::move(s));
        }
      }
      return from_seq_items(std::move(out));
    }
    case ExprKind::kIntersect: {
      auto& n = std::get<Expr::Intersect>(e.node());
      Expr l = simplify(std::move(*n.expr), map);
      Expr r = simplify(std::move(*n.intersect), map);
      if (auto a = rule_equal_frames(l, r)) return std::move(*a);
      if (auto b = rule_single_byte_repeats(l, r)) return std::move(*b);
      if (auto c = rule_equal_bodies(l, r)) return std::move(*c);
      return Expr::intersect(std::move(l), std::move(r));
    }
    case ExprKind::kChoice: {
      auto& arms = std::get<Expr::Choice>(e.node()).items;
      if (arms.size() >= kLiteralChoiceShortcutArms &&
          std::all_of(arms.begin(), arms.end(),
                      [](const Expr& a) { return follow_shared(a).kind() == ExprKind::kU8Seq; }))
        return e;
      std::vector<Expr> simplified;
      simplified.reserve(arms.size());
      for (Expr& arm : arms) simplified.push_back(simplify(std::move(arm), map));
      return simplify_choice(std::move(simplified));
    }
    case ExprKind::kExclude: {
      auto& n = std::get<Expr::Exclude>(e.node());
      Expr l = simplify(std::move(*n.expr), map);
      Expr r = simplify(std::move(*n.exclude), map);
      return Expr::exclude(std::move(l), std::move(r));
    }
    case ExprKind::kRepeat: {
      auto& n = std::get<Expr::Repeat>(e.node());
      return Expr::repeat(simplify(std::move(*n.expr), map), n.min, n.max);
    }
    case ExprKind::kShared: {
      const std::shared_ptr<const Expr>& target = std::get<Expr::Shared>(e.node()).target;
      if (map != nullptr && !map->empty()) {
        if (auto it = map->find(target.get()); it != map->end()) return Expr::shared(it->second);
      }
      return simplify(target->clone(), map);
    }
  }
  return e;
}

}  // namespace quorvel::lexer
