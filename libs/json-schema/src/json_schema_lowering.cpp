// The lowering state: construction, rule naming and emission, and the
// dispatch from a schema node to its grammar expression.

#include "quorvel/json_schema/json_schema_lowering.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/array_schema.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/lowering_frames.hpp"
#include "quorvel/json_schema/number_schema.hpp"
#include "quorvel/json_schema/object_schema.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/string_char_rules.hpp"
#include "quorvel/json_schema/string_enumerations.hpp"
#include "quorvel/json_schema/string_schema.hpp"
#include "quorvel/json_schema/string_settings.hpp"
#include "quorvel/json_schema/value_validation.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::NamedRule;

std::uint8_t merge_provenance(std::uint8_t a, std::uint8_t b) {
  if (a >= kProvenancePattern || b >= kProvenancePattern) return kProvenancePattern;
  if (a == kProvenanceLiteral || b == kProvenanceLiteral) return kProvenanceLiteral;
  return kProvenanceOther;
}

// ---------------------------------------------------------------------------
// Construction.

JsonSchemaLowering::JsonSchemaLowering(const SchemaDocument& doc, JsonSchemaLowerOptions opts)
    : options(std::move(opts)),
      document(&doc),
      pattern_regex_cache(std::make_shared<PatternRegexCache>()),
      string_pattern_cache(std::make_shared<StringPatternCache>()) {
  if (base::switches::read_now::profile_compile() ||
      base::switches::read_now::profile_compile_summary()) {
    fixed_object_stats.emplace();
  }
}

JsonSchemaLowering::JsonSchemaLowering(JsonSchemaLowering&&) noexcept = default;
JsonSchemaLowering& JsonSchemaLowering::operator=(JsonSchemaLowering&&) noexcept = default;
JsonSchemaLowering::~JsonSchemaLowering() = default;

// ---------------------------------------------------------------------------
// Rule naming and emission.

std::string JsonSchemaLowering::fresh_name(std::string_view prefix) {
  while (true) {
    std::string candidate;
    candidate.reserve(prefix.size() + 21);
    candidate.append(prefix);
    candidate.push_back('_');
    candidate.append(std::to_string(name_counter));
    ++name_counter;
    if (used_names.insert(candidate).second) return candidate;
  }
}

void JsonSchemaLowering::push_rule(std::string name, GrammarExpr expr) {
  used_names.insert(name);
  auto [it, inserted] = name_provenance.try_emplace(name, provenance);
  if (!inserted) it->second = merge_provenance(it->second, provenance);
  rules.push_back(NamedRule{std::move(name), std::move(expr), /*terminal=*/true, /*internal=*/false});
}

void JsonSchemaLowering::push_value_rule(std::string name, GrammarExpr expr) {
  if (expr.is<GrammarExpr::ExprNFA>()) expr = json_fa_regex_symbol(*this, std::move(expr));
  used_names.insert(name);
  rules.push_back(
      NamedRule{std::move(name), std::move(expr), /*terminal=*/false, /*internal=*/false});
}

void JsonSchemaLowering::push_fragment_terminal(std::string name, GrammarExpr expr) {
  used_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), /*terminal=*/true, /*internal=*/true});
}

void JsonSchemaLowering::push_terminal_rule(std::string name, GrammarExpr expr) {
  used_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), /*terminal=*/true, /*internal=*/false});
}

// ---------------------------------------------------------------------------
// Dispatch.

namespace {

// Restores the depth counter of lower_expr on every exit.
class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::uint32_t& depth_;
};

// The record holds nothing but a non-empty allOf.
bool is_bare_all_of(const SchemaObject& o) {
  return !o.all_of.empty() && !o.type && !o.const_value && !o.enum_values && !o.not_schema &&
         !o.object && !o.array && !o.string && !o.number && o.any_of.empty() && o.one_of.empty();
}

// The families the present keyword groups imply, in the order object, array,
// string, number.
std::vector<JsonType> implied_type_families(const SchemaObject& o) {
  std::vector<JsonType> out;
  if (o.object) out.push_back(JsonType::kObject);
  if (o.array) out.push_back(JsonType::kArray);
  if (o.string) out.push_back(JsonType::kString);
  if (o.number) out.push_back(JsonType::kNumber);
  return out;
}

// The generic value rule of every type but `skip`, in the fixed order
// object, array, string, number, boolean, null.
void push_other_type_symbols(std::vector<GrammarExpr>& out, std::optional<JsonType> skip) {
  static constexpr std::pair<JsonType, std::string_view> kOrder[] = {
      {JsonType::kObject, "json_object"}, {JsonType::kArray, "json_array"},
      {JsonType::kString, "JSON_STRING"}, {JsonType::kNumber, "JSON_NUMBER"},
      {JsonType::kBoolean, "JSON_BOOL"},  {JsonType::kNull, "JSON_NULL"}};
  for (const auto& [type, name] : kOrder) {
    if (skip && *skip == type) continue;
    out.push_back(symbol_expr(name));
  }
}

const StringKeywords& default_string_keywords() {
  static const StringKeywords kDefault;
  return kDefault;
}

}  // namespace

base::Result<GrammarExpr> JsonSchemaLowering::lower_expr(const SchemaNode& node) {
  QUORVEL_TRY_VOID(check_schema_nesting(lower_expr_depth + 1));
  DepthGuard guard(lower_expr_depth);
  switch (node.tag()) {
    case SchemaKindTag::kTrue:
      return symbol_expr("json_value");
    case SchemaKindTag::kFalse:
      return choice_expr({});
    case SchemaKindTag::kRef:
      return schema_ref(node.ref_target());
    case SchemaKindTag::kObject:
      break;
  }
  const SchemaObject& record = node.object();
  if (is_bare_all_of(record)) {
    if (std::optional<SchemaNode> merged = merge_literal_pattern_pair(record.all_of)) {
      return lower_expr(*merged);
    }
  }
  return lower_memoized(node);
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_schema_object(const SchemaNode& node,
                                                                  const SchemaObject& record) {
  if (!record.all_of.empty()) return lower_all_of(*this, record);
  if (!record.any_of.empty()) return json_schema_anyof(*this, node.location, record);
  if (!record.one_of.empty()) return lower_one_of(*this, record);
  if (record.not_schema) {
    return base::GrammarParseError(
        node.location +
        ": not is only supported for mutually exclusive object-property anyOf branches");
  }
  if (record.const_value) {
    const bool ok = QUORVEL_TRY(value_satisfies_schema(*this, *record.const_value, record));
    if (!ok) return choice_expr({});
    return json_literal_expr(*record.const_value);
  }
  if (record.enum_values) {
    std::vector<base::JsonValue> kept;
    for (const base::JsonValue& v : *record.enum_values) {
      if (QUORVEL_TRY(value_satisfies_schema_ignoring_enum(*this, v, record))) kept.push_back(v);
    }
    std::optional<std::vector<std::string>> texts =
        QUORVEL_TRY(large_string_enum_literals(*this, record, kept));
    if (texts) {
      std::string name = fresh_name("json_literal_string_enum");
      GrammarExpr body = choice_expr(literal_list(std::move(*texts)));
      const std::uint8_t saved = provenance;
      provenance = kProvenanceLiteral;
      push_rule(name, std::move(body));
      provenance = saved;
      return symbol_expr(name);
    }
    if (std::optional<GrammarExpr> factored = quote_factored_string_choice(kept)) {
      return std::move(*factored);
    }
    std::vector<GrammarExpr> alternatives;
    alternatives.reserve(kept.size());
    for (const base::JsonValue& v : kept) alternatives.push_back(json_literal_expr(v));
    return choice_expr(std::move(alternatives));
  }
  if (!record.type) {
    const std::vector<JsonType> families = implied_type_families(record);
    if (families.size() == 1) {
      const JsonType family = families.front();
      if (options.compat) {
        if (family == JsonType::kNumber) return lower_node(family, record);
        if (family == JsonType::kString) {
          const StringKeywords& s = *record.string;
          if (!s.max_length && !s.pattern && s.min_length == 0 && s.format) {
            return lower_node(family, record);
          }
        }
      }
      return lower_single_family_untyped(family, record);
    }
  }
  const std::vector<JsonType> types = QUORVEL_TRY(untyped_type_list(node.location, record));
  if (types.empty()) return symbol_expr("json_value");
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(types.size());
  for (JsonType t : types) alternatives.push_back(QUORVEL_TRY(lower_node(t, record)));
  return choice_expr(std::move(alternatives));
}

base::Result<std::vector<JsonType>> JsonSchemaLowering::untyped_type_list(
    std::string_view location, const SchemaObject& record) const {
  if (record.type) return *record.type;
  std::vector<JsonType> families = implied_type_families(record);
  if (families.size() >= 2) {
    return base::GrammarParseError(
        std::string(location) +
        ": untyped schemas with constraints for multiple primitive families are unsupported");
  }
  return families;
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_node(JsonType type,
                                                         const SchemaObject& record) {
  switch (type) {
    case JsonType::kNull:
      return symbol_expr("JSON_NULL");
    case JsonType::kBoolean:
      return symbol_expr("JSON_BOOL");
    case JsonType::kObject: {
      if (record.object) return lower_object_schema(*this, *record.object, {}, {});
      const ObjectKeywords defaults;
      return lower_object_schema(*this, defaults, {}, {});
    }
    case JsonType::kArray: {
      if (record.array) return lower_array_schema(*this, *record.array);
      const ArrayKeywords defaults;
      return lower_array_schema(*this, defaults);
    }
    case JsonType::kString:
      return lower_string_schema(*this, record.string ? *record.string : default_string_keywords());
    case JsonType::kNumber: {
      const NumberKeywords keywords = record.number ? *record.number : NumberKeywords{};
      return lower_number_schema(*this, keywords);
    }
    case JsonType::kInteger: {
      NumberKeywords keywords = record.number ? *record.number : NumberKeywords{};
      keywords.integer = true;
      return lower_number_schema(*this, keywords);
    }
  }
  base::fatal("JSON type code out of range in lower_node");
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_single_family_untyped(
    JsonType family, const SchemaObject& record) {
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(6);
  alternatives.push_back(QUORVEL_TRY(lower_node(family, record)));
  push_other_type_symbols(alternatives, family);
  return choice_expr(std::move(alternatives));
}

base::Result<GrammarExpr> type_guarded_value_choice(JsonSchemaLowering& state, JsonType type,
                                                    const SchemaNode& node) {
  static const SchemaObject kEmptyRecord;
  const SchemaObject* record = node.object_if();
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(7);
  alternatives.push_back(QUORVEL_TRY(state.lower_node(type, record ? *record : kEmptyRecord)));
  push_other_type_symbols(alternatives,
                          type == JsonType::kInteger ? std::nullopt : std::optional(type));
  return choice_expr(std::move(alternatives));
}

// ---------------------------------------------------------------------------
// Literals and values.

GrammarExpr JsonSchemaLowering::json_literal_expr(const base::JsonValue& value) {
  switch (value.kind()) {
    case base::JsonKind::kNull:
      return literal_expr("null");
    case base::JsonKind::kBool:
      return literal_expr(*value.as_bool() ? "true" : "false");
    case base::JsonKind::kNumber: {
      std::string text;
      base::write_json_number(*value.as_number(), text);
      return literal_expr(text);
    }
    case base::JsonKind::kString:
      return string_literal_value_expr(*this, *value.as_string());
    case base::JsonKind::kArray: {
      const base::JsonArray& items = *value.as_array();
      std::vector<GrammarExpr> seq;
      seq.reserve(items.size() * 2 + 1);
      seq.push_back(literal_expr("["));
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) seq.push_back(item_separator_expr());
        seq.push_back(json_literal_expr(items[i]));
      }
      seq.push_back(literal_expr("]"));
      return GrammarExpr::sequence(std::move(seq));
    }
    case base::JsonKind::kObject: {
      const base::JsonObject& members = *value.as_object();
      std::vector<GrammarExpr> seq;
      seq.reserve(members.size() * 3 + 1);
      seq.push_back(literal_expr("{"));
      bool first = true;
      for (const base::JsonMember& m : members) {
        if (!first) seq.push_back(item_separator_expr());
        first = false;
        seq.push_back(property_key_colon_expr(*this, "", m.key));
        seq.push_back(json_literal_expr(m.value));
      }
      seq.push_back(literal_expr("}"));
      return GrammarExpr::sequence(std::move(seq));
    }
  }
  base::fatal("JSON value kind out of range in json_literal_expr");
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_value_expr(const SchemaNode& node) {
  GrammarExpr value = QUORVEL_TRY(lower_expr(node));
  return lower_value_choice(std::move(value));
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_value_choice(GrammarExpr value) {
  if (value.is<GrammarExpr::Ref>()) return value;
  std::string name = fresh_name("programmatic_schema_value");
  push_value_rule(name, std::move(value));
  return symbol_expr(name);
}

}  // namespace quorvel::json_schema
