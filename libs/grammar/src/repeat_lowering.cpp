// Repeats and the non-nullable lowering: the AstLowering members that build
// the nonterminals of bounded repetition and the rules that derive only the
// non-empty strings of an expression.
//
// Repeat trees. exact(n), at_most(n) and range(min, max) of one symbol X are
// nonterminals memoised per (X, counts), so every block is built once per
// lowering and shared by every repeat of X that needs it. The shape decides
// how a count is split:
//
//   exact   Balanced, Countdown, LeftBalanced: exact(floor(n/2)) exact(rest)
//           Left: exact(n-1) X          Right: X exact(n-1)
//   at_most n = 2^k - 1: at_most(h-1) | exact(h) at_most(h-1), h = 2^(k-1)
//           otherwise: at_most(m-1) | exact(m) at_most(n-m), m = 2^floor(log n)
//   range   Balanced, LeftBalanced: exact(min) at_most(max-min)
//           Countdown: ε (min = 0) | X range(min-1 or 0, max-1)
//           Left: a nested range below the last B counts, then one exact
//           alternative per count; Right: one exact alternative for each of
//           the first F counts, then a nested range above them (B and F are
//           the bucket switches; a bucket of 0 lists every count).
//
// The Left, Right and Countdown shapes build chains as long as the counts.
// Those chains are built with explicit stacks (a recursion per count would
// overflow the call stack on long chains), in exactly the order that the
// recursive definition allocates nonterminals and appends rules, and every
// public entry checks the size estimate of repeat_shapes.hpp first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::grammar {
namespace {

Symbol nt(std::uint32_t id) { return Symbol::nonterminal(id); }

void add_rule(AstLowering& l, std::uint32_t lhs, std::vector<Symbol> rhs) {
  l.rules.push_back(Rule{lhs, std::move(rhs)});
}

// exact(x, n, shape), unchecked. An explicit stack stands in for the
// recursion exact(n) → exact(a), exact(b): a frame is pushed when its
// nonterminal is allocated, its first part is built, then its second, then
// its rule is appended, as the recursive definition does.
std::uint32_t build_exact(AstLowering& l, Symbol x, std::uint64_t n, RepeatTreeShape shape) {
  struct Frame {
    std::uint32_t r;
    std::uint64_t a;
    std::uint64_t b;
    std::uint32_t first;
    bool first_done;
  };
  std::vector<Frame> stack;
  std::uint32_t ret = 0;

  // Enters exact(m): true when its nonterminal is ready in `ret` (memoised or
  // a base case), false when a frame was pushed.
  const auto enter = [&](std::uint64_t m) -> bool {
    const auto key = std::make_pair(x, m);
    if (const auto it = l.exact_repeats.find(key); it != l.exact_repeats.end()) {
      ret = it->second;
      return true;
    }
    const std::uint32_t r = l.fresh_nonterminal();
    l.exact_repeats.emplace(key, r);
    if (m == 0) {
      add_rule(l, r, {});
      ret = r;
      return true;
    }
    if (m == 1) {
      add_rule(l, r, {x});
      ret = r;
      return true;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (shape == RepeatTreeShape::kLeft) {
      a = m - 1;
      b = 1;
    } else if (shape == RepeatTreeShape::kRight) {
      a = 1;
      b = m - 1;
    } else {
      a = m / 2;
      b = m - a;
    }
    stack.push_back(Frame{r, a, b, 0, false});
    return false;
  };

  bool ready = enter(n);
  while (!stack.empty()) {
    if (!ready) {
      ready = enter(stack.back().a);
      continue;
    }
    Frame& top = stack.back();
    if (!top.first_done) {
      top.first = ret;
      top.first_done = true;
      const std::uint64_t b = top.b;
      ready = enter(b);
      continue;
    }
    const std::uint32_t r = top.r;
    const std::uint32_t first = top.first;
    stack.pop_back();
    add_rule(l, r, {nt(first), nt(ret)});
    ret = r;
    ready = true;
  }
  return ret;
}

// at_most(x, n), unchecked. Recursive: every call at least halves the count,
// so the depth stays below 2 * 64.
std::uint32_t build_at_most(AstLowering& l, Symbol x, std::uint64_t n) {
  const auto key = std::make_pair(x, n);
  if (const auto it = l.at_most_repeats.find(key); it != l.at_most_repeats.end()) {
    return it->second;
  }
  const std::uint32_t r = l.fresh_nonterminal();
  l.at_most_repeats.emplace(key, r);
  if (n == 0) {
    add_rule(l, r, {});
    return r;
  }
  if ((n & (n + 1)) == 0) {
    // n + 1 is a power of two (n = 2^64 - 1 included, where n + 1 wraps).
    const std::uint64_t h = (n >> 1) + 1;
    const std::uint32_t a = build_at_most(l, x, h - 1);
    const std::uint32_t e = build_exact(l, x, h, RepeatTreeShape::kLeftBalanced);
    add_rule(l, r, {nt(a)});
    if (h == 1) {
      add_rule(l, r, {nt(e)});
    } else {
      add_rule(l, r, {nt(e), nt(a)});
    }
    return r;
  }
  const std::uint64_t m = std::uint64_t{1} << (63 - __builtin_clzll(n));
  const std::uint32_t a = build_at_most(l, x, m - 1);
  const std::uint32_t e = build_exact(l, x, m, RepeatTreeShape::kLeftBalanced);
  add_rule(l, r, {nt(a)});
  if (n == m) {
    add_rule(l, r, {nt(e)});
  } else {
    const std::uint32_t rest = build_at_most(l, x, n - m);
    add_rule(l, r, {nt(e), nt(rest)});
  }
  return r;
}

// Calls f(k) for k = from, ..., to (inclusive; to may be the largest u64).
template <typename F>
void for_counts(std::uint64_t from, std::uint64_t to, F&& f) {
  for (std::uint64_t k = from;; ++k) {
    f(k);
    if (k == to) break;
  }
}

// range(x, min, max, shape), unchecked; REQUIRES min <= max. The Left,
// Right and Countdown shapes nest one range inside the next; the chain of
// nested ranges is walked down first (allocating and memoising each level,
// and appending the rules that precede the nested range), then back up
// (appending the rule that uses the nested range and the rules after it).
std::uint32_t build_range(AstLowering& l, Symbol x, std::uint64_t min, std::uint64_t max,
                          RepeatTreeShape shape) {
  struct Frame {
    std::uint32_t r;
    bool x_prefix;          // the rule is R → X nested (Countdown)
    bool has_tail;          // exact alternatives after the nested range (Left)
    std::uint64_t tail_from;
    std::uint64_t tail_to;
  };
  std::vector<Frame> chain;
  std::uint64_t lo = min;
  std::uint64_t hi = max;
  std::uint32_t value = 0;
  for (;;) {
    if (lo == hi) {
      value = build_exact(l, x, lo, shape);
      break;
    }
    const auto key = std::make_tuple(x, lo, hi);
    if (const auto it = l.range_repeats.find(key); it != l.range_repeats.end()) {
      value = it->second;
      break;
    }
    if (shape == RepeatTreeShape::kBalanced || shape == RepeatTreeShape::kLeftBalanced) {
      // Not memoised: exact(min) and at_most(max - min) are shared already.
      const std::uint32_t a = build_at_most(l, x, hi - lo);
      if (lo == 0) {
        value = a;
        break;
      }
      const std::uint32_t e = build_exact(l, x, lo, shape);
      const std::uint32_t n = l.fresh_nonterminal();
      add_rule(l, n, {nt(e), nt(a)});
      value = n;
      break;
    }
    const std::uint32_t r = l.fresh_nonterminal();
    l.range_repeats.emplace(key, r);
    if (shape == RepeatTreeShape::kCountdown) {
      // Each level consumes one copy and counts both bounds down.
      std::uint64_t next_lo = 0;
      if (lo == 0) {
        add_rule(l, r, {});
      } else {
        next_lo = lo - 1;
      }
      chain.push_back(Frame{r, true, false, 0, 0});
      lo = next_lo;
      hi = hi - 1;
      continue;
    }
    const std::uint64_t span = hi - lo;  // the number of counts minus one
    if (shape == RepeatTreeShape::kLeft) {
      const std::uint64_t bucket = AstLowering::left_repeat_range_back_bucket();
      if (bucket == 0) {
        // Every count is its own alternative.
        for_counts(lo, hi, [&](std::uint64_t k) {
          add_rule(l, r, {nt(build_exact(l, x, k, RepeatTreeShape::kLeft))});
        });
        value = r;
        break;
      }
      if (bucket <= span) {
        // The last B counts are direct alternatives, the rest a nested range
        // (B <= span <= hi, so the first direct count hi - B + 1 is above lo).
        const std::uint64_t first_direct = hi - (bucket - 1);
        chain.push_back(Frame{r, false, true, first_direct, hi});
        hi = first_direct - 1;
        continue;
      }
      chain.push_back(Frame{r, false, true, hi, hi});
      hi = hi - 1;
      continue;
    }
    // Right.
    const std::uint64_t bucket = AstLowering::right_repeat_range_front_bucket();
    if (bucket == 0) {
      for_counts(lo, hi, [&](std::uint64_t k) {
        add_rule(l, r, {nt(build_exact(l, x, k, RepeatTreeShape::kRight))});
      });
      value = r;
      break;
    }
    if (bucket <= span) {
      // The first F counts are direct alternatives, the rest a nested range
      // (F <= span, so the last direct count lo + F - 1 is below hi).
      const std::uint64_t last_direct = lo + (bucket - 1);
      for_counts(lo, last_direct, [&](std::uint64_t k) {
        add_rule(l, r, {nt(build_exact(l, x, k, RepeatTreeShape::kRight))});
      });
      chain.push_back(Frame{r, false, false, 0, 0});
      lo = last_direct + 1;
      continue;
    }
    add_rule(l, r, {nt(build_exact(l, x, lo, RepeatTreeShape::kRight))});
    chain.push_back(Frame{r, false, false, 0, 0});
    lo = lo + 1;
  }
  while (!chain.empty()) {
    const Frame f = chain.back();
    chain.pop_back();
    if (f.x_prefix) {
      add_rule(l, f.r, {x, nt(value)});
    } else {
      add_rule(l, f.r, {nt(value)});
    }
    if (f.has_tail) {
      for_counts(f.tail_from, f.tail_to, [&](std::uint64_t k) {
        add_rule(l, f.r, {nt(build_exact(l, x, k, shape))});
      });
    }
    value = f.r;
  }
  return value;
}

// Whether lower_nonnullable_body of `expr` makes its lhs loop on itself
// (lhs → lhs Y for a ZeroOrMore or OneOrMore repeat, also under Optional
// repeats, Groups and Choices, which pass their lhs on). Past the nesting
// limit the answer is true, the safe one.
bool loops_on_lhs(const GrammarExpr& expr_in, std::uint32_t depth) {
  if (depth > kMaxGrammarNesting) return true;
  const GrammarExpr& expr = expr_in.without_groups();
  if (const auto* rep = expr.as<GrammarExpr::Repeat>()) {
    switch (rep->quantifier.kind()) {
      case QuantifierKind::kZeroOrMore:
      case QuantifierKind::kOneOrMore:
        return true;
      case QuantifierKind::kOptional:
        return loops_on_lhs(*rep->child, depth + 1);
      case QuantifierKind::kRange:
        return false;
    }
  }
  if (const auto* choice = expr.as<GrammarExpr::Choice>()) {
    for (const GrammarExpr& alt : choice->alternatives) {
      if (loops_on_lhs(alt, depth + 1)) return true;
    }
  }
  return false;
}

// The empty string removed from a lexer expression that matches it.
lexer::Expr without_empty(lexer::Expr e) {
  if (!e.is_nullable()) return e;
  return lexer::Expr::normalize(lexer::Expr::exclude(std::move(e), lexer::Expr::epsilon()));
}

// True for the result of removing the empty string from the empty string:
// an expression that matches nothing.
bool matches_nothing(const lexer::Expr& e) {
  if (e.as<lexer::Expr::Epsilon>() != nullptr) return true;
  const auto* ex = e.as<lexer::Expr::Exclude>();
  return ex != nullptr && ex->expr->as<lexer::Expr::Epsilon>() != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shapes.

RepeatTreeShape AstLowering::repeat_tree_shape() const {
  if (shape_options.has_value()) return shape_options->repeat_tree_shape;
  return repeat_tree_shape_from_env();
}

OrderedObjectShape AstLowering::ordered_object_shape() const {
  if (shape_options.has_value()) return shape_options->ordered_object_shape;
  return ordered_object_shape_from_env();
}

std::uint64_t AstLowering::left_repeat_range_back_bucket() {
  return base::switches::read_now::left_repeat_range_back_bucket();
}

std::uint64_t AstLowering::right_repeat_range_front_bucket() {
  return base::switches::read_now::right_repeat_range_front_bucket();
}

// ---------------------------------------------------------------------------
// Repeat trees.

base::Result<std::uint32_t> AstLowering::exact_repeat(Symbol x, std::uint64_t n,
                                                      RepeatTreeShape shape) {
  QUORVEL_TRY_VOID(check_exact_repeat_budget(n, shape));
  return build_exact(*this, x, n, shape);
}

base::Result<std::uint32_t> AstLowering::at_most_repeat(Symbol x, std::uint64_t n) {
  // Logarithmic in n for every count: no budget needed.
  return build_at_most(*this, x, n);
}

base::Result<std::uint32_t> AstLowering::range_repeat(Symbol x, std::uint64_t min,
                                                      std::uint64_t max, RepeatTreeShape shape) {
  QUORVEL_TRY_VOID(check_repeat_range(min, max));
  QUORVEL_TRY_VOID(check_range_repeat_budget(min, max, shape));
  return build_range(*this, x, min, max, shape);
}

base::Result<void> AstLowering::lower_range_repeat(std::uint32_t lhs, const GrammarExpr& expr,
                                                   std::uint64_t min,
                                                   std::optional<std::uint64_t> max) {
  // A malformed range and an oversized tree are rejected before anything is
  // lowered.
  if (max.has_value()) QUORVEL_TRY_VOID(check_repeat_range(min, *max));
  const RepeatTreeShape shape = repeat_tree_shape();
  if (max.has_value()) {
    QUORVEL_TRY_VOID(check_range_repeat_budget(min, *max, shape));
  } else {
    QUORVEL_TRY_VOID(check_exact_repeat_budget(min, shape));
  }
  const Symbol x = QUORVEL_TRY(lower_symbol(expr));
  if (max.has_value()) {
    const std::uint32_t r = QUORVEL_TRY(range_repeat(x, min, *max, shape));
    add_rule(*this, lhs, {nt(r)});
    return {};
  }
  // The loop nonterminal is never a memoised repeat, so its rules change no
  // other repeat of x.
  const std::uint32_t s = fresh_nonterminal();
  add_rule(*this, s, {});
  add_rule(*this, s, recursive_pair(s, x));
  if (min > 0) {
    const std::uint32_t e = QUORVEL_TRY(exact_repeat(x, min, shape));
    add_rule(*this, lhs, {nt(e), nt(s)});
  } else {
    add_rule(*this, lhs, {nt(s)});
  }
  return {};
}

// ---------------------------------------------------------------------------
// The non-nullable lowering.

base::Result<void> AstLowering::lower_nonnullable_body(std::uint32_t lhs,
                                                       const GrammarExpr& expr_in) {
  const NestingScope scope = QUORVEL_TRY(enter_nesting());
  const GrammarExpr& expr = expr_in.without_groups();
  switch (expr.kind()) {
    case GrammarExprKind::kGroup:  // looked through above
    case GrammarExprKind::kEmpty:
      return {};
    case GrammarExprKind::kChoice: {
      const auto& alternatives = expr.as<GrammarExpr::Choice>()->alternatives;
      for (const GrammarExpr& alt : alternatives) {
        if (alternatives.size() > 1 && loops_on_lhs(alt, 0)) {
          // A loop lhs → lhs Y would also repeat Y after the other
          // alternatives: the looping one gets a nonterminal of its own.
          const std::uint32_t own = fresh_nonterminal();
          QUORVEL_TRY_VOID(lower_nonnullable_body(own, alt));
          add_rule(*this, lhs, {nt(own)});
        } else {
          QUORVEL_TRY_VOID(lower_nonnullable_body(lhs, alt));
        }
      }
      return {};
    }
    case GrammarExprKind::kRef: {
      const std::optional<Symbol> s =
          QUORVEL_TRY(nonnullable_reference(expr.as<GrammarExpr::Ref>()->name));
      if (s.has_value()) add_rule(*this, lhs, {*s});
      return {};
    }
    case GrammarExprKind::kSequence: {
      const auto& items = expr.as<GrammarExpr::Sequence>()->items;
      bool some_required = false;
      for (const GrammarExpr& item : items) {
        if (!QUORVEL_TRY(is_nullable(item, rule_nullable))) {
          some_required = true;
          break;
        }
      }
      if (some_required) {
        // The sequence cannot be empty: it is its own non-empty form.
        std::vector<Symbol> rhs;
        rhs.reserve(items.size());
        for (const GrammarExpr& item : items) rhs.push_back(QUORVEL_TRY(lower_symbol(item)));
        add_rule(*this, lhs, std::move(rhs));
        return {};
      }
      // Every item may be empty: one alternative per item that takes its
      // non-empty form, the others as they are.
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_member(items[i]));
        if (!y.has_value()) continue;
        std::vector<Symbol> rhs;
        rhs.reserve(items.size());
        for (std::size_t j = 0; j < i; ++j) rhs.push_back(QUORVEL_TRY(lower_symbol(items[j])));
        rhs.push_back(*y);
        for (std::size_t j = i + 1; j < items.size(); ++j) {
          rhs.push_back(QUORVEL_TRY(lower_symbol(items[j])));
        }
        add_rule(*this, lhs, std::move(rhs));
      }
      return {};
    }
    case GrammarExprKind::kRepeat: {
      const auto& rep = *expr.as<GrammarExpr::Repeat>();
      const GrammarExpr& child = *rep.child;
      switch (rep.quantifier.kind()) {
        case QuantifierKind::kOptional:
          return lower_nonnullable_body(lhs, child);
        case QuantifierKind::kZeroOrMore:
        case QuantifierKind::kOneOrMore: {
          const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_member(child));
          if (y.has_value()) {
            add_rule(*this, lhs, {*y});
            add_rule(*this, lhs, recursive_pair(lhs, *y));
          }
          return {};
        }
        case QuantifierKind::kRange: {
          const auto& range = *rep.quantifier.as<Quantifier::Range>();
          if (range.max.has_value()) QUORVEL_TRY_VOID(check_repeat_range(range.min, *range.max));
          const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_member(child));
          if (!y.has_value()) return {};
          if (QUORVEL_TRY(is_nullable(child, rule_nullable))) {
            // A child that may be empty lets every copy but one be empty,
            // so the non-empty strings are those of 1..max non-empty copies
            // (any number when unbounded).
            if (!range.max.has_value()) {
              const std::uint32_t loop = fresh_nonterminal();
              add_rule(*this, loop, {*y});
              add_rule(*this, loop, recursive_pair(loop, *y));
              add_rule(*this, lhs, {nt(loop)});
              return {};
            }
            if (*range.max == 0) return {};
            const std::uint32_t r =
                QUORVEL_TRY(range_repeat(*y, 1, *range.max, repeat_tree_shape()));
            add_rule(*this, lhs, {nt(r)});
            return {};
          }
          const std::uint64_t m = range.min > 0 ? range.min : 1;
          if (!range.max.has_value()) return lower_range_repeat(lhs, child, m, std::nullopt);
          if (*range.max < m) return {};
          const std::uint32_t r = QUORVEL_TRY(range_repeat(*y, m, *range.max, repeat_tree_shape()));
          add_rule(*this, lhs, {nt(r)});
          return {};
        }
      }
      return {};
    }
    case GrammarExprKind::kSubtract: {
      std::optional<GrammarExpr> rewritten = QUORVEL_TRY(exact_alternative_subtraction(expr));
      if (rewritten.has_value()) return lower_nonnullable_body(lhs, *rewritten);
      const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_terminal(expr));
      if (y.has_value()) add_rule(*this, lhs, {*y});
      return {};
    }
    case GrammarExprKind::kSeparatedSequence: {
      const auto& seq = *expr.as<GrammarExpr::SeparatedSequence>();
      const SeparatedLowering s =
          QUORVEL_TRY(lower_separated_sequence(seq.items, *seq.separator, ordered_object_shape()));
      add_rule(*this, lhs, {s.symbol});
      return {};
    }
    case GrammarExprKind::kExprNFA:
      return emit_nonnullable_expr_nfa(lhs, *expr.as<GrammarExpr::ExprNFA>()->automaton);
    case GrammarExprKind::kIntersect:
    case GrammarExprKind::kLiteral:
    case GrammarExprKind::kToken:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kDfa:
    case GrammarExprKind::kAnyByte: {
      const std::optional<Symbol> y = QUORVEL_TRY(nonnullable_terminal(expr));
      if (y.has_value()) add_rule(*this, lhs, {*y});
      return {};
    }
  }
  return {};
}

base::Result<std::optional<Symbol>> AstLowering::nonnullable_member(const GrammarExpr& expr_in) {
  const NestingScope scope = QUORVEL_TRY(enter_nesting());
  const GrammarExpr& expr = expr_in.without_groups();
  switch (expr.kind()) {
    case GrammarExprKind::kRef:
      return nonnullable_reference(expr.as<GrammarExpr::Ref>()->name);
    case GrammarExprKind::kEmpty:
      return std::optional<Symbol>();
    case GrammarExprKind::kLiteral:
      if (expr.as<GrammarExpr::Literal>()->bytes.empty()) return std::optional<Symbol>();
      return nonnullable_terminal(expr);
    case GrammarExprKind::kIntersect:
    case GrammarExprKind::kToken:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kAnyByte:
      return nonnullable_terminal(expr);
    case GrammarExprKind::kSubtract: {
      std::optional<GrammarExpr> rewritten = QUORVEL_TRY(exact_alternative_subtraction(expr));
      if (rewritten.has_value()) return nonnullable_member(*rewritten);
      return nonnullable_terminal(expr);
    }
    case GrammarExprKind::kRepeat:
      if (expr.as<GrammarExpr::Repeat>()->quantifier.kind() == QuantifierKind::kOptional) {
        return nonnullable_member(*expr.as<GrammarExpr::Repeat>()->child);
      }
      break;
    default:
      break;
  }
  // Sequence, Choice, the other repeats, Dfa, SeparatedSequence, ExprNFA.
  const std::uint32_t n = fresh_nonterminal();
  QUORVEL_TRY_VOID(lower_nonnullable_body(n, expr));
  return std::optional<Symbol>(nt(n));
}

base::Result<std::optional<Symbol>> AstLowering::nonnullable_terminal(const GrammarExpr& expr_in) {
  const GrammarExpr& expr = expr_in.without_groups();
  switch (expr.kind()) {
    case GrammarExprKind::kSubtract:
    case GrammarExprKind::kIntersect:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kAnyByte:
    case GrammarExprKind::kDfa: {
      // A prebuilt DFA is as lexical as a class or a regex: its non-empty
      // strings are one terminal like theirs.
      lexer::Expr e = without_empty(QUORVEL_TRY(terminal_expr_for(expr, std::nullopt)));
      const std::string name = absl::StrCat("__nonnullable_terminal_", generated_count);
      return std::optional<Symbol>(Symbol::terminal(intern_expr_terminal(name, std::move(e))));
    }
    case GrammarExprKind::kLiteral: {
      const std::string& bytes = expr.as<GrammarExpr::Literal>()->bytes;
      if (bytes.empty()) return std::optional<Symbol>();
      return std::optional<Symbol>(Symbol::terminal(intern_literal_terminal(bytes)));
    }
    case GrammarExprKind::kToken: {
      const std::uint32_t id = expr.as<GrammarExpr::Token>()->token_id;
      return std::optional<Symbol>(
          Symbol::terminal(intern_token_terminal(absl::StrCat("@token(", id, ")"), id)));
    }
    default:
      return std::optional<Symbol>();
  }
}

base::Result<std::optional<Symbol>> AstLowering::nonnullable_reference(std::string_view name) {
  if (const auto it = nonnullable_refs.find(name); it != nonnullable_refs.end()) {
    return std::optional<Symbol>(nt(it->second));
  }
  const auto body_it = rule_exprs.find(name);
  if (body_it == rule_exprs.end()) {
    return base::GrammarParseError(
        absl::StrCat("unknown rule referenced from SeparatedSequence: ", std::string(name)));
  }
  const GrammarExpr& body = *body_it->second;
  const auto flag_it = terminal_rule_flags.find(name);
  const bool is_terminal = flag_it != terminal_rule_flags.end() && flag_it->second;
  const auto nullable_it = rule_nullable.find(name);
  const bool nullable = nullable_it != rule_nullable.end() && nullable_it->second;
  const bool needs_own_form =
      nullable || (is_terminal && internal_terminal_names.contains(name));
  if (!needs_own_form) return std::optional<Symbol>(nt(nonterminal_for_rule(name)));

  // Recorded before the body is lowered, so recursive references reach it.
  const std::uint32_t n = fresh_nonterminal();
  nonnullable_refs.emplace(std::string(name), n);
  if (!is_terminal) {
    QUORVEL_TRY_VOID(lower_nonnullable_body(n, body));
    return std::optional<Symbol>(nt(n));
  }
  lexer::Expr e = without_empty(QUORVEL_TRY(terminal_expr_for(body, name)));
  if (!matches_nothing(e)) {
    const std::uint32_t t =
        intern_expr_terminal(absl::StrCat("__nonnullable_ref_", std::string(name)), std::move(e));
    add_rule(*this, n, {Symbol::terminal(t)});
  }
  return std::optional<Symbol>(nt(n));
}

}  // namespace quorvel::grammar
