// The combinator lowerings (allOf, anyOf, oneOf) and the schema predicates
// and merges they share with the other lowerings.
//
// allOf asks that a value satisfy every branch, which a context-free grammar
// cannot intersect in general; the allOf lowering therefore first merges the
// branches into one schema (merge_all_of and friends). anyOf and oneOf become
// choices, with special forms for object branches.
//
// Every lowering returns the expression or an error (a GrammarParse error
// whose message reaches the import unchanged). Predicates and merges never
// fail for a schema that does not fit them: they answer no / absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// ---------------------------------------------------------------------------
// Entries.

// Lowers a record with a non-empty allOf (its sibling keywords included).
base::Result<grammar::GrammarExpr> lower_all_of(JsonSchemaLowering& state,
                                                const SchemaObject& keywords);

// Lowers a record with a non-empty anyOf; `location` is the node's, for
// messages.
base::Result<grammar::GrammarExpr> json_schema_anyof(JsonSchemaLowering& state,
                                                     std::string_view location,
                                                     const SchemaObject& keywords);

// Lowers a record with a non-empty oneOf.
base::Result<grammar::GrammarExpr> lower_one_of(JsonSchemaLowering& state,
                                                const SchemaObject& keywords);

// The open-object anyOf body of the first `count` alternatives: the
// expression, or absent when that form does not apply.
base::Result<std::optional<grammar::GrammarExpr>> json_schema_open_anyof(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& alternatives, std::size_t count);

// True when there are at least two branches, every branch is a
// pure_object_schema whose only object keyword is `properties`, and no
// property name is declared by every branch.
bool open_objects_relaxable(const std::vector<SchemaNode>& branches);

// ---------------------------------------------------------------------------
// Merges.

// The object-like merge of allOf branches into one node located at
// "<merged-allOf-object-like>" (or a False node for contradicting closed
// objects), or absent when the branches are not all object-like.
std::optional<SchemaNode> merge_all_of(const std::vector<SchemaNode>& branches);

// For exactly two allOf branches, one listing the only strings allowed and
// the other only adding string keywords: one node merging them; otherwise
// absent.
std::optional<SchemaNode> merge_literal_pattern_pair(const std::vector<SchemaNode>& branches);

// The lighter merge of the object keyword groups of `nodes` (at least one),
// or absent.
std::optional<ObjectKeywords> merge_object_keyword_groups(const std::vector<SchemaNode>& nodes);

// The object keywords of one object-like node, or absent.
std::optional<ObjectKeywords> fixed_object_keywords(const SchemaNode& node);

// ---------------------------------------------------------------------------
// Predicates (pure; borrowed results point into the node).

const SchemaObject* pure_object_schema(const SchemaNode& node);
const ObjectKeywords* object_like_keywords(const SchemaNode& node);
const ObjectKeywords* closed_object_keywords(const SchemaNode& node);
std::optional<std::string> single_required_key(const SchemaNode& node);
std::optional<std::string> bare_single_required_key(const SchemaNode& node);
const StringKeywords* pure_string_keywords(const SchemaObject& record);
bool is_unconstrained_string_schema(const SchemaNode& node);
std::optional<std::string> string_constant(const SchemaNode& node);
std::optional<std::string> pinned_string_constant(const SchemaNode& node);
// 1 boolean, 4 string, 5 number, 6 integer, 7 array, 8 object, 9 null, 255
// any other schema.
std::uint8_t schema_kind_code(const SchemaNode& node);
// boolean 1, integer 6, other number 5, string 4; null, array, object 255.
std::uint8_t const_value_kind(const base::JsonValue& value);
bool contains_ref(const SchemaNode& node);
// "ref:" + the validated pointer for a Ref node, "loc:" + location otherwise.
base::Result<std::string> schema_identity_key(const SchemaNode& node);
bool all_distinct(const std::vector<std::string>& strings);

}  // namespace quorvel::json_schema
