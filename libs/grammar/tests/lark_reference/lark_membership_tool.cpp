// Test tool of the Lark reference comparison (compare_with_lark.py): reads a
// Lark grammar, imports it the way the library does (parse_lark, then
// lower_named_grammar_ast) and answers, for every sample on standard input,
// whether the lowered grammar accepts it, using the reference Earley
// recognizer of the grammar tests.
//
//   lark_membership_tool GRAMMAR.lark [--dump] < samples
//
// Input: one sample per line, a colon followed by the sample's bytes in
// hexadecimal (so any byte string, the empty one included, fits on a line).
// Output: one line per sample, "accept" or "reject", in input order.
// --dump writes the named grammar and the lowered grammar to standard error
// first, for looking into a disagreement.
//
// Exit status: 0 when every sample was answered; 2 when the grammar cannot
// be read, imported or lowered (the error's display form on standard error)
// or when an input line is malformed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_def.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/lark_parser.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_line(std::string_view line, std::string& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() != ':' || (line.size() - 1) % 2 != 0) return false;
  out.clear();
  for (size_t i = 1; i < line.size(); i += 2) {
    const int hi = hex_digit(line[i]);
    const int lo = hex_digit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::grammar;
  std::string path;
  bool dump = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dump") {
      dump = true;
    } else if (path.empty()) {
      path = arg;
    } else {
      std::cerr << "usage: lark_membership_tool GRAMMAR.lark [--dump] < samples\n";
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: lark_membership_tool GRAMMAR.lark [--dump] < samples\n";
    return 2;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << path << "\n";
    return 2;
  }
  std::stringstream text;
  text << file.rdbuf();

  auto named = parse_lark(text.str());
  if (!named.has_value()) {
    std::cerr << "parse_lark: " << named.error().display() << "\n";
    return 2;
  }
  if (dump) {
    PrintTo(*named, &std::cerr);
    std::cerr << "\n";
  }
  auto lowered = lower_named_grammar_ast(*named);
  if (!lowered.has_value()) {
    std::cerr << "lower_named_grammar_ast: " << lowered.error().display() << "\n";
    return 2;
  }
  if (dump) {
    PrintTo(*lowered, &std::cerr);
    std::cerr << "\n";
  }
  auto recognizer = testing::EarleyRecognizer::create(*lowered);
  if (!recognizer.has_value()) {
    std::cerr << "terminal compile: " << recognizer.error().display() << "\n";
    return 2;
  }

  std::string line;
  std::string sample;
  size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    if (!decode_line(line, sample)) {
      std::cerr << "malformed sample line " << line_no << "\n";
      return 2;
    }
    std::cout << (recognizer->accepts(sample) ? "accept" : "reject") << "\n";
  }
  std::cout.flush();
  return std::cout ? 0 : 2;
}
