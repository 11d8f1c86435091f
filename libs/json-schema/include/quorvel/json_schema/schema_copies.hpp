// Copies of schema values, and the rewrite of locations that makes a copied
// node self-contained.
//
// Every copy is deep: a copy and its source share nothing and either can be
// changed or released without touching the other. Schema values hold no
// caches, share counts or generated ids, so nothing is renumbered. The one
// payload copies share is the lexer DFA of a GrammarExpr Dfa leaf, which is
// reference-counted (GrammarExpr::clone).
//
// The deep copies of single values are members of the types themselves
// (schema_node.hpp): SchemaNode::clone (= the copy constructor),
// SchemaObject::clone, SchemaObject::combinator_siblings (the copy without
// anyOf, oneOf, allOf and not, at the top level only), ObjectKeywords::clone,
// ArrayKeywords::clone, StringKeywords::clone. This file adds the list copies
// and the relative copy:
//
//   SchemaNode rel = relative_schema_copy(node);   // rel.location == "#"
//
// rebase_schema_locations rewrites, with a prefix P, the location of a node
// and of every descendant: a location equal to P becomes "#"; a location
// that begins with P followed by "/" becomes "#" and the rest from that "/"
// on (P = "#/properties/a": "#/properties/a/items" -> "#/items"); every other
// location stays ("#/properties/ab", "<implicit-array-items>"). Reference
// texts of Ref nodes are not locations and never change.
//
// Copies and the rewrite walk the tree with explicit work lists; any depth is
// fine. Thread-safe: copies only read their source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

struct IntegerRangeAtom;  // json_schema_lowering.hpp

// Element-wise deep copies, in order.
std::vector<SchemaNode> clone_schema_node_list(const std::vector<SchemaNode>& nodes);
std::vector<SchemaProperty> clone_property_list(const std::vector<SchemaProperty>& properties);
std::vector<std::string> clone_string_list(const std::vector<std::string>& strings);
std::vector<base::JsonValue> clone_json_value_list(const std::vector<base::JsonValue>& values);
// Each element by GrammarExpr::clone (Dfa leaves share their automaton).
std::vector<grammar::GrammarExpr> clone_expr_list(const std::vector<grammar::GrammarExpr>& exprs);
// Per atom: both optional bounds unchanged and a copy of the name.
std::vector<IntegerRangeAtom> clone_integer_range_atoms(const std::vector<IntegerRangeAtom>& atoms);

// Rewrites the locations of `node` and its descendants relative to `prefix`
// (see above). Descendants are visited in the order any_of, one_of, all_of,
// not, properties, patternProperties, propertyNames, additionalProperties,
// items, prefixItems.
void rebase_schema_locations(SchemaNode& node, std::string_view prefix);

// SchemaNode::clone of `node`, then rebase_schema_locations of the copy with
// `node.location` as the prefix: the copy stands at "#" and its descendants'
// locations are relative to it. The source keeps its locations.
SchemaNode relative_schema_copy(const SchemaNode& node);

}  // namespace quorvel::json_schema
