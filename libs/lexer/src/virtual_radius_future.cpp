// Virtual radius future tables: the future table, the radius probes and the
// coordinate slice walk of a residual runtime (see virtual_radius_future.hpp).
//
// The exploration is a 0-1 shortest-path search over (automaton state,
// coordinate) pairs: entering a boundary state costs 1, any other step 0.
// A backward 0-1 BFS first gives every automaton state its distance to a
// boundary, so a step whose cheapest completion already exceeds the cap is
// never taken; a step that kills the coordinate records its measure, and
// the radius is one less than the smallest such measure. Work is per
// representative byte (one per pair of automaton class and oracle class),
// not per byte.
#include "quorvel/lexer/virtual_radius_future.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

using Coordinate = BoundedCodeOracleCoordinate;
using FutureTable = std::shared_ptr<const std::vector<BitSet>>;

uint32_t saturating_add32(uint32_t a, uint32_t b) {
  uint32_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kU32Max : sum;
}

// The class automaton as the caller passed it. Borrowed for one call.
struct AutomatonView {
  uint64_t class_count;
  std::span<const uint8_t> byte_to_class;
  std::span<const uint32_t> transitions;
  std::span<const uint8_t> boundary;  // empty for the slice walk
  std::span<const uint8_t> admitted;
  uint64_t state_count;

  // Target of `state` on the class of `byte`; >= state_count means none.
  uint32_t target(uint64_t state, uint8_t byte) const {
    return transitions[state * class_count + byte_to_class[byte]];
  }
};

// The checks every operation starts with; with_boundary adds the boundary
// list (same length as the admitted list).
bool view_is_valid(const AutomatonView& view, uint32_t automaton_state, bool with_boundary) {
  if (view.class_count < 1 || view.class_count > 256) return false;
  if (view.state_count == 0 || view.admitted.size() != view.state_count) return false;
  if (with_boundary && view.boundary.size() != view.state_count) return false;
  if (automaton_state >= view.state_count) return false;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(view.state_count, view.class_count, &cells) ||
      view.transitions.size() != cells)
    return false;
  if (view.byte_to_class.size() != 256) return false;
  return std::all_of(view.byte_to_class.begin(), view.byte_to_class.end(),
                     [&](uint8_t c) { return c < view.class_count; });
}

// The first byte of every distinct (automaton class, oracle class) pair, in
// increasing byte order: bytes of one pair step both sides alike.
std::vector<uint8_t> representative_bytes(const AutomatonView& view,
                                          const std::array<uint8_t, 256>& oracle_byte_to_class) {
  return class_pair_representatives(std::span<const uint8_t, 256>(view.byte_to_class.data(), 256),
                                    oracle_byte_to_class);
}

std::optional<std::span<const BitSet>> table_span(const FutureTable& table) {
  if (!table) return std::nullopt;
  return std::span<const BitSet>(*table);
}

// The envelope in its debug form: the variant name, then its fields in
// braces ("Body { completed: 2, body_state: 0 }", "Done").
std::string envelope_debug(const BoundedCodeEnvelope& e) {
  if (const auto* p = e.as<BoundedCodeEnvelope::Prefix>())
    return "Prefix { next: " + std::to_string(p->next) + " }";
  if (const auto* b = e.as<BoundedCodeEnvelope::Body>())
    return "Body { completed: " + std::to_string(b->completed) +
           ", body_state: " + std::to_string(b->body_state) + " }";
  if (const auto* s = e.as<BoundedCodeEnvelope::Suffix>())
    return "Suffix { next: " + std::to_string(s->next) + " }";
  return "Done";
}

bool at_copy_boundary(const Coordinate& c) {
  const auto* body = c.envelope.as<BoundedCodeEnvelope::Body>();
  return body != nullptr && body->body_state == 0;
}

// The body-exact flag of a query: cached per key, computed on a miss.
bool body_exact_cached(ResidualRuntimeStore& store, uint64_t key, uint32_t automaton_state,
                       const AutomatonView& view) {
  if (const auto it = store.slice_atom_body_exact_cache.find(key);
      it != store.slice_atom_body_exact_cache.end())
    return it->second;
  const bool exact = store.liveness_oracle->body_exact(automaton_state, view.class_count,
                                                       view.byte_to_class, view.transitions,
                                                       view.boundary, view.admitted);
  store.slice_atom_body_exact_cache.insert_or_assign(key, exact);
  return exact;
}

std::pair<bool, uint32_t> slice_probe(ResidualRuntimeStore& store, const Coordinate& c,
                                      bool enabled, uint64_t key, uint32_t automaton_state,
                                      const AutomatonView& view, uint32_t cap) {
  // Hold the table by value: the probe must not see it replaced mid-call.
  const FutureTable table = store.body_boundary_future_by_completed;
  return store.liveness_oracle->slice_radius_probe(
      c, enabled, key, store.slice_atom_pattern_targets_cache, table_span(table), automaton_state,
      view.class_count, view.byte_to_class, view.transitions, view.boundary, view.admitted, cap);
}

// Builds the future table when the oracle can (at most max + 1 = 4097
// rows); stores it when built. Returns whether it was built and the time.
struct TableBuild {
  bool built = false;
  double ms = 0;
};
TableBuild build_future_table(ResidualRuntimeStore& store, bool profile) {
  const base::Instant start = base::Instant::now();
  std::optional<std::vector<BitSet>> table = store.liveness_oracle->finish_table();
  TableBuild out;
  out.ms = profile ? start.elapsed_ms() : 0;
  if (table) {
    store.body_boundary_future_by_completed =
        std::make_shared<const std::vector<BitSet>>(std::move(*table));
    out.built = true;
  }
  return out;
}

// Liveness of a coordinate reached by the walks: accepted coordinates need
// none; others are looked up in the call's cache or asked of the oracle.
// kOracleFutureUnknown when the oracle cannot tell.
uint8_t step_liveness(ResidualRuntimeStore& store, const Coordinate& c,
                      base::FxHashMap<Coordinate, uint8_t>& cache) {
  if (bounded_code_coordinate_accepts(*store.liveness_oracle->pattern, c.envelope.tag(),
                                      c.pattern_state))
    return kOracleFutureLive;
  if (const auto it = cache.find(c); it != cache.end()) return it->second;
  const FutureTable table = store.body_boundary_future_by_completed;
  const uint8_t status = store.liveness_oracle->future_status(c, table_span(table));
  if (status != kOracleFutureUnknown) cache.emplace(c, status);
  return status;
}

// Probe d: the bounded exploration. None when it exceeds its step limit or
// meets a coordinate whose liveness is unknown.
std::optional<uint32_t> explore_radius(ResidualRuntimeStore& store, const Coordinate& start,
                                       uint32_t automaton_state, const AutomatonView& view,
                                       uint32_t cap, uint64_t exploration_limit) {
  const std::vector<uint8_t> bytes = representative_bytes(view, *store.oracle_byte_to_class);
  const uint64_t n = view.state_count;

  // Predecessors: (u, boundary[v]) once per distinct target v of u.
  std::vector<std::vector<std::pair<uint32_t, uint8_t>>> preds(n);
  std::vector<uint64_t> recorded_for(n, std::numeric_limits<uint64_t>::max());
  for (uint64_t u = 0; u < n; ++u) {
    for (uint64_t c = 0; c < view.class_count; ++c) {
      const uint32_t v = view.transitions[u * view.class_count + c];
      if (v >= n || recorded_for[v] == u) continue;
      recorded_for[v] = u;
      preds[v].emplace_back(static_cast<uint32_t>(u), view.boundary[v]);
    }
  }
  // Distance to a boundary state by a backward 0-1 BFS.
  std::vector<uint32_t> dist(n, kU32Max);
  std::deque<uint32_t> back;
  for (uint64_t v = 0; v < n; ++v) {
    if (view.boundary[v] != 0) {
      dist[v] = 0;
      back.push_back(static_cast<uint32_t>(v));
    }
  }
  while (!back.empty()) {
    const uint32_t v = back.front();
    back.pop_front();
    for (const auto& [u, w] : preds[v]) {
      const uint32_t nd = saturating_add32(dist[v], w != 0 ? 1 : 0);
      if (nd >= dist[u]) continue;
      dist[u] = nd;
      if (w == 0) {
        back.push_front(u);
      } else {
        back.push_back(u);
      }
    }
  }

  struct Item {
    uint32_t state;
    Coordinate coordinate;
    uint32_t cost;
  };
  uint32_t best = saturating_add32(cap, 1);
  base::FxHashMap<std::pair<uint32_t, Coordinate>, uint32_t> best_cost;
  base::FxHashMap<Coordinate, uint8_t> liveness;
  std::deque<Item> queue;
  best_cost.emplace(std::make_pair(automaton_state, start), 0u);
  queue.push_back(Item{automaton_state, start, 0});
  uint64_t steps = 0;
  while (!queue.empty()) {
    const Item item = queue.front();
    queue.pop_front();
    const auto recorded = best_cost.find(std::make_pair(item.state, item.coordinate));
    if (recorded == best_cost.end() || recorded->second != item.cost || item.cost > cap ||
        item.cost >= best)
      continue;
    for (uint8_t b : bytes) {
      const uint32_t v = view.target(item.state, b);
      if (v >= n || view.admitted[v] == 0) continue;
      const uint32_t k2 = saturating_add32(item.cost, view.boundary[v] != 0 ? 1 : 0);
      if (dist[v] == kU32Max) continue;
      const uint32_t y = saturating_add32(dist[v], k2);
      if (y > cap) continue;
      if (++steps > exploration_limit) return std::nullopt;
      const std::optional<Coordinate> next = store.liveness_oracle->step(item.coordinate, b);
      if (!next) {
        best = std::min(best, y);
        continue;
      }
      const uint8_t live = step_liveness(store, *next, liveness);
      if (live == kOracleFutureUnknown) return std::nullopt;
      if (live == kOracleFutureDead) {
        best = std::min(best, y);
        continue;
      }
      if (k2 >= best || k2 > cap) continue;
      const auto key = std::make_pair(v, *next);
      const auto seen = best_cost.find(key);
      if (seen != best_cost.end() && seen->second <= k2) continue;
      best_cost.insert_or_assign(key, k2);
      if (view.boundary[v] == 0) {
        queue.push_front(Item{v, *next, k2});
      } else {
        queue.push_back(Item{v, *next, k2});
      }
    }
  }
  return std::min(best == 0 ? 0u : best - 1, cap);
}

}  // namespace

FutureTableStats future_table_stats(const std::shared_ptr<const std::vector<BitSet>>& table) {
  FutureTableStats stats;
  if (!table) return stats;
  stats.rows = table->size();
  for (const BitSet& row : *table) {
    stats.words += row.words().size();
    for (uint64_t w : row.words()) stats.set_bits += static_cast<uint64_t>(std::popcount(w));
  }
  return stats;
}

uint64_t virtual_radius_query_key(uint32_t automaton_state, uint64_t class_count,
                                  std::span<const uint8_t> byte_to_class,
                                  std::span<const uint32_t> transitions,
                                  std::span<const uint8_t> boundary,
                                  std::span<const uint8_t> admitted) {
  base::FxHasher h;
  h.add(automaton_state);
  h.add(class_count);
  h.write_length_prefixed(byte_to_class);
  // The transition list as its little-endian bytes, so the key does not
  // depend on the host's byte order.
  h.add(transitions.size());
  std::array<uint8_t, 4 * 64> chunk;
  for (size_t i = 0; i < transitions.size(); i += 64) {
    const size_t count = std::min<size_t>(64, transitions.size() - i);
    for (size_t j = 0; j < count; ++j) {
      const uint32_t t = transitions[i + j];
      chunk[4 * j] = static_cast<uint8_t>(t);
      chunk[4 * j + 1] = static_cast<uint8_t>(t >> 8);
      chunk[4 * j + 2] = static_cast<uint8_t>(t >> 16);
      chunk[4 * j + 3] = static_cast<uint8_t>(t >> 24);
    }
    h.write_bytes(std::span<const uint8_t>(chunk.data(), 4 * count));
  }
  h.write_length_prefixed(boundary);
  h.write_length_prefixed(admitted);
  return h.finish();
}

void VirtualResidualRuntime::prepare_virtual_radius_future_table(
    uint32_t automaton_state, uint64_t class_count, std::span<const uint8_t> byte_to_class,
    std::span<const uint32_t> transitions, std::span<const uint8_t> boundary,
    std::span<const uint8_t> admitted, uint64_t state_count, uint32_t cap) const {
  const AutomatonView view{class_count, byte_to_class, transitions, boundary, admitted,
                           state_count};
  if (cap == 0 || !view_is_valid(view, automaton_state, true) || boundary[automaton_state] != 0)
    return;
  ResidualStoreGuard store = lock_store_checked();
  if (!store->liveness_oracle) return;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;

  if (!store->body_boundary_future_by_completed) {
    const bool profile = base::switches::read_now::profile_dynamic_proof_phases();
    const TableBuild build = build_future_table(*store, profile);
    if (profile) {
      const FutureTableStats stats = future_table_stats(store->body_boundary_future_by_completed);
      base::DiagLine(base::DiagTag::kProfile, "virtual_radius_future_table_prep")
          .kv("terminal", terminal)
          .kv("pattern_states", oracle.pattern_state_count())
          .kv("max", oracle.max)
          .kv("built", build.built)
          .kv("rows", stats.rows)
          .kv("words", stats.words)
          .kv("raw_word_bytes", stats.words * 8)
          .kv("set_bits", stats.set_bits)
          .kv_ms("ms", build.ms)
          .emit();
    }
  }

  const uint64_t key = virtual_radius_query_key(automaton_state, class_count, byte_to_class,
                                                transitions, boundary, admitted);
  if (!body_exact_cached(*store, key, automaton_state, view)) return;

  // Prime the slice cache from the code's first copy boundary, and from the
  // boundary one automaton step later.
  Coordinate c = Coordinate::start();
  for (uint8_t b : *oracle.prefix) {
    const std::optional<Coordinate> next = oracle.step(c, b);
    if (!next) return;
    c = *next;
  }
  if (!at_copy_boundary(c)) return;
  (void)slice_probe(*store, c, true, key, automaton_state, view, cap);
  for (unsigned b = 0; b < 256; ++b) {
    const uint32_t v = view.target(automaton_state, static_cast<uint8_t>(b));
    if (v >= state_count || boundary[v] == 0) continue;
    const std::optional<Coordinate> next = oracle.step(c, static_cast<uint8_t>(b));
    if (next && at_copy_boundary(*next)) {
      (void)slice_probe(*store, *next, true, key, automaton_state, view, cap);
      break;
    }
  }
}

std::optional<uint32_t> VirtualResidualRuntime::virtual_radius(
    uint32_t tokenizer_state, uint32_t automaton_state, uint64_t class_count,
    std::span<const uint8_t> byte_to_class, std::span<const uint32_t> transitions,
    std::span<const uint8_t> boundary, std::span<const uint8_t> admitted, uint64_t state_count,
    uint32_t cap, uint64_t exploration_limit) const {
  const AutomatonView view{class_count, byte_to_class, transitions, boundary, admitted,
                           state_count};
  if (cap == 0 || !view_is_valid(view, automaton_state, true) || boundary[automaton_state] != 0)
    return std::nullopt;
  if (state_owners == nullptr || state_owners->owner_of(tokenizer_state) != runtime_index)
    return std::nullopt;
  ResidualStoreGuard store = lock_store_checked();
  const std::optional<Coordinate> coordinate = coordinate_of_locked(*store, tokenizer_state);
  if (!coordinate || !store->liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;

  const bool profile = base::switches::read_now::profile_dynamic_proof_phases();
  const auto line = [&](std::string_view key, uint32_t radius) {
    if (!profile) return;
    base::DiagLine(base::DiagTag::kProfile, "virtual_radius_fast")
        .kv("state", tokenizer_state)
        .kv("terminal", terminal)
        .kv(key, radius)
        .emit();
  };

  const uint64_t key = virtual_radius_query_key(automaton_state, class_count, byte_to_class,
                                                transitions, boundary, admitted);
  const bool body_exact = body_exact_cached(*store, key, automaton_state, view);
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "virtual_radius_fast")
        .kv("state", tokenizer_state)
        .kv("terminal", terminal)
        .kv("envelope", envelope_debug(coordinate->envelope))
        .kv("atom_body", body_exact)
        .kv("max_repeat", cap)
        .emit();
  }

  // a. The slice probe with the table as it is; a zero radius (or a cap too
  //    small to tell more) is final.
  const auto [a_applies, a_radius] =
      slice_probe(*store, *coordinate, body_exact, key, automaton_state, view, cap);
  if (a_applies && (a_radius == 0 || cap < 2)) {
    line("zero_probe_radius", a_radius);
    return a_radius;
  }
  // b. A pattern state that every further copy maps to itself.
  const auto [b_applies, b_radius] = oracle.fixed_point_radius_probe(
      *coordinate, body_exact, a_applies && a_radius == 1, cap);
  if (b_applies) {
    line("fast_radius", b_radius);
    return b_radius;
  }
  // c. The slice probe again, after building the future table when it can
  //    help.
  if (at_copy_boundary(*coordinate) && body_exact && !store->body_boundary_future_by_completed) {
    const TableBuild build = build_future_table(*store, profile);
    if (profile) {
      base::DiagLine(base::DiagTag::kProfile, "virtual_radius_future_table")
          .kv("state", tokenizer_state)
          .kv("terminal", terminal)
          .kv("pattern_states", oracle.pattern_state_count())
          .kv("max", oracle.max)
          .kv("built", build.built)
          .kv_ms("ms", build.ms)
          .emit();
    }
  }
  const auto [c_applies, c_radius] =
      slice_probe(*store, *coordinate, body_exact, key, automaton_state, view, cap);
  if (c_applies) {
    line("uniform_slice_radius", c_radius);
    return c_radius;
  }
  // d. The exploration.
  if (!store->oracle_byte_to_class) return std::nullopt;
  return explore_radius(*store, *coordinate, automaton_state, view, cap, exploration_limit);
}

uint8_t VirtualResidualRuntime::coordinate_slice_walk(
    const BoundedCodeOracleCoordinate& coordinate, uint32_t coordinate_runtime_index,
    uint32_t automaton_state, uint64_t class_count, std::span<const uint8_t> byte_to_class,
    std::span<const uint32_t> transitions, std::span<const uint8_t> admitted,
    uint64_t state_count, bool force, uint64_t step_limit) const {
  constexpr uint8_t kProven = 1;
  constexpr uint8_t kRefuted = 0;
  constexpr uint8_t kUnknown = 2;
  const AutomatonView view{class_count, byte_to_class, transitions, {}, admitted, state_count};
  if (coordinate_runtime_index != runtime_index || !view_is_valid(view, automaton_state, false))
    return kUnknown;
  ResidualStoreGuard store = lock_store();
  if (store.was_poisoned()) return kUnknown;
  // A finite code language is never carried by a whole family of tokens.
  if (!force && store->oracle_language_finite == 1) return kRefuted;
  if (!store->oracle_byte_to_class || !store->liveness_oracle) return kUnknown;
  BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;

  const std::vector<uint8_t> bytes = representative_bytes(view, *store->oracle_byte_to_class);
  using Pair = std::pair<uint32_t, Coordinate>;
  base::FxHashSet<Pair> visited;
  base::FxHashMap<Coordinate, uint8_t> liveness;
  std::deque<Pair> queue{Pair{automaton_state, coordinate}};
  uint64_t steps = 0;
  while (!queue.empty()) {
    const Pair current = queue.front();
    queue.pop_front();
    if (!visited.insert(current).second) continue;
    for (uint8_t b : bytes) {
      const uint32_t v = view.target(current.first, b);
      if (v >= state_count || admitted[v] == 0) continue;
      if (++steps > step_limit) return kUnknown;
      const std::optional<Coordinate> next = oracle.step(current.second, b);
      if (!next) return kRefuted;
      const uint8_t live = step_liveness(*store, *next, liveness);
      if (live == kOracleFutureUnknown) return kUnknown;
      if (live == kOracleFutureDead) return kRefuted;
      Pair pair{v, *next};
      if (!visited.contains(pair)) queue.push_back(std::move(pair));
    }
  }
  return kProven;
}

}  // namespace quorvel::lexer
