// Property member terminals and string items.
#include "quorvel/json_schema/property_member_terminals.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/constrained_strings.hpp"
#include "quorvel/json_schema/exact_string_terminals.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/pattern_structural_expr.hpp"
#include "quorvel/json_schema/pattern_translation.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/string_formats.hpp"
#include "quorvel/json_schema/string_schema.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

// The merged regex: [", "] K ": " V, K the regex-escaped key text.
GrammarExpr merged_member_regex(std::string_view separator, std::string_view name,
                                std::string_view value_regex) {
  std::string text;
  if (!separator.empty()) text += ", ";
  append_regex_escaped(text, base::json_string_literal(name));
  text += ": ";
  text += value_regex;
  return GrammarExpr::regex(std::move(text));
}

GrammarExpr key_then(JsonSchemaLowering& state, std::string_view separator, std::string_view name,
                     GrammarExpr value) {
  std::vector<GrammarExpr> items;
  items.push_back(property_key_colon_expr(state, separator, name));
  items.push_back(std::move(value));
  return sequence_expr(std::move(items));
}

std::string escaped(std::string_view bytes) {
  std::string out;
  append_regex_escaped(out, bytes);
  return out;
}

std::string quoted_group(std::string_view body) {
  return "\"(?:" + std::string(body) + ")\"";
}

// The item node's string keywords when it is a plain string schema.
const StringKeywords* plain_string_item(const SchemaNode& item) {
  const SchemaObject* obj = item.object_if();
  if (!obj) return nullptr;
  if (obj->const_value || obj->enum_values || obj->object || obj->array) return nullptr;
  if (!obj->any_of.empty() || !obj->one_of.empty() || !obj->all_of.empty()) return nullptr;
  if (!obj->type || obj->type->empty()) return nullptr;
  for (JsonType t : *obj->type) {
    if (t != JsonType::kString) return nullptr;
  }
  if (!obj->string) return nullptr;
  return &*obj->string;
}

}  // namespace

GrammarExpr key_colon_with_value_prefix(JsonSchemaLowering& state, std::string_view separator,
                                        std::string_view name, std::uint8_t byte) {
  const std::string b(1, static_cast<char>(byte));
  if (json_schema_split_literal_terminals()) return key_then(state, separator, name, literal_expr(b));
  return merged_member_regex(separator, name, escaped(b));
}

GrammarExpr key_colon_literal_value(JsonSchemaLowering& state, std::string_view separator,
                                    std::string_view name, std::string_view bytes) {
  if (json_schema_split_literal_terminals()) {
    return key_then(state, separator, name, literal_expr(bytes));
  }
  return merged_member_regex(separator, name, escaped(bytes));
}

GrammarExpr key_colon_any_string(JsonSchemaLowering& state, std::string_view separator,
                                 std::string_view name) {
  if (json_schema_split_literal_terminals()) {
    return key_then(state, separator, name, symbol_expr("JSON_STRING"));
  }
  std::string value = "\"(?:";
  value += json_string_char_regex(json_schema_compat_flag());
  value += ")*\"";
  return merged_member_regex(separator, name, value);
}

base::Result<GrammarExpr> property_string_value_expr(JsonSchemaLowering& state,
                                                     std::string_view separator,
                                                     std::string_view name,
                                                     const StringKeywords& keywords) {
  const auto whole_schema = [&]() -> base::Result<GrammarExpr> {
    GrammarExpr value = QUORVEL_TRY(lower_string_schema(state, keywords));
    return key_then(state, separator, name, std::move(value));
  };
  if (QUORVEL_TRY(anchored_prefix_split(state, keywords))) return whole_schema();
  if (QUORVEL_TRY(pattern_split_probe(json_schema_compat_flag(),
                                      state.options.split_complex_patterns, keywords))) {
    return whole_schema();
  }
  bool merge = false;
  if (keywords.pattern) {
    merge = !(state.options.reuse_property_string_terminals &&
              state.shared_property_string_shapes.count(keywords));
  } else {
    merge = property_format_regex(keywords.format ? std::optional<std::string_view>(*keywords.format)
                                                  : std::nullopt)
                .has_value();
  }
  if (json_schema_split_literal_terminals()) merge = false;
  if (!merge) {
    GrammarExpr value = QUORVEL_TRY(lower_string_value_expr(state, keywords));
    return key_then(state, separator, name, std::move(value));
  }
  std::string prefix(separator);
  prefix += base::json_string_literal(name);
  prefix += ": ";
  GrammarExpr value = QUORVEL_TRY(lower_string_value_expr(state, keywords));
  GrammarExpr body = prefix_literal_expr(prefix, std::move(value));
  const std::string rule = state.fresh_name(keywords.max_length ? "json_property_string_value_bounded"
                                                                : "json_property_string_value");
  push_string_rule(state, rule, std::move(body), keywords);
  return symbol_expr(rule);
}

NamedAlternativeSplit split_named_alternative(GrammarExpr expression, std::string_view name) {
  const auto names_it = [&](const GrammarExpr& e) {
    const auto* r = e.as<GrammarExpr::Ref>();
    return r && r->name == name;
  };
  NamedAlternativeSplit out;
  if (names_it(expression)) {
    out.kind = NamedAlternativeSplitKind::kWhole;
    return out;
  }
  auto* choice = expression.as<GrammarExpr::Choice>();
  if (!choice) return out;
  std::vector<GrammarExpr>& alternatives = choice->alternatives;
  const std::size_t before = alternatives.size();
  alternatives.erase(std::remove_if(alternatives.begin(), alternatives.end(), names_it),
                     alternatives.end());
  if (alternatives.size() == before) return out;
  if (alternatives.empty()) {
    out.kind = NamedAlternativeSplitKind::kWhole;
    return out;
  }
  out.kind = NamedAlternativeSplitKind::kRest;
  out.rest = choice_expr(std::move(alternatives));
  return out;
}

base::Result<std::optional<StringItemExpr>> string_item_expr(JsonSchemaLowering& state,
                                                             const SchemaNode& item) {
  const StringKeywords* s = plain_string_item(item);
  if (!s) return std::optional<StringItemExpr>();
  const bool compat = json_schema_compat_flag();
  const std::optional<std::string_view> format =
      s->format ? std::optional<std::string_view>(*s->format) : std::nullopt;
  if (s->pattern) {
    if (compat) return std::optional<StringItemExpr>();
    if (QUORVEL_TRY(pattern_split_probe(compat, state.options.split_complex_patterns, *s))) {
      return std::optional<StringItemExpr>();
    }
    if (s->min_length > 0 || s->max_length || s->format) return std::optional<StringItemExpr>();
    const std::string body = QUORVEL_TRY(string_pattern_body_regex(*s->pattern, PatternTarget::kValue));
    return std::optional<StringItemExpr>(
        StringItemExpr{GrammarExpr::regex(quoted_group(body)), kProvenancePattern});
  }
  if (const std::optional<std::string_view> regex = property_format_regex(format)) {
    if (s->max_length || s->min_length > 0) return std::optional<StringItemExpr>();
    return std::optional<StringItemExpr>(
        StringItemExpr{GrammarExpr::regex(quoted_group(*regex)), kProvenancePattern});
  }
  if (s->max_length) {
    const JsonSchemaLowerOptions& o = state.options;
    const std::uint64_t max = *s->max_length;
    if (o.terminalize_bounded_strings && !s->format) return std::optional<StringItemExpr>();
    if (!o.terminalize_bounded_strings &&
        max > std::max<std::uint64_t>(64, o.terminalize_bounded_string_max) &&
        (max > o.string_repeat_chunk ||
         s->min_length > std::max<std::uint64_t>(1, o.string_repeat_chunk))) {
      return std::optional<StringItemExpr>();
    }
  }
  return std::optional<StringItemExpr>(
      StringItemExpr{lower_string_length_expr(state, *s), kProvenanceOther});
}

base::Result<std::optional<StringItemParts>> string_item_parts(JsonSchemaLowering& state,
                                                               const SchemaNode& item) {
  const StringKeywords* s = plain_string_item(item);
  if (!s) return std::optional<StringItemParts>();
  const SchemaObject& obj = item.object();
  if (obj.number || obj.not_schema) return std::optional<StringItemParts>();
  if (QUORVEL_TRY(pattern_split_probe(json_schema_compat_flag(),
                                      state.options.split_complex_patterns, *s))) {
    return std::optional<StringItemParts>();
  }
  const std::optional<std::string_view> format =
      s->format ? std::optional<std::string_view>(*s->format) : std::nullopt;
  const bool format_regex = property_format_regex(format).has_value();
  if (!s->pattern && !format_regex) return std::optional<StringItemParts>();
  StringItemParts parts;
  if (s->pattern) parts.length_bound = pattern_cost_with_length(*s->pattern, s->max_length);
  parts.expr = QUORVEL_TRY(exact_string_expr(state, *s, /*structural=*/false));
  parts.format_without_pattern_bounded = !s->pattern && format_regex && s->max_length.has_value();
  return std::optional<StringItemParts>(std::move(parts));
}

}  // namespace quorvel::json_schema
