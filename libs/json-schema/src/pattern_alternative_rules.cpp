#include "quorvel/json_schema/pattern_alternative_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_structural_expr.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"
#include "quorvel/json_schema/string_settings.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

namespace {

GrammarExpr push_pattern_rule(JsonSchemaLowering& state, std::string_view prefix, GrammarExpr body) {
  std::string name = state.fresh_name(prefix);
  const std::uint8_t saved = state.provenance;
  state.provenance = kProvenancePattern;
  state.push_rule(name, std::move(body));
  state.provenance = saved;
  return symbol_expr(name);
}

GrammarExpr any_chars() {
  return GrammarExpr::repeat(string_char_symbol(), Quantifier::zero_or_more());
}

GrammarExpr open_middle_from_body(JsonSchemaLowering& state, GrammarExpr body) {
  std::vector<GrammarExpr> items;
  items.reserve(3);
  items.push_back(quote_literal());
  items.push_back(any_chars());
  items.push_back(std::move(body));
  return push_pattern_rule(state, "json_string_pattern_open_middle",
                           GrammarExpr::sequence(std::move(items)));
}

GrammarExpr middle_from_body(JsonSchemaLowering& state, std::uint64_t n, GrammarExpr body) {
  std::vector<GrammarExpr> items;
  items.reserve(2);
  items.push_back(GrammarExpr::repeat(string_char_symbol(), Quantifier::range(0, n - 1)));
  items.push_back(std::move(body));
  return push_pattern_rule(state, "json_string_pattern_middle", GrammarExpr::sequence(std::move(items)));
}

GrammarExpr constrained_part_from_body(JsonSchemaLowering& state, GrammarExpr body,
                                       bool anchored_end) {
  std::vector<GrammarExpr> items;
  items.reserve(4);
  items.push_back(quote_literal());
  items.push_back(std::move(body));
  if (!anchored_end) items.push_back(any_chars());
  items.push_back(quote_literal());
  return push_pattern_rule(state, "json_string_constrained_part",
                           GrammarExpr::sequence(std::move(items)));
}

// The chunked layout: '"' prefix-chunk* middle end.
GrammarExpr chunked_layout(GrammarExpr prefix_chunk, GrammarExpr middle, GrammarExpr end) {
  std::vector<GrammarExpr> items;
  items.reserve(4);
  items.push_back(quote_literal());
  items.push_back(GrammarExpr::repeat(std::move(prefix_chunk), Quantifier::zero_or_more()));
  items.push_back(std::move(middle));
  items.push_back(std::move(end));
  return GrammarExpr::sequence(std::move(items));
}

}  // namespace

GrammarExpr pattern_body_rule(JsonSchemaLowering& state, std::string_view text) {
  return push_pattern_rule(state, "json_string_pattern_body", GrammarExpr::regex(std::string(text)));
}

GrammarExpr pattern_body_expr_rule(JsonSchemaLowering& state, GrammarExpr expression) {
  return push_pattern_rule(state, "json_string_pattern_body", std::move(expression));
}

GrammarExpr pattern_end_rule(JsonSchemaLowering& state, bool anchored_end) {
  if (anchored_end) return push_pattern_rule(state, "json_string_pattern_end", quote_literal());
  return push_pattern_rule(state, "json_string_pattern_end",
                           sequence_pair(any_chars(), quote_literal()));
}

GrammarExpr pattern_open_middle_rule(JsonSchemaLowering& state, std::string_view text) {
  GrammarExpr body = pattern_body_rule(state, text);
  return open_middle_from_body(state, std::move(body));
}

GrammarExpr pattern_prefix_chunk_rule(JsonSchemaLowering& state) {
  const std::uint64_t n = unanchored_prefix_chunk_size();
  return push_pattern_rule(state, "json_string_pattern_prefix_chunk",
                           GrammarExpr::repeat(string_char_symbol(), Quantifier::range(n, n)));
}

GrammarExpr pattern_middle_rule(JsonSchemaLowering& state, std::string_view text) {
  const std::uint64_t n = unanchored_prefix_chunk_size();
  GrammarExpr body = pattern_body_rule(state, text);
  return middle_from_body(state, n, std::move(body));
}

GrammarExpr constrained_part_rule(JsonSchemaLowering& state, std::string_view text,
                                  bool anchored_end) {
  GrammarExpr body = pattern_body_rule(state, text);
  return constrained_part_from_body(state, std::move(body), anchored_end);
}

GrammarExpr unanchored_alternative_expr(JsonSchemaLowering& state,
                                        const PatternAlternative& alternative) {
  if (alternative.anchored_start) {
    return constrained_part_rule(state, alternative.text, alternative.anchored_end);
  }
  if (unanchored_split_mode() == UnanchoredSplitMode::kOpenMiddle) {
    GrammarExpr middle = pattern_open_middle_rule(state, alternative.text);
    GrammarExpr end = pattern_end_rule(state, alternative.anchored_end);
    return sequence_pair(std::move(middle), std::move(end));
  }
  GrammarExpr prefix_chunk = pattern_prefix_chunk_rule(state);
  GrammarExpr middle = pattern_middle_rule(state, alternative.text);
  GrammarExpr end = pattern_end_rule(state, alternative.anchored_end);
  return chunked_layout(std::move(prefix_chunk), std::move(middle), std::move(end));
}

GrammarExpr structural_alternative_expr(JsonSchemaLowering& state,
                                        StructuralAlternative alternative) {
  if (alternative.anchored_start) {
    if (alternative.anchored_end && json_schema_compat_flag()) {
      std::vector<GrammarExpr> items;
      items.reserve(3);
      items.push_back(quote_literal());
      items.push_back(std::move(alternative.expression));
      items.push_back(quote_literal());
      return GrammarExpr::sequence(std::move(items));
    }
    GrammarExpr body = pattern_body_expr_rule(state, std::move(alternative.expression));
    return constrained_part_from_body(state, std::move(body), alternative.anchored_end);
  }
  if (unanchored_split_mode() == UnanchoredSplitMode::kOpenMiddle) {
    GrammarExpr body = pattern_body_expr_rule(state, std::move(alternative.expression));
    GrammarExpr middle = open_middle_from_body(state, std::move(body));
    GrammarExpr end = pattern_end_rule(state, alternative.anchored_end);
    return sequence_pair(std::move(middle), std::move(end));
  }
  GrammarExpr prefix_chunk = pattern_prefix_chunk_rule(state);
  const std::uint64_t n = unanchored_prefix_chunk_size();
  GrammarExpr body = pattern_body_expr_rule(state, std::move(alternative.expression));
  GrammarExpr middle = middle_from_body(state, n, std::move(body));
  GrammarExpr end = pattern_end_rule(state, alternative.anchored_end);
  return chunked_layout(std::move(prefix_chunk), std::move(middle), std::move(end));
}

std::vector<GrammarExpr> structural_alternative_exprs(
    JsonSchemaLowering& state, std::vector<StructuralAlternative> alternatives) {
  std::vector<GrammarExpr> out;
  out.reserve(alternatives.size());
  for (StructuralAlternative& alternative : alternatives) {
    out.push_back(structural_alternative_expr(state, std::move(alternative)));
  }
  return out;
}

GrammarExpr structural_alternatives_choice(JsonSchemaLowering& state,
                                           std::vector<StructuralAlternative> alternatives) {
  return choice_expr(structural_alternative_exprs(state, std::move(alternatives)));
}

base::Result<std::optional<StructuralAlternative>> structural_alternative(
    JsonSchemaLowering& state, regex::SyntaxTree tree) {
  StrippedPattern stripped = strip_pattern_anchors(std::move(tree));
  std::optional<GrammarExpr> e = QUORVEL_TRY(pattern_tree_to_partial_expr(state, stripped.tree));
  if (!e.has_value()) return std::optional<StructuralAlternative>();
  return std::optional<StructuralAlternative>(
      StructuralAlternative{std::move(*e), stripped.anchored_start, stripped.anchored_end});
}

namespace {

const regex::SyntaxTree& peel_captures_view(const regex::SyntaxTree& tree) {
  const regex::SyntaxTree* t = &tree;
  while (t->kind == regex::SyntaxKind::kCapture && !t->children.empty()) t = &t->children[0];
  return *t;
}

}  // namespace

base::Result<std::optional<std::vector<StructuralAlternative>>> structural_alternatives(
    JsonSchemaLowering& state, const regex::SyntaxTree& tree) {
  const regex::SyntaxTree& t = peel_captures_view(tree);
  std::vector<StructuralAlternative> out;
  if (t.kind == regex::SyntaxKind::kAlternation) {
    out.reserve(t.children.size());
    for (const regex::SyntaxTree& branch : t.children) {
      std::optional<StructuralAlternative> a = QUORVEL_TRY(structural_alternative(state, branch));
      if (!a.has_value()) return std::optional<std::vector<StructuralAlternative>>();
      out.push_back(std::move(*a));
    }
  } else {
    std::optional<StructuralAlternative> a = QUORVEL_TRY(structural_alternative(state, t));
    if (!a.has_value()) return std::optional<std::vector<StructuralAlternative>>();
    out.push_back(std::move(*a));
  }
  return std::optional<std::vector<StructuralAlternative>>(std::move(out));
}

base::Result<std::vector<StructuralAlternative>> long_pattern_structural_alternatives(
    JsonSchemaLowering& state, const regex::SyntaxTree& tree) {
  const regex::SyntaxTree& t = peel_captures_view(tree);
  std::vector<regex::SyntaxTree> branches;
  if (t.kind == regex::SyntaxKind::kAlternation) {
    branches = t.children;
  } else {
    branches.push_back(t);
  }
  std::vector<StructuralAlternative> out;
  out.reserve(branches.size());
  for (regex::SyntaxTree& branch : branches) {
    StrippedPattern stripped = strip_pattern_anchors(std::move(branch));
    GrammarExpr e = QUORVEL_TRY(pattern_tree_to_expr(state, stripped.tree));
    out.push_back(StructuralAlternative{std::move(e), stripped.anchored_start, stripped.anchored_end});
  }
  return out;
}

}  // namespace quorvel::json_schema
