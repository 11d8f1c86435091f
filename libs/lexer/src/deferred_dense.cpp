// Deferred dense products: discovery over a dense pair table, and the
// materialization of recorded class rows into byte transitions.
//
// Both records keep one class row per pair state in CSR form (row_offsets,
// labels, targets). Expanding a row to bytes either lists the member bytes
// of its classes and sorts them, or, for rows covering many bytes, fills a
// per-class target table and scans the 256 bytes in order; the threshold
// switch picks between the two and both give the same sorted row.
//
// On yielding: oneTBB offers no public "run one pending
// task" call, so long loops here do not yield; the recorded yield interval
// is carried through unchanged for receivers that can use it.
#include "quorvel/lexer/deferred_dense.hpp"

#include <deque>
#include <limits>

#include "oneapi/tbb/parallel_invoke.h"
#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/state_selections.hpp"
#include "quorvel/base/diagnostics.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kMaxPairCells = 40'000'000;
constexpr uint64_t kMaxId = std::numeric_limits<uint32_t>::max();

double ms_since(const std::optional<base::Instant>& start) {
  return start ? start->elapsed_ms() : 0.0;
}

// The 256-entry byte -> class table of a partition given by its members.
std::vector<uint8_t> byte_to_class_of(std::span<const std::vector<uint8_t>> class_members) {
  std::vector<uint8_t> table(256, 0);
  for (size_t c = 0; c < class_members.size(); ++c) {
    for (uint8_t b : class_members[c]) table[b] = static_cast<uint8_t>(c);
  }
  return table;
}

// Byte rows of every state of the CSR rows, with the switches' threshold,
// serially or per state on the pool.
std::vector<ByteRow> expand_recorded_rows(std::span<const uint32_t> row_offsets,
                                          std::span<const uint8_t> labels,
                                          std::span<const uint32_t> targets,
                                          std::span<const std::vector<uint8_t>> class_members) {
  const bool parallel = parallel_deferred_byte_expansion();
  const uint64_t threshold = deferred_dense_byte_expansion_threshold();
  const std::vector<uint8_t> byte_to_class = byte_to_class_of(class_members);
  const CsrClassRows rows{row_offsets, labels, targets};
  const uint32_t n = static_cast<uint32_t>(row_offsets.size() - 1);
  const uint32_t class_count = static_cast<uint32_t>(class_members.size());
  if (parallel) {
    return expand_csr_class_rows_parallel(rows, 0, n, class_members, byte_to_class, class_count,
                                          threshold);
  }
  std::vector<uint32_t> scratch(class_count, kNoState);
  return expand_csr_class_rows(rows, 0, n, class_members, byte_to_class, scratch, threshold);
}

// Exploration of the pair states of two class-row tables from (0, 0), in id
// order. The caller's hook sees every new pair (also (0, 0)) and returns
// whether it accepts.
struct PairExploration {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint32_t> pair_table;
  std::vector<uint32_t> row_offsets;
  std::vector<uint8_t> labels;
  std::vector<uint32_t> targets;
};

template <typename OnNew>
std::optional<PairExploration> explore_pairs(std::span<const ClassRow> left,
                                             std::span<const ClassRow> right, uint64_t c0,
                                             uint64_t c1, std::optional<uint32_t> dead0,
                                             std::optional<uint32_t> dead1, bool count_only,
                                             const OnNew& on_new) {
  PairExploration ex;
  const uint64_t cells = c0 * c1;
  ex.pair_table.assign(cells, kNoState);
  ex.pair_table[0] = 0;
  ex.pairs.emplace_back(0, 0);
  ex.row_offsets.push_back(0);
  on_new(0, 0);
  uint64_t entries = 0;
  for (size_t i = 0; i < ex.pairs.size(); ++i) {
    const auto [s0, s1] = ex.pairs[i];
    const ClassRow& r0 = left[s0];
    const ClassRow& r1 = right[s1];
    size_t a = 0;
    size_t b = 0;
    while (a < r0.size() && b < r1.size()) {
      if (r0[a].class_id < r1[b].class_id) {
        ++a;
        continue;
      }
      if (r1[b].class_id < r0[a].class_id) {
        ++b;
        continue;
      }
      const uint8_t c = r0[a].class_id;
      const uint32_t t0 = r0[a].target;
      const uint32_t t1 = r1[b].target;
      ++a;
      ++b;
      if (t0 == kNoState || t1 == kNoState) continue;
      if ((dead0 && t0 == *dead0) || (dead1 && t1 == *dead1)) continue;
      if (t0 >= c0 || t1 >= c1) return std::nullopt;  // index past the pair table
      const uint64_t index = uint64_t{t0} * c1 + t1;
      uint32_t id = ex.pair_table[index];
      if (id == kNoState) {
        if (ex.pairs.size() >= kMaxId) return std::nullopt;
        id = static_cast<uint32_t>(ex.pairs.size());
        ex.pair_table[index] = id;
        ex.pairs.emplace_back(t0, t1);
        on_new(t0, t1);
      }
      ++entries;
      if (!count_only) {
        ex.labels.push_back(c);
        ex.targets.push_back(id);
      }
    }
    if (entries > kMaxId) return std::nullopt;
    ex.row_offsets.push_back(static_cast<uint32_t>(entries));
  }
  return ex;
}

}  // namespace

// ---- Switches ------------------------------------------------------------------------

uint64_t deferred_dense_byte_expansion_threshold() {
  return base::switches::read_now::deferred_dense_byte_expansion_threshold();
}

bool parallel_deferred_byte_expansion() {
  return base::switches::read_now::parallel_deferred_byte_expansion();
}

bool defer_dense_runtime_materialization() {
  const std::optional<bool> set = base::parse_false_or_zero_flag(
      base::env_lookup(base::switches::kDeferDenseRuntimeMaterialization), true);
  if (set) return *set;
  return tbb::this_task_arena::max_concurrency() > 1;
}

uint64_t deferred_dense_yield_interval() {
  return base::switches::read_now::deferred_dense_yield_interval();
}

// ---- Future flags ----------------------------------------------------------------------

std::vector<uint8_t> dense_future_flags(std::span<const uint8_t> accepting,
                                        std::span<const uint32_t> row_offsets,
                                        std::span<const uint32_t> targets,
                                        uint64_t /*yield_interval*/) {
  const size_t n = accepting.size();
  if (row_offsets.size() != n + 1) base::fatal("dense row offsets do not match the states");
  // Predecessors in CSR form.
  std::vector<uint32_t> pred_offsets(n + 1, 0);
  for (size_t s = 0; s < n; ++s) {
    const uint32_t start = row_offsets[s];
    const uint32_t end = row_offsets[s + 1];
    if (start > end || end > targets.size()) base::fatal("dense row offsets out of order");
    for (uint32_t k = start; k < end; ++k) {
      if (targets[k] >= n) base::fatal("dense row target out of range");
      ++pred_offsets[targets[k] + 1];
    }
  }
  for (size_t s = 0; s < n; ++s) pred_offsets[s + 1] += pred_offsets[s];
  std::vector<uint32_t> preds(pred_offsets[n]);
  std::vector<uint32_t> next(pred_offsets.begin(), pred_offsets.end() - 1);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t k = row_offsets[s]; k < row_offsets[s + 1]; ++k) {
      preds[next[targets[k]]++] = static_cast<uint32_t>(s);
    }
  }
  std::vector<uint8_t> flags(n, 0);
  std::vector<uint8_t> queued(n, 0);
  std::deque<uint32_t> queue;
  for (size_t s = 0; s < n; ++s) {
    if (accepting[s] != 0) {
      queued[s] = 1;
      queue.push_back(static_cast<uint32_t>(s));
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t i = pred_offsets[s]; i < pred_offsets[s + 1]; ++i) {
      const uint32_t p = preds[i];
      flags[p] = 1;
      if (queued[p] == 0) {
        queued[p] = 1;
        queue.push_back(p);
      }
    }
  }
  return flags;
}

// ---- Products of two operands ----------------------------------------------------------

std::optional<DeferredDenseProduct> build_deferred_dense_product(
    std::span<const ProductOperand> operands, std::span<const std::vector<uint8_t>> class_members,
    std::span<const OperandClassRows> rows, DenseProductFlags flags) {
  if (operands.size() != 2 || rows.size() != 2) return std::nullopt;
  if (!operands[0].is_dfa_backed() || !operands[1].is_dfa_backed()) return std::nullopt;
  const uint64_t c0 = operands[0].state_count();
  const uint64_t c1 = operands[1].state_count();
  if (c0 == 0 || c1 == 0 || c0 > kMaxPairCells / c1) return std::nullopt;
  const uint64_t cells = c0 * c1;
  if (cells > kMaxPairCells) return std::nullopt;
  const uint64_t yield_interval =
      (flags.defer || flags.count_only) ? deferred_dense_yield_interval() : 0;
  if (rows[0].representation != 0 || rows[1].representation != 0) return std::nullopt;
  if (rows[0].rows.size() < c0 || rows[1].rows.size() < c1) return std::nullopt;

  const std::optional<uint32_t> dead0 = operands[0].dead_state();
  const std::optional<uint32_t> dead1 = operands[1].dead_state();
  std::optional<base::Instant> start;
  std::optional<base::Instant> construction_start;
  if (flags.profile) {
    start = base::Instant::now();
    construction_start = base::Instant::now();
  }

  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  std::vector<uint8_t> accepting;
  BitSet accept_set(1);
  accept_set.insert(0);
  auto on_new = [&](uint32_t t0, uint32_t t1) {
    const bool acc = operands[0].state_flags(t0).first && operands[1].state_flags(t1).first;
    accepting.push_back(acc ? 1 : 0);
    if (flags.defer) return;
    const uint32_t s = accepting.size() == 1 ? 0 : dfa.add_state();
    if (acc) dfa.set_state_groups(s, accept_set, BitSet(1));
  };
  std::optional<PairExploration> ex = explore_pairs(rows[0].rows, rows[1].rows, c0, c1, dead0,
                                                    dead1, flags.count_only, on_new);
  if (!ex) return std::nullopt;

  DeferredDenseProduct out;
  DenseProductComponent& comp = out.component;
  comp.construction_ms = ms_since(construction_start);
  if (flags.materialize) {
    DenseProductRuntimeParts runtime;
    runtime.pairs = std::move(ex->pairs);
    runtime.pair_table = std::move(ex->pair_table);
    runtime.operands.assign(operands.begin(), operands.end());
    runtime.right_states = c1;
    out.runtime = std::move(runtime);
  }
  if (flags.count_only) {
    DenseCountOnlyRecord record;
    record.rows[0].assign(rows[0].rows.begin(), rows[0].rows.end());
    record.rows[1].assign(rows[1].rows.begin(), rows[1].rows.end());
    record.dead_states[0] = dead0;
    record.dead_states[1] = dead1;
    comp.count_only = std::move(record);
  }
  comp.dfa = std::move(dfa);
  comp.accepting = std::move(accepting);
  comp.row_offsets = std::move(ex->row_offsets);
  comp.labels = std::move(ex->labels);
  comp.targets = std::move(ex->targets);
  comp.class_members.assign(class_members.begin(), class_members.end());
  comp.start = start;
  comp.left_states = c0;
  comp.right_states = c1;
  comp.pair_cells = cells;
  comp.classes = class_members.size();
  comp.yield_interval = yield_interval;
  return out;
}

DenseProductComponent DenseProductComponent::clone() const {
  DenseProductComponent out;
  out.dfa = dfa.clone();
  out.accepting = accepting;
  out.row_offsets = row_offsets;
  out.labels = labels;
  out.targets = targets;
  out.class_members = class_members;
  out.count_only = count_only;
  out.start = start;
  out.left_states = left_states;
  out.right_states = right_states;
  out.pair_cells = pair_cells;
  out.classes = classes;
  out.yield_interval = yield_interval;
  out.construction_ms = construction_ms;
  return out;
}

std::optional<LexerDfa> materialize_deferred_dense_rows(DenseProductComponent component) {
  const size_t n = component.accepting.size();
  if (component.row_offsets.size() != n + 1) return std::nullopt;
  if (component.count_only && component.labels.empty() && component.row_offsets.back() != 0) {
    // Only counts were kept: walk the pairs again to write the rows. The walk
    // is deterministic, so it numbers the states exactly as discovery did.
    const DenseCountOnlyRecord& record = *component.count_only;
    if (component.left_states == 0 || component.right_states == 0 ||
        record.rows[0].size() < component.left_states ||
        record.rows[1].size() < component.right_states) {
      return std::nullopt;
    }
    std::optional<PairExploration> ex =
        explore_pairs(record.rows[0], record.rows[1], component.left_states,
                      component.right_states, record.dead_states[0], record.dead_states[1],
                      false, [](uint32_t, uint32_t) {});
    if (!ex || ex->row_offsets != component.row_offsets) return std::nullopt;
    component.labels = std::move(ex->labels);
    component.targets = std::move(ex->targets);
  }
  const uint32_t entries = component.row_offsets.back();
  if (component.labels.size() != entries || component.targets.size() != entries) {
    return std::nullopt;
  }
  for (size_t s = 0; s < n; ++s) {
    if (component.row_offsets[s] > component.row_offsets[s + 1]) return std::nullopt;
  }
  for (uint32_t t : component.targets) {
    if (t >= n) return std::nullopt;
  }
  for (uint8_t c : component.labels) {
    if (c >= component.class_members.size()) return std::nullopt;
  }
  const std::vector<uint8_t> future = dense_future_flags(
      component.accepting, component.row_offsets, component.targets, component.yield_interval);
  const U8Set group_set =
      component.dfa.num_groups() > 0 ? component.dfa.group_id_to_u8set()[0] : U8Set{};
  LexerDfa dfa = LexerDfa::from_group_flags(component.accepting, future, group_set);
  std::vector<ByteRow> byte_rows = expand_recorded_rows(component.row_offsets, component.labels,
                                                        component.targets, component.class_members);
  for (uint32_t s = 0; s < n; ++s) dfa.set_transitions(s, std::move(byte_rows[s]));
  return dfa;
}

// ---- Products handed over by the product component builder ---------------------------

bool DeferredDenseIntersection::materialize_rows() {
  std::optional<DeferredDensePendingRows> pending = std::move(pending_rows);
  pending_rows.reset();
  if (!pending) return true;
  const size_t n = pending->pairs.size();
  if (row_offsets.size() != n + 1 || pending->pair_table.size() != pair_cells) return false;
  labels.clear();
  targets.clear();
  labels.reserve(row_offsets.back());
  targets.reserve(row_offsets.back());
  for (size_t i = 0; i < n; ++i) {
    if (labels.size() != row_offsets[i]) return false;
    const auto [l, r] = pending->pairs[i];
    if (l >= pending->left_rows.size() || r >= pending->right_rows.size()) return false;
    const ClassRow& rl = pending->left_rows[l];
    const ClassRow& rr = pending->right_rows[r];
    size_t a = 0;
    size_t b = 0;
    while (a < rl.size() && b < rr.size()) {
      if (rl[a].class_id < rr[b].class_id) {
        ++a;
        continue;
      }
      if (rr[b].class_id < rl[a].class_id) {
        ++b;
        continue;
      }
      const uint8_t c = rl[a].class_id;
      const uint32_t ta = rl[a].target;
      const uint32_t tb = rr[b].target;
      ++a;
      ++b;
      if (ta == kNoState || tb == kNoState) continue;
      if ((pending->left_sink && ta == *pending->left_sink) ||
          (pending->right_sink && tb == *pending->right_sink)) {
        continue;
      }
      if (right_states != 0 && ta > (std::numeric_limits<uint64_t>::max() - tb) / right_states) {
        return false;
      }
      const uint64_t index = uint64_t{ta} * right_states + tb;
      if (index >= pair_cells) return false;
      const uint32_t cell = pending->pair_table[index];
      if (cell == kNoState) return false;
      labels.push_back(c);
      targets.push_back(cell);
    }
    if (labels.size() != row_offsets[i + 1]) return false;
  }
  return true;
}

LexerDfa DeferredDenseIntersection::build_metadata_dfa(LexerDfa template_dfa,
                                                       std::vector<uint8_t> accepting,
                                                       uint64_t /*yield_interval*/) {
  if (template_dfa.num_states() == accepting.size()) return template_dfa;
  const uint32_t groups = template_dfa.num_groups();
  LexerDfa dfa(static_cast<uint32_t>(accepting.size()));
  dfa.set_num_groups(groups);
  for (uint32_t g = 0; g < groups; ++g) dfa.set_group_u8set(g, template_dfa.group_id_to_u8set()[g]);
  for (uint32_t s = 0; s < accepting.size(); ++s) {
    if (accepting[s] == 0) continue;
    if (groups == 0) base::fatal("deferred dense template without a group");
    BitSet finalizers(groups);
    finalizers.insert(0);
    dfa.set_state_groups(s, std::move(finalizers), BitSet(groups));
  }
  return dfa;
}

LexerDfa DeferredDenseIntersection::materialize_expanded() && {
  const std::optional<base::Instant> total_start = discovery_start;
  LexerDfa template_taken = std::move(template_dfa);
  std::vector<uint8_t> accepting_taken = std::move(accepting);
  bool rows_ok = false;
  double rows_ms = 0.0;
  double metadata_ms = 0.0;
  LexerDfa dfa;
  tbb::parallel_invoke(
      [&] {
        const base::Instant t = base::Instant::now();
        rows_ok = materialize_rows();
        rows_ms = t.elapsed_ms();
      },
      [&] {
        const base::Instant t = base::Instant::now();
        dfa = build_metadata_dfa(std::move(template_taken), std::move(accepting_taken),
                                 yield_interval);
        metadata_ms = t.elapsed_ms();
      });
  if (!rows_ok) base::fatal("deferred dense transition rows must materialize");
  const base::Instant future_start = base::Instant::now();
  const uint32_t n = dfa.num_states();
  if (row_offsets.size() != static_cast<size_t>(n) + 1) {
    base::fatal("deferred dense transition rows must materialize");
  }
  const std::vector<uint8_t> acc = group_zero_flags(dfa, 0, n);
  const std::vector<uint8_t> future = dense_future_flags(acc, row_offsets, targets, yield_interval);
  const uint32_t groups = dfa.num_groups();
  for (uint32_t s = 0; s < n; ++s) {
    BitSet f(groups);
    if (future[s] != 0) {
      if (groups == 0) base::fatal("deferred dense template without a group");
      f.insert(0);
    }
    dfa.set_future_groups(s, std::move(f));
  }
  const double future_ms = future_start.elapsed_ms();
  const base::Instant expansion_start = base::Instant::now();
  std::vector<ByteRow> byte_rows = expand_recorded_rows(row_offsets, labels, targets, class_members);
  for (uint32_t s = 0; s < n; ++s) dfa.set_transitions(s, std::move(byte_rows[s]));
  dfa.invalidate_caches();
  const double expansion_ms = expansion_start.elapsed_ms();
  if (total_start) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("dense_binary_intersection")
        .kv("left_states", left_states)
        .kv("right_states", right_states)
        .kv("pair_cells", pair_cells)
        .kv("reachable_states", n)
        .kv("class_entries", labels.size())
        .kv("classes", classes)
        .kv_ms("discovery_ms", discovery_ms)
        .kv_ms("transition_rows_ms", rows_ms)
        .kv_ms("metadata_ms", metadata_ms)
        .kv_ms("future_ms", future_ms)
        .kv_ms("expansion_ms", expansion_ms)
        .kv_ms("total_ms", total_start->elapsed_ms())
        .emit();
  }
  return dfa;
}

std::pair<LexerDfa, CompressedTransitionSegment>
DeferredDenseIntersection::materialize_compressed() && {
  const bool timed = discovery_start.has_value();
  base::Instant t = base::Instant::now();
  if (!materialize_rows()) base::fatal("deferred dense transition rows must materialize");
  const double rows_ms = t.elapsed_ms();
  t = base::Instant::now();
  const size_t n = accepting.size();
  if (row_offsets.size() != n + 1) base::fatal("deferred dense transition rows must materialize");
  const std::vector<uint8_t> future = dense_future_flags(accepting, row_offsets, targets,
                                                         yield_interval);
  const double future_ms = t.elapsed_ms();
  t = base::Instant::now();
  if (template_dfa.num_groups() == 0) base::fatal("deferred dense template without a group");
  LexerDfa dfa =
      LexerDfa::from_group_flags(accepting, future, template_dfa.group_id_to_u8set()[0]);
  const double metadata_ms = t.elapsed_ms();

  CompressedTransitionSegment segment;
  uint64_t expanded = 0;
  for (uint8_t c : labels) {
    if (c >= class_members.size()) base::fatal("deferred dense class id out of range");
    expanded += class_members[c].size();
  }
  for (uint32_t target : targets) {
    if (target >= n) base::fatal("deferred dense row target out of range");
  }
  segment.state_offset = 0;
  segment.state_count = static_cast<uint32_t>(n);
  segment.byte_to_class = std::make_shared<const std::vector<uint8_t>>(byte_to_class_of(class_members));
  segment.class_members = std::make_shared<const ClassMembers>(std::move(class_members));
  segment.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  const uint64_t class_entries = labels.size();
  segment.entry_classes = std::make_shared<const std::vector<uint8_t>>(std::move(labels));
  segment.entry_targets = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
  segment.expanded_transition_count = expanded;
  if (timed) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("dense_binary_intersection")
        .kv("left_states", left_states)
        .kv("right_states", right_states)
        .kv("pair_cells", pair_cells)
        .kv("reachable_states", n)
        .kv("class_entries", class_entries)
        .kv("classes", classes)
        .kv_ms("discovery_ms", discovery_ms)
        .kv_ms("transition_rows_ms", rows_ms)
        .kv_ms("metadata_ms", metadata_ms)
        .kv_ms("future_ms", future_ms)
        .kv_ms("expansion_ms", 0.0)
        .kv("compressed", true)
        .kv_ms("total_ms", discovery_start->elapsed_ms())
        .emit();
  }
  return {std::move(dfa), std::move(segment)};
}

}  // namespace quorvel::lexer
