// Bounded-code intersection oracle: the liveness test of a residual terminal
// that intersects a bounded code with further expressions.
//
// A bounded code is the language
//
//   prefix · b1 · … · bk · suffix     with min ≤ k ≤ max, every bi a body word
//
// where prefix and suffix are non-empty literal byte strings and the body
// language is a prefix code (no body word is a proper prefix of another, the
// empty word is no body word, and the suffix cannot start a body word). Those
// properties make the split of any byte string into prefix, copies and suffix
// unique and decidable left to right, so a position inside the terminal is a
// small `BoundedCodeOracleCoordinate`: where we are in the code (prefix index,
// completed copies plus the body state inside the current copy, suffix index,
// or done) and which state the intersected *pattern* DFA has reached.
//
// The oracle keeps the two DFAs, the literals and the bounds, plus boolean
// relations over pattern states that summarise what whole body copies do to
// the pattern: R relates p to q when one body copy can lead the pattern from
// p to q; `exact_powers[i]` = R^(2^i) and `prefix_sums[i]` = ∪_{j<2^i} R^j.
// With them "can the code still be finished after a completed copies from
// these pattern states" costs O(log max) relation images, however large max
// is (max may be in the millions; nothing here is linear in it except the
// explicit finish table, which is capped).
//
//   std::optional<BoundedCodeIntersectionOracle> oracle =
//       bounded_code_oracle(terminal_expr, /*canonical=*/false);
//   BoundedCodeOracleCoordinate c = BoundedCodeOracleCoordinate::start();
//   for (uint8_t b : bytes) {
//     std::optional<BoundedCodeOracleCoordinate> next = oracle->step(c, b);
//     if (!next) return kDead;
//     c = *next;
//   }
//   bool live = oracle->has_future(c);
//   bool accepted = bounded_code_coordinate_accepts(*oracle->pattern,
//                                                   c.envelope.tag(), c.pattern_state);
//
// Ownership and threads. The DFAs, the literals and each sparse relation are
// shared immutable data; the relation lists and the caches belong to the
// oracle. An oracle belongs to one residual runtime and is only touched under
// that runtime's store lock: the lazily filled parts (slot 0 of
// `completion_relations`, `completion_row_cache`, growth of the power lists,
// the two headroom caches) are written by non-const queries without any lock
// of their own. Const queries never write.
//
// Failures. Building reports every unsupported shape or exceeded limit as
// none. Queries answer dead / false / 0 / unknown (2) for positions that
// cannot continue or when tables are missing. Broken internal invariants
// (missing power entries, empty suffix, caller tables indexed past their end,
// malformed sparse offsets reaching `image`) are fatal errors.
//
// Definitions live in three files: bounded_code_oracle.cpp (building,
// relations, finiteness), bounded_code_oracle_queries.cpp (coordinate
// queries), and, for the members noted below, the files of the sparse wire
// form and of the mask symbolic sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"

namespace quorvel::lexer {

using base::BitSet;

struct FiniteMaskClassTransitions;  // residual_mask_sources.hpp

// ---------------------------------------------------------------------------
// Coordinates.

// Where a position lies inside the bounded code. Variants in tag order:
//   0 Prefix { next }                 next prefix byte to read (< prefix length)
//   1 Body { completed, body_state }  whole copies read; body DFA state inside
//                                     the current copy (0 = at a copy boundary)
//   2 Suffix { next }                 next suffix byte (1 ≤ next < suffix length)
//   3 Done                            the whole suffix has been read
struct BoundedCodePrefixEnvelope {
  uint64_t next = 0;
  friend bool operator==(const BoundedCodePrefixEnvelope&,
                         const BoundedCodePrefixEnvelope&) = default;
};
struct BoundedCodeBodyEnvelope {
  uint64_t completed = 0;
  uint32_t body_state = 0;
  friend bool operator==(const BoundedCodeBodyEnvelope&, const BoundedCodeBodyEnvelope&) = default;
};
struct BoundedCodeSuffixEnvelope {
  uint64_t next = 0;
  friend bool operator==(const BoundedCodeSuffixEnvelope&,
                         const BoundedCodeSuffixEnvelope&) = default;
};
struct BoundedCodeDoneEnvelope {
  friend bool operator==(const BoundedCodeDoneEnvelope&, const BoundedCodeDoneEnvelope&) = default;
};

struct BoundedCodeEnvelope {
  using Prefix = BoundedCodePrefixEnvelope;
  using Body = BoundedCodeBodyEnvelope;
  using Suffix = BoundedCodeSuffixEnvelope;
  using Done = BoundedCodeDoneEnvelope;
  using Variant = std::variant<Prefix, Body, Suffix, Done>;

  static constexpr uint8_t kPrefixTag = 0;
  static constexpr uint8_t kBodyTag = 1;
  static constexpr uint8_t kSuffixTag = 2;
  static constexpr uint8_t kDoneTag = 3;

  Variant value;  // default: Prefix { next: 0 }

  static BoundedCodeEnvelope prefix(uint64_t next) { return {Prefix{next}}; }
  static BoundedCodeEnvelope body(uint64_t completed, uint32_t body_state) {
    return {Body{completed, body_state}};
  }
  static BoundedCodeEnvelope suffix(uint64_t next) { return {Suffix{next}}; }
  static BoundedCodeEnvelope done() { return {Done{}}; }

  // The variant's tag (0 Prefix, 1 Body, 2 Suffix, 3 Done).
  uint8_t tag() const { return static_cast<uint8_t>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const BoundedCodeEnvelope&, const BoundedCodeEnvelope&) = default;

  // Hashes the tag, then the variant's fields (the same values == compares).
  template <typename H>
  friend H AbslHashValue(H h, const BoundedCodeEnvelope& e) {
    const auto [a, b] = e.hash_words();
    return H::combine(std::move(h), e.tag(), a, b);
  }
  // The fields as two words (unused ones 0), for the hash hooks.
  std::pair<uint64_t, uint64_t> hash_words() const {
    switch (value.index()) {
      case kPrefixTag: return {std::get<Prefix>(value).next, 0};
      case kBodyTag: return {std::get<Body>(value).completed, std::get<Body>(value).body_state};
      case kSuffixTag: return {std::get<Suffix>(value).next, 0};
      default: return {0, 0};
    }
  }
};

// A position inside the bounded code with the pattern state reached there.
// The default value is the start coordinate: pattern state 0, Prefix { 0 }.
struct BoundedCodeOracleCoordinate {
  uint32_t pattern_state = 0;
  BoundedCodeEnvelope envelope;

  static BoundedCodeOracleCoordinate start() { return {}; }

  friend bool operator==(const BoundedCodeOracleCoordinate&,
                         const BoundedCodeOracleCoordinate&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const BoundedCodeOracleCoordinate& c) {
    return H::combine(std::move(h), c.pattern_state, c.envelope);
  }
};

// Deterministic FxHash hooks (pattern state, tag, then the variant's fields).
void fx_hash_append(base::FxHasher& h, const BoundedCodeEnvelope& e);
void fx_hash_append(base::FxHasher& h, const BoundedCodeOracleCoordinate& c);

// ---------------------------------------------------------------------------
// Relations over the states 0..n-1 of one DFA.

// Sparse form: row i is targets[row_offsets[i] .. row_offsets[i+1]].
// Well-formed: row_offsets has state_count + 1 entries, starts at 0, never
// decreases and ends at targets.size(), and every target is below
// state_count. Targets are u16, so a sparse relation covers at most 65,536
// states. Shared immutable data.
struct SparseBoolRelation {
  uint64_t state_count = 0;
  std::shared_ptr<const std::vector<uint32_t>> row_offsets;  // never null
  std::shared_ptr<const std::vector<uint16_t>> targets;      // never null

  // The checks listed above.
  bool is_well_formed() const;
};

// The stored form of one relation, SparseBoolRelationWire, is in
// lexer_dfa_wire.hpp.

// A boolean relation on the states 0..n-1 of one DFA: dense rows (one BitSet
// over the n targets per source), or, when `sparse` is set, the sparse form,
// which is then the whole content (`rows` empty). n is the sparse
// state_count when present, else rows.size(). Copies share the sparse form.
struct BoolRelation {
  std::vector<BitSet> rows;
  std::shared_ptr<const SparseBoolRelation> sparse;  // null: dense

  // n rows, row i = {i}; dense.
  static BoolRelation identity(uint64_t n);

  // n as described above.
  uint64_t state_count() const;

  // Row i over the n targets. Sparse: targets at or above n are ignored;
  // none when offsets i or i+1 are missing, decrease or pass the targets.
  // Dense: a copy of rows[i]; none when i ≥ rows.size().
  std::optional<BitSet> row(uint64_t i) const;

  // Union of the rows of every member of `sources`, over the n states.
  // Sparse: a member without a row adds nothing and targets ≥ n are ignored;
  // malformed offsets for a member are fatal. Dense: a member ≥ rows.size()
  // is fatal. Only well-formed relations should reach it.
  BitSet image(const BitSet& sources) const;

  // Row q = {p : q ∈ row p}; dense. None when the sparse offsets are
  // malformed or fewer than n + 1; a target ≥ n in either form is fatal.
  std::optional<BoolRelation> transpose() const;

  // Sparse: state_count = n and well-formed. Dense: n rows, none with a bit
  // at or above n (n = 0: valid with no rows).
  bool is_valid(uint64_t n) const;

  // (this ∘ b) row p = b.image(this.row(p)), for p below this relation's n
  // (a missing row counts as empty); dense, over b's n states.
  BoolRelation compose(const BoolRelation& b) const;
  // (this ∪ b) row p = this.row(p) ∪ b.row(p), over this relation's n
  // states; dense.
  BoolRelation union_(const BoolRelation& b) const;

  // True when some state relates to itself. Sparse rows with missing,
  // decreasing or out-of-range offsets are skipped.
  // Defined in residual_mask_sources.cpp.
  bool has_reflexive_pair() const;

  // The stored form: none when n > 65,536 or the running target count passes
  // u32::MAX, or (sparse) when a row's offsets are malformed.
  // Defined in bounded_code_oracle_wire.cpp.
  std::optional<SparseBoolRelationWire> to_sparse_wire() const;
  // A sparse-backed relation from its stored form, or none unless it is
  // well-formed with state_count = expected_state_count. The lists are moved
  // into shared storage. Defined in bounded_code_oracle_wire.cpp.
  static std::optional<BoolRelation> from_sparse_wire(SparseBoolRelationWire wire,
                                                      uint64_t expected_state_count);
};

// ---------------------------------------------------------------------------
// The oracle.

// Cache of slice pattern targets kept by the caller of slice_radius_probe:
// (query key, pattern state) → the targets, or none when the slice does not
// stay in lock-step. Insertion-ordered, so saved listings are deterministic.
using SlicePatternTargetsCache =
    base::FxIndexMap<std::pair<uint64_t, uint32_t>, std::optional<BitSet>>;

// Tri-state answers of future_status.
inline constexpr uint8_t kOracleFutureDead = 0;
inline constexpr uint8_t kOracleFutureLive = 1;
inline constexpr uint8_t kOracleFutureUnknown = 2;

// Fields in declaration order. `completion_row_cache`,
// `mask_result_future_headroom` and `compact_finite_mask_future_headroom`
// are caches that the stored form never holds.
struct BoundedCodeIntersectionOracle {
  // The intersected side; 1 to 4096 states, epsilon-free.
  std::shared_ptr<const LexerDfa> pattern;
  // One repetition unit; state 0 is its start; epsilon-free.
  std::shared_ptr<const LexerDfa> body;
  // Per body state: an accepting body state is reachable (itself included).
  std::vector<bool> body_productive;
  std::shared_ptr<const std::vector<uint8_t>> prefix;  // non-empty
  std::shared_ptr<const std::vector<uint8_t>> suffix;  // non-empty
  uint64_t min = 0;
  // Below u64::MAX. Folding two codes may leave max < min: no word then.
  uint64_t max = 0;
  // Pattern states from which reading the whole suffix ends accepting.
  BitSet suffix_accepting;
  // Slot s relates p to q when some string leads the body from s to its
  // first accepting state (through productive non-accepting states) and the
  // pattern from p to q. One slot per body state; only slot 0 is ever
  // filled (on first use).
  std::vector<std::optional<BoolRelation>> completion_relations;
  // (body state, pattern state) → completion row, for empty slots.
  base::FxHashMap<std::pair<uint32_t, uint32_t>, BitSet> completion_row_cache;
  // (pattern state, body state) → body headroom of the mask projection.
  base::FxHashMap<std::pair<uint32_t, uint32_t>, uint64_t> mask_result_future_headroom;
  // compact_future_headroom's cached value.
  std::optional<uint64_t> compact_finite_mask_future_headroom;
  // exact_powers[i] = R^(2^i); prefix_sums[i] = ∪_{j<2^i} R^j (entry 0 is
  // the identity). Same length; never empty once built (a stored oracle
  // read from a master slice has both empty).
  std::vector<BoolRelation> exact_powers;
  std::vector<BoolRelation> prefix_sums;

  uint64_t pattern_state_count() const { return pattern->num_states(); }
  uint64_t body_state_count() const { return body->num_states(); }

  // ---- Relations (bounded_code_oracle.cpp) --------------------------------

  // Slot 0 of completion_relations (one whole body copy), computed and
  // stored on first call. Fatal when there are no slots. The reference stays
  // valid as long as the oracle. Writes a profile line under
  // QUORVEL_PROFILE_DYNAMIC_RESIDUAL when it computes.
  const BoolRelation& one_code_relation();

  // Row `pattern_state` of slot `body_state`: from the filled slot (fatal
  // "bounded-code completion relation row must exist" when it has no such
  // row), else from completion_row_cache, computed on a miss.
  BitSet completion_row(uint32_t body_state, uint32_t pattern_state);

  // Grows exact_powers and prefix_sums until both hold more than i entries.
  // Fatal when either list is empty.
  void ensure_powers(uint64_t i);

  // ---- Coordinate queries (bounded_code_oracle_queries.cpp) ---------------

  // The successor of c on `byte`, or none (dead).
  std::optional<BoundedCodeOracleCoordinate> step(const BoundedCodeOracleCoordinate& c,
                                                  uint8_t byte) const;

  // As step, but the pattern (and, when present, the body) moves through
  // the class tables on `byte_class`, and Body is dead once completed ≥
  // `copy_cap` (instead of max). Literal bytes are compared with `byte`.
  // Table indexes past the end are fatal; u32::MAX entries are dead.
  std::optional<BoundedCodeOracleCoordinate> step_with_tables(
      const BoundedCodeOracleCoordinate& c, uint8_t byte, uint32_t byte_class, uint64_t copy_cap,
      const FiniteMaskClassTransitions& tables) const;

  // True when some non-empty continuation takes the code and the pattern to
  // acceptance. REQUIRES: the power lists cover max (as built).
  bool has_future(const BoundedCodeOracleCoordinate& c);

  // Whether pattern states `states`, at a copy boundary after `completed`
  // copies, can still finish the code (more copies, then the suffix).
  bool can_finish(const BitSet& states, uint64_t completed) const;

  // ∪_{0≤j≤count} states·R^j. Fatal when count = u64::MAX or the power lists
  // are shorter than ⌊log2(count + 1)⌋ + 1 (see ensure_powers).
  BitSet reach_within(const BitSet& states, uint64_t count) const;

  // 0 dead, 1 live, 2 unknown. With a finish table: future_status_by_table.
  // Without: has_future when the power lists cover max, else 2.
  uint8_t future_status(const BoundedCodeOracleCoordinate& c,
                        std::optional<std::span<const BitSet>> finish_table);

  // F[d] = pattern states at a copy boundary after d completed copies from
  // which the code can still be finished, d = 0..max. None when max > 4096,
  // when slot 0 is not filled, or when R cannot be transposed.
  std::optional<std::vector<BitSet>> finish_table() const;

  // 0, 1 or 2 from a finish table; 2 unless max ≠ u64::MAX, the table has
  // max + 1 entries and every entry spans the pattern states.
  uint8_t future_status_by_table(const BoundedCodeOracleCoordinate& c,
                                 std::span<const BitSet> finish_table);

  // For Body { f, 0 } at a pattern state that every further copy maps to
  // itself (row p of R is exactly {p}), with both gates set and slot 0
  // filled: (true, min(cap, max − f)) when it can finish, else (true, 0).
  // (true, 0) when max < f. Otherwise (false, 0).
  std::pair<bool, uint32_t> fixed_point_radius_probe(const BoundedCodeOracleCoordinate& c,
                                                     bool gate1, bool gate2, uint32_t cap) const;

  // How many further copies can still change which pattern states are able
  // to finish: min(n + 1, D + 2) with D the longest backward distance from
  // suffix_accepting under R; 2 for a one-state pattern; cached. None (not
  // cached) for n = 0 or when R's transpose is unusable.
  std::optional<uint64_t> compact_future_headroom();

  // The mask automaton of body_exact and slice_radius_probe: class k of
  // byte b is byte_to_class[b] (256 entries); table[u × k + class] is the
  // next mask state; boundary[v] ≠ 0: a body copy may end at v; admitted[v]
  // ≠ 0: the mask may continue at v.
  //
  // True when, within one body copy from (mask_start, body state 0), every
  // byte that keeps the mask on admitted states is followed by the body and
  // copies end exactly at boundary states. False on bad shapes (mask_start
  // out of range, flag lengths differ, table length ≠ k × flag length, a
  // byte_to_class shorter than 256) and as soon as a byte's class is ≥ k.
  // A table index past its end is fatal.
  bool body_exact(uint32_t mask_start, uint64_t class_count,
                  std::span<const uint8_t> byte_to_class, std::span<const uint32_t> mask_table,
                  std::span<const uint8_t> boundary, std::span<const uint8_t> admitted) const;

  // From Body { L, 0 }: how many further whole copies (≤ cap, ≤ max − L)
  // keep the mask and the code in lock-step with every reached pattern
  // state still able to finish. (false, 0) off a copy boundary; (L > max, 0)
  // when disabled or L > max. Fills `cache` under (query_key, pattern state).
  std::pair<bool, uint32_t> slice_radius_probe(
      const BoundedCodeOracleCoordinate& c, bool enabled, uint64_t query_key,
      SlicePatternTargetsCache& cache, std::optional<std::span<const BitSet>> future_table,
      uint32_t mask_start, uint64_t class_count, std::span<const uint8_t> byte_to_class,
      std::span<const uint32_t> mask_table, std::span<const uint8_t> boundary,
      std::span<const uint8_t> admitted, uint32_t cap) const;

 private:
  // The breadth-first completion row of (body_state, pattern_state).
  BitSet compute_completion_row(uint32_t body_state, uint32_t pattern_state) const;
  // The slice pattern targets of pattern state p (see slice_radius_probe).
  std::optional<BitSet> slice_pattern_targets(uint32_t p, uint32_t mask_start,
                                              uint64_t class_count,
                                              std::span<const uint8_t> byte_to_class,
                                              std::span<const uint32_t> mask_table,
                                              std::span<const uint8_t> boundary,
                                              std::span<const uint8_t> admitted) const;
};

// Builds the oracle of a terminal expression: the intersection of a bounded
// code (operands of the same code folded, bounds narrowed) with the other
// operands as pattern (operands of the code's unbounded star form dropped;
// none left: the one-state universal pattern). `canonical` brings both DFAs
// to canonical form. None for any other shape, a pattern or body with a
// bounded repeat of 4096 or more, a compile error, a body that is no prefix
// code, a suffix that can start a body word, or the size limits (pattern 1 to
// 4096 states, pattern × body ≤ 2,000,000 pairs, at most 128 MiB of dense
// relations). Writes "[quorvel/profile][bounded_code_oracle] …" when
// QUORVEL_PROFILE_DYNAMIC_RESIDUAL is present (read on every call).
std::optional<BoundedCodeIntersectionOracle> bounded_code_oracle(const Expr& expr, bool canonical);

// Whether the DFA accepts finitely many words: the live part reachable from
// state 0 (through targets with a non-empty finalizer or future set) has no
// cycle. A DFA without states, or whose state 0 has both sets empty, is
// finite. Fatal when a transition target is out of range.
bool language_is_finite(const LexerDfa& dfa);

// True only for envelope tag 3 (Done) with an accepting pattern state. Fatal
// when the pattern state is out of range.
bool bounded_code_coordinate_accepts(const LexerDfa& pattern, uint8_t envelope_tag,
                                     uint32_t pattern_state);

}  // namespace quorvel::lexer
