// Exact weighted DWA equivalence: breadth-first search over pairs of
// (state, running weight), one pair per automaton. See dwa_equivalence.hpp.
//
// Nodes of the search live in one vector that is also the queue (a head
// cursor walks it), and each node records its parent and the label that led
// to it. A witness is rebuilt by walking the parents, so a node costs a few
// words instead of a copy of its whole path.

#include "quorvel/weighted_automata/dwa_equivalence.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weight/weight_intersection.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::Weight;

// One side of a configuration. `present` is false once the side has no
// transition on a label taken or its running weight became EMPTY; an absent
// side always carries EMPTY.
struct Side {
  bool present;
  StateId state;  // meaningful only when present
  Weight running;
};

struct Node {
  Side a;
  Side b;
  std::uint64_t hash;  // of the configuration, kept for rehashing the set
  std::uint32_t parent;
  Label label;  // the label from the parent; unused at the root
};

constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

std::uint64_t configuration_hash(const Side& a, const Side& b) {
  base::FxHasher h;
  h.add(a.present ? 1 : 0);
  if (a.present) h.add(a.state);
  h.add(b.present ? 1 : 0);
  if (b.present) h.add(b.state);
  h.add(a.running.content_hash());
  h.add(b.running.content_hash());
  return h.finish();
}

bool same_side(const Side& x, const Side& y) {
  if (x.present != y.present) return false;
  if (x.present && x.state != y.state) return false;
  return x.running.equals(y.running);
}

// A configuration not yet in the node list, for lookups.
struct Probe {
  const Side* a;
  const Side* b;
  std::uint64_t hash;
};

// The visited set holds node indexes; hashing and equality read the nodes
// through a pointer to the node vector, so lookups by Probe allocate nothing.
struct NodeHash {
  using is_transparent = void;
  const std::vector<Node>* nodes;
  std::size_t operator()(std::uint32_t index) const { return spread((*nodes)[index].hash); }
  std::size_t operator()(const Probe& p) const { return spread(p.hash); }
  // The FxHash product's low bits are weak; move the mixed high bits down.
  static std::size_t spread(std::uint64_t h) { return static_cast<std::size_t>(std::rotl(h, 26)); }
};
struct NodeEq {
  using is_transparent = void;
  const std::vector<Node>* nodes;
  bool operator()(std::uint32_t x, std::uint32_t y) const { return x == y; }
  bool operator()(std::uint32_t x, const Probe& p) const { return matches((*nodes)[x], p); }
  bool operator()(const Probe& p, std::uint32_t x) const { return matches((*nodes)[x], p); }
  static bool matches(const Node& n, const Probe& p) {
    return n.hash == p.hash && same_side(n.a, *p.a) && same_side(n.b, *p.b);
  }
};

bool in_range(const DWA& dwa, const Side& side) {
  return side.present && side.state < dwa.num_states();
}

// The side's final product: running ∩ final weight, EMPTY when the side is
// absent, out of range or not final.
Weight final_product(const DWA& dwa, const Side& side) {
  if (!in_range(dwa, side)) return Weight::empty();
  const std::optional<Weight>& final_weight = dwa.state(side.state).final_weight;
  if (!final_weight.has_value()) return Weight::empty();
  return weight::intersect(side.running, *final_weight);
}

// The side after taking `step` (nullptr: no transition on the label).
Side advance(const Side& side, const DwaTransition* step) {
  if (step == nullptr) return Side{false, 0, Weight::empty()};
  Weight w = weight::intersect(side.running, step->weight);
  if (w.is_empty()) return Side{false, 0, std::move(w)};
  return Side{true, step->target, std::move(w)};
}

std::vector<Label> path_to(const std::vector<Node>& nodes, std::uint32_t index) {
  std::vector<Label> path;
  for (std::uint32_t i = index; nodes[i].parent != kNoParent; i = nodes[i].parent) {
    path.push_back(nodes[i].label);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// The transitions of a side in ascending signed label order; none for an
// absent or out-of-range side. A Packed row is decoded once, on first access.
std::span<const DwaTransition> row_of(const DWA& dwa, const Side& side) {
  if (!in_range(dwa, side)) return {};
  return dwa.state(side.state).transitions.map().entries();
}

}  // namespace

base::Result<EquivalenceWitness> exact_weighted_dwa_equivalence(const DWA& a, const DWA& b) {
  // A's flag first: B's is never computed when A is cyclic.
  if (!a.is_acyclic() || !b.is_acyclic()) {
    return base::CompilationError(kEquivalenceCyclicInputMessage);
  }

  std::vector<Node> nodes;
  absl::flat_hash_set<std::uint32_t, NodeHash, NodeEq> visited(0, NodeHash{&nodes},
                                                               NodeEq{&nodes});
  {
    Side sa{true, a.start_state(), Weight::full()};
    Side sb{true, b.start_state(), Weight::full()};
    const std::uint64_t h = configuration_hash(sa, sb);
    nodes.push_back(Node{std::move(sa), std::move(sb), h, kNoParent, 0});
    visited.insert(0);
  }

  for (std::size_t head = 0; head < nodes.size(); ++head) {
    const auto index = static_cast<std::uint32_t>(head);
    // Copies: nodes may reallocate while children are appended below.
    const Side side_a = nodes[head].a;
    const Side side_b = nodes[head].b;

    if (!final_product(a, side_a).equals(final_product(b, side_b))) {
      return EquivalenceWitness(path_to(nodes, index));
    }

    // Merge the two rows in ascending signed label order; a label present in
    // both rows is taken once.
    const std::span<const DwaTransition> row_a = row_of(a, side_a);
    const std::span<const DwaTransition> row_b = row_of(b, side_b);
    std::size_t ia = 0;
    std::size_t ib = 0;
    while (ia < row_a.size() || ib < row_b.size()) {
      const DwaTransition* step_a = nullptr;
      const DwaTransition* step_b = nullptr;
      Label label;
      if (ib == row_b.size() || (ia < row_a.size() && row_a[ia].label <= row_b[ib].label)) {
        step_a = &row_a[ia++];
        label = step_a->label;
        if (ib < row_b.size() && row_b[ib].label == label) step_b = &row_b[ib++];
      } else {
        step_b = &row_b[ib++];
        label = step_b->label;
      }

      Side child_a = advance(side_a, step_a);
      Side child_b = advance(side_b, step_b);

      // Neither side can produce a weight below this label.
      if (!child_a.present && !child_b.present) continue;

      const std::uint64_t h = configuration_hash(child_a, child_b);
      if (visited.contains(Probe{&child_a, &child_b, h})) continue;
      if (nodes.size() >= std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        base::fatal("exact weighted DWA equivalence exceeded u32 configurations");
      }
      const auto child = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back(Node{std::move(child_a), std::move(child_b), h, index, label});
      visited.insert(child);
    }
  }
  return EquivalenceWitness(std::nullopt);
}

std::string format_label_path(std::span<const Label> labels) {
  std::string text = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(labels[i]);
  }
  text += "]";
  return text;
}

}  // namespace quorvel::weighted_automata
