// Shared steps of the lazy zero-minimum repeat strategies (file-group
// internal; not part of the lexer's public headers).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"

namespace quorvel::lexer::lazy_internal {

// The repeat side split off, the other side prepared as a DFA-backed
// operand, the shared byte classes and the other DFA's class rows.
struct RepeatSide {
  uint32_t side = 0;  // component index of the repeat side
  ZeroMinRepeatSplit split;
  std::optional<ProductOperand> other;
  const LexerDfa* other_dfa = nullptr;  // points into `other`
  std::optional<uint32_t> other_dead;
  ByteClasses classes;
  std::vector<ClassRow> other_rows;  // per other state, by class
};

// None when no side splits or the other side is not a finite DFA-backed
// operand. Errors: budgets of compiling the repeat's body and suffix.
base::Result<std::optional<RepeatSide>> prepare_repeat_side(const Expr& component0,
                                                            const Expr& component1,
                                                            bool try_trace);

// Strategy 3: the deferred dense product of the two components; none when
// it declines. Errors: those of preparing the operands (budgets).
base::Result<std::optional<ZeroMinRepeatProductResult>> deferred_dense_fallback(
    const Expr& component0, const Expr& component1, uint64_t min_product_pairs,
    bool allow_runtime, bool profile, bool detail);

}  // namespace quorvel::lexer::lazy_internal
