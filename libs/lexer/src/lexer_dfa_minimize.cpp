// Lexer DFA minimization drivers, the signature shortcut and the two
// rebuilds from a partition.
//
// The signature test: condense the byte graph into strongly connected
// components (Kosaraju), then give each state, bottom-up in DFS post-order, a
// signature made of its finalizer block and, per transition, the byte and a
// code for the target (the target's finalizer block inside the same
// component, else the target's already known signature class, tagged with
// bit 31). On an acyclic DFA this is exactly bottom-up Myhill-Nerode, so
// distinct signatures prove minimality; with cycles through several states
// the drivers still trust it when no self loop exists, which is cheap and
// what the compiler's DFAs need (two linear searches, one map lookup per
// state) at the price of sometimes keeping equivalent states on a cycle.
#include "quorvel/lexer/lexer_dfa_minimize.hpp"

#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// Marks a signature code that names a class in another component rather
// than a finalizer block inside the same one.
constexpr uint32_t kOtherComponentBit = uint32_t{1} << 31;
// Caps the up-front reservation of the signature map; beyond it the map
// grows as needed.
constexpr size_t kSignatureMapReserve = 200'000;

struct Quotient {
  std::vector<std::vector<uint32_t>> blocks;  // non-empty, start block first
  std::vector<uint32_t> representative;       // per block: its first state
  std::vector<uint32_t> class_of;             // per old state
};

// Steps shared by both rebuilds: drop empty blocks, move the first block
// holding state 0 to the front, pick each block's first state.
Quotient prepare_quotient(uint32_t n, std::vector<std::vector<uint32_t>> blocks) {
  Quotient q;
  q.blocks.reserve(blocks.size());
  for (std::vector<uint32_t>& b : blocks) {
    if (!b.empty()) q.blocks.push_back(std::move(b));
  }
  for (size_t i = 0; i < q.blocks.size(); ++i) {
    if (std::find(q.blocks[i].begin(), q.blocks[i].end(), 0u) != q.blocks[i].end()) {
      std::swap(q.blocks[0], q.blocks[i]);
      break;
    }
  }
  q.class_of.assign(n, kU32Max);
  q.representative.reserve(q.blocks.size());
  for (uint32_t b = 0; b < q.blocks.size(); ++b) {
    q.representative.push_back(q.blocks[b].front());
    for (uint32_t s : q.blocks[b]) {
      if (s >= n) base::fatal("lexer DFA state index out of range");
      q.class_of[s] = b;
    }
  }
  return q;
}

void remap_targets(LexerDfaState& state, std::span<const uint32_t> class_of) {
  for (LexerTransition& tr : state.transitions) tr.target = class_of[tr.target];
  for (uint32_t& t : state.epsilons) t = class_of[t];
}

}  // namespace

SignatureOutcome LexerDfa::signature_classes(std::span<const uint32_t> block_of) const {
  const uint32_t n = num_states();
  if (block_of.size() != n) base::fatal("finalizer partition does not match the state count");
  // 1. Distinct targets per state, ascending.
  std::vector<uint32_t> succ_offsets(static_cast<size_t>(n) + 1, 0);
  std::vector<uint32_t> succ;
  for (uint32_t s = 0; s < n; ++s) {
    const size_t begin = succ.size();
    for (const LexerTransition& tr : states_[s].transitions) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
      succ.push_back(tr.target);
    }
    std::sort(succ.begin() + static_cast<std::ptrdiff_t>(begin), succ.end());
    succ.erase(std::unique(succ.begin() + static_cast<std::ptrdiff_t>(begin), succ.end()),
               succ.end());
    succ_offsets[s + 1] = static_cast<uint32_t>(succ.size());
  }
  // 2. Post-order of an iterative DFS, roots ascending.
  std::vector<uint32_t> post_order;
  post_order.reserve(n);
  {
    std::vector<char> visited(n, 0);
    std::vector<std::pair<uint32_t, uint32_t>> stack;  // (state, next successor position)
    for (uint32_t root = 0; root < n; ++root) {
      if (visited[root]) continue;
      visited[root] = 1;
      stack.emplace_back(root, succ_offsets[root]);
      while (!stack.empty()) {
        auto& [v, pos] = stack.back();
        if (pos < succ_offsets[v + 1]) {
          const uint32_t w = succ[pos++];
          if (!visited[w]) {
            visited[w] = 1;
            stack.emplace_back(w, succ_offsets[w]);
          }
          continue;
        }
        post_order.push_back(v);
        stack.pop_back();
      }
    }
  }
  // 3. Predecessor lists.
  std::vector<uint32_t> pred_offsets(static_cast<size_t>(n) + 1, 0);
  for (uint32_t t : succ) ++pred_offsets[t + 1];
  for (uint32_t t = 0; t < n; ++t) pred_offsets[t + 1] += pred_offsets[t];
  std::vector<uint32_t> preds(succ.size());
  {
    std::vector<uint32_t> cursor(pred_offsets.begin(), pred_offsets.end() - 1);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint32_t i = succ_offsets[s]; i < succ_offsets[s + 1]; ++i) preds[cursor[succ[i]]++] = s;
    }
  }
  // 4. Components over the reversed graph, in reverse post-order.
  std::vector<uint32_t> component(n, kU32Max);
  {
    uint32_t next_component = 0;
    std::vector<uint32_t> stack;
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
      if (component[*it] != kU32Max) continue;
      const uint32_t id = next_component++;
      component[*it] = id;
      stack.push_back(*it);
      while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        for (uint32_t i = pred_offsets[v]; i < pred_offsets[v + 1]; ++i) {
          const uint32_t p = preds[i];
          if (component[p] == kU32Max) {
            component[p] = id;
            stack.push_back(p);
          }
        }
      }
    }
  }
  // 5. Signatures bottom-up; classes numbered by first appearance (the map
  // is lookup-only, so its seeded order never escapes).
  std::vector<uint32_t> class_of(n, kU32Max);
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> class_of_signature;
  class_of_signature.reserve(std::min<size_t>(n, kSignatureMapReserve));
  std::vector<uint32_t> signature;
  for (uint32_t s : post_order) {
    signature.clear();
    signature.push_back(block_of[s]);
    for (const LexerTransition& tr : states_[s].transitions) {
      signature.push_back(tr.byte);
      if (component[tr.target] == component[s]) {
        signature.push_back(block_of[tr.target]);
      } else {
        if (class_of[tr.target] == kU32Max) base::fatal("signature target not yet classified");
        signature.push_back(class_of[tr.target] | kOtherComponentBit);
      }
    }
    const auto [it, inserted] = class_of_signature.try_emplace(
        signature, static_cast<uint32_t>(class_of_signature.size()));
    class_of[s] = it->second;
  }
  // 6. Blocks, states ascending within each class.
  const auto k = static_cast<uint32_t>(class_of_signature.size());
  SignatureOutcome outcome;
  outcome.blocks.resize(k);
  for (uint32_t s = 0; s < n; ++s) outcome.blocks[class_of[s]].push_back(s);
  // 7. Verdict.
  if (k < n) {
    outcome.kind = SignatureOutcome::Kind::kMerged;
    outcome.class_of = std::move(class_of);
  } else if (statistics().has_self_loop) {
    outcome.kind = SignatureOutcome::Kind::kUndecided;
    outcome.blocks.clear();
  } else {
    outcome.kind = SignatureOutcome::Kind::kAlreadyMinimal;
  }
  return outcome;
}

std::pair<LexerDfa, LexerDfa::StateMap> LexerDfa::quotient_by_partition(
    LexerDfa dfa, std::vector<std::vector<uint32_t>> blocks,
    std::optional<std::span<const bool>> live_mask) {
  const uint32_t n = dfa.num_states();
  Quotient q = prepare_quotient(n, std::move(blocks));
  if (live_mask && live_mask->size() < n) base::fatal("live mask is shorter than the state list");
  dfa.reset_all_caches();
  std::vector<LexerDfaState> old_states = std::move(dfa.states_);
  std::vector<LexerDfaState> new_states(q.blocks.size());
  std::vector<char> filled(q.blocks.size(), 0);
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t b = q.class_of[s];
    if (b == kU32Max || q.representative[b] != s) continue;
    LexerDfaState state = std::move(old_states[s]);
    if (live_mask) {
      BitSet future(1);
      for (const LexerTransition& tr : state.transitions) {
        if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
        if ((*live_mask)[tr.target]) {
          future.insert(0);
          break;
        }
      }
      state.possible_future_group_ids = std::move(future);
    }
    for (const LexerTransition& tr : state.transitions) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
    }
    for (uint32_t t : state.epsilons) {
      if (t >= n) base::fatal("lexer DFA epsilon target out of range");
    }
    remap_targets(state, q.class_of);
    new_states[b] = std::move(state);
    filled[b] = 1;
  }
  for (char f : filled) {
    if (!f) base::fatal("partition representative missing");
  }
  dfa.states_ = std::move(new_states);
  if (!live_mask) dfa.recompute_future_groups();
  return {std::move(dfa), std::move(q.class_of)};
}

std::pair<LexerDfa, LexerDfa::StateMap> LexerDfa::quotient_copy(
    std::vector<std::vector<uint32_t>> blocks) const {
  const uint32_t n = num_states();
  Quotient q = prepare_quotient(n, std::move(blocks));
  LexerDfa out;
  const uint32_t g = num_groups();
  out.set_num_groups(g);
  for (uint32_t i = 0; i < g; ++i) out.set_group_u8set(i, group_id_to_u8set_[i]);
  out.states_.reserve(q.blocks.size());
  for (uint32_t b = 0; b < q.blocks.size(); ++b) {
    const uint32_t id = out.add_state();
    const LexerDfaState& rep = states_[q.representative[b]];
    LexerDfaState& state = out.states_[id];
    state.finalizers = rep.finalizers;
    state.transitions = rep.transitions;
    state.epsilons = rep.epsilons;
    for (const LexerTransition& tr : state.transitions) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
    }
    for (uint32_t t : state.epsilons) {
      if (t >= n) base::fatal("lexer DFA epsilon target out of range");
    }
    remap_targets(state, q.class_of);
  }
  out.reset_all_caches();
  out.recompute_future_groups();
  return {std::move(out), std::move(q.class_of)};
}

LexerDfa LexerDfa::minimize(LexerDfa dfa) {
  const uint32_t n = dfa.num_states();
  if (dfa.statistics().epsilon_count != 0 || n < 2) {
    dfa.recompute_future_groups();
    return dfa;
  }
  dfa.clear_future_groups();
  StatePartition partition = dfa.finalizer_partition();
  std::vector<std::vector<uint32_t>> final_blocks;
  bool decided = false;
  if (!dfa.statistics().has_self_loop) {
    SignatureOutcome outcome = dfa.signature_classes(partition.block_of);
    if (outcome.kind == SignatureOutcome::Kind::kAlreadyMinimal) {
      final_blocks = std::move(outcome.blocks);
      decided = true;
    }
  }
  if (!decided) {
    const PredecessorIndex index = dfa.predecessor_index();
    final_blocks = refine_partition(n, std::move(partition), index);
  }
  return quotient_by_partition(std::move(dfa), std::move(final_blocks)).first;
}

std::pair<LexerDfa, LexerDfa::StateMap> LexerDfa::minimized() const {
  if (statistics().epsilon_count != 0) {
    StateMap identity(num_states());
    for (uint32_t s = 0; s < num_states(); ++s) identity[s] = s;
    return {clone(), std::move(identity)};
  }
  return minimized_reachable();
}

std::pair<LexerDfa, LexerDfa::StateMap> LexerDfa::minimized_reachable() const {
  LexerDfa copy = clone();
  const uint32_t n = num_states();
  if (n == 0) return {std::move(copy), StateMap()};

  // Byte reachability from state 0.
  std::vector<char> reachable(n, 0);
  {
    std::vector<uint32_t> stack{0};
    reachable[0] = 1;
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      for (const LexerTransition& tr : states_[s].transitions) {
        if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
        if (!reachable[tr.target]) {
          reachable[tr.target] = 1;
          stack.push_back(tr.target);
        }
      }
    }
  }
  StateMap prune(n);
  uint32_t kept = 0;
  for (uint32_t s = 0; s < n; ++s) prune[s] = reachable[s] ? kept++ : kU32Max;
  if (kept != n) {
    std::vector<LexerDfaState> states;
    states.reserve(kept);
    for (uint32_t s = 0; s < n; ++s) {
      if (!reachable[s]) continue;
      LexerDfaState state = std::move(copy.states_[s]);
      for (LexerTransition& tr : state.transitions) tr.target = prune[tr.target];
      std::vector<uint32_t> eps;
      for (uint32_t t : state.epsilons) {
        if (t < n && prune[t] != kU32Max) eps.push_back(prune[t]);
      }
      state.epsilons = std::move(eps);
      states.push_back(std::move(state));
    }
    copy.states_ = std::move(states);
    copy.reset_all_caches();
  }
  copy.clear_future_groups();
  if (kept < 2) {
    copy.recompute_future_groups();
    return {std::move(copy), std::move(prune)};
  }

  StatePartition partition = copy.finalizer_partition();
  std::vector<std::vector<uint32_t>> final_blocks;
  bool decided = false;
  bool merged = false;
  if (!copy.statistics().has_self_loop) {
    SignatureOutcome outcome = copy.signature_classes(partition.block_of);
    if (outcome.kind == SignatureOutcome::Kind::kAlreadyMinimal) {
      final_blocks = std::move(outcome.blocks);
      decided = true;
    } else {
      merged = outcome.kind == SignatureOutcome::Kind::kMerged;
    }
  }
  if (!decided && !merged) {
    // Every finalizer set distinct: no refinement can split a singleton.
    const bool all_singletons = std::all_of(partition.blocks.begin(), partition.blocks.end(),
                                            [](const auto& b) { return b.size() < 2; });
    if (all_singletons) {
      final_blocks = std::move(partition.blocks);
      decided = true;
    }
  }
  if (!decided) {
    const PredecessorIndex index = copy.predecessor_index();
    final_blocks = refine_partition(kept, std::move(partition), index);
  }
  auto [result, class_map] = copy.quotient_copy(std::move(final_blocks));
  StateMap map(n);
  for (uint32_t s = 0; s < n; ++s) map[s] = prune[s] == kU32Max ? kU32Max : class_map[prune[s]];
  return {std::move(result), std::move(map)};
}

}  // namespace quorvel::lexer
