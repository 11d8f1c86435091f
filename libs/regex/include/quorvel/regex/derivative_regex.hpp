// A derivative-based regular-expression engine over bytes: an interning
// expression builder with Boolean operations (and, or, not), a lazily built
// DFA whose states are expressions, and a bounded emptiness test of
// intersections (do two patterns overlap?).
//
// The derivative of an expression E by a byte b is the expression of the
// rest strings w such that b w matches E. The DFA's states are derivatives,
// computed on demand and cached; equal expressions are interned to one id
// (and normalised: unions and intersections are flattened, sorted and
// deduplicated), which keeps the set of states finite.
//
//   ExprBuilder builder;
//   ExprRef a = QUORVEL_TRY(builder.parse_search("^a", {}));
//   ExprRef b = QUORVEL_TRY(builder.parse_search("^a+", {}));
//   ExprRef both = QUORVEL_TRY(builder.mk_and({a, b}));
//   OverlapOutcome o = builder.check_nonempty(both, 10000);  // kOverlap
//
// Matching semantics: an expression matches whole byte strings (parse), or
// strings that contain a match somewhere (parse_search, the JSON Schema
// reading of a pattern). Assertions are exact: ^ and \A hold only at the
// start, $ and \z only at the end, multi-line anchors also next to \n, and
// the ASCII word boundaries look at the neighbouring bytes. The Unicode word
// boundaries and CRLF anchors are refused with an error.
//
// Budgets: every derivative step costs one unit of work. A DFA is built with
// a work limit (successor computations fail once it is spent); the
// emptiness test takes a fuel budget and answers kUndecided when it runs
// out. No operation loops without charging its budget.
//
// Thread-safety: an ExprBuilder and a LazyRegex are used by one thread at a
// time (they cache as they go).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex {

// An interned expression of one ExprBuilder.
using ExprRef = uint32_t;

// Parser settings for the engine; the defaults are those of parse_regex.
struct DerivativeSyntax {
  bool unicode = true;     // off: classes and \xHH over bytes
  bool utf8 = true;        // refuse patterns that can match invalid UTF-8
  uint32_t nest_limit = 250;
};

enum class OverlapOutcome : uint8_t {
  kOverlap,     // some string matches
  kNoOverlap,   // no string matches
  kUndecided,   // the fuel ran out first
};

struct ExprBuilderImpl;

class ExprBuilder {
 public:
  ExprBuilder();
  ~ExprBuilder();
  ExprBuilder(ExprBuilder&&) noexcept;
  ExprBuilder& operator=(ExprBuilder&&) noexcept;
  ExprBuilder(const ExprBuilder&) = delete;
  ExprBuilder& operator=(const ExprBuilder&) = delete;

  // The expression of the pattern, matching whole strings. Errors:
  // GrammarParse with the parser's message, or with "unsupported assertion
  // in derivative regex: <kind>" for Unicode word boundaries and CRLF
  // anchors.
  [[nodiscard]] base::Result<ExprRef> parse(std::string_view pattern,
                                            const DerivativeSyntax& syntax = {});
  // The strings that contain a match of the pattern (an unanchored search;
  // with UTF-8 mode on, only valid UTF-8 strings). Errors as parse.
  [[nodiscard]] base::Result<ExprRef> parse_search(std::string_view pattern,
                                                   const DerivativeSyntax& syntax = {});
  // A tree (from parse_regex) as a whole-string expression; errors for
  // unsupported assertions.
  [[nodiscard]] base::Result<ExprRef> from_tree(const SyntaxTree& tree);

  // Boolean combinations. Errors: Compilation "derivative regex expression
  // limit exceeded" when the builder holds more than kMaxExpressions.
  [[nodiscard]] base::Result<ExprRef> mk_and(const std::vector<ExprRef>& operands);
  [[nodiscard]] base::Result<ExprRef> mk_or(const std::vector<ExprRef>& operands);
  [[nodiscard]] base::Result<ExprRef> mk_not(ExprRef operand);

  // Whether some byte string matches `e`, deciding within `fuel` derivative
  // steps. kOverlap/kNoOverlap are exact answers.
  OverlapOutcome check_nonempty(ExprRef e, uint64_t fuel);

  // The number of interned expressions.
  size_t size() const;

  static constexpr size_t kMaxExpressions = 4'000'000;

 private:
  friend class LazyRegex;
  std::unique_ptr<ExprBuilderImpl> impl_;
};

// A DFA over bytes whose states are computed on demand. States are small
// integers; state ids stay valid for the regex's life. The byte-class map
// groups bytes that behave alike in every state.
class LazyRegex {
 public:
  using StateId = uint32_t;
  static constexpr uint64_t kNoWorkLimit = UINT64_MAX;

  // Takes the builder (its expressions and caches move into the regex).
  // Errors: Compilation "derivative regex work limit exceeded" when the
  // expression alone is larger than the limit.
  [[nodiscard]] static base::Result<LazyRegex> from_expr(ExprBuilder builder, ExprRef e,
                                                         uint64_t work_limit);
  // Parses with default settings (whole-string match), no work limit.
  [[nodiscard]] static base::Result<LazyRegex> from_pattern(std::string_view pattern);

  LazyRegex(LazyRegex&&) noexcept;
  LazyRegex& operator=(LazyRegex&&) noexcept;
  ~LazyRegex();

  // byte -> class; classes are 0..class_count()-1 and each has a byte.
  const std::array<uint8_t, 256>& byte_classes() const;
  uint32_t class_count() const;

  StateId initial_state() const;
  // Whether the bytes read to reach `s` match.
  bool is_accepting(StateId s) const;
  // Whether `s` can never accept again (its expression is empty).
  bool is_dead(StateId s) const;
  // The successor on `byte`, computed (and cached) when needed. Error:
  // Compilation "derivative regex work limit exceeded".
  [[nodiscard]] base::Result<StateId> transition(StateId s, uint8_t byte);
  // The successor when already cached.
  std::optional<StateId> cached_transition(StateId s, uint8_t byte) const;
  // The number of states discovered so far.
  size_t state_count() const;

  struct Impl;

 private:
  explicit LazyRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::regex
