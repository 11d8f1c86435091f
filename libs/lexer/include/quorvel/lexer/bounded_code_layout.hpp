// Bounded-code coordinate layout: a dense numbering of the positions of a
// bounded code (prefix · body{min,max} · suffix, intersected with a pattern
// DFA) for a mask tokenizer that looks only a bounded number of body copies
// ahead.
//
// A position is a BoundedCodeOracleCoordinate: a pattern state p and an
// envelope (Prefix, Body, Suffix or Done). The mask tokenizer cannot tell
// every repetition count up to max apart, so a Body coordinate's completed
// count c is folded into a *count slot* 0..mask_max first:
//
//   c > max                      no slot
//   c < min                      slot c            (each short count its own)
//   max − c > crossed            slot min          (the middle slot: far from
//                                                   max, one token cannot tell)
//   otherwise                    slot mask_max − (max − c)
//                                                  (the top slots count the
//                                                   copies still allowed)
//
// and a slot above mask_max is no slot. The dense space then has
// W × (A + (M + 1) × B + sat(S − 1) + 1) entries in four regions, each a
// block of W pattern states:
//
//   Prefix { next }            next × W + p                       next < A
//   Body { c, body_state }     A×W + slot×B×W + body_state×W + p  body_state < B
//   Suffix { next }            A×W + (M+1)×B×W + (next−1)×W + p   1 ≤ next < S
//   Done                       A×W + (M+1)×B×W + sat(S−1)×W + p
//
// with W pattern states, A prefix bytes, B body states, S suffix bytes and
// M = mask_max. Suffix starts at next = 1 because reading the suffix's first
// byte goes from a copy boundary straight to Suffix { 1 }. Every product and
// sum is checked; an overflow, M = u64::MAX, p ≥ W, or an index of 2^32 or
// more means "no dense index" (none). The arithmetic is inline: the mask
// projections call it for every residual state they place.
//
//   BoundedCodeLayoutShape shape = BoundedCodeLayoutShape::of_oracle(oracle, m, g);
//   std::optional<uint64_t> index = shape.dense_index(coordinate);
//
// Plain values, no state; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

namespace bounded_code_layout_detail {

inline std::optional<uint64_t> mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
inline std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Dense indexes are stored in u32 tables; 2^32 and above is no index.
inline constexpr uint64_t kIndexLimit = uint64_t{1} << 32;

}  // namespace bounded_code_layout_detail

// The shape parameters of one layout (all counts, u64). Field names are
// those of the layout's users: W = pattern_states, A = prefix_len,
// B = body_states, S = suffix_len, F = min, E = full_max, M = mask_max,
// G = crossed_boundaries.
struct BoundedCodeLayoutShape {
  uint64_t pattern_states = 0;      // W: states of the pattern DFA
  uint64_t prefix_len = 0;          // A: bytes of the prefix
  uint64_t body_states = 0;         // B: states of the body DFA
  uint64_t suffix_len = 0;          // S: bytes of the suffix
  uint64_t min = 0;                 // F: fewest body copies
  uint64_t full_max = 0;            // E: most body copies
  uint64_t mask_max = 0;            // M: highest count slot
  uint64_t crossed_boundaries = 0;  // G: copy boundaries one token may cross

  // The shape of an oracle's code for a count bound and a crossing count.
  // No validation: the queries below report impossible shapes as none.
  static BoundedCodeLayoutShape of_oracle(const BoundedCodeIntersectionOracle& oracle,
                                          uint64_t mask_max, uint64_t crossed_boundaries);

  // The count slot of `completed` whole copies (see the file comment), or
  // none.
  std::optional<uint64_t> count_slot(uint64_t completed) const {
    if (completed > full_max) return std::nullopt;
    uint64_t slot = 0;
    if (completed < min) {
      slot = completed;
    } else if (full_max - completed > crossed_boundaries) {
      slot = min;
    } else {
      const uint64_t left = full_max - completed;
      if (left > mask_max) return std::nullopt;
      slot = mask_max - left;
    }
    if (slot > mask_max) return std::nullopt;
    return slot;
  }

  // W × (A + (M + 1) × B + sat(S − 1) + 1), or none on overflow or
  // M = u64::MAX. The bounds of mask_max against min and max are not
  // checked here (bounded_code_dense_state_count does).
  std::optional<uint64_t> dense_state_count() const {
    using namespace bounded_code_layout_detail;
    const auto done = done_row();
    if (!done) return std::nullopt;
    const auto rows = add(*done, 1);
    if (!rows) return std::nullopt;
    return mul(*rows, pattern_states);
  }

  // The dense index of a coordinate whose Body count is a true count,
  // folded through count_slot.
  std::optional<uint64_t> dense_index(const BoundedCodeOracleCoordinate& c) const {
    if (const auto* body = c.envelope.as<BoundedCodeBodyEnvelope>()) {
      const auto slot = count_slot(body->completed);
      if (!slot) return std::nullopt;
      return dense_index_for_slot(c.pattern_state,
                                  BoundedCodeEnvelope::body(*slot, body->body_state));
    }
    return dense_index_for_slot(c.pattern_state, c.envelope);
  }

  // The dense index of a coordinate whose Body count already is a count
  // slot (0..mask_max, not folded again).
  std::optional<uint64_t> dense_index_for_slot(const BoundedCodeOracleCoordinate& c) const {
    return dense_index_for_slot(c.pattern_state, c.envelope);
  }

  std::optional<uint64_t> dense_index_for_slot(uint32_t pattern_state,
                                               const BoundedCodeEnvelope& envelope) const {
    using namespace bounded_code_layout_detail;
    if (pattern_state >= pattern_states || mask_max == std::numeric_limits<uint64_t>::max())
      return std::nullopt;
    // The row (block of W entries) of the envelope, then row × W + p.
    std::optional<uint64_t> row;
    switch (envelope.tag()) {
      case BoundedCodeEnvelope::kPrefixTag: {
        const uint64_t next = envelope.as<BoundedCodeEnvelope::Prefix>()->next;
        if (next >= prefix_len) return std::nullopt;
        row = next;
        break;
      }
      case BoundedCodeEnvelope::kBodyTag: {
        const auto* body = envelope.as<BoundedCodeEnvelope::Body>();
        if (body->body_state >= body_states || body->completed > mask_max) return std::nullopt;
        const auto slot_rows = mul(body->completed, body_states);
        if (!slot_rows) return std::nullopt;
        const auto in_body = add(*slot_rows, body->body_state);
        if (!in_body) return std::nullopt;
        row = add(prefix_len, *in_body);
        break;
      }
      case BoundedCodeEnvelope::kSuffixTag: {
        const uint64_t next = envelope.as<BoundedCodeEnvelope::Suffix>()->next;
        if (next < 1 || next >= suffix_len) return std::nullopt;
        const auto start = suffix_row();
        if (!start) return std::nullopt;
        row = add(*start, next - 1);
        break;
      }
      default:
        row = done_row();
        break;
    }
    if (!row) return std::nullopt;
    const auto base = mul(*row, pattern_states);
    if (!base) return std::nullopt;
    const auto index = add(*base, pattern_state);
    if (!index || *index >= kIndexLimit) return std::nullopt;
    return index;
  }

 private:
  // A + (M + 1) × B: the first suffix row.
  std::optional<uint64_t> suffix_row() const {
    using namespace bounded_code_layout_detail;
    if (mask_max == std::numeric_limits<uint64_t>::max()) return std::nullopt;
    const auto body_rows = mul(mask_max + 1, body_states);
    if (!body_rows) return std::nullopt;
    return add(prefix_len, *body_rows);
  }
  // A + (M + 1) × B + sat(S − 1): the Done row.
  std::optional<uint64_t> done_row() const {
    using namespace bounded_code_layout_detail;
    const auto start = suffix_row();
    if (!start) return std::nullopt;
    return add(*start, suffix_len == 0 ? 0 : suffix_len - 1);
  }
};

// The dense entry count of the oracle's code for count bound mask_max. None
// when mask_max < min, mask_max > max, mask_max = u64::MAX, or on overflow.
std::optional<uint64_t> bounded_code_dense_state_count(const BoundedCodeIntersectionOracle& oracle,
                                                       uint64_t mask_max);

// The number of body copies that a byte horizon h can touch: ⌈h / w⌉ + 1
// with w the body's shortest accepted length (1 when that is 0),
// saturating at u64::MAX. None when the body accepts nothing.
std::optional<uint64_t> horizon_copies(uint64_t horizon_bytes, const LexerDfa& body);

}  // namespace quorvel::lexer
