// Tokenizer: the record, its representation lookups and whole-tokenizer
// operations.
//
// Locating a state. Each segment list is sorted by state_offset and searched
// by binary search (locate_segment). The per-state queries try the
// representations in a fixed order; the orders differ between queries on
// purpose (a runtime root can be a static state that also has static rows):
//   next_state   packed rows (final when the state has a row), packed row
//                blocks, packed compressed segments, compressed segments, dfa
//   transitions  usable packed row, usable block row, compressed segment,
//                packed compressed segment, dfa, empty
//   metadata     packed metadata, metadata segments, dfa
//
// Lazily built tables sit in once-initialised cells; clear_lazy_caches()
// empties them all, and every mutation of the automaton fields is followed
// by it.
#include "quorvel/lexer/tokenizer.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

[[noreturn]] void index_fatal() { base::fatal("index out of bounds"); }

template <typename T>
std::span<const T> as_span(const std::shared_ptr<const std::vector<T>>& v) {
  if (!v) return {};
  return std::span<const T>(*v);
}

}  // namespace

// ---- TokenizerTransitions ---------------------------------------------------

std::optional<LexerTransition> TokenizerTransitions::next() {
  switch (cursor_.index()) {
    case 0: {  // Dfa
      Dfa& c = std::get<Dfa>(cursor_);
      if (c.rest.empty()) return std::nullopt;
      const LexerTransition t = c.rest.front();
      c.rest = c.rest.subspan(1);
      return t;
    }
    case 1: {  // Packed
      Packed& c = std::get<Packed>(cursor_);
      if (c.pos >= c.end) return std::nullopt;
      const std::optional<uint8_t> b = c.rows->bytes.get(c.pos);
      const std::optional<uint32_t> t = c.rows->targets.get(c.pos);
      if (!b || !t || (c.check_overflow && *t > kU32Max - c.offset)) {
        c.pos = c.end;  // a broken or overflowing entry ends the row
        return std::nullopt;
      }
      ++c.pos;
      return LexerTransition{*b, *t + c.offset};
    }
    case 2: {  // Compressed
      Compressed& c = std::get<Compressed>(cursor_);
      while (c.next_byte < 256) {
        const uint8_t b = static_cast<uint8_t>(c.next_byte++);
        if (const auto t = compressed_segment_next_local(*c.seg, c.local, b)) {
          return LexerTransition{b, c.seg->state_offset + *t};
        }
      }
      return std::nullopt;
    }
    case 3: {  // PackedCompressed
      PackedCompressed& c = std::get<PackedCompressed>(cursor_);
      while (c.next_byte < 256) {
        const uint8_t b = static_cast<uint8_t>(c.next_byte++);
        if (const auto t = c.seg->next_state(c.state, b)) return LexerTransition{b, *t};
      }
      return std::nullopt;
    }
    case 4: {  // UnitRepeat
      UnitRepeat& c = std::get<UnitRepeat>(cursor_);
      if (c.rest.is_empty()) return std::nullopt;
      const uint8_t b = *c.rest.begin();
      c.rest.remove(b);
      return LexerTransition{b, c.target};
    }
    case 5: {  // Owned
      Owned& c = std::get<Owned>(cursor_);
      if (c.pos >= c.pairs.size()) return std::nullopt;
      return c.pairs[c.pos++];
    }
    default:
      return std::nullopt;
  }
}

uint64_t TokenizerTransitions::len() const {
  switch (cursor_.index()) {
    case 0: return std::get<Dfa>(cursor_).rest.size();
    case 1: {
      const Packed& c = std::get<Packed>(cursor_);
      return c.end > c.pos ? c.end - c.pos : 0;
    }
    case 2: {
      const Compressed& c = std::get<Compressed>(cursor_);
      return expanded_transitions_of(*c.seg, c.seg->state_offset + c.local);
    }
    case 3: {
      const PackedCompressed& c = std::get<PackedCompressed>(cursor_);
      return c.seg->expanded_transitions_of(c.state);
    }
    case 4: return std::get<UnitRepeat>(cursor_).rest.count();
    case 5: {
      const Owned& c = std::get<Owned>(cursor_);
      return c.pairs.size() - c.pos;
    }
    default: return 0;
  }
}

std::vector<LexerTransition> TokenizerTransitions::collect() {
  std::vector<LexerTransition> out;
  out.reserve(len());
  while (const auto t = next()) out.push_back(*t);
  return out;
}

// ---- Construction -----------------------------------------------------------

Tokenizer Tokenizer::from_dfa(LexerDfa dfa, uint32_t num_terminals,
                              std::shared_ptr<const std::vector<Expr>> exprs) {
  Tokenizer t;
  t.dfa = std::move(dfa);
  t.num_terminals = num_terminals;
  t.exprs = std::move(exprs);
  return t;
}

Tokenizer Tokenizer::from_dfa_with_segments(LexerDfa dfa, uint32_t num_terminals,
                                            std::shared_ptr<const std::vector<Expr>> exprs,
                                            std::vector<CompressedTransitionSegment> segments) {
  Tokenizer t = from_dfa(std::move(dfa), num_terminals, std::move(exprs));
  t.compressed_transition_segments =
      std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  return t;
}

Tokenizer Tokenizer::clone() const {
  Tokenizer t;
  t.dfa = dfa.clone();
  t.num_terminals = num_terminals;
  t.packed_runtime_transitions = packed_runtime_transitions;
  t.packed_runtime_transition_segments = packed_runtime_transition_segments;
  t.compressed_transition_segments = compressed_transition_segments;
  t.packed_runtime_metadata = packed_runtime_metadata;
  t.packed_runtime_metadata_segments = packed_runtime_metadata_segments;
  t.packed_compressed_transition_segments = packed_compressed_transition_segments;
  t.virtual_unit_repeat = virtual_unit_repeat;
  t.virtual_repeat_intersections = virtual_repeat_intersections;
  t.virtual_residuals = virtual_residuals;
  t.exprs = exprs;
  t.terminal_residual_coordinates = terminal_residual_coordinates;
  t.singleton_epsilon_closures_ = singleton_epsilon_closures_;
  t.matched_terminals_cache_ = matched_terminals_cache_;
  t.initial_byte_frontiers_ = initial_byte_frontiers_;
  t.all_self_loop_bytes_cache_ = all_self_loop_bytes_cache_;
  t.transition_count_cache_ = transition_count_cache_;
  t.forced_minimized_state_count_cache_ = forced_minimized_state_count_cache_;
  t.sorted_dispatch_roots_cache_ = sorted_dispatch_roots_cache_;
  t.state_first_bytes_cache_ = state_first_bytes_cache_;
  t.epsilons_only_at_start_cache_ = epsilons_only_at_start_cache_;
  return t;
}

bool Tokenizer::is_plain() const {
  return !packed_runtime_transitions && packed_runtime_transition_segments->empty() &&
         compressed_transition_segments->empty() && !packed_runtime_metadata &&
         packed_runtime_metadata_segments->empty() &&
         packed_compressed_transition_segments->empty() && !has_virtual_runtimes();
}

void Tokenizer::clear_lazy_caches() {
  singleton_epsilon_closures_.reset();
  matched_terminals_cache_.reset();
  initial_byte_frontiers_.reset();
  all_self_loop_bytes_cache_.reset();
  transition_count_cache_.reset();
  forced_minimized_state_count_cache_.reset();
  sorted_dispatch_roots_cache_.reset();
  state_first_bytes_cache_.reset();
  epsilons_only_at_start_cache_.reset();
}

bool Tokenizer::testing_only_any_lazy_cell_filled() const {
  return singleton_epsilon_closures_.is_ready() || matched_terminals_cache_.is_ready() ||
         initial_byte_frontiers_.is_ready() || all_self_loop_bytes_cache_.is_ready() ||
         transition_count_cache_.is_ready() || forced_minimized_state_count_cache_.is_ready() ||
         sorted_dispatch_roots_cache_.is_ready() || state_first_bytes_cache_.is_ready() ||
         epsilons_only_at_start_cache_.is_ready();
}

// ---- Locating states --------------------------------------------------------

const CompressedTransitionSegment* Tokenizer::find_compressed_segment(uint32_t state) const {
  const auto segs = as_span(compressed_transition_segments);
  const auto i = locate_segment(segs, state, [](const CompressedTransitionSegment& s) {
    return static_cast<uint64_t>(s.state_count);
  });
  return i ? &segs[*i] : nullptr;
}

const PackedCompressedTransitionSegment* Tokenizer::find_packed_compressed_segment(
    uint32_t state) const {
  const auto segs = as_span(packed_compressed_transition_segments);
  const auto i = locate_segment(segs, state, [](const PackedCompressedTransitionSegment& s) {
    return static_cast<uint64_t>(s.state_count);
  });
  return i ? &segs[*i] : nullptr;
}

const PackedRuntimeTransitionSegment* Tokenizer::find_packed_transition_segment(
    uint32_t state) const {
  const auto segs = as_span(packed_runtime_transition_segments);
  const auto i = locate_segment(
      segs, state, [](const PackedRuntimeTransitionSegment& s) { return s.state_count(); });
  return i ? &segs[*i] : nullptr;
}

const PackedTokenizerMetadataSegment* Tokenizer::find_metadata_segment(uint32_t state) const {
  const auto segs = as_span(packed_runtime_metadata_segments);
  const auto i = locate_segment(
      segs, state, [](const PackedTokenizerMetadataSegment& s) { return s.state_count(); });
  return i ? &segs[*i] : nullptr;
}

bool Tokenizer::is_segment_state(uint32_t state) const {
  return find_compressed_segment(state) != nullptr ||
         find_packed_compressed_segment(state) != nullptr;
}

// ---- Whole-tokenizer operations ---------------------------------------------

uint32_t Tokenizer::num_states() const {
  uint32_t n = dfa.num_states();
  if (packed_runtime_metadata) n = std::max(n, packed_runtime_metadata->state_count);
  for (const PackedTokenizerMetadataSegment& seg : as_span(packed_runtime_metadata_segments)) {
    const uint64_t end =
        std::min<uint64_t>(static_cast<uint64_t>(seg.state_offset) + seg.state_count(), kU32Max);
    if (end > n) n = static_cast<uint32_t>(end);
  }
  return n;
}

uint64_t Tokenizer::transition_count() const {
  return transition_count_cache_.get_or_init([&] { return compute_transition_count(); });
}

void Tokenizer::preset_transition_count(uint64_t count) {
  transition_count_cache_.reset();
  (void)transition_count_cache_.get_or_init([&] { return count; });
}

uint64_t Tokenizer::compute_transition_count() const {
  uint64_t total = 0;
  for (const PackedRuntimeTransitionSegment& seg : as_span(packed_runtime_transition_segments)) {
    if (seg.transitions) total += seg.transitions->usable_transition_count();
  }
  for (const PackedCompressedTransitionSegment& seg :
       as_span(packed_compressed_transition_segments)) {
    total += seg.expanded_transition_count;
  }
  // The transitions held by `dfa` rows, or by the packed rows that stand in
  // for them (a loaded tokenizer keeps its rows only there).
  const auto base_rows = [&]() -> uint64_t {
    if (!packed_runtime_transitions) return dfa.transition_count();
    const PackedRuntimeTransitions& rows = *packed_runtime_transitions;
    uint64_t sum = rows.usable_transition_count();
    const auto states = dfa.states();
    for (uint64_t s = rows.row_count(); s < states.size(); ++s) {
      sum += states[s].transitions.size();
    }
    return sum;
  };
  if (packed_runtime_metadata) return total + base_rows();
  uint64_t covered_rows = 0;
  uint64_t expanded = 0;
  const auto states = dfa.states();
  for (const CompressedTransitionSegment& seg : as_span(compressed_transition_segments)) {
    expanded += seg.expanded_transition_count;
    if (static_cast<uint64_t>(seg.state_offset) + seg.state_count > states.size()) index_fatal();
    for (uint32_t i = 0; i < seg.state_count; ++i) {
      covered_rows += states[seg.state_offset + i].transitions.size();
    }
  }
  const uint64_t rest = base_rows();
  return total + expanded + (rest > covered_rows ? rest - covered_rows : 0);
}

LexerDfa Tokenizer::materialize_packed() const {
  LexerDfa out = dfa.clone();
  const uint32_t n = num_states();
  while (out.num_states() < n) out.add_state();

  if (packed_runtime_metadata) {
    const PackedTokenizerMetadata& meta = *packed_runtime_metadata;
    for (uint32_t s = 0; s < meta.state_count && s < out.num_states(); ++s) {
      const BitSet* fin = meta.finalizer_row(s);
      const BitSet* fut = meta.future_row(s);
      if (fin == nullptr || fut == nullptr) base::fatal("packed metadata covers every state");
      out.set_state_groups(s, *fin, *fut);
      for (uint32_t t : meta.epsilon_targets_of(s)) out.add_epsilon(s, t);
    }
  }
  for (const PackedTokenizerMetadataSegment& seg : as_span(packed_runtime_metadata_segments)) {
    if (!seg.metadata) continue;
    const PackedTokenizerMetadata& meta = *seg.metadata;
    for (uint32_t i = 0; i < meta.state_count; ++i) {
      const uint64_t s = static_cast<uint64_t>(seg.state_offset) + i;
      if (s >= out.num_states()) break;
      const BitSet* fin = meta.finalizer_row(i);
      const BitSet* fut = meta.future_row(i);
      if (fin == nullptr || fut == nullptr) {
        base::fatal("packed metadata segment covers every state");
      }
      out.set_state_groups(static_cast<uint32_t>(s), *fin, *fut);
      for (uint32_t t : meta.epsilon_targets_of(i)) {
        if (static_cast<uint64_t>(t) + seg.state_offset > kU32Max) continue;
        out.add_epsilon(static_cast<uint32_t>(s), t + seg.state_offset);
      }
    }
  }
  if (packed_runtime_transitions) {
    const PackedRuntimeTransitions& rows = *packed_runtime_transitions;
    const uint64_t count = std::min<uint64_t>(rows.row_count(), out.num_states());
    for (uint64_t s = 0; s < count; ++s) {
      if (!rows.row_length(static_cast<uint32_t>(s))) continue;
      out.set_transitions(static_cast<uint32_t>(s),
                          decode_packed_row(rows, static_cast<uint32_t>(s)));
    }
  }
  for (const PackedRuntimeTransitionSegment& seg : as_span(packed_runtime_transition_segments)) {
    if (!seg.transitions) continue;
    const uint64_t rows = seg.state_count();
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t s = static_cast<uint64_t>(seg.state_offset) + r;
      if (s >= out.num_states()) break;
      if (!seg.transitions->row_length(static_cast<uint32_t>(r))) continue;
      std::vector<LexerTransition> row;
      // Entries whose global target would pass u32::MAX are no transitions.
      for (const LexerTransition& t : decode_packed_row(*seg.transitions, static_cast<uint32_t>(r))) {
        if (t.target > kU32Max - seg.state_offset) continue;
        row.push_back({t.byte, t.target + seg.state_offset});
      }
      out.set_transitions(static_cast<uint32_t>(s), std::move(row));
    }
  }
  return out;
}

LexerDfa Tokenizer::materialize() const {
  LexerDfa out = materialize_packed();
  for (const CompressedTransitionSegment& seg : as_span(compressed_transition_segments)) {
    expand_segment_rows(seg, out);
  }
  for (const PackedCompressedTransitionSegment& seg :
       as_span(packed_compressed_transition_segments)) {
    for (uint32_t i = 0; i < seg.state_count; ++i) {
      const uint64_t s = static_cast<uint64_t>(seg.state_offset) + i;
      if (s >= out.num_states()) break;
      uint32_t table[256];
      std::fill(std::begin(table), std::end(table), kU32Max);
      if (const auto range = seg.row_range(static_cast<uint32_t>(s))) {
        for (uint32_t e = range->first; e < range->second; ++e) {
          const std::optional<uint8_t> cls = seg.classes.get(e);
          const std::optional<int64_t> delta = seg.delta_of(e);
          if (!cls || !delta || !seg.class_members || *cls >= seg.class_members->size()) continue;
          const int64_t target = static_cast<int64_t>(s) + *delta;
          // A target outside the automaton would break the DFA; validated
          // segments never have one.
          if (target < 0 || target >= static_cast<int64_t>(out.num_states())) continue;
          for (uint8_t b : (*seg.class_members)[*cls]) table[b] = static_cast<uint32_t>(target);
        }
      }
      std::vector<LexerTransition> row;
      for (uint32_t b = 0; b < 256; ++b) {
        if (table[b] != kU32Max) row.push_back({static_cast<uint8_t>(b), table[b]});
      }
      out.set_transitions(static_cast<uint32_t>(s), std::move(row));
    }
  }
  return out;
}

// ---- Per-state queries ------------------------------------------------------

std::optional<uint32_t> Tokenizer::next_state(uint32_t state, uint8_t byte) const {
  if (packed_runtime_transitions && packed_runtime_transitions->byte_offsets &&
      static_cast<uint64_t>(state) + 1 < packed_runtime_transitions->byte_offsets->size()) {
    return packed_runtime_transitions->lookup(state, byte);
  }
  if (const PackedRuntimeTransitionSegment* seg = find_packed_transition_segment(state)) {
    const std::optional<uint32_t> t = seg->transitions->lookup(state - seg->state_offset, byte);
    if (!t || *t > kU32Max - seg->state_offset) return std::nullopt;
    return *t + seg->state_offset;
  }
  if (const PackedCompressedTransitionSegment* seg = find_packed_compressed_segment(state)) {
    return seg->next_state(state, byte);
  }
  if (const CompressedTransitionSegment* seg = find_compressed_segment(state)) {
    const auto t = compressed_segment_next_local(*seg, state - seg->state_offset, byte);
    if (!t) return std::nullopt;
    return seg->state_offset + *t;
  }
  return dfa.transition(state, byte);
}

TokenizerTransitions Tokenizer::transitions(uint32_t state) const {
  using T = TokenizerTransitions;
  if (packed_runtime_transitions) {
    if (const auto range = packed_runtime_transitions->row_range(state)) {
      return T(T::Packed{packed_runtime_transitions.get(), range->first, range->second, 0, false});
    }
  }
  if (const PackedRuntimeTransitionSegment* seg = find_packed_transition_segment(state)) {
    if (const auto range = seg->transitions->row_range(state - seg->state_offset)) {
      return T(T::Packed{seg->transitions.get(), range->first, range->second, seg->state_offset,
                         true});
    }
  }
  if (const CompressedTransitionSegment* seg = find_compressed_segment(state)) {
    return T(T::Compressed{seg, state - seg->state_offset, 0});
  }
  if (const PackedCompressedTransitionSegment* seg = find_packed_compressed_segment(state)) {
    return T(T::PackedCompressed{seg, state, 0});
  }
  if (state < dfa.num_states()) return T(T::Dfa{dfa.state(state).transitions});
  return T(T::Empty{});
}

const BitSet& Tokenizer::finalizers(uint32_t state) const {
  if (packed_runtime_metadata && state < packed_runtime_metadata->state_count) {
    const BitSet* row = packed_runtime_metadata->finalizer_row(state);
    if (row == nullptr) base::fatal("packed tokenizer finalizer row must cover every state");
    return *row;
  }
  if (const PackedTokenizerMetadataSegment* seg = find_metadata_segment(state)) {
    const BitSet* row = seg->metadata->finalizer_row(state - seg->state_offset);
    if (row == nullptr) base::fatal("packed tokenizer metadata segment must cover every state");
    return *row;
  }
  if (state >= dfa.num_states()) index_fatal();
  return dfa.state(state).finalizers;
}

const BitSet& Tokenizer::future_groups(uint32_t state) const {
  if (packed_runtime_metadata && state < packed_runtime_metadata->state_count) {
    const BitSet* row = packed_runtime_metadata->future_row(state);
    if (row == nullptr) base::fatal("packed tokenizer future row must cover every state");
    return *row;
  }
  if (const PackedTokenizerMetadataSegment* seg = find_metadata_segment(state)) {
    const BitSet* row = seg->metadata->future_row(state - seg->state_offset);
    if (row == nullptr) base::fatal("packed tokenizer metadata segment must cover every state");
    return *row;
  }
  if (state >= dfa.num_states()) index_fatal();
  return dfa.state(state).possible_future_group_ids;
}

std::pair<std::span<const uint32_t>, uint32_t> Tokenizer::stored_epsilon_targets(
    uint32_t state) const {
  if (packed_runtime_metadata && state < packed_runtime_metadata->state_count) {
    return {packed_runtime_metadata->epsilon_targets_of(state), 0};
  }
  if (const PackedTokenizerMetadataSegment* seg = find_metadata_segment(state)) {
    return {seg->metadata->epsilon_targets_of(state - seg->state_offset), seg->state_offset};
  }
  if (state < dfa.num_states()) return {dfa.state(state).epsilons, 0};
  return {{}, 0};
}

bool Tokenizer::has_epsilon_targets(uint32_t state) const {
  return !stored_epsilon_targets(state).first.empty();
}

std::vector<uint32_t> Tokenizer::epsilon_targets(uint32_t state) const {
  const auto [targets, offset] = stored_epsilon_targets(state);
  std::vector<uint32_t> out;
  out.reserve(targets.size());
  for (uint32_t t : targets) {
    if (t > kU32Max - offset) continue;  // no state id; never in a validated tokenizer
    out.push_back(t + offset);
  }
  return out;
}

bool Tokenizer::has_epsilons() const {
  if (packed_runtime_metadata && packed_runtime_metadata->has_epsilon_states()) return true;
  for (const PackedTokenizerMetadataSegment& seg : as_span(packed_runtime_metadata_segments)) {
    if (seg.metadata && seg.metadata->has_epsilon_states()) return true;
  }
  return dfa.has_epsilons();
}

std::vector<uint32_t> Tokenizer::epsilon_closure(std::span<const uint32_t> states) const {
  const bool no_packed_metadata =
      !packed_runtime_metadata && packed_runtime_metadata_segments->empty();
  if (no_packed_metadata &&
      std::all_of(states.begin(), states.end(), [&](uint32_t s) { return s < dfa.num_states(); })) {
    return dfa.epsilon_closure(states);
  }
  if (std::none_of(states.begin(), states.end(),
                   [&](uint32_t s) { return has_epsilon_targets(s); })) {
    std::vector<uint32_t> out(states.begin(), states.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::vector<uint32_t> stack(states.rbegin(), states.rend());  // first input on top
  std::vector<uint32_t> out;
  absl::flat_hash_set<uint32_t> seen;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    if (!seen.insert(s).second) continue;
    out.push_back(s);
    const auto [targets, offset] = stored_epsilon_targets(s);
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      if (*it <= kU32Max - offset) stack.push_back(*it + offset);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<uint32_t>> Tokenizer::start_epsilon_targets() const {
  std::vector<uint32_t> roots;
  if (packed_runtime_metadata && packed_runtime_metadata->state_count > 0) {
    const auto t = packed_runtime_metadata->epsilon_targets_of(0);
    roots.assign(t.begin(), t.end());
  } else if (const auto segs = as_span(packed_runtime_metadata_segments);
             !segs.empty() && segs.front().state_offset == 0 && segs.front().state_count() > 0) {
    const auto t = segs.front().metadata->epsilon_targets_of(0);
    roots.assign(t.begin(), t.end());
  } else if (dfa.num_states() > 0) {
    roots = dfa.state(0).epsilons;
  }
  if (roots.size() < 2) return std::nullopt;
  if (transitions(0).next().has_value()) return std::nullopt;
  for (uint32_t r : roots) {
    if (has_epsilon_targets(r)) return std::nullopt;
  }
  return roots;
}

std::optional<std::vector<std::vector<uint32_t>>> Tokenizer::start_target_components() const {
  const std::optional<std::vector<uint32_t>> roots = start_epsilon_targets();
  if (!roots) return std::nullopt;
  const uint32_t n = dfa.num_states();
  constexpr uint32_t kUnlabelled = kU32Max;
  std::vector<uint32_t> label(n, kUnlabelled);
  const uint32_t hub_label = static_cast<uint32_t>(roots->size());
  if (n > 0) label[0] = hub_label;
  std::vector<std::vector<uint32_t>> components;
  components.reserve(roots->size());
  std::vector<uint32_t> stack;
  for (uint32_t k = 0; k < roots->size(); ++k) {
    const uint32_t root = (*roots)[k];
    if (root >= n || label[root] != kUnlabelled) return std::nullopt;
    std::vector<uint32_t> members;
    label[root] = k;
    members.push_back(root);
    stack.assign(1, root);
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      const LexerDfaState& st = dfa.state(s);
      const auto visit = [&](uint32_t t) {
        if (t >= n) return false;
        if (label[t] == kUnlabelled) {
          label[t] = k;
          members.push_back(t);
          stack.push_back(t);
          return true;
        }
        return label[t] == k;
      };
      for (const LexerTransition& tr : st.transitions) {
        if (!visit(tr.target)) return std::nullopt;
      }
      for (uint32_t e : st.epsilons) {
        if (!visit(e)) return std::nullopt;
      }
    }
    std::sort(members.begin(), members.end());
    components.push_back(std::move(members));
  }
  return components;
}

// ---- Lazily built tables ----------------------------------------------------

bool Tokenizer::epsilons_only_at_start() const {
  return epsilons_only_at_start_cache_.get_or_init([&] {
    const std::optional<std::vector<uint32_t>> roots = start_epsilon_targets();
    if (!roots) return false;
    const uint32_t n = num_states();
    std::vector<bool> visited(n, false);
    std::vector<uint32_t> stack(roots->rbegin(), roots->rend());
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      if (s >= n) return false;
      if (visited[s]) continue;
      visited[s] = true;
      if (has_epsilon_targets(s)) return false;
      TokenizerTransitions it = transitions(s);
      while (const auto t = it.next()) stack.push_back(t->target);
    }
    return true;
  });
}

std::optional<bool> Tokenizer::epsilons_only_at_start_cached() const {
  if (const bool* v = epsilons_only_at_start_cache_.get()) return *v;
  return std::nullopt;
}

void Tokenizer::preset_epsilons_only_at_start(bool value) {
  epsilons_only_at_start_cache_.reset();
  (void)epsilons_only_at_start_cache_.get_or_init([&] { return value; });
}

std::shared_ptr<const EpsilonClosureTable> Tokenizer::singleton_epsilon_closures() const {
  return singleton_epsilon_closures_.get_or_init([&] {
    if (!packed_runtime_metadata && packed_runtime_metadata_segments->empty()) {
      return std::make_shared<const EpsilonClosureTable>(dfa.epsilon_closure_table());
    }
    const uint32_t n = num_states();
    EpsilonClosureTable table;
    table.form = EpsilonClosureTable::Form::kSparse;
    table.identity.resize(n);
    table.sparse.resize(n);
    for (uint32_t s = 0; s < n; ++s) {
      table.identity[s] = s;
      if (!has_epsilon_targets(s)) continue;
      std::vector<uint32_t> closure = epsilon_closure_of(s);
      if (closure.size() != 1) table.sparse[s] = std::move(closure);
    }
    return std::make_shared<const EpsilonClosureTable>(std::move(table));
  });
}

std::shared_ptr<const MatchedTerminalsTable> Tokenizer::matched_terminals() const {
  return matched_terminals_cache_.get_or_init([&] {
    const uint32_t n = num_states();
    MatchedTerminalsTable table;
    table.offsets.reserve(static_cast<size_t>(n) + 1);
    table.offsets.push_back(0);
    for (uint32_t s = 0; s < n; ++s) {
      for (uint64_t t : finalizers(s)) table.ids.push_back(static_cast<uint32_t>(t));
      table.offsets.push_back(static_cast<uint32_t>(table.ids.size()));
    }
    return std::make_shared<const MatchedTerminalsTable>(std::move(table));
  });
}

std::shared_ptr<const std::vector<uint32_t>> Tokenizer::sorted_dispatch_roots() const {
  if (const SharedIds* ready = sorted_dispatch_roots_cache_.get()) return *ready;
  std::optional<std::vector<uint32_t>> roots = start_epsilon_targets();
  if (!roots) return nullptr;  // the cell stays unset
  return sorted_dispatch_roots_cache_.get_or_init([&] {
    std::sort(roots->begin(), roots->end());
    roots->erase(std::unique(roots->begin(), roots->end()), roots->end());
    return std::make_shared<const std::vector<uint32_t>>(std::move(*roots));
  });
}

}  // namespace quorvel::lexer
