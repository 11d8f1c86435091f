// Tokenizer per-state queries: where a byte leads, which transitions leave a
// state, which terminals are accepted or still completable there, and the
// epsilon targets, each found by trying the representations in the fixed
// order listed in tokenizer.hpp.
//
// Virtual runtimes come first. Their owner tables are only consulted when a
// runtime list is non-empty, so a tokenizer without runtimes pays nothing
// for them on the hot path. The owner of a state among one runtime list is
// asked of the shared table held by the first runtime of that list; an
// answer at or past the list's length counts as no owner.
#include <algorithm>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"
#include "tokenizer_tables_internal.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// The class members of a compressed segment's class; fatal past the table.
std::span<const uint8_t> class_bytes(const std::vector<std::vector<uint8_t>>* members,
                                     uint32_t cls) {
  if (members == nullptr || cls >= members->size()) index_fatal();
  return (*members)[cls];
}


// Walks the row of `state` when a compressed or a packed compressed segment
// holds it: f(delta, bytes_of) per entry, the entry moving on the bytes
// bytes_of() returns to state + delta (fetched only when asked, so a class
// past the table is fatal only for an entry whose bytes are read). Packed
// entries whose delta or class cannot be read, or whose class is past the
// table, are skipped. False when no such segment holds the state.
template <typename F>
bool for_each_segment_row_entry(const Tokenizer& tok, uint32_t state, F&& f) {
  if (const CompressedTransitionSegment* seg = tok.find_compressed_segment(state)) {
    const auto [lo, hi] = compressed_row(*seg, state - seg->state_offset);
    for (uint32_t e = lo; e < hi; ++e) {
      const int64_t target = int64_t{seg->state_offset} + (*seg->entry_targets)[e];
      const auto bytes_of = [&] {
        return class_bytes(seg->class_members.get(), (*seg->entry_classes)[e]);
      };
      f(target - int64_t{state}, bytes_of);
    }
    return true;
  }
  if (const PackedCompressedTransitionSegment* seg = tok.find_packed_compressed_segment(state)) {
    const auto range = seg->row_range(state);
    if (!range || range->second < range->first || !seg->class_members) return true;
    for (uint32_t e = range->first; e < range->second; ++e) {
      const std::optional<int64_t> delta = seg->delta_of(e);
      const std::optional<uint8_t> cls = seg->classes.get(e);
      if (!delta || !cls || *cls >= seg->class_members->size()) continue;
      const auto bytes_of = [&]() -> std::span<const uint8_t> {
        return (*seg->class_members)[*cls];
      };
      f(*delta, bytes_of);
    }
    return true;
  }
  return false;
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

// ---- Owners -------------------------------------------------------------------

const VirtualBinaryRepeatIntersectionRuntime* Tokenizer::repeat_intersection_owner(
    uint32_t state) const {
  return owning_runtime(virtual_repeat_intersections, state);
}

// ---- next_state ---------------------------------------------------------------

std::optional<uint32_t> Tokenizer::next_state(uint32_t state, uint8_t byte) const {
  if (!virtual_residuals.empty()) [[unlikely]] {
    // The owner's answer is final, whatever it is.
    if (const auto* rt = residual_owner(state)) return rt->next_state(state, byte);
  }
  if (!virtual_repeat_intersections.empty()) [[unlikely]] {
    if (const auto* rt = repeat_intersection_owner(state)) return rt->next_state(state, byte);
  }
  if (const VirtualZeroMinUnitRepeatRuntime* u = virtual_unit_repeat.get()) [[unlikely]] {
    // The root's static rows are not consulted: the runtime owns its moves.
    if (state == u->root_state || u->owns(state)) return u->step(state, byte);
  }
  return static_next_state(state, byte);
}

std::optional<uint32_t> Tokenizer::static_next_state(uint32_t state, uint8_t byte) const {
  // The emptiness checks keep a plain tokenizer at one branch per list
  // before the dfa row search.
  if (packed_runtime_transitions) [[unlikely]] {
    if (packed_runtime_transitions->byte_offsets &&
        static_cast<uint64_t>(state) + 1 < packed_runtime_transitions->byte_offsets->size()) {
      return packed_runtime_transitions->lookup(state, byte);
    }
  }
  if (!packed_runtime_transition_segments->empty()) [[unlikely]] {
    if (const PackedRuntimeTransitionSegment* seg = find_packed_transition_segment(state)) {
      const std::optional<uint32_t> t = seg->transitions->lookup(state - seg->state_offset, byte);
      if (!t || *t > kU32Max - seg->state_offset) return std::nullopt;
      return *t + seg->state_offset;
    }
  }
  if (!packed_compressed_transition_segments->empty()) [[unlikely]] {
    if (const PackedCompressedTransitionSegment* seg = find_packed_compressed_segment(state)) {
      return seg->next_state(state, byte);
    }
  }
  if (!compressed_transition_segments->empty()) {
    if (const CompressedTransitionSegment* seg = find_compressed_segment(state)) {
      const auto t = compressed_segment_next_local(*seg, state - seg->state_offset, byte);
      if (!t) return std::nullopt;
      return seg->state_offset + *t;
    }
  }
  const std::span<const LexerDfaState> states = dfa.states();
  if (state >= states.size()) return std::nullopt;
  return states[state].transition(byte);
}

// ---- transitions --------------------------------------------------------------

TokenizerTransitions Tokenizer::transitions(uint32_t state) const {
  using T = TokenizerTransitions;
  if (!virtual_residuals.empty()) [[unlikely]] {
    if (const auto* rt = residual_owner(state)) {
      if (std::optional<std::vector<LexerTransition>> pairs = rt->transitions(state)) {
        return T(T::Owned{std::move(*pairs), 0});
      }
    }
  }
  if (!virtual_repeat_intersections.empty()) [[unlikely]] {
    if (const auto* rt = repeat_intersection_owner(state)) {
      if (std::optional<std::vector<LexerTransition>> pairs = rt->transitions(state)) {
        return T(T::Owned{std::move(*pairs), 0});
      }
    }
  }
  if (const VirtualZeroMinUnitRepeatRuntime* u = virtual_unit_repeat.get()) [[unlikely]] {
    if (state == u->root_state || u->owns(state)) {
      const uint64_t i = *u->index_of(state);
      // The last counter has no move; no static representation holds it.
      if (i < u->max) return T(T::UnitRepeat{u->body, u->physical_state_count + static_cast<uint32_t>(i)});
    }
  }
  return static_transitions(state);
}

TokenizerTransitions Tokenizer::static_transitions(uint32_t state) const {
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

// ---- finalizers / future groups ----------------------------------------------

const BitSet& Tokenizer::finalizers(uint32_t state) const {
  if (!virtual_residuals.empty()) [[unlikely]] {
    if (const auto* rt = residual_owner(state)) {
      const uint8_t kind = rt->accept_state(state);
      if (kind == 1) return rt->accepting;
      if (kind == 0) return rt->dead;
    }
  }
  if (!virtual_repeat_intersections.empty()) [[unlikely]] {
    if (const auto* rt = repeat_intersection_owner(state)) {
      const uint8_t kind = rt->accept_state(state).first;
      if (kind == 1) return rt->accepting;
      if (kind == 0) return rt->dead;
    }
  }
  if (const VirtualZeroMinUnitRepeatRuntime* u = virtual_unit_repeat.get()) [[unlikely]] {
    if (const BitSet* set = u->finalizers(state)) return *set;
  }
  return static_finalizers(state);
}

const BitSet& Tokenizer::future_groups(uint32_t state) const {
  if (!virtual_residuals.empty()) [[unlikely]] {
    if (const auto* rt = residual_owner(state)) {
      if (const BitSet* set = rt->future_groups(state)) return *set;
      // Undecided: a virtual id has no static row to fall back on, so it
      // keeps the terminal as still completable.
      if (state >= num_states()) return rt->live;
    }
  }
  if (!virtual_repeat_intersections.empty()) [[unlikely]] {
    if (const auto* rt = repeat_intersection_owner(state)) {
      const auto [kind, live] = rt->accept_state(state);
      if (kind != 2) return live ? rt->live : rt->dead;
    }
  }
  if (const VirtualZeroMinUnitRepeatRuntime* u = virtual_unit_repeat.get()) [[unlikely]] {
    if (const BitSet* set = u->future_groups(state)) return *set;
  }
  return static_future_groups(state);
}

const BitSet& Tokenizer::static_finalizers(uint32_t state) const {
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

const BitSet& Tokenizer::static_future_groups(uint32_t state) const {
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

// ---- epsilon targets ----------------------------------------------------------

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
  if (has_virtual_runtimes()) [[unlikely]] {
    if (residual_owner(state) != nullptr) return false;
    if (repeat_intersection_owner(state) != nullptr) return false;
    if (virtual_unit_repeat && virtual_unit_repeat->owns(state)) return false;
  }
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

// ---- Rows as bytes ------------------------------------------------------------

U8Set Tokenizer::self_loop_bytes(uint32_t state) const {
  U8Set out;
  const bool in_segment =
      for_each_segment_row_entry(*this, state, [&](int64_t delta, const auto& bytes_of) {
        if (delta != 0) return;
        for (uint8_t b : bytes_of()) out.insert(b);
      });
  if (in_segment) return out;
  TokenizerTransitions it = transitions(state);
  while (const auto t = it.next()) {
    if (t->target == state) out.insert(t->byte);
  }
  return out;
}

void Tokenizer::fill_dense_row(uint32_t state, std::span<uint32_t, 256> row) const {
  std::fill(row.begin(), row.end(), kU32Max);
  const bool in_segment =
      for_each_segment_row_entry(*this, state, [&](int64_t delta, const auto& bytes_of) {
        // Not checked against the segment range, as the stored rows say.
        const uint32_t target = static_cast<uint32_t>(static_cast<int64_t>(state) + delta);
        for (uint8_t b : bytes_of()) row[b] = target;
      });
  if (in_segment) return;
  TokenizerTransitions it = transitions(state);
  while (const auto t = it.next()) row[t->byte] = t->target;
}

std::array<uint32_t, 256> Tokenizer::dense_row(uint32_t state) const {
  std::array<uint32_t, 256> row;
  fill_dense_row(state, row);
  return row;
}

std::pair<bool, uint32_t> Tokenizer::step_keeps_terminal_live(uint32_t state, uint32_t terminal,
                                                              uint8_t byte) const {
  const std::optional<uint32_t> t = next_state(state, byte);
  if (!t) return {false, 0};
  if (finalizers(*t).contains(terminal)) return {true, *t};
  return {future_groups(*t).contains(terminal), *t};
}

// ---- Dispatch roots -----------------------------------------------------------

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


}  // namespace quorvel::lexer
