// The readable dump of a quor syntax tree, for test failure output.
#include "quorvel/grammar/quor_syntax.hpp"

#include <ostream>
#include <string>

namespace quorvel::grammar {
namespace {

void dump(const QuorBlock& block, const std::string& indent, std::string& out) {
  out += indent + "start: " + block.start + "\n";
  if (block.ignore) out += indent + "ignore: " + *block.ignore + "\n";
  if (block.catch_all_group) out += indent + "catch_all_group: " + *block.catch_all_group + "\n";
  if (block.literals_group) out += indent + "literals_group: " + *block.literals_group + "\n";
  for (const auto& [name, group] : block.terminal_groups)
    out += indent + "terminal_group: " + name + " -> " + group + "\n";
  for (const auto& [bytes, group] : block.literal_groups)
    out += indent + "literal_group: " + GrammarExpr::literal(bytes).debug_string() + " -> " +
           group + "\n";
  for (const QuorExternToken& token : block.extern_tokens) {
    out += indent + "extern token " + token.name;
    for (std::uint32_t id : token.token_ids) out += " " + std::to_string(id);
    out += "\n";
  }
  for (const NamedRule& rule : block.rules) {
    out += indent + (rule.internal ? "internal " : "") + (rule.terminal ? "t " : "nt ") +
           rule.name + " = " + rule.expr.debug_string() + "\n";
  }
  for (const QuorSubgrammar& sub : block.subgrammars) {
    if (!sub.body) {
      out += indent + "extern grammar " + sub.name + "\n";
      continue;
    }
    out += indent + "subgrammar " + sub.name + " {\n";
    dump(**sub.body, indent + "  ", out);
    out += indent + "}\n";
  }
}

}  // namespace

std::string QuorBlock::debug_string() const {
  std::string out = "QuorBlock {\n";
  dump(*this, "  ", out);
  out += "}";
  return out;
}

void PrintTo(const QuorBlock& block, std::ostream* os) { *os << block.debug_string(); }

}  // namespace quorvel::grammar
