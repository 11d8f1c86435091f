// Epsilon closure, stepping and longest-match scanning over a tokenizer.
//
// The tokenizer is a DFA with epsilon edges (the hub state 0 reaches every
// compiled component by epsilon, and some components keep epsilon edges
// inside), so callers work with sets of states. The closure and the step are
// on the hot path of every walk, hence three fast paths that build no
// closure at all:
//   - a plain tokenizer (only `dfa`) delegates to the lexer DFA;
//   - a set in which no state has epsilon targets is its own closure;
//   - a single epsilon-free state whose target is epsilon-free steps to
//     {target}.
// Closures are small: the work stack holds eight ids in place, the output is
// a small-buffer set, and membership is a linear scan of the output until it
// grows past kLinearMembershipLimit ids (then a hash set takes over, so a hub
// with thousands of epsilon targets stays linear).
#include <algorithm>
#include <map>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = UINT32_MAX;
constexpr size_t kLinearMembershipLimit = 32;

void sort_unique(TokenizerStateSet& set) {
  if (set.size() < 2) return;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

}  // namespace

void Tokenizer::closure_into(std::span<const uint32_t> states, TokenizerStateSet& out) const {
  out.clear();
  const uint32_t dfa_states = dfa.num_states();
  if (!packed_runtime_metadata && packed_runtime_metadata_segments->empty() &&
      std::all_of(states.begin(), states.end(), [&](uint32_t s) { return s < dfa_states; })) {
    if (!dfa.has_epsilons()) {
      out.assign(states.begin(), states.end());
      sort_unique(out);
      return;
    }
    const std::vector<uint32_t> closed = dfa.epsilon_closure(states);
    out.assign(closed.begin(), closed.end());
    return;
  }
  if (std::none_of(states.begin(), states.end(),
                   [&](uint32_t s) { return has_epsilon_targets(s); })) {
    out.assign(states.begin(), states.end());
    sort_unique(out);
    return;
  }
  // First input id on top of the stack; targets pushed so that the first
  // stored target is taken next.
  absl::InlinedVector<uint32_t, 8> stack(states.rbegin(), states.rend());
  absl::flat_hash_set<uint32_t> seen;  // used once `out` is large
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (out.size() < kLinearMembershipLimit) {
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
    } else {
      if (seen.empty()) seen.insert(out.begin(), out.end());
      if (!seen.insert(s).second) continue;
    }
    out.push_back(s);
    const auto [targets, offset] = stored_epsilon_targets(s);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      if (*it <= kU32Max - offset) stack.push_back(*it + offset);
    }
  }
  std::sort(out.begin(), out.end());
}

TokenizerStateSet Tokenizer::epsilon_closure_set(std::span<const uint32_t> states) const {
  TokenizerStateSet out;
  closure_into(states, out);
  return out;
}

std::vector<uint32_t> Tokenizer::epsilon_closure(std::span<const uint32_t> states) const {
  TokenizerStateSet out;
  closure_into(states, out);
  return std::vector<uint32_t>(out.begin(), out.end());
}

std::vector<uint32_t> Tokenizer::closure_live_for_terminal(std::span<const uint32_t> states,
                                                           uint32_t terminal) const {
  TokenizerStateSet closed;
  closure_into(states, closed);
  std::vector<uint32_t> out;
  for (uint32_t s : closed) {
    if (finalizers(s).contains(terminal) || future_groups(s).contains(terminal)) {
      out.push_back(s);
    }
  }
  return out;  // a closure is already ascending and duplicate-free
}

std::vector<uint32_t> Tokenizer::closure_finalizers(uint32_t state) const {
  TokenizerStateSet closed;
  closure_into(std::span<const uint32_t>(&state, 1), closed);
  std::vector<uint32_t> out;
  for (uint32_t s : closed) {
    for (uint64_t t : finalizers(s)) out.push_back(static_cast<uint32_t>(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TokenizerStateSet Tokenizer::step_set(std::span<const uint32_t> states, uint8_t byte) const {
  TokenizerStateSet out;
  if (is_plain()) {
    const std::vector<uint32_t> next = dfa.step_set(states, byte);
    out.assign(next.begin(), next.end());
    return out;
  }
  if (states.size() == 1 && !has_epsilon_targets(states[0])) {
    if (const std::optional<uint32_t> t = next_state(states[0], byte);
        t && !has_epsilon_targets(*t)) {
      out.push_back(*t);
      return out;
    }
  }
  TokenizerStateSet closed;
  closure_into(states, closed);
  TokenizerStateSet targets;
  for (uint32_t s : closed) {
    if (const std::optional<uint32_t> t = next_state(s, byte)) targets.push_back(*t);
  }
  if (targets.empty()) return out;
  sort_unique(targets);
  closure_into(targets, out);
  return out;
}

TokenizerStateSet Tokenizer::start_set(uint32_t state, bool empty_input) const {
  if (state == 0 && !empty_input) {
    if (const std::shared_ptr<const std::vector<uint32_t>> roots = sorted_dispatch_roots()) {
      return TokenizerStateSet(roots->begin(), roots->end());
    }
  }
  TokenizerStateSet out;
  closure_into(std::span<const uint32_t>(&state, 1), out);
  return out;
}

TokenizerStateSet Tokenizer::step_bytes(uint32_t state, std::span<const uint8_t> bytes) const {
  TokenizerStateSet set = start_set(state, bytes.empty());
  for (uint8_t b : bytes) {
    set = step_set(set, b);
    if (set.empty()) break;
  }
  return set;
}

std::pair<std::vector<TokenizerMatch>, TokenizerStateSet> Tokenizer::scan_matches(
    uint32_t state, std::span<const uint8_t> bytes) const {
  TokenizerStateSet set = start_set(state, bytes.empty());
  if (bytes.empty()) return {{}, std::move(set)};
  struct Longest {
    uint64_t width = 0;
    absl::InlinedVector<uint32_t, 2> ends;
  };
  std::map<uint32_t, Longest> longest;  // ordered: the output is deterministic
  for (size_t i = 0; i < bytes.size(); ++i) {
    set = step_set(set, bytes[i]);
    if (set.empty()) break;
    const uint64_t p = i + 1;
    for (uint32_t s : set) {
      for (uint64_t t : finalizers(s)) {
        Longest& entry = longest[static_cast<uint32_t>(t)];
        if (entry.width < p) {
          entry.width = p;
          entry.ends.assign(1, s);
        } else if (std::find(entry.ends.begin(), entry.ends.end(), s) == entry.ends.end()) {
          entry.ends.push_back(s);
        }
      }
    }
  }
  std::vector<TokenizerMatch> matches;
  for (const auto& [id, entry] : longest) {
    for (uint32_t e : entry.ends) matches.push_back(TokenizerMatch{id, entry.width, e});
  }
  return {std::move(matches), std::move(set)};
}

}  // namespace quorvel::lexer
