// The lowering frames and the structural memo of lower_memoized.
//
// Every node lowering that has started and not finished has a frame: the
// structural memo key of the node (its relative copy, the provenance, the
// additionalProperties context and the active references), the key's hash
// and the number of $ref rules recorded when it started. Finished lowerings
// leave a memo candidate (key and expression) under the key's hash.
//
// A frame whose key equals a new key while no $ref rule was recorded since
// it started means the lowering would repeat itself forever; lower_memoized
// refuses it. A recursion through a $ref records a rule on its way
// (schema_ref enters it before lowering the target) and closes into grammar
// recursion instead.
#pragma once

#include <cstdint>

#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/json_schema/structural_memo_key.hpp"

namespace quorvel::json_schema {

struct LoweringFrame {
  StructuralMemoKey key;
  std::uint64_t hash = 0;
  // The number of entries of `ref_rules` when the frame was pushed.
  std::uint64_t ref_rule_count = 0;
};

struct StructuralMemoCandidate {
  StructuralMemoKey key;
  grammar::GrammarExpr expr;
};

}  // namespace quorvel::json_schema
