#include "quorvel/json_schema/one_of_coercion.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "quorvel/json_schema/schema_nesting.hpp"

namespace quorvel::json_schema {

namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

enum class KeyKind { kVerbatim, kSchemaMap, kSchemaList, kSchema };

KeyKind key_kind(std::string_view key) {
  if (key == "enum" || key == "const" || key == "default" || key == "examples") {
    return KeyKind::kVerbatim;
  }
  if (key == "$defs" || key == "definitions" || key == "properties" ||
      key == "patternProperties" || key == "dependentSchemas" || key == "dependencies") {
    return KeyKind::kSchemaMap;
  }
  if (key == "allOf" || key == "anyOf" || key == "prefixItems") return KeyKind::kSchemaList;
  return KeyKind::kSchema;
}

// `depth` is the level of `value` itself when it is an object (root: 1).
base::Result<JsonValue> coerce_value(const JsonValue& value, std::uint32_t depth);

base::Result<JsonValue> coerce_elements(const JsonArray& items, std::uint32_t depth) {
  JsonArray out;
  out.reserve(items.size());
  for (const JsonValue& item : items) out.push_back(QUORVEL_TRY(coerce_value(item, depth)));
  return JsonValue(std::move(out));
}

base::Result<JsonValue> coerce_member(std::string_view key, const JsonValue& value,
                                      std::uint32_t depth) {
  switch (key_kind(key)) {
    case KeyKind::kVerbatim:
      return value;
    case KeyKind::kSchemaMap: {
      const JsonObject* map = value.as_object();
      if (map == nullptr) return value;
      JsonObject out;
      out.reserve(map->size());
      for (const base::JsonMember& m : *map) {
        out.push_back_unique(m.key, QUORVEL_TRY(coerce_value(m.value, depth)));
      }
      return JsonValue(std::move(out));
    }
    case KeyKind::kSchemaList:
      if (const JsonArray* items = value.as_array()) return coerce_elements(*items, depth);
      return value;
    case KeyKind::kSchema:
      if (value.is_object()) return coerce_value(value, depth);
      if (const JsonArray* items = value.as_array()) return coerce_elements(*items, depth);
      return value;
  }
  return value;
}

base::Result<JsonValue> coerce_value(const JsonValue& value, std::uint32_t depth) {
  const JsonObject* object = value.as_object();
  if (object == nullptr) return value;
  QUORVEL_TRY_VOID(check_schema_nesting(depth));
  JsonObject out;
  out.reserve(object->size() + 1);
  const JsonValue* one_of = nullptr;
  for (const base::JsonMember& m : *object) {
    if (m.key == "oneOf") {
      one_of = &m.value;
      continue;
    }
    out.push_back_unique(m.key, QUORVEL_TRY(coerce_member(m.key, m.value, depth + 1)));
  }
  if (one_of != nullptr) {
    const JsonArray* branches = one_of->as_array();
    if (branches == nullptr) {
      out.push_back_unique("oneOf", *one_of);
    } else {
      JsonValue coerced = QUORVEL_TRY(coerce_elements(*branches, depth + 1));
      if (!out.contains("anyOf")) {
        out.push_back_unique("anyOf", std::move(coerced));
      } else {
        JsonObject wrapper;
        wrapper.push_back_unique("anyOf", std::move(coerced));
        JsonValue* all_of = out.find("allOf");
        if (all_of != nullptr && all_of->is_array()) {
          all_of->as_array()->push_back(JsonValue(std::move(wrapper)));
        } else {
          JsonArray list;
          list.push_back(JsonValue(std::move(wrapper)));
          out.insert_or_assign("allOf", JsonValue(std::move(list)));
        }
      }
    }
  }
  return JsonValue(std::move(out));
}

}  // namespace

base::Result<base::JsonValue> coerce_schema_one_of(const base::JsonValue& schema) {
  return coerce_value(schema, 1);
}

base::Result<base::JsonValue> coerce_schema_list(const base::JsonValue& value) {
  if (const base::JsonArray* items = value.as_array()) return coerce_elements(*items, 1);
  return value;
}

}  // namespace quorvel::json_schema
