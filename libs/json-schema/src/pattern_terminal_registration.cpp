// Pattern terminal registration: a pattern terminal is pushed with the
// pattern provenance and remembered with the string keywords that produced
// it, so that the finish can group pattern terminals into families.

#include <string>
#include <utility>

#include "quorvel/json_schema/any_char_class.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"

namespace quorvel::json_schema {

void push_string_rule(JsonSchemaLowering& state, std::string name, grammar::GrammarExpr expr,
                      StringKeywords keys) {
  const std::uint8_t saved = state.provenance;
  state.provenance = kProvenancePattern;
  state.push_rule(name, std::move(expr));
  state.provenance = saved;
  state.pattern_terminal_keys.insert_or_assign(std::move(name), std::move(keys));
}

bool is_any_char_except_newline(const regex::SyntaxTree& node) {
  if (node.kind != regex::SyntaxKind::kClass) return false;
  const regex::CharClass& cls = node.char_class;
  return cls.unicode && cls.ranges.size() == 2 && cls.ranges[0] == regex::ClassRange{0x0, 0x9} &&
         cls.ranges[1] == regex::ClassRange{0xB, 0x10FFFF};
}

}  // namespace quorvel::json_schema
