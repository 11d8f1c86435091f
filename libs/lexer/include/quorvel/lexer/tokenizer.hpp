// Tokenizer: the runtime lexer over bytes for every terminal of a grammar.
//
// States are u32 ids. Each state answers where a byte leads, which terminals
// are accepted there (finalizers), which can still be completed from there
// (future groups) and which states it reaches without input (epsilon
// targets). State 0 is a hub whose epsilon targets are the start states of
// the compiled terminal components ("dispatch roots" when there are at least
// two, the hub has no byte move and the roots have no epsilon targets).
//
// One tokenizer holds its automaton in several representations at once,
// chosen for size by the compiler and the loaders:
//   - `dfa`, a plain LexerDfa (always present; possibly rows-empty);
//   - packed rows (`packed_runtime_transitions`) and blocks of packed rows
//     with block-local targets (`packed_runtime_transition_segments`, also
//     called row blocks);
//   - runs of states written over byte classes (`compressed_transition_
//     segments`) and their packed, row-sharing form
//     (`packed_compressed_transition_segments`);
//   - packed per-state metadata (`packed_runtime_metadata`, metadata
//     segments);
//   - virtual runtimes whose states are created on demand above the static
//     ones (held here, answered by the runtimes themselves).
// Every per-state query looks the state up in a fixed order across these
// representations (see each query).
//
//   Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), num_terminals);
//   std::optional<uint32_t> t = tok.next_state(s, 'a');
//   for (LexerTransition tr : tok.transitions(s)) ...;
//   LexerDfa plain = tok.materialize();   // one plain DFA, same answers
//
// Ownership and threads: a tokenizer is built or loaded by one owner, changed
// only while that owner holds it exclusively (every change of the automaton
// fields is followed by clear_lazy_caches()), then shared read-only by
// reference count. Const queries are safe from any number of threads; the
// lazily built tables are once-initialised cells (first reader computes,
// concurrent readers wait). Move-only; clone() copies the base DFA and shares
// every other field.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/once_cell.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_bulk.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/packed_runtime.hpp"

namespace quorvel::lexer {

// Virtual runtimes and residual tables, defined with the runtimes. A
// tokenizer holds them by shared pointer; until they are installed the
// holders stay empty and every query is answered by the static
// representations.
class VirtualZeroMinUnitRepeatRuntime;
class VirtualBinaryRepeatIntersectionRuntime;
class VirtualResidualRuntime;
struct TerminalResidualCoordinates;
struct BoundedCodeOracleCoordinate;
// Names used by the wire formats for the same runtimes.
using DynamicResidualRuntime = VirtualResidualRuntime;

class Tokenizer;

// A set of tokenizer states: ascending, duplicate-free ids. Small sets (the
// common case: one state per live component) stay in place without a heap
// allocation.
using TokenizerStateSet = absl::InlinedVector<uint32_t, 4>;

// The root of one virtual runtime: the terminal it recognises, its static
// placeholder state, and its kind (kUnitRepeat, kRepeatIntersection,
// kResidual).
struct VirtualTerminalRoot {
  static constexpr uint8_t kUnitRepeat = 0;
  static constexpr uint8_t kRepeatIntersection = 1;
  static constexpr uint8_t kResidual = 2;

  uint32_t terminal = 0;
  uint32_t root_state = 0;
  uint8_t kind = 0;

  friend bool operator==(const VirtualTerminalRoot&, const VirtualTerminalRoot&) = default;
};

// One longest match found by Tokenizer::scan_matches: terminal `id` matches
// the first `width` bytes of the scanned string and is accepted at
// `end_state`, a state reached after those bytes.
struct TokenizerMatch {
  uint32_t id = 0;
  uint64_t width = 0;
  uint32_t end_state = 0;

  friend bool operator==(const TokenizerMatch&, const TokenizerMatch&) = default;
};

// Per static state the terminal ids accepted there: the ids of state s are
// ids[offsets[s] .. offsets[s + 1]).
struct MatchedTerminalsTable {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> ids;
};

// The transitions of one tokenizer state, whatever representation holds it.
// Yields (byte, target) pairs in ascending byte order (the Owned variant
// keeps the order its producer gave). Borrows the tokenizer: valid while the
// tokenizer is alive and unchanged.
class TokenizerTransitions {
 public:
  struct Dfa { std::span<const LexerTransition> rest; };
  struct Packed {
    const PackedRuntimeTransitions* rows;
    uint32_t pos, end;
    uint32_t offset;  // added to every target (0 for global rows)
    bool check_overflow;
  };
  struct Compressed { const CompressedTransitionSegment* seg; uint32_t local; uint32_t next_byte; };
  struct PackedCompressed { const PackedCompressedTransitionSegment* seg; uint32_t state; uint32_t next_byte; };
  struct UnitRepeat { U8Set rest; uint32_t target; };
  struct Owned { std::vector<LexerTransition> pairs; size_t pos; };
  struct Empty {};
  using Cursor = std::variant<Dfa, Packed, Compressed, PackedCompressed, UnitRepeat, Owned, Empty>;

  TokenizerTransitions() : cursor_(Empty{}) {}
  explicit TokenizerTransitions(Cursor cursor) : cursor_(std::move(cursor)) {}

  // The next pair, or none at the end.
  std::optional<LexerTransition> next();
  // Remaining entries (Dfa, Packed, Owned, UnitRepeat); for the two class-row
  // variants the state's total byte transitions, whatever the cursor.
  uint64_t len() const;
  const Cursor& cursor() const { return cursor_; }

  // Range-for support (single pass).
  class Iterator {
   public:
    using value_type = LexerTransition;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(TokenizerTransitions* owner) : owner_(owner) { ++*this; }
    LexerTransition operator*() const { return *current_; }
    Iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    TokenizerTransitions* owner_ = nullptr;
    std::optional<LexerTransition> current_;
  };
  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() { return {}; }

  // Drains the rest into a list.
  std::vector<LexerTransition> collect();

 private:
  Cursor cursor_;
};

class Tokenizer {
 public:
  // ---- Construction -------------------------------------------------------

  Tokenizer() = default;
  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) noexcept = default;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Takes the DFA; every other list empty, every option none, every lazy
  // cell unset.
  static Tokenizer from_dfa(LexerDfa dfa, uint32_t num_terminals,
                            std::shared_ptr<const std::vector<Expr>> exprs = nullptr);
  // The same constructor under the name the compiler's assembly uses.
  static Tokenizer from_base_dfa(LexerDfa dfa, uint32_t num_terminals,
                                 std::shared_ptr<const std::vector<Expr>> exprs = nullptr) {
    return from_dfa(std::move(dfa), num_terminals, std::move(exprs));
  }
  // from_dfa with the segments (sorted by state_offset, order kept) as the
  // compressed segment list. Segments are trusted: callers build them.
  static Tokenizer from_dfa_with_segments(LexerDfa dfa, uint32_t num_terminals,
                                          std::shared_ptr<const std::vector<Expr>> exprs,
                                          std::vector<CompressedTransitionSegment> segments);

  // A copy: the base DFA deep-copied, every shared field shared, filled lazy
  // cells carried over.
  Tokenizer clone() const;

  // ---- The record (fields 1..13 change only under exclusive ownership,
  // followed by clear_lazy_caches()) ---------------------------------------

  LexerDfa dfa;                   // base automaton
  uint32_t num_terminals = 0;     // domain of every finalizer / future set
  std::shared_ptr<const PackedRuntimeTransitions> packed_runtime_transitions;
  std::shared_ptr<const std::vector<PackedRuntimeTransitionSegment>>
      packed_runtime_transition_segments = empty_list<PackedRuntimeTransitionSegment>();
  std::shared_ptr<const std::vector<CompressedTransitionSegment>> compressed_transition_segments =
      empty_list<CompressedTransitionSegment>();
  std::shared_ptr<const PackedTokenizerMetadata> packed_runtime_metadata;
  std::shared_ptr<const std::vector<PackedTokenizerMetadataSegment>>
      packed_runtime_metadata_segments = empty_list<PackedTokenizerMetadataSegment>();
  std::shared_ptr<const std::vector<PackedCompressedTransitionSegment>>
      packed_compressed_transition_segments = empty_list<PackedCompressedTransitionSegment>();
  std::shared_ptr<VirtualZeroMinUnitRepeatRuntime> virtual_unit_repeat;  // at most one
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> virtual_repeat_intersections;
  std::vector<std::shared_ptr<VirtualResidualRuntime>> virtual_residuals;
  std::shared_ptr<const std::vector<Expr>> exprs;  // one per terminal, optional
  std::shared_ptr<const TerminalResidualCoordinates> terminal_residual_coordinates;

  // True when any virtual runtime is installed.
  bool has_virtual_runtimes() const {
    return virtual_unit_repeat != nullptr || !virtual_repeat_intersections.empty() ||
           !virtual_residuals.empty();
  }
  // True when only `dfa` holds the automaton (no packed form, no segment, no
  // runtime).
  bool is_plain() const;

  // ---- Whole-tokenizer operations ----------------------------------------

  // The static state count: the largest of the DFA state count, the packed
  // metadata's state_count and each metadata segment's end (saturating at
  // u32::MAX). Computed on each call.
  uint32_t num_states() const;
  // Total byte transitions over the representations; cached.
  uint64_t transition_count() const;

  // An equivalent plain DFA with num_states() states: every state's byte
  // moves, epsilon targets, finalizers and futures expanded from whichever
  // representation holds them. Virtual runtimes are not expanded. Fatal on
  // metadata that does not cover its states ("packed metadata covers every
  // state", "packed metadata segment covers every state").
  LexerDfa materialize() const;
  // The first stage of materialize: packed metadata and packed rows written
  // into a copy of `dfa` (segments not yet expanded).
  LexerDfa materialize_packed() const;

  // Empties every lazily built table. REQUIRES exclusive access.
  void clear_lazy_caches();
  void reset_lazy_tables() { clear_lazy_caches(); }

  // The compressed segment holding a state, if any.
  const CompressedTransitionSegment* find_compressed_segment(uint32_t state) const;
  const PackedCompressedTransitionSegment* find_packed_compressed_segment(uint32_t state) const;
  const PackedRuntimeTransitionSegment* find_packed_transition_segment(uint32_t state) const;
  const PackedTokenizerMetadataSegment* find_metadata_segment(uint32_t state) const;
  // Whether a compressed or packed compressed segment holds the state.
  bool is_segment_state(uint32_t state) const;

  // ---- Packing after compilation (packed_runtime.cpp) ---------------------

  // Adds packed rows beside a large plain DFA (>= 3,907 states and >=
  // 1,000,000 transitions; no packed rows, row blocks or segments yet).
  // Returns whether it did. Fatal: "u16-sized DFA must have u16 transition
  // targets", "runtime tokenizer transition count must fit u32".
  bool pack_transition_rows();
  // Packs the compressed segments (>= 100,000 segment states, <= 128
  // terminals, no packed metadata or packed segments yet) and adds packed
  // metadata for every state of `dfa`; the compressed list becomes empty.
  // Returns false and changes nothing when a guard or a segment declines.
  bool pack_compressed_segments();

  // ---- Per-state queries (tokenizer_queries.cpp) -------------------------
  //
  // Every query finds the representation that holds the state by trying them
  // in a fixed order. A state owned by a virtual runtime (a virtual id, or a
  // runtime's static root) is first given to its owner:
  //   residual runtimes  -> binary repeat intersections -> unit repeat
  // and then the static representations are tried:
  //   next_state     packed rows (final when the state has a row), packed row
  //                  blocks, packed compressed segments, compressed segments,
  //                  dfa
  //   transitions    usable packed row, usable block row, compressed segment,
  //                  packed compressed segment, dfa, empty
  //   finalizers /   packed metadata, metadata segments, dfa
  //   future_groups
  // The unit repeat answers its root's byte moves and future groups, while
  // the root's finalizers come from the static tables. Owner lookups cost one
  // hash probe for static ids (only when runtimes are installed) and one
  // lock of the shared owner table for virtual ids.

  // The target on one byte; none when there is no transition or no
  // representation holds the state. Never builds a row.
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const;
  uint32_t next_state_or_max(uint32_t state, uint8_t byte) const {
    return next_state(state, byte).value_or(UINT32_MAX);
  }
  // The state's transitions (see TokenizerTransitions). Allocates only for
  // states owned by a residual runtime or a repeat intersection.
  TokenizerTransitions transitions(uint32_t state) const;
  // The terminals accepted at / still completable from the state, borrowed
  // from the tokenizer or its runtimes. Fatal for a state no representation
  // holds ("index out of bounds"), and for metadata that does not cover a
  // state it claims ("packed tokenizer finalizer row must cover every
  // state", "packed tokenizer future row must cover every state", "packed
  // tokenizer metadata segment must cover every state"). A residual-owned
  // virtual state whose future the runtime leaves undecided gets the
  // runtime's `live` set ({terminal}: "may still complete"); ask
  // state_has_future for the exact answer. A residual-owned static root in
  // that case is answered by the static tables.
  const BitSet& finalizers(uint32_t state) const;
  const BitSet& future_groups(uint32_t state) const;
  // The set bits of finalizers / future_groups, ascending.
  std::ranges::subrange<BitSet::Iterator> finalizer_ids(uint32_t state) const {
    return finalizers(state).iter();
  }
  std::ranges::subrange<BitSet::Iterator> future_ids(uint32_t state) const {
    return future_groups(state).iter();
  }
  // Whether the state has at least one epsilon target (false for every state
  // a virtual runtime owns).
  bool has_epsilon_targets(uint32_t state) const;
  // The state's stored epsilon targets as global ids, in stored order (empty
  // for a state without any or held by no representation).
  std::vector<uint32_t> epsilon_targets(uint32_t state) const;
  // Whether any static state has epsilon targets (runtimes not consulted).
  bool has_epsilons() const;

  // The bytes whose transition leads back to the state itself. Compressed
  // and packed compressed segments answer from their class rows; other
  // states from transitions().
  U8Set self_loop_bytes(uint32_t state) const;
  // Writes the target of every byte into `row` (u32::MAX where there is
  // none). Compressed and packed compressed segments answer from their
  // class rows first (so a runtime root inside a segment gets its static
  // row); other states from transitions().
  void fill_dense_row(uint32_t state, std::span<uint32_t, 256> row) const;
  std::array<uint32_t, 256> dense_row(uint32_t state) const;
  // (true, t) when `byte` leads to t and the terminal is accepted at t or
  // still completable from it; (false, t) when it leads to t but the
  // terminal is neither; (false, 0) when there is no transition.
  std::pair<bool, uint32_t> step_keeps_terminal_live(uint32_t state, uint32_t terminal,
                                                     uint8_t byte) const;

  // ---- Epsilon closure, stepping and scanning (tokenizer_stepping.cpp) -----
  // All sets are ascending and duplicate-free.

  // The states reachable from `states` (any order, repeats allowed) through
  // epsilon targets, the states themselves included.
  std::vector<uint32_t> epsilon_closure(std::span<const uint32_t> states) const;
  std::vector<uint32_t> epsilon_closure_of(uint32_t state) const {
    return epsilon_closure(std::span<const uint32_t>(&state, 1));
  }
  // The same closure into a small-buffer set (no heap use for small
  // closures).
  TokenizerStateSet epsilon_closure_set(std::span<const uint32_t> states) const;
  // The closure of `states`, keeping only the states at which `terminal` is
  // accepted or still completable.
  std::vector<uint32_t> closure_live_for_terminal(std::span<const uint32_t> states,
                                                  uint32_t terminal) const;
  // The terminals accepted at some state of the closure of `state`,
  // ascending.
  std::vector<uint32_t> closure_finalizers(uint32_t state) const;
  // The closure of the targets on `byte` of the closure of `states`; empty
  // when no state moves on the byte.
  TokenizerStateSet step_set(std::span<const uint32_t> states, uint8_t byte) const;
  // The set reached from `state` after the whole string (from the dispatch
  // roots when `state` is the hub 0 and the string is not empty); empty as
  // soon as a byte has no transition. An empty string gives the closure of
  // {state}.
  TokenizerStateSet step_bytes(uint32_t state, std::span<const uint8_t> bytes) const;
  // Scans `bytes` from `state` (start set as step_bytes): for every terminal
  // accepted after some prefix, its longest match with every state in which
  // that match ends (order of the list unspecified); and the set after the
  // last byte consumed (empty when the scan stopped at a byte without
  // transition).
  std::pair<std::vector<TokenizerMatch>, TokenizerStateSet> scan_matches(
      uint32_t state, std::span<const uint8_t> bytes) const;

  // The epsilon targets of the hub state 0 when they are dispatch roots (at
  // least two, no byte move at state 0, no root with epsilon targets).
  std::optional<std::vector<uint32_t>> start_epsilon_targets() const;
  std::vector<uint32_t> start_epsilon_target_list() const {
    return start_epsilon_targets().value_or(std::vector<uint32_t>{});
  }
  // Per dispatch root, in root order, the ascending `dfa` states it reaches
  // over byte and epsilon edges; none when there are no roots, a root or
  // reached state is outside `dfa`, or two roots (or a root and state 0)
  // reach a common state.
  std::optional<std::vector<std::vector<uint32_t>>> start_target_components() const;

  // ---- Virtual runtimes ----------------------------------------------------

  // One record per runtime (unit repeat, then repeat intersections, then
  // residual runtimes), sorted by (terminal, root_state), ties in that
  // order.
  std::vector<VirtualTerminalRoot> virtual_terminal_roots() const;
  // The residual runtime owning a state (virtual id or root), or null.
  const VirtualResidualRuntime* residual_owner(uint32_t state) const;
  // The repeat intersection owning a state (virtual id or root), or null.
  const VirtualBinaryRepeatIntersectionRuntime* repeat_intersection_owner(uint32_t state) const;

  // ---- Residual forwarding (tokenizer_residual_routing.cpp,
  // tokenizer_residual_queries.cpp) --------------------------------------------

  // The terminal of the residual runtime owning the state; none when no
  // residual runtime owns it.
  std::optional<uint32_t> residual_terminal(uint32_t state) const;
  // The owning runtime's (coordinate, runtime index) of the state; none when
  // no residual runtime owns it or the runtime has no summary for it.
  std::optional<std::pair<BoundedCodeOracleCoordinate, uint32_t>> residual_state_summary(
      uint32_t state) const;
  // Whether some terminal can still be completed from the state. For a
  // residual-owned state the runtime decides (its errors are passed on
  // unchanged; a runtime that disowns the state is the internal-invariant
  // error "residual runtime owner index lost state ownership"); for any
  // other state: future_groups is not empty.
  base::Result<bool> state_has_future(uint32_t state) const;
  // The sum over the residual runtimes of their state bound for `length`;
  // none without residual runtimes, when one runtime has no bound, or on
  // overflow.
  std::optional<uint64_t> residual_state_bound(uint64_t length) const;
  // The dense index of a coordinate of runtime `runtime_index` for a byte
  // horizon, answered by that runtime; none for an index past the list.
  std::optional<std::pair<uint32_t, uint64_t>> residual_runtime_query(
      const BoundedCodeOracleCoordinate& coordinate, uint32_t runtime_index,
      uint64_t horizon) const;
  std::optional<std::pair<uint32_t, uint64_t>> residual_runtime_query_with_headroom(
      const BoundedCodeOracleCoordinate& coordinate, uint32_t runtime_index,
      uint64_t horizon) const;
  // (terminal, stored oracle bytes "BCO2...") of every residual runtime that
  // holds a bounded-code oracle, in list order. The oracle writer's failures
  // are fatal (an oracle this program built always has a stored form).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> residual_oracle_wires() const;

  // ---- Lazily built tables ------------------------------------------------

  // True when no state reachable by bytes from the hub's dispatch roots (other
  // than runtime-owned ones) has epsilon targets; false when there are no
  // roots. Cached.
  bool epsilons_only_at_start() const;
  // The cached value without computing it: none when not computed yet.
  std::optional<bool> epsilons_only_at_start_cached() const;
  // The same property under its dispatch name: from the hub on, every
  // reachable state is epsilon-free, so a set of current states never grows
  // beyond one state per root. One cell serves both names.
  bool scalar_deterministic_dispatch() const { return epsilons_only_at_start(); }
  // Loaders that saved the property fill the cell instead of recomputing it.
  // REQUIRES exclusive access; a cell that already holds a value is replaced.
  void preset_epsilons_only_at_start(bool value);
  // Loaders that saved the transition count fill its cell the same way.
  void preset_transition_count(uint64_t count);

  // The epsilon closure of every single static state (the DFA's own closure
  // table for tokenizers without packed metadata).
  std::shared_ptr<const EpsilonClosureTable> singleton_epsilon_closures() const;
  // Per byte, the states where lexing of a new token stands after that first
  // byte: the closures of the targets of the closure of state 0. Fatal
  // "tokenizer reset state must have an epsilon closure" when the closure
  // table has no entry for state 0.
  std::shared_ptr<const std::vector<TokenizerStateSet>> initial_byte_frontiers() const;
  // self_loop_bytes of every static state.
  std::shared_ptr<const std::vector<U8Set>> all_self_loop_bytes() const;
  // The bytes on which a state has any transition; the empty set for a state
  // at or beyond the static states. Filled per state on first use.
  U8Set state_first_bytes(uint32_t state) const;
  // Per static state the accepted terminal ids.
  std::shared_ptr<const MatchedTerminalsTable> matched_terminals() const;
  // The dispatch roots, ascending and duplicate-free; none without roots
  // (the cell then stays unset).
  std::shared_ptr<const std::vector<uint32_t>> sorted_dispatch_roots() const;

  // Which lazy cells hold a value (for tests of clear_lazy_caches).
  bool testing_only_any_lazy_cell_filled() const;

 private:
  template <typename T>
  static std::shared_ptr<const std::vector<T>> empty_list() {
    return std::make_shared<const std::vector<T>>();
  }
  // Epsilon targets of a static state from the representation that holds
  // its metadata: (local targets, offset to add).
  std::pair<std::span<const uint32_t>, uint32_t> stored_epsilon_targets(uint32_t state) const;
  uint64_t compute_transition_count() const;
  // next_state over the static representations only.
  std::optional<uint32_t> static_next_state(uint32_t state, uint8_t byte) const;
  // transitions / finalizers / future_groups over the static representations.
  TokenizerTransitions static_transitions(uint32_t state) const;
  const BitSet& static_finalizers(uint32_t state) const;
  const BitSet& static_future_groups(uint32_t state) const;
  // The epsilon closure into `out` (cleared first).
  void closure_into(std::span<const uint32_t> states, TokenizerStateSet& out) const;
  // Appends one root record per residual runtime (kind kResidual).
  void append_residual_roots(std::vector<VirtualTerminalRoot>& roots) const;
  // The start set of step_bytes / scan_matches.
  TokenizerStateSet start_set(uint32_t state, bool empty_input) const;

  using SharedClosures = std::shared_ptr<const EpsilonClosureTable>;
  using SharedMatched = std::shared_ptr<const MatchedTerminalsTable>;
  using SharedFrontiers = std::shared_ptr<const std::vector<TokenizerStateSet>>;
  using SharedU8Sets = std::shared_ptr<const std::vector<U8Set>>;
  using SharedIds = std::shared_ptr<const std::vector<uint32_t>>;
  // One lazily filled cell per static state.
  using SharedFirstBytes = std::shared_ptr<const std::vector<base::OnceCell<U8Set>>>;

  // Lazily built tables (emptied by clear_lazy_caches).
  base::OnceCell<SharedClosures> singleton_epsilon_closures_;
  base::OnceCell<SharedMatched> matched_terminals_cache_;
  base::OnceCell<SharedFrontiers> initial_byte_frontiers_;
  base::OnceCell<SharedU8Sets> all_self_loop_bytes_cache_;
  base::OnceCell<uint64_t> transition_count_cache_;
  base::OnceCell<uint64_t> forced_minimized_state_count_cache_;
  base::OnceCell<SharedIds> sorted_dispatch_roots_cache_;
  base::OnceCell<SharedFirstBytes> state_first_bytes_cache_;
  base::OnceCell<bool> epsilons_only_at_start_cache_;  // also the dispatch flag
};

}  // namespace quorvel::lexer
