// Installing virtual runtimes: the rebuild from stored terminal expressions
// and the compile-time routes. See virtual_runtime_install.hpp.
#include "quorvel/lexer/virtual_runtime_install.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "parallel_internal.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/terminal_inspections.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kIdLimit = kVirtualStateIdLimit;  // 2^31

bool no_virtual_runtime(const Tokenizer& tok) { return !tok.has_virtual_runtimes(); }

bool is_proxy_for(const Tokenizer& tok, uint32_t state, const BitSet& only_terminal) {
  if (state == 0 || tok.has_epsilon_targets(state)) return false;
  if (tok.transitions(state).next()) return false;
  if (!tok.finalizers(state).is_empty()) return false;
  return tok.future_groups(state) == only_terminal;
}

// Appends one proxy root for `terminal`, reached from state 0 by an epsilon
// edge; its future set is {terminal} when `live` (which also adds the
// terminal to state 0's futures), else empty. Returns the root.
uint32_t append_proxy_root(Tokenizer& tok, uint32_t terminal, bool live) {
  LexerDfa& dfa = tok.dfa;
  const uint32_t root = dfa.add_state();
  dfa.add_epsilon(0, root);
  BitSet futures(tok.num_terminals);
  if (live) {
    futures.insert(terminal);
    BitSet hub = dfa.state(0).possible_future_group_ids;
    if (hub.len() < tok.num_terminals) hub = hub.resized(tok.num_terminals);
    hub.insert(terminal);
    dfa.set_future_groups(0, std::move(hub));
  }
  dfa.set_state_groups(root, BitSet(tok.num_terminals), std::move(futures));
  return root;
}

// The state count from which appended roots are numbered; none when the
// static states are not all rows of the base DFA (appended rows would then
// collide with states held by the packed forms).
std::optional<uint32_t> appendable_state_count(const Tokenizer& tok) {
  if (tok.dfa.num_states() == 0 || tok.num_states() != tok.dfa.num_states()) return std::nullopt;
  return tok.dfa.num_states();
}

// Rebuild step 2: the unit repeat. Returns true when it installed one.
base::Result<bool> rebuild_unit_repeat(Tokenizer& tok, const std::vector<Expr>& exprs,
                                       std::string& failure) {
  const std::vector<BoundedByteRepeatCandidate> candidates = bounded_byte_repeat_candidates(exprs);
  if (candidates.empty()) return false;
  size_t planned = 0;
  for (const Expr& e : exprs) {
    if (QUORVEL_TRY(virtual_repeat_intersection_plan(e))) ++planned;
    if (planned > 1) return false;
  }
  const uint64_t n = tok.num_states();
  struct Kept {
    const BoundedByteRepeatCandidate* candidate;
    uint32_t root;
  };
  std::vector<Kept> kept;
  for (const BoundedByteRepeatCandidate& c : candidates) {
    if (!unit_repeat_block_fits(n, c.max)) continue;
    std::optional<uint32_t> root;
    if (c.terminal == 0 && n == 1 && tok.num_terminals == 1) {
      root = 0;
    } else {
      root = unique_proxy_root(tok, c.terminal);
    }
    if (root) kept.push_back({&c, *root});
  }
  if (kept.empty()) return false;
  if (kept.size() > 1) {
    failure = "serialized tokenizer contains multiple virtual bounded-repeat proxy roots";
    return false;
  }
  const BoundedByteRepeatCandidate& c = *kept[0].candidate;
  std::optional<VirtualZeroMinUnitRepeatRuntime> runtime = VirtualZeroMinUnitRepeatRuntime::create(
      c.byte_set, c.min, c.max, c.terminal, tok.num_terminals, static_cast<uint32_t>(n),
      kept[0].root);
  if (!runtime) {
    failure = "serialized virtual bounded-repeat tokenizer has an invalid physical proxy";
    return false;
  }
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  tok.clear_lazy_caches();
  return true;
}

// Rebuild step 3: the repeat intersections. An empty `failure` on return
// means success (with or without a change).
base::Result<void> rebuild_repeat_intersections(Tokenizer& tok, const std::vector<Expr>& exprs,
                                                std::string& failure) {
  struct Candidate {
    VirtualRepeatIntersectionPlan plan;
    uint32_t terminal;
    uint32_t root;
  };
  std::vector<Candidate> candidates;
  for (size_t t = 0; t < exprs.size(); ++t) {
    std::optional<VirtualRepeatIntersectionPlan> plan =
        QUORVEL_TRY(virtual_repeat_intersection_plan(exprs[t]));
    if (!plan) continue;
    const std::optional<uint32_t> root = unique_proxy_root(tok, static_cast<uint32_t>(t));
    if (!root) continue;
    candidates.push_back({std::move(*plan), static_cast<uint32_t>(t), *root});
  }
  if (candidates.empty()) return {};
  const uint32_t n = tok.num_states();
  if (n >= kIdLimit) {
    failure = "serialized virtual repeat-intersection tokenizer has no virtual state-id space";
    return {};
  }
  auto allocator = std::make_shared<VirtualStateAllocator>(n);
  std::vector<uint32_t> roots;
  for (const Candidate& c : candidates) {
    if (std::find(roots.begin(), roots.end(), c.root) != roots.end()) {
      failure = "serialized tokenizer maps multiple virtual repeat components to one proxy root";
      return {};
    }
    roots.push_back(c.root);
  }
  std::shared_ptr<VirtualRuntimeStateOwners> owners = VirtualRuntimeStateOwners::create(n, roots);
  if (!owners) {
    failure = "serialized virtual repeat-intersection tokenizer has invalid state ownership";
    return {};
  }
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > UINT32_MAX) {
      failure = "serialized virtual repeat-intersection runtime count exceeds u32";
      return {};
    }
    const Candidate& c = candidates[i];
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(
        c.plan.left, c.plan.right, c.plan.alphabet, static_cast<uint32_t>(i), c.terminal,
        tok.num_terminals, n, c.root, allocator, owners);
    if (!runtime) {
      failure = "serialized virtual repeat-intersection tokenizer has an invalid physical proxy";
      return {};
    }
    runtimes.push_back(std::move(runtime));
  }
  tok.virtual_repeat_intersections = std::move(runtimes);
  tok.clear_lazy_caches();
  return {};
}

// The checks shared by the two residual routes: no runtime yet, a non-empty
// list of distinct terminals in range, and room for k roots plus the first
// virtual id below 2^31. Returns c, the state count the roots start at.
std::optional<uint32_t> residual_install_base(const Tokenizer& tok,
                                              std::span<const uint32_t> terminals) {
  if (!no_virtual_runtime(tok) || terminals.empty()) return std::nullopt;
  for (size_t i = 0; i < terminals.size(); ++i) {
    if (terminals[i] >= tok.num_terminals) return std::nullopt;
    if (std::find(terminals.begin(), terminals.begin() + i, terminals[i]) !=
        terminals.begin() + i) {
      return std::nullopt;
    }
  }
  const std::optional<uint32_t> count = appendable_state_count(tok);
  if (!count) return std::nullopt;
  const uint64_t k = terminals.size();
  if (k > UINT32_MAX || uint64_t{*count} + k >= kIdLimit) return std::nullopt;
  return count;
}

// What both residual routes build before creating runtimes: the first
// virtual id (after the k roots), the roots c..c+k-1, the shared allocator
// and the owner table holding the roots. None when the base checks fail.
struct ResidualInstallFrame {
  uint32_t first = 0;
  std::vector<uint32_t> roots;
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
};

std::optional<ResidualInstallFrame> residual_install_frame(const Tokenizer& tok,
                                                           std::span<const uint32_t> terminals) {
  const std::optional<uint32_t> count = residual_install_base(tok, terminals);
  if (!count) return std::nullopt;
  const uint32_t k = static_cast<uint32_t>(terminals.size());
  ResidualInstallFrame frame;
  frame.first = *count + k;
  frame.roots.resize(k);
  for (uint32_t i = 0; i < k; ++i) frame.roots[i] = *count + i;
  frame.allocator = std::make_shared<VirtualStateAllocator>(frame.first);
  frame.owners = VirtualRuntimeStateOwners::create(frame.first, frame.roots);
  if (!frame.owners) return std::nullopt;
  return frame;
}

// Appends the roots of built residual runtimes and stores them.
void commit_residuals(Tokenizer& tok, std::span<const Expr* const> exprs,
                      std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes) {
  tok.clear_lazy_caches();
  tok.dfa.set_num_groups(tok.num_terminals);
  for (size_t i = 0; i < runtimes.size(); ++i) {
    const VirtualResidualRuntime& rt = *runtimes[i];
    tok.dfa.set_group_u8set(rt.terminal, expr_alphabet(*exprs[i]));
    if (append_proxy_root(tok, rt.terminal, rt.root_has_future) != rt.root_state) {
      base::fatal("residual proxy roots must be the appended states");
    }
  }
  tok.virtual_residuals = std::move(runtimes);
  tok.clear_lazy_caches();
}

}  // namespace

std::optional<uint32_t> unique_proxy_root(const Tokenizer& tok, uint32_t terminal) {
  if (terminal >= tok.num_terminals || tok.num_states() == 0) return std::nullopt;
  const BitSet only = BitSet::from_indices(tok.num_terminals, {terminal});
  std::optional<uint32_t> found;
  for (uint32_t s : tok.epsilon_closure_of(0)) {
    if (s >= tok.num_states() || !is_proxy_for(tok, s, only)) continue;
    if (found) return std::nullopt;
    found = s;
  }
  return found;
}

MessageResult install_virtual_bounded_repeat_proxy(Tokenizer& tok,
                                                   std::shared_ptr<const std::vector<Expr>> exprs) {
  if (MessageResult set = set_terminal_exprs(tok, std::move(exprs)); !set) return set;
  if (!tok.exprs) return {};
  const std::shared_ptr<const std::vector<Expr>> list = tok.exprs;
  std::string failure;
  if (!tok.virtual_unit_repeat) {
    base::Result<bool> unit = rebuild_unit_repeat(tok, *list, failure);
    if (!unit) return std::unexpected(unit.error().message());
    if (!failure.empty()) return std::unexpected(std::move(failure));
  }
  if (tok.virtual_unit_repeat || !tok.virtual_repeat_intersections.empty()) return {};
  base::Result<void> product = rebuild_repeat_intersections(tok, *list, failure);
  if (!product) return std::unexpected(product.error().message());
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

MessageResult install_virtual_bounded_repeat_proxy(Tokenizer& tok,
                                                   std::optional<std::vector<Expr>> exprs) {
  std::shared_ptr<const std::vector<Expr>> shared;
  if (exprs) shared = std::make_shared<const std::vector<Expr>>(std::move(*exprs));
  return install_virtual_bounded_repeat_proxy(tok, std::move(shared));
}

bool install_single_state_unit_repeat(Tokenizer& tok, U8Set set, uint64_t min, uint64_t max) {
  if (!tok.virtual_repeat_intersections.empty() || !tok.virtual_residuals.empty()) return false;
  if (tok.num_terminals != 1 || tok.num_states() != 1 || tok.dfa.num_states() != 1) return false;
  if (tok.dfa.has_epsilons() || !tok.dfa.state(0).transitions.empty()) return false;
  std::optional<VirtualZeroMinUnitRepeatRuntime> runtime =
      VirtualZeroMinUnitRepeatRuntime::create(set, min, max, 0, 1, 1, 0);
  if (!runtime) return false;
  if (tok.dfa.num_groups() > 1) tok.dfa.truncate_groups(1);
  tok.dfa.set_num_groups(1);
  tok.dfa.set_group_u8set(0, set);
  tok.dfa.set_state_groups(0, BitSet(1), BitSet::from_indices(1, {0u}));
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  tok.clear_lazy_caches();
  return true;
}

bool add_virtual_unit_repeat_terminal(Tokenizer& tok, U8Set set, uint64_t min, uint64_t max,
                                      uint32_t terminal) {
  if (!no_virtual_runtime(tok) || terminal >= tok.num_terminals || set.is_empty()) return false;
  if (max < 1 || max < min) return false;
  const std::optional<uint32_t> count = appendable_state_count(tok);
  if (!count || *count >= UINT32_MAX) return false;
  // The root is the state about to be appended and the counters follow it.
  // Building the runtime first keeps a refusal free of side effects.
  const uint32_t root = *count;
  std::optional<VirtualZeroMinUnitRepeatRuntime> runtime = VirtualZeroMinUnitRepeatRuntime::create(
      set, min, max, terminal, tok.num_terminals, root + 1, root);
  if (!runtime) return false;
  tok.clear_lazy_caches();
  tok.dfa.set_num_groups(tok.num_terminals);
  tok.dfa.invalidate_caches();
  tok.dfa.set_group_u8set(terminal, set);
  const uint32_t appended = append_proxy_root(tok, terminal, /*live=*/true);
  if (appended != root) base::fatal("unit repeat proxy root must be the appended state");
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  tok.clear_lazy_caches();
  return true;
}

bool install_virtual_repeat_intersections(
    Tokenizer& tok, std::span<const std::pair<VirtualRepeatIntersectionPlan, uint32_t>> items) {
  if (!no_virtual_runtime(tok) || items.empty()) return false;
  std::vector<uint32_t> terminals;
  for (const auto& [plan, terminal] : items) {
    if (terminal >= tok.num_terminals || plan.alphabet.is_empty()) return false;
    if (std::find(terminals.begin(), terminals.end(), terminal) != terminals.end()) return false;
    terminals.push_back(terminal);
  }
  const std::optional<uint32_t> count = appendable_state_count(tok);
  if (!count) return false;
  const uint64_t c = *count;
  const uint64_t k = items.size();
  if (k > UINT32_MAX || c + k >= kIdLimit) return false;
  const uint32_t first = static_cast<uint32_t>(c + k);
  std::vector<uint32_t> roots(k);
  for (uint64_t i = 0; i < k; ++i) roots[i] = static_cast<uint32_t>(c + i);
  auto allocator = std::make_shared<VirtualStateAllocator>(first);
  std::shared_ptr<VirtualRuntimeStateOwners> owners =
      VirtualRuntimeStateOwners::create(first, roots);
  if (!owners) return false;
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  runtimes.reserve(k);
  for (uint64_t i = 0; i < k; ++i) {
    const auto& [plan, terminal] = items[i];
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(
        plan.left, plan.right, plan.alphabet, static_cast<uint32_t>(i), terminal, tok.num_terminals,
        first, roots[i], allocator, owners);
    if (!runtime) return false;
    runtimes.push_back(std::move(runtime));
  }
  tok.clear_lazy_caches();
  tok.dfa.set_num_groups(tok.num_terminals);
  for (uint64_t i = 0; i < k; ++i) {
    const auto& [plan, terminal] = items[i];
    tok.dfa.set_group_u8set(terminal, plan.alphabet);
    const bool live = runtimes[i]->is_live(RepeatIntersectionCoordinate{});
    if (append_proxy_root(tok, terminal, live) != roots[i]) {
      base::fatal("repeat-intersection proxy roots must be the appended states");
    }
  }
  tok.virtual_repeat_intersections = std::move(runtimes);
  tok.clear_lazy_caches();
  return true;
}

bool install_virtual_repeat_intersection(Tokenizer& tok, const VirtualRepeatIntersectionPlan& plan,
                                         uint32_t terminal) {
  const std::pair<VirtualRepeatIntersectionPlan, uint32_t> one{plan, terminal};
  return install_virtual_repeat_intersections(tok, std::span(&one, 1));
}

bool install_virtual_residuals(Tokenizer& tok, std::vector<VirtualResidualSpec> specs) {
  std::vector<uint32_t> terminals;
  terminals.reserve(specs.size());
  for (const VirtualResidualSpec& spec : specs) terminals.push_back(spec.terminal);
  std::optional<ResidualInstallFrame> frame = residual_install_frame(tok, terminals);
  if (!frame) return false;
  const uint32_t k = static_cast<uint32_t>(specs.size());
  const uint32_t first = frame->first;
  const std::vector<uint32_t>& roots = frame->roots;
  const std::shared_ptr<VirtualStateAllocator>& allocator = frame->allocator;
  const std::shared_ptr<VirtualRuntimeStateOwners>& owners = frame->owners;
  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes;
  runtimes.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    VirtualResidualSpec& spec = specs[i];
    auto runtime = VirtualResidualRuntime::create(
        spec.expr, i, spec.terminal, tok.num_terminals, first, roots[i], allocator, owners,
        /*preserve_oracle_coordinate=*/false, /*without_liveness_oracle=*/false,
        /*coordinate_runtime=*/true, std::move(spec.oracle));
    if (!runtime) return false;
    runtimes.push_back(std::move(runtime));
  }
  std::vector<const Expr*> exprs;
  for (const VirtualResidualSpec& spec : specs) exprs.push_back(&spec.expr);
  commit_residuals(tok, exprs, std::move(runtimes));
  return true;
}

bool install_virtual_residuals_from_exprs(Tokenizer& tok,
                                          std::span<const std::pair<Expr, uint32_t>> items,
                                          bool preserve_oracle_coordinate,
                                          bool without_liveness_oracle) {
  std::vector<uint32_t> terminals;
  terminals.reserve(items.size());
  for (const auto& item : items) terminals.push_back(item.second);
  std::optional<ResidualInstallFrame> frame = residual_install_frame(tok, terminals);
  if (!frame) return false;
  const uint32_t k = static_cast<uint32_t>(items.size());
  const uint32_t first = frame->first;
  const std::vector<uint32_t>& roots = frame->roots;
  const std::shared_ptr<VirtualStateAllocator>& allocator = frame->allocator;
  const std::shared_ptr<VirtualRuntimeStateOwners>& owners = frame->owners;
  const bool preserve = preserve_oracle_coordinate;
  const bool without = !preserve && without_liveness_oracle;
  const bool coordinate = !preserve && !without;
  // Each task writes its own slot; creating a runtime registers nothing but
  // its root (already in the owner table), so the result does not depend on
  // the schedule.
  std::vector<std::shared_ptr<VirtualResidualRuntime>> runtimes(k);
  for_each_index(k, k > 1, [&](size_t i) {
    runtimes[i] = VirtualResidualRuntime::create(
        items[i].first, static_cast<uint32_t>(i), items[i].second, tok.num_terminals, first,
        roots[i], allocator, owners, preserve, without, coordinate, std::nullopt);
  });
  for (const auto& rt : runtimes) {
    if (!rt) return false;
  }
  std::vector<const Expr*> exprs;
  for (const auto& item : items) exprs.push_back(&item.first);
  commit_residuals(tok, exprs, std::move(runtimes));
  return true;
}

ProjectionResidualRuntime build_projection_residual_runtime(
    uint64_t runtime_index, const Expr& expr, uint32_t terminal,
    const ProjectionRuntimeContext& context) {
  if (runtime_index >= context.roots.size()) base::fatal("projection runtime index has no root");
  ProjectionResidualRuntime out;
  out.root_state = context.roots[runtime_index];
  out.alphabet = expr_alphabet(expr);
  out.terminal = terminal;
  if (runtime_index <= UINT32_MAX) {
    bool preserve = false, without = false, coordinate = false;
    if (context.preserve_oracle_coordinate) {
      preserve = true;
    } else if (context.without_liveness_oracle) {
      without = true;
    } else {
      coordinate = true;
    }
    out.runtime = VirtualResidualRuntime::create(
        expr, static_cast<uint32_t>(runtime_index), terminal, context.terminal_count,
        context.physical_state_count, out.root_state, context.state_allocator, context.state_owners,
        preserve, without, coordinate, std::nullopt);
  }
  return out;
}

std::optional<CompactFiniteFutureWitness> build_runtime_mask_projection(
    std::span<const ProjectionRuntimeReference> runtimes, uint64_t horizon) {
  if (runtimes.empty() || !runtimes.front().runtime) return std::nullopt;
  const ProjectionRuntimeReference& first = runtimes.front();
  if (first.kind == 1) {
    return VirtualResidualRuntime::compact_finite_future_witness(first.runtime, first.body_copies,
                                                                 0);
  }
  return first.runtime->finite_residual_descriptor(horizon, 0);
}

std::vector<VirtualResidualMasterSliceArtifact> residual_master_slice_artifacts(
    const Tokenizer& tok) {
  std::vector<VirtualResidualMasterSliceArtifact> out;
  for (const auto& rt : tok.virtual_residuals) {
    if (!rt) continue;
    std::optional<VirtualResidualMasterSliceArtifact> artifact = rt->master_slice_artifact();
    if (artifact) out.push_back(std::move(*artifact));
  }
  return out;
}

}  // namespace quorvel::lexer
