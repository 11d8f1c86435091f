// Exact weighted equivalence of two acyclic DWAs: the reference check behind
// every validation switch of the weighted-automaton code. Wherever a faster
// or more specialised construction has a plain counterpart (grouped against
// ordinary determinization, normalized singletons against plain residuals,
// a minimized automaton against its input), a validation path builds both
// and asks this check whether they give every label sequence the same
// weight.
//
// The weight of a label sequence in a DWA is the intersection of the weights
// of the transitions it takes from the start state with the final weight of
// the state it ends in; a missing transition or a non-final end state gives
// EMPTY. Two DWAs are equivalent when every sequence gets weights that
// Weight::equals calls equal (so FULL never equals an explicit weight, even
// one that lists every token of every TSID it covers).
//
// Algorithm: a breadth-first search over configurations (state of A, state
// of B, running weight of A, running weight of B), where a side drops out
// (absent state, EMPTY running weight) once it has no transition on the label
// taken or its running weight became EMPTY. Each configuration is expanded
// once; at each one the two final products are compared, and a difference
// returns the label path that first reached it. Children are visited in
// ascending signed label order and the queue is first in, first out, so the
// witness is the shortest differing sequence and, among those, the first in
// ascending label order. Weights are never expanded into tokens: the visited
// set hashes them by Weight::content_hash and compares them with
// Weight::equals.
//
// Cost: one intersection per (configuration, label of either row); the
// search is finite because both inputs are acyclic and every queued
// configuration keeps at least one side present, so paths are no longer than
// the longer input's longest path. There is no budget: the check exists to
// be exact.
//
//   auto r = exact_weighted_dwa_equivalence(a, b);
//   if (!r) ...error...                        // a cyclic input
//   else if (!r->has_value()) ...equivalent...
//   else use(format_label_path(**r));           // "[3, 7]"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// The outcome of a check that ran: none when the automata are equivalent,
// otherwise the witness (possibly the empty sequence, when the start states'
// final weights already differ).
using EquivalenceWitness = std::optional<std::vector<Label>>;

// The error text of a check refused because an input has a cycle.
inline constexpr char kEquivalenceCyclicInputMessage[] =
    "exact weighted DWA equivalence currently supports only acyclic inputs";

// Decides whether `a` and `b` give every label sequence the same weight.
//
// Errors: kCompilation with kEquivalenceCyclicInputMessage when `a` is
// cyclic, else when `b` is (b's acyclicity is not computed when a is
// cyclic). Callers that validate their own constructions treat the error as
// fatal.
//
// A start state or transition target at or past its automaton's state count
// is not an error: such a state has no transitions and no final weight.
// Neither automaton changes, except that its acyclicity cache may be filled.
// Runs on the calling thread; both inputs may be shared read-only.
[[nodiscard]] base::Result<EquivalenceWitness> exact_weighted_dwa_equivalence(const DWA& a,
                                                                               const DWA& b);

// The path as validation messages print it: a bracketed list of decimal
// labels (signed) separated by ", ", e.g. "[3, 7]", "[-1]" or "[]".
std::string format_label_path(std::span<const Label> labels);

}  // namespace quorvel::weighted_automata
