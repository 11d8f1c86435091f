// The schema loader. Every subschema is read through load_node with its
// location and its level below the node the caller asked for; the level is
// checked against the nesting limit before an object is read, so a
// pathological document ends in an error rather than a stack overflow.
#include "quorvel/json_schema/schema_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"

namespace quorvel::json_schema {

namespace {

using base::JsonObject;
using base::JsonValue;
using base::Result;

// Lists of at least this many branches are loaded on the work pool.
constexpr std::size_t kParallelListThreshold = 16;

std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

Result<SchemaNode> load_node(const JsonValue& value, std::string_view location,
                             std::uint32_t depth);
Result<SchemaObject> load_object(const JsonObject& object, std::string_view location,
                                 std::uint32_t depth);

// "minItems" and friends: only an unsigned integer literal is accepted.
Result<std::uint64_t> read_count(const JsonValue& value, std::string_view keyword,
                                 std::string_view location) {
  const base::JsonNumber* n = value.as_number();
  if (n == nullptr || !n->is_u64()) {
    return location_error(location, join(keyword, " must be a non-negative integer"));
  }
  return *n->as_u64();
}

Result<double> read_number(const JsonValue& value, std::string_view keyword,
                           std::string_view location) {
  const base::JsonNumber* n = value.as_number();
  if (n == nullptr) return location_error(location, join(keyword, " must be a number"));
  return n->as_f64();
}

Result<std::string> read_string(const JsonValue& value, std::string_view keyword,
                                std::string_view location) {
  const std::string* s = value.as_string();
  if (s == nullptr) return location_error(location, join(keyword, " must be a string"));
  return *s;
}

// Reads the elements of an "anyOf"/"oneOf"/"allOf" array. Long lists are
// read in parallel; the result is the serial one, including which failure is
// reported (the first failing element in list order).
Result<std::vector<SchemaNode>> read_node_list(const base::JsonArray& items,
                                               std::string_view keyword,
                                               std::string_view location,
                                               std::uint32_t depth) {
  std::vector<SchemaNode> nodes;
  nodes.reserve(items.size());
  if (items.size() < kParallelListThreshold) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      nodes.push_back(QUORVEL_TRY(load_node(items[i], list_member_location(location, keyword, i),
                                            depth + 1)));
    }
    return nodes;
  }
  std::vector<std::optional<Result<SchemaNode>>> results(items.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        results[i].emplace(load_node(
                            items[i], list_member_location(location, keyword, i), depth + 1));
                      }
                    });
  for (std::optional<Result<SchemaNode>>& r : results) {
    if (!r->has_value()) return std::unexpected(std::move(*r).error());
    nodes.push_back(std::move(**r));
  }
  return nodes;
}

Result<std::vector<SchemaNode>> read_branches(const JsonObject& object, std::string_view keyword,
                                              std::string_view location, std::uint32_t depth,
                                              bool& present) {
  present = false;
  const JsonValue* v = object.find(keyword);
  if (v == nullptr) return std::vector<SchemaNode>{};
  present = true;
  const base::JsonArray* items = v->as_array();
  if (items == nullptr) return location_error(location, join(keyword, " must be an array"));
  return read_node_list(*items, keyword, location, depth);
}

// ---------------------------------------------------------------------------
// The reference-branch rule of "oneOf".

bool is_local_ref(const SchemaNode& n) {
  const std::string* t = n.ref_target_if();
  return t != nullptr && !t->empty() && (*t)[0] == '#';
}

bool has_branches(const SchemaObject& o) {
  return !o.any_of.empty() || !o.one_of.empty() || !o.all_of.empty();
}

bool is_null_only(const SchemaNode& n) {
  const SchemaObject* o = n.object_if();
  if (o == nullptr) return false;
  return o->type && o->type->size() == 1 && (*o->type)[0] == JsonType::kNull &&
         !o->const_value && !o->enum_values && !o->object && !o->array && !o->string &&
         !o->number && !has_branches(*o);
}

bool is_container(const SchemaNode& n) {
  const SchemaObject* o = n.object_if();
  return o != nullptr && (o->object || o->array);
}

bool is_scalar(const SchemaNode& n) {
  const SchemaObject* o = n.object_if();
  if (o == nullptr || o->object || o->array || has_branches(*o) || o->not_schema) return false;
  if (o->type && o->type->size() == 1) {
    const JsonType t = (*o->type)[0];
    if (t == JsonType::kBoolean || t == JsonType::kString || t == JsonType::kNumber ||
        t == JsonType::kInteger) {
      return true;
    }
  }
  if (o->const_value) {
    const JsonValue& c = *o->const_value;
    return c.is_bool() || c.is_number() || c.is_string();
  }
  return false;
}

Result<void> apply_one_of_ref_rule(std::vector<SchemaNode>& one_of, std::string_view location) {
  if (one_of.size() < 2) return {};
  if (std::none_of(one_of.begin(), one_of.end(), [](const SchemaNode& n) { return n.is_ref(); })) {
    return {};
  }
  bool others_null_only = true;
  bool refs_local = true;
  bool others_container_or_null = true;
  bool others_container_null_or_scalar = true;
  for (const SchemaNode& n : one_of) {
    if (n.is_ref()) {
      refs_local = refs_local && is_local_ref(n);
      continue;
    }
    const bool null_only = is_null_only(n);
    const bool container = is_container(n);
    others_null_only = others_null_only && null_only;
    others_container_or_null = others_container_or_null && (container || null_only);
    others_container_null_or_scalar =
        others_container_null_or_scalar && (container || null_only || is_scalar(n));
  }
  if (others_null_only) return {};
  if (refs_local && others_container_or_null) {
    for (SchemaNode& n : one_of) {
      if (!n.is_ref()) continue;
      std::string wrapper_location = join(n.location, "/<mixed-ref-oneof>");
      SchemaObject wrapper;
      wrapper.all_of.push_back(std::move(n));
      n = SchemaNode::new_object(std::move(wrapper_location), std::move(wrapper));
    }
    return {};
  }
  if (refs_local && others_container_null_or_scalar) return {};
  return location_error(location,
                        "oneOf constraints with mixed $ref and inline branches are not supported");
}

// ---------------------------------------------------------------------------
// Keyword records.

Result<void> add_property_dependency(ObjectKeywords& rec, const std::string& name,
                                     const JsonValue& value, std::string_view member_loc) {
  const base::JsonArray* items = value.as_array();
  if (items == nullptr) return location_error(member_loc, "property dependency must be an array");
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* s = (*items)[i].as_string();
    if (s == nullptr) {
      return location_error(member_loc,
                            "property dependency[" + std::to_string(i) + "] must be a string");
    }
    rec.dependent_required[name].insert(*s);
  }
  return {};
}

// Every object keyword asks for the record: a limit such as "maxProperties"
// or a dependency standing alone must constrain objects, not be dropped.
bool object_record_wanted(const JsonObject& object, const SchemaObject& rec) {
  if (rec.type_contains(JsonType::kObject)) return true;
  for (const std::string_view k : {"properties", "required", "patternProperties", "propertyNames",
                                   "additionalProperties", "minProperties", "maxProperties",
                                   "dependencies", "dependentRequired"}) {
    if (object.contains(k)) return true;
  }
  return false;
}

bool array_record_wanted(const JsonObject& object, const SchemaObject& rec) {
  if (rec.type_contains(JsonType::kArray)) return true;
  for (const std::string_view k : {"items", "prefixItems", "minItems", "maxItems"}) {
    if (object.contains(k)) return true;
  }
  return false;
}

bool string_record_wanted(const JsonObject& object, const SchemaObject& rec) {
  if (rec.type_contains(JsonType::kString)) return true;
  for (const std::string_view k : {"minLength", "maxLength", "pattern", "format"}) {
    if (object.contains(k)) return true;
  }
  return false;
}

bool number_record_wanted(const JsonObject& object, const SchemaObject& rec) {
  if (rec.type_contains(JsonType::kNumber) || rec.type_contains(JsonType::kInteger)) return true;
  for (const std::string_view k :
       {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"}) {
    if (object.contains(k)) return true;
  }
  return false;
}

// Whether "required" is an array holding at least one string.
bool has_required_string(const JsonObject& object) {
  const JsonValue* r = object.find("required");
  if (r == nullptr || !r->is_array()) return false;
  const base::JsonArray& items = *r->as_array();
  return std::any_of(items.begin(), items.end(), [](const JsonValue& v) { return v.is_string(); });
}

Result<ObjectKeywords> read_object_keywords(const JsonObject& object, std::string_view location,
                                            std::uint32_t depth) {
  ObjectKeywords rec;

  // The items fallback: object keywords written under "items" of a schema
  // that lists "required" names but no "properties" of its own.
  const JsonValue* items = object.find("items");
  const JsonObject* fallback = nullptr;
  if (items != nullptr && items->is_object() && !object.contains("properties") &&
      items->as_object()->contains("properties") && has_required_string(object)) {
    fallback = items->as_object();
  }
  const std::string items_location = join(location, "/items");

  // "properties"
  {
    const JsonValue* props = fallback != nullptr ? fallback->find("properties")
                                                 : object.find("properties");
    if (props != nullptr) {
      const JsonObject* members = props->as_object();
      if (members == nullptr) return location_error(location, "properties must be an object");
      const std::string_view base_loc = fallback != nullptr ? std::string_view(items_location)
                                                            : location;
      rec.properties.reserve(members->size());
      for (const base::JsonMember& m : *members) {
        std::string loc = named_member_location(base_loc, "properties", m.key);
        if (fallback != nullptr) {
          rec.properties.push_back({m.key, SchemaNode::new_true(std::move(loc))});
        } else {
          SchemaNode node = QUORVEL_TRY(load_node(m.value, loc, depth + 1));
          rec.properties.push_back({m.key, std::move(node)});
        }
      }
    }
  }

  // "required"
  if (const JsonValue* req = object.find("required")) {
    const base::JsonArray* names = req->as_array();
    if (names == nullptr) return location_error(location, "required must be an array");
    for (std::size_t i = 0; i < names->size(); ++i) {
      const std::string* s = (*names)[i].as_string();
      if (s == nullptr) {
        return location_error(location, "required[" + std::to_string(i) + "] must be a string");
      }
      rec.required_order.push_back(*s);
      rec.required.insert(*s);
    }
  }

  // Under the fallback, required properties move to the front, in the order
  // of their first mention in "required".
  if (fallback != nullptr && !rec.required_order.empty()) {
    std::vector<SchemaProperty> reordered;
    reordered.reserve(rec.properties.size());
    std::vector<bool> taken(rec.properties.size(), false);
    // Property names are distinct (JSON object keys), so one index per name.
    absl::flat_hash_map<std::string_view, std::size_t> index_of;  // lookups only
    index_of.reserve(rec.properties.size());
    for (std::size_t i = 0; i < rec.properties.size(); ++i) {
      index_of.emplace(rec.properties[i].name, i);
    }
    std::vector<std::size_t> order;  // decided before any name is moved
    order.reserve(rec.properties.size());
    for (const std::string& name : rec.required_order) {
      const auto it = index_of.find(name);
      if (it == index_of.end() || taken[it->second]) continue;
      taken[it->second] = true;
      order.push_back(it->second);
    }
    for (const std::size_t i : order) reordered.push_back(std::move(rec.properties[i]));
    for (std::size_t i = 0; i < rec.properties.size(); ++i) {
      if (!taken[i]) reordered.push_back(std::move(rec.properties[i]));
    }
    rec.properties = std::move(reordered);
  }

  // "dependencies"
  if (const JsonValue* deps = object.find("dependencies")) {
    const JsonObject* members = deps->as_object();
    if (members == nullptr) return location_error(location, "dependencies must be an object");
    for (const base::JsonMember& m : *members) {
      const std::string loc = named_member_location(location, "dependencies", m.key);
      if (m.value.is_array()) {
        QUORVEL_TRY_VOID(add_property_dependency(rec, m.key, m.value, loc));
      } else if (m.value.is_bool() || m.value.is_object()) {
        return location_error(loc, "schema dependencies are not supported");
      } else {
        return location_error(loc, "dependencies entries must be arrays or schemas");
      }
    }
  }

  // "dependentRequired"
  if (const JsonValue* deps = object.find("dependentRequired")) {
    const JsonObject* members = deps->as_object();
    if (members == nullptr) return location_error(location, "dependentRequired must be an object");
    for (const base::JsonMember& m : *members) {
      const std::string loc = named_member_location(location, "dependentRequired", m.key);
      QUORVEL_TRY_VOID(add_property_dependency(rec, m.key, m.value, loc));
    }
  }

  // "patternProperties"
  {
    const JsonValue* pats = object.find("patternProperties");
    std::string_view base_loc = location;
    if (pats == nullptr && fallback != nullptr) {
      pats = fallback->find("patternProperties");
      base_loc = items_location;
    }
    if (pats != nullptr) {
      const JsonObject* members = pats->as_object();
      if (members == nullptr)
        return location_error(location, "patternProperties must be an object");
      rec.pattern_properties.reserve(members->size());
      for (const base::JsonMember& m : *members) {
        SchemaNode node = QUORVEL_TRY(load_node(
            m.value, named_member_location(base_loc, "patternProperties", m.key), depth + 1));
        rec.pattern_properties.push_back({m.key, std::move(node)});
      }
    }
  }

  // "propertyNames"
  if (const JsonValue* names = object.find("propertyNames")) {
    rec.property_names.emplace(
        QUORVEL_TRY(load_node(*names, join(location, "/propertyNames"), depth + 1)));
  }

  // "additionalProperties"
  {
    const JsonValue* ap = object.find("additionalProperties");
    std::string ap_location = join(location, "/additionalProperties");
    if (ap == nullptr && fallback != nullptr) {
      ap = fallback->find("additionalProperties");
      ap_location = join(items_location, "/additionalProperties");
    }
    if (ap != nullptr) {
      if (const bool* b = ap->as_bool()) {
        rec.additional_properties =
            *b ? AdditionalProperties::allowed() : AdditionalProperties::forbidden();
      } else {
        rec.additional_properties = AdditionalProperties::with_schema(
            QUORVEL_TRY(load_node(*ap, ap_location, depth + 1)));
      }
    }
  }

  if (const JsonValue* v = object.find("minProperties")) {
    rec.min_properties = QUORVEL_TRY(read_count(*v, "minProperties", location));
  }
  if (const JsonValue* v = object.find("maxProperties")) {
    rec.max_properties = QUORVEL_TRY(read_count(*v, "maxProperties", location));
  }
  return rec;
}

Result<ArrayKeywords> read_array_keywords(const JsonObject& object, std::string_view location,
                                          std::uint32_t depth) {
  ArrayKeywords rec;
  bool tuple_form = false;
  if (const JsonValue* items = object.find("items")) {
    if (const base::JsonArray* tuple = items->as_array()) {
      tuple_form = true;
      rec.prefix_items.reserve(tuple->size());
      for (std::size_t i = 0; i < tuple->size(); ++i) {
        rec.prefix_items.push_back(QUORVEL_TRY(
            load_node((*tuple)[i], list_member_location(location, "items", i), depth + 1)));
      }
    } else {
      *rec.items = QUORVEL_TRY(load_node(*items, join(location, "/items"), depth + 1));
    }
  }
  if (const JsonValue* prefix = object.find("prefixItems")) {
    if (tuple_form) {
      return location_error(location, "cannot use tuple-form items together with prefixItems");
    }
    const base::JsonArray* elements = prefix->as_array();
    if (elements == nullptr) return location_error(location, "prefixItems must be an array");
    rec.prefix_items.clear();
    rec.prefix_items.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
      rec.prefix_items.push_back(QUORVEL_TRY(
          load_node((*elements)[i], list_member_location(location, "prefixItems", i), depth + 1)));
    }
  }
  if (!rec.prefix_items.empty()) {
    if (const JsonValue* extra = object.find("additionalItems")) {
      *rec.items = QUORVEL_TRY(load_node(*extra, join(location, "/additionalItems"), depth + 1));
    }
  }
  if (const JsonValue* v = object.find("minItems")) {
    rec.min_items = QUORVEL_TRY(read_count(*v, "minItems", location));
  }
  if (const JsonValue* v = object.find("maxItems")) {
    rec.max_items = QUORVEL_TRY(read_count(*v, "maxItems", location));
  }
  return rec;
}

Result<StringKeywords> read_string_keywords(const JsonObject& object, std::string_view location) {
  StringKeywords rec;
  if (const JsonValue* v = object.find("minLength")) {
    rec.min_length = QUORVEL_TRY(read_count(*v, "minLength", location));
  }
  if (const JsonValue* v = object.find("maxLength")) {
    rec.max_length = QUORVEL_TRY(read_count(*v, "maxLength", location));
  }
  if (const JsonValue* v = object.find("pattern")) {
    rec.pattern = QUORVEL_TRY(read_string(*v, "pattern", location));
  }
  if (const JsonValue* v = object.find("format")) {
    rec.format = QUORVEL_TRY(read_string(*v, "format", location));
  }
  return rec;
}

Result<NumberKeywords> read_number_keywords(const JsonObject& object, std::string_view location) {
  NumberKeywords rec;
  if (const JsonValue* v = object.find("minimum")) {
    rec.minimum = QUORVEL_TRY(read_number(*v, "minimum", location));
  }
  if (const JsonValue* v = object.find("maximum")) {
    rec.maximum = QUORVEL_TRY(read_number(*v, "maximum", location));
  }
  if (const JsonValue* v = object.find("multipleOf")) {
    rec.multiple_of = QUORVEL_TRY(read_number(*v, "multipleOf", location));
  }
  if (const JsonValue* v = object.find("format")) {
    rec.format = QUORVEL_TRY(read_string(*v, "format", location));
  }
  if (const JsonValue* v = object.find("exclusiveMinimum")) {
    if (const bool* b = v->as_bool()) {
      rec.exclusive_minimum = *b;
    } else if (const base::JsonNumber* n = v->as_number()) {
      rec.minimum = n->as_f64();
      rec.exclusive_minimum = true;
    } else {
      return location_error(location, "exclusiveMinimum must be a bool or number");
    }
  }
  if (const JsonValue* v = object.find("exclusiveMaximum")) {
    if (const bool* b = v->as_bool()) {
      rec.exclusive_maximum = *b;
    } else if (const base::JsonNumber* n = v->as_number()) {
      rec.maximum = n->as_f64();
      rec.exclusive_maximum = true;
    } else {
      return location_error(location, "exclusiveMaximum must be a bool or number");
    }
  }
  if (rec.multiple_of && !(*rec.multiple_of > 0.0)) {
    return location_error(location, "multipleOf must be positive");
  }
  return rec;
}

Result<std::vector<JsonType>> read_type(const JsonValue& value, std::string_view location) {
  std::vector<JsonType> types;
  auto add = [&](const std::string& name) -> Result<void> {
    const std::optional<JsonType> t = json_type_from_name(name);
    if (!t)
      return location_error(location,
                            "unsupported JSON Schema type " + base::json_string_literal(name));
    if (std::find(types.begin(), types.end(), *t) == types.end()) types.push_back(*t);
    return {};
  };
  if (const std::string* s = value.as_string()) {
    QUORVEL_TRY_VOID(add(*s));
    return types;
  }
  const base::JsonArray* items = value.as_array();
  if (items == nullptr) return location_error(location, "type must be a string or string array");
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* s = (*items)[i].as_string();
    if (s == nullptr)
      return location_error(location, "type[" + std::to_string(i) + "] must be a string");
    QUORVEL_TRY_VOID(add(*s));
  }
  return types;
}

Result<SchemaObject> load_object(const JsonObject& object, std::string_view location,
                                 std::uint32_t depth) {
  SchemaObject rec;
  if (const JsonValue* v = object.find("type")) rec.type = QUORVEL_TRY(read_type(*v, location));
  if (const JsonValue* v = object.find("const")) rec.const_value = *v;
  if (const JsonValue* v = object.find("enum")) {
    const base::JsonArray* items = v->as_array();
    if (items == nullptr) return location_error(location, "enum must be an array");
    rec.enum_values = *items;
  }
  bool present = false;
  rec.any_of = QUORVEL_TRY(read_branches(object, "anyOf", location, depth, present));
  rec.one_of = QUORVEL_TRY(read_branches(object, "oneOf", location, depth, present));
  if (present) QUORVEL_TRY_VOID(apply_one_of_ref_rule(rec.one_of, location));
  rec.all_of = QUORVEL_TRY(read_branches(object, "allOf", location, depth, present));
  if (const JsonValue* v = object.find("not")) {
    rec.not_schema.emplace(QUORVEL_TRY(load_node(*v, join(location, "/not"), depth + 1)));
  }
  if (object_record_wanted(object, rec)) {
    rec.object = QUORVEL_TRY(read_object_keywords(object, location, depth));
  }
  if (array_record_wanted(object, rec)) {
    rec.array = QUORVEL_TRY(read_array_keywords(object, location, depth));
  }
  if (string_record_wanted(object, rec)) {
    rec.string = QUORVEL_TRY(read_string_keywords(object, location));
  }
  if (number_record_wanted(object, rec)) {
    rec.number = QUORVEL_TRY(read_number_keywords(object, location));
  }
  return rec;
}

// The record that {"type": T} alone gives: the type and the default keyword
// record of that type.
SchemaObject single_type_object(JsonType t) {
  SchemaObject rec;
  rec.type = std::vector<JsonType>{t};
  switch (t) {
    case JsonType::kObject:
      rec.object.emplace();
      break;
    case JsonType::kArray:
      rec.array.emplace();
      break;
    case JsonType::kString:
      rec.string.emplace();
      break;
    case JsonType::kNumber:
    case JsonType::kInteger:
      rec.number.emplace();
      break;
    case JsonType::kNull:
    case JsonType::kBoolean:
      break;
  }
  return rec;
}

Result<SchemaNode> load_node(const JsonValue& value, std::string_view location,
                             std::uint32_t depth) {
  if (!check_schema_nesting(depth)) return location_error(location, kSchemaNestingMessage);
  if (const bool* b = value.as_bool()) {
    return *b ? SchemaNode::new_true(std::string(location))
              : SchemaNode::new_false(std::string(location));
  }
  const JsonObject* object = value.as_object();
  if (object == nullptr) return location_error(location, "schema must be a boolean or object");

  // Shortcuts for the two most common shapes; both give exactly the node of
  // the general path below.
  if (object->size() == 1) {
    const base::JsonMember& m = object->member_at(0);
    if (m.key == "type" && m.value.is_string()) {
      if (const std::optional<JsonType> t = json_type_from_name(*m.value.as_string())) {
        return SchemaNode::new_object(std::string(location), single_type_object(*t));
      }
    }
  } else if (object->size() == 2) {
    const JsonValue* type = object->find("type");
    const JsonValue* items = object->find("items");
    if (type != nullptr && items != nullptr && type->is_string() &&
        *type->as_string() == "array" && !items->is_array()) {
      SchemaObject rec;
      rec.type = std::vector<JsonType>{JsonType::kArray};
      ArrayKeywords& array = rec.array.emplace();
      *array.items = QUORVEL_TRY(load_node(*items, join(location, "/items"), depth + 1));
      return SchemaNode::new_object(std::string(location), std::move(rec));
    }
  }

  // Keywords the loader refuses rather than ignores.
  std::string unimplemented;
  for (const base::JsonMember& m : *object) {
    if (!is_unimplemented_keyword(m.key)) continue;
    unimplemented.append(unimplemented.empty() ? "[" : ", ");
    base::write_json_string(m.key, unimplemented);
  }
  if (!unimplemented.empty()) {
    unimplemented.push_back(']');
    return location_error(location, "Unimplemented keys: " + unimplemented);
  }

  if (const JsonValue* ref = object->find("$ref"); ref != nullptr && ref->is_string()) {
    SchemaObject siblings = QUORVEL_TRY(load_object(*object, location, depth));
    if (siblings.is_empty()) {
      return SchemaNode::new_ref(std::string(location), *ref->as_string());
    }
    SchemaObject wrapper;
    wrapper.all_of.reserve(2);
    wrapper.all_of.push_back(SchemaNode::new_ref(std::string(location), *ref->as_string()));
    wrapper.all_of.push_back(
        SchemaNode::new_object(join(location, "/<ref-siblings>"), std::move(siblings)));
    return SchemaNode::new_object(std::string(location), std::move(wrapper));
  }

  SchemaObject rec = QUORVEL_TRY(load_object(*object, location, depth));
  if (rec.all_of.size() == 1 && rec.all_of[0].is_ref()) {
    SchemaNode only = std::move(rec.all_of[0]);
    rec.all_of.clear();
    if (rec.is_empty()) {
      return SchemaNode::new_ref(std::string(location), only.ref_target());
    }
    rec.all_of.push_back(std::move(only));
  }
  return SchemaNode::new_object(std::string(location), std::move(rec));
}

}  // namespace

bool is_unimplemented_keyword(std::string_view name) {
  return name == "contains" || name == "minContains" || name == "maxContains" ||
         name == "dependentSchemas" || name == "unevaluatedItems" ||
         name == "unevaluatedProperties";
}

Result<SchemaNode> load_schema_node(const JsonValue& value, std::string_view location) {
  return load_node(value, location, 1);
}

Result<SchemaObject> load_schema_object(const JsonObject& object, std::string_view location) {
  return load_object(object, location, 1);
}

Result<SchemaDocument> json_schema_load(const JsonValue& schema, const RefScan& scan) {
  const bool profile = base::switches::read_now::profile_compile();
  const base::Instant total_start = base::Instant::now();
  SchemaDocument doc;

  base::Instant start = base::Instant::now();
  if (scan.has_definitions) {
    QUORVEL_TRY_VOID(collect_schema_definitions(schema, "#", doc.definitions));
  }
  const double definitions_ms = start.elapsed_ms();

  start = base::Instant::now();
  if (scan.has_id_alias) QUORVEL_TRY_VOID(collect_schema_id_aliases(schema, "#", doc.aliases));
  const double aliases_ms = start.elapsed_ms();

  start = base::Instant::now();
  QUORVEL_TRY_VOID(resolve_ref_targets(schema, scan.ref_targets, doc.definitions, doc.aliases));
  const double refs_ms = start.elapsed_ms();

  start = base::Instant::now();
  doc.root = QUORVEL_TRY(load_schema_node(schema, "#"));
  const double root_ms = start.elapsed_ms();

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_load")
        .kv("definitions", doc.definitions.size())
        .kv("ref_targets", doc.aliases.size())
        .kv_ms("definitions_ms", definitions_ms)
        .kv_ms("aliases_ms", aliases_ms)
        .kv_ms("refs_ms", refs_ms)
        .kv_ms("root_ms", root_ms)
        .kv_ms("total_ms", total_start)
        .emit();
  }
  return doc;
}

}  // namespace quorvel::json_schema
