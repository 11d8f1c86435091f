#include "quorvel/json_schema/pattern_splitting.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/regex/regex_syntax.hpp"
#include "pattern_tree_counting_internal.hpp"

namespace quorvel::json_schema {

namespace {

using regex::SyntaxKind;
using regex::SyntaxTree;
using pattern_counting::literal_chars;
using pattern_counting::peel;
using pattern_counting::sat_add;
using pattern_counting::sat_mul;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMinSplitRepeat = 24;
constexpr std::uint64_t kMinSplitExpansion = 256;

}  // namespace

std::vector<SyntaxTree> top_level_alternatives(const SyntaxTree& tree) {
  const SyntaxTree& t = peel(tree);
  if (t.kind == SyntaxKind::kAlternation) return t.children;
  return {t};
}

std::optional<LengthBounds> char_length_bounds(const SyntaxTree& tree) {
  const SyntaxTree& t = peel(tree);
  switch (t.kind) {
    case SyntaxKind::kEmpty:
    case SyntaxKind::kLook:
    case SyntaxKind::kCapture:
      return LengthBounds{true, 0, 0};
    case SyntaxKind::kLiteral: {
      const auto n = literal_chars(t.literal);
      if (!n.has_value()) return std::nullopt;
      return LengthBounds{true, *n, *n};
    }
    case SyntaxKind::kClass:
      return LengthBounds{true, 1, 1};
    case SyntaxKind::kRepetition: {
      if (t.children.empty()) return LengthBounds{true, 0, 0};
      const auto s = char_length_bounds(t.children[0]);
      if (!s.has_value()) return std::nullopt;
      if (t.max.has_value()) {
        return LengthBounds{s->bounded, s->bounded ? sat_mul(s->max_chars, *t.max) : 0,
                            sat_mul(s->min_chars, t.min)};
      }
      const bool bounded = s->bounded && s->max_chars == 0;
      return LengthBounds{bounded, 0, sat_mul(s->min_chars, t.min)};
    }
    case SyntaxKind::kConcat: {
      LengthBounds out{true, 0, 0};
      for (const SyntaxTree& child : t.children) {
        const auto s = char_length_bounds(child);
        if (!s.has_value()) return std::nullopt;
        out.min_chars = sat_add(out.min_chars, s->min_chars);
        if (out.bounded && s->bounded) {
          out.max_chars = sat_add(out.max_chars, s->max_chars);
        } else {
          out.bounded = false;
        }
      }
      if (!out.bounded) out.max_chars = 0;
      return out;
    }
    case SyntaxKind::kAlternation:
      return pattern_counting::alternation_bounds(
          t.children, [](const SyntaxTree& child) { return char_length_bounds(child); });
  }
  return std::nullopt;
}

std::uint64_t node_count(const SyntaxTree& tree) {
  std::uint64_t n = 1;
  for (const SyntaxTree& child : tree.children) n = sat_add(n, node_count(child));
  return n;
}

bool worth_splitting(std::uint64_t max_repeat, const SyntaxTree& item) {
  const auto bounds = char_length_bounds(item);
  if (!bounds.has_value()) return false;
  if (bounds->bounded && bounds->max_chars == bounds->min_chars) return false;
  return sat_mul(max_repeat, node_count(item)) >= kMinSplitExpansion;
}

SplitSearch find_split_point(const SyntaxTree& tree) {
  const SyntaxTree& t = peel(tree);
  if (t.kind == SyntaxKind::kRepetition) {
    if (t.min != 0 || !t.max.has_value() || *t.max < kMinSplitRepeat || t.children.empty()) {
      return SplitSearch{};
    }
    const SyntaxTree& item = t.children[0];
    const auto bounds = char_length_bounds(item);
    if (!bounds.has_value() || bounds->min_chars < 1 || !worth_splitting(*t.max, item)) {
      return SplitSearch{};
    }
    SplitSearch found;
    found.kind = SplitSearch::Kind::kFound;
    found.split.item = item;
    found.split.max_repeat = *t.max;
    return found;
  }
  if (t.kind != SyntaxKind::kConcat) return SplitSearch{};
  std::optional<std::size_t> at;
  SplitSearch inner;
  for (std::size_t i = 0; i < t.children.size(); ++i) {
    SplitSearch s = find_split_point(t.children[i]);
    if (s.kind == SplitSearch::Kind::kAmbiguous) return s;
    if (s.kind == SplitSearch::Kind::kFound) {
      if (at.has_value()) return SplitSearch{SplitSearch::Kind::kAmbiguous, {}};
      at = i;
      inner = std::move(s);
    }
  }
  if (!at.has_value()) return SplitSearch{};
  SplitSearch out;
  out.kind = SplitSearch::Kind::kFound;
  out.split.item = std::move(inner.split.item);
  out.split.max_repeat = inner.split.max_repeat;
  for (std::size_t i = 0; i < *at; ++i) out.split.prefix.push_back(t.children[i]);
  for (SyntaxTree& p : inner.split.prefix) out.split.prefix.push_back(std::move(p));
  out.split.suffix = std::move(inner.split.suffix);
  for (std::size_t i = *at + 1; i < t.children.size(); ++i) out.split.suffix.push_back(t.children[i]);
  return out;
}

base::Result<std::optional<std::vector<PatternPiece>>> split_string_pattern(
    std::string_view pattern, std::uint64_t min_length, std::optional<std::uint64_t> max_length) {
  auto parsed = regex::parse_regex(pattern);
  if (!parsed.has_value()) {
    return base::GrammarParseError("invalid string pattern " + std::string(pattern) + ": " +
                                   parsed.error().message());
  }
  std::uint64_t smallest_min = kMax;
  std::uint64_t largest_max = 0;
  bool all_bounded = true;
  bool seen = false;
  bool any_split = false;
  std::vector<PatternPiece> pieces;
  for (SyntaxTree& alternative : top_level_alternatives(*parsed)) {
    StrippedPattern stripped = strip_pattern_anchors(std::move(alternative));
    if (!stripped.anchored_start || !stripped.anchored_end) return std::nullopt;
    const auto bounds = char_length_bounds(stripped.tree);
    if (!bounds.has_value()) return std::nullopt;
    seen = true;
    smallest_min = std::min(smallest_min, bounds->min_chars);
    if (bounds->bounded) {
      largest_max = std::max(largest_max, bounds->max_chars);
    } else {
      all_bounded = false;
    }
    SplitSearch search = find_split_point(stripped.tree);
    switch (search.kind) {
      case SplitSearch::Kind::kNotFound:
        pieces.push_back(PatternPiece{PatternPiece::Whole{std::move(stripped.tree)}});
        break;
      case SplitSearch::Kind::kAmbiguous:
        return std::nullopt;
      case SplitSearch::Kind::kFound: {
        const std::uint64_t n = search.split.max_repeat;
        const std::uint64_t chunk =
            std::min(n, std::max<std::uint64_t>(8, n / 32 + (n % 32 != 0 ? 1 : 0)));
        PatternPiece::Split split;
        split.prefix = SyntaxTree::concat(std::move(search.split.prefix));
        split.item = std::move(search.split.item);
        split.suffix = SyntaxTree::concat(std::move(search.split.suffix));
        split.max_repeat = n;
        split.chunk = chunk;
        pieces.push_back(PatternPiece{std::move(split)});
        any_split = true;
        break;
      }
    }
  }
  if (!any_split) return std::nullopt;
  if ((seen ? smallest_min : 0) < min_length) return std::nullopt;
  if (max_length.has_value() && (!all_bounded || largest_max > *max_length)) return std::nullopt;
  return std::optional<std::vector<PatternPiece>>(std::move(pieces));
}

}  // namespace quorvel::json_schema
