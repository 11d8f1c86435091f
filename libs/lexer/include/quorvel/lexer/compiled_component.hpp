// CompiledComponent: one separately compiled piece of a tokenizer, a lexer
// DFA whose group k accepts global terminal terminal_ids[k]. Partition
// compiles produce them, the adaptive merge combines them, and
// join_components_with_hub puts them behind the tokenizer's hub state.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

struct CompiledComponent {
  std::vector<uint64_t> terminal_ids;  // one global terminal id per group of dfa
  LexerDfa dfa;
  bool isolated = false;  // kept out of every adaptive merge
};

}  // namespace quorvel::lexer
