#include "quorvel/json_schema/value_validation.hpp"

#include <cmath>
#include <utility>

#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/property_key_colons.hpp"
#include "quorvel/json_schema/string_formats.hpp"

namespace quorvel::json_schema {
namespace {

base::Result<bool> node_at(JsonSchemaLowering& state, const base::JsonValue& value,
                           const SchemaNode& node, ActiveRefSet& active, std::uint32_t depth);

bool has_type(const base::JsonValue& value, JsonType t) {
  switch (value.kind()) {
    case base::JsonKind::kNull:
      return t == JsonType::kNull;
    case base::JsonKind::kBool:
      return t == JsonType::kBoolean;
    case base::JsonKind::kString:
      return t == JsonType::kString;
    case base::JsonKind::kArray:
      return t == JsonType::kArray;
    case base::JsonKind::kObject:
      return t == JsonType::kObject;
    case base::JsonKind::kNumber: {
      if (t == JsonType::kNumber) return true;
      if (t != JsonType::kInteger) return false;
      const base::JsonNumber& n = *value.as_number();
      if (!n.is_f64()) return true;
      const double d = n.as_f64();
      return std::isfinite(d) && d == std::trunc(d);
    }
  }
  return false;
}

base::Result<bool> object_at(JsonSchemaLowering& state, const base::JsonValue& value,
                             const SchemaObject& obj, ActiveRefSet& active, bool check_enum,
                             std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  for (const SchemaNode& branch : obj.all_of) {
    if (!QUORVEL_TRY(node_at(state, value, branch, active, depth + 1))) return false;
  }
  if (!obj.any_of.empty()) {
    bool any = false;
    for (const SchemaNode& branch : obj.any_of) {
      if (QUORVEL_TRY(node_at(state, value, branch, active, depth + 1))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!obj.one_of.empty()) {
    std::size_t count = 0;
    for (const SchemaNode& branch : obj.one_of) {
      if (QUORVEL_TRY(node_at(state, value, branch, active, depth + 1))) ++count;
    }
    if (count != 1) return false;
  }
  if (obj.not_schema.has_value()) {
    if (QUORVEL_TRY(node_at(state, value, *obj.not_schema, active, depth + 1))) return false;
  }
  if (obj.const_value.has_value() && !json_values_equal(value, *obj.const_value)) return false;
  if (check_enum && obj.enum_values.has_value()) {
    bool found = false;
    for (const base::JsonValue& member : *obj.enum_values) {
      if (json_values_equal(value, member)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (obj.type.has_value()) {
    bool found = false;
    for (JsonType t : *obj.type) {
      if (has_type(value, t)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (obj.string.has_value()) {
    if (!QUORVEL_TRY(string_literal_matches_schema(value, *obj.string))) return false;
  }
  if (obj.number.has_value() && !number_satisfies_keywords(value, *obj.number)) return false;
  if (obj.object.has_value()) {
    if (const base::JsonObject* members = value.as_object()) {
      const ObjectKeywords& o = *obj.object;
      if (members->size() < o.min_properties) return false;
      if (o.max_properties.has_value() && members->size() > *o.max_properties) return false;
      for (const std::string& name : o.required) {
        if (!members->contains(name)) return false;
      }
      for (const auto& [name, needed] : o.dependent_required) {
        if (!members->contains(name)) continue;
        for (const std::string& n : needed) {
          if (!members->contains(n)) return false;
        }
      }
      for (const base::JsonMember& m : *members) {
        bool matched = false;
        for (const SchemaProperty& p : o.properties) {
          if (p.name == m.key) {
            matched = true;
            if (!QUORVEL_TRY(node_at(state, m.value, p.schema, active, depth + 1))) return false;
            break;
          }
        }
        for (const SchemaProperty& p : o.pattern_properties) {
          if (!QUORVEL_TRY(pattern_properties_regex(state, p.name, m.key))) continue;
          matched = true;
          if (!QUORVEL_TRY(node_at(state, m.value, p.schema, active, depth + 1))) return false;
        }
        if (matched) continue;
        if (o.additional_properties.is_forbidden()) return false;
        if (const SchemaNode* ap = o.additional_properties.schema_if()) {
          if (!QUORVEL_TRY(node_at(state, m.value, *ap, active, depth + 1))) return false;
        }
      }
    }
  }
  if (obj.array.has_value()) {
    if (const base::JsonArray* items = value.as_array()) {
      const ArrayKeywords& a = *obj.array;
      if (items->size() < a.min_items) return false;
      if (a.max_items.has_value() && items->size() > *a.max_items) return false;
      for (std::size_t i = 0; i < items->size(); ++i) {
        const SchemaNode& schema = i < a.prefix_items.size() ? a.prefix_items[i] : *a.items;
        if (!QUORVEL_TRY(node_at(state, (*items)[i], schema, active, depth + 1))) return false;
      }
    }
  }
  return true;
}

base::Result<bool> node_at(JsonSchemaLowering& state, const base::JsonValue& value,
                           const SchemaNode& node, ActiveRefSet& active, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  if (node.is_true()) return true;
  if (node.is_false()) return false;
  if (const std::string* ref = node.ref_target_if()) {
    QUORVEL_TRY_VOID(validate_local_ref(*ref));
    if (active.contains(*ref)) return true;
    active.insert(*ref);
    const SchemaNode* target = QUORVEL_TRY(state.resolve_ref(*ref));
    const bool ok = QUORVEL_TRY(node_at(state, value, *target, active, depth + 1));
    active.erase(*ref);
    return ok;
  }
  return object_at(state, value, node.object(), active, true, depth + 1);
}

}  // namespace

base::Result<bool> value_satisfies_schema(JsonSchemaLowering& state, const base::JsonValue& value,
                                          const SchemaObject& obj) {
  ActiveRefSet active;
  return object_at(state, value, obj, active, true, 1);
}

base::Result<bool> value_satisfies_schema_ignoring_enum(JsonSchemaLowering& state,
                                                        const base::JsonValue& value,
                                                        const SchemaObject& obj) {
  ActiveRefSet active;
  return object_at(state, value, obj, active, false, 1);
}

base::Result<bool> value_satisfies_node(JsonSchemaLowering& state, const base::JsonValue& value,
                                        const SchemaNode& node, ActiveRefSet& active) {
  return node_at(state, value, node, active, 1);
}

base::Result<bool> value_satisfies_object(JsonSchemaLowering& state, const base::JsonValue& value,
                                          const SchemaObject& obj, ActiveRefSet& active,
                                          bool check_enum) {
  return object_at(state, value, obj, active, check_enum, 1);
}

bool number_satisfies_keywords(const base::JsonValue& value, const NumberKeywords& keywords) {
  const base::JsonNumber* n = value.as_number();
  if (n == nullptr) return true;
  const double v = n->as_f64();
  if (keywords.integer && (!std::isfinite(v) || v != std::trunc(v))) return false;
  if (keywords.minimum.has_value()) {
    if (keywords.exclusive_minimum ? v <= *keywords.minimum : v < *keywords.minimum) return false;
  }
  if (keywords.maximum.has_value()) {
    if (keywords.exclusive_maximum ? v >= *keywords.maximum : v > *keywords.maximum) return false;
  }
  if (keywords.multiple_of.has_value()) {
    const double q = v / *keywords.multiple_of;
    if (std::fabs(q - std::round(q)) > 1e-9) return false;
  }
  return true;
}

}  // namespace quorvel::json_schema
