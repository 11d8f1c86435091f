// The one nesting limit of JSON Schema trees.
//
// Schemas come from untrusted input, and every walk over a schema tree that
// recurses (the loader, the oneOf coercion, the size statistics, the
// structural memo key, the lowering) would otherwise let a deeply nested
// document exhaust the call stack. Each such walk counts the schema levels it
// has entered and asks check_schema_nesting before entering one more:
//
//   QUORVEL_TRY_VOID(check_schema_nesting(depth + 1));
//
// Levels are 1-based: the root schema is level 1, a subschema of the root is
// level 2, and so on. A tree of kMaxSchemaNesting levels is accepted; level
// kMaxSchemaNesting + 1 is refused with the GrammarParse error
// "schema nesting exceeds 256 levels".
//
// Walks that cannot fail (copies, equality, release) are written with
// explicit work lists instead and need no limit.
#pragma once

#include <cstdint>

#include "quorvel/base/core_error.hpp"

namespace quorvel::json_schema {

inline constexpr std::uint32_t kMaxSchemaNesting = 256;

// The exact message of the nesting error.
inline constexpr char kSchemaNestingMessage[] = "schema nesting exceeds 256 levels";

// Success when `depth` (the 1-based level about to be entered) is at most
// kMaxSchemaNesting; otherwise GrammarParse "schema nesting exceeds 256 levels".
inline base::Result<void> check_schema_nesting(std::uint32_t depth) {
  if (depth > kMaxSchemaNesting) [[unlikely]] {
    return base::GrammarParseError(kSchemaNestingMessage);
  }
  return {};
}

}  // namespace quorvel::json_schema
