// Length and cost questions about a string pattern, asked before the string
// lowering decides how to combine a pattern with minLength and maxLength.
//
// Intersecting a pattern's language with a length window can be costly for
// the tokenizer compiler, so the lowering first asks: how long are the
// pattern's matches, are the bounds implied or contradicted by it, can the
// bounds move into the pattern itself, and how costly would the combination
// be? The answers come from small walks over the pattern's syntax tree
// (regex_syntax.hpp). Lengths count characters (Unicode scalar values); in
// the cost estimate a Literal node or a Class node is one unit.
//
//   classify_length_bounds("^[a-z]{3}$", 3, 3);   // kImplied
//   fold_length_into_pattern("^a+$", 2, 5);       // Folded, a{2,5} between anchors
//   repeat_regex_text("x", 0, 1);                 // "(?:x){0,1}"
//
// Pattern texts are parsed as given, with the default parser settings;
// callers pass texts that went through rewrite_pattern_shorthands where they
// need that. Nothing here fails with a message: a parse failure or an
// overflow becomes kUndetermined, kNotApplicable or none, and the caller
// decides. Every walk visits each node once; all counters saturate or give
// up, so pathological repetition bounds cannot overflow. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

// The length range, in characters, of the strings a tree matches.
struct LengthBounds {
  bool bounded = true;         // the maximum is finite
  std::uint64_t max_chars = 0;  // meaningful only when bounded
  std::uint64_t min_chars = 0;
  friend bool operator==(const LengthBounds&, const LengthBounds&) = default;
};

// The cost estimate of matching a pattern under a length budget. All values
// saturate at the largest u64.
struct PatternCost {
  bool bounded = true;               // every repetition has an upper bound
  std::uint64_t max_units = 0;       // meaningful only when bounded
  std::uint64_t cost = 0;
  std::uint64_t variable_repeats = 0;
  std::uint64_t min_units = 0;
  bool has_variable_repeat = false;
  friend bool operator==(const PatternCost&, const PatternCost&) = default;
};

// How a pattern relates to a [min, max] length window.
enum class LengthBoundsVerdict : std::uint8_t {
  kContradiction = 0,  // no string satisfies both
  kImplied = 1,        // the bounds follow from the pattern
  kNeeded = 2,         // both must be enforced
  kUndetermined = 255, // the pattern did not parse or its lengths overflow
};

// The outcome of folding length bounds into a pattern.
struct LengthFold {
  enum class Kind : std::uint8_t { kFolded, kUnsatisfiable, kTooLarge, kNotApplicable };
  Kind kind = Kind::kNotApplicable;
  std::string text;  // the rewritten pattern, for kFolded only
  friend bool operator==(const LengthFold&, const LengthFold&) = default;
};

// The number of characters of every match of `tree`, or none when it varies
// (or a Look is involved, or a literal is not UTF-8, or it overflows).
std::optional<std::uint64_t> exact_char_length(const regex::SyntaxTree& tree);

// The length range of `tree`'s matches; none when a literal is not UTF-8 or
// a count overflows. A repetition without a maximum is unbounded.
std::optional<LengthBounds> strict_char_length_bounds(const regex::SyntaxTree& tree);

// The cost estimate of `tree` under the length budget `budget`.
PatternCost pattern_match_cost(const regex::SyntaxTree& tree, std::uint64_t budget);

// Parses `pattern`, strips its anchors and returns the cost under `budget`;
// none when it does not parse.
std::optional<std::uint64_t> pattern_cost_for_budget(std::string_view pattern,
                                                     std::uint64_t budget);

// The cost of `pattern` plus the budget plus 3 (saturating), where the budget
// is `max_length`, or the pattern's own largest unit count when no maximum is
// given; none when the pattern does not parse, or when no maximum is given
// and the pattern is unbounded.
std::optional<std::uint64_t> pattern_cost_with_length(std::string_view pattern,
                                                      std::optional<std::uint64_t> max_length);

// The verdict for `pattern` under [min_length, max_length]. Only a pattern
// anchored at both ends (text anchors) can imply the bounds.
LengthBoundsVerdict classify_length_bounds(std::string_view pattern, std::uint64_t min_length,
                                           std::uint64_t max_length);

// Moves [min_length, max_length] into the one variable repetition of a
// pattern anchored at both text ends whose other items have fixed lengths.
// kFolded carries the rewritten pattern text (text anchors around it).
LengthFold fold_length_into_pattern(std::string_view pattern, std::uint64_t min_length,
                                    std::uint64_t max_length);

// "(?:" T ")" followed by the repetition: "*" (0 and no max), "+" (1 and no
// max), "{n,}", "{n}" (max equals min) or "{n,m}" (also for 0 to 1).
std::string repeat_regex_text(std::string_view text, std::uint64_t min,
                              std::optional<std::uint64_t> max);

// The repetition of `char_text` that a pattern needs to enforce the length
// bounds: none when neither bound is set, or when a maximum is set and the
// pattern implies the bounds.
std::optional<std::string> bounded_pattern_repeat_regex(std::string_view pattern,
                                                        std::string_view char_text,
                                                        std::uint64_t min_length,
                                                        std::optional<std::uint64_t> max_length);

// Pattern text that the regex parser (default settings) reads back to an
// equal tree: letters, digits and "_" raw, other ASCII characters and every
// class bound as \x{H} escapes, other characters raw; groups as "(?:...)",
// repetitions as {n,m} (lazy with "?"), text anchors as \A and \z. The
// output contains no shorthand, so rewrite_pattern_shorthands leaves it
// unchanged. Used to write a pattern back after folding lengths into it.
std::string print_pattern_tree(const regex::SyntaxTree& tree);

// The literal of a pattern "^...$" whose inner characters are all plain
// printable ASCII (neither regex metacharacters nor JSON-special: ! # % & '
// , - / 0-9 : ; < = > @ A-Z _ ` a-z ~); none otherwise. "^$" gives "".
std::optional<std::string> anchored_literal_of_pattern(std::string_view text);

// True for the characters anchored_literal_of_pattern admits.
bool is_plain_literal_char(char c);

}  // namespace quorvel::json_schema
