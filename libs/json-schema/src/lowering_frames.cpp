// lower_memoized: the structural memo and the recursion guard around the
// lowering of one schema node.

#include <string>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lowering_frames.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;

base::Result<GrammarExpr> JsonSchemaLowering::lower_memoized(const SchemaNode& node) {
  StructuralMemoKey key = make_structural_memo_key(
      node, provenance, std::vector<std::string>(active_refs.begin(), active_refs.end()));
  std::uint64_t hash = 0;
  {
    base::Result<std::string> bytes = encode_structural_memo_key(key);
    if (!bytes.has_value()) {
      base::fatal("loaded JSON Schema AST must remain binary-serializable: " +
                  bytes.error().message());
    }
    hash = structural_memo_hash(*bytes);
  }

  if (structural_memo_enabled && !structural_memo.empty()) {
    if (auto it = structural_memo.find(hash); it != structural_memo.end()) {
      for (const StructuralMemoCandidate& candidate : it->second) {
        if (candidate.key == key) {
          ++memo_hits;
          return candidate.expr.clone();
        }
      }
    }
  }

  const std::uint64_t ref_count = ref_rules.size();
  for (const LoweringFrame& frame : frames) {
    if (frame.hash == hash && frame.ref_rule_count == ref_count &&
        frame.key == key) {
      return base::GrammarParseError(
          node.location +
          ": recursive schema constraint revisits an unresolved lowering state; this recursive "
          "constraint specialization is not supported");
    }
  }

  ++memo_misses;
  frames.push_back(LoweringFrame{std::move(key), hash, ref_count});
  base::Result<GrammarExpr> lowered = lower_memoized_kind(node);
  if (frames.empty()) base::fatal("active lowering frame must survive nested calls");
  LoweringFrame frame = std::move(frames.back());
  frames.pop_back();
  if (!lowered.has_value()) return lowered;
  if (structural_memo_enabled) {
    structural_memo[hash].push_back(StructuralMemoCandidate{std::move(frame.key), lowered->clone()});
  }
  return lowered;
}

base::Result<GrammarExpr> JsonSchemaLowering::lower_memoized_kind(const SchemaNode& node) {
  switch (node.tag()) {
    case SchemaKindTag::kTrue:
      return symbol_expr("json_value");
    case SchemaKindTag::kFalse:
      return choice_expr({});
    case SchemaKindTag::kRef:
      return schema_ref(node.ref_target());
    case SchemaKindTag::kObject:
      return lower_schema_object(node, node.object());
  }
  base::fatal("schema node kind out of range in lower_memoized");
}

}  // namespace quorvel::json_schema
