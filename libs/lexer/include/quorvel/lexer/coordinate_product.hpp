// The sparse coordinate product: the general way to build one automaton
// from several product components (coordinates).
//
// The walk is breadth first over product states, each named by the tuple of
// its live coordinates (product_tuple.hpp). Expanding a state walks each live
// coordinate's class row once and collects, per byte class, the successor
// tuple; coordinates that step into their trap state (or have no move)
// simply drop out, so a union of many terminals keeps tuples short. Each
// successor is interned (product_interning.hpp); new states get their group
// sets on creation. Everything runs over byte classes; the class rows are
// expanded to byte transitions once, at the end.
//
//   SparseProductInputs in;
//   in.coordinates = coords;  in.coordinate_groups = groups;
//   in.class_rows = rows;     in.trap_states = traps;
//   in.classes = &classes;    in.num_groups = G;
//   SparseProductResult r = build_sparse_coordinate_product(in);
//
// State ids follow discovery order: the start tuple (every coordinate in
// state 0) is state 0, then tuples as first met, classes in the order they
// were first touched within an expansion (coordinate order, then row order).
//
// Index: a tuple map, or for structural products with at least 20,000 class
// row entries a fingerprint index (QUORVEL_DISABLE_PRODUCT_STATE_FINGERPRINT
// forbids it, QUORVEL_EXPERIMENT_PRODUCT_STATE_FINGERPRINT forces it for
// structural products; both read on every call). Both give the same product.
//
// With `trace`, prints one "[quorvel/profile][tokenizer/product-growth]" line
// per coordinate (distinct projections of the reachable states onto the
// first i + 1 coordinates) and the "product_reachable" line.
//
// Failures are fatal errors only: "component and class-transition kinds
// must match" (rows of the wrong kind for a coordinate), "product state
// epoch overflow" (direct mode, from the future pass), out-of-range
// coordinates, states and classes, and a virtual repeat without body states.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/byte_classes.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/product_component.hpp"
#include "quorvel/lexer/product_state_index.hpp"

namespace quorvel::lexer {

// Borrowed inputs; every span must outlive the call.
struct SparseProductInputs {
  std::span<const ProductComponent> coordinates;
  std::span<const std::vector<uint32_t>> coordinate_groups;  // per coordinate, ascending
  std::span<const ComponentClassRows> class_rows;            // per coordinate
  std::span<const std::optional<uint32_t>> trap_states;      // per coordinate
  const ByteClassPartition* classes = nullptr;               // required
  uint32_t num_groups = 0;                                   // G
  // Direct single-visible-group mode: the product has one group whose
  // acceptance applies the two relations (null = empty); futures are
  // computed at the end over the class rows.
  bool direct_single_visible_group = false;
  const LexerDfa::GroupRelation* exclusions = nullptr;
  const LexerDfa::GroupRelation* intersections = nullptr;
  bool structural = false;    // keep ProductStateData; allows fingerprints
  bool serial_small = false;  // with <= 32 coordinates, expand bytes on this thread
  bool timing = false;        // measure the three phase times
  bool trace = false;         // growth trace and product_reachable line
  // Trace suffixes: label i (when given and i below its count) or group i's
  // expression, cut by truncate_profile_label.
  std::optional<std::span<const ComponentProfileLabel>> labels;
  std::span<const Expr> exprs;
  // Start of the whole product build, for construct_ms of product_reachable
  // (none: the start of this call).
  std::optional<base::Instant> build_start;
};

struct SparseProductResult {
  LexerDfa dfa;
  std::optional<ProductStateData> state_data;  // with `structural`
  double product_state_expand_ms = 0.0;        // 0 unless timing or trace
  double direct_future_ms = 0.0;
  double byte_expand_ms = 0.0;
};

SparseProductResult build_sparse_coordinate_product(const SparseProductInputs& in);

// The index mode the product would choose for these inputs (read anew from
// the two switches on every call).
bool sparse_product_uses_fingerprints(bool structural,
                                      std::span<const ComponentClassRows> class_rows);

}  // namespace quorvel::lexer
