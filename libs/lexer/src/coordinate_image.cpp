// Coordinate images of synthesized product states.
//
// Candidate lists stay small (a few iterations or offsets), so they live in
// inline vectors of 8 and each call keeps its own tried list: the calls run
// in parallel over all synthesized states without sharing scratch.
#include "quorvel/lexer/coordinate_image.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
using Candidates = absl::InlinedVector<uint32_t, 8>;

uint32_t direct_of(const CoordinateStateMap& map, uint32_t s) {
  if (s >= map.direct.size()) fatal("coordinate state map index out of range");
  return map.direct[s];
}

// Candidates of gi beyond its direct image (direct_image counts as tried).
Candidates extra_candidates(const CoordinateStateMap& map, uint32_t gi, uint32_t direct_image) {
  Candidates out;
  if (const auto* it = std::get_if<CoordinateStateMap::RepeatIterations>(&map.kind)) {
    if (gi < it->repeat_base || gi >= it->repeat_end) return out;
    if (it->body_states == 0) fatal("repeat iteration map without body states");
    const uint64_t d = gi - it->repeat_base;
    const uint64_t k = d >= it->body_states ? d / it->body_states : 0;
    const uint64_t q = d >= it->body_states ? d % it->body_states : d;
    if (k < it->first_iteration || it->iteration_limit < k ||
        it->iteration_margin >= it->iteration_limit - k ||
        it->iteration_margin >= it->target_iterations) {
      return out;
    }
    if (q >= it->body_map.size()) fatal("coordinate state map index out of range");
    const uint64_t last = it->target_iterations - 1 - it->iteration_margin;
    for (uint64_t j = it->first_iteration; j <= last; ++j) {
      const uint32_t c = static_cast<uint32_t>(it->repeat_base + j * it->target_stride +
                                               it->body_map[q]);  // 32-bit wrapping
      if (c != direct_image) out.push_back(c);
    }
    return out;
  }
  if (const auto* rr = std::get_if<CoordinateStateMap::RepeatRuntime>(&map.kind)) {
    if (rr->source == nullptr || rr->target == nullptr) fatal("repeat runtime map without runtimes");
    const RepeatCoordinate* coord = rr->source->coordinate_of(gi);
    if (coord == nullptr) return out;
    uint32_t m = kNone, M = 0;
    bool any = false;
    for (uint32_t c : coord->counts) {
      if (c == kNone) continue;
      any = true;
      m = std::min(m, c);
      M = std::max(M, c);
    }
    if (!any) return out;
    const uint64_t span = M > m ? M - m : 1;
    if (m > rr->count_ceiling || rr->slack >= rr->count_ceiling - m) return out;
    const LexerDfa& src = *rr->source->dfa;
    const LexerDfa& dst = *rr->target->dfa;
    if (gi >= src.num_states()) fatal("repeat runtime state out of range");
    const LexerDfaState& gs = src.state(gi);
    static const std::vector<uint32_t> kEmpty;
    const std::vector<uint32_t>& body_map = rr->body_map ? *rr->body_map : kEmpty;
    const std::vector<uint32_t>& suffix_map = rr->suffix_map ? *rr->suffix_map : kEmpty;
    for (uint64_t o = 0; o <= rr->offset_limit; ++o) {
      if (o == rr->excluded_offset) continue;
      if (o + span + rr->slack > rr->offset_limit) continue;
      std::optional<uint32_t> c =
          shift_repeat_coordinate(*coord, m, static_cast<uint32_t>(o), body_map, suffix_map,
                                  *rr->target, rr->count_ceiling);
      if (!c || *c == direct_image) continue;
      if (std::find(out.begin(), out.end(), *c) != out.end()) continue;
      if (*c >= dst.num_states()) fatal("repeat runtime state out of range");
      const LexerDfaState& cs = dst.state(*c);
      if (cs.finalizers == gs.finalizers &&
          cs.possible_future_group_ids == gs.possible_future_group_ids) {
        out.push_back(*c);
      }
    }
    return out;
  }
  if (const auto* alt = std::get_if<CoordinateStateMap::Alternatives>(&map.kind)) {
    if (gi >= alt->alternatives.size()) fatal("coordinate state map index out of range");
    if (alt->alternatives[gi]) out.assign(alt->alternatives[gi]->begin(), alt->alternatives[gi]->end());
  }
  return out;
}

}  // namespace

uint32_t pair_image(const PairImageContext& ctx, uint32_t g0, uint32_t g1) {
  const uint32_t g[2] = {g0, g1};
  auto dead = [&](int i) -> std::optional<uint32_t> {
    return static_cast<size_t>(i) < ctx.dead_states.size() ? ctx.dead_states[i] : std::nullopt;
  };
  auto value = [&](int i, uint32_t s) -> uint64_t {
    if (s == kNone) return 0;
    if (auto d = dead(i); d && *d == s) return 0;
    return uint64_t{s} + 1;
  };
  auto cell = [&](uint32_t a, uint32_t b) -> uint32_t {
    const uint64_t index = value(0, a) * ctx.width + value(1, b);
    if (index >= ctx.pair_table.size()) fatal("pair image cell out of range");
    return ctx.pair_table[index];
  };
  auto map_of = [&](int i) -> const CoordinateStateMap& {
    if (static_cast<size_t>(i) >= ctx.maps.size()) fatal("coordinate state map index out of range");
    return ctx.maps[i];
  };
  // 1. Direct images.
  uint32_t d[2] = {kNone, kNone};
  for (int i = 0; i < 2; ++i) {
    if (g[i] != kNone) d[i] = direct_of(map_of(i), g[i]);
  }
  if (uint32_t hit = cell(d[0], d[1]); hit != kNone) return hit;
  // 2. One coordinate's candidates at a time.
  Candidates extra[2];
  bool have_extra[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (g[i] == kNone || map_of(i).is_direct()) continue;
    extra[i] = extra_candidates(map_of(i), g[i], d[i]);
    have_extra[i] = true;
    for (uint32_t c : extra[i]) {
      const uint32_t hit = i == 0 ? cell(c, d[1]) : cell(d[0], c);
      if (hit != kNone) return hit;
    }
  }
  // 3. Joint step.
  if (g[0] == kNone || g[1] == kNone) return kNone;
  for (const CoordinateStateMap& m : ctx.maps) {
    if (m.is_direct()) return kNone;
  }
  if (ctx.maps.size() < 2 || ctx.dead_states.size() < 2) fatal("pair image needs two coordinates");
  Candidates lists[2];
  for (int i = 0; i < 2; ++i) {
    if (!have_extra[i]) extra[i] = extra_candidates(map_of(i), g[i], d[i]);
    if (!std::holds_alternative<CoordinateStateMap::Alternatives>(map_of(i).kind)) {
      lists[i].push_back(d[i]);
    }
    lists[i].insert(lists[i].end(), extra[i].begin(), extra[i].end());
  }
  for (uint32_t a : lists[0]) {
    for (uint32_t b : lists[1]) {
      if (uint32_t hit = cell(a, b); hit != kNone) return hit;
    }
  }
  return kNone;
}

uint32_t product_tuple_image(const TupleImageContext& ctx, const ProductTuple& tuple) {
  if (ctx.full_index == nullptr) fatal("tuple image needs the full product index");
  ProductTuple image;
  for (const CoordinateState& p : tuple) {
    if (p.coordinate >= ctx.maps.size()) fatal("coordinate state map index out of range");
    const uint32_t s = direct_of(ctx.maps[p.coordinate], p.state);
    if (p.coordinate < ctx.dead_states.size() && ctx.dead_states[p.coordinate] == s) continue;
    image.push(p.coordinate, s);
  }
  return ctx.full_index->lookup(image).value_or(kNone);
}

}  // namespace quorvel::lexer
