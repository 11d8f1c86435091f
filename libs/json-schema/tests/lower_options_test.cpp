// Lowering options from the environment, the compatibility flag (per thread)
// and the split-literal switch rules.
#include "quorvel/json_schema/lower_options.hpp"

#include <gtest/gtest.h>

#include "quorvel/json_schema/testing/scoped_env.hpp"

#include <cstdlib>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::json_schema {
namespace {

using testing::ScopedEnv;

const char* const kOptionSwitches[] = {
    "QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF",
    "QUORVEL_JSON_SCHEMA_REPEAT_CHUNK",
    "QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK",
    "QUORVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX",
    "QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT",
    "QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT",
    "QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS",
    "QUORVEL_JSON_SCHEMA_VALUE_MERGE_OPEN",
    "QUORVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE",
    "QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN",
    "QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE",
    "QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN",
    "QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE",
};

// Unsets every option switch for the life of the guard.
class NoOptionSwitches {
 public:
  NoOptionSwitches() {
    for (const char* name : kOptionSwitches) guards_.emplace_back(name, std::nullopt);
  }

 private:
  std::list<ScopedEnv> guards_;  // list: guards never move
};

TEST(LowerOptionsTest, DefaultsWithNoSwitchSet) {
  NoOptionSwitches clean;
  JsonSchemaLowerOptions o = JsonSchemaLowerOptions::from_env();
  EXPECT_FALSE(o.compat);  // pinned off for this test program
  EXPECT_TRUE(o.coerce_one_of_to_any_of);
  EXPECT_EQ(o.repeat_chunk, 50u);
  EXPECT_EQ(o.string_repeat_chunk, 64u);
  EXPECT_EQ(o.terminalize_bounded_string_max, 50u);
  EXPECT_EQ(o.pattern_max_length_complexity_limit, 8000u);
  EXPECT_EQ(o.pattern_max_length_hard_complexity_limit, 1000000u);
  EXPECT_FALSE(o.split_complex_patterns);
  EXPECT_FALSE(o.value_merge_open);
  EXPECT_TRUE(o.value_merge_close);
  EXPECT_TRUE(o.literal_value_merge_open);
  EXPECT_TRUE(o.literal_value_merge_close);
  EXPECT_TRUE(o.literal_key_merge_open);
  EXPECT_TRUE(o.literal_key_merge_close);
  EXPECT_FALSE(o.terminalize_bounded_strings);
  EXPECT_FALSE(o.reuse_property_string_terminals);
  EXPECT_FALSE(o.fixed_object_large_path);
  // The declared defaults are the same record.
  EXPECT_EQ(o, JsonSchemaLowerOptions{});
}

struct CountCase {
  std::optional<std::string> value;
  std::uint64_t repeat_chunk;
};

TEST(LowerOptionsTest, RepeatChunkValues) {
  const CountCase cases[] = {
      {"0", 1},  // a parsed 0 becomes 1
      {" +12 ", 12},
      {"\xC2\xA0" "7\xE3\x80\x80", 7},  // Unicode white space is trimmed
      {"-5", 50},
      {"12k", 50},
      {"", 50},
      {"+", 50},
      {"++3", 50},
      {"1 2", 50},
      {"18446744073709551616", 50},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"\xFF", 50},  // not UTF-8
      {std::nullopt, 50},
  };
  NoOptionSwitches clean;
  for (const CountCase& c : cases) {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_REPEAT_CHUNK", c.value);
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().repeat_chunk, c.repeat_chunk)
        << "value: " << c.value.value_or("<unset>");
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", "0");
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().string_repeat_chunk, 1u);
  }
  {
    // Only the two chunk sizes turn 0 into 1.
    ScopedEnv env("QUORVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0");
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().terminalize_bounded_string_max, 0u);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT", "77");
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().pattern_max_length_hard_complexity_limit, 77u);
  }
}

struct BoolCase {
  std::string value;
  std::optional<bool> parsed;
};

TEST(LowerOptionsTest, BooleanSwitchWords) {
  const BoolCase cases[] = {
      {"1", true},       {"on", true},       {"YES", true},     {" True\t", true},
      {"0", false},      {"OFF", false},     {" No ", false},   {"false", false},
      {"nope", std::nullopt}, {"2", std::nullopt}, {"enabled", std::nullopt},
      {"", std::nullopt}, {"y", std::nullopt}, {"o n", std::nullopt},
  };
  for (const BoolCase& c : cases) {
    EXPECT_EQ(parse_json_schema_bool(c.value), c.parsed) << "value: '" << c.value << "'";
  }
  EXPECT_EQ(parse_json_schema_bool(std::nullopt), std::nullopt);

  NoOptionSwitches clean;
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE", " No ");
    EXPECT_FALSE(JsonSchemaLowerOptions::from_env().value_merge_close);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE", "nope");
    EXPECT_TRUE(JsonSchemaLowerOptions::from_env().value_merge_close);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "Yes");
    EXPECT_TRUE(JsonSchemaLowerOptions::from_env().split_complex_patterns);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", "y");
    EXPECT_FALSE(JsonSchemaLowerOptions::from_env().split_complex_patterns);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", "off");
    EXPECT_FALSE(JsonSchemaLowerOptions::from_env().coerce_one_of_to_any_of);
  }
  {
    // Each pair member reads its own switch.
    ScopedEnv a("QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN", "0");
    ScopedEnv b("QUORVEL_JSON_SCHEMA_VALUE_MERGE_OPEN", "1");
    JsonSchemaLowerOptions o = JsonSchemaLowerOptions::from_env();
    EXPECT_FALSE(o.literal_key_merge_open);
    EXPECT_TRUE(o.literal_key_merge_close);
    EXPECT_TRUE(o.value_merge_open);
    EXPECT_TRUE(o.literal_value_merge_open);
  }
}

TEST(LowerOptionsTest, SwitchesAreReadAtEveryCall) {
  NoOptionSwitches clean;
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", "9");
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().string_repeat_chunk, 9u);
  }
  {
    ScopedEnv env("QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", "10");
    EXPECT_EQ(JsonSchemaLowerOptions::from_env().string_repeat_chunk, 10u);
  }
}

TEST(CompatFlagTest, SwitchValueRule) {
  struct Case {
    std::string_view raw;
    bool on;
  };
  const Case cases[] = {
      {"", false}, {"0", false}, {"1", true}, {"false", true},
      {"off", true}, {" 0", true}, {"0 ", true}, {"00", true},
  };
  for (const Case& c : cases) EXPECT_EQ(compat_switch_value(c.raw), c.on) << "'" << c.raw << "'";
}

TEST(CompatFlagTest, ProgramNameRule) {
  EXPECT_TRUE(program_name_disables_compat("quorvel_json_schema_tests"));
  EXPECT_TRUE(program_name_disables_compat("MyTESTer"));
  EXPECT_TRUE(program_name_disables_compat("run_Integration"));
  EXPECT_FALSE(program_name_disables_compat("python3"));
  EXPECT_FALSE(program_name_disables_compat("integ-tes"));
}

// The flag of a fresh thread started with the variable at `value`.
bool compat_on_fresh_thread(std::optional<std::string> value) {
  ScopedEnv env("QUORVEL_LLGUIDANCE_COMPAT", std::move(value));
  bool flag = false;
  std::thread([&] { flag = json_schema_compat_flag(); }).join();
  return flag;
}

TEST(CompatFlagTest, OneValuePerThread) {
  EXPECT_TRUE(compat_on_fresh_thread("1"));
  EXPECT_TRUE(compat_on_fresh_thread("false"));
  EXPECT_FALSE(compat_on_fresh_thread(""));
  EXPECT_FALSE(compat_on_fresh_thread("0"));
  // Unset: this program's file name contains "test".
  EXPECT_FALSE(compat_on_fresh_thread(std::nullopt));

  // A thread keeps its first value when the variable changes later.
  bool first = false, second = true, options_compat = false;
  {
    ScopedEnv env("QUORVEL_LLGUIDANCE_COMPAT", "1");
    std::thread([&] {
      first = json_schema_compat_flag();
      ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", 1);
      second = json_schema_compat_flag();
      options_compat = JsonSchemaLowerOptions::from_env().compat;
    }).join();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(options_compat);
  // The main thread kept the value pinned before the tests.
  EXPECT_FALSE(json_schema_compat_flag());
}

}  // namespace
}  // namespace quorvel::json_schema
