// Lexer DFA minimization: merges the states that accept the same groups and
// behave alike on every byte, then rebuilds the DFA over the merged states.
//
// Entry points (members of LexerDfa, declared in lexer_dfa.hpp):
//   LexerDfa::minimize(dfa)          takes the DFA over, returns the result;
//   dfa.minimized()                  a minimized copy plus old -> new map;
//   dfa.minimized_reachable()        the same, dropping states unreachable
//                                    from state 0 (u32::MAX in the map);
//   dfa.minimized_dfa()              minimized_reachable's DFA, or a copy
//                                    for DFAs with epsilon edges.
//
// Equivalence looks at finalizers and byte moves only; epsilon edges and
// future groups play no part. Future groups are derived data: each path
// clears them before partitioning and recomputes them (strict form) on the
// result. A cheap signature test (LexerDfa::signature_classes) recognises
// many already-minimal DFAs without building the predecessor index; on DFAs
// with no self loop its verdict is trusted even when they have longer
// cycles, so such a DFA can keep equivalent states on a cycle (the full
// refinement runs whenever signatures collide or a self loop exists).
//
// Result numbering is deterministic: new state i is block i of the final
// blocks (refinement order, or the signature post-order), after the block
// holding state 0 trades places with block 0.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/partition_refinement.hpp"

namespace quorvel::lexer {

// Verdict of LexerDfa::signature_classes.
struct SignatureOutcome {
  enum class Kind : uint8_t {
    kAlreadyMinimal,  // all signatures distinct, no self loop; blocks are n
                      // singletons in signature-class (post-)order
    kMerged,          // two or more states share a signature
    kUndecided,       // all distinct, but a self loop makes it inconclusive
  };

  Kind kind = Kind::kUndecided;
  std::vector<uint32_t> class_of;             // kMerged: class of every state
  std::vector<std::vector<uint32_t>> blocks;  // kAlreadyMinimal, kMerged
};

}  // namespace quorvel::lexer
