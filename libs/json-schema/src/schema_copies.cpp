// List copies and the location rewrite of schema trees.
#include "quorvel/json_schema/schema_copies.hpp"

#include <algorithm>
#include <utility>

#include "quorvel/json_schema/json_schema_lowering.hpp"

namespace quorvel::json_schema {

namespace {

void rebase_one(std::string& location, std::string_view prefix) {
  if (location == prefix) {
    location = "#";
    return;
  }
  if (location.size() > prefix.size() && location.compare(0, prefix.size(), prefix) == 0 &&
      location[prefix.size()] == '/') {
    location.replace(0, prefix.size(), "#");
  }
}

}  // namespace

std::vector<SchemaNode> clone_schema_node_list(const std::vector<SchemaNode>& nodes) {
  std::vector<SchemaNode> out;
  out.reserve(nodes.size());
  for (const SchemaNode& n : nodes) out.push_back(n.clone());
  return out;
}

std::vector<SchemaProperty> clone_property_list(const std::vector<SchemaProperty>& properties) {
  std::vector<SchemaProperty> out;
  out.reserve(properties.size());
  for (const SchemaProperty& p : properties) out.push_back({p.name, p.schema.clone()});
  return out;
}

std::vector<std::string> clone_string_list(const std::vector<std::string>& strings) {
  return std::vector<std::string>(strings.begin(), strings.end());
}

std::vector<base::JsonValue> clone_json_value_list(const std::vector<base::JsonValue>& values) {
  return std::vector<base::JsonValue>(values.begin(), values.end());
}

std::vector<grammar::GrammarExpr> clone_expr_list(const std::vector<grammar::GrammarExpr>& exprs) {
  std::vector<grammar::GrammarExpr> out;
  out.reserve(exprs.size());
  for (const grammar::GrammarExpr& e : exprs) out.push_back(e.clone());
  return out;
}

std::vector<IntegerRangeAtom> clone_integer_range_atoms(const std::vector<IntegerRangeAtom>& atoms) {
  std::vector<IntegerRangeAtom> out;
  out.reserve(atoms.size());
  for (const IntegerRangeAtom& a : atoms) out.push_back(IntegerRangeAtom{a.lower, a.upper, a.name});
  return out;
}

void rebase_schema_locations(SchemaNode& node, std::string_view prefix) {
  // The prefix may be the location of `node` itself, which the rewrite
  // changes: keep a copy.
  const std::string fixed_prefix(prefix);
  std::vector<SchemaNode*> work{&node};
  while (!work.empty()) {
    SchemaNode* n = work.back();
    work.pop_back();
    rebase_one(n->location, fixed_prefix);
    if (SchemaObject* obj = n->mutable_object_if()) {
      // Pushed in reverse so that children are rewritten in visiting order.
      const std::size_t first = work.size();
      for_each_child_node(*obj, [&](SchemaNode& child) { work.push_back(&child); });
      std::reverse(work.begin() + static_cast<std::ptrdiff_t>(first), work.end());
    }
  }
}

SchemaNode relative_schema_copy(const SchemaNode& node) {
  SchemaNode copy = node.clone();
  rebase_schema_locations(copy, node.location);
  return copy;
}

}  // namespace quorvel::json_schema
