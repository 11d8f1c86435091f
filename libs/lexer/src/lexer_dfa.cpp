// LexerDfa: construction, mutators, closure queries, appends and the
// fingerprint. Minimization, future-group recomputation and the partition
// inputs live in their own files.
#include "quorvel/lexer/lexer_dfa.hpp"

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <ostream>
#include <sstream>

#include "oneapi/tbb/task_arena.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/switch_table.hpp"
#include "parallel_internal.hpp"
#include "small_sort_internal.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Binary search of the row operations: the position whose byte is the last
// one not above `byte` (0 for a byte below all), on a non-empty row.
size_t search_base(std::span<const LexerTransition> row, uint8_t byte) {
  size_t base = 0;
  size_t size = row.size();
  while (size > 1) {
    const size_t half = size / 2;
    if (!(row[base + half].byte > byte)) base += half;
    size -= half;
  }
  return base;
}

// Components below this many states are rebased serially: a task split
// costs more than adding an offset to a few thousand rows.
constexpr size_t kParallelRebaseMinStates = 4096;

// Large components are rebased over the work-stealing pool unless it has a
// single thread or QUORVEL_SERIAL_APPEND_REBASE is present (read on every
// call so that a profile run can flip it between compiles).
bool rebase_in_parallel(size_t num_states) {
  return num_states >= kParallelRebaseMinStates &&
         tbb::this_task_arena::max_concurrency() > 1 &&
         !base::switches::read_now::serial_append_rebase();
}

void hash_bitset(base::FxHasher& h, const BitSet& set) {
  const std::span<const uint64_t> words = set.words();
  h.add(words.size());
  for (uint64_t w : words) h.add(w);
  h.add(set.len());
}

void append_members(std::ostream& os, const BitSet& set) {
  os << '{';
  bool first = true;
  for (uint64_t g : set) {
    if (!first) os << ',';
    first = false;
    os << g;
  }
  os << "}/" << set.len();
}

}  // namespace

// ---- LexerDfaState row operations -----------------------------------------

std::optional<uint32_t> LexerDfaState::transition(uint8_t byte) const {
  if (transitions.empty()) return std::nullopt;
  const size_t base = search_base(transitions, byte);
  if (transitions[base].byte == byte) return transitions[base].target;
  return std::nullopt;
}

std::optional<uint32_t> LexerDfaState::set_transition(uint8_t byte, uint32_t target) {
  if (transitions.empty() || transitions.back().byte < byte) {
    transitions.push_back({byte, target});
    return std::nullopt;
  }
  const size_t base = search_base(transitions, byte);
  if (transitions[base].byte == byte) {
    return std::exchange(transitions[base].target, target);
  }
  const size_t at = transitions[base].byte < byte ? base + 1 : base;
  transitions.insert(transitions.begin() + static_cast<std::ptrdiff_t>(at), {byte, target});
  return std::nullopt;
}

// ---- Construction -----------------------------------------------------------

LexerDfa::LexerDfa(uint32_t num_states) : states_(num_states) {}

LexerDfa LexerDfa::from_states(std::vector<LexerDfaState> states,
                               std::vector<U8Set> group_id_to_u8set) {
  LexerDfa dfa;
  dfa.states_ = std::move(states);
  dfa.group_id_to_u8set_ = std::move(group_id_to_u8set);
  return dfa;
}

LexerDfa LexerDfa::clone() const {
  LexerDfa copy;
  copy.states_ = states_;
  copy.group_id_to_u8set_ = group_id_to_u8set_;
  copy.statistics_cache_ = statistics_cache_;
  copy.shortest_len_cache_ = shortest_len_cache_;
  copy.fingerprint_cache_ = fingerprint_cache_;
  return copy;
}

LexerDfa LexerDfa::with_first_groups(uint32_t n) const {
  LexerDfa out(num_states());
  out.set_num_groups(n);
  for (uint32_t i = 0; i < num_states(); ++i) {
    const LexerDfaState& src = states_[i];
    out.set_transitions(i, src.transitions);
    // Copied as is: a quotient may hold an epsilon target twice, and the
    // copy must stay equal to the source on every kept field.
    out.states_[i].epsilons = src.epsilons;
    out.set_state_groups(i, src.finalizers.resized(n), src.possible_future_group_ids.resized(n));
  }
  if (n > num_groups()) base::fatal("lexer DFA group index out of range");
  for (uint32_t g = 0; g < n; ++g) out.set_group_u8set(g, group_id_to_u8set_[g]);
  return out;
}

LexerDfa LexerDfa::minimized_dfa() const {
  if (statistics().epsilon_count == 0) return minimized_reachable().first;
  return clone();
}

// ---- Cache resets -------------------------------------------------------------

void LexerDfa::reset_all_caches() {
  statistics_cache_.reset();
  shortest_len_cache_.reset();
  fingerprint_cache_.reset();
}

void LexerDfa::reset_finalizer_caches() {
  shortest_len_cache_.reset();
  fingerprint_cache_.reset();
}

void LexerDfa::invalidate_caches() { reset_all_caches(); }

// ---- Mutators -------------------------------------------------------------------

uint32_t LexerDfa::add_state() {
  reset_all_caches();
  const auto id = static_cast<uint32_t>(states_.size());
  LexerDfaState state;
  state.finalizers = BitSet(num_groups());
  state.possible_future_group_ids = BitSet(num_groups());
  states_.push_back(std::move(state));
  return id;
}

uint32_t LexerDfa::duplicate_state(uint32_t s) {
  reset_all_caches();
  if (s >= states_.size()) base::fatal("lexer DFA state index out of range");
  LexerDfaState copy = states_[s].clone();
  states_.push_back(std::move(copy));
  return static_cast<uint32_t>(states_.size() - 1);
}

void LexerDfa::set_transition(uint32_t s, uint8_t byte, uint32_t target) {
  reset_all_caches();
  if (s < states_.size()) states_[s].set_transition(byte, target);
}

void LexerDfa::set_transitions(uint32_t s, std::vector<LexerTransition> row) {
  reset_all_caches();
  if (s < states_.size()) states_[s].transitions = std::move(row);
}

void LexerDfa::set_epsilons(uint32_t s, std::vector<uint32_t> targets) {
  reset_all_caches();
  if (s < states_.size()) states_[s].epsilons = std::move(targets);
}

void LexerDfa::add_epsilon(uint32_t s, uint32_t t) {
  reset_all_caches();
  if (s >= states_.size()) return;
  std::vector<uint32_t>& eps = states_[s].epsilons;
  if (std::find(eps.begin(), eps.end(), t) == eps.end()) eps.push_back(t);
}

void LexerDfa::set_num_groups(uint32_t n) {
  fingerprint_cache_.reset();
  if (n > num_groups()) group_id_to_u8set_.resize(n);
  for (LexerDfaState& state : states_) {
    if (state.finalizers.len() < n) {
      state.finalizers = state.finalizers.resized(n);
      state.possible_future_group_ids = state.possible_future_group_ids.resized(n);
    }
  }
}

void LexerDfa::set_group_u8set(uint32_t g, const U8Set& set) {
  fingerprint_cache_.reset();
  if (g < group_id_to_u8set_.size()) group_id_to_u8set_[g] = set;
}

void LexerDfa::set_state_groups(uint32_t s, BitSet finalizers,
                                BitSet possible_future_group_ids) {
  reset_finalizer_caches();
  if (s >= states_.size()) return;
  states_[s].finalizers = std::move(finalizers);
  states_[s].possible_future_group_ids = std::move(possible_future_group_ids);
}

void LexerDfa::set_future_groups(uint32_t s, BitSet possible_future_group_ids) {
  fingerprint_cache_.reset();
  if (s < states_.size()) states_[s].possible_future_group_ids = std::move(possible_future_group_ids);
}

BitSet LexerDfa::take_finalizers(uint32_t s) {
  reset_finalizer_caches();
  if (s >= states_.size()) return BitSet();
  return std::exchange(states_[s].finalizers, BitSet(num_groups()));
}

void LexerDfa::truncate_groups(uint32_t n) {
  if (!(n <= num_groups())) base::fatal("assertion failed: num_groups <= self.num_groups()");
  reset_all_caches();
  for (LexerDfaState& state : states_) {
    state.finalizers.truncate(n);
    state.possible_future_group_ids.truncate(n);
  }
  group_id_to_u8set_.resize(n);
}

void LexerDfa::clear_future_groups() {
  // Only derived data changes: transitions and finalizers stay, so the
  // statistics and shortest-length caches remain valid.
  fingerprint_cache_.reset();
  for (LexerDfaState& state : states_) state.possible_future_group_ids.clear();
}

// ---- Appending components ---------------------------------------------------

void LexerDfa::rebase_state(LexerDfaState& state, uint32_t offset,
                            std::span<const uint64_t> group_ids, bool identity) const {
  for (LexerTransition& tr : state.transitions) {
    if (tr.target > kU32Max - offset) base::fatal("lexer DFA transition target overflow");
    tr.target += offset;
  }
  for (uint32_t& t : state.epsilons) {
    if (t > kU32Max - offset) base::fatal("lexer DFA epsilon target overflow");
    t += offset;
  }
  if (identity) return;
  const auto remap = [&](const BitSet& old) {
    BitSet out(num_groups());
    for (uint64_t i : old) {
      if (i >= group_ids.size()) base::fatal("lexer DFA component group index out of range");
      out.insert(group_ids[i]);
    }
    return out;
  };
  state.finalizers = remap(state.finalizers);
  state.possible_future_group_ids = remap(state.possible_future_group_ids);
}

// Shared first half of the two appends: checks the group map, copies the
// component's group byte sets to their global ids and returns the offset of
// the appended states and whether the group map is the identity.
std::pair<uint32_t, bool> LexerDfa::prepare_append(const LexerDfa& component,
                                                   std::span<const uint64_t> group_ids) {
  reset_all_caches();
  if (group_ids.size() != component.group_id_to_u8set_.size()) {
    base::fatal("one global group ID is required per component group");
  }
  if (states_.size() > kU32Max) base::fatal("lexer DFA state ID overflow");
  const auto offset = static_cast<uint32_t>(states_.size());
  for (size_t i = 0; i < group_ids.size(); ++i) {
    if (group_ids[i] >= group_id_to_u8set_.size()) {
      base::fatal("global lexer group ID is out of range");
    }
    group_id_to_u8set_[group_ids[i]] = component.group_id_to_u8set_[i];
  }
  bool identity = group_ids.size() == group_id_to_u8set_.size();
  for (size_t i = 0; identity && i < group_ids.size(); ++i) identity = group_ids[i] == i;
  return {offset, identity};
}

uint32_t LexerDfa::append_rebased_from(const LexerDfa& component,
                                       std::span<const uint64_t> group_ids) {
  const auto [offset, identity] = prepare_append(component, group_ids);
  const size_t count = component.states_.size();
  std::vector<LexerDfaState> copies(count);
  for_each_index(count, rebase_in_parallel(count), [&](size_t i) {
    copies[i] = component.states_[i].clone();
    rebase_state(copies[i], offset, group_ids, identity);
  });
  states_.reserve(states_.size() + count);
  for (LexerDfaState& state : copies) states_.push_back(std::move(state));
  return offset;
}

uint32_t LexerDfa::append_rebased(LexerDfa component, std::span<const uint64_t> group_ids) {
  const auto [offset, identity] = prepare_append(component, group_ids);
  std::vector<LexerDfaState>& moved = component.states_;
  for_each_index(moved.size(), rebase_in_parallel(moved.size()),
                 [&](size_t i) { rebase_state(moved[i], offset, group_ids, identity); });
  states_.reserve(states_.size() + component.states_.size());
  for (LexerDfaState& state : component.states_) states_.push_back(std::move(state));
  return offset;
}

std::optional<std::vector<uint32_t>> LexerDfa::append_single_group_components(
    std::span<const SingleGroupComponent> components) {
  if (components.empty()) return std::vector<uint32_t>();
  reset_all_caches();
  if (states_.size() > kU32Max) return std::nullopt;
  std::vector<uint32_t> offsets;
  offsets.reserve(components.size());
  uint64_t next = states_.size();
  for (const SingleGroupComponent& c : components) {
    if (c.group_id >= group_id_to_u8set_.size()) return std::nullopt;
    if (c.dfa->num_groups() != 1) return std::nullopt;
    const uint64_t count = c.dfa->states_.size();
    if (count > kU32Max || next + count > kU32Max) return std::nullopt;
    offsets.push_back(static_cast<uint32_t>(next));
    group_id_to_u8set_[c.group_id] = c.dfa->group_id_to_u8set_[0];
    next += count;
  }
  // Components are copied in parallel, each into its own list; the lists
  // are appended in component order, so the result equals a serial copy.
  std::vector<std::vector<LexerDfaState>> copies(components.size());
  for_each_index(components.size(), components.size() > 1, [&](size_t i) {
    const SingleGroupComponent& c = components[i];
    const uint64_t only_group = c.group_id;
    copies[i].reserve(c.dfa->states_.size());
    for (const LexerDfaState& src : c.dfa->states_) {
      LexerDfaState copy = src.clone();
      rebase_state(copy, offsets[i], std::span<const uint64_t>(&only_group, 1), false);
      copies[i].push_back(std::move(copy));
    }
  });
  states_.reserve(next);
  for (std::vector<LexerDfaState>& list : copies) {
    for (LexerDfaState& state : list) states_.push_back(std::move(state));
  }
  return offsets;
}

// ---- Queries ------------------------------------------------------------------------

std::optional<uint32_t> LexerDfa::transition(uint32_t s, uint8_t byte) const {
  if (s >= states_.size()) return std::nullopt;
  return states_[s].transition(byte);
}

LexerDfaStats LexerDfa::compute_statistics() const {
  LexerDfaStats stats;
  for (size_t s = 0; s < states_.size(); ++s) {
    const LexerDfaState& state = states_[s];
    stats.transition_count += state.transitions.size();
    stats.epsilon_count += state.epsilons.size();
    if (!stats.has_self_loop) {
      for (const LexerTransition& tr : state.transitions) {
        if (tr.target == s) {
          stats.has_self_loop = true;
          break;
        }
      }
    }
  }
  return stats;
}

const LexerDfaStats& LexerDfa::statistics() const {
  return statistics_cache_.get_or_init([this] { return compute_statistics(); });
}

uint64_t LexerDfa::compute_fingerprint() const {
  base::FxHasher h;
  h.add(states_.size());
  for (const LexerDfaState& state : states_) {
    h.add(state.transitions.size());
    for (const LexerTransition& tr : state.transitions) {
      h.add(tr.byte);
      h.add(tr.target);
    }
    hash_bitset(h, state.finalizers);
    hash_bitset(h, state.possible_future_group_ids);
    h.add(state.epsilons.size());
    // The targets as their little-endian bytes: eight at a time, then a
    // final four-byte word (the hosts we build for are little-endian).
    static_assert(std::endian::native == std::endian::little);
    h.write_bytes(std::span(reinterpret_cast<const uint8_t*>(state.epsilons.data()),
                            state.epsilons.size() * sizeof(uint32_t)));
  }
  h.add(group_id_to_u8set_.size());
  for (const U8Set& set : group_id_to_u8set_) {
    for (uint64_t w : set.words()) h.add(w);
  }
  return h.finish();
}

uint64_t LexerDfa::fingerprint() const {
  return fingerprint_cache_.get_or_init([this] { return compute_fingerprint(); });
}

std::vector<uint32_t> LexerDfa::epsilon_closure(std::span<const uint32_t> input) const {
  const size_t n = states_.size();
  bool trivial = true;
  for (uint32_t s : input) {
    if (s >= n || !states_[s].epsilons.empty()) {
      trivial = false;
      break;
    }
  }
  if (trivial) {
    std::vector<uint32_t> out(input.begin(), input.end());
    sort_small(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // The seen set only answers membership; the result is sorted afterwards,
  // so its iteration order never escapes.
  base::FxHashSet<uint32_t> seen;
  seen.reserve(std::max<size_t>(4, input.size()));
  std::vector<uint32_t> stack;
  std::vector<uint32_t> out;
  for (uint32_t s : input) {
    if (s >= n) continue;
    if (seen.insert(s).second) stack.push_back(s);
  }
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n) base::fatal("lexer DFA epsilon target out of range");
    out.push_back(s);
    for (uint32_t t : states_[s].epsilons) {
      if (seen.insert(t).second) stack.push_back(t);
    }
  }
  sort_small(out);
  return out;
}

std::vector<uint32_t> LexerDfa::step_set(std::span<const uint32_t> input, uint8_t byte) const {
  const size_t n = states_.size();
  if (input.size() == 1) {
    const uint32_t s = input[0];
    if (s >= n) base::fatal("lexer DFA state index out of range");
    if (states_[s].epsilons.empty()) {
      const std::optional<uint32_t> t = states_[s].transition(byte);
      if (!t) return {};
      if (*t >= n) base::fatal("lexer DFA transition target out of range");
      if (states_[*t].epsilons.empty()) return {*t};
    }
  }
  const std::vector<uint32_t> closure = epsilon_closure(input);
  std::vector<uint32_t> targets;
  for (uint32_t s : closure) {
    if (s >= n) continue;
    if (const std::optional<uint32_t> t = states_[s].transition(byte)) targets.push_back(*t);
  }
  sort_small(targets);
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return epsilon_closure(targets);
}

std::optional<uint64_t> LexerDfa::compute_shortest_accept_len() const {
  const size_t n = states_.size();
  if (n == 0) return std::nullopt;
  std::vector<uint64_t> dist(n, kU64Max);
  std::deque<uint32_t> queue;
  dist[0] = 0;
  queue.push_back(0);
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    const uint64_t d = dist[s];
    const LexerDfaState& state = states_[s];
    if (!state.finalizers.is_empty()) return d;
    for (uint32_t t : state.epsilons) {
      if (t >= n) base::fatal("lexer DFA epsilon target out of range");
      if (d < dist[t]) {
        dist[t] = d;
        queue.push_front(t);
      }
    }
    const uint64_t d1 = d == kU64Max ? kU64Max : d + 1;
    for (const LexerTransition& tr : state.transitions) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
      if (d1 < dist[tr.target]) {
        dist[tr.target] = d1;
        queue.push_back(tr.target);
      }
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> LexerDfa::shortest_accept_len() const {
  return shortest_len_cache_.get_or_init([this] { return compute_shortest_accept_len(); });
}

bool operator==(const LexerDfa& a, const LexerDfa& b) {
  return a.states_ == b.states_ && a.group_id_to_u8set_ == b.group_id_to_u8set_;
}

std::string LexerDfa::debug_string() const {
  std::ostringstream os;
  os << "LexerDfa groups=" << num_groups() << '\n';
  for (size_t s = 0; s < states_.size(); ++s) {
    const LexerDfaState& state = states_[s];
    os << s << ':';
    for (const LexerTransition& tr : state.transitions) {
      os << ' ' << static_cast<unsigned>(tr.byte) << "->" << tr.target;
    }
    for (uint32_t t : state.epsilons) os << " eps->" << t;
    os << " fin=";
    append_members(os, state.finalizers);
    os << " fut=";
    append_members(os, state.possible_future_group_ids);
    os << '\n';
  }
  return os.str();
}

void PrintTo(const LexerDfa& dfa, std::ostream* os) { *os << dfa.debug_string(); }

}  // namespace quorvel::lexer
