// Compact finite future witnesses and the finite residual descriptor.
//
// When the mask side needs a finite automaton for the next few body copies
// of a bounded-code residual terminal, it asks the runtime for a compact
// finite future witness (VirtualResidualRuntime::compact_finite_future_witness
// and ::finite_residual_descriptor, declared in residual_runtime.hpp and
// defined in finite_future_witness.cpp and residual_runtime_bounds.cpp): the
// minimized mask component built for a count bound, its start state, and the
// projection that maps the runtime's coordinates onto the component's
// states. The count bound is
// the smaller of the generic one (copies + W + 1 crossed boundaries) and the
// one given by the oracle's compact future headroom, unless the switch
// QUORVEL_DISABLE_COMPACT_FINITE_FUTURE_WITNESS (trimmed "1", "on", "yes" or
// "true", case-sensitive; read on every call) turns the compact bound off.
//
// encode_finite_residual_descriptor writes a projection as the fixed byte
// layout that the compile pipeline stores and other stages hash; the layout
// must never change (little-endian, no padding):
//
//   offset  width    field
//        0  u32      terminal of the projection's runtime
//        4  u32      state_offset
//        8  u64      pattern_states
//       16  u64      body_states
//       24  u64      prefix_len
//       32  u64      suffix_len
//       40  u64      min
//       48  u64      full_max
//       56  u64      mask_max
//       64  u64      crossed_boundaries
//       72  u64      n = local_to_mask_state length
//       80  n × u32  local_to_mask_state (u32::MAX = no state)
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/residual_mask_projection.hpp"
#include "quorvel/lexer/residual_mask_sources.hpp"

namespace quorvel::lexer {

// The mask component of one bounded code for a count bound, with the
// projection of the runtime that asked for it.
struct CompactFiniteFutureWitness {
  // The minimized mask component in compact class rows, as
  // residual_mask_symbolic_sources builds it, except that its dense-to-state
  // table has moved into projection.local_to_mask_state (component's own
  // dense_to_state is left empty).
  ResidualMaskSymbolicSources component;
  // The component state of the start coordinate.
  uint32_t start_state = 0;
  // runtime = the asking runtime; shape fields from its oracle and the
  // chosen count bound; local_to_mask_state = the component's dense-to-state
  // table.
  VirtualResidualMaskProjection projection;
};

// The finite residual descriptor of `projection`: 80 + 4 × n bytes in the
// layout above. A projection without a runtime cannot be described and
// stops the program ("finite residual descriptor serialization").
std::vector<uint8_t> encode_finite_residual_descriptor(
    const VirtualResidualMaskProjection& projection);

// Whether QUORVEL_DISABLE_COMPACT_FINITE_FUTURE_WITNESS turns the compact
// count bound off now: true only for the trimmed values "1", "on", "yes" and
// "true" (case-sensitive); unset or not valid text: false.
bool compact_finite_future_witness_disabled();

}  // namespace quorvel::lexer
