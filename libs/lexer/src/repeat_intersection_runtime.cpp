// The lazy product of two bounded repeats.
//
// Side moves. A body state s moves on byte b to t = s.transition(b). When t
// ends a repetition (group 0 among its finalizers) the move completes one
// repetition and the side is back at body state 0: the bodies are prefix-free,
// so a state that ends a repetition never needs to be kept. Otherwise the move
// is kept only when t can still end a repetition (group 0 in its futures).
//
// Future requirements. The liveness question of a coordinate (cl, sl, cr, sr)
// is: is there a non-empty path from (sl, sr) back to both sides at the start
// of a repetition that completes at most max - cl left and max - cr right
// repetitions? The counts only matter through these two sums, so per pair of
// body states we keep the antichain of minimal (left, right) completions: a
// backward fixpoint over the pair graph whose edges carry the 0/1
// increments. Rows hold few pairs in practice (one per incomparable way
// around the product's cycles), so a query is a short scan.
//
// Identical sides with a non-zero minimum never run the table: both sides then
// see the same bytes through the same automaton, so a reachable coordinate has
// equal halves, and it is live exactly when its shared body state can still
// end a repetition before the shared maximum.
#include "quorvel/lexer/repeat_intersection_runtime.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kNoTarget = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxRequirementPairs = 65536;

// Group 0 of a body set. A set that claims a domain but stores no word is a
// broken automaton, not an empty set.
bool has_group0(const BitSet& set) {
  if (set.len() == 0) return false;
  if (set.words().empty()) base::fatal("repeat body group set has a domain but no words");
  return (set.words()[0] & 1u) != 0;
}

// One side's move: (repetitions completed 0/1, next body state), or none.
struct SideMove {
  uint32_t completed = 0;
  uint32_t next = 0;
};

std::optional<SideMove> side_move(const LexerDfa& body, uint32_t s, uint8_t byte) {
  std::optional<uint32_t> t = body.states()[s].transition(byte);
  if (!t) return std::nullopt;
  if (*t >= body.num_states()) base::fatal("repeat body transition target is out of range");
  const LexerDfaState& target = body.states()[*t];
  if (has_group0(target.finalizers)) return SideMove{1, 0};
  if (has_group0(target.possible_future_group_ids)) return SideMove{0, *t};
  return std::nullopt;
}

struct PairEdge {
  uint32_t target = 0;  // pair index
  uint8_t left = 0;     // repetitions completed on each side (0 or 1)
  uint8_t right = 0;
};

// Inserts (a, b) into an antichain of minimal pairs; true when it changed.
bool insert_requirement(std::vector<std::pair<uint32_t, uint32_t>>& set, uint32_t a, uint32_t b) {
  for (const auto& [x, y] : set) {
    if (x <= a && y <= b) return false;
  }
  std::erase_if(set, [&](const std::pair<uint32_t, uint32_t>& m) {
    return m.first >= a && m.second >= b;
  });
  set.emplace_back(a, b);
  return true;
}

// A body whose start state is entered again by a byte (a*b on 'a') would make
// "back at body state 0" ambiguous: at the start of a repetition, or inside
// one that happens to sit in the start state. Coordinates treat state 0 as
// the former (acceptance, the requirement table), so such a body is given a
// copy of its start state that every move into state 0 is redirected to. The
// language is unchanged; state 0 then only ever means "between repetitions".
std::shared_ptr<const LexerDfa> split_reentered_start(std::shared_ptr<const LexerDfa> body) {
  bool reentered = false;
  for (const LexerDfaState& st : body->states()) {
    for (const LexerTransition& t : st.transitions) reentered |= t.target == 0;
  }
  if (!reentered) return body;
  LexerDfa split = body->clone();
  const uint32_t inner_start = split.duplicate_state(0);
  for (uint32_t s = 0; s < split.num_states(); ++s) {
    std::vector<LexerTransition> row = split.state(s).transitions;
    for (LexerTransition& t : row) {
      if (t.target == 0) t.target = inner_start;
    }
    split.set_transitions(s, std::move(row));
  }
  return std::make_shared<const LexerDfa>(std::move(split));
}

// A side the runtime can run: a body with a start state that can still end
// a repetition, and bounds in order.
bool side_qualifies(const VirtualBoundedRepeatSpec& side) {
  return side.body != nullptr && side.min <= side.max && side.body->num_states() != 0 &&
         has_group0(side.body->states()[0].possible_future_group_ids);
}

}  // namespace

base::Result<std::optional<VirtualRepeatIntersectionPlan>> virtual_repeat_intersection_plan(
    const Expr& e) {
  std::optional<LargeBoundedRepeatIntersection> both =
      QUORVEL_TRY(large_bounded_repeat_intersection(e));
  if (both) return std::optional<VirtualRepeatIntersectionPlan>(std::move(*both));
  std::optional<LargeBoundedRepeatPlan> single = QUORVEL_TRY(large_bounded_repeat_plan(e));
  if (!single) return std::optional<VirtualRepeatIntersectionPlan>();
  return std::optional<VirtualRepeatIntersectionPlan>(VirtualRepeatIntersectionPlan{
      std::move(single->repeat), std::move(single->second), single->alphabet});
}

std::optional<RepeatFutureRequirements> build_repeat_future_requirements(
    const LexerDfa& left_body, const LexerDfa& right_body) {
  const uint64_t nl = left_body.num_states();
  const uint64_t nr = right_body.num_states();
  const uint64_t pair_count = nl * nr;  // both below 2^32: no overflow in u64
  if (pair_count == 0 || pair_count > kMaxRequirementPairs) return std::nullopt;

  // Each side's moves once per (state, byte); the pair edges combine them.
  auto side_table = [](const LexerDfa& body) {
    std::vector<std::optional<SideMove>> moves(static_cast<size_t>(body.num_states()) * 256);
    for (uint32_t s = 0; s < body.num_states(); ++s) {
      for (uint32_t b = 0; b < 256; ++b) {
        moves[static_cast<size_t>(s) * 256 + b] = side_move(body, s, static_cast<uint8_t>(b));
      }
    }
    return moves;
  };
  const auto left_moves = side_table(left_body);
  const auto right_moves = side_table(right_body);

  std::vector<std::vector<PairEdge>> edges(pair_count);
  absl::flat_hash_set<uint64_t> seen;
  for (uint64_t i = 0; i < nl; ++i) {
    for (uint64_t j = 0; j < nr; ++j) {
      auto& list = edges[i * nr + j];
      seen.clear();
      for (uint32_t b = 0; b < 256; ++b) {
        const auto& lm = left_moves[i * 256 + b];
        const auto& rm = right_moves[j * 256 + b];
        if (!lm || !rm) continue;
        const uint64_t target = uint64_t{lm->next} * nr + rm->next;
        const uint64_t key = (target << 2) | (uint64_t{lm->completed} << 1) | rm->completed;
        if (!seen.insert(key).second) continue;
        list.push_back(PairEdge{static_cast<uint32_t>(target), static_cast<uint8_t>(lm->completed),
                                static_cast<uint8_t>(rm->completed)});
      }
    }
  }

  RepeatFutureRequirements sets(pair_count);
  bool changed = true;
  while (changed) {
    changed = false;
    const RepeatFutureRequirements previous = sets;
    for (uint64_t p = 0; p < pair_count; ++p) {
      for (const PairEdge& e : edges[p]) {
        if (e.target == 0) changed |= insert_requirement(sets[p], e.left, e.right);
        for (const auto& [x, y] : previous[e.target]) {
          const uint64_t a = uint64_t{x} + e.left;
          const uint64_t b = uint64_t{y} + e.right;
          if (a > std::numeric_limits<uint32_t>::max() || b > std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
          }
          changed |= insert_requirement(sets[p], static_cast<uint32_t>(a), static_cast<uint32_t>(b));
        }
      }
    }
  }
  return sets;
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> VirtualBinaryRepeatIntersectionRuntime::new_(
    VirtualBoundedRepeatSpec left, VirtualBoundedRepeatSpec right, U8Set byte_support,
    uint32_t runtime_index, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> state_allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> state_owners) {
  if (byte_support.is_empty() || root_state >= physical_state_count ||
      terminal >= terminal_count || state_allocator == nullptr || state_owners == nullptr ||
      physical_state_count >= kVirtualStateIdLimit) {
    return nullptr;
  }
  if (state_owners->owner_of(root_state) != std::optional<uint32_t>(runtime_index)) return nullptr;
  if (!side_qualifies(left) || !side_qualifies(right)) return nullptr;
  const bool both_zero_min = left.min == 0 && right.min == 0;
  const bool identical = left.body == right.body && left.min == right.min && left.max == right.max;
  if (!both_zero_min && !identical) return nullptr;
  const bool same_body = left.body == right.body;
  left.body = split_reentered_start(std::move(left.body));
  right.body = same_body ? left.body : split_reentered_start(std::move(right.body));
  std::optional<RepeatFutureRequirements> table =
      build_repeat_future_requirements(*left.body, *right.body);
  if (!table) return nullptr;

  std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> rt(
      new VirtualBinaryRepeatIntersectionRuntime());
  rt->runtime_index = runtime_index;
  rt->left = std::move(left);
  rt->right = std::move(right);
  rt->byte_support = byte_support;
  rt->terminal = terminal;
  rt->physical_state_count = physical_state_count;
  rt->root_state = root_state;
  rt->state_allocator = std::move(state_allocator);
  rt->state_owners = std::move(state_owners);
  rt->accepting = BitSet(terminal_count);
  rt->accepting.insert(terminal);
  rt->live = rt->accepting;
  rt->dead = BitSet(terminal_count);
  rt->accepting_list = std::make_shared<const std::vector<uint32_t>>(1, terminal);
  uint32_t cap = 0;
  for (const auto& row : *table) {
    for (const auto& [x, y] : row) cap = std::max({cap, x, y});
  }
  rt->future_requirement_cap = cap;
  rt->future_requirements = std::make_shared<const RepeatFutureRequirements>(std::move(*table));
  return rt;
}

// ---- Coordinate functions ---------------------------------------------------

bool VirtualBinaryRepeatIntersectionRuntime::is_live(const RepeatIntersectionCoordinate& c) const {
  if (left.min != 0 && left.min == right.min && left.max == right.max && left.body == right.body) {
    if (c.left_count != c.right_count || c.left_count >= left.max ||
        c.left_state != c.right_state) {
      return false;
    }
    if (c.left_state == 0) return true;
    if (c.left_state >= left.body->num_states()) return false;
    return has_group0(left.body->states()[c.left_state].possible_future_group_ids);
  }
  const uint64_t nr = right.body->num_states();
  const uint64_t row = uint64_t{c.left_state} * nr + c.right_state;
  if (c.left_state >= left.body->num_states() || c.right_state >= nr ||
      row >= future_requirements->size()) {
    return false;
  }
  const uint32_t remaining_left = left.max > c.left_count ? left.max - c.left_count : 0;
  const uint32_t remaining_right = right.max > c.right_count ? right.max - c.right_count : 0;
  for (const auto& [x, y] : (*future_requirements)[row]) {
    if (x <= remaining_left && y <= remaining_right) return true;
  }
  return false;
}

std::optional<RepeatIntersectionCoordinate> VirtualBinaryRepeatIntersectionRuntime::successor(
    const RepeatIntersectionCoordinate& c, uint8_t byte) const {
  auto side = [byte](const VirtualBoundedRepeatSpec& repeat, uint32_t count,
                     uint32_t state) -> std::optional<std::pair<uint32_t, uint32_t>> {
    if (count >= repeat.max || state >= repeat.body->num_states()) return std::nullopt;
    std::optional<SideMove> m = side_move(*repeat.body, state, byte);
    if (!m) return std::nullopt;
    if (m->completed != 0) return std::pair<uint32_t, uint32_t>{count + 1, 0};
    return std::pair<uint32_t, uint32_t>{count, m->next};
  };
  auto l = side(left, c.left_count, c.left_state);
  if (!l) return std::nullopt;
  auto r = side(right, c.right_count, c.right_state);
  if (!r) return std::nullopt;
  return RepeatIntersectionCoordinate{l->first, l->second, r->first, r->second};
}

bool VirtualBinaryRepeatIntersectionRuntime::is_accepting(
    const RepeatIntersectionCoordinate& c) const {
  return c.left_state == 0 && c.left_count >= left.min && c.right_state == 0 &&
         c.right_count >= right.min;
}

// ---- Store ------------------------------------------------------------------

void VirtualBinaryRepeatIntersectionRuntime::check_store_lock(const base::PoisonGuard& guard) {
  guard.require_unpoisoned("virtual repeat intersection store lock poisoned");
}

std::optional<RepeatIntersectionCoordinate> VirtualBinaryRepeatIntersectionRuntime::coordinate_record(
    const LazyProductStore& store, uint32_t state) const {
  if (state == root_state) return RepeatIntersectionCoordinate{};
  auto it = store.state_index.find(state);
  if (it == store.state_index.end()) return std::nullopt;
  return store.states[it->second];
}

size_t VirtualBinaryRepeatIntersectionRuntime::created_state_count() const {
  return with_store([](const LazyProductStore& store) { return store.states.size(); });
}

uint32_t VirtualBinaryRepeatIntersectionRuntime::intern_locked(
    LazyProductStore& store, const RepeatIntersectionCoordinate& c) const {
  const uint32_t id = allocate_owned_virtual_state(*state_allocator, *state_owners, runtime_index,
                                                   VirtualRuntimeKind::kRepeatIntersection);
  const auto position = static_cast<uint32_t>(store.states.size());
  store.states.push_back(c);
  store.transitions.emplace_back();
  store.state_by_residual.emplace(c, id);
  store.state_index.emplace(id, position);
  return id;
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionRuntime::step_locked(
    LazyProductStore& store, uint32_t state, uint8_t byte) const {
  // The position of the state's edge cache; the cache itself is looked up
  // again after interning, which may grow `transitions`.
  RepeatIntersectionCoordinate coordinate;
  uint32_t position = kNoTarget;
  if (state != root_state) {
    auto it = store.state_index.find(state);
    if (it == store.state_index.end()) return std::nullopt;
    position = it->second;
    coordinate = store.states[position];
  }
  auto cache = [&]() -> RepeatEdgeCache& {
    return position == kNoTarget ? store.root_transitions : store.transitions[position];
  };
  for (const LexerTransition& e : cache()) {
    if (e.byte == byte) {
      if (e.target == kNoTarget) return std::nullopt;
      return e.target;
    }
  }
  std::optional<RepeatIntersectionCoordinate> next = successor(coordinate, byte);
  if (!next) {
    cache().push_back(LexerTransition{byte, kNoTarget});
    return std::nullopt;
  }
  uint32_t target;
  if (*next == RepeatIntersectionCoordinate{}) {
    target = root_state;
  } else if (auto found = store.state_by_residual.find(*next); found != store.state_by_residual.end()) {
    target = found->second;
  } else {
    target = intern_locked(store, *next);
  }
  cache().push_back(LexerTransition{byte, target});
  return target;
}

std::pair<uint8_t, bool> VirtualBinaryRepeatIntersectionRuntime::accept_state_locked(
    const LazyProductStore& store, uint32_t state) const {
  if (state == root_state) return {0, is_live(RepeatIntersectionCoordinate{})};
  auto it = store.state_index.find(state);
  if (it == store.state_index.end()) return {2, false};
  const RepeatIntersectionCoordinate& c = store.states[it->second];
  return {is_accepting(c) ? 1 : 0, is_live(c)};
}

// ---- Per-state queries --------------------------------------------------------

std::pair<uint8_t, bool> VirtualBinaryRepeatIntersectionRuntime::accept_state(uint32_t state) const {
  base::PoisonGuard guard(store_mutex_);
  check_store_lock(guard);
  return accept_state_locked(store_, state);
}

const BitSet* VirtualBinaryRepeatIntersectionRuntime::finalizers(uint32_t state) const {
  switch (accept_state(state).first) {
    case 1:
      return &accepting;
    case 0:
      return &dead;
    default:
      return nullptr;
  }
}

const BitSet* VirtualBinaryRepeatIntersectionRuntime::future_groups(uint32_t state) const {
  auto [kind, is_live_state] = accept_state(state);
  if (kind == 2) return nullptr;
  return is_live_state ? &live : &dead;
}

std::optional<std::span<const uint32_t>> VirtualBinaryRepeatIntersectionRuntime::accepted_terminals(
    uint32_t state) const {
  switch (accept_state(state).first) {
    case 1:
      return std::span<const uint32_t>(*accepting_list);
    case 0:
      return std::span<const uint32_t>();
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionRuntime::state_owner(uint32_t state) const {
  return state_owners->owner_of(state);
}

std::optional<std::vector<LexerTransition>> VirtualBinaryRepeatIntersectionRuntime::transitions(
    uint32_t state) const {
  if (state_owners->owner_of(state) != std::optional<uint32_t>(runtime_index)) return std::nullopt;
  base::PoisonGuard guard(store_mutex_);
  check_store_lock(guard);
  if (state != root_state && !store_.state_index.contains(state)) return std::nullopt;
  std::vector<LexerTransition> out;
  for (uint32_t b = 0; b < 256; ++b) {
    if (!byte_support.contains(static_cast<uint8_t>(b))) continue;
    if (auto t = step_locked(store_, state, static_cast<uint8_t>(b))) {
      out.push_back(LexerTransition{static_cast<uint8_t>(b), *t});
    }
  }
  return out;
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionRuntime::next_state(uint32_t state,
                                                                           uint8_t byte) const {
  base::PoisonGuard guard(store_mutex_);
  check_store_lock(guard);
  return step_locked(store_, state, byte);
}

}  // namespace quorvel::lexer
