// The fixed-object slow path: the body of a JSON object whose properties are
// known by name, as one expression automaton.
//
// fixed_object_slow lowers a list of fixed properties (each a key-and-value
// member expression with a required flag), optionally followed by any number
// of additional members (the tail pair), into a rule named
// "json_closed_object_body_<n>" whose body is a grammar::ExprNFA over the
// key parts, the value parts and the item separator, and returns
//
//   "{" json_closed_object_body_<n> "}"
//
// Members appear in property order; an optional property may be skipped, a
// required one may not; the first member has no separator and every later
// one is preceded by JSON_ITEM_SEPARATOR; additional members come only after
// all fixed members.
//
// Two graph forms:
//   - ordered choice (closed, not large): states A(i) (nothing written yet)
//     and B(i) (something written) per position; from each state one path
//     per candidate property up to the next required one. O(m^2) paths for a
//     run of m optional properties; determinized and minimized.
//   - chained (tail pair present, or at least 64 optional properties with
//     the option skip_large_object_determinization, or an ordered choice
//     form above kMaxOrderedChoicePaths paths): epsilon moves skip optional
//     properties; a fixed number of states and paths per property.
//     Determinized unless large (the last two cases).
//
// Closed objects go through a per-run template cache (the state's
// `fixed_object_templates` slot): the key is the pattern of required flags
// and of label numbers of (key, value, separator) per property, so two
// closed objects of the same shape share one finished automaton and the
// second only swaps in its own expressions.
//
// Profiling: when the state carries FixedObjectStats the call adds its
// counters and times there; QUORVEL_PROFILE_FIXED_OBJECT_DETAIL set to
// exactly "1" (read on every call) also writes one detail line per call that
// took at least 0.5 ms:
//   [quorvel/profile][fixed_object_slow] properties=.. required=.. keys=[..]
//   symbols_ms=.. graph_ms=.. detmin_ms=.. total_ms=..
//
// Never fails for schema input; the Result is the error channel of the
// lowering operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"

namespace quorvel::json_schema {

// The object expression of `members` (read: name, first, required) with the
// optional tail pair (one additional member: key part and value part as a
// sequence). Pushes one rule with push_value_rule under
// fresh_name("json_closed_object_body").
base::Result<grammar::GrammarExpr> fixed_object_slow(JsonSchemaLowering& state,
                                                     std::span<const PropertyMember> members,
                                                     std::optional<grammar::GrammarExpr> tail);

// Number of optional properties from which the chained, non-determinized
// form is used when skip_large_object_determinization is on.
inline constexpr std::size_t kLargeObjectOptionalProperties = 64;

// Budget of member paths of the ordered choice form (quadratic in a run of
// optional properties); a closed object above it takes the chained form,
// undeterminized, whatever the option says.
inline constexpr std::uint64_t kMaxOrderedChoicePaths = std::uint64_t{1} << 20;

}  // namespace quorvel::json_schema
