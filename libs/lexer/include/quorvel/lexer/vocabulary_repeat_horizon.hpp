// vocabulary_repeat_horizon: how many whole repetitions of a repeat body one
// vocabulary token can force.
//
// The horizon is the largest number of body repetitions that every live way
// of reading some contiguous piece of one vocabulary token must complete,
// over all tokens, all pieces and all starting configurations of the body.
// Stages that would otherwise follow a large repeat up to its bound (the
// residual runtimes' mask projections among them) use it to cap the number
// of body boundaries one token can cross.
//
// The analysis builds "translation states" (for each body state, the fewest
// repetitions completed relative to the best configuration) breadth-first
// over the vocabulary's distinct bytes, then walks tokens through the
// weighted translation rows. It gives up quietly (none) past 8,192
// translation states, an increment above 65,535 or 1,000,000 row entries.
//
//   RepeatHorizonVocabulary vocab(token_strings);
//   RepeatHorizonCache cache;
//   std::optional<uint64_t> h = vocabulary_repeat_horizon(cache, body, vocab);
//
// With QUORVEL_PROFILE_TOKENIZER_TIMING present (read on every call) a
// computed horizon writes one "[quorvel/profile][tokenizer]
// vocabulary_repeat_horizon ..." line.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The vocabulary data the horizon reads: the token byte strings and what is
// derived from them once at construction (distinct bytes ascending, longest
// length, the tokens of that length in token order). Immutable; share freely.
class RepeatHorizonVocabulary {
 public:
  explicit RepeatHorizonVocabulary(std::vector<std::string> tokens);

  std::span<const std::string> tokens() const { return tokens_; }
  std::span<const uint8_t> distinct_bytes() const { return distinct_bytes_; }
  uint64_t longest_token_len() const { return longest_len_; }
  std::span<const uint32_t> longest_tokens() const { return longest_tokens_; }

 private:
  std::vector<std::string> tokens_;
  std::vector<uint8_t> distinct_bytes_;
  uint64_t longest_len_ = 0;
  std::vector<uint32_t> longest_tokens_;  // indices into tokens_
};

// Memo of answers by compact body (the states reachable from state 0,
// renumbered breadth-first, with their rows and acceptance), shared between
// threads. The lock is held only for the lookup and the insert; entries are
// never removed; the first insert for a body wins.
class RepeatHorizonCache {
 public:
  std::optional<std::optional<uint64_t>> lookup(const std::vector<uint32_t>& key) const;
  // Inserts unless present; returns the answer the cache holds afterwards.
  std::optional<uint64_t> insert(std::vector<uint32_t> key, std::optional<uint64_t> answer);

 private:
  mutable std::mutex mu_;
  std::map<std::vector<uint32_t>, std::optional<uint64_t>> answers_;
};

// The horizon of `body` (one group; state 0 must not accept) against
// `vocabulary`; none when the body is unsuitable or a growth limit is hit.
std::optional<uint64_t> vocabulary_repeat_horizon(RepeatHorizonCache& cache,
                                                  const LexerDfa& body,
                                                  const RepeatHorizonVocabulary& vocabulary);

}  // namespace quorvel::lexer
