// Byte-class refinement shared by the product builders: the coarsest
// partition of the 256 bytes in which every applied splitter is a union of
// classes. Each splitter cuts the classes it straddles into their inside
// and outside parts, in place; a splitter met again is skipped (a
// lookup-only hash set), so class numbering depends only on the order in
// which splitters are first met.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer::internal {

using base::U8Set;

class ByteClassRefiner {
 public:
  ByteClassRefiner() : classes_{U8Set::full()} {}

  void apply(const U8Set& splitter) {
    if (splitter.is_empty() || splitter == U8Set::full()) return;
    if (!applied_.insert(splitter).second) return;
    classes_ = refine_byte_partition(std::move(classes_), splitter);
  }

  // Every state's per-target byte sets, in state order, then order of each
  // target's first byte.
  void apply_dfa(const LexerDfa& dfa) {
    std::array<uint32_t, 256> targets;
    std::array<U8Set, 256> sets;
    for (const LexerDfaState& state : dfa.states()) {
      uint32_t n = 0;
      for (const LexerTransition& t : state.transitions) {
        uint32_t i = 0;
        while (i < n && targets[i] != t.target) ++i;
        if (i == n) {
          targets[n] = t.target;
          sets[n] = U8Set{};
          ++n;
        }
        sets[i].insert(t.byte);
      }
      for (uint32_t i = 0; i < n; ++i) apply(sets[i]);
    }
  }

  // Classes in final order.
  const std::vector<U8Set>& classes() const { return classes_; }

 private:
  std::vector<U8Set> classes_;
  absl::flat_hash_set<U8Set> applied_;  // lookup only
};

}  // namespace quorvel::lexer::internal
