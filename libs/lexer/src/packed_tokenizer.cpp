// The "TKP1" packed tokenizer writer and reader.
//
// Writer: one pass over the source states collects the distinct byte rows
// (deduplicated by content, ids in order of first use), the target rows and
// the three offset/value list pairs, then writes the artifact record.
//
// Reader: the artifact is read by the record decoder, then every count,
// offset list and value is checked before anything is built, so the build
// loop only has the target rows left to decode. The rows become a
// PackedRuntimeTransitions with owned bytes and u32 targets; the base DFA
// gets the states' epsilon lists and group sets from the offset lists in one
// bulk construction.
//
// Memory against hostile input: the reader reserves the runtime lists at no
// more than the bytes that could back them (every target takes at least one
// byte of the target rows), so a small artifact naming a long byte row from
// many states cannot make it reserve more than its own size before the
// target rows run out.
#include "quorvel/lexer/packed_tokenizer.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <limits>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

std::unexpected<base::CoreError> fail(std::string message) {
  return base::SerializationError(std::move(message));
}

uint32_t leb128_len(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_leb128(uint64_t v, std::vector<uint8_t>& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t zigzag(int64_t d) {
  return (static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63);
}

int64_t unzigzag(uint64_t z) {
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// The raw candidate layout, built only to be measured: "TRW1", n, m, the
// running offsets, then byte + target per transition.
void measure_raw_candidate(std::span<const LexerDfaState> states) {
  const base::Instant start = base::Instant::now();
  const uint64_t n = states.size();
  uint64_t m = 0;
  for (const LexerDfaState& st : states) m += st.transitions.size();
  std::vector<uint8_t> raw;
  raw.reserve(12 + 4 * (n + 1) + 5 * m);
  const auto put_u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  raw.insert(raw.end(), {'T', 'R', 'W', '1'});
  put_u32(static_cast<uint32_t>(n));
  put_u32(static_cast<uint32_t>(m));
  put_u32(0);
  uint64_t running = 0;
  for (const LexerDfaState& st : states) {
    running += st.transitions.size();
    put_u32(static_cast<uint32_t>(std::min<uint64_t>(running, kU32Max)));
  }
  for (const LexerDfaState& st : states) {
    for (const LexerTransition& t : st.transitions) {
      raw.push_back(t.byte);
      put_u32(t.target);
    }
  }
  base::DiagLine(base::DiagTag::kProfile, "tokenizer_raw_candidate")
      .kv("states", n)
      .kv("transitions", m)
      .kv("bytes", static_cast<uint64_t>(raw.size()))
      .kv_ms("ms", start)
      .emit();
}

}  // namespace

base::Result<uint32_t> count_to_u32(uint64_t count, std::string_view name) {
  if (count > kU32Max) return fail(absl::StrCat(std::string(name), " count exceeds u32"));
  return static_cast<uint32_t>(count);
}

base::Result<void> validate_offsets(std::span<const uint32_t> offsets, uint64_t state_count,
                                    uint64_t total, std::string_view name) {
  const uint64_t len = offsets.size();
  if (len != state_count + 1) {
    return fail(absl::StrCat(std::string(name), " offsets have length ", len, ", expected ", state_count + 1));
  }
  if (offsets[0] != 0) return fail(absl::StrCat(std::string(name), " offsets do not start at zero"));
  for (uint64_t i = 0; i + 1 < len; ++i) {
    if (offsets[i + 1] < offsets[i]) return fail(absl::StrCat(std::string(name), " offsets are not monotonic"));
  }
  if (offsets[len - 1] != total) {
    return fail(absl::StrCat(std::string(name), " offsets end at ", offsets[len - 1], ", expected ", total));
  }
  return {};
}

void encode_target_row(std::span<const uint32_t> targets, std::vector<uint8_t>& out) {
  uint64_t plain = 0;
  uint64_t delta = 0;
  int64_t prev = 0;
  for (uint32_t t : targets) {
    plain += leb128_len(t);
    delta += leb128_len(zigzag(static_cast<int64_t>(t) - prev));
    prev = t;
  }
  const bool use_delta = delta < plain;
  out.push_back(use_delta ? 1 : 0);
  prev = 0;
  for (uint32_t t : targets) {
    if (use_delta) {
      put_leb128(zigzag(static_cast<int64_t>(t) - prev), out);
      prev = t;
    } else {
      put_leb128(t, out);
    }
  }
}

base::Result<void> decode_target_row(std::span<const uint8_t> row, uint64_t k,
                                     uint32_t state_count, std::vector<uint32_t>& out) {
  if (row.empty()) return fail("missing packed tokenizer target mode");
  const uint8_t mode = row[0];
  size_t pos = 1;
  const size_t first = out.size();
  if (mode == 0) {
    for (uint64_t j = 0; j < k; ++j) {
      uint32_t value = 0;
      for (uint32_t i = 0;; ++i) {
        if (pos >= row.size()) return fail("truncated packed tokenizer target");
        const uint8_t b = row[pos++];
        if (i == 4 && b > 15) return fail("overflowing packed tokenizer target");
        value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
      }
      out.push_back(value);
    }
  } else if (mode == 1) {
    int64_t prev = 0;
    for (uint64_t j = 0; j < k; ++j) {
      uint64_t z = 0;
      for (uint32_t i = 0;; ++i) {
        if (pos >= row.size()) return fail("truncated packed tokenizer target delta");
        const uint8_t b = row[pos++];
        if (i == 9 && b > 1) return fail("overflowing packed tokenizer target delta");
        z |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
      }
      int64_t value = 0;
      if (__builtin_add_overflow(prev, unzigzag(z), &value)) {
        return fail("overflowing packed tokenizer target");
      }
      if (value < 0 || value > static_cast<int64_t>(kU32Max)) {
        return fail("invalid packed tokenizer target");
      }
      out.push_back(static_cast<uint32_t>(value));
      prev = value;
    }
  } else {
    return fail("invalid packed tokenizer target mode");
  }
  if (pos != row.size()) return fail("trailing bytes in packed tokenizer target row");
  for (size_t i = first; i < out.size(); ++i) {
    if (out[i] >= state_count) return fail("packed tokenizer transition target is out of range");
  }
  return {};
}

base::Result<void> encode_packed_tokenizer_payload(const Tokenizer& tokenizer,
                                                   std::vector<uint8_t>& out) {
  const bool profile = base::switches::read_now::profile_serialization();
  const base::Instant start = base::Instant::now();

  // Compressed segments hold rows that the base DFA lacks; expand them.
  std::optional<LexerDfa> materialized;
  if (!tokenizer.compressed_transition_segments->empty()) materialized = tokenizer.materialize();
  const LexerDfa& source = materialized ? *materialized : tokenizer.dfa;
  const std::span<const LexerDfaState> states = source.states();

  if (base::switches::read_now::profile_tokenizer_raw()) measure_raw_candidate(states);

  PackedTokenizerArtifact art;
  art.num_terminals = tokenizer.num_terminals;
  absl::flat_hash_map<std::vector<uint8_t>, uint32_t> row_ids;
  art.transition_byte_row_ids.reserve(states.size());
  art.transition_target_offsets.assign(1, 0);
  art.epsilon_offsets.assign(1, 0);
  art.finalizer_offsets.assign(1, 0);
  art.future_offsets.assign(1, 0);
  std::vector<uint8_t> row;
  std::vector<uint32_t> targets;
  for (const LexerDfaState& st : states) {
    row.clear();
    targets.clear();
    for (const LexerTransition& t : st.transitions) {
      row.push_back(t.byte);
      targets.push_back(t.target);
    }
    auto it = row_ids.find(row);
    if (it == row_ids.end()) {
      const uint64_t id = art.transition_byte_rows.size();
      if (id > kU32Max) return fail("out of range integral type conversion attempted");
      art.transition_byte_rows.push_back(row);
      it = row_ids.emplace(row, static_cast<uint32_t>(id)).first;
    }
    art.transition_byte_row_ids.push_back(it->second);
    encode_target_row(targets, art.transition_targets);
    art.transition_target_offsets.push_back(
        QUORVEL_TRY(count_to_u32(art.transition_targets.size(), "tokenizer target byte")));
    art.epsilon_targets.insert(art.epsilon_targets.end(), st.epsilons.begin(), st.epsilons.end());
    art.epsilon_offsets.push_back(
        QUORVEL_TRY(count_to_u32(art.epsilon_targets.size(), "tokenizer epsilon transition")));
    for (uint64_t g : st.finalizers) art.finalizers.push_back(static_cast<uint32_t>(g));
    art.finalizer_offsets.push_back(
        QUORVEL_TRY(count_to_u32(art.finalizers.size(), "tokenizer finalizer")));
    for (uint64_t g : st.possible_future_group_ids) art.futures.push_back(static_cast<uint32_t>(g));
    art.future_offsets.push_back(QUORVEL_TRY(count_to_u32(art.futures.size(), "tokenizer future")));
  }
  if (states.size() > kU32Max) return fail("out of range integral type conversion attempted");
  art.state_count = static_cast<uint32_t>(states.size());
  const auto groups = source.group_id_to_u8set();
  art.group_id_to_u8set.assign(groups.begin(), groups.end());

  base::RecordWriter writer(out);
  QUORVEL_TRY_VOID(writer.write(art));

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer_encode")
        .kv("states", static_cast<uint64_t>(art.state_count))
        .kv("transition_rows", static_cast<uint64_t>(art.transition_byte_rows.size()))
        .kv("target_bytes", static_cast<uint64_t>(art.transition_targets.size()))
        .kv_ms("ms", start)
        .emit();
  }
  return {};
}

std::vector<uint8_t> encode_packed_tokenizer(const Tokenizer& tokenizer) {
  std::vector<uint8_t> out;
  out.reserve(4);
  out.insert(out.end(), kPackedTokenizerTag.begin(), kPackedTokenizerTag.end());
  if (!encode_packed_tokenizer_payload(tokenizer, out).has_value()) {
    base::fatal("packed tokenizer serialization should succeed");
  }
  return out;
}

base::Result<Tokenizer> decode_packed_tokenizer_payload(base::RecordReader& reader) {
  const bool profile = base::switches::read_now::profile_serialization();
  const base::Instant start = base::Instant::now();

  PackedTokenizerArtifact art = QUORVEL_TRY(reader.read<PackedTokenizerArtifact>());
  const double artifact_ms = start.elapsed_ms();
  const uint64_t n = art.state_count;

  if (art.group_id_to_u8set.size() != art.num_terminals) {
    return fail(absl::StrCat("packed tokenizer has ", art.group_id_to_u8set.size(),
                             " group byte sets for ", art.num_terminals, " terminals"));
  }
  if (art.transition_byte_row_ids.size() != n) {
    return fail("packed tokenizer byte-row id count differs from state count");
  }
  QUORVEL_TRY_VOID(validate_offsets(art.transition_target_offsets, n, art.transition_targets.size(),
                                    "transition target"));
  QUORVEL_TRY_VOID(
      validate_offsets(art.epsilon_offsets, n, art.epsilon_targets.size(), "epsilon"));
  QUORVEL_TRY_VOID(validate_offsets(art.finalizer_offsets, n, art.finalizers.size(), "finalizer"));
  QUORVEL_TRY_VOID(validate_offsets(art.future_offsets, n, art.futures.size(), "future"));
  for (uint32_t t : art.epsilon_targets) {
    if (t >= n) return fail("packed tokenizer epsilon target is out of range");
  }
  for (const std::vector<uint32_t>* values : {&art.finalizers, &art.futures}) {
    for (uint32_t g : *values) {
      if (g >= art.num_terminals) return fail("packed tokenizer terminal is out of range");
    }
  }
  for (const std::vector<uint8_t>& row : art.transition_byte_rows) {
    for (size_t i = 1; i < row.size(); ++i) {
      if (row[i] <= row[i - 1]) return fail("packed tokenizer byte row is not sorted unique");
    }
  }

  // Segments are placed into the tokenizer as they are; their rows are read
  // by index later, so they must agree with the state count and with
  // themselves, and lie in ascending order.
  for (size_t i = 0; i < art.compressed_transition_segments.size(); ++i) {
    const CompressedTransitionSegment& seg = art.compressed_transition_segments[i];
    if (!compressed_segment_is_well_formed(seg, n) ||
        (i > 0 && seg.state_offset < art.compressed_transition_segments[i - 1].state_offset)) {
      return fail("packed tokenizer compressed segment is malformed");
    }
  }

  const base::Instant transitions_start = base::Instant::now();
  uint64_t total = 0;
  for (uint32_t id : art.transition_byte_row_ids) {
    if (id >= art.transition_byte_rows.size()) {
      return fail("packed tokenizer byte-row id is out of range");
    }
    if (__builtin_add_overflow(total, art.transition_byte_rows[id].size(), &total)) {
      return fail("packed tokenizer target count overflow");
    }
  }
  // Never reserve past what the target rows could back (see the file
  // comment); a larger total fails on a truncated row below.
  const uint64_t reserve = std::min<uint64_t>(total, art.transition_targets.size());
  std::vector<uint32_t> byte_offsets;
  byte_offsets.reserve(n + 1);
  byte_offsets.push_back(0);
  std::vector<uint8_t> bytes;
  bytes.reserve(reserve);
  std::vector<uint32_t> targets;
  targets.reserve(reserve);
  const std::span<const uint8_t> target_bytes(art.transition_targets);
  for (uint64_t i = 0; i < n; ++i) {
    const std::vector<uint8_t>& row = art.transition_byte_rows[art.transition_byte_row_ids[i]];
    if (bytes.size() + row.size() > kU32Max) {
      return fail("packed tokenizer runtime byte count exceeds u32");
    }
    bytes.insert(bytes.end(), row.begin(), row.end());
    byte_offsets.push_back(static_cast<uint32_t>(bytes.size()));
    const uint32_t lo = art.transition_target_offsets[i];
    const uint32_t hi = art.transition_target_offsets[i + 1];
    QUORVEL_TRY_VOID(
        decode_target_row(target_bytes.subspan(lo, hi - lo), row.size(), art.state_count, targets));
    if (targets.size() > kU32Max) return fail("packed tokenizer runtime target count exceeds u32");
  }
  const double transitions_ms = transitions_start.elapsed_ms();

  const base::Instant dfa_start = base::Instant::now();
  LexerDfa dfa = LexerDfa::from_compact_state_lists(
      std::move(art.group_id_to_u8set), art.finalizer_offsets, art.finalizers, art.future_offsets,
      art.futures, art.epsilon_offsets, art.epsilon_targets);

  auto rows = std::make_shared<PackedRuntimeTransitions>();
  rows->byte_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(byte_offsets));
  rows->bytes = PackedByteArray::owned(std::move(bytes));
  rows->targets =
      PackedTargets::U32{std::make_shared<const std::vector<uint32_t>>(std::move(targets))};

  Tokenizer tokenizer = Tokenizer::from_dfa(std::move(dfa), art.num_terminals);
  tokenizer.packed_runtime_transitions = std::move(rows);
  tokenizer.compressed_transition_segments =
      std::make_shared<const std::vector<CompressedTransitionSegment>>(
          std::move(art.compressed_transition_segments));

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer_decode")
        .kv("states", n)
        .kv_ms("artifact_ms", artifact_ms)
        .kv_ms("transitions_ms", transitions_ms)
        .kv_ms("dfa_ms", dfa_start.elapsed_ms())
        .kv_ms("total_ms", start.elapsed_ms())
        .emit();
  }
  return tokenizer;
}

}  // namespace quorvel::lexer
