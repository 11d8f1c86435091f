// ComponentAutomaton: the automaton of one tokenizer component in its local
// numbering (state 0 is its start), in one of three forms: a plain LexerDfa,
// a LexerDfa whose moves sit in one compressed class-row segment, or a
// deferred dense intersection whose rows are not written yet. Tokenizer
// assembly asks for the compressed form (big products keep class rows); the
// partitioned join asks for the plain form.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"

namespace quorvel::lexer {

class ComponentAutomaton {
 public:
  struct Dfa {
    LexerDfa dfa;
  };
  // segment.state_offset counts from the component's own state 0.
  struct DfaWithSegment {
    LexerDfa dfa;
    CompressedTransitionSegment segment;
  };
  struct DeferredDense {
    DeferredDenseIntersection record;
  };
  using Value = std::variant<Dfa, DfaWithSegment, DeferredDense>;

  explicit ComponentAutomaton(Value value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  // States of the DFA, or the reachable pair states of a deferred product.
  uint64_t state_count() const;
  // True for a segment form, or a deferred product with rows still pending.
  bool needs_segment_assembly() const;

  // Dfa: (dfa, none). DfaWithSegment: as stored. DeferredDense: metadata DFA
  // and class-row segment; fatal "deferred dense transition rows must
  // materialize" when the rows cannot be written.
  std::pair<LexerDfa, std::optional<CompressedTransitionSegment>> materialize_compressed() &&;

  // A plain LexerDfa: a segment's rows written into its states (bytes in
  // order, target state_offset + t), a deferred product expanded.
  LexerDfa materialize_plain() &&;

 private:
  Value value_;
};

}  // namespace quorvel::lexer
