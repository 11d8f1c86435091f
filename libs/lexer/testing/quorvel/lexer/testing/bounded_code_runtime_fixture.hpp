// Test fixture: residual runtimes over one small bounded-code terminal.
//
//   code     "P" · [AB]{min,max} · "S"
//   pattern  "P" · any* · "AS"     (the last body byte before the suffix is A)
//
// After canonical minimization the pattern has 4 states (0 start, 1 after P,
// 2 after ...A, 3 after ...AS, accepting) and the body 2 (0 start, 1
// accepting), so the coordinate layout has W = 4, A = 1, B = 2, S = 1. One
// body copy relates pattern states 1, 2 and 3 to {1, 2} (B -> 1, A -> 2)
// and state 0 to nothing; only state 2 finishes the suffix. The backward
// distance to state 2 is at most 1, so the compact future headroom is
// min(W + 1, 1 + 2) = 3.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer::testing {

inline constexpr uint32_t kFixtureTerminal = 2;
inline constexpr uint32_t kFixtureTerminalCount = 3;
inline constexpr uint32_t kFixturePhysicalStates = 4;
inline constexpr uint32_t kFixtureRoot = 1;

inline Expr bounded_code_terminal(uint64_t min, uint64_t max) {
  Expr code = Expr::seq({Expr::bytes("P"), Expr::repeat(Expr::byte_class(U8Set::from_bytes("AB")), min, max),
                         Expr::bytes("S")});
  Expr pattern = Expr::seq({Expr::bytes("P"), Expr::repeat(Expr::byte_class(U8Set::full()), 0, std::nullopt),
                            Expr::bytes("AS")});
  return Expr::intersect(std::move(code), std::move(pattern));
}

// A runtime for `expr` as runtime 0 of a fresh installation. `preserve`
// gives the coordinate-preserving mode with an oracle; otherwise a plain
// runtime without an oracle.
inline std::shared_ptr<VirtualResidualRuntime> make_fixture_runtime(const Expr& expr,
                                                                    bool preserve) {
  const std::vector<uint32_t> roots{kFixtureRoot};
  auto owners = VirtualRuntimeStateOwners::create(kFixturePhysicalStates, roots);
  auto allocator = std::make_shared<VirtualStateAllocator>(kFixturePhysicalStates);
  return VirtualResidualRuntime::create(expr, 0, kFixtureTerminal, kFixtureTerminalCount,
                                        kFixturePhysicalStates, kFixtureRoot, std::move(allocator),
                                        std::move(owners), preserve, /*without_liveness_oracle=*/!preserve,
                                        /*coordinate_runtime=*/false, std::nullopt);
}

inline std::shared_ptr<VirtualResidualRuntime> make_code_runtime(uint64_t min = 0,
                                                                 uint64_t max = 50) {
  return make_fixture_runtime(bounded_code_terminal(min, max), true);
}

inline std::shared_ptr<VirtualResidualRuntime> make_plain_runtime() {
  return make_fixture_runtime(bounded_code_terminal(0, 50), false);
}

// Leaves the runtime's store lock poisoned, as a failed query would.
inline void poison_store_lock(const VirtualResidualRuntime& runtime) {
  try {
    ResidualStoreGuard guard = runtime.lock_store();
    throw 1;
  } catch (int) {
  }
}

// The plain (untagged) oracle form, which only old artifacts hold: relations
// as dense rows. Fatal when a DFA or set cannot be written (a test fixture
// never holds such an oracle).
inline std::vector<uint8_t> encode_plain_oracle(const BoundedCodeIntersectionOracle& o) {
  std::vector<uint8_t> out;
  base::RecordWriter w(out);
  auto check = [](const auto& written) {
    if (!written.has_value()) base::fatal("fixture oracle has a stored form");
  };
  check(write_lexer_dfa_wire(*o.pattern, w));
  check(write_lexer_dfa_wire(*o.body, w));
  w.put_count(o.body_productive.size());
  for (bool b : o.body_productive) w.put_bool(b);
  w.put_count(o.prefix->size());
  w.put_bytes(*o.prefix);
  w.put_count(o.suffix->size());
  w.put_bytes(*o.suffix);
  w.put_u64(o.min);
  w.put_u64(o.max);
  check(w.write(o.suffix_accepting));
  auto dense = [&](const BoolRelation& r) {
    w.put_count(r.state_count());
    for (uint64_t p = 0; p < r.state_count(); ++p) check(w.write(*r.row(p)));
  };
  w.put_count(o.completion_relations.size());
  for (const auto& slot : o.completion_relations) {
    w.put_bool(slot.has_value());
    if (slot) dense(*slot);
  }
  w.put_count(o.exact_powers.size());
  for (const auto& r : o.exact_powers) dense(r);
  w.put_count(o.prefix_sums.size());
  for (const auto& r : o.prefix_sums) dense(r);
  return out;
}

// A relation over `n` states in the sparse form, its rows given as CSR
// offsets and targets exactly as passed (malformed rows included).
inline BoolRelation sparse_of(uint64_t n, std::vector<uint32_t> offsets,
                              std::vector<uint16_t> targets) {
  BoolRelation r;
  auto s = std::make_shared<SparseBoolRelation>();
  s->state_count = n;
  s->row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(offsets));
  s->targets = std::make_shared<const std::vector<uint16_t>>(std::move(targets));
  r.sparse = std::move(s);
  return r;
}

// A master-slice artifact holding the oracle parts of `o` (automata, copy
// bytes, bounds, accepting suffix states) with one future row per count
// 0..max and no cached words or listings.
inline VirtualResidualMasterSliceArtifact artifact_of(const BoundedCodeIntersectionOracle& o) {
  VirtualResidualMasterSliceArtifact a;
  a.pattern = *CompactDfaRows::from_lexer_dfa(*o.pattern);
  a.body = *CompactDfaRows::from_lexer_dfa(*o.body);
  a.body_productive = o.body_productive;
  a.prefix = *o.prefix;
  a.suffix = *o.suffix;
  a.min = o.min;
  a.max = o.max;
  a.suffix_accepting.assign(o.suffix_accepting.words().begin(), o.suffix_accepting.words().end());
  a.pattern_states = static_cast<uint32_t>(o.pattern->num_states());
  a.rows = static_cast<uint32_t>(o.max + 1);
  return a;
}

}  // namespace quorvel::lexer::testing
