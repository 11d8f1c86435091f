// The one comparison engine of schema nodes. Nested nodes are compared from
// an explicit work list of node pairs: each pair's own fields are compared
// at once, and its child pairs are queued. Since the relation is a
// conjunction over all members, the order of the tests does not change the
// result; any difference ends the walk.
#include "quorvel/json_schema/schema_equality.hpp"

#include <utility>
#include <vector>

namespace quorvel::json_schema {

namespace {

class Comparer {
 public:
  explicit Comparer(SchemaComparison mode) : mode_(mode) {}

  // Compares the node fields of a pair and queues its children.
  bool shallow_nodes(const SchemaNode& a, const SchemaNode& b) {
    if (mode_ == SchemaComparison::kStructural && a.location != b.location) return false;
    const std::size_t index = a.kind.index();
    if (index != b.kind.index()) return false;
    switch (index) {
      case 0:
      case 1:
        return true;
      case 2:
        return std::get<2>(a.kind).target == std::get<2>(b.kind).target;
      default: {
        const SchemaObject* oa = std::get<3>(a.kind).get();
        const SchemaObject* ob = std::get<3>(b.kind).get();
        if (oa == nullptr || ob == nullptr) return oa == ob;
        return shallow_objects(*oa, *ob);
      }
    }
  }

  bool shallow_objects(const SchemaObject& a, const SchemaObject& b) {
    if (a.type != b.type) return false;
    if (a.const_value.has_value() != b.const_value.has_value()) return false;
    if (a.const_value && !(*a.const_value == *b.const_value)) return false;
    if (a.enum_values.has_value() != b.enum_values.has_value()) return false;
    if (a.enum_values && !(*a.enum_values == *b.enum_values)) return false;
    if (a.object.has_value() != b.object.has_value()) return false;
    if (a.object && !shallow_object_keywords(*a.object, *b.object)) return false;
    if (a.array.has_value() != b.array.has_value()) return false;
    if (a.array && !shallow_array_keywords(*a.array, *b.array)) return false;
    if (a.string != b.string) return false;
    if (a.number != b.number) return false;
    if (!queue_lists(a.any_of, b.any_of)) return false;
    if (!queue_lists(a.one_of, b.one_of)) return false;
    if (!queue_lists(a.all_of, b.all_of)) return false;
    if (a.not_schema.has_value() != b.not_schema.has_value()) return false;
    if (a.not_schema) work_.emplace_back(&*a.not_schema, &*b.not_schema);
    return true;
  }

  bool shallow_object_keywords(const ObjectKeywords& a, const ObjectKeywords& b) {
    const AdditionalProperties::Kind ak = a.additional_properties.kind();
    if (ak != b.additional_properties.kind()) return false;
    if (a.required != b.required) return false;
    if (mode_ == SchemaComparison::kStructural && a.required_order != b.required_order) {
      return false;
    }
    if (a.dependent_required != b.dependent_required) return false;
    if (a.min_properties != b.min_properties || a.max_properties != b.max_properties) {
      return false;
    }
    if (!queue_properties(a.pattern_properties, b.pattern_properties)) return false;
    if (!queue_properties(a.properties, b.properties)) return false;
    if (a.property_names.has_value() != b.property_names.has_value()) return false;
    if (a.property_names) work_.emplace_back(&*a.property_names, &*b.property_names);
    if (ak == AdditionalProperties::Kind::kSchema) {
      return queue_boxed(a.additional_properties.schema_if(), b.additional_properties.schema_if());
    }
    return true;
  }

  bool shallow_array_keywords(const ArrayKeywords& a, const ArrayKeywords& b) {
    if (a.min_items != b.min_items || a.max_items != b.max_items) return false;
    if (!queue_boxed(a.items.get(), b.items.get())) return false;
    return queue_lists(a.prefix_items, b.prefix_items);
  }

  // Compares everything queued so far.
  bool run() {
    while (!work_.empty()) {
      const auto [a, b] = work_.back();
      work_.pop_back();
      if (a == b) continue;  // one node compared with itself
      if (!shallow_nodes(*a, *b)) return false;
    }
    return true;
  }

 private:
  // Boxed nodes; an empty box (emptied by a move) equals only an empty box.
  bool queue_boxed(const SchemaNode* a, const SchemaNode* b) {
    if (a == nullptr || b == nullptr) return a == b;
    work_.emplace_back(a, b);
    return true;
  }

  bool queue_lists(const std::vector<SchemaNode>& a, const std::vector<SchemaNode>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) work_.emplace_back(&a[i], &b[i]);
    return true;
  }

  bool queue_properties(const std::vector<SchemaProperty>& a,
                        const std::vector<SchemaProperty>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].name != b[i].name) return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) work_.emplace_back(&a[i].schema, &b[i].schema);
    return true;
  }

  SchemaComparison mode_;
  std::vector<std::pair<const SchemaNode*, const SchemaNode*>> work_;
};

}  // namespace

bool schema_nodes_equal(const SchemaNode& a, const SchemaNode& b, SchemaComparison mode) {
  if (&a == &b) return true;
  Comparer comparer(mode);
  return comparer.shallow_nodes(a, b) && comparer.run();
}

bool schema_objects_equal(const SchemaObject& a, const SchemaObject& b, SchemaComparison mode) {
  if (&a == &b) return true;
  Comparer comparer(mode);
  return comparer.shallow_objects(a, b) && comparer.run();
}

bool operator==(const SchemaNode& a, const SchemaNode& b) {
  return schema_nodes_equal(a, b, SchemaComparison::kStructural);
}

bool object_keywords_equal(const ObjectKeywords* a, const ObjectKeywords* b) {
  if (a == nullptr || b == nullptr) return a == b;
  Comparer comparer(SchemaComparison::kEquivalent);
  return comparer.shallow_object_keywords(*a, *b) && comparer.run();
}

bool string_keywords_equal(const StringKeywords* a, const StringKeywords* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

bool array_keywords_equal(const ArrayKeywords* a, const ArrayKeywords& b) {
  if (a == nullptr) return false;
  Comparer comparer(SchemaComparison::kEquivalent);
  return comparer.shallow_array_keywords(*a, b) && comparer.run();
}

bool number_keywords_equal(const NumberKeywords* a, const NumberKeywords& b) {
  if (a == nullptr) return false;
  return *a == b;
}

bool json_values_equal(const base::JsonValue& a, const base::JsonValue& b) { return a == b; }

}  // namespace quorvel::json_schema
