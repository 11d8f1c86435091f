// The fixed JSON terminal vocabulary that every lowering run starts with.
//
// The texts describe JSON in one layout: no whitespace, except exactly one
// space after each comma between items and after each colon between a key
// and its value. Every later step of the lowering refers to these rules by
// name.

#include <string>
#include <utility>
#include <vector>

#include "quorvel/json_schema/expr_builders.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/json_string_chars.hpp"
#include "quorvel/json_schema/lower_options.hpp"

namespace quorvel::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

namespace {

// A terminal pushed with the literal provenance, the state's own restored.
void push_literal_terminal(JsonSchemaLowering& state, std::string name, GrammarExpr expr) {
  const std::uint8_t saved = state.provenance;
  state.provenance = kProvenanceLiteral;
  state.push_rule(std::move(name), std::move(expr));
  state.provenance = saved;
}

// open, optional(first, (JSON_ITEM_SEPARATOR next)*), close.
GrammarExpr bracketed_list(std::string_view open, GrammarExpr first, GrammarExpr next,
                           std::string_view close) {
  GrammarExpr tail = GrammarExpr::repeat(sequence_pair(symbol_expr("JSON_ITEM_SEPARATOR"), std::move(next)),
                                         Quantifier::zero_or_more());
  GrammarExpr body = GrammarExpr::repeat(sequence_pair(std::move(first), std::move(tail)),
                                         Quantifier::optional());
  return sequence_triple(literal_expr(open), std::move(body), literal_expr(close));
}

}  // namespace

void JsonSchemaLowering::define_json_terminals() {
  const bool compat = json_schema_compat_flag();
  const bool split = json_schema_split_literal_terminals();

  push_fragment_terminal("JSON_STRING_CHAR",
                         GrammarExpr::regex(std::string(json_string_char_regex(compat))));
  if (split) push_literal_terminal(*this, "JSON_QUOTE", literal_expr("\""));
  push_rule("JSON_STRING", quoted_string_expr("JSON_STRING_CHAR"));
  if (compat) {
    push_fragment_terminal("JSON_KEY_STRING_CHAR",
                           GrammarExpr::regex(std::string(kJsonStringCharCanonicalRegex)));
    push_rule("JSON_KEY_STRING", quoted_string_expr("JSON_KEY_STRING_CHAR"));
    push_fragment_terminal("JSON_ADDITIONAL_KEY_STRING_CHAR",
                           GrammarExpr::regex(std::string(kJsonStringCharPartialEscapeRegex)));
    std::string additional_key = "\"(?:";
    additional_key.append(kJsonStringCharRegex);
    additional_key.append(")*\"");
    push_rule("JSON_ADDITIONAL_KEY_STRING", GrammarExpr::regex(std::move(additional_key)));
  }
  push_literal_terminal(*this, "JSON_ITEM_SEPARATOR", GrammarExpr::regex("(?:, )"));
  push_literal_terminal(*this, "JSON_KEY_SEPARATOR", GrammarExpr::regex("(?:: )"));
  if (split) push_literal_terminal(*this, "JSON_KEY_SUFFIX", literal_expr("\": "));
  push_rule("JSON_INTEGER", GrammarExpr::regex("-?(0|[1-9][0-9]*)"));
  push_rule("JSON_NUMBER", GrammarExpr::regex("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?"));
  {
    std::vector<GrammarExpr> bools;
    bools.reserve(2);
    bools.push_back(literal_expr("true"));
    bools.push_back(literal_expr("false"));
    push_literal_terminal(*this, "JSON_BOOL", choice_expr(std::move(bools)));
  }
  push_literal_terminal(*this, "JSON_NULL", literal_expr("null"));

  push_value_rule("json_array", bracketed_list("[", symbol_expr("json_value"),
                                               symbol_expr("json_value"), "]"));
  const std::string_view key = compat ? "JSON_KEY_STRING" : "JSON_STRING";
  GrammarExpr member =
      sequence_triple(symbol_expr(key), symbol_expr("JSON_KEY_SEPARATOR"), symbol_expr("json_value"));
  GrammarExpr member_copy = member;
  push_value_rule("json_object",
                  bracketed_list("{", std::move(member), std::move(member_copy), "}"));
  {
    static constexpr std::string_view kValueKinds[] = {"JSON_NULL",   "JSON_BOOL",  "JSON_NUMBER",
                                                       "JSON_STRING", "json_array", "json_object"};
    std::vector<GrammarExpr> kinds;
    kinds.reserve(6);
    for (std::string_view k : kValueKinds) kinds.push_back(symbol_expr(k));
    push_value_rule("json_value", choice_expr(std::move(kinds)));
  }
}

}  // namespace quorvel::json_schema
