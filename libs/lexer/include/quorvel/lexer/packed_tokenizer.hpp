// The packed tokenizer section "TKP1": a compact, self-describing saved form
// of a Tokenizer.
//
//   offset 0  4 bytes  "TKP1"
//   offset 4  rest     one PackedTokenizerArtifact in the record encoding
//
// Byte transitions are split in two halves. The bytes on which a state moves
// form its byte row; equal byte rows are stored once and each state names its
// row by id. The targets form a target row of LEB128 numbers, written plainly
// or as zigzag deltas from the previous target, whichever is strictly
// shorter (mode byte 0 = plain, 1 = delta). Epsilon targets, finalizer and
// future sets are offset lists over flat u32 value lists.
//
// The reader checks everything before it builds anything, and it does not
// rebuild per-state transition lists: the rows become the tokenizer's
// PackedRuntimeTransitions, so a loaded tokenizer answers transition queries
// from flat arrays. The base DFA of the result has the states with their
// epsilon lists and group sets but no byte moves.
//
//   std::vector<uint8_t> bytes = encode_packed_tokenizer(tok);
//   base::RecordReader reader(std::span(bytes).subspan(4));  // past the tag
//   Tokenizer back = QUORVEL_TRY(decode_packed_tokenizer_payload(reader));
//
// Saved bytes are untrusted: every count, offset and target is checked, and
// malformed input returns an error (kind Serialization), never a crash.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// The 4-byte section tag.
inline constexpr std::string_view kPackedTokenizerTag = "TKP1";

// The payload record, fields in wire order. Offset lists hold state_count + 1
// entries, start at 0, never decrease and end at the length of the list
// they index; state i owns entries offsets[i] .. offsets[i + 1] - 1.
struct PackedTokenizerArtifact {
  uint32_t num_terminals = 0;
  uint32_t state_count = 0;
  std::vector<U8Set> group_id_to_u8set;                // num_terminals entries
  std::vector<std::vector<uint8_t>> transition_byte_rows;  // distinct rows, first-use order
  std::vector<uint32_t> transition_byte_row_ids;       // one per state
  std::vector<uint32_t> transition_target_offsets;     // byte offsets into targets
  std::vector<uint8_t> transition_targets;             // target rows, concatenated
  std::vector<uint32_t> epsilon_offsets;
  std::vector<uint32_t> epsilon_targets;
  std::vector<uint32_t> finalizer_offsets;
  std::vector<uint32_t> finalizers;                    // ascending per state
  std::vector<uint32_t> future_offsets;
  std::vector<uint32_t> futures;                       // ascending per state
  std::vector<CompressedTransitionSegment> compressed_transition_segments;  // written empty

  static constexpr auto record_fields() {
    using A = PackedTokenizerArtifact;
    return std::tuple{&A::num_terminals,           &A::state_count,
                      &A::group_id_to_u8set,       &A::transition_byte_rows,
                      &A::transition_byte_row_ids, &A::transition_target_offsets,
                      &A::transition_targets,      &A::epsilon_offsets,
                      &A::epsilon_targets,         &A::finalizer_offsets,
                      &A::finalizers,              &A::future_offsets,
                      &A::futures,                 &A::compressed_transition_segments};
  }
};

// "TKP1" followed by the payload. Never fails: a payload error is the fatal
// error "packed tokenizer serialization should succeed".
std::vector<uint8_t> encode_packed_tokenizer(const Tokenizer& tokenizer);

// Appends the payload. A tokenizer with compressed segments is materialized
// first; otherwise the base DFA's states are written as they stand (packed
// rows and other segment kinds are not consulted). Errors (Serialization):
// "{name} count exceeds u32" for the running totals "tokenizer target byte",
// "tokenizer epsilon transition", "tokenizer finalizer", "tokenizer future";
// "out of range integral type conversion attempted" for a row id or state
// count past u32. Profile lines when QUORVEL_PROFILE_SERIALIZATION /
// QUORVEL_PROFILE_TOKENIZER_RAW are set.
base::Result<void> encode_packed_tokenizer_payload(const Tokenizer& tokenizer,
                                                   std::vector<uint8_t>& out);

// Reads the payload that follows the tag and builds the tokenizer. Bytes
// after the artifact are left in the reader. Errors (Serialization): the
// record reader's own (input ending early, ...) or, checked in this order:
//   "packed tokenizer has {} group byte sets for {} terminals"
//   "packed tokenizer byte-row id count differs from state count"
//   the validate_offsets messages for "transition target", "epsilon",
//     "finalizer", "future"
//   "packed tokenizer epsilon target is out of range"
//   "packed tokenizer terminal is out of range"
//   "packed tokenizer byte row is not sorted unique"
//   "packed tokenizer byte-row id is out of range"
//   "packed tokenizer target count overflow"
//   "packed tokenizer runtime byte count exceeds u32"
//   decode_target_row's messages
//   "packed tokenizer runtime target count exceeds u32"
// A failed decode builds nothing.
base::Result<Tokenizer> decode_packed_tokenizer_payload(base::RecordReader& reader);

// Appends one target row: the mode byte (1 when the delta form is strictly
// shorter, else 0), then the targets in that form.
void encode_target_row(std::span<const uint32_t> targets, std::vector<uint8_t>& out);

// Appends the k targets of one row to `out`. Errors: "missing packed
// tokenizer target mode", "overflowing packed tokenizer target", "truncated
// packed tokenizer target", "overflowing packed tokenizer target delta",
// "truncated packed tokenizer target delta", "invalid packed tokenizer
// target", "invalid packed tokenizer target mode", "trailing bytes in packed
// tokenizer target row", "packed tokenizer transition target is out of
// range" (a target >= state_count). On error `out` may hold a partial row.
base::Result<void> decode_target_row(std::span<const uint8_t> row, uint64_t k, uint32_t state_count,
                                     std::vector<uint32_t>& out);

// Checks an offset list over `total` values for `state_count` states.
// Errors: "{name} offsets have length {len}, expected {n + 1}", "{name}
// offsets do not start at zero", "{name} offsets are not monotonic", "{name}
// offsets end at {last}, expected {total}".
base::Result<void> validate_offsets(std::span<const uint32_t> offsets, uint64_t state_count,
                                    uint64_t total, std::string_view name);

// The count as u32, or the error "{name} count exceeds u32".
base::Result<uint32_t> count_to_u32(uint64_t count, std::string_view name);

}  // namespace quorvel::lexer
