// Product component builder.
//
// The work splits into the component cache (one compile per distinct group
// expression, possibly on the pool) and the product proper. The component
// kind is chosen here:
//   - sequences of single-byte sets become byte-set sequences: their product
//     rows are position counters, no automaton is built at all;
//   - bounded repeats of a prefix-free body become virtual repeats: the
//     product walks (iteration, body state) pairs instead of max copies of
//     the body, and an intersection with a finite language only ever meets
//     the iterations the finite side can reach;
//   - everything else is compiled to a one-group DFA (single_expr_path); a
//     one-group, epsilon-free DFA node is copied with its future sets
//     recomputed instead.
//
// A virtual repeat accepts at (k, 0) with k >= min: that is only right when
// no body move re-enters the body's start state (otherwise a partial
// iteration that loops back to the start would count as complete). Bodies
// whose start state is re-entered get a fresh copy of the start state that
// takes over all incoming moves; the language is unchanged.
#include "quorvel/lexer/product_builder.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/coordinate_product.hpp"
#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/dense_intersection_prepare.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/virtual_repeat_intersection.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {


// Components are compiled on the calling thread up to this many when the
// plan asks for serial work.
constexpr size_t kSerialSmallComponents = 32;
// Rank lines printed without the trace switch.
constexpr size_t kRankLinesWithoutTrace = 20;
// Smallest repeat maximum compiled as a virtual repeat; below it the
// unrolled DFA is as small as the virtual one.
constexpr uint64_t kVirtualRepeatMinMax = 2;

struct ProfileFlags {
  bool timing = false;
  bool detail = false;
  bool trace = false;
};

ProfileFlags read_profile_flags() {
  namespace sw = base::switches::read_now;
  ProfileFlags f;
  f.trace = sw::profile_tokenizer_trace();
  f.detail = f.trace || sw::profile_tokenizer_detail();
  f.timing = f.detail || sw::profile_tokenizer_timing();
  return f;
}

// Appends the byte sets of an expression that always reads exactly one byte
// per position: one singleton per literal byte, a class's set, a Seq's items
// in order, nothing for Epsilon. False for every other shape (the list may
// then hold a partial prefix).
bool append_byte_sets(const Expr& e, std::vector<U8Set>& out) {
  switch (e.kind()) {
    case ExprKind::kU8Seq:
      for (uint8_t b : e.as<Expr::U8Seq>()->bytes) { U8Set one; one.insert(b); out.push_back(one); }
      return true;
    case ExprKind::kU8Class:
      out.push_back(e.as<Expr::U8Class>()->set);
      return true;
    case ExprKind::kSeq:
      for (const Expr& item : e.as<Expr::Seq>()->items) {
        if (!append_byte_sets(item, out)) return false;
      }
      return true;
    case ExprKind::kEpsilon:
      return true;
    case ExprKind::kShared:
      return append_byte_sets(*e.as<Expr::Shared>()->target, out);
    default:
      return false;
  }
}

// A copy of `body` in which no byte move enters state 0: when some move
// does, a copy of state 0 is appended and takes over every such move.
LexerDfa with_unentered_start(LexerDfa body) {
  bool entered = false;
  for (const LexerDfaState& st : body.states()) {
    for (const LexerTransition& t : st.transitions) entered |= t.target == 0;
  }
  if (!entered) return body;
  const uint32_t copy = body.duplicate_state(0);
  for (uint32_t s = 0; s < body.num_states(); ++s) {
    std::vector<LexerTransition> row(body.state(s).transitions.begin(),
                                     body.state(s).transitions.end());
    bool changed = false;
    for (LexerTransition& t : row) {
      if (t.target == 0) {
        t.target = copy;
        changed = true;
      }
    }
    if (changed) body.set_transitions(s, std::move(row));
  }
  return body;
}

// The virtual repeat of a bounded Repeat over a prefix-free body, or none
// when the shape or the sizes do not allow one.
base::Result<std::optional<ProductComponent>> virtual_repeat_component(const Expr& e) {
  const auto* r = e.as<Expr::Repeat>();
  if (r == nullptr || !r->max.has_value()) return std::nullopt;
  const uint64_t min = r->min;
  const uint64_t max = *r->max;
  if (max < kVirtualRepeatMinMax || max < min || max >= std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  std::optional<LexerDfa> body = QUORVEL_TRY(compile_prefix_free_dfa(*r->expr));
  if (!body || body->num_states() == 0 || body->num_groups() != 1 || body->has_epsilons()) {
    return std::nullopt;
  }
  LexerDfa fixed = with_unentered_start(std::move(*body));
  if ((max + 1) * uint64_t{fixed.num_states()} > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  return ProductComponent::virtual_repeat(static_cast<uint32_t>(min), static_cast<uint32_t>(max),
                                          std::make_shared<const LexerDfa>(std::move(fixed)));
}

// The component of one (Shared-followed) group expression.
base::Result<ProductComponent> compile_component(const Expr& e, bool compile_flag) {
  std::vector<U8Set> sets;
  if (append_byte_sets(e, sets)) return ProductComponent::byte_set_sequence(std::move(sets));
  if (std::optional<ProductComponent> vr = QUORVEL_TRY(virtual_repeat_component(e))) {
    return std::move(*vr);
  }
  std::shared_ptr<const LexerDfa> dfa;
  if (const auto* node = e.as<Expr::Dfa>();
      node != nullptr && node->dfa->num_groups() == 1 && !node->dfa->has_epsilons()) {
    // The product reads the future sets, which a precompiled automaton may
    // not keep up to date: a copy gets them recomputed.
    LexerDfa copy = node->dfa->clone();
    copy.recompute_future_groups();
    dfa = std::make_shared<const LexerDfa>(std::move(copy));
  } else {
    SingleExprCompiled compiled = QUORVEL_TRY(single_expr_path(e));
    dfa = std::make_shared<const LexerDfa>(std::move(compiled.dfa));
  }
  if (compile_flag) return ProductComponent::from_compiled_dfa(std::move(dfa), nullptr);
  return ProductComponent::from_dfa(std::move(dfa));
}

// States and transitions of a component, for the profile.
std::pair<uint64_t, uint64_t> component_size(const ProductComponent& c) {
  if (c.is_byte_set_sequence()) {
    uint64_t transitions = 0;
    for (const U8Set& s : *c.byte_sets) transitions += s.count();
    return {c.length + 1, transitions};
  }
  return {c.num_states(), c.dfa->transition_count()};
}

// The rank line's suffix: the label's fields while labels last, then the
// group expression's text.
void append_rank_suffix(base::DiagLine& line, const ComponentProfileLabel* label,
                        const Expr& first_expr) {
  if (label != nullptr) {
    line.kv("name", label->name).kv("origin", label->kind).kv("shared", label->contains_shared);
  }
  line.kv("expr", truncate_profile_label(first_expr));
}

base::DiagLine rank_line(uint64_t rank, uint64_t unique_index, const ComponentProfile& profile,
                         const ComponentProfileLabel* label, const Expr& first_expr) {
  base::DiagLine line(base::DiagTag::kProfile, "tokenizer/component-rank");
  line.kv("rank", rank)
      .kv("unique_index", unique_index)
      .kv("first_group_index", profile.first_group_index)
      .kv("uses", profile.uses)
      .kv("states", profile.states)
      .kv("transitions", profile.transitions)
      .kv_ms("compile_ms", profile.compile_ms);
  append_rank_suffix(line, label, first_expr);
  return line;
}

base::DiagLine phases_line(const ProductPhaseTimes& t) {
  base::DiagLine line(base::DiagTag::kProfile, "tokenizer");
  line.word("product_phases")
      .kv("groups", t.groups)
      .kv("coordinates", t.coordinates)
      .kv("classes", t.classes)
      .kv("direct_single_visible_group", t.direct_single_visible_group)
      .kv_ms("component_compile_ms", t.component_compile_ms)
      .kv_ms("equivalence_classes_ms", t.equivalence_classes_ms)
      .kv_ms("class_transition_ms", t.class_transition_ms)
      .kv_ms("product_state_expand_ms", t.product_state_expand_ms)
      .kv_ms("direct_future_ms", t.direct_future_ms)
      .kv_ms("byte_expand_ms", t.byte_expand_ms);
  return line;
}

// The group relation {0: {1}}: the shape of the two special paths.
bool is_single_binary_intersection(const LexerDfa::GroupRelation& intersections) {
  if (intersections.size() != 1) return false;
  const auto& [key, set] = *intersections.begin();
  return key == 0 && set.size() == 1 && *set.begin() == 1;
}

}  // namespace

std::string product_phases_line(const ProductPhaseTimes& t) { return phases_line(t).text(); }

std::string component_rank_line(uint64_t rank, uint64_t unique_index,
                                const ComponentProfile& profile,
                                const ComponentProfileLabel* label, const Expr& first_expr) {
  return rank_line(rank, unique_index, profile, label, first_expr).text();
}

base::Result<ProductComponentCache> compile_product_component_cache(
    std::span<const Expr> exprs, bool detail, bool compile_flag, bool serial_small) {
  ProductComponentCache out;
  out.distinct_index.reserve(exprs.size());
  // Distinct expressions in order of first occurrence; the hash index is
  // lookup-only (buckets of distinct indices, confirmed by equality).
  std::vector<const Expr*> distinct;
  std::vector<uint64_t> first_group;
  std::vector<uint64_t> uses;
  absl::flat_hash_map<uint64_t, absl::InlinedVector<uint32_t, 2>> by_hash;
  for (size_t g = 0; g < exprs.size(); ++g) {
    const Expr& e = follow_shared(exprs[g]);
    auto& bucket = by_hash[e.hash(uint64_t{0})];
    std::optional<uint32_t> found;
    for (uint32_t d : bucket) {
      if (distinct[d]->eq(e)) {
        found = d;
        break;
      }
    }
    if (!found) {
      found = static_cast<uint32_t>(distinct.size());
      bucket.push_back(*found);
      distinct.push_back(&e);
      first_group.push_back(g);
      uses.push_back(0);
    }
    ++uses[*found];
    out.distinct_index.push_back(*found);
  }
  out.cache_hits = exprs.size() - distinct.size();

  // One slot per distinct expression, filled in any order, read in order.
  std::vector<std::optional<base::Result<ProductComponent>>> compiled(distinct.size());
  std::vector<double> compile_ms(distinct.size(), 0.0);
  const auto compile_one = [&](size_t d) {
    std::optional<base::Instant> start;
    if (detail) start = base::Instant::now();
    compiled[d].emplace(compile_component(*distinct[d], compile_flag));
    if (start) compile_ms[d] = start->elapsed_ms();
  };
  for_each_index(distinct.size(),
                 !(serial_small && distinct.size() <= kSerialSmallComponents), compile_one);
  std::vector<ProductComponent> components;
  components.reserve(distinct.size());
  for (auto& slot : compiled) {
    if (!slot->has_value()) return std::unexpected(std::move(*slot).error());
    components.push_back(std::move(**slot));
  }
  out.components.reserve(exprs.size());
  for (uint64_t d : out.distinct_index) out.components.push_back(components[d]);
  if (detail) {
    std::vector<ComponentProfile> profiles;
    profiles.reserve(distinct.size());
    for (size_t d = 0; d < distinct.size(); ++d) {
      const auto [states, transitions] = component_size(components[d]);
      profiles.push_back({first_group[d], uses[d], compile_ms[d], states, transitions});
    }
    out.profiles = std::move(profiles);
  }
  return out;
}

base::Result<ProductBuild> build_product_components(
    std::span<const Expr> exprs, std::optional<std::span<const ComponentProfileLabel>> labels,
    uint64_t visible_group_count, const LexerDfa::GroupRelation& exclusions,
    const LexerDfa::GroupRelation& intersections, bool structural, bool serial_small,
    bool share_components) {
  const ProfileFlags flags = read_profile_flags();
  std::optional<base::Instant> build_start;
  if (flags.timing) build_start = base::Instant::now();
  const auto now_if = [&]() -> std::optional<base::Instant> {
    if (flags.timing) return base::Instant::now();
    return std::nullopt;
  };
  const auto ms_since = [](const std::optional<base::Instant>& t) {
    return t ? t->elapsed_ms() : 0.0;
  };

  // 1. Components.
  const std::optional<base::Instant> compile_start = now_if();
  ProductComponentCache cache = QUORVEL_TRY(compile_product_component_cache(
      exprs, flags.detail, structural && !share_components, serial_small));
  const double component_compile_ms = ms_since(compile_start);
  const uint64_t num_groups = exprs.size();
  const uint64_t unique = num_groups - cache.cache_hits;

  // 2. Component profile lines.
  if (flags.timing) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("product_component_cache")
        .kv("groups", num_groups)
        .kv("unique_components", unique)
        .kv("cache_hits", cache.cache_hits)
        .emit();
  }
  if (flags.detail) {
    if (!cache.profiles) base::fatal("detail profiling records unique component profiles");
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("product_components")
        .kv("groups", num_groups)
        .kv("unique_components", unique)
        .kv("cache_hits", cache.cache_hits)
        .kv_ms("compile_components_ms", ms_since(compile_start))
        .emit();
    const std::vector<ComponentProfile>& profiles = *cache.profiles;
    std::vector<size_t> order(profiles.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::strong_order(profiles[b].compile_ms, profiles[a].compile_ms) < 0;
    });
    const size_t shown = flags.trace ? order.size() : std::min(order.size(), kRankLinesWithoutTrace);
    for (size_t rank = 0; rank < shown; ++rank) {
      const size_t d = order[rank];
      const uint64_t g = profiles[d].first_group_index;
      const ComponentProfileLabel* label =
          (labels && g < labels->size()) ? &(*labels)[g] : nullptr;
      rank_line(rank + 1, d, profiles[d], label, exprs[g]).emit();
    }
    if (shown < order.size()) {
      base::DiagLine(base::DiagTag::kProfile, "tokenizer/component-rank")
          .kv("omitted", uint64_t{order.size() - shown})
          .word("set QUORVEL_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output")
          .emit();
    }
  }

  // 3. Coordinates.
  const bool share = !flags.trace && (share_components || !structural) &&
                     visible_group_count >= 2 && cache.cache_hits > 0;
  std::vector<ProductComponent> coordinates;
  std::vector<std::vector<uint32_t>> coordinate_groups;
  if (num_groups > std::numeric_limits<uint32_t>::max()) base::fatal("too many product DFA groups");
  if (share) {
    for (uint64_t g = 0; g < num_groups; ++g) {
      const uint64_t d = cache.distinct_index[g];
      if (d == coordinates.size()) {
        coordinates.push_back(cache.components[g]);
        coordinate_groups.emplace_back();
      }
      coordinate_groups[d].push_back(static_cast<uint32_t>(g));
    }
  } else {
    coordinates = std::move(cache.components);
    coordinate_groups.resize(num_groups);
    for (uint64_t g = 0; g < num_groups; ++g) coordinate_groups[g] = {static_cast<uint32_t>(g)};
  }

  // 4. Direct mode.
  const bool direct = visible_group_count == 1 && num_groups >= 2 &&
                      (!exclusions.empty() || !intersections.empty());

  // 5.-7. Trap states, byte classes, class rows.
  std::vector<std::optional<uint32_t>> traps;
  traps.reserve(coordinates.size());
  for (const ProductComponent& c : coordinates) traps.push_back(c.trap_state());
  const std::optional<base::Instant> classes_start = now_if();
  const ByteClassPartition classes = product_byte_classes(coordinates);
  const double equivalence_classes_ms = ms_since(classes_start);
  const std::optional<base::Instant> rows_start = now_if();
  const std::vector<ComponentClassRows> rows = component_class_rows(coordinates, classes);
  const double class_transition_ms = ms_since(rows_start);

  ProductPhaseTimes phases;
  phases.groups = num_groups;
  phases.coordinates = coordinates.size();
  phases.classes = classes.num_classes();
  phases.direct_single_visible_group = direct;
  phases.component_compile_ms = component_compile_ms;
  phases.equivalence_classes_ms = equivalence_classes_ms;
  phases.class_transition_ms = class_transition_ms;

  ProductBuild out;
  out.direct_single_visible_group = direct;
  bool built = false;

  // 8. The special paths of one binary intersection.
  if (direct && exclusions.empty() && is_single_binary_intersection(intersections)) {
    const std::optional<base::Instant> dense_start = now_if();
    std::optional<PreparedDenseIntersection> dense = prepare_dense_binary_intersection(
        coordinates, classes.class_members, rows, structural, /*keep_pairs_outside=*/false,
        /*compressed_profile=*/false, flags.timing);
    if (dense) {
      out.dfa = std::move(dense->deferred).materialize_expanded();
      out.state_data = std::move(dense->state_data);
      phases.product_state_expand_ms = ms_since(dense_start);
      built = true;
    } else if (coordinates.size() == 2 && rows.size() == 2 &&
               coordinates[0].is_virtual_repeat() != coordinates[1].is_virtual_repeat()) {
      const uint32_t repeat_index = coordinates[0].is_virtual_repeat() ? 0 : 1;
      if (component_is_finite(coordinates[1 - repeat_index])) {
        const std::optional<base::Instant> sparse_start = now_if();
        out.dfa = sparse_virtual_repeat_finite_intersection(coordinates, rows, classes.class_members,
                                                            repeat_index, flags.timing);
        phases.product_state_expand_ms = ms_since(sparse_start);
        built = true;
      }
    }
  }

  // 9. The general sparse coordinate product.
  if (!built) {
    SparseProductInputs input;
    input.coordinates = coordinates;
    input.coordinate_groups = coordinate_groups;
    input.class_rows = rows;
    input.trap_states = traps;
    input.classes = &classes;
    // The relations name input groups: G is the input group count; the
    // product itself has one group in direct mode.
    input.num_groups = static_cast<uint32_t>(num_groups);
    input.direct_single_visible_group = direct;
    input.exclusions = &exclusions;
    input.intersections = &intersections;
    input.structural = structural;
    input.serial_small = serial_small;
    input.timing = flags.timing;
    input.trace = flags.trace;
    input.labels = labels;
    input.exprs = exprs;
    input.build_start = build_start;
    SparseProductResult product = build_sparse_coordinate_product(input);
    out.dfa = std::move(product.dfa);
    if (product.state_data) {
      out.state_data = std::make_shared<ProductStateData>(std::move(*product.state_data));
    }
    phases.product_state_expand_ms = product.product_state_expand_ms;
    phases.direct_future_ms = product.direct_future_ms;
    phases.byte_expand_ms = product.byte_expand_ms;
  }

  // 10. Phases.
  if (flags.timing) phases_line(phases).emit();
  return out;
}

}  // namespace quorvel::lexer
