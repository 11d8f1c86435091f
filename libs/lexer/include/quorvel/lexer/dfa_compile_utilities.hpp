// Small operations over lexer DFAs and byte sets that several stages of the
// tokenizer compiler share: which states can still reach acceptance, which
// state is a full trap, turning a fresh DFA into a one-group acceptor,
// splitting byte partitions, interning (source, label, target-set) triples
// and shortening an expression for a profile line.
//
//   std::vector<bool> live = live_states(dfa);     // can reach a finalizer
//   auto sink = full_self_loop_sink(dfa);          // 256 self-loops, rejecting
//   auto parts = refine_byte_partition({U8Set::full()}, digits);
//
// Everything is a pure function of its inputs except make_single_group_final
// (edits the DFA) and intern_target_sets (grows the table).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// One flag per state: true when a state with a non-empty finalizer set is
// reachable from it over byte transitions (epsilon edges are not followed).
// Linear in states plus transitions; explicit stack, no recursion.
std::vector<bool> live_states(const LexerDfa& dfa);

// The lowest state that accepts nothing and moves to itself on all 256
// bytes, or none.
std::optional<uint32_t> full_self_loop_sink(const LexerDfa& dfa);

// Gives the DFA at least one group (set_num_groups(1): a DFA that already has
// groups keeps them) and makes `state` accept group 0 (finalizer and future
// sets). A state id out of range is fatal.
void make_single_group_final(LexerDfa& dfa, uint32_t state);

// For each set S in order: S ∩ m when non-empty, then S \ m when non-empty.
// On a partition of the bytes this is the coarsest refinement separating m
// from its complement, in a stable order.
std::vector<base::U8Set> refine_byte_partition(std::vector<base::U8Set> sets,
                                               const base::U8Set& m);

// Interning table of u32 lists. A list's id is its position in `sets`; the
// index finds an id from the list's contents (FxHash over the length, then
// the elements). Ids never reach an output through iteration order of the
// index, so a lookup-only map is enough.
struct TargetSetTable {
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> sets;
  base::FxHashMap<std::vector<uint32_t>, uint32_t> index;

  // The id of `list`, appending it when absent.
  uint32_t intern(const std::vector<uint32_t>& list);
};

using TargetTriple = std::tuple<uint32_t, uint32_t, uint32_t>;

// Sorts and deduplicates the triples, groups each run sharing the first two
// fields, interns the run's distinct third fields (ascending) in `table` and
// returns one (first, second, set id) per run in sorted order.
std::vector<TargetTriple> intern_target_sets(std::vector<TargetTriple> triples,
                                             TargetSetTable& table);

// The expression's debug form, cut to 77 bytes plus "..." when it is longer
// than 80 bytes, so profile lines stay one screen wide.
std::string truncate_profile_label(const Expr& expr);

}  // namespace quorvel::lexer
