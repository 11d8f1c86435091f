// Local "$ref" lowering: which reference texts are accepted, how their
// targets are found, and how each distinct reference becomes exactly one rule
// (entered before its target is lowered, so recursive schemas close into
// recursive grammar rules).

#include <string>
#include <utility>

#include "quorvel/json_schema/json_schema_lowering.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;

base::Result<std::string> validate_local_ref(std::string_view reference) {
  if (reference.starts_with('#')) return std::string(reference);
  if (reference.find("://") != std::string_view::npos && reference.ends_with('#')) {
    return std::string(reference);
  }
  std::string message = "only local JSON pointer $ref values are supported, got ";
  message.append(reference);
  return base::GrammarParseError(std::move(message));
}

base::Result<const SchemaNode*> JsonSchemaLowering::resolve_local_ref(
    std::string_view reference) const {
  const std::string key = QUORVEL_TRY(validate_local_ref(reference));
  if (auto it = ref_targets.find(key); it != ref_targets.end()) return it->second;
  std::string message = "unsupported or unresolved local $ref ";
  message.append(reference);
  return base::GrammarParseError(std::move(message));
}

base::Result<GrammarExpr> JsonSchemaLowering::schema_ref(std::string_view reference) {
  std::string key = QUORVEL_TRY(validate_local_ref(reference));
  if (auto it = ref_rules.find(key); it != ref_rules.end()) return symbol_expr(it->second);
  auto target = ref_targets.find(key);
  if (target == ref_targets.end()) {
    std::string message = "unsupported or unresolved local $ref ";
    message.append(reference);
    return base::GrammarParseError(std::move(message));
  }
  const SchemaNode* node = target->second;
  std::string name = fresh_name("schema_ref");
  ref_rules.emplace(std::move(key), name);
  GrammarExpr body = QUORVEL_TRY(lower_expr(*node));
  push_value_rule(name, std::move(body));
  return symbol_expr(name);
}

}  // namespace quorvel::json_schema
