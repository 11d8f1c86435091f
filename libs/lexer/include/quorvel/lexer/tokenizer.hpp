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

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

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
// Names used by the wire formats for the same runtimes.
using DynamicResidualRuntime = VirtualResidualRuntime;

class Tokenizer;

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

  // ---- Per-state queries over the static representations -----------------
  // States owned by virtual runtimes are answered by their runtimes once
  // those are installed; these lookups cover the static states.

  // The target on one byte; none when there is no transition or no
  // representation holds the state.
  std::optional<uint32_t> next_state(uint32_t state, uint8_t byte) const;
  uint32_t next_state_or_max(uint32_t state, uint8_t byte) const {
    return next_state(state, byte).value_or(UINT32_MAX);
  }
  // The state's transitions (see TokenizerTransitions).
  TokenizerTransitions transitions(uint32_t state) const;
  // The terminals accepted at / still completable from the state. Fatal for a
  // state no representation holds, and for metadata that does not cover a
  // state it claims ("packed tokenizer finalizer row must cover every
  // state", "packed tokenizer future row must cover every state", "packed
  // tokenizer metadata segment must cover every state").
  const BitSet& finalizers(uint32_t state) const;
  const BitSet& future_groups(uint32_t state) const;
  // Whether the state has at least one epsilon target.
  bool has_epsilon_targets(uint32_t state) const;
  // The state's epsilon targets as global ids, in stored order (empty for a
  // state without any or held by no representation).
  std::vector<uint32_t> epsilon_targets(uint32_t state) const;
  // Whether any static state has epsilon targets.
  bool has_epsilons() const;

  // Sorted, duplicate-free closure of the states under epsilon targets.
  std::vector<uint32_t> epsilon_closure(std::span<const uint32_t> states) const;
  std::vector<uint32_t> epsilon_closure_of(uint32_t state) const {
    return epsilon_closure(std::span<const uint32_t>(&state, 1));
  }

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

  using SharedClosures = std::shared_ptr<const EpsilonClosureTable>;
  using SharedMatched = std::shared_ptr<const MatchedTerminalsTable>;
  using SharedFrontiers = std::shared_ptr<const std::vector<std::vector<uint32_t>>>;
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
