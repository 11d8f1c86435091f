// The saved form of a LexerDfa inside larger records (Expr nodes of kind
// Dfa, tokenizer artifacts, bounded-repeat oracles), in the compact record
// encoding:
//
//   DfaWire       states (u64 n, then n DfaStateWire), then
//                 group_id_to_u8set (u64 g, then g U8Set records, 32 bytes)
//   DfaStateWire  transitions (u64 t, then t times byte u8 + target u32),
//                 finalizers (BitSet), possible_future_group_ids (BitSet)
//
// The state record has no field for epsilon edges, so the writer carries
// them in extra states placed after the R real ones. Each holds up to 253
// targets of one source as pseudo-transitions:
//
//   (0, u32::MAX) (1, "ESPE") (2, source) (3, t0) (4, t1) ...
//
// and a final trailer state (0, u32::MAX) (1, "TSPE") (2, R) (3, M) counts
// the M metadata states. Both kinds carry empty BitSets. No real move may
// target u32::MAX, which is what tells the extra states apart; and since no
// real move enters them, a reader that ignores epsilon edges never visits
// them. A DFA without epsilon edges is written with exactly its R states.
//
//   std::vector<uint8_t> bytes = QUORVEL_TRY(base::encode_record(dfa));
//   LexerDfa back = QUORVEL_TRY(base::decode_record<LexerDfa>(bytes));
//
// Reading checks everything the DFA operations assume, so saved bytes can
// never yield a DFA that breaks the model's invariants:
//   - the epsilon metadata (tags, counts, contiguous slots, sources and
//     targets below R, no duplicate edge), with the messages listed at
//     parse_lexer_epsilon_metadata;
//   - per real state, in state order: transition bytes strictly ascending
//     ("lexer DFA transitions are not sorted by byte"), every target below
//     the state count ("lexer DFA transition target is out of range"), and
//     both BitSets over exactly the group count ("lexer DFA group set does
//     not span the group count");
//   - the state and group counts fit u32 ("lexer DFA state count does not
//     fit u32", "lexer DFA group count does not fit u32").
// BitSets whose words do not fit their domain fail in the BitSet reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/core_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// The target that marks an epsilon metadata or trailer state; never a real
// state id.
inline constexpr uint32_t kReservedDeadTarget = 0xFFFFFFFFu;
// "ESPE" and "TSPE" read as little-endian u32 values.
inline constexpr uint32_t kEpsilonMetadataTag = 0x45505345u;
inline constexpr uint32_t kEpsilonTrailerTag = 0x45505354u;
// Targets per metadata state: slots 3..255 of the byte-keyed entries.
inline constexpr uint32_t kEpsilonTargetsPerMetadataState = 253;

// One state as it travels: the real states' fields without their epsilon
// lists, or an epsilon metadata / trailer state. Transitions keep their
// stored order (the reader checks it later, for real states only).
struct DfaStateWire {
  std::vector<LexerTransition> transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;

  friend bool operator==(const DfaStateWire&, const DfaStateWire&) = default;
};

// Writes `dfa` as a DfaWire record. Fails with the Serialization error
// "lexer DFA contains the reserved dead transition target" when a real
// transition targets u32::MAX; nothing is written then. Epsilon targets are
// not checked.
base::Result<void> write_lexer_dfa_wire(const LexerDfa& dfa, base::RecordWriter& writer);
base::Result<void> write_lexer_dfa_wire(const LexerDfa& dfa, base::RecordSizer& sizer);

// Reads a DfaWire record into a DFA with empty caches, validated as the
// header comment lists. Errors are of kind Serialization: the record
// reader's own (truncation, BitSet domain) or the texts above.
base::Result<LexerDfa> read_lexer_dfa_wire(base::RecordReader& reader);

// Folds the epsilon metadata states and the trailer out of `states`.
// Returns none when the last state is no trailer (the list is unchanged),
// or the R epsilon lists after cutting `states` to its first R entries.
// Errors (kind Serialization; `states` is then unchanged):
//   "malformed lexer epsilon metadata trailer"
//   "lexer epsilon metadata trailer omitted real-state count"
//   "lexer epsilon metadata trailer omitted metadata-state count"
//   "lexer epsilon metadata counts do not match serialized state count"
//   "malformed lexer epsilon metadata state"
//   "lexer epsilon metadata omitted source state"
//   "lexer epsilon metadata source is out of range"
//   "lexer epsilon metadata target slots are not contiguous"
//   "lexer epsilon metadata target is out of range"
//   "lexer epsilon metadata contains a duplicate edge"
//   "lexer epsilon metadata state contains no targets"
base::Result<std::optional<std::vector<std::vector<uint32_t>>>> parse_lexer_epsilon_metadata(
    std::vector<DfaStateWire>& states);

// A run of consecutive tokenizer states whose transitions are rows over one
// byte-class alphabet. State state_offset + i owns entries row_offsets[i] up
// to row_offsets[i + 1]; an entry (class, relative target) stands for a move
// on every member byte of the class to state_offset + target. The arrays are
// immutable and reference-counted so copies of a segment share them.
//
// Record form (fields in order): state_offset u32, state_count u32,
// byte_to_class (u64 count, bytes), class_members (u64 count, then per class
// u64 count and bytes), row_offsets (u64 count, u32 each), entries (u64
// count, then class u8 + target u32 each), expanded_transition_count u64.
// Reading keeps the fields as they come: the decoder that places a segment
// checks them against its tokenizer.
struct CompressedTransitionSegment {
  uint32_t state_offset = 0;
  uint32_t state_count = 0;
  std::shared_ptr<const std::vector<uint8_t>> byte_to_class;
  std::shared_ptr<const std::vector<std::vector<uint8_t>>> class_members;
  std::shared_ptr<const std::vector<uint32_t>> row_offsets;
  // The entries split into parallel arrays, same order.
  std::shared_ptr<const std::vector<uint8_t>> entry_classes;
  std::shared_ptr<const std::vector<uint32_t>> entry_targets;
  uint64_t expanded_transition_count = 0;

  // True when every entry (c, r) of state s's row and every member byte b
  // of class c has per_state[state_offset + r] == per_byte[b]; an empty row
  // is true. s below state_offset, a row, class, target or byte past its
  // array is a fatal error.
  bool row_matches(uint32_t s, std::span<const uint32_t> per_state,
                   std::span<const uint32_t> per_byte) const;

  // Field-wise equality of the array contents.
  friend bool operator==(const CompressedTransitionSegment& a,
                         const CompressedTransitionSegment& b);
};

base::Result<void> write_record(base::RecordWriter& writer, const CompressedTransitionSegment& seg);
base::Result<void> write_record(base::RecordSizer& sizer, const CompressedTransitionSegment& seg);
base::Result<CompressedTransitionSegment> read_record(base::RecordReader& reader,
                                                      base::RecordTag<CompressedTransitionSegment>);

// A relation by rows, the saved form used by bounded-repeat oracles: row i
// holds targets[row_offsets[i] .. row_offsets[i + 1]]. Their readers give the
// rows meaning and check the limits.
struct SparseBoolRelationWire {
  uint32_t state_count = 0;
  std::vector<uint32_t> row_offsets;
  std::vector<uint16_t> targets;

  static constexpr auto record_fields() {
    return std::tuple{&SparseBoolRelationWire::state_count, &SparseBoolRelationWire::row_offsets,
                      &SparseBoolRelationWire::targets};
  }
  friend bool operator==(const SparseBoolRelationWire&, const SparseBoolRelationWire&) = default;
};

// Record hooks, so a LexerDfa is a field type like any other.
inline base::Result<void> write_record(base::RecordWriter& writer, const LexerDfa& dfa) {
  return write_lexer_dfa_wire(dfa, writer);
}
inline base::Result<void> write_record(base::RecordSizer& sizer, const LexerDfa& dfa) {
  return write_lexer_dfa_wire(dfa, sizer);
}
inline base::Result<LexerDfa> read_record(base::RecordReader& reader, base::RecordTag<LexerDfa>) {
  return read_lexer_dfa_wire(reader);
}

}  // namespace quorvel::lexer
