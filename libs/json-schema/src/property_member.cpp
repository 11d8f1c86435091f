#include "quorvel/json_schema/property_member.hpp"

#include <optional>

#include "quorvel/base/fatal_error.hpp"
#include <utility>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/number_schema.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/property_member_terminals.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"
#include "quorvel/json_schema/string_schema.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

constexpr std::string_view kLaterPrefix = ", ";

// The member of a list of alternatives: Sequence(alternative or choice, Empty).
GrammarExpr member_of(std::vector<GrammarExpr> alternatives) {
  GrammarExpr head = alternatives.size() == 1 ? std::move(alternatives.front())
                                              : choice_expr(std::move(alternatives));
  return sequence_pair(std::move(head), GrammarExpr::empty());
}

GrammarExpr generic_choice(std::initializer_list<std::string_view> names, GrammarExpr first) {
  std::vector<GrammarExpr> alts;
  alts.push_back(std::move(first));
  for (std::string_view n : names) alts.push_back(symbol_expr(n));
  return choice_expr(std::move(alts));
}

// The byte ('[' or '{') that V's leading literal begins with, when V is a
// Sequence whose first element is such a Literal.
std::optional<std::uint8_t> leading_open_byte(const GrammarExpr& v) {
  const auto* seq = v.as<GrammarExpr::Sequence>();
  if (seq == nullptr || seq->items.empty()) return std::nullopt;
  const auto* lit = seq->items.front().as<GrammarExpr::Literal>();
  if (lit == nullptr || lit->bytes.empty()) return std::nullopt;
  if (lit->bytes.front() == '[' || lit->bytes.front() == '{') {
    return static_cast<std::uint8_t>(lit->bytes.front());
  }
  return std::nullopt;
}

struct SplitOutcome {
  bool present = false;
  std::optional<GrammarExpr> rest;  // the other alternatives, when any
};

SplitOutcome take_symbol(const GrammarExpr& v, std::string_view name) {
  SplitSymbolResult r = split_symbol(v.clone(), name);
  switch (r.kind) {
    case SplitSymbolResult::Kind::kAbsent:
      return {false, v.clone()};
    case SplitSymbolResult::Kind::kExactly:
      return {true, std::nullopt};
    case SplitSymbolResult::Kind::kRest:
      return {true, std::move(r.rest)};
  }
  return {false, v.clone()};
}

base::Result<std::optional<PropertyMember>> string_fast_path(JsonSchemaLowering& state,
                                                             const std::string& name,
                                                             const SchemaNode& effective) {
  using Out = std::optional<PropertyMember>;
  const SchemaObject* obj = effective.object_if();
  if (obj == nullptr || obj->const_value.has_value() || obj->enum_values.has_value() ||
      obj->not_schema.has_value() || !obj->any_of.empty() || !obj->one_of.empty() ||
      !obj->all_of.empty()) {
    return Out();
  }
  const bool typed = obj->type.has_value();
  if (typed) {
    if (!obj->type_contains(JsonType::kString)) return Out();
  } else if (obj->object.has_value() || obj->array.has_value() || obj->number.has_value() ||
             !obj->string.has_value()) {
    return Out();
  }
  const StringKeywords keywords = obj->string.has_value() ? *obj->string : StringKeywords{};
  const bool special = keywords.pattern.has_value() || format_has_builtin_pattern(keywords.format);
  const bool string_only = !typed || (obj->type->size() == 1 && obj->type->front() == JsonType::kString);
  if (!special && !string_only) return Out();

  PropertyMember m;
  m.name = name;
  GrammarExpr f = QUORVEL_TRY(property_string_value_expr(state, "", name, keywords));
  GrammarExpr l;
  if (special) {
    l = sequence_pair(symbol_expr("JSON_ITEM_SEPARATOR"), f.clone());
  } else {
    l = QUORVEL_TRY(property_string_value_expr(state, kLaterPrefix, name, keywords));
  }
  if (!typed) {
    auto others = [] {
      std::vector<GrammarExpr> alts;
      for (std::string_view n : {"json_object", "json_array", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"}) {
        alts.push_back(symbol_expr(n));
      }
      return choice_expr(std::move(alts));
    };
    std::vector<GrammarExpr> first;
    first.push_back(std::move(f));
    first.push_back(sequence_pair(property_key_expr(state, "", name), others()));
    std::vector<GrammarExpr> later;
    later.push_back(std::move(l));
    later.push_back(sequence_pair(property_key_expr(state, kLaterPrefix, name), others()));
    m.first = choice_expr(std::move(first));
    m.later = choice_expr(std::move(later));
    return Out(std::move(m));
  }
  std::vector<GrammarExpr> first;
  std::vector<GrammarExpr> later;
  first.push_back(std::move(f));
  later.push_back(std::move(l));
  for (JsonType t : *obj->type) {
    if (t == JsonType::kString) continue;
    if (t == JsonType::kNull) {
      first.push_back(key_colon_literal_value(state, "", name, "null"));
      later.push_back(key_colon_literal_value(state, kLaterPrefix, name, "null"));
      continue;
    }
    GrammarExpr v1 = QUORVEL_TRY(state.lower_node(t, *obj));
    first.push_back(sequence_pair(property_key_expr(state, "", name), std::move(v1)));
    GrammarExpr v2 = QUORVEL_TRY(state.lower_node(t, *obj));
    later.push_back(sequence_pair(property_key_expr(state, kLaterPrefix, name), std::move(v2)));
  }
  m.first = choice_expr(std::move(first));
  m.later = choice_expr(std::move(later));
  return Out(std::move(m));
}

}  // namespace

base::Result<PropertyMember> lower_property_member(
    JsonSchemaLowering& state, const std::string& name, const SchemaNode& schema,
    const std::vector<SchemaProperty>& pattern_properties, bool required,
    bool in_at_least_one_group, bool in_at_most_one_group) {
  SchemaNode effective = schema;
  for (const SchemaProperty& entry : pattern_properties) {
    if (QUORVEL_TRY(pattern_properties_regex(state, entry.name, name))) {
      effective = merge_property_schema(effective, entry.schema);
    }
  }

  std::optional<PropertyMember> fast = QUORVEL_TRY(string_fast_path(state, name, effective));
  if (fast.has_value()) {
    fast->required = required;
    fast->in_at_least_one_group = in_at_least_one_group;
    fast->in_at_most_one_group = in_at_most_one_group;
    return std::move(*fast);
  }

  GrammarExpr k1 = property_key_expr(state, "", name);
  GrammarExpr k2 = property_key_expr(state, kLaterPrefix, name);

  GrammarExpr v;
  const SchemaObject* obj = effective.object_if();
  if (obj != nullptr && !obj->type.has_value() && !obj->const_value.has_value() &&
      !obj->enum_values.has_value() && !obj->object.has_value() && !obj->array.has_value() &&
      obj->any_of.empty() && obj->one_of.empty() && obj->all_of.empty() &&
      obj->string.has_value() != obj->number.has_value()) {
    if (obj->string.has_value()) {
      v = generic_choice({"json_object", "json_array", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL"},
                         QUORVEL_TRY(lower_string_schema(state, *obj->string)));
    } else {
      v = generic_choice({"json_object", "json_array", "JSON_STRING", "JSON_BOOL", "JSON_NULL"},
                         QUORVEL_TRY(lower_number_schema(state, *obj->number)));
    }
  } else {
    v = QUORVEL_TRY(state.lower_expr(effective));
  }

  PropertyMember m;
  m.name = name;
  m.required = required;
  m.in_at_least_one_group = in_at_least_one_group;
  m.in_at_most_one_group = in_at_most_one_group;

  SplitOutcome str = take_symbol(v, "JSON_STRING");
  if (str.present) {
    bool null_present = false;
    std::optional<GrammarExpr> rest;
    if (str.rest.has_value()) {
      SplitOutcome nul = take_symbol(*str.rest, "JSON_NULL");
      null_present = nul.present;
      rest = std::move(nul.rest);
    }
    std::vector<GrammarExpr> first;
    first.push_back(key_colon_any_string(state, "", name));
    if (null_present) first.push_back(key_colon_literal_value(state, "", name, "null"));
    if (rest.has_value()) first.push_back(sequence_pair(std::move(k1), rest->clone()));
    std::vector<GrammarExpr> later;
    later.push_back(key_colon_any_string(state, kLaterPrefix, name));
    if (null_present) later.push_back(key_colon_literal_value(state, kLaterPrefix, name, "null"));
    if (rest.has_value()) later.push_back(sequence_pair(std::move(k2), std::move(*rest)));
    m.first = member_of(std::move(first));
    m.later = member_of(std::move(later));
    return m;
  }
  SplitOutcome nul = take_symbol(v, "JSON_NULL");
  if (nul.present) {
    if (!nul.rest.has_value()) {
      m.first = sequence_pair(key_colon_literal_value(state, "", name, "null"), GrammarExpr::empty());
      m.later = sequence_pair(key_colon_literal_value(state, kLaterPrefix, name, "null"), GrammarExpr::empty());
      return m;
    }
    std::vector<GrammarExpr> first;
    first.push_back(key_colon_literal_value(state, "", name, "null"));
    first.push_back(sequence_pair(std::move(k1), nul.rest->clone()));
    m.first = sequence_pair(choice_expr(std::move(first)), GrammarExpr::empty());
    std::vector<GrammarExpr> later;
    later.push_back(key_colon_literal_value(state, kLaterPrefix, name, "null"));
    later.push_back(sequence_pair(std::move(k2), std::move(*nul.rest)));
    m.later = sequence_pair(choice_expr(std::move(later)), GrammarExpr::empty());
    return m;
  }
  if (std::optional<std::uint8_t> open = leading_open_byte(v)) {
    std::optional<GrammarExpr> stripped = strip_leading_byte(std::move(v), *open);
    if (!stripped.has_value()) base::fatal("a leading open byte can always be stripped");
    m.first = sequence_pair(key_colon_with_value_prefix(state, "", name, *open), stripped->clone());
    m.later = sequence_pair(key_colon_with_value_prefix(state, kLaterPrefix, name, *open), std::move(*stripped));
    return m;
  }
  m.first = sequence_pair(std::move(k1), v.clone());
  m.later = sequence_pair(std::move(k2), std::move(v));
  return m;
}

std::vector<JsonType> keyword_type_codes(const SchemaObject& obj) {
  std::vector<JsonType> out;
  if (obj.object.has_value()) out.push_back(JsonType::kObject);
  if (obj.array.has_value()) out.push_back(JsonType::kArray);
  if (obj.string.has_value()) out.push_back(JsonType::kString);
  if (obj.number.has_value()) out.push_back(JsonType::kNumber);
  return out;
}

}  // namespace quorvel::json_schema
