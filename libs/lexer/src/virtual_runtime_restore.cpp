// Restoring virtual runtimes onto a loaded tokenizer. See
// virtual_runtime_restore.hpp.
//
// Saved bytes reach every branch here, so every check answers with a
// message; the only fatal paths are internal invariants of the runtimes.
#include "quorvel/lexer/virtual_runtime_restore.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/terminal_inspections.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kIdLimit = kVirtualStateIdLimit;  // 2^31

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

std::string set_text(const std::set<uint32_t>& ids) {
  std::string out = "{";
  bool first = true;
  for (uint32_t id : ids) {
    if (!first) out += ", ";
    out += std::to_string(id);
    first = false;
  }
  return out + "}";
}

bool profile_on() { return base::switches::read_now::profile_dynamic_load(); }

// The root rule with the closure of state 0 already computed.
bool proxy_root_ok(const Tokenizer& tok, uint32_t root, std::span<const VirtualTerminalRoot> roots,
                   const std::vector<uint32_t>& reset_closure) {
  const uint32_t n = tok.num_states();
  if (root >= n) return false;
  const bool single_unit = n == 1 && roots.size() == 1 &&
                           roots[0].kind == VirtualTerminalRoot::kUnitRepeat &&
                           roots[0].terminal == 0 && tok.num_terminals == 1;
  if (single_unit ? root != 0 : root == 0) return false;
  if (!std::binary_search(reset_closure.begin(), reset_closure.end(), root)) return false;
  if (tok.has_epsilon_targets(root)) return false;
  if (tok.transitions(root).next()) return false;
  for (uint64_t w : tok.finalizers(root).words()) {
    if (w != 0) return false;
  }
  return true;
}

enum class FutureRule : uint8_t { kHolds, kRootMismatch, kResetMissing };

FutureRule check_future_rule(const Tokenizer& tok, uint32_t terminal, uint32_t root, bool live) {
  BitSet expected(tok.num_terminals);
  if (live) expected.insert(terminal);
  if (!(tok.future_groups(root) == expected)) return FutureRule::kRootMismatch;
  if (live && !tok.future_groups(0).contains(terminal)) return FutureRule::kResetMissing;
  return FutureRule::kHolds;
}

struct RestoreInputs {
  Tokenizer& tok;
  const std::vector<Expr>& exprs;
  std::span<const VirtualTerminalRoot> roots;
  bool preserve;
  std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> artifacts;
  std::optional<std::span<const ResidualOracleSidecarEntry>> sidecar;
  uint32_t n;  // physical state count
};

MessageResult restore_unit_family(const RestoreInputs& in) {
  Tokenizer& tok = in.tok;
  if (in.roots.size() != 1) {
    return fail("serialized arithmetic unit runtime cannot coexist with other virtual runtimes");
  }
  const uint32_t t = in.roots[0].terminal;
  const uint32_t root = in.roots[0].root_state;
  if (t >= in.exprs.size()) return fail("serialized virtual unit terminal is out of range");
  const std::vector<BoundedByteRepeatCandidate> shape =
      bounded_byte_repeat_candidates(std::span<const Expr>(&in.exprs[t], 1));
  if (shape.empty()) {
    return fail("serialized virtual unit runtime descriptor no longer matches terminal expression");
  }
  const BoundedByteRepeatCandidate& c = shape[0];
  const std::optional<U8Set> support = group_byte_set(tok, t);
  if (!support || !(*support == c.byte_set)) {
    return fail("serialized virtual unit runtime byte support does not match terminal metadata");
  }
  const uint64_t n = in.n;
  if (!unit_repeat_block_fits(n, c.max)) {
    return fail("serialized virtual unit runtime exceeds tokenizer state-id space");
  }
  if (check_future_rule(tok, t, root, /*live=*/true) != FutureRule::kHolds) {
    return fail("serialized virtual unit runtime has inconsistent future metadata");
  }
  std::optional<VirtualZeroMinUnitRepeatRuntime> runtime = VirtualZeroMinUnitRepeatRuntime::create(
      c.byte_set, c.min, c.max, t, tok.num_terminals, in.n, root);
  if (!runtime) return fail("serialized virtual unit runtime metadata is invalid");
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  tok.clear_lazy_caches();
  return {};
}

// The owner table of the saved roots, root i owned by runtime i; null when
// the roots do not form a valid table.
std::shared_ptr<VirtualRuntimeStateOwners> saved_root_owners(
    uint32_t physical_state_count, std::span<const VirtualTerminalRoot> roots) {
  std::vector<uint32_t> root_states;
  root_states.reserve(roots.size());
  for (const VirtualTerminalRoot& r : roots) root_states.push_back(r.root_state);
  return VirtualRuntimeStateOwners::create(physical_state_count, root_states);
}

MessageResult restore_repeat_family(const RestoreInputs& in) {
  Tokenizer& tok = in.tok;
  if (in.n >= kIdLimit) return fail("serialized virtual runtime has no state-id namespace");
  auto allocator = std::make_shared<VirtualStateAllocator>(in.n);
  std::shared_ptr<VirtualRuntimeStateOwners> owners = saved_root_owners(in.n, in.roots);
  if (!owners) {
    return fail("serialized virtual product runtime has invalid state ownership metadata");
  }
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  runtimes.reserve(in.roots.size());
  for (size_t i = 0; i < in.roots.size(); ++i) {
    const VirtualTerminalRoot& rec = in.roots[i];
    const uint32_t t = rec.terminal;
    if (rec.kind != VirtualTerminalRoot::kRepeatIntersection) {
      return fail("serialized virtual runtime has unknown mixed runtime kind");
    }
    if (t >= in.exprs.size()) return fail("serialized virtual product terminal is out of range");
    base::Result<std::optional<VirtualRepeatIntersectionPlan>> plan =
        virtual_repeat_intersection_plan(in.exprs[t]);
    if (!plan) return fail(plan.error().message());
    if (!*plan) {
      return fail("serialized virtual product descriptor no longer matches terminal expression");
    }
    const std::optional<U8Set> support = group_byte_set(tok, t);
    if (!support || !(*support == (*plan)->alphabet)) {
      return fail("serialized virtual product terminal " + std::to_string(t) +
                  " has inconsistent byte support");
    }
    if (i > UINT32_MAX) return fail("serialized virtual product runtime count exceeds u32");
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(
        (*plan)->left, (*plan)->right, (*plan)->alphabet, static_cast<uint32_t>(i), t,
        tok.num_terminals, in.n, rec.root_state, allocator, owners);
    if (!runtime) return fail("serialized virtual product runtime metadata is invalid");
    switch (check_future_rule(tok, t, rec.root_state,
                              runtime->is_live(RepeatIntersectionCoordinate{}))) {
      case FutureRule::kHolds:
        break;
      case FutureRule::kRootMismatch:
        return fail("serialized virtual product root " + std::to_string(rec.root_state) +
                    " has inconsistent future metadata");
      case FutureRule::kResetMissing:
        return fail("serialized virtual product terminal " + std::to_string(t) +
                    " is missing from reset-state futures");
    }
    runtimes.push_back(std::move(runtime));
  }
  tok.virtual_repeat_intersections = std::move(runtimes);
  tok.clear_lazy_caches();
  return {};
}

MessageResult restore_residual_family(const RestoreInputs& in,
                                      std::map<uint32_t, BoundedCodeIntersectionOracle>& oracles) {
  Tokenizer& tok = in.tok;
  for (const VirtualTerminalRoot& rec : in.roots) {
    if (rec.kind != VirtualTerminalRoot::kResidual) {
      return fail("serialized residual runtime cannot coexist with another virtual runtime family");
    }
  }
  if (in.n >= kIdLimit)
    return fail("serialized residual runtime has no virtual state-id namespace");
  auto allocator = std::make_shared<VirtualStateAllocator>(in.n);
  std::shared_ptr<VirtualRuntimeStateOwners> owners = saved_root_owners(in.n, in.roots);
  if (!owners) return fail("serialized residual runtime has invalid state ownership metadata");
  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes;
  runtimes.reserve(in.roots.size());
  for (size_t i = 0; i < in.roots.size(); ++i) {
    const bool profile = profile_on();
    const base::Instant start = base::Instant::now();
    const VirtualTerminalRoot& rec = in.roots[i];
    const uint32_t t = rec.terminal;
    const uint32_t r = rec.root_state;
    if (t >= in.exprs.size()) return fail("serialized residual terminal is out of range");
    const Expr& e = in.exprs[t];
    const std::optional<U8Set> support = group_byte_set(tok, t);
    if (!support || !(*support == expr_alphabet(e))) {
      return fail("serialized residual terminal " + std::to_string(t) +
                  " has inconsistent byte support");
    }
    const double support_ms = start.elapsed_ms();
    if (i > UINT32_MAX) return fail("serialized residual runtime count exceeds u32");
    const uint32_t index = static_cast<uint32_t>(i);
    const base::Instant construct_start = base::Instant::now();
    std::shared_ptr<VirtualResidualRuntime> runtime;
    const ResidualOracleSidecarEntry* stored = nullptr;
    if (!in.preserve && in.sidecar) {
      for (const ResidualOracleSidecarEntry& entry : *in.sidecar) {
        if (entry.terminal == t) {
          stored = &entry;
          break;
        }
      }
    }
    if (in.preserve && in.artifacts) {
      const VirtualResidualMaskProjectionArtifact* artifact = nullptr;
      for (const VirtualResidualMaskProjectionArtifact& a : *in.artifacts) {
        if (a.terminal == t) {
          artifact = &a;
          break;
        }
      }
      if (artifact == nullptr) {
        return fail("missing precompiled residual oracle for terminal " + std::to_string(t));
      }
      runtime = VirtualResidualRuntime::from_stored_oracle(
          e, artifact->oracle_bytes, index, t, tok.num_terminals, in.n, r, allocator, owners);
    } else if (in.preserve) {
      runtime = VirtualResidualRuntime::create(e, index, t, tok.num_terminals, in.n, r, allocator,
                                               owners, /*preserve_oracle_coordinate=*/true,
                                               /*without_liveness_oracle=*/false,
                                               /*coordinate_runtime=*/false, std::nullopt);
    } else if (stored != nullptr) {
      runtime = VirtualResidualRuntime::from_stored_oracle(
          e, stored->oracle_bytes, index, t, tok.num_terminals, in.n, r, allocator, owners);
      if (runtime) {
        // A transfer restarts from the root alone: everything the coordinate
        // maps learned is dropped and rebuilt on first reach. The root's own
        // entries stay: a coordinate-preserving runtime cannot step a state
        // whose coordinate it has lost.
        ResidualStoreGuard store = runtime->lock_store();
        if (store.was_poisoned()) return fail("serialized residual runtime metadata is invalid");
        const uint32_t root_state = runtime->root_state;
        absl::erase_if(store->state_by_residual_coordinate,
                       [root_state](const auto& entry) { return entry.second != root_state; });
        absl::erase_if(store->coordinate_by_state,
                       [root_state](const auto& entry) { return entry.first != root_state; });
        store->oracle_future_by_state.clear();
      }
    } else {
      std::optional<BoundedCodeIntersectionOracle> oracle;
      if (auto it = oracles.find(t); it != oracles.end()) {
        oracle = std::move(it->second);
        oracles.erase(it);
      }
      runtime = VirtualResidualRuntime::create(e, index, t, tok.num_terminals, in.n, r, allocator,
                                               owners, /*preserve_oracle_coordinate=*/false,
                                               /*without_liveness_oracle=*/false,
                                               /*coordinate_runtime=*/true, std::move(oracle));
    }
    if (!runtime) return fail("serialized residual runtime metadata is invalid");
    if (profile) {
      base::DiagLine(base::DiagTag::kProfile, "virtual_residual_restore")
          .kv("terminal", t)
          .kv_ms("support_ms", support_ms)
          .kv_ms("construct_ms", construct_start)
          .kv_ms("total_ms", start)
          .emit();
    }
    switch (check_future_rule(tok, t, r, runtime->root_has_future)) {
      case FutureRule::kHolds:
        break;
      case FutureRule::kRootMismatch:
        return fail("serialized residual root " + std::to_string(r) +
                    " has inconsistent future metadata");
      case FutureRule::kResetMissing:
        return fail("serialized residual terminal " + std::to_string(t) +
                    " is missing from reset-state futures");
    }
    runtimes.push_back(std::move(runtime));
  }
  tok.virtual_residuals = std::move(runtimes);
  tok.clear_lazy_caches();
  return {};
}

}  // namespace

std::optional<U8Set> group_byte_set(const Tokenizer& tok, uint32_t terminal) {
  if (terminal >= tok.num_terminals) return std::nullopt;
  const std::span<const U8Set> groups = tok.dfa.group_id_to_u8set();
  if (terminal >= groups.size()) return std::nullopt;
  return groups[terminal];
}

bool is_physical_proxy_root(const Tokenizer& tok, uint32_t root,
                            std::span<const VirtualTerminalRoot> roots) {
  if (tok.num_states() == 0) return false;
  return proxy_root_ok(tok, root, roots, tok.epsilon_closure_of(0));
}

MessageResult restore_dynamic_residual_runtimes(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots, bool preserve,
    std::optional<std::span<const VirtualResidualMaskProjectionArtifact>> artifacts,
    std::optional<std::span<const ResidualOracleSidecarEntry>> sidecar) {
  // 1. Profiling.
  const bool profile = profile_on();
  const base::Instant start = base::Instant::now();

  // 2-3. Expressions, then no runtime.
  if (MessageResult set = set_terminal_exprs(tok, std::move(exprs)); !set) return set;
  tok.virtual_unit_repeat = nullptr;
  tok.virtual_repeat_intersections.clear();
  tok.virtual_residuals.clear();
  tok.clear_lazy_caches();

  // 4. No expressions.
  if (!tok.exprs) {
    if (roots.empty()) return {};
    return fail("serialized virtual runtime metadata has no terminal expressions");
  }
  const std::vector<Expr>& list = *tok.exprs;

  // 5. Setup.
  const uint32_t n = tok.num_states();
  std::set<uint32_t> named;
  for (const VirtualTerminalRoot& r : roots) named.insert(r.terminal);
  std::set<uint32_t> required;
  std::set<uint32_t> certified;
  std::map<uint32_t, BoundedCodeIntersectionOracle> oracles;

  // 6. State scan (precompiled form only).
  double state_scan_ms = 0;
  BitSet finals(tok.num_terminals);
  BitSet futures(tok.num_terminals);
  if (artifacts) {
    const base::Instant scan = base::Instant::now();
    for (uint32_t s = 0; s < n; ++s) {
      finals.union_with(tok.finalizers(s));
      futures.union_with(tok.future_groups(s));
    }
    state_scan_ms = scan.elapsed_ms();
  }

  // 7. Expression scan.
  const base::Instant expr_scan = base::Instant::now();
  for (size_t i = 0; i < list.size(); ++i) {
    const uint32_t t = static_cast<uint32_t>(i);
    const Expr& e = list[i];
    if (has_large_bounded_repeat(e)) {
      required.insert(t);
      continue;
    }
    if (artifacts) {
      const bool has_artifact = std::any_of(
          artifacts->begin(), artifacts->end(),
          [t](const VirtualResidualMaskProjectionArtifact& a) { return a.terminal == t; });
      if (has_artifact) {
        certified.insert(t);
        if (!finals.contains(t) && futures.contains(t)) required.insert(t);
      }
      continue;
    }
    std::optional<BoundedCodeIntersectionOracle> oracle = bounded_code_oracle(e, false);
    if (!oracle) continue;
    certified.insert(t);
    if (named.contains(t)) oracles.emplace(t, std::move(*oracle));
    bool seen_future = false;
    bool seen_final = false;
    for (uint32_t s = 0; s < n && !(seen_future && seen_final); ++s) {
      seen_future = seen_future || tok.future_groups(s).contains(t);
      seen_final = seen_final || tok.finalizers(s).contains(t);
    }
    if (seen_future && !seen_final) required.insert(t);
  }
  const double expr_scan_ms = expr_scan.elapsed_ms();

  // 8. Ownership.
  if (roots.size() != named.size()) {
    return fail("serialized virtual runtime metadata contains duplicate terminal owners");
  }
  std::set<uint32_t> missing;
  std::set_difference(required.begin(), required.end(), named.begin(), named.end(),
                      std::inserter(missing, missing.end()));
  if (!missing.empty()) {
    return fail("serialized virtual runtime terminal ownership mismatch: missing required " +
                set_text(missing) + ", found " + set_text(named));
  }
  if (roots.empty()) return {};
  for (const VirtualTerminalRoot& r : roots) {
    const bool ok = required.contains(r.terminal) ||
                    (r.kind == VirtualTerminalRoot::kResidual && certified.contains(r.terminal));
    if (!ok) {
      return fail("serialized virtual runtime terminal ownership mismatch: terminal " +
                  std::to_string(r.terminal) +
                  " is not a required giant component or a certified bounded-code residual");
    }
  }

  // 9. Roots.
  const base::Instant root_check = base::Instant::now();
  const std::vector<uint32_t> reset_closure =
      n == 0 ? std::vector<uint32_t>{} : tok.epsilon_closure_of(0);
  std::set<uint32_t> used;
  for (const VirtualTerminalRoot& r : roots) {
    if (!used.insert(r.root_state).second) {
      return fail("serialized virtual runtime metadata has invalid terminal/root ownership");
    }
    if (!proxy_root_ok(tok, r.root_state, roots, reset_closure)) {
      return fail("serialized virtual runtime has invalid physical proxy root " +
                  std::to_string(r.root_state));
    }
  }
  const double root_validation_ms = root_check.elapsed_ms();
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "virtual_runtime_restore_preamble")
        .kv_ms("state_scan_ms", state_scan_ms)
        .kv_ms("expr_scan_ms", expr_scan_ms)
        .kv_ms("root_validation_ms", root_validation_ms)
        .kv_ms("elapsed_ms", start)
        .emit();
  }

  // 10-13. The family.
  const RestoreInputs in{tok, list, roots, preserve, artifacts, sidecar, n};
  const auto has_kind = [&](uint8_t kind) {
    return std::any_of(roots.begin(), roots.end(),
                       [kind](const VirtualTerminalRoot& r) { return r.kind == kind; });
  };
  if (has_kind(VirtualTerminalRoot::kUnitRepeat)) return restore_unit_family(in);
  if (has_kind(VirtualTerminalRoot::kResidual)) return restore_residual_family(in, oracles);
  return restore_repeat_family(in);
}

MessageResult restore_virtual_runtimes_plain(Tokenizer& tok,
                                             std::shared_ptr<const std::vector<Expr>> exprs,
                                             std::span<const VirtualTerminalRoot> roots) {
  return restore_dynamic_residual_runtimes(tok, std::move(exprs), roots, false, std::nullopt,
                                           std::nullopt);
}

MessageResult restore_virtual_runtimes_precompiled(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots,
    std::span<const VirtualResidualMaskProjectionArtifact> artifacts) {
  return restore_dynamic_residual_runtimes(tok, std::move(exprs), roots, true, artifacts,
                                           std::nullopt);
}

MessageResult restore_virtual_runtimes_rebuilt(Tokenizer& tok,
                                               std::shared_ptr<const std::vector<Expr>> exprs,
                                               std::span<const VirtualTerminalRoot> roots) {
  return restore_dynamic_residual_runtimes(tok, std::move(exprs), roots, true, std::nullopt,
                                           std::nullopt);
}

MessageResult restore_virtual_runtimes_transfer(
    Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs,
    std::span<const VirtualTerminalRoot> roots,
    std::span<const ResidualOracleSidecarEntry> sidecar) {
  return restore_dynamic_residual_runtimes(tok, std::move(exprs), roots, false, std::nullopt,
                                           sidecar);
}

}  // namespace quorvel::lexer
