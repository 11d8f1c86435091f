// Restoring virtual runtimes onto a loaded tokenizer.
//
// A saved constraint keeps its tokenizer's static automaton but not the
// virtual runtimes behind its placeholder states. It keeps instead one
// VirtualTerminalRoot per runtime (terminal, root state, kind: 0 unit repeat,
// 1 repeat intersection, 2 residual), the terminal expressions and,
// optionally, precompiled residual material. restore_dynamic_residual_runtimes
// first proves that these saved pieces and the static automaton still agree
// (which terminals must own a runtime, which may, and that every root is a
// proper placeholder), then builds the one family of runtimes the roots
// describe and installs it.
//
//   auto roots = saved_roots();              // VirtualTerminalRoot list
//   MessageResult r = restore_dynamic_residual_runtimes(
//       tok, exprs, roots, /*preserve=*/false, std::nullopt, std::nullopt);
//   if (!r) return base::Err(base::ErrorKind::kSerialization, r.error());
//
// Every failure is a returned message (the loaders wrap it as a Serialization
// error and drop the tokenizer); no input stops the program. On failure the
// tokenizer keeps the new `exprs` and holds no runtime. On success it holds
// exactly the restored family and its lazy caches are empty.
//
// Definitions used by the checks (N = num_states() of the loaded tokenizer):
//   required terminals R: expressions with a bounded repeat of 4096 or more;
//     and, with the precompiled form, artifact terminals that no static state
//     accepts but some static state still expects; without artifacts,
//     bounded-code terminals (an oracle exists) that some static state
//     expects and none accepts;
//   certified terminals C: terminals with an artifact (precompiled form), or
//     whose expression has a bounded-code oracle; they may own a residual;
//   the root rule: a root r is in the epsilon closure of state 0, has no
//     epsilon targets, no byte transition and no finalizer, and 0 < r < N
//     (for a one-state, one-terminal tokenizer with a single kind-0 root of
//     terminal 0 the root must be 0 instead);
//   the future rule for a runtime of terminal t at root r with verdict
//     `live`: future_groups(r) is exactly {t} when live and empty otherwise,
//     and a live t is a future of state 0.
//
// With QUORVEL_PROFILE_DYNAMIC_LOAD present (any value, read on every call)
// it writes
//   "[quorvel/profile][virtual_runtime_restore_preamble] state_scan_ms=
//    expr_scan_ms= root_validation_ms= elapsed_ms="
// after the root checks, and per residual runtime
//   "[quorvel/profile][virtual_residual_restore] terminal= support_ms=
//    construct_ms= total_ms=".
//
// REQUIRES: exclusive ownership of the tokenizer (single-threaded; the
// runtimes created here are shared afterwards under their own locks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/residual_mask_projection.hpp"
#include "quorvel/lexer/terminal_residual_coordinates.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// One stored oracle of a dynamic-constraint transfer: the terminal and its
// oracle in the sparse wire form.
struct ResidualOracleSidecarEntry {
  uint32_t terminal = 0;
  std::vector<uint8_t> oracle_bytes;

  friend bool operator==(const ResidualOracleSidecarEntry&,
                         const ResidualOracleSidecarEntry&) = default;
};

// The base DFA's byte set of the terminal's group; none when the terminal is
// not below num_terminals, or (a tokenizer whose group table is shorter than
// its terminal count, which only bad saved bytes produce) when the group has
// no entry.
std::optional<U8Set> group_byte_set(const Tokenizer& tok, uint32_t terminal);

// Rebuilds the runtimes (see the file comment). `exprs` null: no
// expressions. `artifacts` and `sidecar` absent when not given. The first
// failing check returns its message:
//   "serialized tokenizer has {} terminal expressions for {} terminals"
//   "serialized virtual runtime metadata has no terminal expressions"
//   "serialized virtual runtime metadata contains duplicate terminal owners"
//   "serialized virtual runtime terminal ownership mismatch: missing required {..}, found {..}"
//   "serialized virtual runtime terminal ownership mismatch: terminal {} is not a required
//    giant component or a certified bounded-code residual"
//   "serialized virtual runtime metadata has invalid terminal/root ownership"
//   "serialized virtual runtime has invalid physical proxy root {}"
// then the messages of the family that the kinds select (unit repeat,
// repeat intersections, residuals; see the source), and the message of a
// size-budget error met while compiling a repeat body.
//
// Families. A kind-0 root: the unit repeat (it must be the only root). Else
// any kind-2 root: residual runtimes (every root must have kind 2), built
// from the artifact's stored oracle (preserve with artifacts), in preserve
// mode (preserve alone), from the sidecar's stored oracle (dropping what its
// coordinate maps learned except the root's own entries), or in coordinate
// mode with the oracle found by the scan. Else repeat intersections (every
// root kind 1): the intersection of two bounded repeats, or a single large
// bounded repeat taken as its own intersection, as the rebuild of
// install_virtual_bounded_repeat_proxy installs it.
MessageResult restore_dynamic_residual_runtimes(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots, bool preserve,
    std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> artifacts,
    std::optional<std::span<const ResidualOracleSidecarEntry>> sidecar);

// The four forms the loaders use.
// plain: residual runtimes in coordinate mode, oracles built here.
MessageResult restore_virtual_runtimes_plain(Tokenizer& tok,
                                             std::shared_ptr<const std::vector<Expr>> exprs,
                                             std::span<const VirtualTerminalRoot> roots);
// precompiled: residual runtimes from the artifacts' stored oracles.
MessageResult restore_virtual_runtimes_precompiled(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots,
    std::span<const VirtualResidualMaskProjectionArtifact> artifacts);
// rebuilt: residual runtimes in preserve mode, oracles built here.
MessageResult restore_virtual_runtimes_rebuilt(Tokenizer& tok,
                                               std::shared_ptr<const std::vector<Expr>> exprs,
                                               std::span<const VirtualTerminalRoot> roots);
// transfer: stored oracles where the sidecar has them, else as plain.
MessageResult restore_virtual_runtimes_transfer(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots,
    std::span<const ResidualOracleSidecarEntry> sidecar);

// The root rule for one root of the saved list (see the file comment); the
// list decides the single-state exception.
bool is_physical_proxy_root(const Tokenizer& tok, uint32_t root,
                            std::span<const VirtualTerminalRoot> roots);

}  // namespace quorvel::lexer
