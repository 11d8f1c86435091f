#include "quorvel/json_schema/constrained_strings.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/class_translation.hpp"
#include "quorvel/json_schema/exact_string_terminals.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/lowering_predicates.hpp"
#include "quorvel/json_schema/pattern_alternative_rules.hpp"
#include "quorvel/json_schema/pattern_class_terminals.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/pattern_structural_expr.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"
#include "quorvel/json_schema/string_formats.hpp"
#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;
using regex::SyntaxKind;
using regex::SyntaxTree;

namespace {

constexpr std::size_t kLongPatternBytes = 512;

std::optional<std::string_view> format_of(const StringKeywords& keywords) {
  if (!keywords.format.has_value()) return std::nullopt;
  return std::string_view(*keywords.format);
}

bool format_has_regex(const StringKeywords& keywords) {
  return recognized_format_regex(format_of(keywords)).has_value();
}

// A pattern, no lengths, and no format with a regex.
bool pattern_only(const StringKeywords& keywords) {
  return keywords.pattern.has_value() && keywords.min_length == 0 &&
         !keywords.max_length.has_value() && !format_has_regex(keywords);
}

std::uint64_t terminalize_limit(const JsonSchemaLowering& state) {
  return std::max<std::uint64_t>(state.options.terminalize_bounded_string_max, 64);
}

GrammarExpr seq(std::vector<GrammarExpr> items) { return GrammarExpr::sequence(std::move(items)); }

GrammarExpr push_named(JsonSchemaLowering& state, std::string name, GrammarExpr body, bool value) {
  if (value) {
    state.push_value_rule(name, std::move(body));
  } else {
    state.push_rule(name, std::move(body));
  }
  return symbol_expr(name);
}

// The assembly of split pieces; none when a translation has no structural
// form (the rules pushed so far stay).
base::Result<std::optional<GrammarExpr>> assemble_pieces(JsonSchemaLowering& state,
                                                         const StringKeywords& keywords,
                                                         std::vector<PatternPiece> pieces) {
  const bool full = pattern_only(keywords) && !json_schema_compat_flag() &&
                    rewrite_pattern_shorthands(*keywords.pattern).size() >= kLongPatternBytes;
  const auto translate = [&](const SyntaxTree& tree) -> base::Result<std::optional<GrammarExpr>> {
    if (full) {
      GrammarExpr e = QUORVEL_TRY(pattern_tree_to_expr(state, tree));
      return std::optional<GrammarExpr>(std::move(e));
    }
    return pattern_tree_to_partial_expr(state, tree);
  };
  std::vector<GrammarExpr> alternatives;
  for (PatternPiece& piece : pieces) {
    if (auto* whole = std::get_if<PatternPiece::Whole>(&piece.node)) {
      std::optional<GrammarExpr> body = QUORVEL_TRY(translate(whole->tree));
      if (!body.has_value()) return std::optional<GrammarExpr>();
      std::vector<GrammarExpr> items;
      items.reserve(3);
      items.push_back(quote_literal());
      items.push_back(std::move(*body));
      items.push_back(quote_literal());
      alternatives.push_back(
          complex_pattern_piece_rule(state, "passthrough", seq(std::move(items)), keywords));
      continue;
    }
    auto& split = std::get<PatternPiece::Split>(piece.node);
    std::optional<GrammarExpr> prefix = QUORVEL_TRY(translate(split.prefix));
    if (!prefix.has_value()) return std::optional<GrammarExpr>();
    std::optional<GrammarExpr> item = QUORVEL_TRY(translate(split.item));
    if (!item.has_value()) return std::optional<GrammarExpr>();
    std::optional<GrammarExpr> suffix = QUORVEL_TRY(translate(split.suffix));
    if (!suffix.has_value()) return std::optional<GrammarExpr>();
    const std::uint64_t c = std::max<std::uint64_t>(split.chunk, 1);
    const std::uint64_t q = split.max_repeat / c;
    const std::uint64_t r = split.max_repeat % c;
    GrammarExpr rp =
        complex_pattern_piece_rule(state, "prefix", sequence_pair(quote_literal(), std::move(*prefix)), keywords);
    GrammarExpr rc = complex_pattern_piece_rule(
        state, "chunk", GrammarExpr::repeat(item->clone(), Quantifier::range(c, c)), keywords);
    const auto tail = [&](std::uint64_t most, GrammarExpr item_copy, GrammarExpr suffix_copy) {
      std::vector<GrammarExpr> items;
      items.reserve(3);
      items.push_back(GrammarExpr::repeat(std::move(item_copy), Quantifier::range(0, most)));
      items.push_back(std::move(suffix_copy));
      items.push_back(quote_literal());
      return seq(std::move(items));
    };
    GrammarExpr rf = complex_pattern_piece_rule(state, "full_tail",
                                                tail(c - 1, item->clone(), suffix->clone()), keywords);
    GrammarExpr rt = complex_pattern_piece_rule(
        state, "final_tail", tail(r, std::move(*item), std::move(*suffix)), keywords);
    alternatives.push_back(sequence_pair(rp.clone(), rf.clone()));
    for (std::uint64_t i = 1; i < q; ++i) {
      std::vector<GrammarExpr> items;
      items.reserve(i + 2);
      items.push_back(rp.clone());
      for (std::uint64_t k = 0; k < i; ++k) items.push_back(rc.clone());
      items.push_back(rf.clone());
      alternatives.push_back(seq(std::move(items)));
    }
    std::vector<GrammarExpr> last;
    last.reserve(q + 2);
    last.push_back(std::move(rp));
    for (std::uint64_t k = 0; k < q; ++k) last.push_back(rc.clone());
    last.push_back(std::move(rt));
    alternatives.push_back(seq(std::move(last)));
  }
  return std::optional<GrammarExpr>(choice_expr(std::move(alternatives)));
}

bool all_anchored_start(const std::vector<PatternAlternative>& alternatives) {
  return std::all_of(alternatives.begin(), alternatives.end(),
                     [](const PatternAlternative& a) { return a.anchored_start; });
}

}  // namespace

std::string invalid_string_pattern_message(std::string_view text, std::string_view parser_error) {
  std::string out = "invalid string pattern ";
  out += text;
  out += ": ";
  out += parser_error;
  return out;
}

GrammarExpr complex_pattern_piece_rule(JsonSchemaLowering& state, std::string_view kind,
                                       GrammarExpr expression, const StringKeywords& keywords) {
  std::string name = state.fresh_name("json_string_complex_pattern_" + std::string(kind));
  push_string_rule(state, name, std::move(expression), keywords);
  return symbol_expr(name);
}

base::Result<std::optional<std::vector<PatternPiece>>> pattern_split_probe(
    bool compat, bool split, const StringKeywords& keywords) {
  if (!keywords.pattern.has_value() || !split || compat || format_has_regex(keywords)) {
    return std::optional<std::vector<PatternPiece>>();
  }
  return split_string_pattern(rewrite_pattern_shorthands(*keywords.pattern), keywords.min_length,
                              keywords.max_length);
}

base::Result<std::optional<AnchoredPrefixSplit>> anchored_prefix_split(
    JsonSchemaLowering& state, const StringKeywords& keywords) {
  using Out = std::optional<AnchoredPrefixSplit>;
  if (!keywords.pattern.has_value() || !keywords.max_length.has_value() || format_has_regex(keywords)) {
    return Out();
  }
  const std::uint64_t max_length = *keywords.max_length;
  const std::uint64_t chunk = state.options.string_repeat_chunk;
  const std::uint64_t chunk_at_least_one = std::max<std::uint64_t>(chunk, 1);
  if (max_length <= terminalize_limit(state)) return Out();
  if (!(chunk < max_length || chunk_at_least_one < keywords.min_length)) return Out();
  const std::string rewritten = rewrite_pattern_shorthands(*keywords.pattern);
  const std::optional<std::uint64_t> cost = pattern_cost_for_budget(rewritten, max_length);
  if (!cost.has_value() || *cost > state.options.pattern_max_length_complexity_limit) return Out();
  auto parsed = regex::parse_regex(rewritten);
  if (!parsed.has_value()) {
    return base::GrammarParseError(
        invalid_string_pattern_message(*keywords.pattern, parsed.error().message()));
  }
  StrippedPattern stripped = strip_pattern_anchors(std::move(*parsed));
  if (!stripped.anchored_start || stripped.anchored_end) return Out();
  SyntaxTree prefix;
  SyntaxTree last;
  if (stripped.tree.kind == SyntaxKind::kRepetition) {
    prefix = SyntaxTree::empty();
    last = std::move(stripped.tree);
  } else if (stripped.tree.kind == SyntaxKind::kConcat && !stripped.tree.children.empty()) {
    std::vector<SyntaxTree> children = std::move(stripped.tree.children);
    last = std::move(children.back());
    children.pop_back();
    prefix = SyntaxTree::concat(std::move(children));
  } else {
    return Out();
  }
  if (last.kind != SyntaxKind::kRepetition || last.min != 0 || last.max.has_value() ||
      last.children.size() != 1 || last.children[0].kind != SyntaxKind::kClass ||
      !is_dot_class(last.children[0].char_class)) {
    return Out();
  }
  const std::optional<std::uint64_t> k = exact_char_length(prefix);
  if (!k.has_value()) return Out();
  if (max_length < *k) return Out(AnchoredPrefixSplit{std::move(prefix), 1, 0});
  const std::uint64_t min_rest = keywords.min_length > *k ? keywords.min_length - *k : 0;
  return Out(AnchoredPrefixSplit{std::move(prefix), min_rest, max_length - *k});
}

base::Result<GrammarExpr> lower_constrained_string(JsonSchemaLowering& state,
                                                   const StringKeywords& keywords) {
  std::string name = state.fresh_name(keywords.max_length.has_value()
                                          ? "json_string_constrained_bounded"
                                          : "json_string_constrained");
  // 1. Literal form.
  if (keywords.pattern.has_value() && !keywords.format.has_value() && keywords.min_length == 0 &&
      !keywords.max_length.has_value()) {
    if (const std::optional<std::string> literal = anchored_literal_of_pattern(*keywords.pattern)) {
      const bool compat = json_schema_compat_flag();
      std::vector<GrammarExpr> items;
      items.reserve(literal->size() + 2);
      items.push_back(quote_literal());
      for (std::size_t i = 0; i < literal->size(); ++i) {
        items.push_back(json_char_expr((*literal)[i], compat, i == 0));
      }
      items.push_back(quote_literal());
      return push_named(state, std::move(name), seq(std::move(items)), false);
    }
  }
  // 2. Anchored-prefix split.
  if (!state.options.terminalize_bounded_strings) {
    std::optional<AnchoredPrefixSplit> split = QUORVEL_TRY(anchored_prefix_split(state, keywords));
    if (split.has_value()) {
      GrammarExpr body;
      if (split->max_rest < split->min_rest) {
        body = GrammarExpr::choice({});
      } else {
        std::string text = QUORVEL_TRY(pattern_tree_to_regex(split->prefix, PatternTarget::kValue));
        std::string prefix_name = state.fresh_name("json_string_anchored_prefix_open");
        push_string_rule(state, prefix_name, sequence_pair(quote_literal(), GrammarExpr::regex(std::move(text))),
                         keywords);
        GrammarExpr tail =
            split->min_rest == split->max_rest
                ? sequence_pair(string_char_exact_chunked(state, split->min_rest), quote_literal())
                : sequence_pair(string_char_exact_chunked(state, split->min_rest),
                       string_char_upto_close_chunked(state, split->max_rest - split->min_rest));
        body = sequence_pair(symbol_expr(prefix_name), std::move(tail));
      }
      return push_named(state, std::move(name), std::move(body), true);
    }
  }
  // 3. Pattern pieces.
  std::optional<std::vector<PatternPiece>> pieces = QUORVEL_TRY(
      pattern_split_probe(state.options.compat, state.options.split_complex_patterns, keywords));
  if (pieces.has_value()) {
    std::optional<GrammarExpr> assembled =
        QUORVEL_TRY(assemble_pieces(state, keywords, std::move(*pieces)));
    if (assembled.has_value()) return push_named(state, std::move(name), std::move(*assembled), true);
  }
  // 4. One rule per alternative.
  if (pattern_only(keywords)) {
    const std::string rewritten = rewrite_pattern_shorthands(*keywords.pattern);
    auto parsed = regex::parse_regex(rewritten);
    if (!parsed.has_value()) {
      return base::GrammarParseError(
          invalid_string_pattern_message(rewritten, parsed.error().message()));
    }
    if (json_schema_compat_flag() || rewritten.size() < kLongPatternBytes) {
      std::vector<PatternAlternative> alternatives =
          QUORVEL_TRY(translate_pattern_alternatives(std::move(*parsed), PatternTarget::kValue));
      if (!all_anchored_start(alternatives)) {
        std::vector<GrammarExpr> exprs;
        exprs.reserve(alternatives.size());
        for (const PatternAlternative& alternative : alternatives) {
          exprs.push_back(unanchored_alternative_expr(state, alternative));
        }
        return push_named(state, std::move(name), choice_expr(std::move(exprs)), true);
      }
    } else {
      std::vector<StructuralAlternative> alternatives =
          QUORVEL_TRY(long_pattern_structural_alternatives(state, *parsed));
      const bool every_start =
          std::all_of(alternatives.begin(), alternatives.end(),
                      [](const StructuralAlternative& a) { return a.anchored_start; });
      if (!every_start) {
        return push_named(state, std::move(name),
                          structural_alternatives_choice(state, std::move(alternatives)), true);
      }
    }
  }
  // 5. Exact form.
  GrammarExpr exact = QUORVEL_TRY(exact_string_expr(state, keywords, true));
  return push_named(state, std::move(name), std::move(exact), false);
}

bool has_long_bounded_string(const std::vector<SchemaProperty>& properties) {
  for (const SchemaProperty& property : properties) {
    if (schema_has_long_string_max_length(property.schema)) return true;
  }
  return false;
}

}  // namespace quorvel::json_schema
