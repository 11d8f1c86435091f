// Preflight limits: checks on the raw schema value, before anything is
// loaded, that refuse schemas too large to lower in reasonable time and (in
// the compatibility mode) patternProperties maps whose patterns overlap.
// They only answer; the schema is never changed. Failures are GrammarParse
// errors whose messages carry no location.
//
// Switches, read at every call (so a change applies to the next import):
//   QUORVEL_JSON_SCHEMA_ALLOW_LARGE  trimmed, any case; unset, not UTF-8,
//       "", "0", "no", "off", "false" mean no bypass; anything else skips
//       the size check without counting.
//   QUORVEL_JSON_SCHEMA_MAX_NODES    the node limit, 100000 when unset, not
//       UTF-8 or blank; otherwise, trimmed, an optional "+" and digits giving
//       a value from 1 to 2^64 - 1. Any other value fails the preflight with
//       "QUORVEL_JSON_SCHEMA_MAX_NODES must be a positive integer node limit,
//       got " and the value as set, quoted.
#pragma once

#include <cstdint>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/json_value.hpp"

namespace quorvel::json_schema {

// The default node limit.
inline constexpr std::uint64_t kDefaultMaxSchemaNodes = 100000;

// Counts the schema (schema_statistics.hpp) and refuses more nodes than the
// limit with "schema too large: nodes=N limit=L objects=O arrays=A refs=R
// definitions=D anyOf_branches=X oneOf_branches=Y allOf_branches=Z. Set
// QUORVEL_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise
// QUORVEL_JSON_SCHEMA_MAX_NODES."
[[nodiscard]] base::Result<void> preflight_json_schema(const base::JsonValue& schema);

// Whether some object anywhere has a "patternProperties" object holding both
// an "additionalProperties" and a "type" member (a schema written in the
// place of a pattern map).
bool check_pattern_properties_with_additional(const base::JsonValue& schema);

// Every "patternProperties" object with two or more members, in walk order
// (an object's own map before its member values, members in document order),
// must have pairwise disjoint patterns, each pair decided by the derivative
// engine within 10000 steps of fuel. The first failure ends the check:
//   the pattern compiler's message for a pattern that does not compile;
//   "can't determine if patternProperty regexes /A/ and /B/ are disjoint: "
//       + the engine's text when the intersection cannot be built;
//   "can't determine if patternProperty regexes /A/ and /B/ are disjoint"
//       when the fuel runs out;
//   "patternProperty regexes /A/ and /B/ are not disjoint" when some string
//       matches both (A before B in member order, printed as written).
[[nodiscard]] base::Result<void> check_pattern_properties_disjoint(const base::JsonValue& schema);

// The fuel of one pairwise disjointness test.
inline constexpr std::uint64_t kPatternDisjointFuel = 10000;

}  // namespace quorvel::json_schema
