#include "quorvel/json_schema/pattern_length_analysis.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/hex_digits.hpp"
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

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > kMax - b) return std::nullopt;
  return a + b;
}
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return std::nullopt;
  return a * b;
}

std::optional<SyntaxTree> parse_default(std::string_view pattern) {
  auto parsed = regex::parse_regex(pattern);
  if (!parsed.has_value()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

namespace {

void append_hex_escape(std::string& out, std::uint32_t value) {
  out += "\\x{";
  base::append_hex(out, value, base::HexCase::kUpper);
  out += "}";
}

// ASCII letters, digits and the underscore stand for themselves; every other
// ASCII character is written as a hex escape, so no text of the output can
// read as a metacharacter or a shorthand; other characters are raw UTF-8.
void append_literal_char(std::string& out, std::uint32_t c) {
  const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  if (plain) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    append_hex_escape(out, c);
  } else {
    regex::append_utf8(out, c);
  }
}

std::string_view look_text(regex::LookKind kind) {
  switch (kind) {
    case regex::LookKind::kStart: return "\\A";
    case regex::LookKind::kEnd: return "\\z";
    case regex::LookKind::kStartLF: return "(?m:^)";
    case regex::LookKind::kEndLF: return "(?m:$)";
    case regex::LookKind::kStartCRLF: return "(?mR:^)";
    case regex::LookKind::kEndCRLF: return "(?mR:$)";
    case regex::LookKind::kWordAscii: return "(?-u:\\b)";
    case regex::LookKind::kWordAsciiNegate: return "(?-u:\\B)";
    case regex::LookKind::kWordUnicode: return "\\b";
    case regex::LookKind::kWordUnicodeNegate: return "\\B";
    case regex::LookKind::kWordStartAscii: return "(?-u:\\<)";
    case regex::LookKind::kWordEndAscii: return "(?-u:\\>)";
    case regex::LookKind::kWordStartUnicode: return "\\<";
    case regex::LookKind::kWordEndUnicode: return "\\>";
    case regex::LookKind::kWordStartHalfAscii: return "(?-u:\\b{start-half})";
    case regex::LookKind::kWordEndHalfAscii: return "(?-u:\\b{end-half})";
    case regex::LookKind::kWordStartHalfUnicode: return "\\b{start-half}";
    case regex::LookKind::kWordEndHalfUnicode: return "\\b{end-half}";
  }
  return "";
}

void append_tree(std::string& out, const SyntaxTree& t) {
  switch (t.kind) {
    case SyntaxKind::kEmpty:
      out += "(?:)";
      return;
    case SyntaxKind::kLiteral: {
      std::size_t pos = 0;
      while (pos < t.literal.size()) {
        const auto decoded = regex::decode_utf8(t.literal, pos);
        if (!decoded.has_value()) {
          // Not produced under UTF-8 mode; keep the byte as an escape.
          append_hex_escape(out, static_cast<std::uint8_t>(t.literal[pos]));
          ++pos;
          continue;
        }
        append_literal_char(out, decoded->scalar);
        pos += decoded->length;
      }
      return;
    }
    case SyntaxKind::kClass:
      if (t.char_class.ranges.empty()) {
        out += "[^\\x{0}-\\x{10FFFF}]";
        return;
      }
      out += t.char_class.unicode ? "[" : "(?-u:[";
      for (const regex::ClassRange& r : t.char_class.ranges) {
        append_hex_escape(out, r.lo);
        if (r.hi != r.lo) {
          out += "-";
          append_hex_escape(out, r.hi);
        }
      }
      out += t.char_class.unicode ? "]" : "])";
      return;
    case SyntaxKind::kLook:
      out += look_text(t.look);
      return;
    case SyntaxKind::kRepetition:
      out += "(?:";
      if (!t.children.empty()) append_tree(out, t.children[0]);
      out += "){" + std::to_string(t.min) + ",";
      if (t.max.has_value()) out += std::to_string(*t.max);
      out += "}";
      if (!t.greedy) out += "?";
      return;
    case SyntaxKind::kCapture:
      out += t.capture_name.has_value() ? "(?P<" + *t.capture_name + ">" : "(";
      if (!t.children.empty()) append_tree(out, t.children[0]);
      out += ")";
      return;
    case SyntaxKind::kConcat:
      for (const SyntaxTree& child : t.children) append_tree(out, child);
      return;
    case SyntaxKind::kAlternation:
      out += "(?:";
      for (std::size_t i = 0; i < t.children.size(); ++i) {
        if (i > 0) out += "|";
        append_tree(out, t.children[i]);
      }
      out += ")";
      return;
  }
}

}  // namespace

std::string print_pattern_tree(const SyntaxTree& tree) {
  std::string out;
  append_tree(out, tree);
  return out;
}

std::optional<std::uint64_t> exact_char_length(const SyntaxTree& tree) {
  const SyntaxTree& t = peel(tree);
  switch (t.kind) {
    case SyntaxKind::kEmpty:
      return 0;
    case SyntaxKind::kLook:
      return std::nullopt;
    case SyntaxKind::kClass:
      return 1;
    case SyntaxKind::kLiteral:
      return literal_chars(t.literal);
    case SyntaxKind::kRepetition: {
      if (!t.max.has_value() || *t.max != t.min || t.children.empty()) return std::nullopt;
      const auto k = exact_char_length(t.children[0]);
      if (!k.has_value()) return std::nullopt;
      return checked_mul(t.min, *k);
    }
    case SyntaxKind::kConcat: {
      std::uint64_t sum = 0;
      for (const SyntaxTree& child : t.children) {
        const auto k = exact_char_length(child);
        if (!k.has_value()) return std::nullopt;
        const auto next = checked_add(sum, *k);
        if (!next.has_value()) return std::nullopt;
        sum = *next;
      }
      return sum;
    }
    case SyntaxKind::kAlternation: {
      std::optional<std::uint64_t> common;
      for (const SyntaxTree& child : t.children) {
        const auto k = exact_char_length(child);
        if (!k.has_value()) return std::nullopt;
        if (common.has_value() && *common != *k) return std::nullopt;
        common = k;
      }
      return common;
    }
    case SyntaxKind::kCapture:
      return std::nullopt;  // a capture without a child: not produced by the parser
  }
  return std::nullopt;
}

std::optional<LengthBounds> strict_char_length_bounds(const SyntaxTree& tree) {
  const SyntaxTree& t = peel(tree);
  switch (t.kind) {
    case SyntaxKind::kEmpty:
    case SyntaxKind::kLook:
      return LengthBounds{true, 0, 0};
    case SyntaxKind::kClass:
      return LengthBounds{true, 1, 1};
    case SyntaxKind::kLiteral: {
      const auto n = literal_chars(t.literal);
      if (!n.has_value()) return std::nullopt;
      return LengthBounds{true, *n, *n};
    }
    case SyntaxKind::kRepetition: {
      if (t.children.empty()) return std::nullopt;
      const auto s = strict_char_length_bounds(t.children[0]);
      if (!s.has_value()) return std::nullopt;
      const auto min_chars = checked_mul(s->min_chars, t.min);
      if (!min_chars.has_value()) return std::nullopt;
      if (t.max.has_value() && s->bounded) {
        const auto max_chars = checked_mul(s->max_chars, *t.max);
        if (!max_chars.has_value()) return std::nullopt;
        return LengthBounds{true, *max_chars, *min_chars};
      }
      return LengthBounds{false, 0, *min_chars};
    }
    case SyntaxKind::kConcat: {
      LengthBounds out{true, 0, 0};
      for (const SyntaxTree& child : t.children) {
        const auto s = strict_char_length_bounds(child);
        if (!s.has_value()) return std::nullopt;
        const auto min_chars = checked_add(out.min_chars, s->min_chars);
        if (!min_chars.has_value()) return std::nullopt;
        out.min_chars = *min_chars;
        if (out.bounded && s->bounded) {
          const auto max_chars = checked_add(out.max_chars, s->max_chars);
          if (!max_chars.has_value()) return std::nullopt;
          out.max_chars = *max_chars;
        } else {
          out.bounded = false;
          out.max_chars = 0;
        }
      }
      return out;
    }
    case SyntaxKind::kAlternation:
      return pattern_counting::alternation_bounds(
          t.children, [](const SyntaxTree& child) { return strict_char_length_bounds(child); });
    case SyntaxKind::kCapture:
      return std::nullopt;
  }
  return std::nullopt;
}

PatternCost pattern_match_cost(const SyntaxTree& tree, std::uint64_t budget) {
  const SyntaxTree& t = peel(tree);
  switch (t.kind) {
    case SyntaxKind::kEmpty:
    case SyntaxKind::kLook:
    case SyntaxKind::kCapture:
      return PatternCost{true, 0, 0, 0, 0, false};
    case SyntaxKind::kLiteral:
    case SyntaxKind::kClass:
      return PatternCost{true, 1, 0, 0, 1, false};
    case SyntaxKind::kConcat: {
      PatternCost out{true, 0, 0, 0, 0, false};
      std::uint64_t variable_children = 0;
      for (const SyntaxTree& child : t.children) {
        const PatternCost s = pattern_match_cost(child, budget);
        out.bounded = out.bounded && s.bounded;
        out.has_variable_repeat = out.has_variable_repeat || s.has_variable_repeat;
        out.max_units = sat_add(out.max_units, s.max_units);
        out.cost = sat_add(out.cost, s.cost);
        out.variable_repeats = sat_add(out.variable_repeats, s.variable_repeats);
        out.min_units = sat_add(out.min_units, s.min_units);
        if (s.has_variable_repeat) ++variable_children;
      }
      if (variable_children >= 2) {
        out.cost = sat_add(out.cost, sat_mul(sat_mul(variable_children, variable_children),
                                             sat_add(budget, 1)));
      }
      return out;
    }
    case SyntaxKind::kAlternation: {
      PatternCost out{true, 0, 0, 0, 0, false};
      out.cost = t.children.empty() ? 0 : t.children.size() - 1;
      bool first = true;
      for (const SyntaxTree& child : t.children) {
        const PatternCost s = pattern_match_cost(child, budget);
        out.cost = sat_add(out.cost, s.cost);
        out.variable_repeats = sat_add(out.variable_repeats, s.variable_repeats);
        out.has_variable_repeat = out.has_variable_repeat || s.has_variable_repeat;
        out.bounded = out.bounded && s.bounded;
        out.max_units = first ? s.max_units : std::max(out.max_units, s.max_units);
        out.min_units = first ? s.min_units : std::min(out.min_units, s.min_units);
        first = false;
      }
      return out;
    }
    case SyntaxKind::kRepetition: {
      if (t.children.empty()) return PatternCost{true, 0, 0, 0, 0, false};
      const PatternCost s = pattern_match_cost(t.children[0], budget);
      const bool exact = t.max.has_value() && *t.max == t.min;
      const std::uint64_t per = s.min_units == 0 ? budget : budget / s.min_units;
      const std::uint64_t upper =
          t.max.has_value() ? std::min<std::uint64_t>(per, *t.max) : per;
      const std::uint64_t count = sat_add(upper > t.min ? upper - t.min : 0, 1);
      PatternCost out;
      out.cost = sat_mul(count, s.cost);
      if (!exact && s.min_units > 0) out.cost = sat_add(out.cost, count);
      if (!exact && s.variable_repeats > 0) {
        out.cost = sat_add(out.cost, sat_mul(sat_mul(count, sat_add(s.variable_repeats, 1)),
                                             sat_add(budget, 1)));
      }
      out.variable_repeats = sat_add(s.variable_repeats, (!exact && s.min_units > 0) ? 1 : 0);
      out.min_units = sat_mul(s.min_units, t.min);
      out.bounded = t.max.has_value() && s.bounded;
      out.max_units = out.bounded ? sat_mul(*t.max, s.max_units) : 0;
      out.has_variable_repeat = exact ? s.has_variable_repeat : true;
      return out;
    }
  }
  return PatternCost{};
}

std::optional<std::uint64_t> pattern_cost_for_budget(std::string_view pattern,
                                                     std::uint64_t budget) {
  auto tree = parse_default(pattern);
  if (!tree.has_value()) return std::nullopt;
  const StrippedPattern stripped = strip_pattern_anchors(std::move(*tree));
  return pattern_match_cost(stripped.tree, budget).cost;
}

std::optional<std::uint64_t> pattern_cost_with_length(std::string_view pattern,
                                                      std::optional<std::uint64_t> max_length) {
  auto tree = parse_default(pattern);
  if (!tree.has_value()) return std::nullopt;
  const StrippedPattern stripped = strip_pattern_anchors(std::move(*tree));
  std::uint64_t budget = 0;
  if (max_length.has_value()) {
    budget = *max_length;
  } else {
    const PatternCost own = pattern_match_cost(stripped.tree, 0);
    if (!own.bounded) return std::nullopt;
    budget = own.max_units;
  }
  const PatternCost cost = pattern_match_cost(stripped.tree, budget);
  return sat_add(sat_add(cost.cost, budget), 3);
}

LengthBoundsVerdict classify_length_bounds(std::string_view pattern, std::uint64_t min_length,
                                           std::uint64_t max_length) {
  auto tree = parse_default(pattern);
  if (!tree.has_value()) return LengthBoundsVerdict::kUndetermined;
  const StrippedPattern stripped = strip_absolute_pattern_anchors(std::move(*tree));
  const auto bounds = strict_char_length_bounds(stripped.tree);
  if (!bounds.has_value()) return LengthBoundsVerdict::kUndetermined;
  if (bounds->min_chars > max_length) return LengthBoundsVerdict::kContradiction;
  if (stripped.anchored_start && stripped.anchored_end && bounds->bounded) {
    if (bounds->max_chars < min_length) return LengthBoundsVerdict::kContradiction;
    if (bounds->min_chars >= min_length && bounds->max_chars <= max_length) {
      return LengthBoundsVerdict::kImplied;
    }
  }
  return LengthBoundsVerdict::kNeeded;
}

LengthFold fold_length_into_pattern(std::string_view pattern, std::uint64_t min_length,
                                    std::uint64_t max_length) {
  using Kind = LengthFold::Kind;
  auto tree = parse_default(pattern);
  if (!tree.has_value()) return LengthFold{Kind::kNotApplicable, {}};
  StrippedPattern stripped = strip_absolute_pattern_anchors(std::move(*tree));
  if (!stripped.anchored_start || !stripped.anchored_end) {
    return LengthFold{Kind::kNotApplicable, {}};
  }
  std::vector<SyntaxTree> items;
  if (stripped.tree.kind == SyntaxKind::kConcat) {
    items = std::move(stripped.tree.children);
  } else {
    items.push_back(std::move(stripped.tree));
  }
  std::optional<std::size_t> variable;
  std::uint64_t fixed = 0;
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SyntaxTree& item = items[i];
    if (item.kind == SyntaxKind::kRepetition && (!item.max.has_value() || *item.max != item.min)) {
      if (variable.has_value()) return LengthFold{Kind::kNotApplicable, {}};
      const auto child_len =
          item.children.empty() ? std::nullopt : exact_char_length(item.children[0]);
      if (!child_len.has_value() || *child_len == 0) return LengthFold{Kind::kNotApplicable, {}};
      variable = i;
      k = *child_len;
      continue;
    }
    const auto len = exact_char_length(item);
    if (!len.has_value()) return LengthFold{Kind::kNotApplicable, {}};
    const auto next = checked_add(fixed, *len);
    if (!next.has_value()) return LengthFold{Kind::kNotApplicable, {}};
    fixed = *next;
  }
  if (!variable.has_value()) return LengthFold{Kind::kNotApplicable, {}};
  if (max_length < fixed) return LengthFold{Kind::kUnsatisfiable, {}};
  const std::uint64_t low_need = min_length > fixed ? min_length - fixed : 0;
  const std::uint64_t lo = low_need / k + (low_need % k != 0 ? 1 : 0);
  const std::uint64_t hi = (max_length - fixed) / k;
  SyntaxTree& item = items[*variable];
  const std::uint64_t new_min = std::max<std::uint64_t>(item.min, lo);
  const std::uint64_t new_max =
      item.max.has_value() ? std::min<std::uint64_t>(hi, *item.max) : hi;
  if (new_max < new_min) return LengthFold{Kind::kUnsatisfiable, {}};
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (lo > kU32 || new_max > kU32) return LengthFold{Kind::kTooLarge, {}};
  SyntaxTree child = std::move(item.children[0]);
  item = SyntaxTree::repetition(static_cast<std::uint32_t>(new_min),
                                static_cast<std::uint32_t>(new_max), item.greedy,
                                std::move(child));
  std::vector<SyntaxTree> framed;
  framed.reserve(3);
  framed.push_back(SyntaxTree::look_node(regex::LookKind::kStart));
  framed.push_back(SyntaxTree::concat(std::move(items)));
  framed.push_back(SyntaxTree::look_node(regex::LookKind::kEnd));
  return LengthFold{Kind::kFolded, print_pattern_tree(SyntaxTree::concat(std::move(framed)))};
}

std::string repeat_regex_text(std::string_view text, std::uint64_t min,
                              std::optional<std::uint64_t> max) {
  std::string out = "(?:";
  out += text;
  out += ")";
  if (!max.has_value()) {
    if (min == 0) {
      out += "*";
    } else if (min == 1) {
      out += "+";
    } else {
      out += "{" + std::to_string(min) + ",}";
    }
  } else if (*max == min) {
    out += "{" + std::to_string(min) + "}";
  } else {
    out += "{" + std::to_string(min) + "," + std::to_string(*max) + "}";
  }
  return out;
}

std::optional<std::string> bounded_pattern_repeat_regex(std::string_view pattern,
                                                        std::string_view char_text,
                                                        std::uint64_t min_length,
                                                        std::optional<std::uint64_t> max_length) {
  if (min_length == 0 && !max_length.has_value()) return std::nullopt;
  const std::string rewritten = rewrite_pattern_shorthands(pattern);
  if (rewritten == ".*") return repeat_regex_text(char_text, min_length, max_length);
  if (max_length.has_value()) {
    if (classify_length_bounds(rewritten, min_length, *max_length) ==
        LengthBoundsVerdict::kImplied) {
      return std::nullopt;
    }
    return repeat_regex_text(char_text, min_length, max_length);
  }
  return repeat_regex_text(char_text, min_length, std::nullopt);
}

bool is_plain_literal_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '#': case '%': case '&': case '\'': case ',': case '-': case '/':
    case ':': case ';': case '<': case '=': case '>': case '@': case '_': case '`':
    case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> anchored_literal_of_pattern(std::string_view text) {
  if (text.size() < 2 || text.front() != '^' || text.back() != '$') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  for (const char c : inner) {
    if (!is_plain_literal_char(c)) return std::nullopt;
  }
  return std::string(inner);
}

}  // namespace quorvel::json_schema
