// Augmentation explores like the product construction: per product state,
// every component contributes its (class, successor) entries into one
// scratch tuple per class; classes are visited in first-touch order and the
// successor tuple of each is interned once, then written to every member
// byte. Because components are visited in tuple order, the scratch tuples
// come out sorted by component index without a sort.
#include "quorvel/lexer/product_augmentation.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_interning.hpp"

namespace quorvel::lexer {

namespace {

constexpr char kMisaligned[] =
    "internal error: entered unreachable code: component and transition representations must "
    "align";

bool is_pair_intersection(size_t num_components, const LexerDfa::GroupRelation& exclusions,
                          const LexerDfa::GroupRelation& intersections) {
  if (num_components != 2 || !exclusions.empty() || intersections.size() != 1) return false;
  const auto& [key, set] = *intersections.begin();
  return key == 0 && set.contains(1);
}

// Keeps the side data's per-state tuple list in step with the index: new
// states append their tuple to whichever list holds the state tuples.
void record_state_tuple(ProductStateData& data, const ProductTuple& tuple) {
  if (!data.pairs.empty()) {
    if (tuple.is_dense_pair()) {
      data.pairs.emplace_back(tuple[0].state, tuple[1].state);
      return;
    }
    // A tuple that is not a pair: the pair list becomes a tuple list.
    data.tuples.reserve(data.pairs.size() + 1);
    for (const auto& [x, y] : data.pairs) data.tuples.push_back(ProductTuple{{0, x}, {1, y}});
    data.pairs.clear();
  }
  // Fingerprint form keeps its tuples in the index's canonical list.
  if (data.tuples.empty() && data.index.mode() == ProductStateIndex::Mode::kFingerprint) return;
  data.tuples.push_back(tuple);
}

}  // namespace

uint32_t augment_synthesized_product(LexerDfa& dfa, ProductStateData& data,
                                     std::span<const ProductTuple> missing,
                                     const LexerDfa::GroupRelation& exclusions,
                                     const LexerDfa::GroupRelation& intersections,
                                     bool recompute_futures) {
  const std::span<const ProductComponent> comps = data.coordinates;
  const ByteClassPartition classes = product_byte_classes(comps);
  const std::vector<ComponentClassRows> rows = build_component_class_transitions(comps, classes);
  if (rows.size() != comps.size()) base::fatal(kMisaligned);
  std::vector<std::optional<uint32_t>> sinks(comps.size());
  for (size_t i = 0; i < comps.size(); ++i) {
    const bool dfa_kind = comps[i].is_dfa();
    const bool aligned =
        (dfa_kind && rows[i].kind == ClassRowsKind::kDfa) ||
        (comps[i].is_byte_set_sequence() && rows[i].kind == ClassRowsKind::kByteSetSequence) ||
        (comps[i].is_virtual_repeat() && rows[i].kind == ClassRowsKind::kVirtualRepeat);
    if (!aligned) base::fatal(kMisaligned);
    if (dfa_kind) sinks[i] = comps[i].trap_state();
  }
  const bool pair_rule = is_pair_intersection(comps.size(), exclusions, intersections);

  // The group rule of the side data: direct single-visible-group products
  // have one output group decided by the relations.
  ProductBuilder builder;
  builder.index = std::move(data.index);
  builder.rule.coordinates = comps;
  builder.rule.coordinate_groups = data.coordinate_groups;
  builder.rule.direct = data.direct_single_visible_group;
  builder.rule.exclusions = &exclusions;
  builder.rule.intersections = &intersections;
  uint32_t g = dfa.num_groups();
  if (builder.rule.direct) {
    for (const auto& groups : data.coordinate_groups)
      for (uint32_t x : groups) g = std::max(g, x + 1);
  }
  builder.rule.num_groups = g;

  const uint32_t before = dfa.num_states();
  std::deque<std::pair<uint32_t, ProductTuple>> queue;
  auto intern = [&](const ProductTuple& tuple) {
    const InternedState st = intern_product_state(dfa, builder, tuple);
    if (st.created) {
      record_state_tuple(data, tuple);
      queue.emplace_back(st.id, tuple);
    }
    return st.id;
  };
  for (const ProductTuple& t : missing) intern(t);

  const uint32_t num_classes = classes.num_classes();
  std::vector<ProductTuple> scratch(num_classes);
  std::vector<uint8_t> touched(num_classes, 0);
  std::vector<uint8_t> order;
  std::vector<LexerTransition> out;
  while (!queue.empty()) {
    const auto [q, tuple] = std::move(queue.front());
    queue.pop_front();
    order.clear();
    auto touch = [&](uint8_t c) {
      if (!touched[c]) {
        touched[c] = 1;
        order.push_back(c);
      }
    };
    for (const CoordinateState& pair : tuple) {
      const uint32_t i = pair.coordinate;
      const uint32_t s = pair.state;
      if (i >= comps.size()) base::fatal("product coordinate out of range");
      const ProductComponent& comp = comps[i];
      const ComponentClassRows& r = rows[i];
      if (comp.is_dfa()) {
        for (const ClassTransition& e : r.row(s)) {
          touch(e.class_id);
          if (sinks[i] && e.target == *sinks[i]) continue;
          const ComponentStateFlags f = comp.state_flags(e.target);
          if (!f.accepting && !f.future) continue;
          scratch[e.class_id].push(i, e.target);
        }
      } else if (comp.is_byte_set_sequence()) {
        for (const ClassTransition& e : r.row(s)) {
          touch(e.class_id);
          scratch[e.class_id].push(i, e.target);
        }
      } else {
        const uint32_t n = comp.dfa ? comp.dfa->num_states() : 0;
        if (n == 0) base::fatal("virtual repeat body has no states");
        const uint32_t k = s / n;
        const uint32_t body_state = s % n;
        if (k >= comp.max || comp.dfa->state(body_state).finalizers.contains(0)) continue;
        for (const ClassTransition& e : r.row(body_state)) {
          touch(e.class_id);
          const bool body_accepts = comp.dfa->state(e.target).finalizers.contains(0);
          const uint64_t next = body_accepts ? uint64_t{n} * (k + 1) : e.target + uint64_t{n} * k;
          scratch[e.class_id].push(i, static_cast<uint32_t>(next));
        }
      }
    }
    out.clear();
    for (uint8_t c : order) {
      if (!(pair_rule && scratch[c].size() != 2)) {
        const uint32_t target = intern(scratch[c]);
        for (uint8_t b : classes.class_members[c]) out.push_back({b, target});
      }
      scratch[c].clear();
      touched[c] = 0;
    }
    std::sort(out.begin(), out.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions(q, out);
  }
  data.index = std::move(builder.index);
  if (recompute_futures) dfa.recompute_future_groups();
  return dfa.num_states() - before;
}

}  // namespace quorvel::lexer
