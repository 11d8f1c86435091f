// Product state acceptance and the backward future search.
//
// The future search threads its predecessor lists through two flat arrays
// (a head per state, a next link per edge) instead of a vector per state:
// products have millions of states and a few edges each, and one allocation
// per state would dominate the pass.
#include "quorvel/lexer/product_acceptance.hpp"

#include <limits>
#include <thread>

#include <oneapi/tbb/task_arena.h>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

using base::fatal;

namespace {

constexpr uint32_t kNil = std::numeric_limits<uint32_t>::max();

// Gives other work a chance to run when called on a pool worker; elsewhere
// (the caller's own thread) it does nothing.
void pool_yield() {
  if (tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized) {
    std::this_thread::yield();
  }
}

}  // namespace

bool product_groups_accept(std::span<const uint8_t> group_accepts,
                           const LexerDfa::GroupRelation& exclusions,
                           const LexerDfa::GroupRelation& intersections) {
  if (group_accepts.empty() || group_accepts[0] == 0) return false;
  auto accepts = [&](uint32_t g) { return g < group_accepts.size() && group_accepts[g] != 0; };
  if (auto it = exclusions.find(0); it != exclusions.end()) {
    for (uint32_t g : it->second) {
      if (accepts(g)) return false;
    }
  }
  if (auto it = intersections.find(0); it != intersections.end()) {
    for (uint32_t g : it->second) {
      if (!accepts(g)) return false;
    }
  }
  return true;
}

BitSet direct_product_acceptance(std::span<const ProductComponent> coordinates,
                                 std::span<const std::vector<uint32_t>> coordinate_groups,
                                 uint32_t num_groups, const ProductTuple& tuple,
                                 const LexerDfa::GroupRelation& exclusions,
                                 const LexerDfa::GroupRelation& intersections) {
  // Small products have few groups; keep the flags on the stack then.
  absl::InlinedVector<uint8_t, 32> accepts(num_groups, 0);
  for (const CoordinateState& p : tuple) {
    if (p.coordinate >= coordinates.size() || p.coordinate >= coordinate_groups.size()) {
      fatal("product coordinate out of range");
    }
    if (!coordinates[p.coordinate].state_flags(p.state).accepting) continue;
    for (uint32_t g : coordinate_groups[p.coordinate]) {
      if (g < num_groups) accepts[g] = 1;
    }
  }
  BitSet out(1);
  if (product_groups_accept(accepts, exclusions, intersections)) out.insert(0);
  return out;
}

std::vector<uint8_t> future_flags_from_rows(std::span<const uint8_t> accepting,
                                            std::span<const uint32_t> offsets,
                                            std::span<const uint32_t> targets,
                                            uint64_t yield_interval) {
  const size_t n = accepting.size();
  if (offsets.size() < n + 1) fatal("product row offsets out of order");
  std::vector<uint32_t> head(n, kNil);
  std::vector<uint32_t> next;   // per recorded edge
  std::vector<uint32_t> from;   // per recorded edge: the predecessor
  next.reserve(targets.size());
  from.reserve(targets.size());
  // Stamp of the last row that linked each target, so a repeated target in
  // one row links once.
  std::vector<uint32_t> stamp(n, kNil);
  for (size_t j = 0; j < n; ++j) {
    if (yield_interval != 0 && j % yield_interval == 0) pool_yield();
    const uint32_t begin = offsets[j];
    const uint32_t end = offsets[j + 1];
    if (begin > end || end > targets.size()) fatal("product row offsets out of order");
    for (uint32_t e = begin; e < end; ++e) {
      const uint32_t t = targets[e];
      if (t >= n) fatal("product row target out of range");
      if (stamp[t] == static_cast<uint32_t>(j)) continue;
      stamp[t] = static_cast<uint32_t>(j);
      from.push_back(static_cast<uint32_t>(j));
      next.push_back(head[t]);
      head[t] = static_cast<uint32_t>(from.size() - 1);
    }
  }
  std::vector<uint8_t> future(n, 0);
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> queue;
  for (size_t s = 0; s < n; ++s) {
    if (accepting[s] != 0) {
      visited[s] = 1;
      queue.push_back(static_cast<uint32_t>(s));
    }
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    if (yield_interval != 0 && i % yield_interval == 0) pool_yield();
    for (uint32_t e = head[queue[i]]; e != kNil; e = next[e]) {
      const uint32_t p = from[e];
      future[p] = 1;
      if (!visited[p]) {
        visited[p] = 1;
        queue.push_back(p);
      }
    }
  }
  return future;
}

}  // namespace quorvel::lexer
