// Group-preserving minimization: the acyclic hash-consing path and the
// general refinement path, both ending in the canonical numbering (classes
// ordered by their lowest old state). See group_preserving_minimize.hpp.
#include "quorvel/lexer/group_preserving_minimize.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/lexer_dfa_minimize.hpp"
#include "quorvel/lexer/partition_refinement.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

using Blocks = std::vector<std::vector<uint32_t>>;

// Live flags as a plain bool array: the rebuild takes a span<const bool>,
// which std::vector<bool> cannot give.
using LiveFlags = std::unique_ptr<bool[]>;

bool accepts(const LexerDfaState& state) { return !state.finalizers.is_empty(); }

// What the fast path hands to the rebuild.
struct AcyclicClasses {
  Blocks blocks;  // canonical: sorted members, ordered by lowest member
  LiveFlags live;
};

// Post-order of all states (roots ascending, moves in row order), or none
// when the DFA has a cycle.
std::optional<std::vector<uint32_t>> acyclic_post_order(std::span<const LexerDfaState> states) {
  enum : uint8_t { kUnvisited = 0, kOnStack = 1, kFinished = 2 };
  const uint32_t n = static_cast<uint32_t>(states.size());
  std::vector<uint8_t> colour(n, kUnvisited);
  struct Frame {
    uint32_t state;
    uint32_t next;  // position in the state's row
  };
  std::vector<Frame> stack;
  std::vector<uint32_t> post;
  post.reserve(n);
  for (uint32_t root = 0; root < n; ++root) {
    if (colour[root] != kUnvisited) continue;
    colour[root] = kOnStack;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::vector<LexerTransition>& row = states[top.state].transitions;
      if (top.next < row.size()) {
        const uint32_t t = row[top.next++].target;
        if (t >= n) base::fatal("lexer DFA transition target out of range");
        if (colour[t] == kOnStack) return std::nullopt;
        if (colour[t] == kUnvisited) {
          colour[t] = kOnStack;
          stack.push_back({t, 0});  // `top` is dead from here on
        }
        continue;
      }
      colour[top.state] = kFinished;
      post.push_back(top.state);
      stack.pop_back();
    }
  }
  return post;
}

// Hash-consing bottom-up over the post-order: a state joins the class of an
// earlier state with the same accepting flag and the same row of (byte,
// target class). Every target is classified before its sources, so one pass
// finds the coarsest such classes. None on a cycle.
std::optional<AcyclicClasses> acyclic_classes(std::span<const LexerDfaState> states) {
  const uint32_t n = static_cast<uint32_t>(states.size());
  std::optional<std::vector<uint32_t>> post = acyclic_post_order(states);
  if (!post) return std::nullopt;

  std::vector<uint32_t> class_of(n, kU32Max);
  std::vector<uint32_t> representative;  // per class: the state that made it
  std::vector<uint32_t> chain_link;      // per class: older class, same hash
  LiveFlags live(new bool[n]());
  // Lookup only: class ids come from the post-order, never from map order.
  base::FxHashMap<uint64_t, uint32_t> newest_class_of_hash;
  newest_class_of_hash.reserve(n);

  const auto same_class = [&](uint32_t r, uint32_t s) {
    const std::vector<LexerTransition>& a = states[r].transitions;
    const std::vector<LexerTransition>& b = states[s].transitions;
    if (accepts(states[r]) != accepts(states[s]) || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].byte != b[i].byte || class_of[a[i].target] != class_of[b[i].target]) return false;
    }
    return true;
  };

  for (const uint32_t s : *post) {
    const LexerDfaState& state = states[s];
    const bool accepting = accepts(state);
    bool is_live = accepting;
    base::FxHasher h;
    h.add(accepting ? 1 : 0).add(static_cast<uint64_t>(state.transitions.size()));
    for (const LexerTransition& tr : state.transitions) {
      is_live = is_live || live[tr.target];
      h.add(tr.byte).add(class_of[tr.target]);
    }
    live[s] = is_live;

    const uint64_t hash = h.finish();
    const auto [it, inserted] = newest_class_of_hash.try_emplace(hash, kU32Max);
    uint32_t found = kU32Max;
    for (uint32_t c = it->second; c != kU32Max; c = chain_link[c]) {
      if (same_class(representative[c], s)) {
        found = c;
        break;
      }
    }
    if (found == kU32Max) {
      if (representative.size() >= kU32Max) return std::nullopt;  // ids would overflow
      found = static_cast<uint32_t>(representative.size());
      representative.push_back(s);
      chain_link.push_back(it->second);
      it->second = found;
    }
    class_of[s] = found;
  }

  // Canonical numbering: classes by their lowest member. Members are pushed
  // in ascending order, so each block comes out sorted.
  std::vector<uint32_t> new_id(representative.size(), kU32Max);
  AcyclicClasses out;
  out.blocks.reserve(representative.size());
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t& id = new_id[class_of[s]];
    if (id == kU32Max) {
      id = static_cast<uint32_t>(out.blocks.size());
      out.blocks.emplace_back();
    }
    out.blocks[id].push_back(s);
  }
  out.live = std::move(live);
  return out;
}

// Sorts every block and orders the blocks by their lowest state (empty
// blocks last), so the result depends only on the block memberships.
void canonicalize(Blocks& blocks) {
  for (std::vector<uint32_t>& b : blocks) std::sort(b.begin(), b.end());
  const auto first = [](const std::vector<uint32_t>& b) { return b.empty() ? kU32Max : b.front(); };
  std::sort(blocks.begin(), blocks.end(),
            [&](const auto& a, const auto& b) { return first(a) < first(b); });
}

// States from which an accepting state is reachable: backwards breadth-first
// from the accepting states (seeded in ascending order) over the index.
LiveFlags live_flags(std::span<const LexerDfaState> states, const PredecessorIndex& index) {
  const uint32_t n = static_cast<uint32_t>(states.size());
  LiveFlags live(new bool[n]());
  std::vector<uint32_t> queue;
  queue.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    if (accepts(states[s])) {
      live[s] = true;
      queue.push_back(s);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    index.for_each_predecessor(queue[head], [&](uint8_t, uint32_t source) {
      if (!live[source]) {
        live[source] = true;
        queue.push_back(source);
      }
    });
  }
  return live;
}

}  // namespace

std::pair<LexerDfa, LexerDfa::StateMap> minimize_preserving_groups(LexerDfa dfa) {
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  const base::Instant call_start = base::Instant::now();
  const uint32_t n = dfa.num_states();

  if (dfa.has_epsilons()) {
    LexerDfa::StateMap identity(n);
    for (uint32_t s = 0; s < n; ++s) identity[s] = s;
    return {std::move(dfa), std::move(identity)};
  }
  if (n == 0) return {std::move(dfa), LexerDfa::StateMap()};

  dfa.clear_future_groups();
  if (n == 1) {
    dfa.recompute_future_groups();
    return {std::move(dfa), LexerDfa::StateMap{0}};
  }

  const bool single_group = dfa.num_groups() == 1;
  const base::Instant fast_start = base::Instant::now();
  const bool try_fast = !base::switches::read_now::disable_finite_mask_acyclic_minimize() &&
                        single_group && !dfa.statistics().has_self_loop;
  if (try_fast) {
    std::optional<AcyclicClasses> classes = acyclic_classes(dfa.states());
    if (classes) {
      const double partition_ms = fast_start.elapsed_ms();
      auto result = LexerDfa::quotient_by_partition(
          std::move(dfa), std::move(classes->blocks),
          std::span<const bool>(classes->live.get(), n));
      if (profile) {
        base::DiagLine(base::DiagTag::kProfile, "lexer_minimize_preserve_acyclic")
            .kv("states", n)
            .kv_ms("partition_ms", partition_ms)
            .kv_ms("total_ms", call_start)
            .emit();
      }
      return result;
    }
  }

  // General path.
  const base::Instant partition_start = base::Instant::now();
  StatePartition partition = dfa.finalizer_partition();
  const base::Instant hopcroft_start = base::Instant::now();
  const PredecessorIndex index = dfa.predecessor_index();
  Blocks blocks = refine_partition(n, std::move(partition), index);
  const base::Instant canonicalize_start = base::Instant::now();
  canonicalize(blocks);
  const base::Instant future_start = base::Instant::now();
  LiveFlags live;
  if (single_group) live = live_flags(dfa.states(), index);
  const base::Instant rebuild_start = base::Instant::now();
  std::optional<std::span<const bool>> live_mask;
  if (single_group) live_mask = std::span<const bool>(live.get(), n);
  auto result = LexerDfa::quotient_by_partition(std::move(dfa), std::move(blocks), live_mask);
  const base::Instant end = base::Instant::now();
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "lexer_minimize_preserve")
        .kv("states", n)
        .kv_ms("partition_ms", base::elapsed_ms(partition_start, hopcroft_start))
        .kv_ms("hopcroft_ms", base::elapsed_ms(hopcroft_start, canonicalize_start))
        .kv_ms("canonicalize_ms", base::elapsed_ms(canonicalize_start, future_start))
        .kv_ms("future_ms", base::elapsed_ms(future_start, rebuild_start))
        .kv_ms("rebuild_ms", base::elapsed_ms(rebuild_start, end))
        .kv_ms("total_ms", base::elapsed_ms(call_start, end))
        .emit();
  }
  return result;
}

}  // namespace quorvel::lexer
