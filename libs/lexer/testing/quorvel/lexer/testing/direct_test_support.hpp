// Test support for the direct structural builders: acceptance of a one-group
// DFA, every string over a small alphabet up to a length, random strings,
// and a scoped environment variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer::testing {

// Whether the DFA, run from state 0 over byte moves only, ends in a state
// whose finalizer set holds group 0.
inline bool dfa_accepts(const LexerDfa& dfa, const std::vector<uint8_t>& in) {
  if (dfa.num_states() == 0) return false;
  uint32_t s = 0;
  for (uint8_t b : in) {
    auto t = dfa.state(s).transition(b);
    if (!t) return false;
    s = *t;
  }
  return dfa.state(s).finalizers.contains(0);
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Every string over `alphabet` of length 0..max_len, shortest first.
inline std::vector<std::vector<uint8_t>> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::vector<uint8_t>> out{{}};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) {
        std::vector<uint8_t> s = out[i];
        s.push_back(static_cast<uint8_t>(c));
        out.push_back(std::move(s));
      }
    }
    begin = end;
  }
  return out;
}

// Sets (or, with nullopt, unsets) one environment variable for a scope and
// restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorvel::lexer::testing
