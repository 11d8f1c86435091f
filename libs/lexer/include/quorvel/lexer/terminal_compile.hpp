// The door through which the rest of the system turns terminal expressions
// into lexer automata and tokenizers.
//
//   LexerDfa dfa = QUORVEL_TRY(compile_terminal_dfa(exprs));  // group i = exprs[i]
//
//   ComponentSet set{{...components...}, num_groups};
//   Tokenizer tok = assemble_tokenizer(std::move(set), num_terminals, exprs_ptr);
//   // state 0: the hub, one epsilon edge per component, in component order.
//
// The heavy work lies in the compile plan (compile_plan.hpp). Assembly only
// appends the components behind a hub state: component k occupies the states
// [o_k, o_k + n_k), o_1 = 1, o_{k+1} = o_k + n_k; the hub accepts nothing and
// its future set is the union of the components' start futures mapped
// through their group maps (global ids >= num_groups are left out).
//
// Errors: the compile entries pass on the Result errors of the compile plan
// (size budgets). Broken invariants are fatal: a component without a state
// 0, a start future group without a group_map entry, the group-id checks of
// LexerDfa::append_rebased, and "deferred dense transition rows must
// materialize".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// ---- Compile entries -------------------------------------------------------

// One group per expression, group i for expression i: the compile plan of
// the list (no labels), run without options. Nothing is minimized or
// renumbered here beyond what the plan does. An empty list gives the empty
// plan's automaton (one state, no groups).
base::Result<LexerDfa> compile_terminal_dfa(std::span<const Expr> exprs);

// The same with the plan's serial flag set: small component sets compile on
// the calling thread.
base::Result<LexerDfa> compile_terminal_dfa_serial(std::span<const Expr> exprs);

// The same with one visible profile label per expression (the serial flag as
// the plan sets it). Fatal when the label count differs.
base::Result<LexerDfa> compile_terminal_dfa_labelled(std::span<const Expr> exprs,
                                                     std::span<const std::string> labels);

// ---- Assembly --------------------------------------------------------------

// One separately compiled piece of a tokenizer.
struct TokenizerComponent {
  std::vector<uint64_t> group_map;  // global terminal group of each local group
  ComponentAutomaton automaton;     // local numbering; state 0 is its start
  // Scratch of the component builders; assembly releases them unread.
  std::optional<LexerDfa> builder_dfa;
  std::vector<uint32_t> builder_states;
};

// The argument of assemble_tokenizer (consumed by it).
struct ComponentSet {
  std::vector<TokenizerComponent> components;  // in append order
  uint64_t num_groups = 0;                      // global terminal groups

  // 1 (the hub) plus every component's state count (reachable pair states
  // for a deferred product).
  uint64_t tokenizer_state_count() const;
  // True when a component carries a compressed segment or deferred rows
  // that are still pending.
  bool needs_segment_assembly() const;
};

// Appends every component behind a hub state 0 (LexerDfa::append_rebased
// with its group map), adds the hub's epsilon edges and future set, moves
// each component's compressed segment (state_offset rewritten to the
// component's offset) into the tokenizer's segment list, in component order.
Tokenizer assemble_tokenizer(ComponentSet set, uint32_t num_terminals,
                             std::shared_ptr<const std::vector<Expr>> exprs);

// The components of a partitioned build with their base automaton.
struct PartitionedComponents {
  LexerDfa base;              // passed through
  ComponentSet components;    // joined
  std::vector<Expr> expressions;  // released
};

struct JoinedPartitions {
  LexerDfa base;
  LexerDfa joined;  // hub state 0 with an epsilon edge per component
};

// Every component turned into a plain LexerDfa (segments written into
// their states, deferred products expanded) and joined under a hub like
// assemble_tokenizer, without segments.
JoinedPartitions join_partitioned_components(PartitionedComponents parts);

// ---- Small DFA operations --------------------------------------------------

// The literal `bytes` followed by `dfa`: states 0..n-1 walk the bytes (no
// finalizers, future {0} when there is a group), state n is dfa's start and
// every dfa state j becomes n + j with its groups and shifted moves. Epsilon
// edges and group byte sets of `dfa` are not carried over (group byte sets
// come back empty). An empty literal returns `dfa` itself.
LexerDfa prepend_literal(std::span<const uint8_t> bytes, LexerDfa dfa);

// Group 0 is in the state's finalizer or future set. Fatal: state out of
// range ("lexer DFA state is out of range").
bool is_group0_live(const LexerDfa& dfa, uint32_t state);

// Per state, (found, longest number of bytes a group-0 match can still take
// from it); states that are not live keep (false, 0). None when a live part
// of the DFA has a cycle or a live state neither accepts nor has a live
// successor.
std::optional<std::vector<std::pair<bool, uint32_t>>> group0_longest_paths(const LexerDfa& dfa);

}  // namespace quorvel::lexer
