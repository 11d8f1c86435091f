#include "quorvel/json_schema/pattern_structural_expr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/class_translation.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_class_terminals.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;
using regex::SyntaxKind;
using regex::SyntaxTree;

namespace {

bool escapable_raw(char32_t c) {
  return c <= 0xFFFF && c >= 0x20 && c != U'"' && c != U'\\' && c != 0x7F;
}

// One walk for both forms. `partial` refuses classes without a named
// terminal (result none) and reads literal characters by the switch.
class StructuralWalk {
 public:
  StructuralWalk(JsonSchemaLowering& state, bool partial)
      : state_(state), partial_(partial), compat_(json_schema_compat_flag()) {}

  // none only in the partial form.
  base::Result<std::optional<GrammarExpr>> walk(const SyntaxTree& t) {
    switch (t.kind) {
      case SyntaxKind::kEmpty:
        return GrammarExpr::empty();
      case SyntaxKind::kLook:
        switch (t.look) {
          case regex::LookKind::kStart:
          case regex::LookKind::kEnd:
          case regex::LookKind::kStartLF:
          case regex::LookKind::kEndLF:
          case regex::LookKind::kStartCRLF:
          case regex::LookKind::kEndCRLF:
            return GrammarExpr::empty();
          default:
            return base::GrammarParseError("unsupported zero-width assertion in string pattern: " +
                                           std::string(regex::look_kind_name(t.look)));
        }
      case SyntaxKind::kLiteral: {
        const std::u32string chars = QUORVEL_TRY(decode_pattern_literal(t.literal));
        std::vector<GrammarExpr> items;
        items.reserve(chars.size());
        for (const char32_t c : chars) {
          if (partial_ && compat_) {
            items.push_back(GrammarExpr::regex(json_escaped_char_regex(c, true)));
          } else {
            items.push_back(pattern_char_expr(c));
          }
        }
        return joined(std::move(items));
      }
      case SyntaxKind::kClass: {
        if (std::optional<GrammarExpr> named = class_terminal_expr(state_, t.char_class)) {
          return std::move(*named);
        }
        if (partial_) return std::optional<GrammarExpr>();
        return GrammarExpr::regex(class_to_byte_regex(t.char_class, PatternTarget::kValue, !compat_));
      }
      case SyntaxKind::kRepetition: {
        if (t.children.empty()) return GrammarExpr::empty();
        std::optional<GrammarExpr> child = QUORVEL_TRY(walk(t.children[0]));
        if (!child.has_value()) return child;
        return repetition(t.min, t.max, std::move(*child));
      }
      case SyntaxKind::kCapture:
        if (t.children.empty()) return GrammarExpr::empty();
        return walk(t.children[0]);
      case SyntaxKind::kConcat:
      case SyntaxKind::kAlternation: {
        std::vector<GrammarExpr> items;
        items.reserve(t.children.size());
        for (const SyntaxTree& child : t.children) {
          std::optional<GrammarExpr> e = QUORVEL_TRY(walk(child));
          if (!e.has_value()) return e;
          items.push_back(std::move(*e));
        }
        if (t.kind == SyntaxKind::kAlternation) return choice_expr(std::move(items));
        return joined(std::move(items));
      }
    }
    return GrammarExpr::empty();
  }

 private:
  static GrammarExpr joined(std::vector<GrammarExpr> items) {
    if (items.empty()) return GrammarExpr::empty();
    if (items.size() == 1) return std::move(items[0]);
    return GrammarExpr::sequence(std::move(items));
  }

  static GrammarExpr repetition(std::uint32_t min, std::optional<std::uint32_t> max, GrammarExpr e) {
    if (min == 0 && !max.has_value()) return GrammarExpr::repeat(std::move(e), Quantifier::zero_or_more());
    if (min == 0 && max == 0u) return GrammarExpr::empty();
    if (min == 0 && max == 1u) return GrammarExpr::repeat(std::move(e), Quantifier::optional());
    if (min == 1 && !max.has_value()) return GrammarExpr::repeat(std::move(e), Quantifier::one_or_more());
    if (!max.has_value()) {
      std::vector<GrammarExpr> items;
      items.reserve(2);
      items.push_back(GrammarExpr::repeat(e.clone(), Quantifier::range(min, min)));
      items.push_back(GrammarExpr::repeat(std::move(e), Quantifier::zero_or_more()));
      return sequence_expr(std::move(items));
    }
    return GrammarExpr::repeat(std::move(e), Quantifier::range(min, *max));
  }

  JsonSchemaLowering& state_;
  bool partial_;
  bool compat_;
};

}  // namespace

base::Result<std::u32string> decode_pattern_literal(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  const auto fail_invalid = [&](std::size_t len) {
    return base::GrammarParseError("string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of " +
                                   std::to_string(len) + " bytes from index " + std::to_string(i));
  };
  const auto fail_incomplete = [&] {
    return base::GrammarParseError(
        "string pattern literal is not valid UTF-8 after parsing: incomplete utf-8 byte sequence from index " +
        std::to_string(i));
  };
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const auto cont = [](std::uint8_t b) { return b >= 0x80 && b <= 0xBF; };
  while (i < bytes.size()) {
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fail_invalid(1);
    }
    if (i + 1 >= bytes.size()) return fail_incomplete();
    const std::uint8_t b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) return fail_invalid(1);
    char32_t c = 0;
    if (width == 2) {
      c = (static_cast<char32_t>(b0 & 0x1F) << 6) | (b1 & 0x3F);
    } else {
      if (i + 2 >= bytes.size()) return fail_incomplete();
      const std::uint8_t b2 = byte(i + 2);
      if (!cont(b2)) return fail_invalid(2);
      if (width == 3) {
        c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) |
            (b2 & 0x3F);
      } else {
        if (i + 3 >= bytes.size()) return fail_incomplete();
        const std::uint8_t b3 = byte(i + 3);
        if (!cont(b3)) return fail_invalid(3);
        c = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(b1 & 0x3F) << 12) |
            (static_cast<char32_t>(b2 & 0x3F) << 6) | (b3 & 0x3F);
      }
    }
    out.push_back(c);
    i += width;
  }
  return out;
}

base::Result<GrammarExpr> pattern_tree_to_expr(JsonSchemaLowering& state, const SyntaxTree& tree) {
  StructuralWalk walk(state, false);
  std::optional<GrammarExpr> e = QUORVEL_TRY(walk.walk(tree));
  if (!e.has_value()) base::fatal("the full structural pattern form always has an expression");
  return std::move(*e);
}

base::Result<std::optional<GrammarExpr>> pattern_tree_to_partial_expr(JsonSchemaLowering& state,
                                                                      const SyntaxTree& tree) {
  StructuralWalk walk(state, true);
  return walk.walk(tree);
}

GrammarExpr pattern_char_expr(char32_t c) {
  GrammarExpr raw = GrammarExpr::regex(json_escaped_char_regex(c, false));
  if (!escapable_raw(c)) return raw;
  std::vector<GrammarExpr> escape;
  escape.reserve(5);
  escape.push_back(GrammarExpr::literal("\\u"));
  for (int shift = 12; shift >= 0; shift -= 4) {
    escape.push_back(GrammarExpr::regex(hex_digit_regex((c >> shift) & 0xF)));
  }
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(2);
  alternatives.push_back(std::move(raw));
  alternatives.push_back(GrammarExpr::sequence(std::move(escape)));
  return choice_expr(std::move(alternatives));
}

GrammarExpr hex_digit_expr(std::uint32_t v) {
  if (v > 15) base::fatal("hex digit value above 15");
  if (v < 10) return GrammarExpr::literal(std::string(1, static_cast<char>('0' + v)));
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(2);
  alternatives.push_back(GrammarExpr::literal(std::string(1, static_cast<char>('A' + v - 10))));
  alternatives.push_back(GrammarExpr::literal(std::string(1, static_cast<char>('a' + v - 10))));
  return choice_expr(std::move(alternatives));
}

GrammarExpr json_char_expr(char c, bool canonical, bool force_escape) {
  GrammarExpr base;
  if (!canonical && c == '/') {
    std::vector<GrammarExpr> slash;
    slash.reserve(2);
    slash.push_back(GrammarExpr::literal("/"));
    slash.push_back(GrammarExpr::literal("\\/"));
    base = choice_expr(std::move(slash));
  } else {
    base = GrammarExpr::literal(std::string(1, c));
  }
  if (!force_escape && canonical) return base;
  const auto u = static_cast<std::uint8_t>(c);
  std::vector<GrammarExpr> escape;
  escape.reserve(3);
  escape.push_back(GrammarExpr::literal("\\u00"));
  escape.push_back(hex_digit_expr(u >> 4));
  escape.push_back(hex_digit_expr(u & 0xF));
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(2);
  alternatives.push_back(std::move(base));
  alternatives.push_back(GrammarExpr::sequence(std::move(escape)));
  return choice_expr(std::move(alternatives));
}

GrammarExpr prefix_literal_expr(std::string_view text, GrammarExpr e) {
  if (text.empty()) return e;
  if (auto* seq = e.as<GrammarExpr::Sequence>()) {
    if (!seq->items.empty()) {
      if (auto* lit = seq->items[0].as<GrammarExpr::Literal>()) {
        lit->bytes.insert(0, text);
        if (seq->items.size() == 1) return std::move(seq->items[0]);
        return e;
      }
    }
    std::vector<GrammarExpr> items;
    items.reserve(seq->items.size() + 1);
    items.push_back(GrammarExpr::literal(std::string(text)));
    for (GrammarExpr& item : seq->items) items.push_back(std::move(item));
    if (items.size() == 1) return std::move(items[0]);
    return GrammarExpr::sequence(std::move(items));
  }
  if (auto* both = e.as<GrammarExpr::Intersect>()) {
    GrammarExpr left = prefix_literal_expr(text, std::move(*both->left));
    GrammarExpr right = prefix_literal_expr(text, std::move(*both->right));
    return GrammarExpr::intersect(std::move(left), std::move(right));
  }
  if (auto* lit = e.as<GrammarExpr::Literal>()) {
    lit->bytes.insert(0, text);
    return e;
  }
  if (const auto* re = e.as<GrammarExpr::Regex>()) {
    std::string pattern = "(?:";
    append_regex_escaped(pattern, grammar::utf8_lossy(text));
    pattern += ")(?:";
    pattern += re->pattern;
    pattern += ")";
    return GrammarExpr::regex(std::move(pattern));
  }
  std::vector<GrammarExpr> items;
  items.reserve(2);
  items.push_back(GrammarExpr::literal(std::string(text)));
  items.push_back(std::move(e));
  return GrammarExpr::sequence(std::move(items));
}

}  // namespace quorvel::json_schema
