// ProductiveTransition: one transition of a state during a minimization run
// (minimize_acyclic.hpp) whose target can still accept something.
//
// The driver builds, per input state, the list of its productive
// transitions in ascending signed label order (`productive_rows`); every
// partitioning stage compares states through these lists rather than through
// the DWA's rows, so transitions into dead states never separate two states.
// On the general path the weight is the DWA's own (pushed) transition weight;
// on the direct path it is the transition weight narrowed to the target's
// residual.
#pragma once

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::weighted_automata {

// A plain value holding one reference to its weight.
struct ProductiveTransition {
  weight::Weight weight;
  Label label;
  StateId target;
};

}  // namespace quorvel::weighted_automata
