// Shared sub-expression DFA cache and large bounded repeats.
//
// Grammars often repeat one large sub-expression in many terminals. Before a
// compile of many terminals, build_shared_subexpr_dfa_cache finds the
// sub-expressions that are both large and frequent, compiles each of them once
// and rewrites the terminals so that every occurrence becomes an `Expr::Dfa`
// node sharing that one automaton. The direct structural builders reuse the
// same cache to find the automaton of a repeat body without compiling it again.
//
// An automaton may stand in for a sub-expression inside a larger structural
// build only when its language excludes the empty string and is prefix-free
// (no accepted word is a proper prefix of another): then "one more copy of the
// body starts here" is decided by the byte alone, which is what layered repeat
// unrolling relies on. SharedSubexprDfaCache::get applies that rule.
//
// This file also holds the recognisers of large bounded repeats (upper bound
// 4096 or more) that later stages compile specially, and the state estimate
// of literal-framed repeats that lets a caller pick a compile plan up front.
//
//   SharedSubexprDfaCache cache;
//   cache.insert(body.clone(), body_dfa);
//   auto dfa = QUORVEL_TRY(SharedSubexprDfaCache::get(body, &cache));  // hit
//   auto none = QUORVEL_TRY(SharedSubexprDfaCache::get(Expr::bytes(""), nullptr));
//   // none == nullptr: the empty string is not a usable body.
//
// Errors: every operation that compiles an expression returns base::Result;
// the only errors are the Compilation errors of the NFA path (repeat-copy and
// determinization budgets), passed through unchanged. An expression holding
// an intersection or exclusion is not compiled here (it needs the product
// compile); the operation answers "none" for it instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Expression -> shared one-group automaton, keyed by Expr::hash and Expr::eq.
// Owns its keys; the automata are shared (they also live on inside the `Dfa`
// nodes of rewritten expressions). Insertion-ordered, so iteration is
// deterministic. Filled by one owner, then read concurrently (const methods
// only); get never inserts.
class SharedSubexprDfaCache {
 public:
  SharedSubexprDfaCache() = default;

  // Stores `dfa` under `key` (replacing an equal key's automaton).
  // REQUIRES: dfa is not null (fatal otherwise).
  void insert(Expr key, std::shared_ptr<const LexerDfa> dfa);

  // The automaton stored under an expression equal to `e` itself (Shared
  // wrappers of `e` are NOT looked through here), or null.
  std::shared_ptr<const LexerDfa> find(const Expr& e) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const base::FxIndexMap<Expr, std::shared_ptr<const LexerDfa>>& entries() const {
    return entries_;
  }

  // The automaton that may stand in for `e` in a structural build, or null.
  // Shared wrappers of `e` are followed first. A non-empty cache holding the
  // followed expression answers with its automaton. Otherwise (no cache, an
  // empty cache or a miss) the expression is compiled through the NFA path
  // and returned as a new shared automaton only when it has a state and
  // is_prefix_free holds; null else (also for expressions with group
  // operations). The cache is never filled.
  static base::Result<std::shared_ptr<const LexerDfa>> get(const Expr& e,
                                                           const SharedSubexprDfaCache* cache);

 private:
  base::FxIndexMap<Expr, std::shared_ptr<const LexerDfa>> entries_;
};

// get without a cache, returning the (unshared) automaton itself; none when
// it is not prefix-free, has no state, or the expression has group operations.
base::Result<std::optional<LexerDfa>> compile_prefix_free_dfa(const Expr& e);

// False when state 0 accepts (the language holds the empty string) or when
// some accepting state (non-empty finalizer set) has a byte transition into a
// state from which acceptance is reachable; true otherwise. A DFA that
// accepts nothing, or has no states, is prefix-free.
bool is_prefix_free(const LexerDfa& dfa);

// True when a Repeat with an upper bound of 4096 or more is reachable through
// both operands of Intersect and Exclude, Seq and Choice items, Repeat bodies
// and Shared targets. Unbounded repeats never count.
bool has_large_bounded_repeat(const Expr& e);

// The bound from which a repeat counts as large.
inline constexpr uint64_t kLargeBoundedRepeatMax = 4096;

// A bounded repeat whose body has a prefix-free, non-nullable automaton.
struct LargeBoundedRepeat {
  std::shared_ptr<const LexerDfa> body;
  uint32_t min = 0;
  uint32_t max = 0;
};

// The repeat and the alphabet of the whole repeat expression. `repeat` and
// `second` are equal at creation (two references to one automaton).
struct LargeBoundedRepeatPlan {
  LargeBoundedRepeat repeat;
  LargeBoundedRepeat second;
  U8Set alphabet;
};

struct LargeBoundedRepeatIntersection {
  LargeBoundedRepeat left;
  LargeBoundedRepeat right;
  U8Set alphabet;  // intersection of the two sides' alphabets; never empty
};

// Followed: a Repeat whose upper bound is at least `threshold` and at least
// its minimum, whose body has no large bounded repeat and a usable automaton
// (get without a cache), with both bounds below 2^32; none otherwise.
base::Result<std::optional<LargeBoundedRepeat>> large_bounded_repeat(const Expr& e,
                                                                    uint64_t threshold);

// large_bounded_repeat with threshold 4096; none also when the expression's
// alphabet is empty.
base::Result<std::optional<LargeBoundedRepeatPlan>> large_bounded_repeat_plan(const Expr& e);

// Followed: an Intersect with at least one side (followed) a Repeat bounded
// at 4096 or more, both sides large_bounded_repeat with threshold 0 and
// minimum 0, and intersecting alphabets; none otherwise.
base::Result<std::optional<LargeBoundedRepeatIntersection>> large_bounded_repeat_intersection(
    const Expr& e);

// For a sequence of literal bytes, one bounded Repeat and a non-empty literal
// suffix (nested Seq and Shared flattened): prefix length + suffix length +
// (max + 1) x the states of the body's prefix-free automaton. None for other
// shapes, an unusable body, or an overflow.
base::Result<std::optional<uint64_t>> repeat_sequence_state_estimate(const Expr& e);

// The largest repeat_sequence_state_estimate of `e` and every node below it
// (Intersect/Exclude operands, Seq/Choice items, Repeat bodies, Shared
// targets); none when no node has one.
base::Result<std::optional<uint64_t>> max_repeat_sequence_state_estimate(const Expr& e);

// Finds large, frequent sub-expressions of the terminals, compiles each once
// (in parallel, results in input order) and returns the terminals rewritten
// with substitute_cached_subexpr_dfas; none when the scan is switched off,
// the terminals are too small in total, or nothing qualifies. Switches, read
// on every call: QUORVEL_DISABLE_SHARED_SUBEXPR_DFA_CACHE (presence: never),
// QUORVEL_FORCE_SHARED_SUBEXPR_DFA_CACHE (presence: ignore the total size),
// QUORVEL_SHARED_SUBEXPR_MIN_TOTAL_SIZE (40000), QUORVEL_SHARED_SUBEXPR_MIN_SIZE
// (80), QUORVEL_SHARED_SUBEXPR_MIN_OCCURRENCES (12); counts are untrimmed
// decimals with an optional "+", and 0, 1 or anything unusable gives the
// default. With QUORVEL_PROFILE_TOKENIZER_TIMING present it writes the
// "shared_subexpr_scan", "shared_subexpr_dfa_entry" and "shared_subexpr_dfas"
// profile lines. Each rewritten terminal keeps its language.
base::Result<std::optional<std::vector<Expr>>> build_shared_subexpr_dfa_cache(
    std::span<const Expr> terminals);

// The same operation under the name the compile plan uses for it.
inline base::Result<std::optional<std::vector<Expr>>> scan_shared_subexprs(
    std::span<const Expr> terminals) {
  return build_shared_subexpr_dfa_cache(terminals);
}

// A copy of `e` in which every sub-expression held by the cache (exact key
// match, Shared wrappers not followed) is an `Expr::Dfa` node sharing the
// cached automaton; the outermost match wins and its subtree is not visited.
Expr substitute_cached_subexpr_dfas(const Expr& e, const SharedSubexprDfaCache& cache);

}  // namespace quorvel::lexer
