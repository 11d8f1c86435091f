#include "quorvel/json_schema/exact_string_terminals.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_alternative_rules.hpp"
#include "quorvel/json_schema/pattern_class_terminals.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/string_formats.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;

namespace {

constexpr std::size_t kLongPatternBytes = 512;

std::optional<std::string_view> format_of(const StringKeywords& keywords) {
  if (!keywords.format.has_value()) return std::nullopt;
  return std::string_view(*keywords.format);
}

GrammarExpr never_expr() { return GrammarExpr::choice({}); }

// The base expression of a pattern (step "pattern base" of the exact form).
base::Result<GrammarExpr> pattern_base(JsonSchemaLowering& state, const std::string& pattern,
                                       bool structural, bool compat) {
  const auto regex_route = [&]() -> base::Result<GrammarExpr> {
    std::string body = QUORVEL_TRY(string_pattern_body_regex(pattern, PatternTarget::kValue));
    return quoted_regex_expr(body);
  };
  if (!structural) return regex_route();
  const std::string rewritten = rewrite_pattern_shorthands(pattern);
  auto parsed = regex::parse_regex(rewritten);
  if (!parsed.has_value()) {
    return base::GrammarParseError("invalid string pattern " + rewritten + ": " +
                                   parsed.error().message());
  }
  if (compat && pattern_has_non_whitespace_class(*parsed)) return regex_route();
  const StrippedPattern anchors = strip_pattern_anchors(*parsed);
  const bool both = anchors.anchored_start && anchors.anchored_end;
  std::optional<std::vector<StructuralAlternative>> list;
  if (!compat) {
    if (rewritten.size() < kLongPatternBytes) {
      if (both) return regex_route();
      list = QUORVEL_TRY(structural_alternatives(state, *parsed));
    } else {
      list = QUORVEL_TRY(long_pattern_structural_alternatives(state, *parsed));
    }
  } else {
    if (both) return regex_route();
    list = QUORVEL_TRY(structural_alternatives(state, *parsed));
  }
  if (!list.has_value()) return regex_route();
  return choice_expr(structural_alternative_exprs(state, std::move(*list)));
}

}  // namespace

std::string quoted_regex_text(std::string_view regex_text) {
  std::string out = "\"(?:";
  out += regex_text;
  out += ")\"";
  return out;
}

GrammarExpr quoted_regex_expr(std::string_view regex_text) {
  return GrammarExpr::regex(quoted_regex_text(regex_text));
}

base::Result<GrammarExpr> exact_string_expr(JsonSchemaLowering& state,
                                            const StringKeywords& keywords, bool structural) {
  const bool compat = json_schema_compat_flag();
  const std::string_view char_regex = json_string_char_regex(compat);
  const std::optional<std::string_view> format_regex = property_format_regex(format_of(keywords));
  GrammarExpr base;
  std::vector<std::string> extras;
  if (!keywords.pattern.has_value()) {
    if (keywords.min_length == 0 && !keywords.max_length.has_value()) {
      if (format_regex.has_value()) return quoted_regex_expr(*format_regex);
      base = quoted_regex_expr(repeat_regex_text(char_regex, 0, std::nullopt));
    } else {
      base = quoted_regex_expr(repeat_regex_text(char_regex, keywords.min_length, keywords.max_length));
    }
  } else {
    std::string pattern = *keywords.pattern;
    if (keywords.max_length.has_value()) {
      const std::uint64_t max_length = *keywords.max_length;
      const std::string rewritten = rewrite_pattern_shorthands(pattern);
      switch (classify_length_bounds(rewritten, keywords.min_length, max_length)) {
        case LengthBoundsVerdict::kContradiction:
          return never_expr();
        case LengthBoundsVerdict::kNeeded: {
          LengthFold fold = fold_length_into_pattern(rewritten, keywords.min_length, max_length);
          switch (fold.kind) {
            case LengthFold::Kind::kUnsatisfiable:
              return never_expr();
            case LengthFold::Kind::kFolded:
              pattern = std::move(fold.text);
              break;
            case LengthFold::Kind::kNotApplicable:
            case LengthFold::Kind::kTooLarge: {
              const std::uint64_t cost = pattern_cost_for_budget(rewritten, max_length)
                                             .value_or(std::numeric_limits<std::uint64_t>::max());
              const std::uint64_t limit = state.options.pattern_max_length_hard_complexity_limit;
              if (cost > limit) {
                return base::GrammarParseError(
                    "pattern/maxLength requires an exact tokenizer product above the compiler "
                    "structural budget (estimated complexity " +
                    std::to_string(cost) + ", limit " + std::to_string(limit) +
                    "); the length constraint was not dropped");
              }
              break;
            }
          }
          break;
        }
        case LengthBoundsVerdict::kImplied:
        case LengthBoundsVerdict::kUndetermined:
          break;
      }
    }
    base = QUORVEL_TRY(pattern_base(state, pattern, structural, compat));
    if (std::optional<std::string> length = bounded_pattern_repeat_regex(
            pattern, char_regex, keywords.min_length, keywords.max_length)) {
      extras.push_back(quoted_regex_text(*length));
    }
  }
  if (format_regex.has_value()) extras.push_back(quoted_regex_text(*format_regex));
  GrammarExpr result = std::move(base);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (i > 0) {
      std::string part = state.fresh_name("json_string_constrained_part");
      state.push_rule(part, std::move(result));
      result = symbol_expr(part);
    }
    result = GrammarExpr::intersect(std::move(result), GrammarExpr::regex(std::move(extras[i])));
  }
  return result;
}

}  // namespace quorvel::json_schema
