// Reads a JSON Schema and prints the named grammar it lowers to (one rule per
// lowered schema, the JSON terminals, "schema_root_0" and "start"), then the
// size of the flat grammar of numbered rules and terminals made from it.
//
//   build/examples/lower_json_schema               # a built-in tool-call schema
//   build/examples/lower_json_schema schema.json   # a schema file
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quorvel/base/json_reader.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/json_schema/named_preparation.hpp"
#include "quorvel/json_schema/schema_import.hpp"

namespace {

constexpr const char* kToolCallSchema = R"({
  "type": "object",
  "properties": {
    "name": {"const": "get_weather"},
    "arguments": {
      "type": "object",
      "properties": {
        "city": {"type": "string", "minLength": 1, "maxLength": 40},
        "unit": {"enum": ["celsius", "fahrenheit"]},
        "days": {"type": "integer", "minimum": 1, "maximum": 14}
      },
      "required": ["city"],
      "additionalProperties": false
    }
  },
  "required": ["name", "arguments"],
  "additionalProperties": false
})";

}  // namespace

int main(int argc, char** argv) {
  std::string source = kToolCallSchema;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[1] << "\n";
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    source = text.str();
  }

  auto schema = quorvel::base::parse_json_value(source);
  if (!schema) {
    std::cerr << "invalid JSON: " << schema.error().message() << "\n";
    return 1;
  }
  auto named = quorvel::json_schema::lower_schema_to_named_grammar(*schema);
  if (!named) {
    std::cerr << named.error().display() << "\n";
    return 1;
  }
  for (const auto& rule : named->rules) {
    std::cout << (rule.terminal ? "  terminal " : "  rule     ") << rule.name << ": "
              << rule.expr.debug_string() << "\n";
  }
  if (auto prepared = quorvel::json_schema::reuse_imported_partitions(*named); !prepared) {
    std::cerr << prepared.error().display() << "\n";
    return 1;
  }
  auto def = quorvel::grammar::lower_named_grammar_ast(*named);
  if (!def) {
    std::cerr << def.error().display() << "\n";
    return 1;
  }
  std::cout << named->rules.size() << " named rules lower to " << def->rules.size() << " rules and "
            << def->terminals.size() << " terminals\n";
  return 0;
}
