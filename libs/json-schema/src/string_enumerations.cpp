#include "quorvel/json_schema/string_enumerations.hpp"

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/json_writer.hpp"
#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/string_formats.hpp"

namespace quorvel::json_schema {

base::Result<std::optional<std::vector<std::string>>> large_string_enum_literals(
    JsonSchemaLowering& /*state*/, const SchemaObject& obj,
    const std::vector<base::JsonValue>& values) {
  using Out = std::optional<std::vector<std::string>>;
  const bool plain_type = !obj.type.has_value() ||
                          (obj.type->size() == 1 && obj.type->front() == JsonType::kString);
  if (obj.const_value.has_value() || !obj.any_of.empty() || !obj.one_of.empty() ||
      !obj.all_of.empty() || obj.object.has_value() || obj.array.has_value() ||
      obj.number.has_value() || !plain_type ||
      (obj.string.has_value() && obj.string->pattern.has_value())) {
    return Out();
  }
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (const base::JsonValue& v : values) {
    const std::string* s = v.as_string();
    if (s == nullptr) return Out();
    if (obj.string.has_value() && !QUORVEL_TRY(string_literal_matches_schema(v, *obj.string))) {
      continue;
    }
    std::string text = base::json_string_literal(*s);
    total += text.size();
    texts.push_back(std::move(text));
  }
  if (texts.size() >= 64 || total >= 1024) return Out(std::move(texts));
  return Out();
}

std::optional<grammar::GrammarExpr> quote_factored_string_choice(
    const std::vector<base::JsonValue>& values) {
  if (values.size() < 2) return std::nullopt;
  std::vector<grammar::GrammarExpr> literals;
  literals.reserve(values.size());
  for (const base::JsonValue& v : values) {
    const std::string* s = v.as_string();
    if (s == nullptr) return std::nullopt;
    std::string text = base::json_string_literal(*s);
    if (text.size() < 2 || text.front() != '"') return std::nullopt;
    literals.push_back(grammar::GrammarExpr::literal(text.substr(1)));
  }
  std::vector<grammar::GrammarExpr> items;
  items.push_back(grammar::GrammarExpr::literal("\""));
  items.push_back(choice_expr(std::move(literals)));
  return grammar::GrammarExpr::sequence(std::move(items));
}

bool is_pure_any_of(const SchemaObject& obj) {
  return !obj.any_of.empty() && !obj.type.has_value() && !obj.const_value.has_value() &&
         !obj.enum_values.has_value() && !obj.object.has_value() && !obj.array.has_value() &&
         !obj.string.has_value() && !obj.number.has_value() && obj.one_of.empty() &&
         obj.all_of.empty() && !obj.not_schema.has_value();
}

}  // namespace quorvel::json_schema
