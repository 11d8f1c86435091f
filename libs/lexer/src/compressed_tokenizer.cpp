// Writer and reader of the compressed tokenizer layout "TKS2".
//
// The writer measures every part first (the segment record is encoded up
// front to learn L) and fills one buffer of the exact total length. The
// reader walks one bounds-checked cursor (tokenizer_wire_internal.hpp),
// checks every offsets array, id and segment before it builds anything, and
// then builds the LexerDfa from the flat lists in one bulk pass
// (LexerDfa::from_compact_state_lists, parallel from 16,384 states) before
// it gives the uncovered states their stored transition rows.
//
// Beyond the placement of the segments (in order, disjoint, inside the
// tokenizer, one row offset per state plus one), the reader also checks that
// each segment's own arrays support its rows, since the tokenizer's segment
// queries index those arrays directly; and it checks that stored transition
// rows are strictly ascending by byte, the invariant every LexerDfa row
// keeps. Saved bytes therefore cannot yield a tokenizer whose queries fail.
#include "quorvel/lexer/compressed_tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/lexer_dfa_bulk.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "tokenizer_decode_internal.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer {

namespace {

using wire_detail::load_u32;
using wire_detail::put_id;
using wire_detail::saturating_add_u32;
using wire_detail::store_u32;
using wire_detail::wire_error;
using wire_detail::WireCursor;

constexpr uint32_t kTagTks2 = wire_detail::tag_value("TKS2");
constexpr std::string_view kOffsetOverflow = "compressed tokenizer offset overflow";

uint64_t width_for(uint64_t count) { return count <= 65536 ? 2 : 4; }

// ---- Writer ----------------------------------------------------------------

// E_x: transitions of the states no segment covers.
uint64_t count_explicit_transitions(std::span<const LexerDfaState> states,
                                    const std::vector<uint8_t>& covered) {
  uint64_t total = 0;
  for (size_t s = 0; s < states.size(); ++s) {
    if (covered[s] == 0) total += states[s].transitions.size();
  }
  return total;
}

// One offsets array (0, then running sums of `count_of`) and its ids at
// `width`, appended at p.
template <typename CountFn, typename IdsFn>
uint8_t* write_offsets_and_ids(std::span<const LexerDfaState> states, uint8_t* p, uint64_t width,
                               CountFn count_of, IdsFn ids_of) {
  if (width != 2 && width != 4) base::fatal("compressed tokenizer id width must be 2 or 4");
  uint32_t running = 0;
  store_u32(p, 0);
  p += 4;
  for (size_t s = 0; s < states.size(); ++s) {
    running = saturating_add_u32(running, count_of(s));
    store_u32(p, running);
    p += 4;
  }
  for (size_t s = 0; s < states.size(); ++s) {
    ids_of(s, [&](uint32_t id) { p = put_id(p, id, width); });
  }
  return p;
}

bool holds_packed_forms(const Tokenizer& t) {
  return !t.packed_compressed_transition_segments->empty() ||
         t.packed_runtime_transitions != nullptr ||
         !t.packed_runtime_transition_segments->empty() || t.packed_runtime_metadata != nullptr ||
         !t.packed_runtime_metadata_segments->empty();
}

std::vector<uint8_t> encode_plain(const LexerDfa& dfa, uint32_t num_terminals,
                                  const std::vector<CompressedTransitionSegment>& segments) {
  const std::span<const LexerDfaState> states = dfa.states();
  const uint64_t n = states.size();
  const uint64_t t = num_terminals;
  std::vector<uint8_t> covered(n, 0);
  for (const CompressedTransitionSegment& seg : segments) {
    const uint64_t end = std::min<uint64_t>(uint64_t{seg.state_offset} + seg.state_count, n);
    for (uint64_t s = seg.state_offset; s < end; ++s) covered[s] = 1;
  }
  const uint64_t e_x = count_explicit_transitions(states, covered);
  uint64_t e_e = 0, e_f = 0, e_u = 0;
  for (const LexerDfaState& s : states) {
    e_e += s.epsilons.size();
    e_f += s.finalizers.count_ones();
    e_u += s.possible_future_group_ids.count_ones();
  }
  base::Result<std::vector<uint8_t>> record = base::encode_record(segments);
  if (!record.has_value()) base::fatal("compressed tokenizer segments should serialize");
  const uint64_t l = record->size();
  const uint64_t sw = width_for(n);
  const uint64_t tw = width_for(t);
  const uint64_t total =
      52 + 16 * n + 32 * t + e_x + sw * (e_x + e_e) + tw * (e_f + e_u) + l;

  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  store_u32(p, kTagTks2);
  store_u32(p + 4, num_terminals);
  store_u32(p + 8, static_cast<uint32_t>(n));
  store_u32(p + 12, static_cast<uint32_t>(e_x));
  store_u32(p + 16, static_cast<uint32_t>(e_e));
  store_u32(p + 20, static_cast<uint32_t>(e_f));
  store_u32(p + 24, static_cast<uint32_t>(e_u));
  wire_detail::store_u64(p + 28, l);
  p += 36;
  const std::span<const U8Set> groups = dfa.group_id_to_u8set();
  if (groups.size() < t) {
    base::fatal("compressed tokenizer DFA must hold a byte set for every terminal");
  }
  for (uint64_t g = 0; g < t; ++g) {
    std::memcpy(p, &groups[g].lo, 16);
    std::memcpy(p + 16, &groups[g].hi, 16);
    p += 32;
  }
  // Transitions of the uncovered states: offsets, bytes, then targets.
  uint32_t running = 0;
  store_u32(p, 0);
  p += 4;
  for (size_t s = 0; s < n; ++s) {
    if (covered[s] == 0) running = saturating_add_u32(running, states[s].transitions.size());
    store_u32(p, running);
    p += 4;
  }
  for (size_t s = 0; s < n; ++s) {
    if (covered[s] != 0) continue;
    for (const LexerTransition& tr : states[s].transitions) *p++ = tr.byte;
  }
  for (size_t s = 0; s < n; ++s) {
    if (covered[s] != 0) continue;
    for (const LexerTransition& tr : states[s].transitions) p = put_id(p, tr.target, sw);
  }
  p = write_offsets_and_ids(
      states, p, sw, [&](size_t s) { return states[s].epsilons.size(); },
      [&](size_t s, auto emit) {
        for (uint32_t x : states[s].epsilons) emit(x);
      });
  p = write_offsets_and_ids(
      states, p, tw, [&](size_t s) { return states[s].finalizers.count_ones(); },
      [&](size_t s, auto emit) {
        for (uint64_t m : states[s].finalizers) emit(static_cast<uint32_t>(m));
      });
  p = write_offsets_and_ids(
      states, p, tw, [&](size_t s) { return states[s].possible_future_group_ids.count_ones(); },
      [&](size_t s, auto emit) {
        for (uint64_t m : states[s].possible_future_group_ids) emit(static_cast<uint32_t>(m));
      });
  if (l != 0) std::memcpy(p, record->data(), l);
  p += l;
  if (p != out.data() + out.size()) base::fatal("compressed tokenizer layout must fill its length");
  return out;
}

// ---- Reader ----------------------------------------------------------------

bool check_compressed_offsets(std::span<const uint32_t> offsets, uint64_t n, uint64_t total) {
  if (offsets.size() != n + 1 || offsets.front() != 0 || offsets.back() != total) return false;
  bool monotonic = true;
  for (size_t i = 1; i < offsets.size(); ++i) monotonic &= offsets[i] >= offsets[i - 1];
  return monotonic;
}

base::Result<std::vector<uint32_t>> read_compressed_u32_vector(WireCursor& cur, uint64_t count) {
  const std::span<const uint8_t> b = QUORVEL_TRY(cur.take_elements(
      count, 4, kOffsetOverflow, kOffsetOverflow, "truncated compressed tokenizer vector"));
  return wire_detail::widen_ids(b, 4);
}

base::Result<std::vector<uint32_t>> read_compressed_ids(WireCursor& cur, uint64_t count,
                                                        uint64_t width) {
  const std::span<const uint8_t> b = QUORVEL_TRY(cur.take_elements(
      count, width, kOffsetOverflow, kOffsetOverflow, "truncated compressed tokenizer ids"));
  return wire_detail::widen_ids(b, width);
}

// Offsets checked against the header total, then `total` ids of `width`.
base::Result<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> read_offsets_and_ids(
    WireCursor& cur, uint64_t n, uint64_t total, uint64_t width, std::string_view kind) {
  std::vector<uint32_t> offsets = QUORVEL_TRY(read_compressed_u32_vector(cur, n + 1));
  if (!check_compressed_offsets(offsets, n, total)) {
    return wire_error("invalid compressed tokenizer " + std::string(kind) + " offsets");
  }
  std::vector<uint32_t> ids = QUORVEL_TRY(read_compressed_ids(cur, total, width));
  return std::pair{std::move(offsets), std::move(ids)};
}

bool all_below(std::span<const uint32_t> values, uint64_t bound) {
  bool ok = true;
  for (uint32_t v : values) ok &= v < bound;
  return ok;
}

}  // namespace

std::vector<uint8_t> encode_compressed_tokenizer(const Tokenizer& tokenizer) {
  if (!holds_packed_forms(tokenizer)) {
    return encode_plain(tokenizer.dfa, tokenizer.num_terminals,
                        *tokenizer.compressed_transition_segments);
  }
  std::vector<CompressedTransitionSegment> segments = *tokenizer.compressed_transition_segments;
  for (const PackedCompressedTransitionSegment& p :
       *tokenizer.packed_compressed_transition_segments) {
    segments.push_back(p.to_compressed());
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const CompressedTransitionSegment& a, const CompressedTransitionSegment& b) {
                     return a.state_offset < b.state_offset;
                   });
  const Tokenizer plain = Tokenizer::from_dfa_with_segments(
      tokenizer.materialize_packed(), tokenizer.num_terminals, nullptr, std::move(segments));
  return encode_plain(plain.dfa, plain.num_terminals, *plain.compressed_transition_segments);
}

namespace wire_detail {

base::Result<Tokenizer> decode_compressed_tokenizer(std::span<const uint8_t> bytes) {
  WireCursor cur(bytes, 4);
  constexpr std::string_view kTruncated = "truncated compressed tokenizer";
  const uint64_t t = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t n = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_x = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_e = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_f = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t e_u = QUORVEL_TRY(cur.u32(kOffsetOverflow, kTruncated));
  const uint64_t l = load_u64(QUORVEL_TRY(
      cur.take(8, kOffsetOverflow, "truncated compressed tokenizer segment length")).data());
  if (n == 0) return wire_error("compressed tokenizer has no states");
  const uint64_t sw = width_for(n);
  const uint64_t tw = width_for(t);

  const std::span<const uint8_t> group_bytes = QUORVEL_TRY(cur.take_elements(
      t, 32, kOffsetOverflow, kOffsetOverflow, "truncated compressed tokenizer groups"));
  std::vector<U8Set> groups(t);
  for (uint64_t g = 0; g < t; ++g) {
    std::memcpy(&groups[g].lo, group_bytes.data() + 32 * g, 16);
    std::memcpy(&groups[g].hi, group_bytes.data() + 32 * g + 16, 16);
  }

  const std::vector<uint32_t> tr_offsets = QUORVEL_TRY(read_compressed_u32_vector(cur, n + 1));
  if (!check_compressed_offsets(tr_offsets, n, e_x)) {
    return wire_error("invalid compressed tokenizer transition offsets");
  }
  const std::span<const uint8_t> tr_bytes = QUORVEL_TRY(
      cur.take(e_x, kOffsetOverflow, "truncated compressed tokenizer transition bytes"));
  const std::vector<uint32_t> tr_targets = QUORVEL_TRY(read_compressed_ids(cur, e_x, sw));
  if (!all_below(tr_targets, n)) {
    return wire_error("compressed tokenizer transition target is out of range");
  }
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t i = uint64_t{tr_offsets[s]} + 1; i < tr_offsets[s + 1]; ++i) {
      if (tr_bytes[i] <= tr_bytes[i - 1]) {
        return wire_error("compressed tokenizer transition bytes are not ascending");
      }
    }
  }

  auto [eps_offsets, eps_targets] =
      QUORVEL_TRY(read_offsets_and_ids(cur, n, e_e, sw, "epsilon"));
  if (!all_below(eps_targets, n)) {
    return wire_error("compressed tokenizer epsilon target is out of range");
  }
  auto [fin_offsets, fin_ids] = QUORVEL_TRY(read_offsets_and_ids(cur, n, e_f, tw, "finalizer"));
  auto [fut_offsets, fut_ids] = QUORVEL_TRY(read_offsets_and_ids(cur, n, e_u, tw, "future"));
  if (!all_below(fin_ids, t) || !all_below(fut_ids, t)) {
    return wire_error("compressed tokenizer terminal id is out of range");
  }

  if (l > std::numeric_limits<uint64_t>::max() - cur.pos()) {
    return wire_error("compressed tokenizer segment length overflow");
  }
  if (cur.pos() + l > bytes.size()) return wire_error("truncated compressed tokenizer segments");
  if (cur.pos() + l < bytes.size()) return wire_error("trailing bytes in compressed tokenizer");
  base::Result<std::vector<CompressedTransitionSegment>> segments =
      base::decode_record<std::vector<CompressedTransitionSegment>>(bytes.subspan(cur.pos(), l));
  if (!segments.has_value()) return wire_error(segments.error().message());
  uint64_t running_end = 0;
  for (const CompressedTransitionSegment& seg : *segments) {
    const uint64_t end = uint64_t{seg.state_offset} + seg.state_count;
    if (seg.state_offset < running_end || end > n || !seg.row_offsets ||
        seg.row_offsets->size() != uint64_t{seg.state_count} + 1) {
      return wire_error("invalid compressed tokenizer segment state range");
    }
    running_end = end;
  }
  for (const CompressedTransitionSegment& seg : *segments) {
    if (!compressed_segment_is_well_formed(seg, n)) {
      return wire_error("invalid compressed tokenizer segment rows");
    }
  }

  LexerDfa dfa = LexerDfa::from_compact_state_lists(std::move(groups), fin_offsets, fin_ids,
                                                    fut_offsets, fut_ids, eps_offsets, eps_targets);
  for (uint64_t s = 0; s < n; ++s) {
    const uint32_t a = tr_offsets[s];
    const uint32_t b = tr_offsets[s + 1];
    if (a == b) continue;
    std::vector<LexerTransition> row(b - a);
    for (uint32_t i = a; i < b; ++i) row[i - a] = LexerTransition{tr_bytes[i], tr_targets[i]};
    dfa.set_transitions(static_cast<uint32_t>(s), std::move(row));
  }
  return Tokenizer::from_dfa_with_segments(std::move(dfa), static_cast<uint32_t>(t), nullptr,
                                           std::move(*segments));
}

}  // namespace wire_detail
}  // namespace quorvel::lexer
