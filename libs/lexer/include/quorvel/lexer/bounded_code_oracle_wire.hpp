// The stored form of a bounded-code intersection oracle, "BCO2".
//
// A compiled or transferred constraint keeps the oracles of its residual
// runtimes, so that a load does not rebuild them (the `oracle_bytes` of a
// saved mask projection and of each dynamic-transfer oracle sidecar entry).
// The bytes are the tag "BCO2" followed by one SparseBoundedCodeOracleWire
// record in the compact record encoding (little-endian; u64 counts before
// lists and byte strings; optional = tag byte 0/1 then the value):
//
//   pattern            DfaWire
//   body               DfaWire
//   body_productive    u64 n, then n bytes 0/1 (one per body state)
//   prefix, suffix     u64 length, then the bytes
//   min, max           u64 each
//   suffix_accepting   BitSet (u64 word count, the words, u64 domain)
//   completion_relations  u64 slots, per slot tag 0 (empty) or 1 + relation
//   exact_powers       u64 count, then relations
//   prefix_sums        u64 count, then relations
//
// where a relation is a SparseBoolRelationWire (state_count u32; row_offsets
// u64 count then u32 each; targets u64 count then u16 each). An older plain
// form without the tag, in which each relation is its dense rows (u64 row
// count, then one BitSet per row), is still read; nothing writes it. The
// oracle's caches are never stored.
//
//   std::vector<uint8_t> bytes = write_bounded_code_oracle_sparse(*runtime);
//   std::optional<BoundedCodeIntersectionOracle> back = read_bounded_code_oracle(bytes);
//
// Reading never trusts the bytes: every count is bounds-checked against the
// input before anything is reserved, and a decoded oracle is only returned
// when every query may index its sets and relations without leaving them
// (see read_bounded_code_oracle). Bad bytes give none, never a fatal error.
// Writing works on an oracle that the program built itself, so a failure
// there is a broken invariant and fatal.
//
// Threads: all functions are plain functions of their arguments; the writer
// holds the runtime's store lock while it encodes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/residual_runtime.hpp"

namespace quorvel::lexer {

struct VirtualResidualMasterSliceArtifact;  // residual_master_slice.hpp

// The four tag bytes of the stored form.
inline constexpr std::array<uint8_t, 4> kBoundedCodeOracleWireTag = {'B', 'C', 'O', '2'};

// The record after the tag; fields in stored order. The DFAs and literals
// are shared with the oracle they come from.
struct SparseBoundedCodeOracleWire {
  std::shared_ptr<const LexerDfa> pattern;
  std::shared_ptr<const LexerDfa> body;
  std::vector<bool> body_productive;
  std::shared_ptr<const std::vector<uint8_t>> prefix;
  std::shared_ptr<const std::vector<uint8_t>> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  BitSet suffix_accepting;
  std::vector<std::optional<SparseBoolRelationWire>> completion_relations;
  std::vector<SparseBoolRelationWire> exact_powers;
  std::vector<SparseBoolRelationWire> prefix_sums;
};

// The tagged bytes of a wire record, written as given (nothing is checked,
// so tests and tools can store records the reader must refuse). Fails with
// the DFA writer's error when a DFA has a transition to u32::MAX or is null.
base::Result<std::vector<uint8_t>> encode_sparse_bounded_code_oracle_wire(
    const SparseBoundedCodeOracleWire& wire);

// The wire record of an oracle: its fields shared, every filled completion
// slot and every power entry through BoolRelation::to_sparse_wire.
// Fatal: "bounded-code oracle is within sparse wire limits" when a relation
// has more than 65,536 states or more than u32::MAX pairs (or malformed
// sparse offsets).
SparseBoundedCodeOracleWire sparse_oracle_wire_of(const BoundedCodeIntersectionOracle& oracle);

// The tagged bytes of an oracle: sparse_oracle_wire_of, then written.
// Fatal: "bounded-code oracle is within sparse wire limits" when a relation
// has more than 65,536 states or more than u32::MAX pairs (or malformed
// sparse offsets); "bounded-code sparse oracle serialization should succeed"
// when a DFA has no stored form (a transition to u32::MAX).
std::vector<uint8_t> encode_bounded_code_oracle_sparse(const BoundedCodeIntersectionOracle& oracle);

// The tagged bytes of a residual runtime's oracle, taken under its store
// lock. Fatal: "called `Result::unwrap()` on an `Err` value" when the lock is
// poisoned; "Static residual projection requires bounded-code oracle" when
// the runtime holds no oracle; the encoding failures above.
std::vector<uint8_t> write_bounded_code_oracle_sparse(const VirtualResidualRuntime& runtime);

// Decodes either form (the tagged one when the input has more than three
// bytes and starts with "BCO2", else the plain one from the first byte).
// Bytes after the record are ignored. None for a truncated record, a bool
// or tag byte other than 0/1, a DFA record that does not decode, and unless:
//   - the pattern has 1 to 4,096 states, the body at least one, and neither
//     has epsilon edges;
//   - body_productive and completion_relations have one entry per body state;
//   - min ≤ max < u64::MAX; prefix and suffix are non-empty;
//   - suffix_accepting spans exactly the pattern states;
//   - exact_powers and prefix_sums have the same length;
//   - every relation is valid over the pattern states (sparse: well-formed
//     with that state count; dense: one row per state, each row spanning
//     the pattern states).
// Tagged relations stay sparse (no dense rows are built); plain ones are
// dense. Caches start empty.
std::optional<BoundedCodeIntersectionOracle> read_bounded_code_oracle(
    std::span<const uint8_t> bytes);

// The oracle part of a master-slice artifact: its two DFAs, body_productive,
// prefix, suffix, suffix_accepting, min and max, one empty completion slot
// per body state and empty power lists (so the power-based queries answer
// unknown; the artifact's own tables serve them). None unless the body rows
// have at least one state and as many as body_productive; the pattern rows
// have at least one state and exactly pattern_states, and the
// suffix_accepting words form a set over them; min ≤ max; rows ≠ 0 and
// max = rows − 1; prefix and suffix are non-empty; and both row sets convert
// back to DFAs.
std::optional<BoundedCodeIntersectionOracle> oracle_from_master_slice(
    const VirtualResidualMasterSliceArtifact& artifact);

}  // namespace quorvel::lexer
