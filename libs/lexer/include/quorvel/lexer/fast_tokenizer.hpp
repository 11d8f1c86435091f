// The fast tokenizer layout: a flat, offset-indexed image of a tokenizer
// that a loader uses without rebuilding per-state lists. One offsets array,
// one byte array and one target array hold every transition; per-state
// epsilon targets, finalizer sets and future sets follow as offsets plus id
// lists. State ids take 2 bytes when there are at most 65,536 states and
// terminal ids 2 bytes when there are at most 65,536 terminals, else 4.
//
// "TKF2" (all numbers little-endian, no gaps; n states, G terminals,
// T transitions, E epsilon targets, F finalizer ids, U future ids,
// tw = state-id width, iw = terminal-id width):
//
//   0   "TKF2"           16  u32 E           28  u8 tw   30  u8 flags (0)
//   4   u32 G            20  u32 F           29  u8 iw   31  u8 0
//   8   u32 n            24  u32 U
//   12  u32 T
//   32  G group byte sets, 32 bytes each (lo then hi of the U8Set)
//       transition offsets  4 (n + 1)   running transition counts from 0
//       transition bytes    T           each state's bytes, ascending
//       transition targets  T tw
//       epsilon offsets     4 (n + 1), epsilon targets  E tw
//       finalizer offsets   4 (n + 1), finalizer ids    F iw (ascending)
//       future offsets      4 (n + 1), future ids       U iw (ascending)
//
// total 48 + 16 n + 32 G + T + (T + E) tw + (F + U) iw bytes. Everything up
// to the transition targets is the transition prefix, 36 + 4 n + 32 G +
// T (1 + tw) bytes.
//
// "TKF3" is the transition prefix with the tag "TKF3" (flags bit 0: the
// tokenizer's epsilon edges leave only its start state, so the runtime may
// use its scalar dispatch), followed by one FastPackedMetadataArtifact
// record that stores finalizer and future sets once per distinct set and
// epsilon lists only for the states that have them.
//
// Writers size the output exactly before writing, so each allocates once:
//
//   std::vector<uint8_t> tkf2 = encode_fast_tokenizer(tokenizer);
//   std::vector<uint8_t> tkf3 = encode_tkf3_tokenizer(tokenizer);
//
// Both layouts (and the read-only "TKF1") are read back by decode_tokenizer
// (tokenizer_decode.hpp). Writers only read the tokenizer; a materialized
// copy lives for one call. All functions are safe to call concurrently on
// shared tokenizers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// The sizes of one fast layout, from measure_fast_tokenizer.
struct FastTokenizerLayout {
  uint64_t state_count = 0;        // n
  uint64_t transition_count = 0;   // T: sum of the transitions lists
  uint64_t epsilon_count = 0;      // E: sum of the epsilons lists
  uint64_t finalizer_count = 0;    // F: members of all finalizer sets
  uint64_t future_count = 0;       // U: members of all future sets
  uint64_t terminal_count = 0;     // G: the tokenizer's terminal count
  uint64_t state_id_width = 0;     // 2 when n <= 65,536, else 4
  uint64_t terminal_id_width = 0;  // 2 when G <= 65,536, else 4
  uint64_t total_len = 0;          // the whole TKF2 byte length

  // Length of the transition prefix (the TKF3 head).
  uint64_t transition_prefix_len() const {
    return 36 + 4 * state_count + 32 * terminal_count + transition_count * (1 + state_id_width);
  }

  friend bool operator==(const FastTokenizerLayout&, const FastTokenizerLayout&) = default;
};

// The layout of `states` for a tokenizer of `num_terminals` terminals.
// Never fails.
FastTokenizerLayout measure_fast_tokenizer(uint32_t num_terminals,
                                           std::span<const LexerDfaState> states);

// Which per-state set dedup_bitset_rows reads.
enum class MetadataSet : uint8_t { kFinalizers, kFutures };

// Distinct per-state sets as ascending member lists, numbered in order of
// first use by states 0, 1, 2, ...; `row_ids` holds one row index per state.
struct MetadataRows {
  std::vector<std::vector<uint32_t>> rows;
  std::vector<uint32_t> row_ids;
};
MetadataRows dedup_bitset_rows(std::span<const LexerDfaState> states, MetadataSet which);

// The metadata record that ends a TKF3 payload (compact record encoding,
// fields in this order; u64 list lengths, u32 elements).
struct FastPackedMetadataArtifact {
  std::vector<std::vector<uint32_t>> finalizer_rows;  // distinct finalizer sets
  std::vector<uint32_t> finalizer_row_ids;            // one per state
  std::vector<std::vector<uint32_t>> future_rows;     // distinct future sets
  std::vector<uint32_t> future_row_ids;               // one per state
  std::vector<uint32_t> epsilon_states;   // ascending states with epsilon edges
  std::vector<uint32_t> epsilon_offsets;  // 0, then running target counts
  std::vector<uint32_t> epsilon_targets;  // the listed states' targets

  static constexpr auto record_fields() {
    return std::tuple{&FastPackedMetadataArtifact::finalizer_rows,
                      &FastPackedMetadataArtifact::finalizer_row_ids,
                      &FastPackedMetadataArtifact::future_rows,
                      &FastPackedMetadataArtifact::future_row_ids,
                      &FastPackedMetadataArtifact::epsilon_states,
                      &FastPackedMetadataArtifact::epsilon_offsets,
                      &FastPackedMetadataArtifact::epsilon_targets};
  }
  friend bool operator==(const FastPackedMetadataArtifact&,
                         const FastPackedMetadataArtifact&) = default;
};

// The metadata record of `states` (rows by dedup_bitset_rows, epsilon lists
// compacted to the states that have targets). Never fails.
FastPackedMetadataArtifact build_fast_packed_metadata(std::span<const LexerDfaState> states);

// Reads one FastPackedMetadataArtifact; the record reader's errors
// (truncation, kind Serialization) come back unchanged. No field is checked
// against another here: the TKF3 reader validates the record.
[[nodiscard]] base::Result<FastPackedMetadataArtifact> read_fast_packed_metadata(
    base::RecordReader& reader);

// Writes the TKF2 layout of `dfa`'s states into `out` (tag "TKF2", flags 0).
// With `prefix_only`, `out` must have the transition prefix length and the
// write stops after the transition targets; otherwise `out` must have
// layout.total_len bytes. `layout` must be measure_fast_tokenizer of the
// same states and `tokenizer.num_terminals()`. When the tokenizer carries
// packed transition rows covering exactly those states, the transition
// arrays are copied from them.
//
// Error (kind Serialization, nothing written): "fast tokenizer output has
// length L, expected X". Packed rows inconsistent with the DFA are fatal
// internal errors ("packed runtime transition rows must cover every state",
// "packed runtime target row length was validated"); so is a DFA with
// fewer groups than the tokenizer has terminals.
[[nodiscard]] base::Result<void> write_fast_tokenizer_layout(const Tokenizer& tokenizer,
                                                             const LexerDfa& dfa,
                                                             const FastTokenizerLayout& layout,
                                                             std::span<uint8_t> out,
                                                             bool prefix_only);

// The layout encode_fast_tokenizer would write, or none for a tokenizer
// that holds compressed or packed compressed transition segments (those
// have no fast layout). Materializes a copy when the tokenizer holds packed
// transition rows or row blocks.
std::optional<FastTokenizerLayout> fast_tokenizer_layout(const Tokenizer& tokenizer);

// The whole TKF2 layout. Tokenizers with compressed segments, packed
// compressed segments, packed transition rows or row blocks are
// materialized first. Never fails (a write failure is the fatal error
// "exact fast tokenizer layout should always write successfully").
std::vector<uint8_t> encode_fast_tokenizer(const Tokenizer& tokenizer);

// Writes the TKF2 layout straight into a caller's buffer of
// layout.total_len bytes, `layout` coming from fast_tokenizer_layout.
// Errors (kind Serialization): "direct fast tokenizer write requires
// materialized transitions" for a tokenizer with compressed or packed
// compressed segments; the length message of write_fast_tokenizer_layout.
[[nodiscard]] base::Result<void> encode_fast_tokenizer_direct(const Tokenizer& tokenizer,
                                                              const FastTokenizerLayout& layout,
                                                              std::span<uint8_t> out);

// The TKF3 payload: the transition prefix, flags bit 0 set when the
// tokenizer's cached scalar-dispatch property has been computed and holds
// (the cache is read, never computed here), then the metadata record.
// Materializes exactly as encode_fast_tokenizer. Never fails (fatal errors
// "exact TKF3 transition-prefix layout should always write successfully",
// "TKF3 packed metadata serialization should succeed").
std::vector<uint8_t> encode_tkf3_tokenizer(const Tokenizer& tokenizer);

// Sets flags bit 0 of a TKF3 payload. A payload of at most 30 bytes or
// without the tag "TKF3" is the fatal error "scalar-dispatch fast-wire flag
// requires a TKF3 payload".
void set_tkf3_scalar_dispatch_flag(std::span<uint8_t> payload);

}  // namespace quorvel::lexer
