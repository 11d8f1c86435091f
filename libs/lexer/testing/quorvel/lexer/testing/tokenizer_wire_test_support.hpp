// Test support for the tokenizer byte layouts: seeded random tokenizers, a
// per-state view of a tokenizer that is compared across encode / decode, and
// little helpers to cut and patch saved bytes and read the decode error.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/tokenizer_decode.hpp"

namespace quorvel::lexer::testing {

using Bytes = std::vector<uint8_t>;

// What one state answers, independent of the representation holding it.
struct StateView {
  std::vector<LexerTransition> transitions;  // ascending by byte
  std::set<uint32_t> finalizers;
  std::set<uint32_t> futures;
  std::vector<uint32_t> epsilons;  // stored order
  friend bool operator==(const StateView&, const StateView&) = default;
};

// The view of every state of a plain DFA, read from its raw states.
inline std::vector<StateView> view_of_dfa(const LexerDfa& dfa) {
  std::vector<StateView> out;
  for (const LexerDfaState& s : dfa.states()) {
    out.push_back({s.transitions, members(s.finalizers), members(s.possible_future_group_ids),
                   s.epsilons});
  }
  return out;
}

// The view of every static state of a tokenizer, through its queries.
inline std::vector<StateView> view_of_tokenizer(const Tokenizer& tok) {
  std::vector<StateView> out;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    StateView v;
    v.transitions = tok.transitions(s).collect();
    v.finalizers = members(tok.finalizers(s));
    v.futures = members(tok.future_groups(s));
    v.epsilons = tok.epsilon_targets(s);
    out.push_back(std::move(v));
  }
  return out;
}

// A random plain DFA for a tokenizer: n states, g groups, epsilon edges on
// some states, finalizer and future sets random over g.
inline LexerDfa random_tokenizer_dfa(std::mt19937_64& rng, uint32_t n, uint32_t g) {
  RandomDfaShape shape{n, g, 6, 0.4, 0.2, 0.15, false};
  LexerDfa dfa = random_dfa(rng, shape);
  for (uint32_t i = 0; i < g; ++i) {
    dfa.set_group_u8set(i, U8Set::from_range(static_cast<uint8_t>('a' + i), 'z'));
  }
  return dfa;
}

inline void put_u32_at(Bytes& b, size_t pos, uint32_t v) { std::memcpy(b.data() + pos, &v, 4); }
inline void put_u64_at(Bytes& b, size_t pos, uint64_t v) { std::memcpy(b.data() + pos, &v, 8); }
inline uint32_t get_u32_at(const Bytes& b, size_t pos) {
  uint32_t v;
  std::memcpy(&v, b.data() + pos, 4);
  return v;
}
inline void append_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The first `len` bytes of `b`.
inline Bytes prefix(Bytes b, size_t len) {
  b.resize(len);
  return b;
}

// The message decoding `bytes` fails with, or "<decoded>".
inline std::string decode_error(const Bytes& bytes) {
  const auto r = decode_tokenizer_bytes(bytes);
  return r.has_value() ? std::string("<decoded>") : r.error().message();
}

}  // namespace quorvel::lexer::testing
