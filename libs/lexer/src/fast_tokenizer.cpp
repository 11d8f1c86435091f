// Writers of the fast tokenizer layout (TKF2) and the TKF3 wire.
//
// Every writer measures first (measure_fast_tokenizer) and then fills one
// buffer of exactly that size front to back, so nothing grows or copies
// during the write. Running offsets saturate at u32::MAX rather than wrap:
// the header counts are u32 and a tokenizer past that size cannot be read
// back anyway, but a saturated file at least fails its offset check instead
// of aliasing into valid-looking data.
//
// When the tokenizer already carries packed transition rows that cover the
// measured states, the three transition arrays are block copies of those
// rows (converted only when the stored target width differs from the
// layout's); otherwise they are gathered state by state from the DFA.
#include "quorvel/lexer/fast_tokenizer.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/fatal_error.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer {

namespace {

using wire_detail::put_id;
using wire_detail::saturating_add_u32;
using wire_detail::store_u32;

constexpr uint32_t kTagTkf2 = wire_detail::tag_value("TKF2");
constexpr uint32_t kTagTkf3 = wire_detail::tag_value("TKF3");

// 2 when ids below `count` fit 16 bits (count at most 65,536), else 4.
uint64_t id_width_for(uint64_t count) { return count <= 65536 ? 2 : 4; }

const BitSet& selected_set(const LexerDfaState& state, MetadataSet which) {
  return which == MetadataSet::kFinalizers ? state.finalizers : state.possible_future_group_ids;
}

[[noreturn]] void rows_must_cover() {
  base::fatal("packed runtime transition rows must cover every state");
}

// Transition offsets, bytes and targets copied from packed rows that hold
// exactly n rows and T bytes. Returns the position after the targets.
uint8_t* write_packed_transitions(const PackedRuntimeTransitions& rows,
                                  const FastTokenizerLayout& y, uint8_t* p) {
  const std::vector<uint32_t>& offsets = *rows.byte_offsets;
  const uint64_t t = y.transition_count;
  std::memcpy(p, offsets.data(), offsets.size() * 4);
  p += offsets.size() * 4;

  if (const std::optional<std::span<const uint8_t>> bytes = rows.bytes.span()) {
    if (bytes->size() != t) rows_must_cover();
    if (t != 0) std::memcpy(p, bytes->data(), t);
  } else {
    for (uint64_t i = 0; i < t; ++i) {
      const std::optional<uint8_t> b = rows.bytes.get(i);
      if (!b) rows_must_cover();
      p[i] = *b;
    }
  }
  p += t;

  const uint64_t tw = y.state_id_width;
  const PackedTargets::Storage& storage = rows.targets.storage();
  // Same width: one block copy, from the owned list or the backing.
  const uint8_t* block = nullptr;
  if (rows.targets.width() == tw) {
    if (!rows.targets.covers(t)) rows_must_cover();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, PackedTargets::U16> ||
                        std::is_same_v<V, PackedTargets::U32>) {
            block = reinterpret_cast<const uint8_t*>(v.values->data());
          } else {
            block = v.window.backing->data() + v.window.start;
          }
        },
        storage);
    if (t != 0) std::memcpy(p, block, t * tw);
    return p + t * tw;
  }
  // Different width: state by state through the offsets.
  const uint64_t n = y.state_count;
  for (uint64_t s = 0; s < n; ++s) {
    const uint32_t a = offsets[s];
    const uint32_t b = offsets[s + 1];
    if (b < a || b > t || !rows.targets.covers(b)) rows_must_cover();
    for (uint32_t i = a; i < b; ++i) {
      const std::optional<uint32_t> target = rows.targets.get(i);
      if (!target) base::fatal("packed runtime target row length was validated");
      p = put_id(p, *target, tw);
    }
  }
  return p;
}

// Offsets (n + 1 running counts of `count_of(state)`) then the ids of
// `ids_of(state, emit)` at `width`.
template <typename CountFn, typename IdsFn>
uint8_t* write_offsets_and_ids(std::span<const LexerDfaState> states, uint8_t* p,
                               uint64_t width, CountFn count_of, IdsFn ids_of) {
  uint32_t running = 0;
  store_u32(p, 0);
  p += 4;
  for (const LexerDfaState& s : states) {
    running = saturating_add_u32(running, count_of(s));
    store_u32(p, running);
    p += 4;
  }
  for (const LexerDfaState& s : states) {
    ids_of(s, [&](uint32_t id) { p = put_id(p, id, width); });
  }
  return p;
}

// Picks the plain DFA whose states a writer lays out: the base DFA of a
// plain tokenizer, or a materialized copy held in `storage`.
const LexerDfa& plain_states(const Tokenizer& tokenizer, std::optional<LexerDfa>& storage) {
  const bool packed = tokenizer.packed_runtime_transitions != nullptr ||
                      !tokenizer.packed_runtime_transition_segments->empty() ||
                      !tokenizer.compressed_transition_segments->empty() ||
                      !tokenizer.packed_compressed_transition_segments->empty() ||
                      tokenizer.packed_runtime_metadata != nullptr ||
                      !tokenizer.packed_runtime_metadata_segments->empty();
  if (!packed) return tokenizer.dfa;
  storage.emplace(tokenizer.materialize());
  return *storage;
}

bool has_segments(const Tokenizer& tokenizer) {
  return !tokenizer.compressed_transition_segments->empty() ||
         !tokenizer.packed_compressed_transition_segments->empty();
}

}  // namespace

FastTokenizerLayout measure_fast_tokenizer(uint32_t num_terminals,
                                           std::span<const LexerDfaState> states) {
  FastTokenizerLayout y;
  y.state_count = states.size();
  for (const LexerDfaState& s : states) {
    y.transition_count += s.transitions.size();
    y.epsilon_count += s.epsilons.size();
    y.finalizer_count += s.finalizers.count_ones();
    y.future_count += s.possible_future_group_ids.count_ones();
  }
  y.terminal_count = num_terminals;
  y.state_id_width = id_width_for(y.state_count);
  y.terminal_id_width = id_width_for(y.terminal_count);
  y.total_len = 48 + 16 * y.state_count + 32 * y.terminal_count + y.transition_count +
                (y.transition_count + y.epsilon_count) * y.state_id_width +
                (y.finalizer_count + y.future_count) * y.terminal_id_width;
  return y;
}

MetadataRows dedup_bitset_rows(std::span<const LexerDfaState> states, MetadataSet which) {
  MetadataRows out;
  out.row_ids.reserve(states.size());
  // Lookup only; row numbering follows the state order, not the table's.
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> seen;
  std::vector<uint32_t> members;
  for (const LexerDfaState& s : states) {
    members.clear();
    for (uint64_t m : selected_set(s, which)) members.push_back(static_cast<uint32_t>(m));
    const auto [it, inserted] = seen.try_emplace(members, static_cast<uint32_t>(out.rows.size()));
    if (inserted) out.rows.push_back(members);
    out.row_ids.push_back(it->second);
  }
  return out;
}

FastPackedMetadataArtifact build_fast_packed_metadata(std::span<const LexerDfaState> states) {
  FastPackedMetadataArtifact a;
  MetadataRows fin = dedup_bitset_rows(states, MetadataSet::kFinalizers);
  MetadataRows fut = dedup_bitset_rows(states, MetadataSet::kFutures);
  a.finalizer_rows = std::move(fin.rows);
  a.finalizer_row_ids = std::move(fin.row_ids);
  a.future_rows = std::move(fut.rows);
  a.future_row_ids = std::move(fut.row_ids);
  a.epsilon_offsets.push_back(0);
  uint32_t running = 0;
  for (size_t s = 0; s < states.size(); ++s) {
    const std::vector<uint32_t>& eps = states[s].epsilons;
    if (eps.empty()) continue;
    a.epsilon_states.push_back(static_cast<uint32_t>(s));
    a.epsilon_targets.insert(a.epsilon_targets.end(), eps.begin(), eps.end());
    running = saturating_add_u32(running, eps.size());
    a.epsilon_offsets.push_back(running);
  }
  return a;
}

base::Result<FastPackedMetadataArtifact> read_fast_packed_metadata(base::RecordReader& reader) {
  return reader.read<FastPackedMetadataArtifact>();
}

base::Result<void> write_fast_tokenizer_layout(const Tokenizer& tokenizer, const LexerDfa& dfa,
                                               const FastTokenizerLayout& y,
                                               std::span<uint8_t> out, bool prefix_only) {
  const uint64_t expected = prefix_only ? y.transition_prefix_len() : y.total_len;
  if (out.size() != expected) {
    return base::SerializationError("fast tokenizer output has length " +
                                    std::to_string(out.size()) + ", expected " +
                                    std::to_string(expected));
  }
  const std::span<const LexerDfaState> states = dfa.states();
  const uint64_t n = y.state_count;
  const uint64_t g = y.terminal_count;
  const uint64_t tw = y.state_id_width;
  const uint64_t iw = y.terminal_id_width;
  uint8_t* p = out.data();

  store_u32(p, kTagTkf2);
  store_u32(p + 4, static_cast<uint32_t>(g));
  store_u32(p + 8, static_cast<uint32_t>(n));
  store_u32(p + 12, static_cast<uint32_t>(y.transition_count));
  store_u32(p + 16, static_cast<uint32_t>(y.epsilon_count));
  store_u32(p + 20, static_cast<uint32_t>(y.finalizer_count));
  store_u32(p + 24, static_cast<uint32_t>(y.future_count));
  p[28] = static_cast<uint8_t>(tw);
  p[29] = static_cast<uint8_t>(iw);
  p[30] = 0;
  p[31] = 0;
  p += 32;

  const std::span<const U8Set> groups = dfa.group_id_to_u8set();
  if (groups.size() < g) base::fatal("fast tokenizer DFA must hold a byte set for every terminal");
  for (uint64_t i = 0; i < g; ++i) {
    std::memcpy(p, &groups[i].lo, 16);
    std::memcpy(p + 16, &groups[i].hi, 16);
    p += 32;
  }

  const PackedRuntimeTransitions* rows = tokenizer.packed_runtime_transitions.get();
  if (rows != nullptr && rows->byte_offsets && rows->byte_offsets->size() == n + 1 &&
      rows->bytes.size() == y.transition_count) {
    p = write_packed_transitions(*rows, y, p);
  } else {
    uint32_t running = 0;
    store_u32(p, 0);
    p += 4;
    for (const LexerDfaState& s : states) {
      running = saturating_add_u32(running, s.transitions.size());
      store_u32(p, running);
      p += 4;
    }
    for (const LexerDfaState& s : states) {
      for (const LexerTransition& tr : s.transitions) *p++ = tr.byte;
    }
    for (const LexerDfaState& s : states) {
      for (const LexerTransition& tr : s.transitions) p = put_id(p, tr.target, tw);
    }
  }
  if (prefix_only) return {};

  p = write_offsets_and_ids(
      states, p, tw, [](const LexerDfaState& s) { return s.epsilons.size(); },
      [](const LexerDfaState& s, auto emit) {
        for (uint32_t t : s.epsilons) emit(t);
      });
  p = write_offsets_and_ids(
      states, p, iw, [](const LexerDfaState& s) { return s.finalizers.count_ones(); },
      [](const LexerDfaState& s, auto emit) {
        for (uint64_t m : s.finalizers) emit(static_cast<uint32_t>(m));
      });
  p = write_offsets_and_ids(
      states, p, iw,
      [](const LexerDfaState& s) { return s.possible_future_group_ids.count_ones(); },
      [](const LexerDfaState& s, auto emit) {
        for (uint64_t m : s.possible_future_group_ids) emit(static_cast<uint32_t>(m));
      });
  if (p != out.data() + out.size()) {
    base::fatal("fast tokenizer layout must fill its measured length");
  }
  return {};
}

std::optional<FastTokenizerLayout> fast_tokenizer_layout(const Tokenizer& tokenizer) {
  if (has_segments(tokenizer)) return std::nullopt;
  std::optional<LexerDfa> storage;
  const LexerDfa& dfa = plain_states(tokenizer, storage);
  return measure_fast_tokenizer(tokenizer.num_terminals, dfa.states());
}

std::vector<uint8_t> encode_fast_tokenizer(const Tokenizer& tokenizer) {
  std::optional<LexerDfa> storage;
  const LexerDfa& dfa = plain_states(tokenizer, storage);
  const FastTokenizerLayout y = measure_fast_tokenizer(tokenizer.num_terminals, dfa.states());
  std::vector<uint8_t> out(y.total_len);
  if (!write_fast_tokenizer_layout(tokenizer, dfa, y, out, false).has_value()) {
    base::fatal("exact fast tokenizer layout should always write successfully");
  }
  return out;
}

base::Result<void> encode_fast_tokenizer_direct(const Tokenizer& tokenizer,
                                                const FastTokenizerLayout& layout,
                                                std::span<uint8_t> out) {
  if (has_segments(tokenizer)) {
    return base::SerializationError("direct fast tokenizer write requires materialized transitions");
  }
  std::optional<LexerDfa> storage;
  const LexerDfa& dfa = plain_states(tokenizer, storage);
  return write_fast_tokenizer_layout(tokenizer, dfa, layout, out, false);
}

std::vector<uint8_t> encode_tkf3_tokenizer(const Tokenizer& tokenizer) {
  std::optional<LexerDfa> storage;
  const LexerDfa& dfa = plain_states(tokenizer, storage);
  const FastTokenizerLayout y = measure_fast_tokenizer(tokenizer.num_terminals, dfa.states());
  std::vector<uint8_t> out(y.transition_prefix_len(), 0);
  if (!write_fast_tokenizer_layout(tokenizer, dfa, y, out, true).has_value()) {
    base::fatal("exact TKF3 transition-prefix layout should always write successfully");
  }
  store_u32(out.data(), kTagTkf3);
  if (tokenizer.epsilons_only_at_start_cached() == std::optional<bool>(true)) out[30] |= 1;
  const FastPackedMetadataArtifact metadata = build_fast_packed_metadata(dfa.states());
  if (!base::append_record(out, metadata).has_value()) {
    base::fatal("TKF3 packed metadata serialization should succeed");
  }
  return out;
}

void set_tkf3_scalar_dispatch_flag(std::span<uint8_t> payload) {
  if (payload.size() <= 30 || wire_detail::load_u32(payload.data()) != kTagTkf3) {
    base::fatal("scalar-dispatch fast-wire flag requires a TKF3 payload");
  }
  payload[30] |= 1;
}

}  // namespace quorvel::lexer
