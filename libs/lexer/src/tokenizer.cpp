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
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"
#include "tokenizer_tables_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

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

// ---- Virtual runtimes ---------------------------------------------------------

std::vector<VirtualTerminalRoot> Tokenizer::virtual_terminal_roots() const {
  std::vector<VirtualTerminalRoot> roots;
  if (virtual_unit_repeat) {
    roots.push_back({virtual_unit_repeat->terminal, virtual_unit_repeat->root_state,
                     VirtualTerminalRoot::kUnitRepeat});
  }
  for (const auto& rt : virtual_repeat_intersections) {
    roots.push_back({rt->terminal, rt->root_state, VirtualTerminalRoot::kRepeatIntersection});
  }
  append_residual_roots(roots);
  std::stable_sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) {
    return std::pair(a.terminal, a.root_state) < std::pair(b.terminal, b.root_state);
  });
  return roots;
}

// ---- Byte tables ----------------------------------------------------------------

std::shared_ptr<const std::vector<TokenizerStateSet>> Tokenizer::initial_byte_frontiers() const {
  return initial_byte_frontiers_.get_or_init([&] {
    const std::shared_ptr<const EpsilonClosureTable> closures = singleton_epsilon_closures();
    const auto table_size = [&]() -> size_t {
      return closures->form == EpsilonClosureTable::Form::kFull ? closures->full.size()
                                                                : closures->identity.size();
    };
    if (table_size() == 0) base::fatal("tokenizer reset state must have an epsilon closure");
    const std::span<const uint32_t> start = closures->closure(0);
    std::vector<TokenizerStateSet> frontiers(256);
    for (uint32_t b = 0; b < 256; ++b) {
      TokenizerStateSet& set = frontiers[b];
      for (uint32_t s : start) {
        const std::optional<uint32_t> t = next_state(s, static_cast<uint8_t>(b));
        if (!t) continue;
        if (*t < table_size()) {
          const std::span<const uint32_t> c = closures->closure(*t);
          set.insert(set.end(), c.begin(), c.end());
        } else {
          const std::vector<uint32_t> c = epsilon_closure_of(*t);
          set.insert(set.end(), c.begin(), c.end());
        }
      }
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    return std::make_shared<const std::vector<TokenizerStateSet>>(std::move(frontiers));
  });
}

std::shared_ptr<const std::vector<U8Set>> Tokenizer::all_self_loop_bytes() const {
  return all_self_loop_bytes_cache_.get_or_init([&] {
    const uint32_t n = num_states();
    std::vector<U8Set> loops(n);
    for (uint32_t s = 0; s < n; ++s) loops[s] = self_loop_bytes(s);
    return std::make_shared<const std::vector<U8Set>>(std::move(loops));
  });
}

U8Set Tokenizer::state_first_bytes(uint32_t state) const {
  const SharedFirstBytes& cells = state_first_bytes_cache_.get_or_init([&] {
    return std::make_shared<const std::vector<base::OnceCell<U8Set>>>(num_states());
  });
  if (state >= cells->size()) return U8Set();
  return (*cells)[state].get_or_init([&] {
    U8Set bytes;
    TokenizerTransitions it = transitions(state);
    while (const auto t = it.next()) bytes.insert(t->byte);
    return bytes;
  });
}

}  // namespace quorvel::lexer
