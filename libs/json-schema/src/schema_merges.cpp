// The allOf merges: object-like branches into one object, the object keyword
// group merge, finite string literal lists, string-like and array-like
// branches.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/pattern_length_analysis.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"
#include "quorvel/json_schema/string_formats.hpp"

namespace quorvel::json_schema {
namespace {

bool no_value_keywords(const SchemaObject& o) { return !o.const_value && !o.enum_values; }
bool no_combinators(const SchemaObject& o) {
  return o.any_of.empty() && o.one_of.empty() && o.all_of.empty();
}
bool types_only(const SchemaObject& o, JsonType t) {
  if (!o.type) return true;
  return std::all_of(o.type->begin(), o.type->end(), [t](JsonType e) { return e == t; });
}
bool names_only_object(const SchemaObject& o) { return o.type && types_only(o, JsonType::kObject); }

SchemaObject typed_record(JsonType t) {
  SchemaObject o;
  o.type = std::vector<JsonType>{t};
  return o;
}

bool is_closed_group(const ObjectKeywords& g) {
  return g.additional_properties.is_forbidden() && g.pattern_properties.empty() &&
         !g.property_names;
}

bool declares_property(const ObjectKeywords& g, const std::string& name) {
  return std::any_of(g.properties.begin(), g.properties.end(),
                     [&](const SchemaProperty& p) { return p.name == name; });
}

bool required_all_declared(const ObjectKeywords& g, const ObjectKeywords& other) {
  return std::all_of(g.required.begin(), g.required.end(),
                     [&](const std::string& name) { return declares_property(other, name); });
}

std::optional<SchemaNode> merge_all_of_at(const std::vector<SchemaNode>& branches,
                                          std::uint32_t depth);

std::optional<SchemaNode> normalize_at(const SchemaNode& branch, std::uint32_t depth) {
  const SchemaObject* o = branch.object_if();
  if (o == nullptr) return std::nullopt;
  // A `not` would be lost by the object form: such a branch is not merged.
  if (o->not_schema) return std::nullopt;
  if (no_value_keywords(*o) && no_combinators(*o) && types_only(*o, JsonType::kObject) && o->object) {
    SchemaObject out;
    if (o->type) out.type = std::vector<JsonType>{JsonType::kObject};
    out.object = *o->object;
    return SchemaNode::new_object(branch.location, std::move(out));
  }
  if (is_bare_object_schema(branch)) {
    return SchemaNode::new_object(branch.location, typed_record(JsonType::kObject));
  }
  if (no_value_keywords(*o) && !o->object && !o->array && !o->string && !o->number &&
      o->any_of.empty() && o->one_of.empty() && !o->all_of.empty() &&
      types_only(*o, JsonType::kObject)) {
    return merge_all_of_at(o->all_of, depth + 1);
  }
  return std::nullopt;
}

std::optional<SchemaNode> merge_all_of_at(const std::vector<SchemaNode>& branches,
                                          std::uint32_t depth) {
  if (depth >= kMaxSchemaNesting) return std::nullopt;
  bool explicit_object = false;
  for (const SchemaNode& b : branches) {
    if (const SchemaObject* o = b.object_if(); o != nullptr && names_only_object(*o)) {
      explicit_object = true;
      break;
    }
  }
  std::vector<ObjectKeywords> groups;
  for (const SchemaNode& b : branches) {
    std::optional<SchemaNode> n = normalize_at(b, depth);
    if (!n) return std::nullopt;
    const SchemaObject* o = n->object_if();
    if (o == nullptr || !no_value_keywords(*o) || o->array || o->string || o->number ||
        o->not_schema || !no_combinators(*o) || !types_only(*o, JsonType::kObject)) {
      return std::nullopt;
    }
    if (o->object) groups.push_back(*o->object);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!is_closed_group(groups[i])) continue;
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      if (!is_closed_group(groups[j])) continue;
      if (!required_all_declared(groups[i], groups[j]) ||
          !required_all_declared(groups[j], groups[i])) {
        return SchemaNode::new_false(std::string(kClosedRequiredConflictLocation));
      }
    }
  }
  if (groups.empty()) {
    if (!explicit_object) return std::nullopt;
    return SchemaNode::new_object(std::string(kMergedAllOfObjectLikeLocation),
                                  typed_record(JsonType::kObject));
  }
  ObjectKeywords merged = std::move(groups.front());
  for (std::size_t i = 1; i < groups.size(); ++i) merged = merge_object_keywords(merged, groups[i]);
  SchemaObject out;
  if (explicit_object) out.type = std::vector<JsonType>{JsonType::kObject};
  out.object = std::move(merged);
  return SchemaNode::new_object(std::string(kMergedAllOfObjectLikeLocation), std::move(out));
}

bool fixed_object_test(const ObjectKeywords& g) {
  if (!g.dependent_required.empty() || !g.pattern_properties.empty() || g.property_names ||
      g.min_properties != 0 || g.max_properties) {
    return false;
  }
  return std::all_of(g.required.begin(), g.required.end(),
                     [&](const std::string& n) { return declares_property(g, n); });
}

// A record holding only string keywords (the string-keyword branch of the
// literal merge).
bool is_string_keyword_branch(const SchemaObject& o) {
  return no_value_keywords(o) && !o.object && !o.array && !o.number && !o.not_schema &&
         no_combinators(o) && types_only(o, JsonType::kString) && o.string;
}

// The literal lists of an anyOf-of-literal-lists record, joined.
std::optional<std::vector<base::JsonValue>> any_of_literals(const SchemaObject& o,
                                                            bool check_const_enum_pair) {
  if (o.type || o.const_value || o.enum_values || o.object || o.array || o.string || o.number ||
      !o.one_of.empty() || !o.all_of.empty() || o.not_schema || o.any_of.empty()) {
    return std::nullopt;
  }
  std::vector<base::JsonValue> out;
  for (const SchemaNode& alt : o.any_of) {
    const SchemaObject* a = alt.object_if();
    if (a == nullptr || a->string) return std::nullopt;
    if (check_const_enum_pair && a->const_value && a->enum_values) return std::nullopt;
    std::optional<std::vector<base::JsonValue>> lits = finite_string_literals(*a);
    if (!lits) return std::nullopt;
    for (base::JsonValue& v : *lits) out.push_back(std::move(v));
  }
  return out;
}

// The literal text of a string group whose only keyword is an anchored
// literal pattern.
std::optional<std::string> sole_anchored_literal(const StringKeywords& g) {
  if (!g.pattern || g.max_length || g.min_length != 0 || g.format) return std::nullopt;
  return anchored_literal_of_pattern(*g.pattern);
}

SchemaNode string_enum_node(std::string_view location, std::vector<base::JsonValue> values) {
  SchemaObject o = typed_record(JsonType::kString);
  o.enum_values = std::move(values);
  return SchemaNode::new_object(std::string(location), std::move(o));
}

void fold_max(std::optional<std::uint64_t>& acc, const std::optional<std::uint64_t>& v) {
  if (v && (!acc || *v < *acc)) acc = v;
}

bool is_bounds_only(const ArrayKeywords& g) {
  static const SchemaNode kTrueItems = SchemaNode::implicit_array_items();
  return g.prefix_items.empty() && schema_nodes_equivalent(*g.items, kTrueItems);
}

}  // namespace

// ---- Object keyword group merge -------------------------------------------------------

SchemaNode merged_property_node(SchemaNode first, SchemaNode second) {
  SchemaObject o;
  o.all_of.reserve(2);
  o.all_of.push_back(std::move(first));
  o.all_of.push_back(std::move(second));
  return SchemaNode::new_object(std::string(kMergedAllOfPropertyLocation), std::move(o));
}

bool is_bare_object_schema(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  // A `not` is a constraint of its own: such a node is not bare.
  if (o == nullptr || !no_value_keywords(*o) || !no_combinators(*o) || o->not_schema ||
      !names_only_object(*o) || o->array || o->string || o->number) {
    return false;
  }
  static const ObjectKeywords kDefault;
  return !o->object || object_keywords_equal(&*o->object, &kDefault);
}

bool is_unconstrained_schema(const SchemaNode& node) {
  if (node.is_true()) return true;
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return false;
  if (!no_value_keywords(*o) || !no_combinators(*o) || o->not_schema) return false;
  static const ObjectKeywords kObject;
  static const ArrayKeywords kArray;
  static const StringKeywords kString;
  static const NumberKeywords kNumber;
  if (!o->object || !object_keywords_equal(&*o->object, &kObject)) return false;
  if (!array_keywords_equal(o->array, kArray)) return false;
  if (!o->string || !string_keywords_equal(&*o->string, &kString)) return false;
  if (!number_keywords_equal(o->number, kNumber)) return false;
  if (!o->type) return true;
  for (JsonType t : {JsonType::kNull, JsonType::kBoolean, JsonType::kObject, JsonType::kArray,
                     JsonType::kString, JsonType::kNumber}) {
    if (!o->type_contains(t)) return false;
  }
  return true;
}

ObjectKeywords merge_object_keywords(const ObjectKeywords& first, const ObjectKeywords& second) {
  ObjectKeywords r = first;
  const ObjectKeywords& s = second;
  r.min_properties = std::max(r.min_properties, s.min_properties);
  fold_max(r.max_properties, s.max_properties);
  auto add_required = [&r](const std::string& name) {
    if (std::find(r.required_order.begin(), r.required_order.end(), name) ==
        r.required_order.end()) {
      r.required_order.push_back(name);
    }
    r.required.insert(name);
  };
  for (const std::string& n : s.required_order) add_required(n);
  for (const std::string& n : s.required) add_required(n);
  for (const auto& [name, names] : s.dependent_required) {
    r.dependent_required[name].insert(names.begin(), names.end());
  }
  for (const SchemaProperty& p : s.properties) {
    auto it = std::find_if(r.properties.begin(), r.properties.end(),
                           [&](const SchemaProperty& q) { return q.name == p.name; });
    if (it == r.properties.end()) {
      r.properties.push_back(p);
      continue;
    }
    SchemaNode first_schema = std::exchange(
        it->schema, SchemaNode::new_true(std::string(kMergePropertyPlaceholderLocation)));
    SchemaNode second_schema = p.schema;
    if (is_unconstrained_schema(first_schema) || is_bare_object_schema(first_schema)) {
      it->schema = std::move(second_schema);
    } else if (is_unconstrained_schema(second_schema) || is_bare_object_schema(second_schema)) {
      it->schema = std::move(first_schema);
    } else {
      it->schema = merged_property_node(std::move(first_schema), std::move(second_schema));
    }
  }
  for (const SchemaProperty& p : s.pattern_properties) r.pattern_properties.push_back(p);
  // additionalProperties.
  const AdditionalProperties& sa = s.additional_properties;
  if (r.additional_properties.is_forbidden()) {
    // stays Forbidden
  } else if (sa.is_forbidden()) {
    r.additional_properties = AdditionalProperties::forbidden();
  } else if (r.additional_properties.is_allowed()) {
    if (sa.is_schema()) r.additional_properties = sa;
  } else if (sa.is_schema()) {
    r.additional_properties = AdditionalProperties::with_schema(
        merged_property_node(*r.additional_properties.schema_if(), *sa.schema_if()));
  }
  // propertyNames: a key must satisfy both groups' name schemas.
  if (s.property_names) {
    if (!r.property_names) {
      r.property_names = s.property_names;
    } else {
      r.property_names = merged_property_node(*r.property_names, *s.property_names);
    }
  }
  return r;
}

std::optional<SchemaNode> restrict_to_object_type(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || !types_only(*o, JsonType::kObject)) {
    return std::nullopt;
  }
  if (!o->object && o->all_of.empty() && o->any_of.empty() && o->one_of.empty()) {
    return std::nullopt;
  }
  SchemaNode copy = node;
  copy.mutable_object().type = std::vector<JsonType>{JsonType::kObject};
  return copy;
}

std::optional<SchemaNode> with_object_type(const SchemaNode& node) {
  return restrict_to_object_type(node);
}

SchemaNode intersect_with_optional_schema(SchemaNode node, std::optional<SchemaNode> extra) {
  if (!extra) return node;
  if (is_bare_object_schema(*extra)) {
    if (std::optional<SchemaNode> r = restrict_to_object_type(node)) return std::move(*r);
  }
  return merged_property_node(std::move(*extra), std::move(node));
}

// ---- allOf merging ---------------------------------------------------------------------

std::optional<SchemaNode> normalize_all_of_object_branch(const SchemaNode& branch) {
  return normalize_at(branch, 0);
}

std::optional<SchemaNode> merge_all_of(const std::vector<SchemaNode>& branches) {
  return merge_all_of_at(branches, 0);
}

std::optional<ObjectKeywords> merge_object_keyword_groups(const std::vector<SchemaNode>& nodes) {
  if (nodes.empty()) return std::nullopt;
  std::optional<ObjectKeywords> result;
  for (const SchemaNode& n : nodes) {
    const ObjectKeywords* g = object_like_keywords(n);
    if (g == nullptr) return std::nullopt;
    // A `not` could not be carried by the merged group: such a node is not merged.
    if (n.object().not_schema) return std::nullopt;
    result = result ? merge_object_keywords(*result, *g) : *g;
  }
  return result;
}

std::optional<ObjectKeywords> fixed_object_keywords(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || o->array || o->string || o->number ||
      o->not_schema || !o->any_of.empty() || !o->one_of.empty()) {
    return std::nullopt;
  }
  std::optional<ObjectKeywords> candidate;
  if (!o->all_of.empty()) {
    if (o->object) return std::nullopt;
    candidate = merge_object_keyword_groups(o->all_of);
  } else {
    if (!types_only(*o, JsonType::kObject) || !o->object) return std::nullopt;
    candidate = *o->object;
  }
  if (!candidate || !fixed_object_test(*candidate)) return std::nullopt;
  return candidate;
}

// ---- Finite string literals ----------------------------------------------------------------

std::optional<std::vector<base::JsonValue>> finite_string_literals(const SchemaObject& o) {
  if (o.object || o.array || o.number || !no_combinators(o) || o.not_schema ||
      !types_only(o, JsonType::kString)) {
    return std::nullopt;
  }
  if (o.const_value) {
    if (!o.const_value->is_string()) return std::nullopt;
    return std::vector<base::JsonValue>{*o.const_value};
  }
  if (o.enum_values) {
    for (const base::JsonValue& v : *o.enum_values) {
      if (!v.is_string()) return std::nullopt;
    }
    return *o.enum_values;
  }
  return std::nullopt;
}

std::optional<SchemaNode> merge_literal_pattern_pair(const std::vector<SchemaNode>& branches) {
  if (branches.size() != 2) return std::nullopt;
  for (std::size_t side = 0; side < 2; ++side) {
    const SchemaObject* p = branches[side].object_if();
    const SchemaObject* other = branches[1 - side].object_if();
    if (p == nullptr || !is_string_keyword_branch(*p)) continue;
    std::optional<std::string> t = sole_anchored_literal(*p->string);
    if (!t || other == nullptr) continue;
    std::optional<std::vector<base::JsonValue>> lists;
    if (other->const_value.has_value() != other->enum_values.has_value()) {
      lists = finite_string_literals(*other);
    } else if (!other->const_value) {
      lists = any_of_literals(*other, /*check_const_enum_pair=*/true);
    }
    if (!lists) continue;
    const bool found = std::any_of(lists->begin(), lists->end(), [&](const base::JsonValue& v) {
      const std::string* s = v.as_string();
      return s != nullptr && *s == *t;
    });
    if (!found) {
      return SchemaNode::new_false(std::string(kFiniteStringLiteralsEmptySingletonLocation));
    }
    std::vector<base::JsonValue> one;
    one.push_back(base::JsonValue::string(*t));
    return string_enum_node(kFiniteStringLiteralsSingletonLocation, std::move(one));
  }
  return std::nullopt;
}

std::optional<SchemaNode> merge_wrapped_literal_pattern_pair(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->all_of.empty()) return std::nullopt;
  SchemaObject rest = o->combinator_siblings();
  if (!rest.is_empty() || !o->any_of.empty() || !o->one_of.empty() || o->not_schema) {
    return std::nullopt;
  }
  return merge_literal_pattern_pair(o->all_of);
}

base::Result<std::optional<SchemaNode>> merge_all_of_finite_string_literals(
    const std::vector<SchemaNode>& branches) {
  using Out = std::optional<SchemaNode>;
  if (std::optional<SchemaNode> pair = merge_literal_pattern_pair(branches)) return pair;
  std::optional<std::vector<base::JsonValue>> list;
  std::size_t literal_index = 0;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaObject* o = branches[i].object_if();
    if (o == nullptr) return Out();
    std::optional<std::vector<base::JsonValue>> lits = finite_string_literals(*o);
    if (!lits) lits = any_of_literals(*o, /*check_const_enum_pair=*/false);
    if (!lits) continue;
    if (list) return Out();
    list = std::move(lits);
    literal_index = i;
  }
  if (!list) return Out();
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const SchemaObject* o = branches[i].object_if();
    if (o == nullptr) return Out();
    if (i == literal_index) {
      if (!o->string) continue;
    } else if (!is_string_keyword_branch(*o)) {
      return Out();
    }
    const StringKeywords& g = *o->string;
    if (g.pattern && (g.max_length || g.min_length != 0 || g.format)) return Out();
    std::vector<base::JsonValue> kept;
    if (std::optional<std::string> text = sole_anchored_literal(g)) {
      for (base::JsonValue& v : *list) {
        const std::string* s = v.as_string();
        if (s != nullptr && *s == *text) kept.push_back(std::move(v));
      }
    } else {
      for (base::JsonValue& v : *list) {
        const bool ok = QUORVEL_TRY(string_literal_matches_schema(v, g));
        if (ok) kept.push_back(std::move(v));
      }
    }
    if (kept.empty()) {
      return Out(SchemaNode::new_false(std::string(kFiniteStringLiteralsEmptyLocation)));
    }
    list = std::move(kept);
  }
  return Out(string_enum_node(kFiniteStringLiteralsLocation, std::move(*list)));
}

// ---- String-like and array-like ------------------------------------------------------------

std::optional<SchemaNode> merge_all_of_string_like(const std::vector<SchemaNode>& branches) {
  StringKeywords acc;
  bool accepted = false;
  for (const SchemaNode& b : branches) {
    const SchemaObject* o = b.object_if();
    if (o == nullptr || !no_value_keywords(*o) || o->object || o->array || o->number ||
        !no_combinators(*o) || o->not_schema) {
      return std::nullopt;
    }
    if (o->type) {
      if (!o->type_contains(JsonType::kString)) return std::nullopt;
    } else if (!o->string) {
      return std::nullopt;
    }
    if (o->string) {
      const StringKeywords& g = *o->string;
      fold_max(acc.max_length, g.max_length);
      acc.min_length = std::max(acc.min_length, g.min_length);
      if (g.pattern) {
        if (acc.pattern && *acc.pattern != *g.pattern) return std::nullopt;
        acc.pattern = g.pattern;
      }
      if (g.format) {
        if (acc.format && *acc.format != *g.format) return std::nullopt;
        acc.format = g.format;
      }
    }
    accepted = true;
  }
  if (!accepted) return std::nullopt;
  if (acc.max_length && *acc.max_length < acc.min_length) {
    return SchemaNode::new_false(std::string(kMergedStringLikeEmptyLengthLocation));
  }
  SchemaObject out = typed_record(JsonType::kString);
  out.string = std::move(acc);
  return SchemaNode::new_object(std::string(kMergedStringLikeLocation), std::move(out));
}

std::optional<SchemaNode> merge_all_of_number_like(const std::vector<SchemaNode>& branches) {
  NumberKeywords acc;
  bool accepted = false;
  bool integer_only = false;
  for (const SchemaNode& b : branches) {
    const SchemaObject* o = b.object_if();
    if (o == nullptr || !no_value_keywords(*o) || o->object || o->array || o->string ||
        !no_combinators(*o) || o->not_schema) {
      return std::nullopt;
    }
    if (o->type) {
      const bool number = o->type_contains(JsonType::kNumber);
      const bool integer = o->type_contains(JsonType::kInteger);
      if (!number && !integer) return std::nullopt;
      if (!number) integer_only = true;
    } else if (!o->number) {
      return std::nullopt;
    }
    if (o->number) {
      const NumberKeywords& g = *o->number;
      if (g.minimum) {
        if (!acc.minimum || *g.minimum > *acc.minimum) {
          acc.minimum = g.minimum;
          acc.exclusive_minimum = g.exclusive_minimum;
        } else if (*g.minimum == *acc.minimum) {
          acc.exclusive_minimum = acc.exclusive_minimum || g.exclusive_minimum;
        }
      }
      if (g.maximum) {
        if (!acc.maximum || *g.maximum < *acc.maximum) {
          acc.maximum = g.maximum;
          acc.exclusive_maximum = g.exclusive_maximum;
        } else if (*g.maximum == *acc.maximum) {
          acc.exclusive_maximum = acc.exclusive_maximum || g.exclusive_maximum;
        }
      }
      if (g.multiple_of) {
        if (acc.multiple_of && *acc.multiple_of != *g.multiple_of) return std::nullopt;
        acc.multiple_of = g.multiple_of;
      }
      if (g.format) {
        if (acc.format && *acc.format != *g.format) return std::nullopt;
        acc.format = g.format;
      }
    }
    accepted = true;
  }
  if (!accepted) return std::nullopt;
  SchemaObject out = typed_record(integer_only ? JsonType::kInteger : JsonType::kNumber);
  out.number = std::move(acc);
  return SchemaNode::new_object(std::string(kMergedNumberLikeLocation), std::move(out));
}

std::optional<SchemaNode> merge_all_of_array_like(const std::vector<SchemaNode>& branches) {
  std::optional<ArrayKeywords> shape;
  std::optional<ArrayKeywords> bounds;
  for (const SchemaNode& b : branches) {
    const SchemaObject* o = b.object_if();
    // A `not` would be lost by the merged node: such a branch is not merged.
    if (o == nullptr || !no_value_keywords(*o) || o->object || o->string || o->number ||
        !no_combinators(*o) || o->not_schema || !types_only(*o, JsonType::kArray) || !o->array) {
      return std::nullopt;
    }
    const ArrayKeywords& g = *o->array;
    if (is_bounds_only(g)) {
      if (!bounds) {
        bounds = g;
      } else {
        bounds->min_items = std::max(bounds->min_items, g.min_items);
        fold_max(bounds->max_items, g.max_items);
      }
      continue;
    }
    if (!o->type || shape) return std::nullopt;
    shape = g;
  }
  if (!shape) return std::nullopt;
  if (bounds) {
    shape->min_items = std::max(shape->min_items, bounds->min_items);
    fold_max(shape->max_items, bounds->max_items);
  }
  SchemaObject out = typed_record(JsonType::kArray);
  out.array = std::move(*shape);
  return SchemaNode::new_object(std::string(kMergedArrayLikeLocation), std::move(out));
}

}  // namespace quorvel::json_schema
