// vocabulary_repeat_horizon: hand-computed horizons, the refusals, and the
// cache.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/vocabulary_repeat_horizon.hpp"

namespace quorvel::lexer {
namespace {

using testing::make_dfa;

// A one-group body for `word`: a chain of states, the last accepting; every
// state but the last is live.
LexerDfa word_body(const std::string& word) {
  const uint32_t n = static_cast<uint32_t>(word.size()) + 1;
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    dfa.set_transition(i, static_cast<uint8_t>(word[i]), i + 1);
    dfa.set_state_groups(i, BitSet(1), BitSet::from_indices(1, {0}));
  }
  dfa.set_state_groups(n - 1, BitSet::from_indices(1, {0}), BitSet(1));
  return dfa;
}

TEST(VocabularyRepeatHorizonTest, VocabularyDerivedData) {
  const RepeatHorizonVocabulary vocab({"ba", "", "abc", "cab", "a"});
  EXPECT_EQ(std::vector<uint8_t>(vocab.distinct_bytes().begin(), vocab.distinct_bytes().end()),
            (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(vocab.longest_token_len(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(vocab.longest_tokens().begin(), vocab.longest_tokens().end()),
            (std::vector<uint32_t>{2, 3}));
}

TEST(VocabularyRepeatHorizonTest, HandComputedHorizons) {
  struct Case {
    const char* word;
    std::vector<std::string> tokens;
    uint64_t horizon;
  };
  const Case cases[] = {
      // Every byte of the longest token completes a copy: the bound is met.
      {"a", {"aaa", "b"}, 3},
      // "abab" forces two copies; the longest token "xabab" does too, below
      // its bound of 5, so the full pass decides.
      {"ab", {"ab", "abab", "xabab"}, 2},
      // A piece starting inside a copy: "bab" completes one copy from state
      // 1 ("b") and one more ("ab").
      {"ab", {"bab"}, 2},
      // No token byte completes a copy.
      {"ab", {"a", "aa"}, 0},
      // No token byte is a body byte at all.
      {"ab", {"xyz"}, 0},
  };
  for (const Case& c : cases) {
    RepeatHorizonCache cache;
    EXPECT_EQ(vocabulary_repeat_horizon(cache, word_body(c.word), RepeatHorizonVocabulary(c.tokens)),
              c.horizon)
        << c.word;
  }
}

TEST(VocabularyRepeatHorizonTest, UnsuitableBodiesHaveNoHorizon) {
  const RepeatHorizonVocabulary vocab({"aaa"});
  RepeatHorizonCache cache;
  EXPECT_EQ(vocabulary_repeat_horizon(cache, LexerDfa(), vocab), std::nullopt);
  LexerDfa start_accepts = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
  EXPECT_EQ(vocabulary_repeat_horizon(cache, start_accepts, vocab), std::nullopt);
  LexerDfa two_groups = make_dfa(2, 2, {{0, 'a', 1}}, {{1, 0}});
  EXPECT_EQ(vocabulary_repeat_horizon(cache, two_groups, vocab), std::nullopt);
}

TEST(VocabularyRepeatHorizonTest, CacheAnswersBodiesWithTheSameReachableRows) {
  RepeatHorizonCache cache;
  const RepeatHorizonVocabulary short_vocab({"aa"});
  const RepeatHorizonVocabulary long_vocab({"aaaa"});
  EXPECT_EQ(vocabulary_repeat_horizon(cache, word_body("a"), short_vocab), 2u);
  // Same reachable rows plus an unreachable state: the cached answer comes
  // back, although this vocabulary alone would give 4.
  LexerDfa padded = word_body("a");
  padded.add_state();
  EXPECT_EQ(vocabulary_repeat_horizon(cache, padded, long_vocab), 2u);
  RepeatHorizonCache fresh;
  EXPECT_EQ(vocabulary_repeat_horizon(fresh, padded, long_vocab), 4u);
}

TEST(VocabularyRepeatHorizonTest, ProfileLineWhenTheSwitchIsPresent) {
  setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  RepeatHorizonCache cache;
  // One translation state: every "a" completes a copy and starts the next.
  const std::optional<uint64_t> horizon =
      vocabulary_repeat_horizon(cache, word_body("a"), RepeatHorizonVocabulary({"aaa", "a"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  EXPECT_EQ(horizon, 3u);
  const std::string expected =
      "[quorvel/profile][tokenizer] vocabulary_repeat_horizon body_states=2 "
      "translation_states=1 relevant_bytes=1 horizon=3 elapsed_ms=";
  EXPECT_EQ(err.substr(0, expected.size()), expected);
  EXPECT_EQ(err.back(), '\n');
  // A cached answer writes nothing.
  ::testing::internal::CaptureStderr();
  setenv("QUORVEL_PROFILE_TOKENIZER_TIMING", "1", 1);
  EXPECT_EQ(vocabulary_repeat_horizon(cache, word_body("a"), RepeatHorizonVocabulary({"aaa"})), 3u);
  unsetenv("QUORVEL_PROFILE_TOKENIZER_TIMING");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quorvel::lexer
