// Expression NFA fragments: the Thompson-style construction that adds one
// expression to a lexer NFA between an entry and an exit state, so that
// every byte path from entry to exit spells a string of the expression.
// Only states, transitions and epsilons are appended; groups are never set.
// Intersect and Exclude have no NFA form: the compile plan lowers them into
// product components first, and meeting one here is a broken invariant.
//
// Repeats are the one place where user input can make the NFA huge: a
// counted repeat copies its body once per repetition, and nested counts
// multiply. Every body copy built during one compile is counted against a
// budget (QUORVEL_LEXER_REPEAT_MAX_COPIES, read on every call); a compile
// that would exceed it stops with a Compilation error instead of exhausting
// memory. The NFA may then hold a partial fragment and should be dropped.
//
//   LexerNfa nfa{LexerNfa::with_states(2), 0};
//   nfa.states[1].add_group(0);
//   QUORVEL_TRY_VOID(compile_expr_into_nfa(expr, nfa, 0, 1));
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"

namespace quorvel::lexer {

// The budget when the switch is unset.
inline constexpr uint64_t kDefaultRepeatMaxCopies = 65536;

// The repeat budget as the switch gives it now.
uint64_t repeat_max_copies();

// Adds the fragment of `e` from `entry` to `exit` with the budget of the
// switch. Edges and epsilons from a state id past the NFA's states are not
// added. Fatal: an Intersect or Exclude anywhere in `e`, or more than u32
// states.
base::Result<void> compile_expr_into_nfa(const Expr& e, LexerNfa& nfa, uint32_t entry,
                                         uint32_t exit);

// The same with an explicit budget of repeat body copies.
base::Result<void> compile_expr_into_nfa_with_budget(const Expr& e, LexerNfa& nfa,
                                                     uint32_t entry, uint32_t exit,
                                                     uint64_t max_repeat_copies);

// The shared state of one compile: the NFA being built and the copy budget.
class ExprNfaBuilder {
 public:
  ExprNfaBuilder(LexerNfa& nfa, uint64_t max_repeat_copies)
      : nfa_(nfa), max_copies_(max_repeat_copies) {}

  base::Result<void> compile(const Expr& e, uint32_t entry, uint32_t exit);

  // A new empty state; its id is the old state count.
  uint32_t new_state();
  void add_edge(uint32_t from, const U8Set& label, uint32_t to);
  void add_epsilon(uint32_t from, uint32_t to);

  // Claims `n` body copies of the budget, or fails without claiming any.
  base::Result<void> reserve_copies(uint64_t n);
  uint64_t copies_used() const { return used_copies_; }

  LexerNfa& nfa() { return nfa_; }

 private:
  base::Result<void> compile_repeat(const Expr::Repeat& r, uint32_t entry, uint32_t exit);

  LexerNfa& nfa_;
  uint64_t max_copies_;
  uint64_t used_copies_ = 0;
};

// Expands one bounded repeat by binary decomposition: blocks of 2^k body
// copies are built once per (count, continuation) and reused, so the
// optional tail of x{m,n} shares its blocks. Every body copy built claims
// one unit of the builder's budget.
class RepeatFragmentBuilder {
 public:
  RepeatFragmentBuilder(const Expr& body, ExprNfaBuilder& builder)
      : body_(body), builder_(builder) {}

  // Entry of exactly `count` copies (a power of two) followed by `next`.
  base::Result<uint32_t> exact_power(uint64_t count, uint32_t next);
  // Entry of exactly `count` copies followed by `next`; `next` for 0.
  base::Result<uint32_t> exact(uint64_t count, uint32_t next);
  // Entry of zero to `count` copies followed by `next`; `next` for 0.
  base::Result<uint32_t> up_to(uint64_t count, uint32_t next);

 private:
  using Key = std::pair<uint64_t, uint32_t>;  // (count, continuation)

  const Expr& body_;
  ExprNfaBuilder& builder_;
  // Lookup only: their order never reaches the NFA.
  base::FxHashMap<Key, uint32_t> exact_memo_;
  base::FxHashMap<Key, uint32_t> optional_memo_;
};

}  // namespace quorvel::lexer
