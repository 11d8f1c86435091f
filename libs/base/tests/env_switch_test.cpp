// Tests of the switch readers: the pure parse rules as case tables, then the
// env_* readers and the special readers through the real environment.
#include "quorvel/base/env_switch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "quorvel/base/testing/scoped_env.hpp"

namespace quorvel::base {
namespace {

using ::quorvel::test_support::ScopedEnv;

using std::nullopt;
using Raw = std::optional<std::string_view>;

constexpr std::uint64_t kU64Max = 18446744073709551615ull;

// ---------------------------------------------------------------------------
// Clean-up steps.

TEST(EnvSwitchTest, Utf8Validity) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "depth-merge", true},
      {"two_byte_nbsp", "\xC2\xA0", true},
      {"three_byte_ideographic_space", "\xE3\x80\x80", true},
      {"four_byte_emoji", "\xF0\x9F\x98\x80", true},
      {"largest_code_point", "\xF4\x8F\xBF\xBF", true},
      // Each row below would let a non-UTF-8 value through as text.
      {"lone_continuation", "\x80", false},
      {"ff_byte", "1\xFF", false},
      {"overlong_nul", "\xC0\x80", false},
      {"overlong_three_byte", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above_largest_code_point", "\xF4\x90\x80\x80", false},
      {"f5_lead", "\xF5\x80\x80\x80", false},
      {"truncated_three_byte", "\xE2\x80", false},
      {"truncated_at_end", "ok\xF0\x9F\x98", false},
      {"bad_third_byte", "\xE2\x80\x41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(EnvSwitchTest, TrimRemovesEveryUnicodeSpaceAtBothEnds) {
  // Every white-space code point of the trim set, in UTF-8.
  const std::string_view spaces[] = {
      "\t",           "\n",           "\v",           "\f",
      "\r",           " ",            "\xC2\x85",     "\xC2\xA0",
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (std::string_view space : spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(space)));
    const std::string text = std::string(space) + "a b" + std::string(space) +
                             std::string(space);
    EXPECT_EQ(trim_unicode_space(text), "a b");
    EXPECT_EQ(trim_unicode_space(std::string(space)), "");
  }
}

TEST(EnvSwitchTest, TrimKeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"interior_space_stays", " o ff ", "o ff"},
      // Characters that look blank but are outside the trim set.
      {"zero_width_space", "\xE2\x80\x8B" "0", "\xE2\x80\x8B" "0"},
      {"information_separator", "0\x1C", "0\x1C"},
      {"nul_free_mixed", "\xC2\xA0\xE3\x80\x80x\t\xE2\x80\xA9", "x"},
      // A text ending in a non-space three-byte character whose last two
      // bytes look like the tail of U+0085 must not lose them.
      {"lookalike_suffix", "\xE2\x82\x85", "\xE2\x82\x85"},
      {"only_spaces", " \t\xC2\xA0 ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(EnvSwitchTest, AsciiCaseFoldingOnly) {
  EXPECT_TRUE(equals_ascii_nocase("FaLsE", "false"));
  EXPECT_TRUE(equals_ascii_nocase("", ""));
  EXPECT_FALSE(equals_ascii_nocase("false", "fals"));
  // The Kelvin sign folds to "k" under Unicode rules, never here.
  EXPECT_FALSE(equals_ascii_nocase("\xE2\x84\xAA", "k"));
  // '@' and '`' sit next to 'A' and 'a': a sloppy fold would match them.
  EXPECT_FALSE(equals_ascii_nocase("@", "`"));
}

// ---------------------------------------------------------------------------
// Boolean kinds.

struct FlagCase {
  std::string_view name;
  Raw raw;
  std::optional<bool> expected;
};

TEST(EnvSwitchTest, LenientFlag) {
  const FlagCase cases[] = {
      {"unset", nullopt, nullopt},
      {"not_utf8", "\xFF", nullopt},
      {"not_utf8_after_false_word", "off\xC0", nullopt},
      // The five false words, after trimming and folding.
      {"empty", "", false},
      {"three_blanks", "   ", false},
      {"zero", "0", false},
      {"no", "no", false},
      {"off_cased", "OFF", false},
      {"false_spaced", " FALSE ", false},
      {"false_then_tab", "False\t", false},
      {"off_in_unicode_spaces", "\xC2\xA0off\xE3\x80\x80", false},
      // Everything else is true.
      {"true", "true", true},
      {"yes", "yes", true},
      {"nope", "nope", true},
      {"zero_point_zero", "0.0", true},
      {"plus_five", "+5", true},
      {"overflowing", "18446744073709551616", true},
      {"interior_space", "o ff", true},
      {"zero_width_space_is_not_trimmed", "\xE2\x80\x8B" "0", true},
      {"four_bytes", "nah!", true},
      {"six_bytes", "falsey", true},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_lenient_flag(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, StrictFlag) {
  const FlagCase cases[] = {
      {"unset", nullopt, nullopt},
      {"not_utf8", "1\xFF", nullopt},
      {"one", "1", true},
      {"on_cased", "On", true},
      {"yes_cased", "Yes", true},
      {"true_spaced", " TRUE\n", true},
      {"empty", "", false},
      {"y", "y", false},
      {"two", "2", false},
      {"enabled", "enabled", false},
      {"plus_one", "+1", false},
      {"plus_five", "+5", false},
      {"leading_zero", "01", false},
      {"overflowing", "18446744073709551616", false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_strict_flag(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, ExactFlag) {
  const FlagCase cases[] = {
      {"unset", nullopt, nullopt},
      {"not_utf8", "\x80", nullopt},
      {"one", "1", true},
      {"true", "true", true},
      {"true_cased", "True", false},
      {"true_upper", "TRUE", false},
      {"one_leading_blank", " 1", false},
      {"one_trailing_blank", "1 ", false},
      {"yes", "yes", false},
      {"empty", "", false},
      {"plus_one", "+1", false},
      {"overflowing", "18446744073709551616", false},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_exact_flag(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, FalseOrZeroFlag) {
  struct Case {
    std::string_view name;
    Raw raw;
    std::optional<bool> empty_is_false;  // result when the empty value counts as false
    std::optional<bool> empty_is_true;   // result when it does not
  };
  const Case cases[] = {
      {"unset", nullopt, nullopt, nullopt},
      {"not_utf8", "\xFE", nullopt, nullopt},
      {"empty", "", false, true},
      {"blanks_trim_to_empty", " \t ", false, true},
      {"zero", "0", false, false},
      {"false_upper", "FALSE", false, false},
      {"false_spaced", " false ", false, false},
      {"no", "no", true, true},
      {"off", "off", true, true},
      {"double_zero", "00", true, true},
      {"plus_five", "+5", true, true},
      {"letter_f", "F", true, true},
      {"overflowing", "18446744073709551616", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_false_or_zero_flag(c.raw, /*empty_is_false=*/true),
              c.empty_is_false);
    EXPECT_EQ(parse_false_or_zero_flag(c.raw, /*empty_is_false=*/false),
              c.empty_is_true);
  }
}

// ---------------------------------------------------------------------------
// Counts.

struct CountCase {
  std::string_view name;
  Raw raw;
  std::optional<std::uint64_t> expected;
};

TEST(EnvSwitchTest, Count) {
  const CountCase cases[] = {
      {"unset", nullopt, nullopt},
      {"plain", "42", 42},
      {"zero", "0", 0},
      {"leading_zeros", "007", 7},
      {"plus_seven", "+7", 7},
      {"largest", "18446744073709551615", kU64Max},
      {"one_more_than_largest", "18446744073709551616", nullopt},
      {"far_overflow", "99999999999999999999999", nullopt},
      {"minus_seven", "-7", nullopt},
      {"trailing_blank", "7 ", nullopt},
      {"leading_blank", " 7", nullopt},
      {"unicode_blank", "\xC2\xA0" "7", nullopt},
      {"hex", "0x10", nullopt},
      {"plus_only", "+", nullopt},
      {"minus_only", "-", nullopt},
      {"two_pluses", "++7", nullopt},
      {"plus_minus", "+-7", nullopt},
      {"empty", "", nullopt},
      {"cased_word", "Ten", nullopt},
      {"list", "1,2", nullopt},
      {"not_utf8", "7\xFF", nullopt},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_u64(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, TrimmedCount) {
  const CountCase cases[] = {
      {"unset", nullopt, nullopt},
      {"spaced", " 700 ", 700},
      {"unicode_spaced_plus", "\t+7\xC2\xA0", 7},
      {"interior_blank", "7 0", nullopt},
      {"blanks_only", "   ", nullopt},
      {"minus", " -1", nullopt},
      {"one_more_than_largest", " 18446744073709551616", nullopt},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_u64_trimmed(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, CountList) {
  struct Case {
    std::string_view name;
    Raw raw;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"unset", nullopt, {}},
      {"empty", "", {}},
      {"single", "7", {7}},
      {"three", "1,2,3", {1, 2, 3}},
      {"blank_after_comma_drops_piece", "3, 4", {3}},
      {"empty_pieces_skipped", ",5,,", {5}},
      {"invalid_pieces_skipped", "+1,-2,18446744073709551616,9", {1, 9}},
      {"order_kept", "9,1,9", {9, 1, 9}},
      {"largest", "18446744073709551615", {kU64Max}},
      {"not_utf8", "1,\xFF,2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_u64_list(c.raw), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Special parsers.

TEST(EnvSwitchTest, ScalarConditionedBudget) {
  struct Case {
    std::string_view name;
    Raw raw;
    ScalarConditionedBudget expected;
  };
  const Case cases[] = {
      {"unset", nullopt, {true, 4}},
      {"not_utf8", "\xFF", {true, 4}},
      {"empty", "", {false, 4}},
      {"blanks", "  ", {false, 4}},
      {"zero", "0", {false, 4}},
      {"false_cased", "False", {false, 4}},
      {"one", "1", {true, 32}},
      {"plus_only", "+", {true, 32}},
      {"minus_only", "-", {true, 32}},
      {"true", "true", {true, 32}},
      {"true_upper", "TRUE", {true, 32}},
      {"twelve", "12", {true, 12}},
      {"twelve_spaced", " 12 ", {true, 12}},
      {"plus_twelve", "+12", {true, 12}},
      {"single_digit", "7", {true, 7}},
      {"double_zero_is_a_number", "00", {true, 0}},
      {"largest_u32", "4294967295", {true, 4294967295u}},
      {"one_more_than_largest_u32", "4294967296", {true, 32}},
      {"minus_twelve", "-12", {true, 32}},
      {"word", "abc", {true, 32}},
      {"single_letter", "a", {true, 32}},
      {"four_byte_non_word", "trux", {true, 32}},
      {"five_byte_non_word", "falsy", {true, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_scalar_conditioned_budget(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, MaskQueueModeWords) {
  struct Case {
    std::string_view name;
    Raw raw;
    MaskQueueMode expected;
  };
  const Case cases[] = {
      {"unset", nullopt, MaskQueueMode::kDepthMerge},
      {"not_utf8", "depth\xFF", MaskQueueMode::kDepthMerge},
      {"target", "target", MaskQueueMode::kTarget},
      {"target_upper", "TARGET", MaskQueueMode::kTarget},
      {"depth", "depth", MaskQueueMode::kDepth},
      {"depth_merge", "depth-merge", MaskQueueMode::kDepthMerge},
      {"depth_batch4_cased_spaced", " Depth-Batch4 ", MaskQueueMode::kDepthBatch4},
      {"underscore_is_unknown", "depth_batch4", MaskQueueMode::kDepthMerge},
      {"prefix_is_unknown", "depth-batch", MaskQueueMode::kDepthMerge},
      {"empty", "", MaskQueueMode::kDepthMerge},
      {"plus_five", "+5", MaskQueueMode::kDepthMerge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mask_queue_mode(c.raw), c.expected);
  }
}

TEST(EnvSwitchTest, DynamicTemplateDfaOff) {
  struct Case {
    std::string_view name;
    Raw raw;
    bool off;
  };
  const Case cases[] = {
      {"unset", nullopt, true},
      {"not_utf8", "1\xFF", true},
      {"one", "1", false},
      {"on_spaced", " on ", false},
      {"yes", "yes", false},
      {"true", "true", false},
      {"on_upper_is_case_sensitive", "ON", true},
      {"true_cased", "True", true},
      {"zero", "0", true},
      {"empty", "", true},
      {"plus_one", "+1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dynamic_template_dfa_off(c.raw), c.off);
  }
}

TEST(EnvSwitchTest, EnumNames) {
  EXPECT_EQ(mask_queue_mode_name(MaskQueueMode::kDepthBatch4), "depth-batch4");
  EXPECT_EQ(prepared_mask_vocabulary_policy_name(
                PreparedMaskVocabularyPolicy::kDeadHeadPreflight),
            "DeadHeadPreflight");
  EXPECT_EQ(static_cast<int>(PreparedMaskVocabularyPolicy::kLazyOnly), 1);
}

// ---------------------------------------------------------------------------
// Readers through the environment. The variable is private to these tests.

constexpr char kVar[] = "QUORVEL_TEST_ENV_SWITCH_VALUE";

TEST(EnvSwitchTest, ReadersApplyDefaultsOnlyWhenMissing) {
  {
    ScopedEnv env(kVar, nullopt);
    EXPECT_TRUE(env_flag(kVar, true));
    EXPECT_FALSE(env_flag(kVar, false));
    EXPECT_EQ(env_flag_opt(kVar), nullopt);
    EXPECT_TRUE(env_flag_truthy(kVar, true));
    EXPECT_FALSE(env_flag_exact(kVar, false));
    EXPECT_TRUE(env_flag_exact(kVar, true));
    EXPECT_TRUE(env_flag_false_or_zero(kVar, true, true));
    EXPECT_FALSE(env_flag_false_or_zero(kVar, false, true));
    EXPECT_FALSE(env_present(kVar));
    EXPECT_EQ(env_u64(kVar, 99), 99u);
    EXPECT_EQ(env_u64_trimmed(kVar, 98), 98u);
    EXPECT_EQ(env_u64_opt(kVar), nullopt);
    EXPECT_TRUE(env_u64_list(kVar).empty());
    EXPECT_EQ(env_text(kVar), nullopt);
  }
  {
    // Not UTF-8: missing for every reader but presence.
    ScopedEnv env(kVar, std::string("0\xFF"));
    EXPECT_TRUE(env_flag(kVar, true));
    EXPECT_EQ(env_flag_opt(kVar), nullopt);
    EXPECT_TRUE(env_flag_truthy(kVar, true));
    EXPECT_TRUE(env_flag_exact(kVar, true));
    EXPECT_TRUE(env_flag_false_or_zero(kVar, true, true));
    EXPECT_TRUE(env_present(kVar));
    EXPECT_EQ(env_u64(kVar, 99), 99u);
    EXPECT_EQ(env_text(kVar), nullopt);
  }
  {
    // Set but empty: a value, not a missing variable.
    ScopedEnv env(kVar, std::string());
    EXPECT_FALSE(env_flag(kVar, true));
    EXPECT_EQ(env_flag_opt(kVar), false);
    EXPECT_FALSE(env_flag_truthy(kVar, true));
    EXPECT_FALSE(env_flag_exact(kVar, true));
    EXPECT_FALSE(env_flag_false_or_zero(kVar, true, true));
    EXPECT_TRUE(env_flag_false_or_zero(kVar, true, false));
    EXPECT_TRUE(env_present(kVar));
    EXPECT_EQ(env_u64(kVar, 99), 99u);
    EXPECT_EQ(env_text(kVar), std::string());
  }
  {
    ScopedEnv env(kVar, std::string("+5"));
    EXPECT_TRUE(env_flag(kVar, false));
    EXPECT_FALSE(env_flag_truthy(kVar, true));
    EXPECT_FALSE(env_flag_exact(kVar, true));
    EXPECT_TRUE(env_flag_false_or_zero(kVar, false, true));
    EXPECT_EQ(env_u64(kVar, 99), 5u);
    EXPECT_EQ(env_u64_opt(kVar), 5u);
    EXPECT_EQ(env_u64_list(kVar), std::vector<std::uint64_t>{5});
    EXPECT_EQ(env_text(kVar), "+5");
  }
  {
    ScopedEnv env(kVar, std::string(" 3 "));
    EXPECT_EQ(env_u64(kVar, 99), 99u);
    EXPECT_EQ(env_u64_trimmed(kVar, 99), 3u);
    EXPECT_EQ(env_text(kVar), " 3 ");
  }
}

TEST(EnvSwitchTest, PresenceIgnoresTheValue) {
  for (const char* value : {"", "0", "false", "no", "\xFF"}) {
    SCOPED_TRACE(value);
    ScopedEnv env(kVar, std::string(value));
    EXPECT_TRUE(env_present(kVar));
  }
}

TEST(EnvSwitchTest, PreparedVocabPolicy) {
  struct Case {
    std::string_view name;
    std::optional<std::string> dead_head_preflight;
    std::optional<std::string> defer_only;
    PreparedMaskVocabularyPolicy expected;
  };
  const Case cases[] = {
      {"both_unset", nullopt, nullopt,
       PreparedMaskVocabularyPolicy::kDeadHeadPreflight},
      {"defer_alone_loses_to_preflight_default", nullopt, "1",
       PreparedMaskVocabularyPolicy::kDeadHeadPreflight},
      {"preflight_off_defer_on", "0", "1",
       PreparedMaskVocabularyPolicy::kLazyOnly},
      {"preflight_off_words", "off", "yes",
       PreparedMaskVocabularyPolicy::kLazyOnly},
      {"preflight_off_defer_unset", "0", nullopt,
       PreparedMaskVocabularyPolicy::kEager},
      {"preflight_empty_defer_off", "", "false",
       PreparedMaskVocabularyPolicy::kEager},
      {"preflight_any_word_is_on", "nope", "1",
       PreparedMaskVocabularyPolicy::kDeadHeadPreflight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv first("QUORVEL_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT",
                    c.dead_head_preflight);
    ScopedEnv second("QUORVEL_PREPARED_VOCAB_DEFER_ONLY", c.defer_only);
    EXPECT_EQ(prepared_vocab_policy(), c.expected);
  }
}

TEST(EnvSwitchTest, LanguageSmallQueuePairDisableWins) {
  struct Case {
    std::string_view name;
    std::optional<std::string> disable;
    std::optional<std::string> enable;
    bool enabled;
  };
  const Case cases[] = {
      {"both_unset", nullopt, nullopt, true},
      {"enable_zero", nullopt, "0", false},
      {"disable_one_beats_enable", "1", "1", false},
      {"disable_one_alone", "1", nullopt, false},
      {"disable_false_enable_unset", "0", nullopt, true},
      {"disable_false_enable_no", "0", "no", false},
      {"disable_empty_is_false", "", nullopt, true},
      {"disable_not_utf8_is_unset", "1\xFF", "on", true},
      {"enable_any_word", nullopt, "nope", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv disable("QUORVEL_DISABLE_LANGUAGE_SMALL_QUEUE", c.disable);
    ScopedEnv enable("QUORVEL_ENABLE_LANGUAGE_SMALL_QUEUE", c.enable);
    EXPECT_EQ(language_small_queue_enabled(), c.enabled);
  }
}

TEST(EnvSwitchTest, SpecialReadersReadTheirVariables) {
  {
    ScopedEnv env("QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET",
                  std::string("12"));
    EXPECT_EQ(scalar_conditioned_budget(), (ScalarConditionedBudget{true, 12}));
  }
  {
    ScopedEnv env("QUORVEL_MASK_QUEUE_MODE", std::string("depth"));
    EXPECT_EQ(mask_queue_mode(), MaskQueueMode::kDepth);
  }
}

TEST(EnvSwitchTest, DynamicTemplateDfaIsReadOnEveryCall) {
  constexpr char kName[] = "QUORVEL_DYNAMIC_TEMPLATE_DFA";
  ScopedEnv env(kName, std::string("1"));
  EXPECT_FALSE(dynamic_template_dfa_off());
  ::setenv(kName, "0", 1);
  EXPECT_TRUE(dynamic_template_dfa_off());
  ::setenv(kName, " yes\t", 1);
  EXPECT_FALSE(dynamic_template_dfa_off());
  ::unsetenv(kName);
  EXPECT_TRUE(dynamic_template_dfa_off());
}

}  // namespace
}  // namespace quorvel::base
