// A compiled regular expression that tests concrete strings, with size
// limits on the compiled program.
//
// The pattern is parsed by this library's parser (regex_syntax.hpp), so the
// syntax and the Unicode semantics (classes, properties, case folding) are
// the parser's; the tree is then printed as an equivalent RE2 pattern and
// compiled by RE2 with a memory budget. Assertions RE2 cannot express (the
// Unicode word boundaries and the CRLF line anchors) are evaluated exactly
// by a slower matcher over the syntax tree instead: Unicode word boundaries
// only when the text is not ASCII (over ASCII text they coincide with RE2's
// \b), the rest always.
//
//   auto m = RegexMatcher::compile("^[a-z]+\\d$");
//   if (!m) return m.error();
//   bool ok = m->is_match("abc1");   // unanchored search
//
// Immutable once built; is_match is const and safe to call from several
// threads at once. Copies share the compiled program.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "quorvel/base/core_error.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex {

// The engine's limits. RE2 has one memory knob: it gives two thirds of it to
// the compiled program and the rest to its lazy DFAs, so the knob is set to
// 1.5 x size_limit, which leaves the DFA caches about half of size_limit
// (5 MiB by default, above dfa_size_limit, which documents the intended
// floor). A full DFA cache only slows RE2 down (it falls back to its NFA);
// it never changes a result.
struct MatcherLimits {
  uint64_t size_limit = 10 * 1024 * 1024;     // compiled program budget, bytes
  uint64_t dfa_size_limit = 2 * 1024 * 1024;  // lazy DFA cache budget, bytes (floor)
  uint32_t nest_limit = 250;
};

// The message (prefix) of a program over budget; the full text is
// "Compiled regex exceeds size limit of <bytes> bytes.".
inline constexpr std::string_view kSizeLimitMessage = "Compiled regex exceeds size limit";

class RegexMatcher {
 public:
  // Parses (default parser settings, the limits' nesting limit) and
  // compiles. Errors: GrammarParse with the parser's message; Compilation
  // whose message contains kSizeLimitMessage when the program is too large.
  [[nodiscard]] static base::Result<RegexMatcher> compile(std::string_view pattern,
                                                          const MatcherLimits& limits = {});
  // Compiles a tree (from parse_regex with UTF-8 mode on). Errors as above.
  [[nodiscard]] static base::Result<RegexMatcher> from_tree(const SyntaxTree& tree,
                                                            const MatcherLimits& limits = {});

  // Whether the pattern matches somewhere in `text` (unanchored search).
  // `text` is read as UTF-8; invalid bytes match no character.
  bool is_match(std::string_view text) const;

  // The RE2 pattern text this matcher compiled (empty when the tree matcher
  // serves every text); for diagnostics and tests.
  const std::string& engine_pattern() const;

  struct Impl;

 private:
  explicit RegexMatcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorvel::regex
