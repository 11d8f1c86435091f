// Expression NFA fragments; see expr_nfa.hpp.
#include "quorvel/lexer/expr_nfa.hpp"

#include <bit>
#include <limits>
#include <string>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_fragment.hpp"

namespace quorvel::lexer {

uint64_t repeat_max_copies() { return base::switches::read_now::lexer_repeat_max_copies(); }

base::Result<void> compile_expr_into_nfa(const Expr& e, LexerNfa& nfa, uint32_t entry,
                                         uint32_t exit) {
  return compile_expr_into_nfa_with_budget(e, nfa, entry, exit, repeat_max_copies());
}

base::Result<void> compile_expr_into_nfa_with_budget(const Expr& e, LexerNfa& nfa,
                                                     uint32_t entry, uint32_t exit,
                                                     uint64_t max_repeat_copies) {
  ExprNfaBuilder builder(nfa, max_repeat_copies);
  return builder.compile(e, entry, exit);
}

uint32_t ExprNfaBuilder::new_state() {
  const size_t id = nfa_.states.size();
  if (id >= std::numeric_limits<uint32_t>::max()) base::fatal("lexer NFA state ID overflow");
  nfa_.states.emplace_back();
  return static_cast<uint32_t>(id);
}

void ExprNfaBuilder::add_edge(uint32_t from, const U8Set& label, uint32_t to) {
  if (from < nfa_.states.size()) nfa_.states[from].transitions.push_back({label, to});
}

void ExprNfaBuilder::add_epsilon(uint32_t from, uint32_t to) {
  if (from < nfa_.states.size()) nfa_.states[from].epsilons.push_back(to);
}

base::Result<void> ExprNfaBuilder::reserve_copies(uint64_t n) {
  if (n > max_copies_ - used_copies_) {
    return base::CompilationError(
        "repeat needs " + std::to_string(n) + " more copies of its body, past the budget of " +
        std::to_string(max_copies_) + " copies (QUORVEL_LEXER_REPEAT_MAX_COPIES)");
  }
  used_copies_ += n;
  return {};
}

base::Result<void> ExprNfaBuilder::compile(const Expr& e, uint32_t s, uint32_t t) {
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = e.as<Expr::U8Seq>()->bytes;
      if (bytes.empty()) {
        add_epsilon(s, t);
        return {};
      }
      uint32_t cur = s;
      for (size_t i = 0; i < bytes.size(); ++i) {
        const uint32_t target = i + 1 == bytes.size() ? t : new_state();
        U8Set label;
        label.insert(bytes[i]);
        add_edge(cur, label, target);
        cur = target;
      }
      return {};
    }
    case ExprKind::kU8Class:
      add_edge(s, e.as<Expr::U8Class>()->set, t);
      return {};
    case ExprKind::kDfa:
      append_dfa_fragment(*e.as<Expr::Dfa>()->dfa, nfa_.states, s, t);
      return {};
    case ExprKind::kIntersect:
      base::fatal("nested Expr::Intersect must be lowered before NFA compilation");
    case ExprKind::kExclude:
      base::fatal("nested Expr::Exclude must be lowered before NFA compilation");
    case ExprKind::kSeq: {
      const auto& items = e.as<Expr::Seq>()->items;
      if (items.empty()) {
        add_epsilon(s, t);
        return {};
      }
      uint32_t cur = s;
      for (size_t i = 0; i + 1 < items.size(); ++i) {
        const uint32_t h = new_state();
        QUORVEL_TRY_VOID(compile(items[i], cur, h));
        cur = h;
      }
      return compile(items.back(), cur, t);
    }
    case ExprKind::kChoice:
      for (const Expr& arm : e.as<Expr::Choice>()->items) QUORVEL_TRY_VOID(compile(arm, s, t));
      return {};
    case ExprKind::kRepeat:
      return compile_repeat(*e.as<Expr::Repeat>(), s, t);
    case ExprKind::kShared:
      return compile(*e.as<Expr::Shared>()->target, s, t);
    case ExprKind::kEpsilon:
      add_epsilon(s, t);
      return {};
  }
  base::fatal("unknown expression variant");
}

base::Result<void> ExprNfaBuilder::compile_repeat(const Expr::Repeat& r, uint32_t s, uint32_t t) {
  const Expr& body = *r.expr;
  if (r.max) {
    const uint64_t max = *r.max;
    if (max < r.min) return {};  // no string matches
    // Every path through the fragment passes distinct copies, and a path of
    // `max` copies exists, so at least `max` copies get built: checking it
    // up front fails before any work, never for a repeat that would fit.
    if (max > max_copies_ - used_copies_) QUORVEL_TRY_VOID(reserve_copies(max));
    RepeatFragmentBuilder frag(body, *this);
    const uint32_t optional = QUORVEL_TRY(frag.up_to(max - r.min, t));
    const uint32_t entry = QUORVEL_TRY(frag.exact(r.min, optional));
    add_epsilon(s, entry);
    return {};
  }
  // Unbounded: m copies in a chain, then a loop of one more copy at the hub.
  const uint64_t needed =
      r.min == std::numeric_limits<uint64_t>::max() ? r.min : r.min + 1;
  if (needed > max_copies_ - used_copies_) QUORVEL_TRY_VOID(reserve_copies(needed));
  uint32_t hub;
  if (r.min > 0) {
    uint32_t cur = s;
    for (uint64_t i = 0; i < r.min; ++i) {
      const uint32_t h = new_state();
      QUORVEL_TRY_VOID(reserve_copies(1));
      QUORVEL_TRY_VOID(compile(body, cur, h));
      cur = h;
    }
    hub = cur;
  } else {
    hub = new_state();
    add_epsilon(s, hub);
  }
  add_epsilon(hub, t);
  const uint32_t w = new_state();
  QUORVEL_TRY_VOID(reserve_copies(1));
  QUORVEL_TRY_VOID(compile(body, hub, w));
  add_epsilon(w, hub);
  return {};
}

base::Result<uint32_t> RepeatFragmentBuilder::exact_power(uint64_t count, uint32_t next) {
  if (auto it = exact_memo_.find(Key{count, next}); it != exact_memo_.end()) return it->second;
  uint32_t entry;
  if (count == 1) {
    entry = builder_.new_state();
    QUORVEL_TRY_VOID(builder_.reserve_copies(1));
    QUORVEL_TRY_VOID(builder_.compile(body_, entry, next));
  } else {
    const uint32_t inner = QUORVEL_TRY(exact_power(count / 2, next));
    entry = QUORVEL_TRY(exact_power(count / 2, inner));
  }
  exact_memo_.emplace(Key{count, next}, entry);
  return entry;
}

base::Result<uint32_t> RepeatFragmentBuilder::exact(uint64_t count, uint32_t next) {
  if (count == 0) return next;
  const uint64_t c = std::bit_floor(count);
  const uint32_t rest = QUORVEL_TRY(exact(count - c, next));
  return exact_power(c, rest);
}

base::Result<uint32_t> RepeatFragmentBuilder::up_to(uint64_t count, uint32_t next) {
  if (count == 0) return next;
  if (auto it = optional_memo_.find(Key{count, next}); it != optional_memo_.end()) {
    return it->second;
  }
  const uint32_t node = builder_.new_state();
  const uint64_t c = std::bit_floor(count);
  const uint32_t fewer = QUORVEL_TRY(up_to(c - 1, next));
  builder_.add_epsilon(node, fewer);
  const uint32_t tail = QUORVEL_TRY(up_to(count - c, next));
  const uint32_t block = QUORVEL_TRY(exact_power(c, tail));
  builder_.add_epsilon(node, block);
  optional_memo_.emplace(Key{count, next}, node);
  return node;
}

}  // namespace quorvel::lexer
