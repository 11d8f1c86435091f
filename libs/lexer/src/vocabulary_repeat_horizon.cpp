// The vocabulary repeat horizon: translation states of a repeat body over
// the vocabulary's bytes, then the heaviest token walk through them.

#include "quorvel/lexer/vocabulary_repeat_horizon.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/product_helpers.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kMaxTranslationStates = 8192;
constexpr uint64_t kMaxRowEntries = 1'000'000;
constexpr uint32_t kMaxIncrement = 65535;

bool accepts(const LexerDfa& dfa, uint32_t s) { return dfa.states()[s].finalizers.contains(0); }
bool live(const LexerDfa& dfa, uint32_t s) {
  return dfa.states()[s].possible_future_group_ids.contains(0);
}

// The states reachable from state 0, renumbered breadth-first (targets in
// the order of each sorted row), flattened as: per state its acceptance,
// its row length, then (byte, new target) pairs. Two bodies with the same
// key behave the same for the horizon.
std::vector<uint32_t> compact_body_key(const LexerDfa& body) {
  std::vector<uint32_t> key;
  const uint32_t n = body.num_states();
  if (n == 0) return key;
  std::vector<uint32_t> renumbered(n, std::numeric_limits<uint32_t>::max());
  std::vector<uint32_t> order{0};
  renumbered[0] = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const LexerDfaState& state = body.states()[order[i]];
    key.push_back(accepts(body, order[i]) ? 1 : 0);
    key.push_back(static_cast<uint32_t>(state.transitions.size()));
    for (const LexerTransition& t : state.transitions) {
      if (t.target >= n) base::fatal("repeat body transition target out of range");
      if (renumbered[t.target] == std::numeric_limits<uint32_t>::max()) {
        renumbered[t.target] = static_cast<uint32_t>(order.size());
        order.push_back(t.target);
      }
      key.push_back(t.byte);
      key.push_back(renumbered[t.target]);
    }
  }
  return key;
}

struct Translation {
  std::vector<WeightedRow> rows;  // one per translation state, by number
  uint32_t max_increment = 0;
};

// Breadth-first search over translation states; none on a growth limit.
std::optional<Translation> translate(const LexerDfa& body, std::span<const uint8_t> bytes) {
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  const uint32_t n = body.num_states();
  std::vector<std::vector<uint32_t>> states;  // entries: kNone = no configuration
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> number_of;
  std::vector<uint32_t> first(n, kNone);
  first[0] = 0;
  number_of.emplace(first, 0);
  states.push_back(std::move(first));
  Translation out;
  uint64_t written = 0;
  std::vector<uint32_t> successor(n);
  for (size_t idx = 0; idx < states.size(); ++idx) {
    WeightedRow row;  // every entry (none, 0)
    for (uint8_t b : bytes) {
      std::fill(successor.begin(), successor.end(), kNone);
      const std::vector<uint32_t>& current = states[idx];
      for (uint32_t j = 0; j < n; ++j) {
        const uint32_t d = current[j];
        if (d == kNone) continue;
        const std::optional<uint32_t> target = body.states()[j].transition(b);
        if (!target) continue;
        const uint32_t t = *target;
        if (t >= n) base::fatal("repeat body transition target out of range");
        if (accepts(body, t)) successor[0] = std::min(successor[0], d + 1);
        if (live(body, t)) successor[t] = std::min(successor[t], d);
      }
      const uint32_t m = *std::min_element(successor.begin(), successor.end());
      if (m == kNone) continue;
      for (uint32_t& e : successor) {
        if (e != kNone) e -= m;
      }
      uint32_t number;
      if (auto it = number_of.find(successor); it != number_of.end()) {
        number = it->second;
      } else {
        if (states.size() >= kMaxTranslationStates) return std::nullopt;
        number = static_cast<uint32_t>(states.size());
        number_of.emplace(successor, number);
        states.push_back(successor);
      }
      if (m > kMaxIncrement) return std::nullopt;
      row[b] = WeightedTransition{number, static_cast<uint16_t>(m)};
      if (++written > kMaxRowEntries) return std::nullopt;
      out.max_increment = std::max(out.max_increment, m);
    }
    out.rows.push_back(row);
  }
  return out;
}

uint64_t token_value(std::span<const WeightedRow> rows, const std::string& token,
                     std::vector<int32_t>& cur, std::vector<int32_t>& next) {
  const auto* data = reinterpret_cast<const uint8_t*>(token.data());
  return max_token_crossing_weight(rows, std::span<const uint8_t>(data, token.size()), cur, next);
}

}  // namespace

RepeatHorizonVocabulary::RepeatHorizonVocabulary(std::vector<std::string> tokens)
    : tokens_(std::move(tokens)) {
  bool seen[256] = {};
  for (uint32_t i = 0; i < tokens_.size(); ++i) {
    const std::string& token = tokens_[i];
    for (char c : token) seen[static_cast<uint8_t>(c)] = true;
    if (token.size() > longest_len_) {
      longest_len_ = token.size();
      longest_tokens_.clear();
    }
    if (token.size() == longest_len_ && !token.empty()) longest_tokens_.push_back(i);
  }
  for (int b = 0; b < 256; ++b) {
    if (seen[b]) distinct_bytes_.push_back(static_cast<uint8_t>(b));
  }
}

std::optional<std::optional<uint64_t>> RepeatHorizonCache::lookup(
    const std::vector<uint32_t>& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> RepeatHorizonCache::insert(std::vector<uint32_t> key,
                                                   std::optional<uint64_t> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_.emplace(std::move(key), answer).first->second;
}

std::optional<uint64_t> vocabulary_repeat_horizon(RepeatHorizonCache& cache,
                                                  const LexerDfa& body,
                                                  const RepeatHorizonVocabulary& vocabulary) {
  std::vector<uint32_t> key = compact_body_key(body);
  if (std::optional<std::optional<uint64_t>> hit = cache.lookup(key)) return *hit;
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  const base::Instant start = base::Instant::now();
  const std::span<const uint8_t> bytes = vocabulary.distinct_bytes();

  std::optional<uint64_t> answer;
  size_t translation_states = 0;
  if (body.num_states() != 0 && body.num_groups() == 1 && !accepts(body, 0)) {
    if (std::optional<Translation> translation = translate(body, bytes)) {
      translation_states = translation->rows.size();
      if (translation->max_increment == 0) {
        answer = 0;
      } else {
        uint64_t bound = 0;
        if (__builtin_mul_overflow(uint64_t{translation->max_increment},
                                   vocabulary.longest_token_len(), &bound)) {
          bound = std::numeric_limits<uint64_t>::max();
        }
        std::vector<int32_t> cur(translation->rows.size());
        std::vector<int32_t> next(translation->rows.size());
        for (uint32_t i : vocabulary.longest_tokens()) {
          if (token_value(translation->rows, vocabulary.tokens()[i], cur, next) == bound) {
            answer = bound;
            break;
          }
        }
        if (!answer) {
          // The maximum is order-independent, so one serial pass gives the
          // same answer a parallel fold would.
          uint64_t best = 0;
          for (const std::string& token : vocabulary.tokens()) {
            best = std::max(best, token_value(translation->rows, token, cur, next));
          }
          answer = best;
        }
      }
    }
  }
  if (profile && answer) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("vocabulary_repeat_horizon")
        .kv("body_states", uint64_t{body.num_states()})
        .kv("translation_states", uint64_t{translation_states})
        .kv("relevant_bytes", uint64_t{bytes.size()})
        .kv("horizon", *answer)
        .kv_ms("elapsed_ms", start)
        .emit();
  }
  return cache.insert(std::move(key), answer);
}

}  // namespace quorvel::lexer
