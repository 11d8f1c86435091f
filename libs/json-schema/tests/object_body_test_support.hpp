// Shared fixtures of the object body tests: a lowering state with the JSON
// vocabulary, hand-made property members with literal keys, and a
// recognizer for the grammar made of the state's rules and one start
// expression.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/property_member.hpp"

namespace quorvel::json_schema::object_testing {

using grammar::GrammarExpr;

// A lowering run over an empty document, vocabulary defined.
class BodyHarness {
 public:
  explicit BodyHarness(JsonSchemaLowerOptions options = {}) : state_(document_, options) {
    state_.define_json_terminals();
  }
  JsonSchemaLowering& state() { return state_; }

  // Recognizer of the state's rules with `start` as the start rule's body.
  std::shared_ptr<grammar::testing::EarleyRecognizer> recognizer(const GrammarExpr& start) const {
    grammar::NamedGrammar g;
    g.rules = state_.rules;
    g.rules.push_back(grammar::NamedRule{"start", start, false, false});
    g.start = "start";
    auto def = grammar::lower_named_grammar_ast(g);
    EXPECT_TRUE(def.has_value()) << (def.has_value() ? "" : def.error().message());
    if (!def.has_value()) return nullptr;
    auto r = grammar::testing::EarleyRecognizer::create(*def);
    EXPECT_TRUE(r.has_value());
    if (!r.has_value()) return nullptr;
    return std::make_shared<grammar::testing::EarleyRecognizer>(std::move(*r));
  }

 private:
  SchemaDocument document_;
  JsonSchemaLowering state_;
};

// A member whose key is the literal "\"name\": " and whose value is the
// literal `value` (both forms; `later` with ", " in front).
inline PropertyMember literal_member(std::string name, std::string value, bool required,
                                     bool at_least = false, bool at_most = false) {
  PropertyMember m;
  m.name = name;
  std::vector<GrammarExpr> first;
  first.push_back(GrammarExpr::literal("\"" + name + "\": "));
  first.push_back(GrammarExpr::literal(value));
  m.first = GrammarExpr::sequence(std::move(first));
  std::vector<GrammarExpr> later;
  later.push_back(GrammarExpr::literal(", \"" + name + "\": "));
  later.push_back(GrammarExpr::literal(value));
  m.later = GrammarExpr::sequence(std::move(later));
  m.required = required;
  m.in_at_least_one_group = at_least;
  m.in_at_most_one_group = at_most;
  return m;
}

// The pair expression of an additional member "\"name\": value".
inline GrammarExpr literal_pair(std::string name, std::string value) {
  std::vector<GrammarExpr> items;
  items.push_back(GrammarExpr::literal("\"" + name + "\": "));
  items.push_back(GrammarExpr::literal(value));
  return GrammarExpr::sequence(std::move(items));
}

struct LanguageRow {
  std::string_view text;
  bool accepted;
};

inline void expect_language(const grammar::testing::EarleyRecognizer& r,
                            const std::vector<LanguageRow>& rows) {
  for (const LanguageRow& row : rows) {
    EXPECT_EQ(r.accepts(row.text), row.accepted) << "instance: " << row.text;
  }
}

}  // namespace quorvel::json_schema::object_testing
