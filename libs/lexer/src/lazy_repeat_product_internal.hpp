// Shared steps of the lazy zero-minimum repeat strategies (file-group
// internal; not part of the lexer's public headers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"

namespace quorvel::lexer::lazy_internal {

// A  prefix · body{0,max} · suffix  site in a (Shared followed) Seq whose
// nested Seq items are spliced in one level: the literal prefix bytes, the
// repeat's upper bound, and body and suffix compiled (body of 1 to 256
// states, neither accepting at its start).
struct ZeroMinRepeatSite {
  std::vector<uint8_t> prefix;
  uint64_t max = 0;
  LexerDfa body;
  LexerDfa suffix;
};

// What a caller makes of a zero-min repeat's upper bound.
enum class RepeatBoundVerdict : uint8_t {
  kSkip,    // look at the next item
  kTry,     // compile body and suffix and take the site if they qualify
  kRefuse,  // give up on the whole expression
};

// The first site, scanning items left to right (the last item is never the
// repeat), whose bound `judge` lets through and whose body and suffix
// qualify; none when there is none, when `judge` refuses, or when the items
// before the chosen repeat are not literal. Errors: compile budgets of body
// and suffix.
base::Result<std::optional<ZeroMinRepeatSite>> find_zero_min_repeat_site(
    const Expr& e, const std::function<RepeatBoundVerdict(uint64_t max)>& judge);

// Group 0 is the one group of the component DFAs these strategies combine.
inline bool accepts0(const LexerDfaState& s) { return s.finalizers.contains(0); }
inline bool future0(const LexerDfaState& s) { return s.possible_future_group_ids.contains(0); }
inline bool live0(const LexerDfaState& s) { return accepts0(s) || future0(s); }

// Profile clocks: read only when profiling, so a run without profiling
// never touches the clock.
inline std::optional<base::Instant> clock_if(bool profile) {
  return profile ? std::optional<base::Instant>(base::Instant::now()) : std::nullopt;
}

// Milliseconds between two profile clocks; 0 when either was not read.
inline double ms_between(const std::optional<base::Instant>& a,
                         const std::optional<base::Instant>& b) {
  return a && b ? base::elapsed_ms(*a, *b) : 0.0;
}

// True when a suffix state of `s` accepts group 0.
inline bool some_suffix_accepts(const RepeatCounterState& s, const LexerDfa& suffix) {
  for (uint32_t t : s.suffix_states)
    if (accepts0(suffix.state(t))) return true;
  return false;
}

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
