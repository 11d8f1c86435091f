// Test support for product automata: seeded random one-group DFAs with
// correct future sets, and a slow simulation of product components on byte
// strings (no classes, no trap states, no tuples) to compare products with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer::testing {

// A DFA as the shared operand the product components hold.
inline std::shared_ptr<const LexerDfa> share(LexerDfa dfa) {
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

// A one-group DFA over bytes 'a' .. 'a' + num_bytes - 1 whose future sets
// are exact (recomputed), optionally with a full self-loop trap state as its
// last state that some moves lead into.
inline LexerDfa random_one_group_dfa(std::mt19937_64& rng, uint32_t num_states,
                                     uint32_t num_bytes, double density, double accept,
                                     bool with_trap) {
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const uint32_t n = num_states + (with_trap ? 1 : 0);
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (uint32_t s = 0; s < num_states; ++s) {
    for (uint32_t b = 0; b < num_bytes; ++b) {
      if (coin(rng) >= density) continue;
      uint32_t t = static_cast<uint32_t>(rng() % n);
      dfa.set_transition(s, static_cast<uint8_t>('a' + b), t);
    }
    BitSet fin(1);
    if (coin(rng) < accept) fin.insert(0);
    dfa.set_state_groups(s, fin, BitSet(1));
  }
  if (with_trap) {
    for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(n - 1, static_cast<uint8_t>(b), n - 1);
  }
  dfa.recompute_future_groups();
  return dfa;
}

// Slow run of one component over a byte string: the state reached, or none
// when the component has no move on some byte.
inline std::optional<uint32_t> run_component(const ProductComponent& c, const std::string& input) {
  uint32_t s = 0;
  for (char ch : input) {
    const uint8_t b = static_cast<uint8_t>(ch);
    if (c.is_byte_set_sequence()) {
      if (s >= c.length || !(*c.byte_sets)[s].contains(b)) return std::nullopt;
      ++s;
    } else if (c.is_virtual_repeat()) {
      const uint32_t n = c.dfa->num_states();
      const uint32_t k = s / n, q = s % n;
      if (k >= c.max || c.dfa->state(q).finalizers.contains(0)) return std::nullopt;
      auto t = c.dfa->transition(q, b);
      if (!t) return std::nullopt;
      s = c.dfa->state(*t).finalizers.contains(0) ? (k + 1) * n : k * n + *t;
    } else {
      auto t = c.dfa->transition(s, b);
      if (!t) return std::nullopt;
      s = *t;
    }
  }
  return s;
}

// Does the component accept the whole string?
inline bool component_accepts(const ProductComponent& c, const std::string& input) {
  auto s = run_component(c, input);
  return s.has_value() && c.state_flags(*s).accepting;
}

// Does some extension of the string by one or more bytes over `alphabet` of
// length at most `depth` reach acceptance? (Brute force.)
inline bool component_future(const ProductComponent& c, const std::string& input,
                             const std::string& alphabet, uint32_t depth) {
  if (depth == 0) return false;
  for (char ch : alphabet) {
    std::string next = input + ch;
    if (!run_component(c, next).has_value()) continue;
    if (component_accepts(c, next) || component_future(c, next, alphabet, depth - 1)) return true;
  }
  return false;
}

// A random string over `alphabet` of length 0 .. max_len.
inline std::string random_string(std::mt19937_64& rng, const std::string& alphabet,
                                 uint32_t max_len) {
  const std::vector<uint8_t> bytes = random_bytes(rng, alphabet, max_len);
  return {bytes.begin(), bytes.end()};
}

}  // namespace quorvel::lexer::testing
