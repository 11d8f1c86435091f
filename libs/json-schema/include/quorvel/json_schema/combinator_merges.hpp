// The building blocks of the allOf and oneOf lowerings: sibling nodes and
// allOf branch-list rewrites, and the merges that replace the branches of an
// allOf by one schema stating all their constraints.
//
// A grammar cannot intersect arbitrary languages, so an allOf is lowered by
// rewriting its branches into one schema where the branches allow it. Each
// merge below either returns the replacement node (lowered like any schema),
// a False node when the branches contradict each other (no value satisfies
// them), or declines with no result; the caller then tries its next form.
// None reports an error except merge_all_of_finite_string_literals, which
// passes on the error of compiling a string pattern.
//
//   std::vector<SchemaNode> members = flatten_all_of_branches(copy_of_all_of);
//   if (auto node = merge_all_of_string_like(members)) return state.lower_expr(*node);
//
// Nodes built here carry synthetic locations in angle brackets (exact texts
// below). Every walk over nested schemas is bounded by kMaxSchemaNesting: a
// merge that would look deeper declines.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/combinator_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

class JsonSchemaLowering;

// ---- Synthetic locations ---------------------------------------------------------

inline constexpr std::string_view kCombinatorSiblingsLocation = "<combinator-siblings>";
inline constexpr std::string_view kAllOfSiblingsLocation = "<allOf-siblings>";
inline constexpr std::string_view kMergedAllOfObjectLikeLocation = "<merged-allOf-object-like>";
inline constexpr std::string_view kClosedRequiredConflictLocation =
    "<merged-allOf-object-like:closed-required-conflict>";
inline constexpr std::string_view kMergePropertyPlaceholderLocation = "<merge-property-placeholder>";
inline constexpr std::string_view kFiniteStringLiteralsLocation =
    "<merged-allOf-finite-string-literals>";
inline constexpr std::string_view kFiniteStringLiteralsEmptyLocation =
    "<merged-allOf-finite-string-literals:empty>";
inline constexpr std::string_view kFiniteStringLiteralsSingletonLocation =
    "<merged-allOf-finite-string-literals:singleton>";
inline constexpr std::string_view kFiniteStringLiteralsEmptySingletonLocation =
    "<merged-allOf-finite-string-literals:empty-singleton>";
inline constexpr std::string_view kMergedStringLikeLocation = "<merged-allOf-string-like>";
inline constexpr std::string_view kMergedStringLikeEmptyLengthLocation =
    "<merged-allOf-string-like:empty-length>";
inline constexpr std::string_view kMergedArrayLikeLocation = "<merged-allOf-array-like>";
inline constexpr std::string_view kMergedNumberLikeLocation = "<merged-allOf-number-like>";
inline constexpr std::string_view kOneOfObjectVariantLocation =
    "<branch-internal-oneOf-object-variant>";

// ---- Siblings and branch-list rewrites ---------------------------------------------

// The keywords beside an object's combinators (its combinator_siblings copy)
// as a node at "<combinator-siblings>", or absent when that copy has no
// type, const, enum and no keyword group.
std::optional<SchemaNode> combinator_siblings_node(const SchemaObject& record);

// Replaces, in place, every Object branch whose only content is a non-empty
// allOf (no type, const, enum, keyword group, anyOf, oneOf or not) by its own
// allOf branches, recursively. A wrapper that also carries anyOf, oneOf or
// not stays whole, so none of its constraints is lost.
std::vector<SchemaNode> flatten_all_of_branches(std::vector<SchemaNode> branches);

// The intersection of the type lists of the Object branches that declare
// one (in JsonType codes), or absent when none does.
std::optional<std::set<JsonType>> common_type_set(const std::vector<SchemaNode>& branches);

// Drops the untyped single-group branches whose group's type family the
// common type set excludes; absent when that set is empty (the allOf accepts
// nothing). Without a common set the list comes back unchanged.
std::optional<std::vector<SchemaNode>> narrow_all_of_types(std::vector<SchemaNode> branches);

// Makes absent, in place, every keyword group that the record's type list
// excludes (number group kept for number or integer). No type list: no change.
void prune_groups_excluded_by_type(SchemaObject& record);

// When some branch constrains strings (a string group or a string entry in
// its type list) and is not an unconstrained string schema, removes every
// unconstrained string schema ({"type": "string"}) from the list.
std::vector<SchemaNode> drop_redundant_plain_strings(std::vector<SchemaNode> branches);

// Whether `expr` can be read by terminals alone, given the rules emitted so
// far (terminal rules only count; a rule reached again while it is being
// visited is not lexical).
bool is_lexical_expression(const grammar::GrammarExpr& expr,
                           const std::vector<grammar::NamedRule>& rules);

// ---- Object keyword merges -----------------------------------------------------------

// The keyword-by-keyword merge of two object groups (first's order first).
// Shared property names combine through merged_property_node unless one side
// is unconstrained or a bare object schema.
ObjectKeywords merge_object_keywords(const ObjectKeywords& first, const ObjectKeywords& second);

// A node at "<merged-allOf-property>" whose only keyword is allOf [first,
// second].
SchemaNode merged_property_node(SchemaNode first, SchemaNode second);

// `node` restricted by an optional extra schema (see the source).
SchemaNode intersect_with_optional_schema(SchemaNode node, std::optional<SchemaNode> extra);

// A copy of an object-capable node with type [object]; absent otherwise.
std::optional<SchemaNode> restrict_to_object_type(const SchemaNode& node);

// {"type": "object"} (or an empty type list) with no other constraint.
bool is_bare_object_schema(const SchemaNode& node);

// True for the True schema and for records whose four groups are present
// with default values, without value keywords, combinators and not, and
// whose type (if any) names every JSON type.
bool is_unconstrained_schema(const SchemaNode& node);

// The normalized object form of one allOf branch, or absent.
std::optional<SchemaNode> normalize_all_of_object_branch(const SchemaNode& branch);

// ---- String and array merges ---------------------------------------------------------

// The literal list of a record that allows only string literals (const or an
// enum of strings), or absent.
std::optional<std::vector<base::JsonValue>> finite_string_literals(const SchemaObject& record);

// One branch listing the allowed strings and the others adding string
// keywords: a plain enum of the surviving literals (or a False node), or
// absent. Errors: a string pattern that cannot be compiled.
base::Result<std::optional<SchemaNode>> merge_all_of_finite_string_literals(
    const std::vector<SchemaNode>& branches);

// merge_literal_pattern_pair of an Object node whose only keyword is allOf.
std::optional<SchemaNode> merge_wrapped_literal_pattern_pair(const SchemaNode& node);

// String-only branches folded into one string schema, or a False node for
// contradicting lengths, or absent.
std::optional<SchemaNode> merge_all_of_string_like(const std::vector<SchemaNode>& branches);

// Number-only branches (number keywords, a type naming number or integer)
// folded into one number schema: the tightest bounds (an equal bound is
// exclusive when any branch makes it so), one common multipleOf and format
// (different ones: absent), type [integer] when some branch admits integers
// only, else [number]. Like the string-like merge, values of other types that
// untyped branches would let through are not kept.
std::optional<SchemaNode> merge_all_of_number_like(const std::vector<SchemaNode>& branches);

// Array branches: the element schemas of exactly one shape branch with the
// item-count bounds of all, or absent.
std::optional<SchemaNode> merge_all_of_array_like(const std::vector<SchemaNode>& branches);

// ---- allOf lowering support -----------------------------------------------------------

// The most members an allOf may have once nested allOf lists are flattened
// and sibling keywords added; beyond it lower_all_of fails with
// kAllOfMemberBudgetMessage (a CompilationError).
inline constexpr std::size_t kMaxAllOfMembers = 4096;
inline constexpr std::string_view kAllOfMemberBudgetMessage =
    "allOf has more than 4096 members after flattening nested allOf";

// The record's keywords other than anyOf, oneOf, allOf and not as a node at
// "<allOf-siblings>", or absent when there are none.
std::optional<SchemaNode> all_of_siblings_node(const SchemaObject& record);

// An Object node that is exactly a type list naming only object.
bool is_plain_object_type(const SchemaNode& node);

// A copy of `node` with its type list set to [object], when the node can
// describe an object (see restrict_to_object_type); absent otherwise.
std::optional<SchemaNode> with_object_type(const SchemaNode& node);

// The most alternatives one allOf distribution may produce (the product of
// the sizes of the members' choices); beyond it lower_all_of fails with
// kAllOfDistributionBudgetMessage (a CompilationError) instead of growing
// the grammar exponentially.
inline constexpr std::size_t kMaxAllOfDistributedAlternatives = 1024;
inline constexpr std::string_view kAllOfDistributionBudgetMessage =
    "allOf distribution over anyOf/oneOf would produce more than 1024 alternatives";

// A branch combined with the sibling node of its combinator: the branch
// itself without siblings; with_object_type(branch) when the siblings are a
// plain object type and that gives a node; otherwise a node at
// "<merged-allOf-property>" with allOf [siblings, branch].
SchemaNode combine_branch_with_siblings(const SchemaNode& branch,
                                        const std::optional<SchemaNode>& siblings);

// Object members and exactly one $ref member (resolved; the target must be
// an object node with object keywords and nothing else) merged into one
// object group; absent when the members are not all of that form or no or
// several references occur. Errors: reference resolution.
base::Result<std::optional<ObjectKeywords>> merge_all_of_objects_with_ref(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& members);

// One member {"anyOf": [{"required": [k1]}, {"required": [k2]}, ...]} (distinct
// keys, nothing else) and object members (possibly behind $ref chains)
// merged: (merged group, {k1, k2, ...}) when every key is a declared
// property of the merged group; absent otherwise. Errors: reference
// resolution ("unsupported or unresolved local $ref ...", invalid pointers).
base::Result<std::optional<std::pair<ObjectKeywords, std::set<std::string>>>>
merge_all_of_with_required_alternatives(JsonSchemaLowering& state,
                                        const std::vector<SchemaNode>& members);

// ---- oneOf support ------------------------------------------------------------------------

// The value kind of an inline oneOf branch (see one_of_branch_kind).
enum class PrimitiveKind : std::uint8_t {
  kBoolean,
  kString,
  kNumber,
  kInteger,
  kArray,
  kObject,
  kNull,
  kNotApplicable,
};

// The kind of a branch typed exactly boolean, string, number or integer (or
// pinned by its const), or whose type list names only object, only array or
// only null; kNotApplicable otherwise.
PrimitiveKind one_of_branch_kind(const SchemaNode& node);

// Whether `node` accepts no value of `kind` (boolean, string, number or
// integer). References are followed; a reference already being followed
// answers false. Errors: reference resolution.
base::Result<bool> schema_excludes_kind(JsonSchemaLowering& state, const SchemaNode& node,
                                        PrimitiveKind kind);

// oneOf object branches (after following $refs; allOf-only branches merged
// by merge_object_keyword_groups) of one simple shape that differ in exactly
// one property (a required tag of distinct string constants, or a nested
// object differing the same way): the merged group. Absent otherwise.
// Errors: reference resolution.
base::Result<std::optional<ObjectKeywords>> merge_one_of_object_variants(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches);

// allOf-only branches replaced by merge_all_of, then
// merge_discriminated_objects, then merge_one_of_object_variants.
base::Result<std::optional<ObjectKeywords>> merge_one_of_all_of_variants(
    JsonSchemaLowering& state, const std::vector<SchemaNode>& branches);

// Error texts of the oneOf lowering (after "<location>: ").
inline constexpr std::string_view kOneOfRefDisjointMessage =
    "oneOf primitive/ref support requires $ref targets to be disjoint from primitive inline branches";
inline constexpr std::string_view kOneOfPairwiseDisjointMessage =
    "oneOf primitive/ref support requires primitive inline branches to be pairwise disjoint";

}  // namespace quorvel::json_schema
