// Coordinate queries of the bounded-code intersection oracle: stepping,
// futures, finish tables, headrooms and the lock-step checks of the body
// against a mask automaton.

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <tuple>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_mask_sources.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kNoTarget = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFinishTableMaxCopies = 4096;

bool accepting(const LexerDfa& dfa, uint32_t s) { return !dfa.state(s).finalizers.is_empty(); }

// Number of power entries that cover every count up to `max`.
uint64_t power_bits(uint64_t max) {
  return max == kU64Max ? 65 : static_cast<uint64_t>(std::bit_width(max + 1));
}

// The pattern state after reading `bytes` from `state`, or none.
std::optional<uint32_t> walk(const LexerDfa& dfa, uint32_t state,
                             std::span<const uint8_t> bytes) {
  std::optional<uint32_t> s = state;
  for (uint8_t b : bytes) {
    s = dfa.transition(*s, b);
    if (!s) return std::nullopt;
  }
  return s;
}

// The rest of a literal from index `next` (empty when next is past it).
std::span<const uint8_t> literal_rest(const std::vector<uint8_t>& literal, uint64_t next) {
  if (next >= literal.size()) return {};
  return std::span<const uint8_t>(literal).subspan(next);
}

// Accepting test of a literal walk's end state; an end state outside the
// pattern is a broken invariant.
bool end_accepts(const LexerDfa& pattern, uint32_t s) {
  if (s >= pattern.num_states()) base::fatal("bounded-code pattern state out of range");
  return accepting(pattern, s);
}

// Whether row p of `r` is exactly {p}: non-empty, every stored target p. A
// malformed sparse row does not qualify.
bool row_is_fixed_point(const BoolRelation& r, uint64_t p) {
  if (r.sparse) {
    const SparseBoolRelation& s = *r.sparse;
    const std::vector<uint32_t>& offsets = *s.row_offsets;
    if (p + 1 >= offsets.size()) return false;
    const uint32_t start = offsets[p];
    const uint32_t end = offsets[p + 1];
    if (end < start || end > s.targets->size() || end == start) return false;
    for (uint32_t k = start; k < end; ++k) {
      if ((*s.targets)[k] != p) return false;
    }
    return true;
  }
  if (p >= r.rows.size()) return false;
  return r.rows[p].count_ones() == 1 && r.rows[p].contains(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Stepping.

namespace {

// The envelope part of a step, shared by step and step_with_tables.
// `body_step(h)` gives the body target of h on the byte (none: dead);
// `copy_cap` bounds the completed copies.
template <typename BodyStep>
std::optional<BoundedCodeEnvelope> step_envelope(const BoundedCodeIntersectionOracle& o,
                                                 const BoundedCodeEnvelope& env, uint8_t byte,
                                                 uint64_t copy_cap, BodyStep&& body_step) {
  const std::vector<uint8_t>& prefix = *o.prefix;
  const std::vector<uint8_t>& suffix = *o.suffix;
  switch (env.tag()) {
    case BoundedCodeEnvelope::kPrefixTag: {
      const uint64_t next = env.as<BoundedCodeEnvelope::Prefix>()->next;
      if (next >= prefix.size() || prefix[next] != byte) return std::nullopt;
      if (next + 1 == prefix.size()) return BoundedCodeEnvelope::body(0, 0);
      return BoundedCodeEnvelope::prefix(next + 1);
    }
    case BoundedCodeEnvelope::kBodyTag: {
      const auto [completed, h] = *env.as<BoundedCodeEnvelope::Body>();
      if (h == 0 && completed >= o.min) {
        if (suffix.empty()) base::fatal("bounded-code suffix must not be empty");
        if (byte == suffix[0]) {
          return suffix.size() == 1 ? BoundedCodeEnvelope::done() : BoundedCodeEnvelope::suffix(1);
        }
      }
      if (completed >= copy_cap) return std::nullopt;
      const std::optional<uint32_t> t = body_step(h);
      if (!t) return std::nullopt;
      if (*t >= o.body->num_states()) base::fatal("bounded-code body state out of range");
      if (accepting(*o.body, *t)) return BoundedCodeEnvelope::body(completed + 1, 0);
      if (*t < o.body_productive.size() && o.body_productive[*t]) {
        return BoundedCodeEnvelope::body(completed, *t);
      }
      return std::nullopt;
    }
    case BoundedCodeEnvelope::kSuffixTag: {
      const uint64_t next = env.as<BoundedCodeEnvelope::Suffix>()->next;
      if (next >= suffix.size() || suffix[next] != byte) return std::nullopt;
      if (next + 1 == suffix.size()) return BoundedCodeEnvelope::done();
      return BoundedCodeEnvelope::suffix(next + 1);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step(
    const BoundedCodeOracleCoordinate& c, uint8_t byte) const {
  const std::optional<uint32_t> p = pattern->transition(c.pattern_state, byte);
  if (!p) return std::nullopt;
  std::optional<BoundedCodeEnvelope> env =
      step_envelope(*this, c.envelope, byte, max,
                    [&](uint32_t h) { return body->transition(h, byte); });
  if (!env) return std::nullopt;
  return BoundedCodeOracleCoordinate{*p, std::move(*env)};
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_with_tables(
    const BoundedCodeOracleCoordinate& c, uint8_t byte, uint32_t byte_class, uint64_t copy_cap,
    const FiniteMaskClassTransitions& tables) const {
  const uint64_t k = tables.class_count;
  const uint64_t pattern_index = uint64_t{byte_class} + uint64_t{c.pattern_state} * k;
  if (pattern_index >= tables.pattern.size()) {
    base::fatal("bounded-code pattern class table index out of range");
  }
  const uint32_t p = tables.pattern[pattern_index];
  if (p == kNoTarget) return std::nullopt;
  std::optional<BoundedCodeEnvelope> env =
      step_envelope(*this, c.envelope, byte, copy_cap, [&](uint32_t h) -> std::optional<uint32_t> {
        if (!tables.body) return body->transition(h, byte);
        const uint64_t index = uint64_t{byte_class} + k * h;
        if (index >= tables.body->size()) {
          base::fatal("bounded-code body class table index out of range");
        }
        const uint32_t t = (*tables.body)[index];
        if (t == kNoTarget) return std::nullopt;
        return t;
      });
  if (!env) return std::nullopt;
  return BoundedCodeOracleCoordinate{p, std::move(*env)};
}

// ---------------------------------------------------------------------------
// Futures.

bool BoundedCodeIntersectionOracle::can_finish(const BitSet& states, uint64_t completed) const {
  if (max < completed) return false;
  const uint64_t lo = completed >= min ? 0 : min - completed;
  if (max - completed < lo) return false;
  BitSet s = states;
  for (uint64_t rest = lo, i = 0; rest != 0; rest >>= 1, ++i) {
    if ((rest & 1) == 0) continue;
    if (i >= exact_powers.size()) base::fatal("bounded-code exact power is missing");
    s = exact_powers[i].image(s);
    if (s.is_empty()) return false;
  }
  if (s.is_empty()) return false;
  const BitSet reach = reach_within(s, max - completed - lo);
  return !reach.is_disjoint(suffix_accepting);
}

BitSet BoundedCodeIntersectionOracle::reach_within(const BitSet& states, uint64_t count) const {
  if (count == kU64Max) base::fatal("bounded-code reach count overflows");
  BitSet result(pattern_state_count());
  BitSet q = states;
  uint64_t n = count + 1;
  for (uint64_t i = 0; n != 0; n >>= 1, ++i) {
    if ((n & 1) == 0) continue;
    if (i >= exact_powers.size() || i >= prefix_sums.size()) {
      base::fatal("bounded-code power entry is missing");
    }
    result.union_with(prefix_sums[i].image(q));
    q = exact_powers[i].image(q);
  }
  return result;
}

bool BoundedCodeIntersectionOracle::has_future(const BoundedCodeOracleCoordinate& c) {
  const uint32_t p = c.pattern_state;
  const uint64_t w = pattern_state_count();
  switch (c.envelope.tag()) {
    case BoundedCodeEnvelope::kPrefixTag: {
      const auto rest = literal_rest(*prefix, c.envelope.as<BoundedCodeEnvelope::Prefix>()->next);
      if (p >= w) return false;
      const std::optional<uint32_t> q = walk(*pattern, p, rest);
      if (!q || *q >= w) return false;
      return can_finish(BitSet::from_indices(w, {*q}), 0);
    }
    case BoundedCodeEnvelope::kBodyTag: {
      const auto [completed, h] = *c.envelope.as<BoundedCodeEnvelope::Body>();
      if (h == 0) return can_finish(BitSet::from_indices(w, {p}), completed);
      if (completed >= max) return false;
      const BitSet row = completion_row(h, p);
      if (row.is_empty()) return false;
      return can_finish(row, completed + 1);
    }
    case BoundedCodeEnvelope::kSuffixTag: {
      const auto rest = literal_rest(*suffix, c.envelope.as<BoundedCodeEnvelope::Suffix>()->next);
      const std::optional<uint32_t> q = rest.empty() ? std::optional<uint32_t>(p)
                                                     : walk(*pattern, p, rest);
      if (!q) return false;
      return end_accepts(*pattern, *q);
    }
    default:
      return false;
  }
}

uint8_t BoundedCodeIntersectionOracle::future_status(
    const BoundedCodeOracleCoordinate& c, std::optional<std::span<const BitSet>> finish_table) {
  if (finish_table) return future_status_by_table(c, *finish_table);
  if (max == kU64Max) return kOracleFutureUnknown;
  const uint64_t bits = power_bits(max);
  if (exact_powers.size() < bits || prefix_sums.size() < bits) return kOracleFutureUnknown;
  return has_future(c) ? kOracleFutureLive : kOracleFutureDead;
}

std::optional<std::vector<BitSet>> BoundedCodeIntersectionOracle::finish_table() const {
  if (max > kFinishTableMaxCopies) return std::nullopt;
  if (completion_relations.empty() || !completion_relations[0]) return std::nullopt;
  const std::optional<BoolRelation> rt = completion_relations[0]->transpose();
  if (!rt) return std::nullopt;
  const uint64_t w = pattern_state_count();
  std::vector<BitSet> f(max + 1, BitSet(w));
  for (uint64_t d = max + 1; d-- > 0;) {
    if (d >= min) f[d].union_with(suffix_accepting);
    if (d < max) f[d].union_with(rt->image(f[d + 1]));
  }
  return f;
}

uint8_t BoundedCodeIntersectionOracle::future_status_by_table(const BoundedCodeOracleCoordinate& c,
                                                              std::span<const BitSet> table) {
  const uint64_t n = table.size();
  const uint64_t w = pattern_state_count();
  if (max == kU64Max || n != max + 1) return kOracleFutureUnknown;
  for (const BitSet& row : table) {
    if (row.len() != w) return kOracleFutureUnknown;
  }
  const uint32_t p = c.pattern_state;
  switch (c.envelope.tag()) {
    case BoundedCodeEnvelope::kPrefixTag: {
      const auto rest = literal_rest(*prefix, c.envelope.as<BoundedCodeEnvelope::Prefix>()->next);
      const std::optional<uint32_t> q = rest.empty() ? std::optional<uint32_t>(p)
                                                     : walk(*pattern, p, rest);
      if (!q) return kOracleFutureDead;
      return n > 0 && table[0].contains(*q) ? kOracleFutureLive : kOracleFutureDead;
    }
    case BoundedCodeEnvelope::kBodyTag: {
      const auto [completed, h] = *c.envelope.as<BoundedCodeEnvelope::Body>();
      if (h == 0) {
        return completed < n && table[completed].contains(p) ? kOracleFutureLive
                                                             : kOracleFutureDead;
      }
      if (completed >= max) return kOracleFutureDead;
      const BitSet row = completion_row(h, p);
      return completed + 1 < n && !row.is_disjoint(table[completed + 1]) ? kOracleFutureLive
                                                                         : kOracleFutureDead;
    }
    case BoundedCodeEnvelope::kSuffixTag: {
      const auto rest = literal_rest(*suffix, c.envelope.as<BoundedCodeEnvelope::Suffix>()->next);
      const std::optional<uint32_t> q = rest.empty() ? std::optional<uint32_t>(p)
                                                     : walk(*pattern, p, rest);
      if (!q) return kOracleFutureDead;
      return end_accepts(*pattern, *q) ? kOracleFutureLive : kOracleFutureDead;
    }
    default:
      return kOracleFutureDead;
  }
}

// ---------------------------------------------------------------------------
// Headrooms and radii.

std::pair<bool, uint32_t> BoundedCodeIntersectionOracle::fixed_point_radius_probe(
    const BoundedCodeOracleCoordinate& c, bool gate1, bool gate2, uint32_t cap) const {
  const BoundedCodeEnvelope::Body* b = c.envelope.as<BoundedCodeEnvelope::Body>();
  if (b == nullptr || b->body_state != 0) return {false, 0};
  const uint64_t f = b->completed;
  if (max < f) return {true, 0};
  if (!gate1 || !gate2 || completion_relations.empty() || !completion_relations[0]) {
    return {false, 0};
  }
  const uint32_t p = c.pattern_state;
  if (!row_is_fixed_point(*completion_relations[0], p)) return {false, 0};
  if (!can_finish(BitSet::from_indices(pattern_state_count(), {p}), f)) return {true, 0};
  const uint64_t room = std::min<uint64_t>(max - f, std::numeric_limits<uint32_t>::max());
  return {true, static_cast<uint32_t>(std::min<uint64_t>(cap, room))};
}

std::optional<uint64_t> BoundedCodeIntersectionOracle::compact_future_headroom() {
  if (compact_finite_mask_future_headroom) return compact_finite_mask_future_headroom;
  const uint64_t n = pattern_state_count();
  if (n == 0) return std::nullopt;
  if (n == 1) {
    compact_finite_mask_future_headroom = 2;
    return 2;
  }
  const std::optional<BoolRelation> t = one_code_relation().transpose();
  if (!t || !t->is_valid(n)) return std::nullopt;
  // Backward distances from the states that can read the suffix.
  std::vector<uint64_t> dist(n, kU64Max);
  std::deque<uint64_t> queue;
  for (uint64_t q : suffix_accepting) {
    if (q >= n) continue;
    dist[q] = 0;
    queue.push_back(q);
  }
  uint64_t longest = 0;
  while (!queue.empty()) {
    const uint64_t q = queue.front();
    queue.pop_front();
    for (uint64_t r : t->rows[q]) {
      if (dist[r] != kU64Max) continue;
      dist[r] = dist[q] + 1;
      longest = std::max(longest, dist[r]);
      queue.push_back(r);
    }
  }
  if (longest > kU64Max - 2) return std::nullopt;
  const uint64_t value = std::min(n + 1, longest + 2);
  compact_finite_mask_future_headroom = value;
  return value;
}

// ---------------------------------------------------------------------------
// Lock-step checks against a mask automaton.

bool BoundedCodeIntersectionOracle::body_exact(uint32_t mask_start, uint64_t class_count,
                                               std::span<const uint8_t> byte_to_class,
                                               std::span<const uint32_t> mask_table,
                                               std::span<const uint8_t> boundary,
                                               std::span<const uint8_t> admitted) const {
  const uint64_t l = boundary.size();
  uint64_t table_len = 0;
  if (mask_start >= l || admitted.size() != l || byte_to_class.size() < 256 ||
      __builtin_mul_overflow(class_count, l, &table_len) || table_len != mask_table.size()) {
    return false;
  }
  const uint64_t k = class_count;
  const uint32_t body_states = body->num_states();
  // (mask state, body state) pairs packed as mask × 2^32 + body.
  base::FxHashSet<uint64_t> visited;
  std::deque<std::pair<uint32_t, uint32_t>> queue;
  visited.insert(uint64_t{mask_start} << 32);
  queue.emplace_back(mask_start, 0);
  while (!queue.empty()) {
    const auto [u, x] = queue.front();
    queue.pop_front();
    for (uint32_t b = 0; b < 256; ++b) {
      const uint8_t cls = byte_to_class[b];
      if (cls >= k) return false;
      const uint64_t index = uint64_t{u} * k + cls;
      if (index >= mask_table.size()) base::fatal("mask class table index out of range");
      const uint32_t v = mask_table[index];
      if (v >= l || admitted[v] == 0) continue;
      const std::optional<uint32_t> y = body->transition(x, static_cast<uint8_t>(b));
      if (!y) return false;
      if (*y >= body_states) base::fatal("bounded-code body state out of range");
      if (accepting(*body, *y)) {
        if (boundary[v] != 0) continue;
        return false;
      }
      if (boundary[v] != 0 || *y >= body_productive.size() || !body_productive[*y]) return false;
      if (visited.insert((uint64_t{v} << 32) | *y).second) queue.emplace_back(v, *y);
    }
  }
  return true;
}

std::optional<BitSet> BoundedCodeIntersectionOracle::slice_pattern_targets(
    uint32_t start_pattern, uint32_t mask_start, uint64_t class_count,
    std::span<const uint8_t> byte_to_class, std::span<const uint32_t> mask_table,
    std::span<const uint8_t> boundary, std::span<const uint8_t> admitted) const {
  if (byte_to_class.size() < 256) return std::nullopt;
  const uint64_t k = class_count;
  BitSet result(pattern_state_count());
  // Triples (mask state, pattern state, body state), the first two packed.
  using Triple = std::pair<uint64_t, uint32_t>;
  base::FxHashSet<Triple> visited;
  std::deque<std::tuple<uint32_t, uint32_t, uint32_t>> queue;
  visited.insert(Triple{(uint64_t{mask_start} << 32) | start_pattern, 0});
  queue.emplace_back(mask_start, start_pattern, 0);
  while (!queue.empty()) {
    const auto [u, q, x] = queue.front();
    queue.pop_front();
    for (uint32_t b = 0; b < 256; ++b) {
      const uint64_t index = uint64_t{u} * k + byte_to_class[b];
      if (index >= mask_table.size()) return std::nullopt;
      const uint32_t v = mask_table[index];
      if (v >= boundary.size()) continue;
      if (v >= admitted.size()) base::fatal("mask admitted flags index out of range");
      if (admitted[v] == 0) continue;
      const std::optional<uint32_t> y = body->transition(x, static_cast<uint8_t>(b));
      const std::optional<uint32_t> q2 = pattern->transition(q, static_cast<uint8_t>(b));
      if (!y || !q2) return std::nullopt;
      if (*y >= body->num_states()) base::fatal("bounded-code body state out of range");
      const bool y_accepts = accepting(*body, *y);
      if (boundary[v] == 0) {
        if (y_accepts || *y >= body_productive.size() || !body_productive[*y]) {
          return std::nullopt;
        }
        if (visited.insert(Triple{(uint64_t{v} << 32) | *q2, *y}).second) {
          queue.emplace_back(v, *q2, *y);
        }
      } else {
        if (!y_accepts) return std::nullopt;
        result.insert(*q2);
      }
    }
  }
  if (result.is_empty()) return std::nullopt;
  return result;
}

std::pair<bool, uint32_t> BoundedCodeIntersectionOracle::slice_radius_probe(
    const BoundedCodeOracleCoordinate& c, bool enabled, uint64_t query_key,
    SlicePatternTargetsCache& cache, std::optional<std::span<const BitSet>> future_table,
    uint32_t mask_start, uint64_t class_count, std::span<const uint8_t> byte_to_class,
    std::span<const uint32_t> mask_table, std::span<const uint8_t> boundary,
    std::span<const uint8_t> admitted, uint32_t cap) const {
  const BoundedCodeEnvelope::Body* b = c.envelope.as<BoundedCodeEnvelope::Body>();
  if (b == nullptr || b->body_state != 0) return {false, 0};
  const uint64_t completed = b->completed;
  if (!enabled || completed > max) return {completed > max, 0};
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(
      cap, std::min<uint64_t>(max - completed, std::numeric_limits<uint32_t>::max())));
  const uint64_t w = pattern_state_count();
  BitSet s = BitSet::from_indices(w, {c.pattern_state});
  for (uint32_t k = 0; k < n; ++k) {
    BitSet t(w);
    for (uint64_t p : s) {
      const std::pair<uint64_t, uint32_t> key{query_key, static_cast<uint32_t>(p)};
      auto it = cache.find(key);
      if (it == cache.end()) {
        std::optional<BitSet> targets =
            slice_pattern_targets(static_cast<uint32_t>(p), mask_start, class_count,
                                  byte_to_class, mask_table, boundary, admitted);
        it = cache.emplace(key, std::move(targets)).first;
      }
      if (!it->second) return {true, k};
      t.union_with(*it->second);
    }
    if (t.is_empty()) return {true, k};
    const uint64_t idx = completed >= kU64Max - k - 1 ? kU64Max : completed + k + 1;
    if (future_table && idx < future_table->size()) {
      if (!t.is_subset((*future_table)[idx])) return {true, k};
    } else {
      for (uint64_t q : t) {
        if (!can_finish(BitSet::from_indices(w, {static_cast<uint32_t>(q)}), idx)) {
          return {true, k};
        }
      }
    }
    s = std::move(t);
  }
  return {true, n};
}

}  // namespace quorvel::lexer
