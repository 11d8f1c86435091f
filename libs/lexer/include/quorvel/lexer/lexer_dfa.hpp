// LexerDfa: the lexer's automaton over bytes, the one type every lexer stage
// reads and writes (determinization, minimization, products, tokenizers and
// their saved forms).
//
// One DFA carries several groups (one per terminal, or per sub-pattern while
// a terminal is compiled). Each state records the groups a match ending there
// accepts (`finalizers`) and the groups that can still be accepted from it
// (`possible_future_group_ids`). Byte moves are deterministic, but a state may
// also have epsilon edges: the tokenizer's hub state 0 enters each compiled
// component through them, and the closure queries (epsilon_closure, step_set,
// shortest_accept_len) then treat the DFA as an NFA.
//
//   LexerDfa dfa(2);                 // two states, no groups yet
//   dfa.set_num_groups(1);
//   dfa.set_transition(0, 'a', 1);
//   dfa.set_state_groups(1, BitSet::from_indices(1, {0}), BitSet(1));
//   uint64_t h = dfa.fingerprint();  // computed once, then cached
//
// Derived values (statistics, the shortest accepted length, the fingerprint)
// live in once-only cells filled on first read, because a built DFA is
// usually shared read-only by reference count (inside `Expr` nodes and
// tokenizers) and read from many threads. Each mutator empties exactly the
// cells whose value it can change.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/once_cell.hpp"
#include "quorvel/base/u8_set.hpp"

namespace quorvel::lexer {

using base::BitSet;
using base::U8Set;

// One byte move of a lexer DFA state. 8 bytes with padding; kept as a pair
// of plain fields (not std::pair) so that rows are trivially copyable arrays.
struct LexerTransition {
  uint8_t byte = 0;
  uint32_t target = 0;

  friend bool operator==(const LexerTransition&, const LexerTransition&) = default;
};
static_assert(std::is_trivially_copyable_v<LexerTransition>);

// One state. A plain record with value semantics; copies are deep.
//
// Invariant kept by the DFA's mutators (not by direct writes to the fields):
// `transitions` is sorted by byte with at most one entry per byte.
// Field order is the order in which equality and the fingerprint visit them.
struct LexerDfaState {
  std::vector<LexerTransition> transitions;  // sorted by byte; missing = no move
  BitSet finalizers;                 // groups accepted when a match ends here
  BitSet possible_future_group_ids;  // groups still reachable from here
  std::vector<uint32_t> epsilons;    // epsilon targets, insertion order

  // The target paired with `byte`, or none. Binary search over the row.
  std::optional<uint32_t> transition(uint8_t byte) const;

  // Pairs `byte` with `target`: replaces an existing entry and returns its
  // previous target, or inserts at the sorted place and returns none. An
  // empty row or a byte above the last one appends without searching.
  std::optional<uint32_t> set_transition(uint8_t byte, uint32_t target);

  LexerDfaState clone() const { return *this; }

  friend bool operator==(const LexerDfaState&, const LexerDfaState&) = default;
};

// Whole-DFA counts, computed in one pass and cached.
struct LexerDfaStats {
  uint64_t transition_count = 0;  // byte transitions of all states
  uint64_t epsilon_count = 0;     // epsilon edges of all states
  bool has_self_loop = false;     // some state has a byte move to itself

  friend bool operator==(const LexerDfaStats&, const LexerDfaStats&) = default;
};

struct EpsilonClosureTable;
struct StatePartition;
struct PredecessorIndex;
struct SignatureOutcome;

// The lexer DFA. Owns its state list and group byte sets. State ids are u32
// list indices; state 0 is the start state. The group count is the length
// of group_id_to_u8set().
//
// Invariants the mutators keep: rows sorted by byte (set_transition; the
// bulk set_transitions stores its list as given), no duplicate epsilon added
// by add_epsilon, and after set_num_groups / add_state both BitSets of the
// touched states span the group count. Callers keep every target a valid
// state id and never use u32::MAX as a target (the wire form reserves it).
//
// Move-only: a copy of a large automaton is real work, spelled clone().
// Mutators need exclusive access; const queries may run concurrently.
class LexerDfa {
 public:
  using StateMap = std::vector<uint32_t>;  // old state -> new state or u32::MAX

  // ---- Construction and copies -------------------------------------------

  // No states, no groups.
  LexerDfa() = default;
  // n states without moves; both BitSets empty over domain 0; no groups.
  explicit LexerDfa(uint32_t num_states);
  static LexerDfa new_(uint32_t num_states) { return LexerDfa(num_states); }

  LexerDfa(LexerDfa&&) noexcept = default;
  LexerDfa& operator=(LexerDfa&&) noexcept = default;
  LexerDfa(const LexerDfa&) = delete;
  LexerDfa& operator=(const LexerDfa&) = delete;

  // Deep copy; filled caches are carried over.
  LexerDfa clone() const;

  // Takes the states and group byte sets over as given, caches empty. No
  // invariant is checked: callers (the wire reader) validate first.
  static LexerDfa from_states(std::vector<LexerDfaState> states,
                              std::vector<U8Set> group_id_to_u8set);

  // ---- Bulk constructors, closure table, group passes (lexer_dfa_bulk.cpp)

  // Key group -> groups that shadow it (exclusions) or that it requires
  // (intersections); visited in ascending order.
  using GroupRelation = std::map<uint32_t, std::set<uint32_t>>;

  // States without byte moves from offset/value list pairs; see
  // lexer_dfa_bulk.hpp.
  static LexerDfa from_compact_state_lists(
      std::vector<U8Set> group_id_to_u8set, std::span<const uint32_t> finalizer_offsets,
      std::span<const uint32_t> finalizer_ids, std::span<const uint32_t> future_offsets,
      std::span<const uint32_t> future_ids, std::span<const uint32_t> epsilon_offsets,
      std::span<const uint32_t> epsilon_targets);
  static LexerDfa from_group_flags(std::span<const uint8_t> accept_flags,
                                   std::span<const uint8_t> future_flags, const U8Set& group_set);
  static std::optional<LexerDfa> from_u16_rows(
      uint32_t num_states, std::span<const uint32_t> offsets, std::span<const uint8_t> bytes,
      std::span<const uint16_t> targets, std::span<const uint64_t> accept_rows,
      std::span<const uint64_t> future_rows, const U8Set& group_set);
  EpsilonClosureTable epsilon_closure_table() const;
  bool apply_group_exclusions(const GroupRelation& exclusions);
  bool apply_group_intersections(const GroupRelation& intersections);

  // A fresh DFA restricted to the first n groups: bits at and above n
  // dropped, domain n. A source with fewer than n groups is a fatal error.
  LexerDfa with_first_groups(uint32_t n) const;

  // Epsilon-free DFAs: minimized with their unreachable states dropped.
  // DFAs with epsilon edges: an exact copy, caches included.
  LexerDfa minimized_dfa() const;

  // ---- Mutators (each empties the caches it can invalidate) --------------

  // Appends a state without moves whose BitSets are all-clear over the
  // group count; returns its id.
  uint32_t add_state();
  // Appends a copy of state s; fatal error when s is out of range.
  uint32_t duplicate_state(uint32_t s);

  // Inserts or replaces the entry for `byte`, keeping the row sorted.
  // s out of range: no effect.
  void set_transition(uint32_t s, uint8_t byte, uint32_t target);
  // Replaces s's row by `row` as given (no sorting, no check).
  void set_transitions(uint32_t s, std::vector<LexerTransition> row);
  // Appends t unless already present; s out of range: no effect.
  void add_epsilon(uint32_t s, uint32_t t);
  // Replaces s's epsilon list by `targets` as given; s out of range: no
  // effect.
  void set_epsilons(uint32_t s, std::vector<uint32_t> targets);

  // Grows the group list to n (never shrinks) and widens every state's
  // BitSets whose finalizer domain is below n.
  void set_num_groups(uint32_t n);
  // g out of range: no effect.
  void set_group_u8set(uint32_t g, const U8Set& set);
  // s out of range: the arguments are dropped.
  void set_state_groups(uint32_t s, BitSet finalizers, BitSet possible_future_group_ids);
  void set_future_groups(uint32_t s, BitSet possible_future_group_ids);
  // Returns s's finalizers, leaving an all-clear set over the group count;
  // s out of range: an empty set of domain 0.
  BitSet take_finalizers(uint32_t s);
  // Keeps the first n groups. n above the group count is the fatal error
  // "assertion failed: num_groups <= self.num_groups()"; a state whose
  // BitSet domain is below n stops with "BitSet::truncate cannot grow the
  // domain".
  void truncate_groups(uint32_t n);

  // Appends a component whose group i becomes global group group_ids[i];
  // returns the state offset. Targets are shifted by the offset.
  uint32_t append_rebased(LexerDfa component, std::span<const uint64_t> group_ids);
  uint32_t append_rebased_from(const LexerDfa& component,
                               std::span<const uint64_t> group_ids);

  // One component of append_single_group_components: a borrowed DFA with
  // exactly one group, and the receiver's group that it becomes.
  struct SingleGroupComponent {
    const LexerDfa* dfa;  // borrowed for the call
    uint32_t group_id;
  };
  // Appends every component in order; returns their state offsets, or none
  // when a component has other than one group, its group id is out of range
  // or the state count would overflow u32 (no state is appended then; group
  // byte sets copied for earlier components stay). An empty list returns
  // an empty list and empties no cache.
  std::optional<std::vector<uint32_t>> append_single_group_components(
      std::span<const SingleGroupComponent> components);

  void invalidate_caches();

  // Recomputes every state's possible_future_group_ids in strict form
  // (groups accepted after at least one more byte). Changes nothing else.
  void recompute_future_groups();

  // Clears every state's future set, keeping its domain.
  void clear_future_groups();

  // ---- Queries ------------------------------------------------------------

  uint32_t num_states() const { return static_cast<uint32_t>(states_.size()); }
  uint32_t num_groups() const { return static_cast<uint32_t>(group_id_to_u8set_.size()); }
  std::span<const LexerDfaState> states() const { return states_; }
  const LexerDfaState& state(uint32_t s) const { return states_.at(s); }
  std::span<const U8Set> group_id_to_u8set() const { return group_id_to_u8set_; }

  // Target of `byte` from s; none when s is out of range or has no move.
  std::optional<uint32_t> transition(uint32_t s, uint8_t byte) const;

  const LexerDfaStats& statistics() const;
  bool has_epsilons() const { return statistics().epsilon_count != 0; }
  uint64_t transition_count() const { return statistics().transition_count; }

  // FxHash of the whole contents; stable across processes.
  uint64_t fingerprint() const;

  // Sorted, duplicate-free closure under epsilon edges, inputs included;
  // out-of-range inputs are skipped.
  std::vector<uint32_t> epsilon_closure(std::span<const uint32_t> states) const;
  // Closure of the byte successors of the closure of `states`.
  std::vector<uint32_t> step_set(std::span<const uint32_t> states, uint8_t byte) const;

  // Fewest bytes from state 0 to a state with a non-empty finalizer set
  // (epsilon edges cost nothing); none when unreachable or no states.
  std::optional<uint64_t> shortest_accept_len() const;
  std::optional<uint64_t> compute_shortest_accept_len() const;

  // Structural equality of states and group sets; caches ignored.
  friend bool operator==(const LexerDfa& a, const LexerDfa& b);
  bool eq(const LexerDfa& other) const { return *this == other; }

  // Compact stable text: one line per state.
  std::string debug_string() const;

  // Which caches currently hold a value; lets tests check that each
  // mutator empties exactly the caches it can invalidate.
  struct FilledCaches {
    bool statistics = false;
    bool shortest_len = false;
    bool fingerprint = false;
    friend bool operator==(const FilledCaches&, const FilledCaches&) = default;
  };
  FilledCaches testing_only_filled_caches() const {
    return {statistics_cache_.is_ready(), shortest_len_cache_.is_ready(),
            fingerprint_cache_.is_ready()};
  }

  // ---- Minimization (lexer_dfa_minimize.cpp) -----------------------------

  // Merges equivalent states; epsilon DFAs and DFAs with fewer than two
  // states only get their future groups recomputed.
  static LexerDfa minimize(LexerDfa dfa);
  // A minimized copy and the old -> new state map (identity copy for DFAs
  // with epsilon edges).
  std::pair<LexerDfa, StateMap> minimized() const;
  // Minimized copy of the part reachable from state 0; dropped states map
  // to u32::MAX. REQUIRES: no epsilon edges.
  std::pair<LexerDfa, StateMap> minimized_reachable() const;

  // Kosaraju SCCs then bottom-up signatures; recognises many DFAs that are
  // already minimal without refinement.
  SignatureOutcome signature_classes(std::span<const uint32_t> block_of) const;
  // Rebuilds the DFA over the final blocks, moving representatives' records.
  static std::pair<LexerDfa, StateMap> quotient_by_partition(
      LexerDfa dfa, std::vector<std::vector<uint32_t>> blocks,
      std::optional<std::span<const bool>> live_mask = std::nullopt);
  std::pair<LexerDfa, StateMap> quotient_copy(std::vector<std::vector<uint32_t>> blocks) const;

  // ---- Partition refinement inputs (partition_refinement.cpp) ------------

  PredecessorIndex predecessor_index() const;
  StatePartition finalizer_partition() const;

 private:
  // The checks and group-set copies both appends start with; returns the
  // offset of the appended states and whether the group map is the identity.
  std::pair<uint32_t, bool> prepare_append(const LexerDfa& component,
                                           std::span<const uint64_t> group_ids);
  void reset_all_caches();
  void reset_finalizer_caches();  // shortest length and fingerprint
  LexerDfaStats compute_statistics() const;
  uint64_t compute_fingerprint() const;
  void rebase_state(LexerDfaState& state, uint32_t offset,
                    std::span<const uint64_t> group_ids, bool identity) const;

  std::vector<LexerDfaState> states_;
  std::vector<U8Set> group_id_to_u8set_;  // one entry per group
  base::OnceCell<LexerDfaStats> statistics_cache_;
  base::OnceCell<std::optional<uint64_t>> shortest_len_cache_;
  base::OnceCell<uint64_t> fingerprint_cache_;
};

void PrintTo(const LexerDfa& dfa, std::ostream* os);

}  // namespace quorvel::lexer
