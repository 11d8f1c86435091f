#include "quorvel/json_schema/string_schema.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/constrained_strings.hpp"
#include "quorvel/json_schema/exact_string_terminals.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"
#include "quorvel/json_schema/string_formats.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

namespace {

constexpr std::uint64_t kAlwaysNamedSplit = 10000;

std::optional<std::string_view> format_of(const StringKeywords& keywords) {
  if (!keywords.format.has_value()) return std::nullopt;
  return std::string_view(*keywords.format);
}

struct Limits {
  std::uint64_t t;        // whole-string limit
  std::uint64_t c;        // chunk as set
  std::uint64_t c_prime;  // chunk, at least 1
};

Limits limits_of(const JsonSchemaLowering& state) {
  return Limits{std::max<std::uint64_t>(state.options.terminalize_bounded_string_max, 64),
                state.options.string_repeat_chunk,
                std::max<std::uint64_t>(state.options.string_repeat_chunk, 1)};
}

GrammarExpr never_expr() { return GrammarExpr::choice({}); }

GrammarExpr seq_or_single(std::vector<GrammarExpr> items) {
  if (items.size() == 1) return std::move(items[0]);
  return GrammarExpr::sequence(std::move(items));
}

// At least m > 0 characters, no maximum.
GrammarExpr lower_unbounded_string_expr(JsonSchemaLowering& state, std::uint64_t m) {
  const Limits lim = limits_of(state);
  const bool open = state.options.value_merge_open;
  const bool close = state.options.value_merge_close;
  std::vector<GrammarExpr> items;
  items.reserve(4);
  if (m <= lim.c_prime) {
    if (!open) items.push_back(quote_literal());
    items.push_back(string_char_unbounded(state, m, open, close));
    if (!close) items.push_back(quote_literal());
    return seq_or_single(std::move(items));
  }
  if (open) {
    items.push_back(string_char_exact_open_chunked(state, m));
  } else {
    items.push_back(quote_literal());
    items.push_back(string_char_exact_chunked(state, m));
  }
  if (close) {
    items.push_back(string_char_unbounded(state, 0, false, true));
  } else {
    items.push_back(GrammarExpr::repeat(string_char_unbounded(state, 1, false, false),
                                        Quantifier::optional()));
    items.push_back(quote_literal());
  }
  return seq_or_single(std::move(items));
}

// The split forms of a long bounded string.
GrammarExpr lower_split_string_expr(JsonSchemaLowering& state, std::uint64_t min, std::uint64_t max) {
  const Limits lim = limits_of(state);
  const std::uint64_t c = lim.c_prime;
  const std::uint64_t q = max / c;
  const std::uint64_t r = max % c;
  GrammarExpr expr;
  if (min == 0 && max > c && q > 2) {
    std::vector<GrammarExpr> alternatives;
    alternatives.reserve(3);
    alternatives.push_back(string_char_upto_wrapped(state, c));
    {
      std::vector<GrammarExpr> items;
      items.reserve(3);
      items.push_back(string_char_exact_open(state, c));
      items.push_back(GrammarExpr::repeat(string_char_exact(state, c), Quantifier::range(0, q - 2)));
      items.push_back(string_char_upto_close(state, c));
      alternatives.push_back(GrammarExpr::sequence(std::move(items)));
    }
    if (r > 0) {
      std::vector<GrammarExpr> items;
      items.reserve(3);
      items.push_back(string_char_exact_open(state, c));
      items.push_back(GrammarExpr::repeat(string_char_exact(state, c), Quantifier::range(q - 1, q - 1)));
      items.push_back(string_char_upto_close(state, r));
      alternatives.push_back(GrammarExpr::sequence(std::move(items)));
    }
    expr = choice_expr(std::move(alternatives));
  } else {
    std::vector<GrammarExpr> items;
    items.reserve(2);
    if (min == max) {
      items.push_back(string_char_exact_open_chunked(state, max));
      items.push_back(quote_literal());
    } else if (min == 0) {
      items.push_back(quote_literal());
      items.push_back(string_char_upto_close_chunked(state, max));
    } else {
      items.push_back(string_char_exact_open_chunked(state, min));
      items.push_back(string_char_upto_close_chunked(state, max - min));
    }
    expr = GrammarExpr::sequence(std::move(items));
  }
  if (max >= kAlwaysNamedSplit || q > 2) {
    std::string name = state.fresh_name("json_string_bounded_split");
    state.push_value_rule(name, std::move(expr));
    return symbol_expr(name);
  }
  return expr;
}

GrammarExpr quoted_repeat(std::string_view char_regex, std::uint64_t min,
                          std::optional<std::uint64_t> max) {
  return quoted_regex_expr(repeat_regex_text(char_regex, min, max));
}

}  // namespace

GrammarExpr string_intersection_expr(const StringKeywords& keywords) {
  const std::string_view x = json_string_char_regex(json_schema_compat_flag());
  return GrammarExpr::intersect(quoted_repeat(x, 0, std::nullopt),
                                quoted_repeat(x, keywords.min_length, keywords.max_length));
}

GrammarExpr lower_string_length_expr(JsonSchemaLowering& state, const StringKeywords& keywords) {
  const std::uint64_t min = keywords.min_length;
  if (keywords.max_length.has_value() && *keywords.max_length < min) return never_expr();
  if (!keywords.max_length.has_value()) {
    if (min == 0) return symbol_expr("JSON_STRING");
    return lower_unbounded_string_expr(state, min);
  }
  const std::uint64_t max = *keywords.max_length;
  const Limits lim = limits_of(state);
  if (state.options.terminalize_bounded_strings) {
    if (!keywords.format.has_value()) return string_intersection_expr(keywords);
    return string_char_bounded_wrapped(state, min, max);
  }
  if (max <= lim.t) return string_char_bounded_wrapped(state, min, max);
  if (lim.c >= max && lim.c_prime >= min) return string_char_bounded_wrapped(state, min, max);
  return lower_split_string_expr(state, min, max);
}

base::Result<GrammarExpr> lower_string_schema(JsonSchemaLowering& state,
                                              const StringKeywords& keywords) {
  const std::uint64_t min = keywords.min_length;
  if (keywords.max_length.has_value() && *keywords.max_length < min) return never_expr();
  const Limits lim = limits_of(state);
  const bool intersect = state.options.terminalize_bounded_strings;
  bool long_ok = true;
  if (keywords.max_length.has_value() && !intersect && *keywords.max_length > lim.t) {
    long_ok = lim.c >= *keywords.max_length;
  }
  if (keywords.pattern.has_value() || recognized_format_regex(format_of(keywords)).has_value()) {
    const std::uint8_t saved = state.provenance;
    state.provenance = kProvenancePattern;
    base::Result<GrammarExpr> result = lower_constrained_string(state, keywords);
    state.provenance = saved;
    return result;
  }
  const bool has_max = keywords.max_length.has_value();
  if (min == 0 && (!has_max || !long_ok)) return lower_string_length_expr(state, keywords);
  if (min > 0 && !long_ok) return lower_string_length_expr(state, keywords);
  std::string name;
  GrammarExpr expr;
  if (!has_max) {
    name = state.fresh_name("json_string_constrained");
    expr = QUORVEL_TRY(exact_string_expr(state, keywords, true));
  } else {
    name = state.fresh_name("json_string_constrained_bounded");
    if (!keywords.format.has_value() && intersect) {
      expr = string_intersection_expr(keywords);
    } else {
      expr = QUORVEL_TRY(exact_string_expr(state, keywords, true));
    }
  }
  state.push_rule(name, std::move(expr));
  return symbol_expr(name);
}

base::Result<GrammarExpr> lower_string_value_expr(JsonSchemaLowering& state,
                                                  const StringKeywords& keywords) {
  std::optional<AnchoredPrefixSplit> prefix = QUORVEL_TRY(anchored_prefix_split(state, keywords));
  if (prefix.has_value()) return lower_string_schema(state, keywords);
  std::optional<std::vector<PatternPiece>> pieces = QUORVEL_TRY(pattern_split_probe(
      json_schema_compat_flag(), state.options.split_complex_patterns, keywords));
  if (pieces.has_value()) return lower_string_schema(state, keywords);
  if (!keywords.pattern.has_value() && !property_format_regex(format_of(keywords)).has_value()) {
    return lower_string_length_expr(state, keywords);
  }
  const std::uint8_t saved = state.provenance;
  state.provenance = kProvenancePattern;
  base::Result<GrammarExpr> result = exact_string_expr(state, keywords, true);
  state.provenance = saved;
  return result;
}

bool all_strings_match_keywords(const std::vector<base::JsonValue>& values,
                                const StringKeywords& keywords) {
  for (const base::JsonValue& value : values) {
    const base::Result<bool> matches = string_literal_matches_schema(value, keywords);
    if (!matches.has_value() || !*matches) return false;
  }
  return true;
}

bool format_has_builtin_pattern(const std::optional<std::string>& format) {
  if (!format.has_value()) return false;
  return recognized_format_regex(std::string_view(*format)).has_value();
}

SplitSymbolResult split_symbol(GrammarExpr expr, std::string_view name) {
  const auto is_name = [&](const GrammarExpr& e) {
    const auto* ref = e.as<GrammarExpr::Ref>();
    return ref != nullptr && ref->name == name;
  };
  if (is_name(expr)) return SplitSymbolResult{SplitSymbolResult::Kind::kExactly, GrammarExpr()};
  auto* choice = expr.as<GrammarExpr::Choice>();
  if (choice == nullptr) return SplitSymbolResult{};
  const bool any = std::any_of(choice->alternatives.begin(), choice->alternatives.end(), is_name);
  if (!any) return SplitSymbolResult{};
  std::vector<GrammarExpr> rest;
  for (GrammarExpr& alternative : choice->alternatives) {
    if (!is_name(alternative)) rest.push_back(std::move(alternative));
  }
  if (rest.empty()) return SplitSymbolResult{SplitSymbolResult::Kind::kExactly, GrammarExpr()};
  return SplitSymbolResult{SplitSymbolResult::Kind::kRest, choice_expr(std::move(rest))};
}

}  // namespace quorvel::json_schema
