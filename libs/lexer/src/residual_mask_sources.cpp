// Residual mask symbolic sources; see the header for the idea.
//
// Registry. Coordinates get *sparse ids* in discovery order: the dense table
// (one u32 per dense index of the layout, u32::MAX = not yet seen) maps a
// coordinate to its id, and the coordinate list holds the coordinates by id.
// Only reached coordinates get a LexerDfa state, so the expansion never
// allocates the product of all counts, pattern states and body states.
// Inside this computation a Body coordinate's `completed` field holds the
// count slot itself (0..mask_max), not the true count.
//
// Expansion. Coordinates are expanded by id until the list is exhausted;
// targets found on the way are appended, so ids follow a breadth-first
// discovery order. Two strategies give the same automaton:
//   - sequential, with the moves of each (pattern state, body state) pair
//     computed once and shared by every count slot; chosen when R relates
//     some state to itself or mask_max < max, where many slots revisit the
//     same pairs;
//   - parallel in chunks of 1024 coordinates: every coordinate's class
//     steps are computed on the work-stealing pool into a chunk table, then
//     merged on the calling thread in coordinate and class order, so new ids
//     are handed out exactly as a serial loop would.
// The transitions are labelled with class numbers (stored as byte values),
// minimized with the group-preserving minimizer, and packed into rows.
#include "quorvel/lexer/residual_mask_sources.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/lexer/group_preserving_minimize.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kNone32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kExpandChunk = 1024;

using Coordinate = BoundedCodeOracleCoordinate;

uint32_t table_entry(const std::vector<uint32_t>& table, uint64_t index, const char* what) {
  if (index >= table.size()) base::fatal(what);
  return table[index];
}

// `set` advanced by exactly k whole copies: the binary digits of k from the
// least significant, digit i applying exact_powers[i] (R^(2^i)).
BitSet advance_exactly(const BoundedCodeIntersectionOracle& oracle, BitSet set, uint64_t k) {
  for (uint64_t i = 0; k != 0 && !set.is_empty(); ++i, k >>= 1) {
    if ((k & 1) == 0) continue;
    if (i >= oracle.exact_powers.size()) base::fatal("bounded-code power index out of range");
    set = oracle.exact_powers[i].image(set);
  }
  return set;
}

// One more whole copy (R = exact_powers[0]).
BitSet advance_one(const BoundedCodeIntersectionOracle& oracle, const BitSet& set) {
  if (set.is_empty()) return set;
  if (oracle.exact_powers.empty()) base::fatal("bounded-code power index out of range");
  return oracle.exact_powers[0].image(set);
}

struct SeedSet {
  uint64_t slot;
  BitSet states;
};

// The body-boundary sources: (count slot, pattern states) pairs in the order
// low slots, middle slot, top slots; empty sets skipped. `crossing` is the
// number of boundaries one token may cross. None when a top count has no
// slot below mask_max.
std::optional<std::vector<SeedSet>> seed_sets(const BoundedCodeIntersectionOracle& oracle,
                                              uint32_t p0, uint64_t mask_max, uint64_t crossing) {
  const uint64_t min = oracle.min;
  const uint64_t max = oracle.max;
  BitSet start(oracle.pattern_state_count());
  start.insert(p0);
  std::vector<SeedSet> seeds;
  // Low band, counts 0 .. min − 1: each set is one copy past the previous.
  BitSet low = start;
  for (uint64_t k = 0; k < min && !low.is_empty(); ++k) {
    seeds.push_back({k, low});
    low = advance_one(oracle, low);
  }
  // Middle band: every count that leaves more than `crossing` further
  // copies, folded into slot min.
  if (max > crossing && max - crossing - 1 >= min) {
    const BitSet at_min = advance_exactly(oracle, start, min);
    if (!at_min.is_empty()) {
      BitSet reach = oracle.reach_within(at_min, max - crossing - 1 - min);
      if (!reach.is_empty()) seeds.push_back({min, std::move(reach)});
    }
  }
  // Top band: the last counts below max keep slots counted down from
  // mask_max.
  const uint64_t first_top = std::max(max - crossing, min);
  BitSet top = advance_exactly(oracle, start, first_top);
  for (uint64_t k = first_top;; ++k) {
    if (mask_max < max - k) return std::nullopt;
    if (top.is_empty()) break;
    seeds.push_back({mask_max - (max - k), top});
    if (k == max) break;
    top = advance_one(oracle, top);
  }
  return seeds;
}

// The dense table and the coordinate list.
class Registry {
 public:
  Registry(const BoundedCodeLayoutShape& layout, uint64_t dense_count)
      : layout_(layout), dense_(dense_count, kNone32) {}

  std::optional<uint64_t> dense_index(const Coordinate& c) const {
    std::optional<uint64_t> index = layout_.dense_index_for_slot(c);
    if (index && *index >= dense_.size()) return std::nullopt;
    return index;
  }

  // The sparse id of the coordinate at `index`, assigning the next one (and
  // appending the coordinate) when it is new. None past u32::MAX.
  std::optional<uint32_t> intern(const Coordinate& c, uint64_t index, bool* fresh = nullptr) {
    uint32_t& slot = dense_[index];
    if (slot != kNone32) {
      if (fresh != nullptr) *fresh = false;
      return slot;
    }
    if (coordinates_.size() >= kNone32) return std::nullopt;
    slot = static_cast<uint32_t>(coordinates_.size());
    coordinates_.push_back(c);
    if (fresh != nullptr) *fresh = true;
    return slot;
  }

  std::optional<uint32_t> id_at(uint64_t index) const {
    if (index >= dense_.size() || dense_[index] == kNone32) return std::nullopt;
    return dense_[index];
  }

  const std::vector<Coordinate>& coordinates() const { return coordinates_; }
  std::vector<uint32_t>& dense() { return dense_; }

 private:
  const BoundedCodeLayoutShape& layout_;
  std::vector<uint32_t> dense_;
  std::vector<Coordinate> coordinates_;
};

void ensure_state(LexerDfa& dfa, uint32_t id) {
  while (dfa.num_states() <= id) dfa.add_state();
}

// Sets the finalizer set of state `id` ({0} for Done at an accepting pattern
// state) and an empty future set.
void set_state_flags(LexerDfa& dfa, uint32_t id, bool accepting) {
  BitSet fin(1);
  if (accepting) fin.insert(0);
  dfa.set_state_groups(id, std::move(fin), BitSet(1));
}

bool done_and_accepting(const LexerDfa& pattern, const Coordinate& c) {
  return bounded_code_coordinate_accepts(pattern, c.envelope.tag(), c.pattern_state);
}

struct ExpandCounters {
  uint64_t cached_body_pairs = 0;
};

// Adds the move (from, class c) → target; a target without a dense index
// is dropped. False when a sparse id would pass u32::MAX.
bool add_transition(Registry& reg, LexerDfa& dfa, uint32_t from, uint8_t c,
                    const Coordinate& target) {
  const std::optional<uint64_t> index = reg.dense_index(target);
  if (!index) return true;
  const std::optional<uint32_t> id = reg.intern(target, *index);
  if (!id) return false;
  ensure_state(dfa, *id);
  dfa.set_transition(from, c, *id);
  return true;
}

bool expand_sequential(const BoundedCodeIntersectionOracle& oracle, uint64_t mask_max,
                       const ByteClassList& classes, const FiniteMaskClassTransitions& tables,
                       Registry& reg, LexerDfa& dfa, ExpandCounters& counters) {
  const uint64_t w = oracle.pattern_state_count();
  const uint64_t b = oracle.body_state_count();
  const uint64_t suffix_len = oracle.suffix->size();
  // (p + s × W) → index into pair_lists, computed on first use.
  std::vector<uint32_t> pair_slot(w * b, kNone32);
  std::vector<std::vector<BodyPairTransition>> pair_lists;
  for (size_t i = 0; i < reg.coordinates().size(); ++i) {
    if (i > kNone32) return false;
    const uint32_t from = static_cast<uint32_t>(i);
    // Copy: registering targets may grow the coordinate list.
    const Coordinate c = reg.coordinates()[i];
    ensure_state(dfa, from);
    set_state_flags(dfa, from, done_and_accepting(*oracle.pattern, c));
    if (const auto* body = c.envelope.as<BoundedCodeEnvelope::Body>()) {
      const uint64_t p = c.pattern_state;
      const uint64_t s = body->body_state;
      if (p >= w || s >= b) continue;  // no such pair: nothing moves
      uint32_t& slot = pair_slot[p + s * w];
      if (slot == kNone32) {
        slot = static_cast<uint32_t>(pair_lists.size());
        pair_lists.push_back(body_pair_transitions(oracle, c.pattern_state, body->body_state,
                                                   classes, tables));
      }
      const uint64_t k = body->completed;
      for (const BodyPairTransition& e : pair_lists[slot]) {
        Coordinate target;
        target.pattern_state = e.next_pattern_state;
        if (k >= oracle.min && e.exits) {
          target.envelope =
              suffix_len == 1 ? BoundedCodeEnvelope::done() : BoundedCodeEnvelope::suffix(1);
        } else if (k >= mask_max || e.next_body_state == kNone32) {
          continue;
        } else {
          target.envelope =
              BoundedCodeEnvelope::body(e.completes ? k + 1 : k, e.next_body_state);
        }
        if (!add_transition(reg, dfa, from, e.byte_class, target)) return false;
      }
      continue;
    }
    for (size_t cls = 0; cls < classes.size(); ++cls) {
      if (classes[cls].empty()) base::fatal("byte class without members");
      const std::optional<Coordinate> target = oracle.step_with_tables(
          c, classes[cls].front(), static_cast<uint32_t>(cls), mask_max, tables);
      if (target && !add_transition(reg, dfa, from, static_cast<uint8_t>(cls), *target)) {
        return false;
      }
    }
  }
  counters.cached_body_pairs = pair_lists.size();
  return true;
}

// One coordinate's kept step on one class: the target and its dense index.
struct ChunkStep {
  Coordinate target;
  uint64_t index = 0;
  bool kept = false;
};

bool expand_parallel(const BoundedCodeIntersectionOracle& oracle, uint64_t mask_max,
                     const ByteClassList& classes, const FiniteMaskClassTransitions& tables,
                     Registry& reg, LexerDfa& dfa) {
  const size_t class_count = classes.size();
  for (const std::vector<uint8_t>& members : classes) {
    if (members.empty()) base::fatal("byte class without members");
  }
  std::vector<ChunkStep> steps;
  std::vector<uint8_t> accepting;
  for (size_t lo = 0; lo < reg.coordinates().size();) {
    const size_t hi = std::min(lo + kExpandChunk, reg.coordinates().size());
    if (hi - 1 > kNone32) return false;
    steps.assign((hi - lo) * class_count, ChunkStep{});
    accepting.assign(hi - lo, 0);
    // Read-only during the parallel part: the coordinate list does not grow
    // until the merge below.
    const std::vector<Coordinate>& coords = reg.coordinates();
    tbb::parallel_for(tbb::blocked_range<size_t>(lo, hi), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) {
        const Coordinate& c = coords[i];
        accepting[i - lo] = done_and_accepting(*oracle.pattern, c) ? 1 : 0;
        for (size_t cls = 0; cls < class_count; ++cls) {
          const std::optional<Coordinate> target = oracle.step_with_tables(
              c, classes[cls].front(), static_cast<uint32_t>(cls), mask_max, tables);
          if (!target) continue;
          const std::optional<uint64_t> index = reg.dense_index(*target);
          if (!index || *index > kNone32) continue;
          steps[(i - lo) * class_count + cls] = ChunkStep{*target, *index, true};
        }
      }
    });
    for (size_t i = lo; i < hi; ++i) {
      const uint32_t from = static_cast<uint32_t>(i);
      ensure_state(dfa, from);
      set_state_flags(dfa, from, accepting[i - lo] != 0);
      for (size_t cls = 0; cls < class_count; ++cls) {
        const ChunkStep& step = steps[(i - lo) * class_count + cls];
        if (!step.kept) continue;
        const std::optional<uint32_t> id = reg.intern(step.target, step.index);
        if (!id) return false;
        ensure_state(dfa, *id);
        dfa.set_transition(from, static_cast<uint8_t>(cls), *id);
      }
    }
    lo = hi;
  }
  return true;
}

}  // namespace

// ---- Relations -------------------------------------------------------------------------

bool BoolRelation::has_reflexive_pair() const {
  if (sparse) {
    const std::vector<uint32_t>& offsets = *sparse->row_offsets;
    const std::vector<uint16_t>& targets = *sparse->targets;
    for (uint64_t i = 0; i < sparse->state_count; ++i) {
      if (i + 1 >= offsets.size()) break;
      const uint32_t begin = offsets[i];
      const uint32_t end = offsets[i + 1];
      if (end < begin || end > targets.size()) continue;
      for (uint32_t k = begin; k < end; ++k) {
        if (targets[k] == i) return true;
      }
    }
    return false;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].contains(i)) return true;
  }
  return false;
}

// ---- Class tables ------------------------------------------------------------------------

std::optional<FiniteMaskClassTransitions> FiniteMaskClassTransitions::build(
    const LexerDfa& pattern, const LexerDfa& body, const ByteClassList& classes) {
  if (classes.empty() || classes.size() > 256) return std::nullopt;
  const std::array<uint8_t, 256> b2c = byte_to_class_table(classes);
  FiniteMaskClassTransitions out;
  out.class_count = classes.size();
  std::optional<std::vector<uint32_t>> p = class_transition_table(out.class_count, b2c, pattern);
  if (!p) return std::nullopt;
  out.pattern = std::move(*p);
  const uint64_t body_entries = uint64_t{body.num_states()} * out.class_count;
  if (body_entries <= kFiniteMaskDenseLimit) {
    out.body = class_transition_table(out.class_count, b2c, body);
    if (!out.body) return std::nullopt;
  }
  return out;
}

std::array<uint8_t, 256> bounded_code_byte_to_class(const BoundedCodeIntersectionOracle& oracle) {
  return byte_to_class_table(
      bounded_code_byte_classes(*oracle.pattern, *oracle.body, *oracle.prefix, *oracle.suffix));
}

std::vector<BodyPairTransition> body_pair_transitions(const BoundedCodeIntersectionOracle& oracle,
                                                      uint32_t p, uint32_t s,
                                                      const ByteClassList& classes,
                                                      const FiniteMaskClassTransitions& tables) {
  const uint64_t k = tables.class_count;
  std::vector<BodyPairTransition> out;
  for (size_t c = 0; c < classes.size(); ++c) {
    if (classes[c].empty()) base::fatal("byte class without members");
    const uint8_t rep = classes[c].front();
    const uint32_t d =
        table_entry(tables.pattern, c + uint64_t{p} * k, "pattern class table index out of range");
    if (d == kNone32) continue;
    if (oracle.suffix->empty()) base::fatal("bounded-code suffix must not be empty");
    const bool exits = s == 0 && rep == oracle.suffix->front();
    std::optional<uint32_t> t;
    if (tables.body) {
      const uint32_t entry =
          table_entry(*tables.body, c + uint64_t{s} * k, "body class table index out of range");
      if (entry != kNone32) t = entry;
    } else {
      t = oracle.body->transition(s, rep);
    }
    BodyPairTransition e;
    e.next_pattern_state = d;
    e.byte_class = static_cast<uint8_t>(c);
    e.exits = exits;
    e.next_body_state = kNone32;
    if (t) {
      if (*t >= oracle.body->num_states()) base::fatal("body transition target out of range");
      if (!oracle.body->state(*t).finalizers.is_empty()) {
        e.next_body_state = 0;
        e.completes = true;
      } else if (*t < oracle.body_productive.size() && oracle.body_productive[*t]) {
        e.next_body_state = *t;
      }
    }
    if (e.next_body_state != kNone32 || e.exits) out.push_back(e);
  }
  return out;
}

// ---- Symbolic sources --------------------------------------------------------------------

std::optional<ResidualMaskSymbolicSources> residual_mask_symbolic_sources(
    const BoundedCodeIntersectionOracle& oracle, uint64_t mask_max) {
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  const base::Instant total_start = base::Instant::now();

  if (mask_max < oracle.min || mask_max > oracle.max) return std::nullopt;
  const std::optional<uint64_t> dense_count = bounded_code_dense_state_count(oracle, mask_max);
  if (!dense_count || *dense_count == 0 || *dense_count > kFiniteMaskDenseLimit) {
    return std::nullopt;
  }
  // Crossing count G: the boundaries one token may cross in the top band.
  const uint64_t crossing = std::max<uint64_t>(mask_max - oracle.min, 1) - 1;
  const BoundedCodeLayoutShape layout =
      BoundedCodeLayoutShape::of_oracle(oracle, mask_max, crossing);

  const ByteClassList classes =
      bounded_code_byte_classes(*oracle.pattern, *oracle.body, *oracle.prefix, *oracle.suffix);

  uint32_t p0 = 0;
  for (uint8_t byte : *oracle.prefix) {
    const std::optional<uint32_t> next = oracle.pattern->transition(p0, byte);
    if (!next) return std::nullopt;
    p0 = *next;
  }

  std::optional<std::vector<SeedSet>> seeds = seed_sets(oracle, p0, mask_max, crossing);
  if (!seeds) return std::nullopt;

  const base::Instant seeds_start = base::Instant::now();
  Registry reg(layout, *dense_count);
  uint64_t seed_count = 0;
  auto register_seed = [&](const Coordinate& c) {
    const std::optional<uint64_t> index = reg.dense_index(c);
    if (!index) return false;
    bool fresh = false;
    if (!reg.intern(c, *index, &fresh)) return false;
    if (fresh) ++seed_count;
    return true;
  };
  if (!register_seed(Coordinate::start())) return std::nullopt;
  for (const SeedSet& seed : *seeds) {
    for (uint64_t q : seed.states) {
      if (q > kNone32) return std::nullopt;
      Coordinate c;
      c.pattern_state = static_cast<uint32_t>(q);
      c.envelope = BoundedCodeEnvelope::body(seed.slot, 0);
      if (!register_seed(c)) return std::nullopt;
    }
  }
  const double seeds_ms = seeds_start.elapsed_ms();

  const std::optional<FiniteMaskClassTransitions> tables =
      FiniteMaskClassTransitions::build(*oracle.pattern, *oracle.body, classes);
  if (!tables) return std::nullopt;
  LexerDfa dfa(static_cast<uint32_t>(reg.coordinates().size()));
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, U8Set::full());

  const base::Instant expand_start = base::Instant::now();
  ExpandCounters counters;
  const bool sequential =
      (!oracle.exact_powers.empty() && oracle.exact_powers[0].has_reflexive_pair()) ||
      mask_max < oracle.max;
  const bool expanded =
      sequential ? expand_sequential(oracle, mask_max, classes, *tables, reg, dfa, counters)
                 : expand_parallel(oracle, mask_max, classes, *tables, reg, dfa);
  if (!expanded) return std::nullopt;
  const double expand_ms = expand_start.elapsed_ms();
  const uint64_t sparse_states = reg.coordinates().size();

  const std::optional<uint64_t> start_index = reg.dense_index(Coordinate::start());
  if (!start_index) return std::nullopt;
  const std::optional<uint32_t> start_id = reg.id_at(*start_index);
  if (!start_id) return std::nullopt;

  const base::Instant minimize_start = base::Instant::now();
  auto [minimized, state_map] = minimize_preserving_groups(std::move(dfa));
  const double minimize_ms = minimize_start.elapsed_ms();
  if (*start_id >= state_map.size() || state_map[*start_id] == kNone32) return std::nullopt;

  ResidualMaskSymbolicSources out;
  out.start_state = state_map[*start_id];
  out.byte_to_class = byte_to_class_table(classes);
  const uint64_t class_count = classes.size();
  out.row_offsets.reserve(uint64_t{minimized.num_states()} + 1);
  out.row_offsets.push_back(0);
  for (const LexerDfaState& state : minimized.states()) {
    for (const LexerTransition& t : state.transitions) {
      if (t.byte >= class_count) return std::nullopt;
      out.entry_classes.push_back(t.byte);
      out.entry_targets.push_back(t.target);
      if (__builtin_add_overflow(out.expanded_transition_count, classes[t.byte].size(),
                                 &out.expanded_transition_count)) {
        return std::nullopt;
      }
    }
    if (out.entry_classes.size() > kNone32) return std::nullopt;
    out.row_offsets.push_back(static_cast<uint32_t>(out.entry_classes.size()));
  }
  for (uint32_t s = 0; s < minimized.num_states(); ++s) minimized.set_transitions(s, {});
  out.class_members = classes;

  const base::Instant remap_start = base::Instant::now();
  out.dense_to_state = std::move(reg.dense());
  for (uint32_t& entry : out.dense_to_state) {
    if (entry != kNone32) entry = state_map[entry];
  }
  const double remap_ms = remap_start.elapsed_ms();
  const uint64_t minimized_states = minimized.num_states();
  out.dfa = std::move(minimized);

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "residual_mask_symbolic_sources")
        .kv("dense_states", *dense_count)
        .kv("seeds", seed_count)
        .kv("sparse_states", sparse_states)
        .kv("minimized_states", minimized_states)
        .kv("byte_classes", class_count)
        .kv("full_max", oracle.max)
        .kv("mask_max", mask_max)
        .kv("cached_body_pairs", counters.cached_body_pairs)
        .kv_ms("seeds_ms", seeds_ms)
        .kv_ms("expand_ms", expand_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("remap_ms", remap_ms)
        .kv_ms("total_ms", total_start)
        .emit();
  }
  return out;
}

// ---- Byte-level component ----------------------------------------------------------------

std::optional<std::pair<LexerDfa, uint32_t>> bounded_code_mask_component(
    const BoundedCodeIntersectionOracle& oracle, uint64_t byte_horizon) {
  const base::Instant start = base::Instant::now();
  uint64_t width = oracle.body->shortest_accept_len().value_or(1);
  if (width == 0) width = 1;
  uint64_t copies = byte_horizon / width + (byte_horizon % width != 0 ? 1 : 0);
  copies = copies == kU64Max ? kU64Max : copies + 1;
  return bounded_code_mask_component_for_copies(oracle, copies, 0.0, start);
}

std::optional<std::pair<LexerDfa, uint32_t>> bounded_code_mask_component_for_copies(
    const BoundedCodeIntersectionOracle& oracle, uint64_t copies, double horizon_ms,
    base::Instant start) {
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  uint64_t crossed = 0;
  uint64_t min_plus_crossed = 0;
  if (__builtin_add_overflow(copies, oracle.pattern_state_count(), &crossed) ||
      __builtin_add_overflow(crossed, uint64_t{1}, &crossed) ||
      __builtin_add_overflow(oracle.min, crossed, &min_plus_crossed) ||
      min_plus_crossed == kU64Max) {
    return std::nullopt;
  }
  const uint64_t mask_max = std::min(min_plus_crossed + 1, oracle.max);

  const base::Instant finite_start = base::Instant::now();
  std::optional<ResidualMaskSymbolicSources> sources =
      residual_mask_symbolic_sources(oracle, mask_max);
  if (!sources) return std::nullopt;
  LexerDfa dfa = std::move(sources->dfa);
  dfa.invalidate_caches();
  std::vector<LexerTransition> row;
  const uint64_t rows = sources->row_offsets.empty() ? 0 : sources->row_offsets.size() - 1;
  for (uint64_t i = 0; i < rows && i < dfa.num_states(); ++i) {
    row.clear();
    for (uint32_t k = sources->row_offsets[i]; k < sources->row_offsets[i + 1]; ++k) {
      for (uint8_t b : sources->class_members[sources->entry_classes[k]]) {
        row.push_back({b, sources->entry_targets[k]});
      }
    }
    std::sort(row.begin(), row.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions(static_cast<uint32_t>(i), row);
  }
  const double finite_ms = finite_start.elapsed_ms();

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "bounded_code_mask_component")
        .kv_ms("oracle_ms", 0.0)
        .kv_ms("horizon_ms", horizon_ms)
        .kv_ms("finite_ms", finite_ms)
        .kv("body_states", oracle.body_state_count())
        .kv("pattern_states", oracle.pattern_state_count())
        .kv("min", oracle.min)
        .kv("max", oracle.max)
        .kv("mask_max", mask_max)
        .kv_ms("total_ms", start)
        .emit();
  }
  const uint32_t start_state = sources->start_state;
  return std::pair<LexerDfa, uint32_t>(std::move(dfa), start_state);
}

std::optional<BoundedCodeIntersectionOracle> bounded_code_mask_prepare(const Expr& terminal) {
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  const base::Instant start = base::Instant::now();
  std::optional<BoundedCodeIntersectionOracle> oracle = bounded_code_oracle(terminal, true);
  if (profile && oracle) {
    base::DiagLine(base::DiagTag::kProfile, "bounded_code_mask_prepare")
        .kv_ms("oracle_ms", start)
        .kv("body_states", oracle->body_state_count())
        .kv("pattern_states", oracle->pattern_state_count())
        .kv("min", oracle->min)
        .kv("max", oracle->max)
        .emit();
  }
  return oracle;
}

}  // namespace quorvel::lexer
