// anyOf subsumption: dropping the object branches another branch covers.
//
// A branch is removed when another branch accepts every object it accepts;
// among branches that cover each other the first in list order stays. All
// decisions are taken against the full input list, so removals never
// cascade. Coverage is shown from the keywords only and answers false for
// anything not understood; non-object branches are never removed and never
// remove another.
//
//   std::vector<SchemaNode> kept = QUORVEL_TRY(json_schema_anyof_subsumption(state, branches));
//
// Errors: $ref normalisation and resolution (the first stops the pass).
// Profile: QUORVEL_PROFILE_COMPILE, or QUORVEL_PROFILE_COMPILE_SUMMARY with
// at least 32 branches: the json_schema_anyof_subsumption line.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

// Pairs of node keys ("ref:" + normalised pointer, or "loc:" + location)
// under comparison; a revisited pair answers true.
using CoverGuard = std::set<std::pair<std::string, std::string>>;

// The kept branches in input order (standard keep rule).
base::Result<std::vector<SchemaNode>> json_schema_anyof_subsumption(JsonSchemaLowering& state,
                                                                    const std::vector<SchemaNode>& branches);

// The keep rule used with the compatibility option: only open,
// properties-only branches (no required, dependentRequired, min/max
// properties, patternProperties, propertyNames; additionalProperties absent
// or true) can be removed.
base::Result<std::vector<SchemaNode>> json_schema_anyof_compat_keep(JsonSchemaLowering& state,
                                                                    const std::vector<SchemaNode>& branches);

// The object keywords of the node reached through $refs when it is an
// object node with object keywords and nothing else (type absent or only
// object); nullopt otherwise or on a reference cycle.
base::Result<std::optional<ObjectKeywords>> resolve_object_keywords(JsonSchemaLowering& state,
                                                                    const SchemaNode& node);

// Whether every object accepted under `b` is accepted under `a`: A open
// (additionalProperties absent or true, no patternProperties), without
// dependentRequired or propertyNames, A's required names among B's, B's
// property count bounds within A's, and every property of A declared by B
// with a schema A's covers.
base::Result<bool> object_keywords_cover(JsonSchemaLowering& state, const ObjectKeywords& a,
                                         const ObjectKeywords& b, CoverGuard& guard);

// Whether every value accepted by `q` is accepted by `p`.
base::Result<bool> schema_covers(JsonSchemaLowering& state, const SchemaNode& p, const SchemaNode& q,
                                 CoverGuard& guard);

}  // namespace quorvel::json_schema
