// Test support: one tokenizer in every representation the runtime reads.
//
// The same automaton is rebuilt with its rows held by each static
// representation in turn (plain DFA, packed rows, packed row blocks,
// compressed segments, packed compressed segments) and round-tripped through
// the saved layouts (TKF2, TKF3 with packed metadata, TKS2, TKP1), so a
// differential test can run the same checks on every one of them.
// REQUIRES for the segment forms: state 0 is the hub without byte moves and
// every move of the other states stays among them (what the tokenizer
// compiler builds).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/lexer/compressed_tokenizer.hpp"
#include "quorvel/lexer/fast_tokenizer.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/packed_tokenizer.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/tokenizer_decode.hpp"
#include "quorvel/lexer/testing/tokenizer_test_support.hpp"

namespace quorvel::lexer::testing {

// Rows of states first .. first+count-1 of `dfa` as packed rows, targets
// minus `base`.
inline std::shared_ptr<const PackedRuntimeTransitions> packed_rows_of(const LexerDfa& dfa,
                                                                      uint32_t first,
                                                                      uint32_t count,
                                                                      uint32_t base) {
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> targets;
  for (uint32_t s = first; s < first + count; ++s) {
    for (const LexerTransition& t : dfa.state(s).transitions) {
      bytes.push_back(t.byte);
      targets.push_back(t.target - base);
    }
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
  }
  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  rows->bytes = PackedByteArray::owned(std::move(bytes));
  rows->targets = PackedTargets::U32{std::make_shared<const std::vector<uint32_t>>(std::move(targets))};
  return rows;
}

struct NamedTokenizer {
  std::string name;
  Tokenizer tok;
};

// `tok` itself (moved in) plus its other representations. Every variant
// must answer every static-state query like the first.
inline std::vector<NamedTokenizer> tokenizer_representations(Tokenizer tok) {
  std::vector<NamedTokenizer> out;
  const LexerDfa plain = tok.materialize();
  const uint32_t n = plain.num_states();
  const uint32_t terms = tok.num_terminals;
  auto decoded = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    auto back = decode_tokenizer_bytes(bytes);
    EXPECT_TRUE(back.has_value()) << name << ": " << back.error().message();
    if (back.has_value()) out.push_back({name, std::move(*back)});
  };
  decoded("TKF2", encode_fast_tokenizer(tok));
  decoded("TKF3", encode_tkf3_tokenizer(tok));
  decoded("TKS2", encode_compressed_tokenizer(tok));
  decoded("TKP1", encode_packed_tokenizer(tok));
  out.push_back({"materialized", Tokenizer::from_dfa(plain.clone(), terms, tok.exprs)});
  if (n > 1) {
    // Packed rows for every state.
    Tokenizer rows = Tokenizer::from_dfa(without_rows(plain, 0, n), terms, tok.exprs);
    rows.packed_runtime_transitions = packed_rows_of(plain, 0, n, 0);
    out.push_back({"packed rows", std::move(rows)});
    // One packed row block over the component states.
    Tokenizer block = Tokenizer::from_dfa(without_rows(plain, 1, n - 1), terms, tok.exprs);
    block.packed_runtime_transition_segments =
        std::make_shared<const std::vector<PackedRuntimeTransitionSegment>>(
            std::vector<PackedRuntimeTransitionSegment>{{1, packed_rows_of(plain, 1, n - 1, 1)}});
    out.push_back({"packed row block", std::move(block)});
    // A compressed segment over the component states, and its packed form.
    CompressedTransitionSegment seg = segment_from_rows(plain, 1, n - 1);
    if (auto packed = pack_compressed_segment(seg)) {
      Tokenizer pc = Tokenizer::from_dfa(without_rows(plain, 1, n - 1), terms, tok.exprs);
      pc.packed_compressed_transition_segments =
          std::make_shared<const std::vector<PackedCompressedTransitionSegment>>(
              std::vector<PackedCompressedTransitionSegment>{
                  freeze_packed_compressed_segment(seg, std::move(*packed))});
      out.push_back({"packed compressed segment", std::move(pc)});
    }
    out.push_back({"compressed segment",
                   Tokenizer::from_dfa_with_segments(without_rows(plain, 1, n - 1), terms,
                                                     tok.exprs, {std::move(seg)})});
  }
  out.insert(out.begin(), NamedTokenizer{"compiled", std::move(tok)});
  return out;
}

}  // namespace quorvel::lexer::testing
