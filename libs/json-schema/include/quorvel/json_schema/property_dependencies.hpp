// Property dependencies of a closed object (dependentRequired): "when a is
// present, b and c must be present too".
//
// Whether the object may end depends on which members were written, which a
// plain ordered body cannot express. lower_property_dependencies therefore
// builds the body automaton over subsets of present properties, layer by
// layer in property order: layer e holds the states A(e, s) (no member yet)
// and B(e, s) (some member written) for every subset s of the first e
// properties. The object may end only in subsets that contain every required
// property and, with each present property, everything it needs. The result
// is determinized and minimized into a rule "json_closed_object_body_<n>"
// and the object expression "{" that rule "}" is returned.
//
// The layers grow as 2^(n+1), so at most 12 fixed properties are accepted
// (about 16,400 layer states). A dependency key that names no fixed property,
// or an empty dependency list, is ignored; a dependency on a name that is not
// a fixed property makes the dependent property impossible.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"

namespace quorvel::json_schema {

inline constexpr std::size_t kMaxDependencyProperties = 12;

// The object expression of a closed object with `members` (read: name,
// first, required) and `dependencies` (dependentRequired). Errors:
//   "property dependencies support at most 12 fixed properties"
// for more than 12 members (nothing is pushed then).
base::Result<grammar::GrammarExpr> lower_property_dependencies(
    JsonSchemaLowering& state, std::span<const PropertyMember> members,
    const std::map<std::string, std::set<std::string>>& dependencies);

}  // namespace quorvel::json_schema
