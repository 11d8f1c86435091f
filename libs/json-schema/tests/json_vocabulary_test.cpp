// The fixed JSON terminal vocabulary: which rules exist in which order with
// which flags and provenance, and which JSON texts json_value accepts (the
// rules lowered through the grammar lowering and recognized by the testing
// Earley recognizer).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/grammar/grammar_ast_lower.hpp"
#include "quorvel/grammar/testing/earley_recognizer.hpp"
#include "quorvel/json_schema/json_schema_lowering.hpp"
#include "quorvel/json_schema/lower_options.hpp"

namespace quorvel::json_schema {
namespace {

using grammar::GrammarExpr;
using grammar::NamedGrammar;
using grammar::NamedRule;
using grammar::testing::EarleyRecognizer;

// The vocabulary of a fresh state, plus "start" -> `start_symbol`.
struct Vocabulary {
  SchemaDocument document;
  std::vector<NamedRule> rules;
  std::map<std::string, std::uint8_t> provenance;
};

Vocabulary define_vocabulary() {
  Vocabulary v;
  JsonSchemaLowering state(v.document, JsonSchemaLowerOptions{});
  state.define_json_terminals();
  v.rules = state.rules;
  v.provenance = state.name_provenance;
  return v;
}

EarleyRecognizer recognizer_for(const std::vector<NamedRule>& rules, std::string_view start_symbol) {
  NamedGrammar g;
  g.rules = rules;
  g.rules.push_back(NamedRule{"start", GrammarExpr::ref(std::string(start_symbol)), false, false});
  g.start = "start";
  base::Result<grammar::GrammarDef> def = grammar::lower_named_grammar_ast(g);
  EXPECT_TRUE(def.has_value()) << def.error().message();
  base::Result<EarleyRecognizer> r = EarleyRecognizer::create(*def);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

std::vector<std::string> names_of(const std::vector<NamedRule>& rules) {
  std::vector<std::string> out;
  for (const NamedRule& r : rules) out.push_back(r.name);
  return out;
}

const NamedRule& rule_named(const std::vector<NamedRule>& rules, std::string_view name) {
  for (const NamedRule& r : rules) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no rule " << name;
  static const NamedRule kNone;
  return kNone;
}

TEST(JsonVocabularyTest, DefaultModesRulesFlagsAndProvenance) {
  const Vocabulary v = define_vocabulary();
  EXPECT_EQ(names_of(v.rules),
            (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_STRING", "JSON_ITEM_SEPARATOR",
                                      "JSON_KEY_SEPARATOR", "JSON_INTEGER", "JSON_NUMBER",
                                      "JSON_BOOL", "JSON_NULL", "json_array", "json_object",
                                      "json_value"}));
  struct Flags {
    const char* name;
    bool terminal;
    bool internal;
  };
  const Flags flags[] = {{"JSON_STRING_CHAR", true, true},     {"JSON_STRING", true, false},
                         {"JSON_ITEM_SEPARATOR", true, false}, {"JSON_KEY_SEPARATOR", true, false},
                         {"JSON_INTEGER", true, false},        {"JSON_NUMBER", true, false},
                         {"JSON_BOOL", true, false},           {"JSON_NULL", true, false},
                         {"json_array", false, false},         {"json_object", false, false},
                         {"json_value", false, false}};
  for (const Flags& f : flags) {
    const NamedRule& r = rule_named(v.rules, f.name);
    EXPECT_EQ(r.terminal, f.terminal) << f.name;
    EXPECT_EQ(r.internal, f.internal) << f.name;
  }
  EXPECT_EQ(v.provenance, (std::map<std::string, std::uint8_t>{{"JSON_ITEM_SEPARATOR", 1},
                                                              {"JSON_KEY_SEPARATOR", 1},
                                                              {"JSON_BOOL", 1},
                                                              {"JSON_NULL", 1},
                                                              {"JSON_STRING", 0},
                                                              {"JSON_INTEGER", 0},
                                                              {"JSON_NUMBER", 0}}));
  // The exact pattern texts of the numeric terminals and their byte counts.
  const auto* integer = rule_named(v.rules, "JSON_INTEGER").expr.as<GrammarExpr::Regex>();
  const auto* number = rule_named(v.rules, "JSON_NUMBER").expr.as<GrammarExpr::Regex>();
  ASSERT_NE(integer, nullptr);
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(integer->pattern.size(), 17u);
  EXPECT_EQ(number->pattern.size(), 46u);
  const auto* chars = rule_named(v.rules, "JSON_STRING_CHAR").expr.as<GrammarExpr::Regex>();
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(chars->pattern.size(), 263u);
  // json_value keeps all six alternatives.
  const auto* value = rule_named(v.rules, "json_value").expr.as<GrammarExpr::Choice>();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->alternatives.size(), 6u);
}

TEST(JsonVocabularyTest, VocabularyNamesAreUsedAndFreshNamesSkipNothingYet) {
  SchemaDocument doc;
  JsonSchemaLowering state(doc, JsonSchemaLowerOptions{});
  state.define_json_terminals();
  for (const NamedRule& r : state.rules) EXPECT_TRUE(state.used_names.contains(r.name)) << r.name;
  EXPECT_EQ(state.name_counter, 0u);
  EXPECT_EQ(state.fresh_name("schema_root"), "schema_root_0");
}

struct LanguageCase {
  const char* text;
  bool accepted;
};

void check_language(const EarleyRecognizer& r, const std::vector<LanguageCase>& cases,
                    const char* symbol) {
  for (const LanguageCase& c : cases) {
    EXPECT_EQ(r.accepts(c.text), c.accepted) << symbol << " on [" << c.text << "]";
  }
}

TEST(JsonVocabularyTest, JsonValueLayout) {
  const Vocabulary v = define_vocabulary();
  const EarleyRecognizer r = recognizer_for(v.rules, "json_value");
  check_language(r,
                 {
                     {"[1, 2]", true},
                     {R"({"a": 1, "b": [true, null]})", true},
                     {"[]", true},
                     {"{}", true},
                     {"[1,2]", false},
                     {"[ 1, 2 ]", false},
                     {R"({"a":1})", false},
                     {"{ }", false},
                     {"[1,  2]", false},
                     {R"({"a": {"b": []}})", true},
                     {R"("x")", true},
                     {"true", true},
                     {"false", true},
                     {"null", true},
                     {"nul", false},
                     {"", false},
                     {"[1, 2", false},
                     {R"({"a": 1,})", false},
                 },
                 "json_value");
}

TEST(JsonVocabularyTest, NumberTokens) {
  const Vocabulary v = define_vocabulary();
  const EarleyRecognizer r = recognizer_for(v.rules, "JSON_NUMBER");
  check_language(r,
                 {{"-0", true},
                  {"10", true},
                  {"1.5", true},
                  {"1e5", true},
                  {"2.5E+10", true},
                  {"-3e-2", true},
                  {"01", false},
                  {"+1", false},
                  {"1.", false},
                  {".5", false},
                  {"1e", false}},
                 "JSON_NUMBER");
  const EarleyRecognizer ri = recognizer_for(v.rules, "JSON_INTEGER");
  check_language(ri, {{"0", true}, {"-12", true}, {"1.0", false}, {"00", false}, {"-", false}},
                 "JSON_INTEGER");
}

TEST(JsonVocabularyTest, StandardStringCharacters) {
  const Vocabulary v = define_vocabulary();
  const EarleyRecognizer r = recognizer_for(v.rules, "JSON_STRING");
  check_language(r,
                 {{R"("a\/b")", true},
                  {R"("\u00e9")", true},
                  {R"("\u00E9")", true},
                  {"\"\xC3\xA9\"", true},
                  {R"("\n")", true},
                  {"\"\x7F\"", false},
                  {"\"\x01\"", false},
                  {"\"\x1F\"", false},
                  {"\"\xC0\x80\"", false},
                  {"\"\xED\xA0\x80\"", false},
                  {R"("\")", false},
                  {R"("a\q")", false},
                  {"\"\xF0\x9F\x98\x80\"", true},
                  {"\"\xF4\x90\x80\x80\"", false}},
                 "JSON_STRING");
}

TEST(JsonVocabularyTest, CompatibilityModeOnAFreshThread) {
  // The flag is per thread, fixed at the thread's first use.
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "1", 1);
  std::vector<NamedRule> rules;
  std::map<std::string, std::uint8_t> provenance;
  std::thread t([&] {
    SchemaDocument doc;
    JsonSchemaLowering state(doc, JsonSchemaLowerOptions{});
    state.define_json_terminals();
    rules = state.rules;
    provenance = state.name_provenance;
  });
  t.join();
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);

  // Split-literal mode is off in this process: fifteen rules.
  EXPECT_EQ(names_of(rules),
            (std::vector<std::string>{
                "JSON_STRING_CHAR", "JSON_STRING", "JSON_KEY_STRING_CHAR", "JSON_KEY_STRING",
                "JSON_ADDITIONAL_KEY_STRING_CHAR", "JSON_ADDITIONAL_KEY_STRING",
                "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_INTEGER", "JSON_NUMBER",
                "JSON_BOOL", "JSON_NULL", "json_array", "json_object", "json_value"}));
  EXPECT_TRUE(rule_named(rules, "JSON_KEY_STRING_CHAR").internal);
  EXPECT_TRUE(rule_named(rules, "JSON_ADDITIONAL_KEY_STRING_CHAR").internal);
  EXPECT_FALSE(rule_named(rules, "JSON_ADDITIONAL_KEY_STRING").internal);
  const auto* additional = rule_named(rules, "JSON_ADDITIONAL_KEY_STRING").expr.as<GrammarExpr::Regex>();
  ASSERT_NE(additional, nullptr);
  EXPECT_EQ(additional->pattern.size(), 270u);
  const auto* chars = rule_named(rules, "JSON_STRING_CHAR").expr.as<GrammarExpr::Regex>();
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(chars->pattern.size(), 275u);
  EXPECT_FALSE(provenance.contains("JSON_KEY_STRING_CHAR"));
  EXPECT_EQ(provenance.at("JSON_KEY_STRING"), 0);

  const EarleyRecognizer s = recognizer_for(rules, "JSON_STRING");
  check_language(s,
                 {{R"("a\/b")", false},
                  {R"("\u00e9")", false},
                  {R"("\u001f")", true},
                  {R"("\u007F")", true},
                  {R"("\n")", true},
                  {"\"\xC3\xA9\"", true},
                  {"\"\x7F\"", false}},
                 "JSON_STRING (compat)");
  const EarleyRecognizer k = recognizer_for(rules, "JSON_ADDITIONAL_KEY_STRING");
  check_language(k, {{R"("a\/b")", true}, {R"("\u00e9")", true}}, "JSON_ADDITIONAL_KEY_STRING");
  const EarleyRecognizer ks = recognizer_for(rules, "JSON_KEY_STRING");
  check_language(ks, {{R"("a\/b")", false}, {R"("ab")", true}}, "JSON_KEY_STRING");
  // Objects use the key string in this mode.
  const EarleyRecognizer o = recognizer_for(rules, "json_value");
  check_language(o, {{R"({"a": [1, {"b": null}]})", true}, {R"({"a\/": 1})", false}}, "json_value");
}

// Split-literal mode is read once per process, so it is checked in a child
// process of this test binary started with the switch set.
constexpr const char* kSplitSwitch = "QUORVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS";

TEST(JsonVocabularyTest, SplitLiteralModeChild) {
  if (std::getenv(kSplitSwitch) == nullptr) {
    GTEST_SKIP() << "runs in the child process of JsonVocabularyTest.SplitLiteralMode";
  }
  const Vocabulary v = define_vocabulary();
  EXPECT_EQ(names_of(v.rules),
            (std::vector<std::string>{"JSON_STRING_CHAR", "JSON_QUOTE", "JSON_STRING",
                                      "JSON_ITEM_SEPARATOR", "JSON_KEY_SEPARATOR", "JSON_KEY_SUFFIX",
                                      "JSON_INTEGER", "JSON_NUMBER", "JSON_BOOL", "JSON_NULL",
                                      "json_array", "json_object", "json_value"}));
  EXPECT_EQ(rule_named(v.rules, "JSON_QUOTE").expr, GrammarExpr::literal("\""));
  EXPECT_EQ(rule_named(v.rules, "JSON_KEY_SUFFIX").expr, GrammarExpr::literal("\": "));
  EXPECT_TRUE(rule_named(v.rules, "JSON_KEY_SUFFIX").terminal);
  EXPECT_EQ(v.provenance.at("JSON_QUOTE"), 1);
  EXPECT_EQ(v.provenance.at("JSON_KEY_SUFFIX"), 1);
}

TEST(JsonVocabularyTest, SplitLiteralMode) {
  if (std::getenv(kSplitSwitch) != nullptr) GTEST_SKIP() << "the child process itself";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string command = std::string(kSplitSwitch) + "=1 '" + exe +
                              "' --gtest_filter=JsonVocabularyTest.SplitLiteralModeChild 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[       OK ] JsonVocabularyTest.SplitLiteralModeChild"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace quorvel::json_schema
