// Reads a Lark grammar and prints the flat grammar it lowers to: the numbered
// rules over nonterminals and terminals that the constraint compiler consumes.
//
//   build/examples/lower_lark_grammar              # the built-in JSON grammar
//   build/examples/lower_lark_grammar my.lark      # a grammar file
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/lark_parser.hpp"

namespace {

constexpr const char* kJsonGrammar = R"(start: value
value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\]|\\["\\\/bfnrt])*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\r\n]+/
%ignore WS
)";

std::string symbol_text(const quorvel::grammar::GrammarDef& def, quorvel::grammar::Symbol s) {
  // Terminals in angle brackets: a terminal rule and the parser rule that
  // wraps it share one name.
  if (s.is_terminal()) return "<" + def.terminal_display_name(s.id) + ">";
  const auto it = def.nonterminal_names.find(s.id);
  return it != def.nonterminal_names.end() ? it->second : "_" + std::to_string(s.id);
}

}  // namespace

int main(int argc, char** argv) {
  std::string source = kJsonGrammar;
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

  auto named = quorvel::grammar::parse_lark(source);
  if (!named) {
    std::cerr << named.error().display() << "\n";
    return 1;
  }
  auto def = quorvel::grammar::lower_named_grammar_ast(*named);
  if (!def) {
    std::cerr << def.error().display() << "\n";
    return 1;
  }

  std::cout << def->rules.size() << " rules, " << def->terminals.size() << " terminals, start "
            << symbol_text(*def, quorvel::grammar::Symbol::nonterminal(def->start)) << "\n";
  if (def->ignore_terminal) {
    std::cout << "ignored between tokens: " << def->terminal_display_name(*def->ignore_terminal)
              << "\n";
  }
  if (def->direct_regular_automaton) {
    std::cout << "the grammar is regular: " << def->direct_regular_automaton->states.size()
              << " automaton states over terminals\n";
  }
  for (const auto& rule : def->rules) {
    std::cout << "  " << symbol_text(*def, quorvel::grammar::Symbol::nonterminal(rule.lhs))
              << " ->";
    if (rule.rhs.empty()) std::cout << " (empty)";
    for (const auto s : rule.rhs) std::cout << ' ' << symbol_text(*def, s);
    std::cout << "\n";
  }
  return 0;
}
