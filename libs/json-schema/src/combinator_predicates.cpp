// Classifications of schema nodes for the combinator lowerings, the sibling
// node of a combinator, the allOf branch-list rewrites and the lexical test
// of lowered branch expressions.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::GrammarExprKind;

bool no_value_keywords(const SchemaObject& o) { return !o.const_value && !o.enum_values; }
bool no_combinators(const SchemaObject& o) {
  return o.any_of.empty() && o.one_of.empty() && o.all_of.empty();
}
// Type list absent, or every entry is `t`.
bool types_only(const SchemaObject& o, JsonType t) {
  if (!o.type) return true;
  return std::all_of(o.type->begin(), o.type->end(), [t](JsonType e) { return e == t; });
}
bool types_present_only(const SchemaObject& o, JsonType t) { return o.type && types_only(o, t); }
bool default_string_keywords(const std::optional<StringKeywords>& g) {
  return !g || *g == StringKeywords{};
}

std::optional<std::string> string_of(const base::JsonValue& v) {
  if (const std::string* s = v.as_string()) return *s;
  return std::nullopt;
}

// The const string, else the single string of a one-element enum.
std::optional<std::string> const_or_single_enum_string(const SchemaObject& o) {
  if (o.const_value) return string_of(*o.const_value);
  if (o.enum_values && o.enum_values->size() == 1) return string_of(o.enum_values->front());
  return std::nullopt;
}

std::optional<std::string> pinned_string_constant_at(const SchemaNode& node, std::uint32_t depth) {
  if (depth >= kMaxSchemaNesting) return std::nullopt;
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return std::nullopt;
  if (!o->all_of.empty()) {
    std::optional<std::string> common;
    for (const SchemaNode& branch : o->all_of) {
      if (std::optional<std::string> c = pinned_string_constant_at(branch, depth + 1)) {
        if (common && *common != *c) return std::nullopt;
        common = std::move(c);
      } else if (!is_unconstrained_string_schema(branch)) {
        return std::nullopt;
      }
    }
    return common;
  }
  if (o->object || o->array || o->number || o->not_schema) return std::nullopt;
  if (!o->any_of.empty() || !o->one_of.empty()) return std::nullopt;
  if (!types_only(*o, JsonType::kString) || !default_string_keywords(o->string)) return std::nullopt;
  return const_or_single_enum_string(*o);
}

bool is_lexical_terminal_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "JSON_BOOL",           "JSON_NULL",
      "JSON_NUMBER",         "JSON_STRING",
      "JSON_INTEGER",        "JSON_KEY_STRING",
      "JSON_STRING_CHAR",    "JSON_KEY_SEPARATOR",
      "JSON_ITEM_SEPARATOR", "JSON_ADDITIONAL_KEY_COLON_SHARED",
      "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool lexical_at(const GrammarExpr& e, const std::vector<grammar::NamedRule>& rules,
                std::set<std::string>& visiting, std::uint32_t depth) {
  // Expression trees built by the lowering are shallow; a pathological depth
  // simply counts as not lexical (the caller then builds a choice).
  if (depth > 4 * kMaxSchemaNesting) return false;
  switch (e.kind()) {
    case GrammarExprKind::kRef: {
      const std::string& name = e.as<GrammarExpr::Ref>()->name;
      if (is_lexical_terminal_name(name)) return true;
      const grammar::NamedRule* found = nullptr;
      for (const grammar::NamedRule& r : rules) {
        if (r.name == name && r.terminal) {
          found = &r;
          break;
        }
      }
      if (found == nullptr || visiting.contains(name)) return false;
      visiting.insert(name);
      const bool result = lexical_at(found->expr, rules, visiting, depth + 1);
      visiting.erase(name);
      return result;
    }
    case GrammarExprKind::kSequence:
      for (const GrammarExpr& item : e.as<GrammarExpr::Sequence>()->items) {
        if (!lexical_at(item, rules, visiting, depth + 1)) return false;
      }
      return true;
    case GrammarExprKind::kChoice:
      for (const GrammarExpr& item : e.as<GrammarExpr::Choice>()->alternatives) {
        if (!lexical_at(item, rules, visiting, depth + 1)) return false;
      }
      return true;
    case GrammarExprKind::kGroup:
      return lexical_at(*e.as<GrammarExpr::Group>()->child, rules, visiting, depth + 1);
    case GrammarExprKind::kRepeat:
      return lexical_at(*e.as<GrammarExpr::Repeat>()->child, rules, visiting, depth + 1);
    case GrammarExprKind::kIntersect: {
      const auto* n = e.as<GrammarExpr::Intersect>();
      return lexical_at(*n->left, rules, visiting, depth + 1) &&
             lexical_at(*n->right, rules, visiting, depth + 1);
    }
    case GrammarExprKind::kSubtract: {
      const auto* n = e.as<GrammarExpr::Subtract>();
      return lexical_at(*n->left, rules, visiting, depth + 1) &&
             lexical_at(*n->right, rules, visiting, depth + 1);
    }
    case GrammarExprKind::kEmpty:
    case GrammarExprKind::kLiteral:
    case GrammarExprKind::kCharClass:
    case GrammarExprKind::kRegex:
    case GrammarExprKind::kDfa:
    case GrammarExprKind::kAnyByte:
      return true;
    case GrammarExprKind::kToken:
    case GrammarExprKind::kSeparatedSequence:
    case GrammarExprKind::kExprNFA:
      return false;
  }
  return false;
}

bool json_type_in(const std::set<JsonType>& set, JsonType t) { return set.contains(t); }

void flatten_into(std::vector<SchemaNode>& out, std::vector<SchemaNode> branches,
                  std::uint32_t depth) {
  for (SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    const bool wrapper = o != nullptr && !o->all_of.empty() && o->combinator_siblings().is_empty() &&
                         o->any_of.empty() && o->one_of.empty() && !o->not_schema &&
                         depth < kMaxSchemaNesting;
    if (wrapper) {
      std::vector<SchemaNode> inner = std::move(branch.mutable_object().all_of);
      flatten_into(out, std::move(inner), depth + 1);
    } else {
      out.push_back(std::move(branch));
    }
  }
}

}  // namespace

// ---- Object-shape tests ----------------------------------------------------------------

const SchemaObject* pure_object_schema(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || o->array || o->string || o->number ||
      o->not_schema || !no_combinators(*o) || !types_only(*o, JsonType::kObject) || !o->object) {
    return nullptr;
  }
  return o;
}

const ObjectKeywords* object_like_keywords(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || !no_combinators(*o) ||
      !types_only(*o, JsonType::kObject) || !o->object) {
    return nullptr;
  }
  return &*o->object;
}

const ObjectKeywords* closed_object_keywords(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || o->array || o->string || o->number ||
      !no_combinators(*o) || !types_only(*o, JsonType::kObject) || !o->object) {
    return nullptr;
  }
  const ObjectKeywords& g = *o->object;
  if (!g.additional_properties.is_forbidden() || !g.required.empty() ||
      !g.pattern_properties.empty() || g.properties.empty()) {
    return nullptr;
  }
  return &g;
}

namespace {
const ObjectKeywords* single_key_group(const SchemaNode& node, bool look_at_not) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !no_value_keywords(*o) || o->array || o->string || o->number ||
      !no_combinators(*o) || (look_at_not && o->not_schema) ||
      !types_only(*o, JsonType::kObject) || !o->object) {
    return nullptr;
  }
  const ObjectKeywords& g = *o->object;
  if (g.required.size() != 1 || !g.pattern_properties.empty() ||
      !g.additional_properties.is_allowed()) {
    return nullptr;
  }
  return &g;
}
}  // namespace

std::optional<std::string> single_required_key(const SchemaNode& node) {
  const ObjectKeywords* g = single_key_group(node, /*look_at_not=*/true);
  if (g == nullptr) return std::nullopt;
  return *g->required.begin();
}

std::optional<std::string> bare_single_required_key(const SchemaNode& node) {
  const ObjectKeywords* g = single_key_group(node, /*look_at_not=*/false);
  if (g == nullptr || !g->properties.empty()) return std::nullopt;
  return *g->required.begin();
}

// ---- String tests ------------------------------------------------------------------------

const StringKeywords* pure_string_keywords(const SchemaObject& o) {
  if (!no_value_keywords(o) || o.object || o.array || o.number || !no_combinators(o) ||
      o.not_schema || !types_present_only(o, JsonType::kString) || !o.string) {
    return nullptr;
  }
  return &*o.string;
}

bool is_unconstrained_string_schema(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  return o != nullptr && no_value_keywords(*o) && no_combinators(*o) && !o->not_schema &&
         types_present_only(*o, JsonType::kString) && !o->object && !o->array &&
         default_string_keywords(o->string) && !o->number;
}

std::optional<std::string> string_constant(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->object || o->array || o->string || o->number || o->not_schema ||
      !no_combinators(*o) || !types_only(*o, JsonType::kString)) {
    return std::nullopt;
  }
  return const_or_single_enum_string(*o);
}

std::optional<std::string> pinned_string_constant(const SchemaNode& node) {
  return pinned_string_constant_at(node, 0);
}

// ---- Other classifications -----------------------------------------------------------------

std::uint8_t const_value_kind(const base::JsonValue& value) {
  if (value.is_bool()) return 1;
  if (value.is_string()) return 4;
  if (const base::JsonNumber* n = value.as_number()) return n->is_f64() ? 5 : 6;
  return 255;
}

std::uint8_t schema_kind_code(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr) return 255;
  if (!o->object && !o->array && no_combinators(*o) && !o->not_schema) {
    if (o->type && o->type->size() == 1) {
      switch (o->type->front()) {
        case JsonType::kBoolean: return 1;
        case JsonType::kString: return 4;
        case JsonType::kNumber: return 5;
        case JsonType::kInteger: return 6;
        default: break;
      }
    }
    if (o->const_value) {
      const std::uint8_t code = const_value_kind(*o->const_value);
      if (code != 255) return code;
    }
  }
  if (!o->type) return 255;
  if (types_only(*o, JsonType::kObject)) return 8;
  if (types_only(*o, JsonType::kArray)) return 7;
  if (types_only(*o, JsonType::kNull)) return 9;
  return 255;
}

bool contains_ref(const SchemaNode& node) {
  // Explicit stack in the order allOf, anyOf, oneOf, not (depth first).
  std::vector<const SchemaNode*> stack{&node};
  while (!stack.empty()) {
    const SchemaNode* n = stack.back();
    stack.pop_back();
    if (n->is_ref()) return true;
    const SchemaObject* o = n->object_if();
    if (o == nullptr) continue;
    if (o->not_schema) stack.push_back(&*o->not_schema);
    for (auto it = o->one_of.rbegin(); it != o->one_of.rend(); ++it) stack.push_back(&*it);
    for (auto it = o->any_of.rbegin(); it != o->any_of.rend(); ++it) stack.push_back(&*it);
    for (auto it = o->all_of.rbegin(); it != o->all_of.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

base::Result<std::string> schema_identity_key(const SchemaNode& node) {
  if (const std::string* target = node.ref_target_if()) {
    std::string pointer = QUORVEL_TRY(validate_local_ref(*target));
    return "ref:" + pointer;
  }
  return "loc:" + node.location;
}

bool all_distinct(const std::vector<std::string>& strings) {
  std::set<std::string_view> seen;
  for (const std::string& s : strings) {
    if (!seen.insert(s).second) return false;
  }
  return true;
}

// ---- Siblings and rewrites -----------------------------------------------------------------

std::optional<SchemaNode> combinator_siblings_node(const SchemaObject& record) {
  SchemaObject c = record.combinator_siblings();
  if (!c.type && !c.const_value && !c.enum_values && !c.object && !c.array && !c.string &&
      !c.number) {
    return std::nullopt;
  }
  return SchemaNode::new_object(std::string(kCombinatorSiblingsLocation), std::move(c));
}

std::optional<SchemaNode> all_of_siblings_node(const SchemaObject& record) {
  SchemaObject c = record.combinator_siblings();
  if (c.is_empty()) return std::nullopt;
  return SchemaNode::new_object(std::string(kAllOfSiblingsLocation), std::move(c));
}

std::vector<SchemaNode> flatten_all_of_branches(std::vector<SchemaNode> branches) {
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  flatten_into(out, std::move(branches), 0);
  return out;
}

std::optional<std::set<JsonType>> common_type_set(const std::vector<SchemaNode>& branches) {
  std::optional<std::set<JsonType>> common;
  for (const SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    if (o == nullptr || !o->type) continue;
    std::set<JsonType> mine(o->type->begin(), o->type->end());
    if (!common) {
      common = std::move(mine);
    } else {
      std::set<JsonType> both;
      std::set_intersection(common->begin(), common->end(), mine.begin(), mine.end(),
                            std::inserter(both, both.begin()));
      common = std::move(both);
    }
  }
  return common;
}

std::optional<std::vector<SchemaNode>> narrow_all_of_types(std::vector<SchemaNode> branches) {
  const std::optional<std::set<JsonType>> t = common_type_set(branches);
  if (!t) return branches;
  if (t->empty()) return std::nullopt;
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    bool drop = false;
    if (o != nullptr && !o->type && no_value_keywords(*o) && no_combinators(*o)) {
      const int groups = int(o->object.has_value()) + int(o->array.has_value()) +
                         int(o->string.has_value()) + int(o->number.has_value());
      if (groups == 1) {
        if (o->object) drop = !json_type_in(*t, JsonType::kObject);
        if (o->array) drop = !json_type_in(*t, JsonType::kArray);
        if (o->string) drop = !json_type_in(*t, JsonType::kString);
        if (o->number) {
          drop = !json_type_in(*t, JsonType::kNumber) && !json_type_in(*t, JsonType::kInteger);
        }
      }
    }
    if (!drop) out.push_back(std::move(branch));
  }
  return out;
}

void prune_groups_excluded_by_type(SchemaObject& record) {
  if (!record.type) return;
  if (!record.type_contains(JsonType::kObject)) record.object.reset();
  if (!record.type_contains(JsonType::kArray)) record.array.reset();
  if (!record.type_contains(JsonType::kString)) record.string.reset();
  if (!record.type_contains(JsonType::kNumber) && !record.type_contains(JsonType::kInteger)) {
    record.number.reset();
  }
}

std::vector<SchemaNode> drop_redundant_plain_strings(std::vector<SchemaNode> branches) {
  const bool constrains_strings =
      std::any_of(branches.begin(), branches.end(), [](const SchemaNode& n) {
        const SchemaObject* o = n.object_if();
        return o != nullptr && !is_unconstrained_string_schema(n) &&
               (o->string || o->type_contains(JsonType::kString));
      });
  if (!constrains_strings) return branches;
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (SchemaNode& n : branches) {
    if (!is_unconstrained_string_schema(n)) out.push_back(std::move(n));
  }
  return out;
}

bool is_lexical_expression(const GrammarExpr& expr, const std::vector<grammar::NamedRule>& rules) {
  std::set<std::string> visiting;
  return lexical_at(expr, rules, visiting, 0);
}

bool is_plain_object_type(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || !o->type || !types_only(*o, JsonType::kObject)) return false;
  SchemaObject rest = *o;
  rest.type.reset();
  // The loader gives a record typed object an (empty) object group.
  static const ObjectKeywords kDefault;
  if (rest.object) {
    if (!object_keywords_equal(&*rest.object, &kDefault)) return false;
    rest.object.reset();
  }
  return rest.is_empty();
}

}  // namespace quorvel::json_schema
