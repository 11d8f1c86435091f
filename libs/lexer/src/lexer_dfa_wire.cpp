// Writer and reader of the lexer DFA wire form, with the epsilon metadata
// states that carry epsilon edges through a record that has no field for
// them. One template serves the writer and the sizer so they cannot drift.
#include "quorvel/lexer/lexer_dfa_wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"

namespace quorvel::lexer {
namespace {

using base::Result;

// Bytes of one (byte u8, target u32) transition entry on the wire.
constexpr std::size_t kWireTransitionBytes = 5;

template <typename Sink>
void put_transition(Sink& out, uint8_t byte, uint32_t target) {
  out.put_u8(byte);
  out.put_u32(target);
}

// Metadata and trailer states carry empty BitSets: no words, domain 0.
template <typename Sink>
void put_empty_bitsets(Sink& out) {
  for (int i = 0; i < 2; ++i) {
    out.put_count(0);
    out.put_u64(0);
  }
}

template <typename Sink>
Result<void> write_wire(const LexerDfa& dfa, Sink& out) {
  const std::span<const LexerDfaState> states = dfa.states();
  // Checked before anything is written, so a failed write leaves no bytes.
  uint64_t metadata_states = 0;
  for (const LexerDfaState& s : states) {
    for (const LexerTransition& t : s.transitions) {
      if (t.target == kReservedDeadTarget) {
        return base::SerializationError("lexer DFA contains the reserved dead transition target");
      }
    }
    const uint64_t chunks =
        (s.epsilons.size() + kEpsilonTargetsPerMetadataState - 1) / kEpsilonTargetsPerMetadataState;
    if (__builtin_add_overflow(metadata_states, chunks, &metadata_states)) {
      base::fatal("serialized DFA state count should fit in usize");
    }
  }
  // The trailer holds M as a u32; a count beyond it cannot be described.
  if (metadata_states > std::numeric_limits<uint32_t>::max()) {
    base::fatal("serialized DFA state count should fit in usize");
  }
  uint64_t total = 0;
  if (__builtin_add_overflow(uint64_t{states.size()}, metadata_states, &total) ||
      __builtin_add_overflow(total, metadata_states > 0 ? 1u : 0u, &total)) {
    base::fatal("serialized DFA state count should fit in usize");
  }

  out.put_count(total);
  for (const LexerDfaState& s : states) {
    out.put_count(s.transitions.size());
    for (const LexerTransition& t : s.transitions) put_transition(out, t.byte, t.target);
    QUORVEL_TRY_VOID(out.write(s.finalizers));
    QUORVEL_TRY_VOID(out.write(s.possible_future_group_ids));
  }
  if (metadata_states > 0) {
    for (uint32_t source = 0; source < states.size(); ++source) {
      const std::vector<uint32_t>& eps = states[source].epsilons;
      for (std::size_t start = 0; start < eps.size(); start += kEpsilonTargetsPerMetadataState) {
        const std::size_t end =
            std::min<std::size_t>(eps.size(), start + kEpsilonTargetsPerMetadataState);
        out.put_count(3 + (end - start));
        put_transition(out, 0, kReservedDeadTarget);
        put_transition(out, 1, kEpsilonMetadataTag);
        put_transition(out, 2, source);
        for (std::size_t k = start; k < end; ++k) {
          put_transition(out, static_cast<uint8_t>(3 + (k - start)), eps[k]);
        }
        put_empty_bitsets(out);
      }
    }
    out.put_count(4);
    put_transition(out, 0, kReservedDeadTarget);
    put_transition(out, 1, kEpsilonTrailerTag);
    put_transition(out, 2, static_cast<uint32_t>(states.size()));
    put_transition(out, 3, static_cast<uint32_t>(metadata_states));
    put_empty_bitsets(out);
  }
  out.put_count(dfa.group_id_to_u8set().size());
  for (const U8Set& set : dfa.group_id_to_u8set()) {
    out.put_u128(set.lo);
    out.put_u128(set.hi);
  }
  return {};
}

Result<DfaStateWire> read_state_wire(base::RecordReader& in) {
  DfaStateWire state;
  const uint64_t count = QUORVEL_TRY(in.read_count());
  // The entries must all be in the input before the row is allocated.
  const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take_elements(count, kWireTransitionBytes));
  state.transitions.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < state.transitions.size(); ++i) {
    const uint8_t* entry = bytes.data() + i * kWireTransitionBytes;
    state.transitions[i].byte = entry[0];
    std::memcpy(&state.transitions[i].target, entry + 1, sizeof(uint32_t));
  }
  state.finalizers = QUORVEL_TRY(in.read<BitSet>());
  state.possible_future_group_ids = QUORVEL_TRY(in.read<BitSet>());
  return state;
}

// The target of the first entry for `byte`, or none. Wire rows are not yet
// known to be sorted, so this is a scan.
std::optional<uint32_t> entry_for(const DfaStateWire& s, uint8_t byte) {
  for (const LexerTransition& t : s.transitions) {
    if (t.byte == byte) return t.target;
  }
  return std::nullopt;
}

bool bitsets_all_clear(const DfaStateWire& s) {
  auto zero = [](uint64_t w) { return w == 0; };
  return std::ranges::all_of(s.finalizers.words(), zero) &&
         std::ranges::all_of(s.possible_future_group_ids.words(), zero);
}

std::unexpected<base::CoreError> fail(const char* text) { return base::SerializationError(text); }


template <typename Sink>
Result<void> write_segment(Sink& out, const CompressedTransitionSegment& seg) {
  static const std::vector<uint8_t> kNoBytes;
  static const std::vector<std::vector<uint8_t>> kNoClasses;
  static const std::vector<uint32_t> kNoWords;
  const auto& byte_to_class = seg.byte_to_class ? *seg.byte_to_class : kNoBytes;
  const auto& classes = seg.class_members ? *seg.class_members : kNoClasses;
  const auto& rows = seg.row_offsets ? *seg.row_offsets : kNoWords;
  const auto& entry_classes = seg.entry_classes ? *seg.entry_classes : kNoBytes;
  const auto& entry_targets = seg.entry_targets ? *seg.entry_targets : kNoWords;
  if (entry_classes.size() != entry_targets.size()) {
    base::fatal("compressed transition segment entry arrays differ in length");
  }
  out.put_u32(seg.state_offset);
  out.put_u32(seg.state_count);
  out.put_count(byte_to_class.size());
  out.put_bytes(byte_to_class);
  out.put_count(classes.size());
  for (const std::vector<uint8_t>& members : classes) {
    out.put_count(members.size());
    out.put_bytes(members);
  }
  out.put_count(rows.size());
  for (uint32_t r : rows) out.put_u32(r);
  out.put_count(entry_classes.size());
  for (size_t i = 0; i < entry_classes.size(); ++i) put_transition(out, entry_classes[i], entry_targets[i]);
  out.put_u64(seg.expanded_transition_count);
  return {};
}

template <typename T>
const std::vector<T>& or_empty(const std::shared_ptr<const std::vector<T>>& p) {
  static const std::vector<T> kEmpty;
  return p ? *p : kEmpty;
}

}  // namespace

bool operator==(const CompressedTransitionSegment& a, const CompressedTransitionSegment& b) {
  return a.state_offset == b.state_offset && a.state_count == b.state_count &&
         or_empty(a.byte_to_class) == or_empty(b.byte_to_class) &&
         or_empty(a.class_members) == or_empty(b.class_members) &&
         or_empty(a.row_offsets) == or_empty(b.row_offsets) &&
         or_empty(a.entry_classes) == or_empty(b.entry_classes) &&
         or_empty(a.entry_targets) == or_empty(b.entry_targets) &&
         a.expanded_transition_count == b.expanded_transition_count;
}

bool CompressedTransitionSegment::row_matches(uint32_t s, std::span<const uint32_t> per_state,
                                              std::span<const uint32_t> per_byte) const {
  const auto& rows = or_empty(row_offsets);
  const auto& classes = or_empty(class_members);
  const auto& cls = or_empty(entry_classes);
  const auto& tgt = or_empty(entry_targets);
  if (s < state_offset) base::fatal("compressed segment state is below its offset");
  const uint64_t i = s - state_offset;
  if (i + 1 >= rows.size()) base::fatal("compressed segment row is out of range");
  const uint32_t start = rows[i];
  const uint32_t end = rows[i + 1];
  if (start > end || end > cls.size() || end > tgt.size()) {
    base::fatal("compressed segment row is out of range");
  }
  for (uint32_t k = start; k < end; ++k) {
    if (cls[k] >= classes.size()) base::fatal("compressed segment class is out of range");
    const uint64_t target = uint64_t{state_offset} + tgt[k];
    if (target >= per_state.size()) base::fatal("compressed segment target is out of range");
    for (uint8_t b : classes[cls[k]]) {
      if (b >= per_byte.size()) base::fatal("compressed segment byte is out of range");
      if (per_state[target] != per_byte[b]) return false;
    }
  }
  return true;
}

Result<void> write_record(base::RecordWriter& writer, const CompressedTransitionSegment& seg) {
  return write_segment(writer, seg);
}
Result<void> write_record(base::RecordSizer& sizer, const CompressedTransitionSegment& seg) {
  return write_segment(sizer, seg);
}

Result<CompressedTransitionSegment> read_record(base::RecordReader& in,
                                                base::RecordTag<CompressedTransitionSegment>) {
  CompressedTransitionSegment seg;
  seg.state_offset = QUORVEL_TRY(in.read_u32());
  seg.state_count = QUORVEL_TRY(in.read_u32());
  {
    const uint64_t n = QUORVEL_TRY(in.read_count());
    const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take(n));
    seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  }
  {
    const uint64_t n = QUORVEL_TRY(in.read_count());
    std::vector<std::vector<uint8_t>> classes;
    classes.reserve(std::min<uint64_t>(n, base::kRecordReserveBytes / sizeof(std::vector<uint8_t>)));
    for (uint64_t c = 0; c < n; ++c) {
      const uint64_t m = QUORVEL_TRY(in.read_count());
      const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take(m));
      classes.emplace_back(bytes.begin(), bytes.end());
    }
    seg.class_members = std::make_shared<const std::vector<std::vector<uint8_t>>>(std::move(classes));
  }
  {
    const uint64_t n = QUORVEL_TRY(in.read_count());
    const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take_elements(n, sizeof(uint32_t)));
    std::vector<uint32_t> rows(static_cast<size_t>(n));
    if (n > 0) std::memcpy(rows.data(), bytes.data(), bytes.size());
    seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
  }
  {
    const uint64_t n = QUORVEL_TRY(in.read_count());
    const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take_elements(n, kWireTransitionBytes));
    std::vector<uint8_t> classes(static_cast<size_t>(n));
    std::vector<uint32_t> targets(static_cast<size_t>(n));
    for (size_t i = 0; i < n; ++i) {
      classes[i] = bytes[i * kWireTransitionBytes];
      std::memcpy(&targets[i], bytes.data() + i * kWireTransitionBytes + 1, sizeof(uint32_t));
    }
    seg.entry_classes = std::make_shared<const std::vector<uint8_t>>(std::move(classes));
    seg.entry_targets = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
  }
  seg.expanded_transition_count = QUORVEL_TRY(in.read_u64());
  return seg;
}

Result<void> write_lexer_dfa_wire(const LexerDfa& dfa, base::RecordWriter& writer) {
  return write_wire(dfa, writer);
}

Result<void> write_lexer_dfa_wire(const LexerDfa& dfa, base::RecordSizer& sizer) {
  return write_wire(dfa, sizer);
}

Result<std::optional<std::vector<std::vector<uint32_t>>>> parse_lexer_epsilon_metadata(
    std::vector<DfaStateWire>& states) {
  using Lists = std::vector<std::vector<uint32_t>>;
  if (states.empty()) return std::optional<Lists>();
  const DfaStateWire& trailer = states.back();
  if (trailer.transitions.empty() || entry_for(trailer, 0) != kReservedDeadTarget ||
      entry_for(trailer, 1) != kEpsilonTrailerTag) {
    return std::optional<Lists>();
  }
  if (!bitsets_all_clear(trailer) || trailer.transitions.size() != 4) {
    return fail("malformed lexer epsilon metadata trailer");
  }
  const std::optional<uint32_t> real = entry_for(trailer, 2);
  if (!real) return fail("lexer epsilon metadata trailer omitted real-state count");
  const std::optional<uint32_t> meta = entry_for(trailer, 3);
  if (!meta) return fail("lexer epsilon metadata trailer omitted metadata-state count");
  const uint64_t r = *real;
  const uint64_t m = *meta;
  if (m == 0 || r + m + 1 != states.size()) {
    return fail("lexer epsilon metadata counts do not match serialized state count");
  }

  Lists lists(static_cast<std::size_t>(r));
  // Membership only: the table's order never reaches an output.
  base::FxHashSet<uint64_t> seen;
  for (uint64_t i = r; i < r + m; ++i) {
    const DfaStateWire& s = states[static_cast<std::size_t>(i)];
    if (!bitsets_all_clear(s) || s.transitions.size() < 4 ||
        entry_for(s, 0) != kReservedDeadTarget || entry_for(s, 1) != kEpsilonMetadataTag) {
      return fail("malformed lexer epsilon metadata state");
    }
    const std::optional<uint32_t> source = entry_for(s, 2);
    if (!source) return fail("lexer epsilon metadata omitted source state");
    if (*source >= r) return fail("lexer epsilon metadata source is out of range");
    bool any = false;
    for (std::size_t k = 0; k + 3 < s.transitions.size(); ++k) {
      const LexerTransition& t = s.transitions[k + 3];
      if (uint64_t{t.byte} != k + 3) return fail("lexer epsilon metadata target slots are not contiguous");
      if (t.target >= r) return fail("lexer epsilon metadata target is out of range");
      if (!seen.insert((uint64_t{*source} << 32) | t.target).second) {
        return fail("lexer epsilon metadata contains a duplicate edge");
      }
      lists[*source].push_back(t.target);
      any = true;
    }
    // Kept for robustness; the at-least-four-entries check above already
    // guarantees one target slot.
    if (!any) return fail("lexer epsilon metadata state contains no targets");
  }
  states.resize(static_cast<std::size_t>(r));
  return std::optional<Lists>(std::move(lists));
}

Result<LexerDfa> read_lexer_dfa_wire(base::RecordReader& in) {
  const uint64_t count = QUORVEL_TRY(in.read_count());
  std::vector<DfaStateWire> wire;
  // Reserve no more than the encoding's bound ahead of the data.
  wire.reserve(std::min<uint64_t>(count, base::kRecordReserveBytes / sizeof(DfaStateWire)));
  for (uint64_t i = 0; i < count; ++i) wire.push_back(QUORVEL_TRY(read_state_wire(in)));
  std::vector<U8Set> groups = QUORVEL_TRY(in.read<std::vector<U8Set>>());

  std::optional<std::vector<std::vector<uint32_t>>> eps =
      QUORVEL_TRY(parse_lexer_epsilon_metadata(wire));

  if (wire.size() > std::numeric_limits<uint32_t>::max()) {
    return fail("lexer DFA state count does not fit u32");
  }
  if (groups.size() > std::numeric_limits<uint32_t>::max()) {
    return fail("lexer DFA group count does not fit u32");
  }
  const uint64_t n = wire.size();
  const uint64_t g = groups.size();
  std::vector<LexerDfaState> states(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    DfaStateWire& w = wire[i];
    for (std::size_t k = 0; k < w.transitions.size(); ++k) {
      if (k > 0 && w.transitions[k - 1].byte >= w.transitions[k].byte) {
        return fail("lexer DFA transitions are not sorted by byte");
      }
      if (w.transitions[k].target >= n) return fail("lexer DFA transition target is out of range");
    }
    if (w.finalizers.len() != g || w.possible_future_group_ids.len() != g) {
      return fail("lexer DFA group set does not span the group count");
    }
    LexerDfaState& s = states[i];
    s.transitions = std::move(w.transitions);
    s.finalizers = std::move(w.finalizers);
    s.possible_future_group_ids = std::move(w.possible_future_group_ids);
    if (eps) s.epsilons = std::move((*eps)[i]);
  }
  return LexerDfa::from_states(std::move(states), std::move(groups));
}

}  // namespace quorvel::lexer
