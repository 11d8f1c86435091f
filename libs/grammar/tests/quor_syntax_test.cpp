// Tests of the quor syntax tree as a value: equality sees every field
// (nested bodies included), copies are deep, and the group maps iterate in
// byte-wise key order.
#include "quorvel/grammar/quor_syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::grammar {
namespace {

QuorBlock sample() {
  QuorBlock inner;
  inner.start = "s";
  inner.rules.push_back(NamedRule{"s", GrammarExpr::literal("x"), false, false});
  QuorBlock b;
  b.start = "top";
  b.rules.push_back(NamedRule{"top", GrammarExpr::ref("inner"), false, false});
  b.extern_tokens.push_back(QuorExternToken{"X", {}});
  b.subgrammars.push_back(QuorSubgrammar{"inner", Box<QuorBlock>(std::move(inner))});
  b.subgrammars.push_back(QuorSubgrammar{"ext", std::nullopt});
  b.ignore = "WS";
  b.terminal_groups["WS"] = "g";
  b.literal_groups["lit"] = "g";
  b.catch_all_group = "g";
  b.literals_group = "h";
  return b;
}

TEST(QuorSyntaxTest, EqualityComparesEveryField) {
  const QuorBlock base = sample();
  EXPECT_EQ(base, sample());
  using Edit = void (*)(QuorBlock&);
  const std::vector<Edit> edits = {
      [](QuorBlock& b) { b.start = "other"; },
      [](QuorBlock& b) { b.ignore.reset(); },
      [](QuorBlock& b) { b.catch_all_group = "h"; },
      [](QuorBlock& b) { b.literals_group.reset(); },
      [](QuorBlock& b) { b.terminal_groups["WS"] = "h"; },
      [](QuorBlock& b) { b.literal_groups.clear(); },
      [](QuorBlock& b) { b.extern_tokens[0].token_ids.push_back(5); },
      [](QuorBlock& b) { b.extern_tokens[0].name = "Y"; },
      [](QuorBlock& b) { b.rules[0].terminal = true; },
      [](QuorBlock& b) { b.rules[0].expr = GrammarExpr::ref("other"); },
      [](QuorBlock& b) { b.subgrammars[1].name = "ext2"; },
      // A missing body differs from any body; nested bodies are compared.
      [](QuorBlock& b) { b.subgrammars[0].body.reset(); },
      [](QuorBlock& b) { (*b.subgrammars[1].body.emplace(QuorBlock{})).start = "s"; },
      [](QuorBlock& b) { (*b.subgrammars[0].body)->start = "t"; },
      [](QuorBlock& b) { (*b.subgrammars[0].body)->rules.clear(); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    QuorBlock changed = sample();
    edits[i](changed);
    EXPECT_NE(changed, base) << "edit " << i;
  }
}

TEST(QuorSyntaxTest, CopiesAreDeep) {
  QuorBlock original = sample();
  QuorBlock copy = original;
  (*copy.subgrammars[0].body)->rules[0].expr = GrammarExpr::literal("changed");
  EXPECT_EQ(original, sample());
  EXPECT_NE(copy, original);
}

TEST(QuorSyntaxTest, GroupMapsIterateInByteOrder) {
  QuorBlock b;
  for (const std::string& key : {std::string("\xff"), std::string("b"), std::string("ab"),
                                 std::string("a"), std::string("\x01"), std::string("")})
    b.literal_groups[key] = "g";
  std::vector<std::string> keys;
  for (const auto& [key, group] : b.literal_groups) keys.push_back(key);
  const std::vector<std::string> want = {"", "\x01", "a", "ab", "b", "\xff"};
  EXPECT_EQ(keys, want);
}

TEST(QuorSyntaxTest, DebugStringNamesTheParts) {
  const std::string dump = sample().debug_string();
  for (const char* part : {"start: top", "ignore: WS", "extern token X", "nt top = ",
                           "subgrammar inner {", "extern grammar ext", "catch_all_group: g",
                           "literals_group: h", "terminal_group: WS -> g"})
    EXPECT_NE(dump.find(part), std::string::npos) << part << "\n" << dump;
}

}  // namespace
}  // namespace quorvel::grammar
