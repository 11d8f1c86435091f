// anyOf object branch support: the summaries of object alternatives, the
// cursor operations that walk their ordered property lists in step, and the
// reference and payload helpers of the anyOf object lowerings.
//
// When an anyOf of object schemas is lowered into one object body, each
// alternative is summarised as an AnyOfObjectBranch (its properties in
// order, pattern members, additional member). The merged body automaton reads
// one key at a time and tracks, per alternative still possible, a cursor
// (branch index, position in that branch's property list); its states are
// sets of cursors (CursorSetKey), interned in first-in-first-out order.
//
//   advance_property_cursors   move every cursor past one key, when all
//                              branches agree on that property's schema
//   optional_keys_until_required / no_required_from
//                              what a branch still admits or demands
//   open_anyof_partner_branch  the one branch an all-optional open branch
//                              can be folded into
//   anyof_has_recursive_ref    whether a $ref alternative leads back to itself
//   schema_reaches_ref         whether a schema leads back to a $ref pointer
//   lower_isolated_payload     lowering of one chunk of payload schemas in a
//                              child lowering with its own name namespace
//   merge_all_of_only_branches bare allOf branches merged into one node
//
// Positions and branch indices are u16: the callers never build more than
// 65535 branches or properties per branch into one automaton. Index checks
// on cursors are internal invariants (fatal errors).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/expr_nfa.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// One property of an anyOf object branch.
struct AnyOfBranchProperty {
  std::string name;
  // The value schema (possibly combined with matching patternProperties).
  SchemaNode node;
  // property_identity_key(node).
  std::optional<std::string> identity_key;
  // The lowered value.
  grammar::GrammarExpr value;
  // The name is in the object's required set.
  bool required = false;
};

// The summary of one object alternative of an anyOf.
struct AnyOfObjectBranch {
  // Properties in keyword order, then the materialised required names.
  std::vector<AnyOfBranchProperty> properties;
  // One (pattern key colon, value) sequence per patternProperties entry.
  std::vector<grammar::GrammarExpr> pattern_members;
  // The patternProperties pattern texts, in keyword order.
  std::vector<std::string> pattern_texts;
  // json_value for an absent additionalProperties, none for false, the value
  // expression of its schema otherwise.
  std::optional<grammar::GrammarExpr> additional_value;
  // The property names (materialised ones included).
  std::set<std::string> declared_names;
  // The alternative does not restrict the JSON type to object.
  bool implicit_type = false;
};

// A position in the property list of one branch.
struct PropertyCursor {
  std::uint16_t branch = 0;
  std::uint16_t position = 0;
  friend auto operator<=>(const PropertyCursor&, const PropertyCursor&) = default;
};

// The identity of a state of the merged object automaton.
struct CursorSetKey {
  std::vector<PropertyCursor> cursors;
  std::uint8_t flag = 0;
  friend auto operator<=>(const CursorSetKey&, const CursorSetKey&) = default;
};

// Key -> automaton state of the merged object automaton.
using CursorStateTable = std::map<CursorSetKey, grammar::ExprNFA::StateId>;

// Two properties agree when both identity keys are present and equal, or,
// with a key absent, when their nodes are schemas_equal.
bool properties_agree(const AnyOfBranchProperty& a, const AnyOfBranchProperty& b);

// The names from `position` on, up to and including the first required one
// (to the end when none is). REQUIRES: position <= properties.size().
std::vector<std::string> optional_keys_until_required(std::span<const AnyOfBranchProperty> properties,
                                                      std::size_t position);

// True when no property at or after `position` is required.
// REQUIRES: position <= properties.size().
bool no_required_from(std::span<const AnyOfBranchProperty> properties, std::size_t position);

// Moves every cursor past `key` (skipping only optional properties); all
// properties found must agree with the first cursor's. Present only when
// every cursor found the key and there are at least two cursors: the first
// property's value and the moved cursors in input order.
std::optional<std::pair<grammar::GrammarExpr, std::vector<PropertyCursor>>> advance_property_cursors(
    std::span<const std::vector<AnyOfBranchProperty>> branches,
    std::span<const PropertyCursor> cursors, std::string_view key);

// False with no branches or an empty first branch; true with one branch;
// otherwise true when some property of the first branch occurs by name in
// every other branch and agrees with each occurrence.
bool has_common_property(std::span<const std::vector<AnyOfBranchProperty>> branches);

// The state recorded for `key`, or a new state of `nfa` recorded for it and
// appended to `queue`.
grammar::ExprNFA::StateId intern_cursor_state(CursorStateTable& table, grammar::ExprNFA& nfa,
                                              std::deque<CursorSetKey>& queue, CursorSetKey key);

// The index of the only branch that branch `index` can be paired with (see
// the object lowering of open anyOf branches), or none.
std::optional<std::size_t> open_anyof_partner_branch(std::span<const AnyOfObjectBranch> branches,
                                                     std::size_t index);

// Whether a schema leads back to the pointer `pointer` through its nested
// schemas and $refs (propertyNames and dependencies are not visited).
// `visited` collects the normalised pointers already followed. Errors of
// pointer normalisation and resolution are returned.
base::Result<bool> schema_reaches_ref(JsonSchemaLowering& state, const SchemaNode& node,
                                      std::string_view pointer, std::set<std::string>& visited);

// Whether some $ref alternative leads back to its own pointer.
base::Result<bool> anyof_has_recursive_ref(JsonSchemaLowering& state,
                                           std::span<const SchemaNode> alternatives);

// A branch that is an object with a non-empty allOf and no type, const, enum
// or keyword group is replaced by merge_all_of of its allOf when that gives
// a node; others stay.
std::vector<SchemaNode> merge_all_of_only_branches(std::span<const SchemaNode> branches);

// The result of lowering one chunk of payload schemas in a child lowering.
struct IsolatedPayload {
  std::vector<grammar::GrammarExpr> values;  // one value expression per item, in order
  std::vector<grammar::NamedRule> rules;      // the child's emitted rules
  std::map<std::string, std::uint8_t> provenance;
  std::map<std::string, StringKeywords> pattern_keys;
};

// Lowers `items` (lower_expr then lower_value_choice each) in a child of
// `parent` whose fresh names start at 1000000000 + 1000000 * namespace_index,
// so that chunks never collide with each other or with the parent's names
// below one billion. The first error is returned. Fatal "isolated JSON
// Schema payload namespace overflow" when the first number does not fit u64.
// May run on any thread (the child is private to the call).
base::Result<IsolatedPayload> lower_isolated_payload(const JsonSchemaLowering& parent,
                                                     std::uint64_t namespace_index,
                                                     std::span<const SchemaNode* const> items);

}  // namespace quorvel::json_schema
