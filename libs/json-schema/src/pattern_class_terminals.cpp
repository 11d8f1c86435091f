#include "quorvel/json_schema/pattern_class_terminals.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/class_translation.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;

namespace {

constexpr char32_t kProbes[] = {0x03C0, 0x4E2D, 0x1F600};

bool contains_all(const regex::CharClass& cls, std::initializer_list<char32_t> points) {
  for (const char32_t c : points) {
    if (!cls.contains(c)) return false;
  }
  return true;
}
bool contains_none(const regex::CharClass& cls, std::initializer_list<char32_t> points) {
  for (const char32_t c : points) {
    if (cls.contains(c)) return false;
  }
  return true;
}
bool contains_all_probes(const regex::CharClass& cls) {
  for (const char32_t c : kProbes) {
    if (!cls.contains(c)) return false;
  }
  return true;
}
bool contains_no_probe(const regex::CharClass& cls) {
  for (const char32_t c : kProbes) {
    if (cls.contains(c)) return false;
  }
  return true;
}
bool contains_all_whitespace(const regex::CharClass& cls) {
  for (const char32_t c : kPatternWhitespaceCodePoints) {
    if (!cls.contains(c)) return false;
  }
  return true;
}
bool contains_no_whitespace(const regex::CharClass& cls) {
  for (const char32_t c : kPatternWhitespaceCodePoints) {
    if (cls.contains(c)) return false;
  }
  return true;
}

bool rule_defined(const JsonSchemaLowering& state, std::string_view name) {
  // Every pushed name is in used_names, so a name missing there needs no scan.
  if (state.used_names.find(std::string(name)) == state.used_names.end()) return false;
  for (const grammar::NamedRule& rule : state.rules) {
    if (rule.name == name) return true;
  }
  return false;
}

// Pushes (name, make()) under provenance 2 unless a rule of that name exists;
// a reference to the name either way.
template <typename Make>
GrammarExpr define_terminal(JsonSchemaLowering& state, std::string_view name, Make make) {
  if (!rule_defined(state, name)) {
    GrammarExpr body = make();
    const std::uint8_t saved = state.provenance;
    state.provenance = kProvenancePattern;
    state.push_rule(std::string(name), std::move(body));
    state.provenance = saved;
  }
  return symbol_expr(name);
}

}  // namespace

GrammarExpr pattern_dot_char_symbol(JsonSchemaLowering& state) {
  return define_terminal(state, kJsonStringPatternDotCharName, [] {
    return GrammarExpr::regex(
        std::string(json_schema_compat_flag() ? kPatternDotCanonicalRegex : kPatternDotRegex));
  });
}

GrammarExpr pattern_digit_char_symbol(JsonSchemaLowering& state) {
  return define_terminal(state, kJsonStringPatternDigitCharName,
                         [] { return GrammarExpr::regex("[0-9]"); });
}

GrammarExpr pattern_whitespace_char_symbol(JsonSchemaLowering& state) {
  return define_terminal(state, kJsonStringPatternWhitespaceCharName, [] {
    const bool compat = json_schema_compat_flag();
    std::vector<GrammarExpr> alternatives;
    alternatives.reserve(kPatternWhitespaceCodePoints.size() + 1);
    for (const char32_t c : kPatternWhitespaceCodePoints) {
      alternatives.push_back(GrammarExpr::regex(json_escaped_char_regex(c, compat)));
    }
    if (compat) {
      std::vector<GrammarExpr> escape;
      escape.reserve(2);
      escape.push_back(GrammarExpr::literal("\\u000"));
      escape.push_back(GrammarExpr::char_class("9-Da-d", false, true));
      alternatives.push_back(GrammarExpr::sequence(std::move(escape)));
    }
    return choice_expr(std::move(alternatives));
  });
}

GrammarExpr pattern_non_whitespace_char_symbol(JsonSchemaLowering& state) {
  GrammarExpr whitespace = pattern_whitespace_char_symbol(state);
  return define_terminal(state, kJsonStringPatternNonWhitespaceCharName, [&] {
    return GrammarExpr::subtract(symbol_expr(kJsonStringCharName), std::move(whitespace));
  });
}

namespace {

// The class tests compare whole sets. A test by a few sample members would
// take, say, the union of \s and [a-c] for the space class and give its
// terminal, which drops a, b and c from the pattern's language.

const regex::CharClass& whitespace_set() {
  static const regex::CharClass set = [] {
    std::vector<regex::ClassRange> ranges;
    for (const char32_t c : kPatternWhitespaceCodePoints) ranges.push_back({c, c});
    return regex::make_class(true, std::move(ranges));
  }();
  return set;
}

const regex::CharClass& non_whitespace_set() {
  static const regex::CharClass set = regex::class_complement(whitespace_set());
  return set;
}

const regex::CharClass& non_digit_set() {
  static const regex::CharClass set = regex::class_complement(regex::unicode_perl_digit());
  return set;
}

}  // namespace

bool is_non_digit_class(const regex::CharClass& cls) {
  if (!cls.unicode || !contains_none(cls, {U'0', U'1', U'9'}) ||
      !contains_all(cls, {U'A', U'_', U'-'}) || !contains_all_probes(cls)) {
    return false;
  }
  return cls == non_digit_set();
}

bool is_whitespace_class(const regex::CharClass& cls) {
  if (!cls.unicode || !contains_all_whitespace(cls) ||
      !contains_none(cls, {U'A', U'0', U'_', U'-', U'/'}) || !contains_no_probe(cls)) {
    return false;
  }
  return cls == whitespace_set();
}

bool is_non_whitespace_class(const regex::CharClass& cls) {
  if (!cls.unicode || !contains_no_whitespace(cls) ||
      !contains_all(cls, {U'A', U'0', U'_', U'-', U'/'}) || !contains_all_probes(cls)) {
    return false;
  }
  return cls == non_whitespace_set();
}

bool pattern_has_non_whitespace_class(const regex::SyntaxTree& tree) {
  switch (tree.kind) {
    case regex::SyntaxKind::kClass:
      return is_non_whitespace_class(tree.char_class);
    case regex::SyntaxKind::kCapture:
    case regex::SyntaxKind::kRepetition:
    case regex::SyntaxKind::kConcat:
    case regex::SyntaxKind::kAlternation:
      for (const regex::SyntaxTree& child : tree.children) {
        if (pattern_has_non_whitespace_class(child)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::optional<GrammarExpr> class_terminal_expr(JsonSchemaLowering& state,
                                               const regex::CharClass& cls) {
  if (is_decimal_digit_class(cls)) return pattern_digit_char_symbol(state);
  if (is_non_digit_class(cls)) {
    return GrammarExpr::subtract(symbol_expr(kJsonStringCharName), pattern_digit_char_symbol(state));
  }
  if (is_whitespace_class(cls)) return pattern_whitespace_char_symbol(state);
  if (is_non_whitespace_class(cls)) return pattern_non_whitespace_char_symbol(state);
  if (!json_schema_compat_flag()) return std::nullopt;
  if (is_dot_class(cls)) return pattern_dot_char_symbol(state);
  std::string text = class_to_byte_regex(cls, PatternTarget::kValue, false);
  if (text == "[^\\s\\S]") return std::nullopt;
  return GrammarExpr::regex(std::move(text));
}

}  // namespace quorvel::json_schema
