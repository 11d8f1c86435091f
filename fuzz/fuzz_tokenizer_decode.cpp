// Saved tokenizers: any input must decode to an error or to a tokenizer
// whose per-state queries stay inside its tables.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/tokenizer_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tokenizer = quorvel::lexer::decode_tokenizer_bytes(std::span<const uint8_t>(data, size));
  if (!tokenizer.has_value()) return 0;
  // Step from the start over the first bytes of the input.
  const quorvel::lexer::Tokenizer& tok = *tokenizer;
  uint32_t state = 0;
  const size_t walk = size < 32 ? size : 32;
  for (size_t i = 0; i < walk && state < tok.num_states(); ++i) {
    (void)tok.finalizers(state);
    (void)tok.future_groups(state);
    (void)tok.epsilon_targets(state);
    for (auto t = tok.transitions(state); auto edge = t.next();) (void)edge;
    std::optional<uint32_t> next = tok.next_state(state, data[i]);
    if (!next) break;
    state = *next;
  }
  return 0;
}
