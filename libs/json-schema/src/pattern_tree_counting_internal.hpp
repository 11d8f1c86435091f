// Small counting helpers shared by the pattern length analysis and the
// pattern splitting: saturating u64 arithmetic, looking through capture
// groups of a syntax tree, the character count of a literal, and the length
// bounds of an alternation from those of its branches.
//
// Internal to the json-schema sources (not installed, not part of the API).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema::pattern_counting {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// a + b, saturating at u64::MAX.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// a * b, saturating at u64::MAX (0 when either side is 0).
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

// The first node below `tree` (or `tree` itself) that is not a capture group
// with a child; no copy is made.
inline const regex::SyntaxTree& peel(const regex::SyntaxTree& tree) {
  const regex::SyntaxTree* t = &tree;
  while (t->kind == regex::SyntaxKind::kCapture && !t->children.empty()) t = &t->children[0];
  return *t;
}

// The number of characters of a literal; none when it is not UTF-8.
inline std::optional<std::uint64_t> literal_chars(std::string_view bytes) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto decoded = regex::decode_utf8(bytes, pos);
    if (!decoded.has_value()) return std::nullopt;
    pos += decoded->length;
    ++n;
  }
  return n;
}

// The length bounds of an alternation of `branches`, where `bounds_of(branch)`
// gives each branch's bounds or none: none when any branch has none; else
// the least minimum and, when every branch is bounded, the greatest maximum
// (an unbounded result has max_chars 0). No branch: {bounded, 0, 0}.
template <typename BoundsOf>
std::optional<LengthBounds> alternation_bounds(const std::vector<regex::SyntaxTree>& branches,
                                               BoundsOf&& bounds_of) {
  LengthBounds out{true, 0, branches.empty() ? 0 : kU64Max};
  for (const regex::SyntaxTree& branch : branches) {
    const std::optional<LengthBounds> s = bounds_of(branch);
    if (!s.has_value()) return std::nullopt;
    out.min_chars = std::min(out.min_chars, s->min_chars);
    if (s->bounded) {
      out.max_chars = std::max(out.max_chars, s->max_chars);
    } else {
      out.bounded = false;
    }
  }
  if (!out.bounded) out.max_chars = 0;
  return out;
}

}  // namespace quorvel::json_schema::pattern_counting
