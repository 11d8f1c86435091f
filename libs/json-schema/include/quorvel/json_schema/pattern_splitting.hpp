// Pattern splitting: cutting a string pattern at one large bounded
// repetition so that the string lowering can emit the repetition in chunks.
//
// A pattern such as ^(?:a|bc){0,400}$ expanded into one byte regex is costly.
// split_string_pattern returns, for every top-level alternative, either the
// alternative unchanged (Whole) or its prefix, the repeated item, its suffix,
// the repeat bound n and a chunk size (Split); the constrained-string
// lowering builds grammar from the pieces. When the pattern does not fit the
// scheme the answer is "not applicable" (an empty optional) and the caller
// lowers the pattern as a whole.
//
//   auto pieces = QUORVEL_TRY(split_string_pattern("^x(?:a|bc){0,100}y$", 0, std::nullopt));
//   // one Split piece: prefix x, item a|bc, suffix y, max_repeat 100, chunk 8
//
// Only patterns whose every alternative is anchored at both ends are split,
// only repetitions {0,n} with n >= 24 whose item is variable-length and whose
// expansion n x node_count(item) reaches 256, and only when the pattern
// alone already guarantees the schema's minLength and maxLength. Pure
// functions of their arguments; the pieces own deep copies of sub-trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

// The repetition chosen for splitting inside one alternative.
struct PatternSplit {
  regex::SyntaxTree item;                 // the repetition's sub-tree
  std::vector<regex::SyntaxTree> prefix;  // trees before it, in order
  std::vector<regex::SyntaxTree> suffix;  // trees after it, in order
  std::uint64_t max_repeat = 0;           // the repetition's upper bound n
};

// The outcome of find_split_point.
struct SplitSearch {
  enum class Kind : std::uint8_t { kNotFound, kFound, kAmbiguous };
  Kind kind = Kind::kNotFound;
  PatternSplit split;  // meaningful for kFound
};

// One top-level alternative of a split pattern.
struct PatternPiece {
  // The alternative's tree, anchors removed.
  struct Whole {
    regex::SyntaxTree tree;
  };
  // The alternative cut at its large repetition (prefix and suffix joined
  // with the concatenation constructor; an empty list is Empty).
  struct Split {
    regex::SyntaxTree prefix;
    regex::SyntaxTree item;
    regex::SyntaxTree suffix;
    std::uint64_t max_repeat = 0;
    std::uint64_t chunk = 0;  // >= 1
  };
  std::variant<Whole, Split> node;
};

// The pieces of `pattern` (a text after rewrite_pattern_shorthands); none
// when not applicable. Error (GrammarParse): "invalid string pattern " +
// pattern + ": " + the parser's error text.
base::Result<std::optional<std::vector<PatternPiece>>> split_string_pattern(
    std::string_view pattern, std::uint64_t min_length, std::optional<std::uint64_t> max_length);

// Copies of the top-level alternatives (through captures at the top); any
// other tree is its own single alternative.
std::vector<regex::SyntaxTree> top_level_alternatives(const regex::SyntaxTree& tree);

// Length range in characters, saturating; none when a literal is not UTF-8.
// A repetition without a maximum is bounded only when its child matches only
// the empty string.
std::optional<LengthBounds> char_length_bounds(const regex::SyntaxTree& tree);

// Nodes of the tree (1 per node), saturating.
std::uint64_t node_count(const regex::SyntaxTree& tree);

// Whether a repetition of `item` up to n times is worth cutting: the item
// has known, variable lengths and n x node_count(item) >= 256.
bool worth_splitting(std::uint64_t max_repeat, const regex::SyntaxTree& item);

// The one large repetition of an alternative, looking through captures and
// into concatenations (never into alternations or repetitions).
SplitSearch find_split_point(const regex::SyntaxTree& tree);

}  // namespace quorvel::json_schema
