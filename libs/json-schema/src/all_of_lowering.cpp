// The allOf lowering: members are normalised (siblings become one more
// member, nested allOf flattened, type lists intersected), then the first
// merge that applies decides; members no merge handles are intersected when
// they are terminal-like, else approximated by their choice.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/all_of_distribution.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/combinator_merges.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/object_schema.hpp"
#include "quorvel/json_schema/schema_equality.hpp"
#include "quorvel/json_schema/schema_nesting.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

bool types_only_object(const SchemaObject& o) {
  if (!o.type) return true;
  for (JsonType t : *o.type) {
    if (t != JsonType::kObject) return false;
  }
  return true;
}

// An object node with object keywords and nothing that an object group
// cannot hold: no const, enum, other groups, not or combinators.
const ObjectKeywords* plain_object_keywords(const SchemaNode& node) {
  const SchemaObject* o = node.object_if();
  if (o == nullptr || o->const_value || o->enum_values || o->array || o->string || o->number ||
      o->not_schema || !o->any_of.empty() || !o->one_of.empty() || !o->all_of.empty() ||
      !types_only_object(*o) || !o->object) {
    return nullptr;
  }
  return &*o->object;
}

// The shortcut of a single $ref member: the siblings add at most type object.
bool siblings_admit_ref_shortcut(const SchemaObject& record) {
  if (record.const_value || record.enum_values || record.array || record.string || record.number ||
      record.not_schema || !record.any_of.empty() || !record.one_of.empty() ||
      !types_only_object(record)) {
    return false;
  }
  if (!record.object) return true;
  // Any object keyword beside the reference would be dropped by the
  // shortcut, so only the default group qualifies.
  static const ObjectKeywords kDefault;
  return object_keywords_equal(&*record.object, &kDefault);
}

// The members: the allOf branches, then the record's other keywords. A
// record's own anyOf, oneOf and not each become a member of their own, so
// that no constraint of the record is dropped.
std::vector<SchemaNode> build_members(const SchemaObject& record) {
  std::vector<SchemaNode> members = record.all_of;
  if (std::optional<SchemaNode> siblings = all_of_siblings_node(record)) {
    members.push_back(std::move(*siblings));
  }
  if (!record.any_of.empty()) {
    SchemaObject o;
    o.any_of = record.any_of;
    members.push_back(SchemaNode::new_object(std::string(kAllOfSiblingsLocation), std::move(o)));
  }
  if (!record.one_of.empty()) {
    SchemaObject o;
    o.one_of = record.one_of;
    members.push_back(SchemaNode::new_object(std::string(kAllOfSiblingsLocation), std::move(o)));
  }
  if (record.not_schema) {
    SchemaObject o;
    o.not_schema = record.not_schema;
    members.push_back(SchemaNode::new_object(std::string(kAllOfSiblingsLocation), std::move(o)));
  }
  return members;
}

// Sets an object member's type list to the restriction T (or keeps only its
// entries in T) and drops the groups the new list excludes.
void apply_type_restriction(std::vector<SchemaNode>& members, const std::set<JsonType>& t) {
  for (SchemaNode& m : members) {
    SchemaObject* o = m.mutable_object_if();
    // A pure choice stays one, so that it can be distributed; the other
    // members restrict its values anyway.
    if (o == nullptr || (o->combinator_siblings().is_empty() && o->all_of.empty() &&
                         !o->not_schema && (!o->any_of.empty() || !o->one_of.empty()))) {
      continue;
    }
    if (!o->type) {
      o->type = std::vector<JsonType>(t.begin(), t.end());
    } else {
      std::vector<JsonType> kept;
      for (JsonType e : *o->type) {
        if (t.contains(e)) kept.push_back(e);
      }
      o->type = std::move(kept);
    }
    prune_groups_excluded_by_type(*o);
  }
}

// `true` members constrain nothing and are dropped; false when a `false`
// member admits nothing at all.
bool drop_boolean_members(std::vector<SchemaNode>& members) {
  std::vector<SchemaNode> kept;
  kept.reserve(members.size());
  for (SchemaNode& m : members) {
    if (m.is_false()) return false;
    if (!m.is_true()) kept.push_back(std::move(m));
  }
  members = std::move(kept);
  return true;
}

base::Result<void> check_member_budget(const std::vector<SchemaNode>& members) {
  if (members.size() > kMaxAllOfMembers) {
    return base::CompilationError(std::string(kAllOfMemberBudgetMessage));
  }
  return {};
}

// The number of alternatives distributing the members' choices would give:
// the product of the sizes of the anyOf / oneOf lists that members carry
// (pure choices and object choices alike), saturating above the budget.
std::size_t distributed_alternative_count(const std::vector<SchemaNode>& members) {
  std::size_t product = 1;
  for (const SchemaNode& m : members) {
    const SchemaObject* o = m.object_if();
    if (o == nullptr) continue;
    const std::size_t n = std::max(o->any_of.size(), o->one_of.size());
    if (n == 0) continue;
    if (product > kMaxAllOfDistributedAlternatives / n) return kMaxAllOfDistributedAlternatives + 1;
    product *= n;
  }
  return product;
}

base::Result<void> check_distribution_budget(const std::vector<SchemaNode>& members) {
  if (distributed_alternative_count(members) > kMaxAllOfDistributedAlternatives) {
    return base::CompilationError(std::string(kAllOfDistributionBudgetMessage));
  }
  return {};
}

base::Result<GrammarExpr> lower_members_choice(JsonSchemaLowering& state,
                                               const std::vector<SchemaNode>& members,
                                               bool allow_intersection) {
  std::vector<GrammarExpr> exprs;
  exprs.reserve(members.size());
  for (const SchemaNode& m : members) exprs.push_back(QUORVEL_TRY(state.lower_expr(m)));
  if (allow_intersection && !exprs.empty()) {
    bool lexical = true;
    for (const GrammarExpr& e : exprs) {
      if (!is_lexical_expression(e, state.rules)) {
        lexical = false;
        break;
      }
    }
    if (lexical) {
      GrammarExpr first = std::move(exprs.front());
      exprs.erase(exprs.begin());
      return intersect_all(std::move(first), std::move(exprs));
    }
  }
  return choice_expr(std::move(exprs));
}

}  // namespace

base::Result<std::optional<ObjectKeywords>> merge_all_of_objects_with_ref(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& members) {
  using Out = std::optional<ObjectKeywords>;
  std::optional<ObjectKeywords> acc;
  std::size_t refs = 0;
  for (const SchemaNode& m : members) {
    const ObjectKeywords* g = nullptr;
    if (const std::string* target = m.ref_target_if()) {
      if (++refs > 1) return Out();
      const SchemaNode* resolved = QUORVEL_TRY(state.resolve_ref(*target));
      g = plain_object_keywords(*resolved);
    } else {
      g = plain_object_keywords(m);
    }
    if (g == nullptr) return Out();
    acc = acc ? merge_object_keywords(*acc, *g) : *g;
  }
  if (refs != 1) return Out();
  return acc;
}

base::Result<std::optional<std::pair<ObjectKeywords, std::set<std::string>>>>
merge_all_of_with_required_alternatives(JsonSchemaLowering& state,
                                        const std::vector<SchemaNode>& members) {
  using Out = std::optional<std::pair<ObjectKeywords, std::set<std::string>>>;
  std::optional<std::set<std::string>> names;
  std::optional<ObjectKeywords> acc;
  for (const SchemaNode& m : members) {
    const SchemaObject* o = m.object_if();
    if (o != nullptr && !o->any_of.empty() && o->combinator_siblings().is_empty() &&
        o->one_of.empty() && o->all_of.empty() && !o->not_schema) {
      if (names) return Out();
      std::set<std::string> keys;
      for (const SchemaNode& branch : o->any_of) {
        std::optional<std::string> k = bare_single_required_key(branch);
        const SchemaObject* b = branch.object_if();
        if (!k || b == nullptr || b->not_schema || b->type || b->object->min_properties != 0 ||
            b->object->max_properties || !b->object->dependent_required.empty() ||
            b->object->property_names || !keys.insert(*k).second) {
          return Out();
        }
      }
      names = std::move(keys);
      continue;
    }
    // Follow the chain of references; a pointer met twice ends the walk.
    const SchemaNode* node = &m;
    std::set<std::string> seen;
    while (const std::string* target = node->ref_target_if()) {
      std::string pointer = QUORVEL_TRY(validate_local_ref(*target));
      if (!seen.insert(pointer).second) return Out();
      if (seen.size() > kMaxSchemaNesting) return Out();
      node = QUORVEL_TRY(state.resolve_ref(*target));
    }
    const ObjectKeywords* g = plain_object_keywords(*node);
    if (g == nullptr) return Out();
    acc = acc ? merge_object_keywords(*acc, *g) : *g;
  }
  if (!names || !acc || acc->properties.empty() || !acc->pattern_properties.empty()) return Out();
  for (const std::string& n : *names) {
    bool declared = false;
    for (const SchemaProperty& p : acc->properties) declared = declared || p.name == n;
    if (!declared) return Out();
  }
  return Out(std::pair(std::move(*acc), std::move(*names)));
}

base::Result<GrammarExpr> lower_all_of(JsonSchemaLowering& state, const SchemaObject& record) {
  // 1. Bare allOf: a literal list beside an anchored literal pattern.
  if (record.combinator_siblings().is_empty() && record.any_of.empty() && record.one_of.empty() &&
      !record.not_schema) {
    if (std::optional<SchemaNode> merged = merge_literal_pattern_pair(record.all_of)) {
      return state.lower_expr(*merged);
    }
  }
  // 2. A single reference whose siblings add nothing but type object.
  if (record.all_of.size() == 1 && record.all_of.front().is_ref() &&
      siblings_admit_ref_shortcut(record)) {
    const std::string& target = record.all_of.front().ref_target();
    base::Result<const SchemaNode*> resolved = state.resolve_ref(target);
    if (resolved.has_value()) {
      const SchemaObject* t = (*resolved)->object_if();
      if (t != nullptr && !t->const_value && !t->enum_values && t->any_of.empty() &&
          t->one_of.empty() && t->all_of.empty() && types_only_object(*t) && t->object) {
        return state.schema_ref(target);
      }
    }
  }
  // 3. Members.
  std::vector<SchemaNode> members = build_members(record);
  QUORVEL_TRY_VOID(check_member_budget(members));
  if (!drop_boolean_members(members)) return choice_expr({});
  // 4. Object type pair.
  if (members.size() == 2) {
    for (std::size_t side = 0; side < 2; ++side) {
      if (is_plain_object_type(members[side])) {
        if (std::optional<SchemaNode> typed = with_object_type(members[1 - side])) {
          return state.lower_expr(*typed);
        }
      }
    }
  }
  // 5. Type restriction.
  const std::optional<std::set<JsonType>> t5 = common_type_set(members);
  // 6. Object members.
  if (members.size() >= 2) {
    bool object_typed = false;
    for (const SchemaNode& m : members) {
      const SchemaObject* o = m.object_if();
      if (o != nullptr && o->type && types_only_object(*o)) object_typed = true;
    }
    if (object_typed) {
      std::vector<SchemaNode> rest;
      for (SchemaNode& m : members) {
        if (!is_plain_object_type(m)) rest.push_back(std::move(m));
      }
      members = std::move(rest);
      if (members.empty()) return symbol_expr("json_object");
      if (members.size() == 1) {
        SchemaNode& only = members.front();
        if (t5 && only.is_object()) {
          std::vector<SchemaNode> one;
          one.push_back(std::move(only));
          apply_type_restriction(one, *t5);
          return state.lower_expr(one.front());
        }
        return state.lower_expr(only);
      }
    }
  }
  // 7. Normalise.
  members = flatten_all_of_branches(std::move(members));
  QUORVEL_TRY_VOID(check_member_budget(members));
  if (!drop_boolean_members(members)) return choice_expr({});
  members = collapse_single_branch_combinators(members);
  // 8. Types.
  std::optional<std::vector<SchemaNode>> narrowed = narrow_all_of_types(std::move(members));
  if (!narrowed) return choice_expr({});
  members = drop_redundant_plain_strings(std::move(*narrowed));
  std::optional<std::set<JsonType>> t = common_type_set(members);
  if (!t) t = t5;
  if (t) {
    apply_type_restriction(members, *t);
    members = drop_redundant_plain_strings(std::move(members));
  }
  // 9. Nothing left.
  if (members.empty()) return symbol_expr("json_value");
  // 10. Merges, first that applies.
  if (std::optional<SchemaNode> n = QUORVEL_TRY(merge_all_of_finite_string_literals(members))) {
    return state.lower_expr(*n);
  }
  if (std::optional<SchemaNode> n = merge_all_of_string_like(members)) return state.lower_expr(*n);
  if (std::optional<SchemaNode> n = merge_all_of_number_like(members)) return state.lower_expr(*n);
  if (std::optional<SchemaNode> n = merge_all_of(members)) return state.lower_expr(*n);
  if (std::optional<SchemaNode> n = merge_all_of_array_like(members)) return state.lower_expr(*n);
  if (std::optional<ObjectKeywords> k = merge_object_keyword_groups(members)) {
    return lower_object_schema(state, *k, {}, {});
  }
  if (std::optional<ObjectKeywords> k = QUORVEL_TRY(merge_all_of_objects_with_ref(state, members))) {
    return lower_object_schema(state, *k, {}, {});
  }
  QUORVEL_TRY_VOID(check_distribution_budget(members));
  if (std::optional<DistributedChoice> d =
          QUORVEL_TRY(distribute_all_of_nested_object_choice(state, members))) {
    if (!d->from_one_of) {
      // Each alternative is a merged allOf; their choice is exactly the
      // distributed allOf.
      return lower_members_choice(state, d->alternatives, /*allow_intersection=*/false);
    }
  }
  if (auto k = QUORVEL_TRY(merge_all_of_with_required_alternatives(state, members))) {
    return lower_object_schema(state, k->first, k->second, {});
  }
  if (std::optional<DistributedChoice> d =
          QUORVEL_TRY(distribute_all_of_combinator(state, members))) {
    return lower_members_choice(state, d->alternatives, /*allow_intersection=*/false);
  }
  // A member that is a pure choice is distributed over the others:
  // A and (B or C) is (A and B) or (A and C), each lowered as an allOf.
  for (std::size_t i = 0; i < members.size(); ++i) {
    const SchemaObject* o = members[i].object_if();
    if (o == nullptr || !o->combinator_siblings().is_empty() || !o->all_of.empty() ||
        o->not_schema || (o->any_of.empty() == o->one_of.empty())) {
      continue;
    }
    const std::vector<SchemaNode>& choice = o->any_of.empty() ? o->one_of : o->any_of;
    std::vector<SchemaNode> alternatives = distribute_all_of_any_of(members, i, choice);
    return lower_members_choice(state, alternatives, /*allow_intersection=*/false);
  }
  return lower_members_choice(state, members, /*allow_intersection=*/true);
}

}  // namespace quorvel::json_schema
