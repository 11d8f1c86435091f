// anyOf object branch support. The cursor operations are linear scans over
// short property lists; schema_reaches_ref walks the schema graph with an
// explicit stack in the documented visiting order, so deep schemas do not
// reach the call stack and the first answer found is the one the ordered
// recursive reading would give.
#include "quorvel/json_schema/anyof_branch_support.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/object_member_paths.hpp"
#include "quorvel/json_schema/schema_rewrites.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;

bool is_json_value_symbol(const std::optional<GrammarExpr>& e) {
  if (!e.has_value()) return false;
  const auto* r = e->as<GrammarExpr::Ref>();
  return r != nullptr && r->name == "json_value";
}

}  // namespace

bool properties_agree(const AnyOfBranchProperty& a, const AnyOfBranchProperty& b) {
  if (a.identity_key.has_value() && b.identity_key.has_value()) {
    return *a.identity_key == *b.identity_key;
  }
  return schemas_equal(a.node, b.node);
}

std::vector<std::string> optional_keys_until_required(std::span<const AnyOfBranchProperty> properties,
                                                      std::size_t position) {
  if (position > properties.size()) base::fatal("property cursor position past the branch end");
  std::vector<std::string> out;
  for (std::size_t i = position; i < properties.size(); ++i) {
    out.push_back(properties[i].name);
    if (properties[i].required) break;
  }
  return out;
}

bool no_required_from(std::span<const AnyOfBranchProperty> properties, std::size_t position) {
  if (position > properties.size()) base::fatal("property cursor position past the branch end");
  for (std::size_t i = position; i < properties.size(); ++i) {
    if (properties[i].required) return false;
  }
  return true;
}

std::optional<std::pair<GrammarExpr, std::vector<PropertyCursor>>> advance_property_cursors(
    std::span<const std::vector<AnyOfBranchProperty>> branches,
    std::span<const PropertyCursor> cursors, std::string_view key) {
  const AnyOfBranchProperty* first = nullptr;
  std::vector<PropertyCursor> moved;
  moved.reserve(cursors.size());
  for (const PropertyCursor& c : cursors) {
    if (c.branch >= branches.size()) base::fatal("property cursor branch index out of range");
    const std::vector<AnyOfBranchProperty>& props = branches[c.branch];
    if (c.position > props.size()) base::fatal("property cursor position past the branch end");
    std::size_t p = c.position;
    while (p < props.size() && props[p].name != key) {
      if (props[p].required) return std::nullopt;
      ++p;
    }
    if (p == props.size()) return std::nullopt;
    if (first == nullptr) {
      first = &props[p];
    } else if (!properties_agree(*first, props[p])) {
      return std::nullopt;
    }
    moved.push_back(PropertyCursor{c.branch, static_cast<std::uint16_t>(p + 1)});
  }
  if (moved.size() < 2) return std::nullopt;
  return std::make_pair(first->value, std::move(moved));
}

bool has_common_property(std::span<const std::vector<AnyOfBranchProperty>> branches) {
  if (branches.empty() || branches.front().empty()) return false;
  if (branches.size() == 1) return true;
  for (const AnyOfBranchProperty& candidate : branches.front()) {
    bool everywhere = true;
    for (std::size_t b = 1; b < branches.size() && everywhere; ++b) {
      bool found = false;
      for (const AnyOfBranchProperty& p : branches[b]) {
        if (p.name == candidate.name && properties_agree(candidate, p)) {
          found = true;
          break;
        }
      }
      everywhere = found;
    }
    if (everywhere) return true;
  }
  return false;
}

grammar::ExprNFA::StateId intern_cursor_state(CursorStateTable& table, grammar::ExprNFA& nfa,
                                              std::deque<CursorSetKey>& queue, CursorSetKey key) {
  if (const auto it = table.find(key); it != table.end()) return it->second;
  const grammar::ExprNFA::StateId s = nfa.add_state();
  table.emplace(key, s);
  queue.push_back(std::move(key));
  return s;
}

std::optional<std::size_t> open_anyof_partner_branch(std::span<const AnyOfObjectBranch> branches,
                                                     std::size_t index) {
  if (index >= branches.size()) return std::nullopt;
  const AnyOfObjectBranch& self = branches[index];
  if (!self.pattern_members.empty() || !self.pattern_texts.empty() ||
      !is_json_value_symbol(self.additional_value)) {
    return std::nullopt;
  }
  for (const AnyOfBranchProperty& p : self.properties) {
    if (p.required) return std::nullopt;
  }
  std::optional<std::size_t> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i == index) continue;
    const AnyOfObjectBranch& b = branches[i];
    if (!b.pattern_members.empty() || !b.pattern_texts.empty() ||
        !is_json_value_symbol(b.additional_value)) {
      continue;
    }
    bool any_required = false;
    bool all_outside = true;
    for (const AnyOfBranchProperty& p : b.properties) {
      if (!p.required) continue;
      any_required = true;
      if (!json_value_outside_string(p.value).has_value()) all_outside = false;
    }
    if (any_required && all_outside) {
      found = i;
      ++count;
    }
  }
  return count == 1 ? found : std::nullopt;
}

base::Result<bool> schema_reaches_ref(JsonSchemaLowering& state, const SchemaNode& node,
                                      std::string_view pointer, std::set<std::string>& visited) {
  std::vector<const SchemaNode*> stack{&node};
  while (!stack.empty()) {
    const SchemaNode* n = stack.back();
    stack.pop_back();
    if (const std::string* target = n->ref_target_if()) {
      const std::string q = QUORVEL_TRY(validate_local_ref(*target));
      if (q == pointer) return true;
      if (!visited.insert(q).second) continue;
      const SchemaNode* resolved = QUORVEL_TRY(state.resolve_ref(*target));
      stack.push_back(resolved);
      continue;
    }
    const SchemaObject* o = n->object_if();
    if (o == nullptr) continue;
    // Visiting order: properties, patternProperties, a schema
    // additionalProperties, items, prefixItems, anyOf, oneOf, allOf, not.
    std::vector<const SchemaNode*> children;
    if (o->object) {
      for (const SchemaProperty& p : o->object->properties) children.push_back(&p.schema);
      for (const SchemaProperty& p : o->object->pattern_properties) children.push_back(&p.schema);
      if (const SchemaNode* ap = o->object->additional_properties.schema_if()) children.push_back(ap);
    }
    if (o->array) {
      children.push_back(&*o->array->items);
      for (const SchemaNode& item : o->array->prefix_items) children.push_back(&item);
    }
    for (const SchemaNode& b : o->any_of) children.push_back(&b);
    for (const SchemaNode& b : o->one_of) children.push_back(&b);
    for (const SchemaNode& b : o->all_of) children.push_back(&b);
    if (o->not_schema) children.push_back(&*o->not_schema);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return false;
}

base::Result<bool> anyof_has_recursive_ref(JsonSchemaLowering& state,
                                           std::span<const SchemaNode> alternatives) {
  std::set<std::string> seen;
  for (const SchemaNode& alt : alternatives) {
    const std::string* target = alt.ref_target_if();
    if (target == nullptr) continue;
    const std::string pointer = QUORVEL_TRY(validate_local_ref(*target));
    if (!seen.insert(pointer).second) continue;
    const SchemaNode* resolved = QUORVEL_TRY(state.resolve_ref(*target));
    std::set<std::string> visited;
    const bool reaches = QUORVEL_TRY(schema_reaches_ref(state, *resolved, pointer, visited));
    if (reaches) return true;
  }
  return false;
}

std::vector<SchemaNode> merge_all_of_only_branches(std::span<const SchemaNode> branches) {
  std::vector<SchemaNode> out;
  out.reserve(branches.size());
  for (const SchemaNode& branch : branches) {
    const SchemaObject* o = branch.object_if();
    if (o != nullptr && !o->all_of.empty() && !o->type && !o->const_value && !o->enum_values &&
        !o->object && !o->array && !o->string && !o->number) {
      std::optional<SchemaNode> merged = merge_all_of(o->all_of);
      if (merged.has_value()) {
        out.push_back(std::move(*merged));
        continue;
      }
    }
    out.push_back(branch);
  }
  return out;
}

base::Result<IsolatedPayload> lower_isolated_payload(const JsonSchemaLowering& parent,
                                                     std::uint64_t namespace_index,
                                                     std::span<const SchemaNode* const> items) {
  constexpr std::uint64_t kBase = 1000000000;
  constexpr std::uint64_t kStride = 1000000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (namespace_index > kMax / kStride || kStride * namespace_index > kMax - kBase) {
    base::fatal("isolated JSON Schema payload namespace overflow");
  }
  JsonSchemaLowering child = parent.new_isolated(kBase + kStride * namespace_index);
  IsolatedPayload out;
  out.values.reserve(items.size());
  for (const SchemaNode* node : items) {
    GrammarExpr value = QUORVEL_TRY(child.lower_expr(*node));
    out.values.push_back(QUORVEL_TRY(child.lower_value_choice(std::move(value))));
  }
  out.rules = std::move(child.rules);
  out.provenance = std::move(child.name_provenance);
  out.pattern_keys = std::move(child.pattern_terminal_keys);
  return out;
}

}  // namespace quorvel::json_schema
