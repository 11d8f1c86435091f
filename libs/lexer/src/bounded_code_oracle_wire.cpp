// Encoding and decoding of stored bounded-code oracles, and the two ways to
// obtain an oracle without building it (stored bytes, master-slice artifact).
//
// The decoder is the only place where untrusted bytes become an oracle, and
// the oracle queries index their sets and relations without checks of their
// own. So the decoder checks more than the record layout: every relation and
// set must span exactly the pattern states, both DFAs must be epsilon-free,
// and the power lists must pair up, which is what the queries assume of an
// oracle they built themselves.
//
// Decoding runs through Result internally (the record reader's errors say
// what broke, which keeps the code flat); the public entry turns every error
// into none, as its callers only need to know that the bytes are unusable.
#include "quorvel/lexer/bounded_code_oracle_wire.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/residual_arena.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"

namespace quorvel::lexer {
namespace {

using base::RecordReader;
using base::RecordWriter;
using base::Result;

// The largest pattern a stored oracle may carry; also what a u16 target of
// the sparse relations can address many times over.
constexpr uint64_t kMaxPatternStates = 4096;
// The widest relation the sparse form holds (u16 targets).
constexpr uint64_t kMaxSparseStates = 65536;

std::unexpected<base::CoreError> invalid(std::string text) {
  return base::SerializationError(std::move(text));
}

// ---- Writing ----------------------------------------------------------------

void write_relation(RecordWriter& w, const SparseBoolRelationWire& r) {
  w.put_u32(r.state_count);
  w.put_count(r.row_offsets.size());
  for (uint32_t o : r.row_offsets) w.put_u32(o);
  w.put_count(r.targets.size());
  for (uint16_t t : r.targets) w.put_u16(t);
}

SparseBoolRelationWire to_wire_or_fatal(const BoolRelation& relation) {
  std::optional<SparseBoolRelationWire> wire = relation.to_sparse_wire();
  if (!wire) base::fatal("bounded-code oracle is within sparse wire limits");
  return std::move(*wire);
}

Result<void> write_dfa(RecordWriter& w, const std::shared_ptr<const LexerDfa>& dfa) {
  if (dfa == nullptr) return invalid("bounded-code oracle DFA is missing");
  return write_lexer_dfa_wire(*dfa, w);
}

Result<void> write_wire(RecordWriter& w, const SparseBoundedCodeOracleWire& wire) {
  QUORVEL_TRY_VOID(write_dfa(w, wire.pattern));
  QUORVEL_TRY_VOID(write_dfa(w, wire.body));
  w.put_count(wire.body_productive.size());
  for (bool b : wire.body_productive) w.put_bool(b);
  static const std::vector<uint8_t> kEmpty;
  const std::vector<uint8_t>& prefix = wire.prefix ? *wire.prefix : kEmpty;
  const std::vector<uint8_t>& suffix = wire.suffix ? *wire.suffix : kEmpty;
  w.put_count(prefix.size());
  w.put_bytes(prefix);
  w.put_count(suffix.size());
  w.put_bytes(suffix);
  w.put_u64(wire.min);
  w.put_u64(wire.max);
  QUORVEL_TRY_VOID(w.write(wire.suffix_accepting));
  w.put_count(wire.completion_relations.size());
  for (const auto& slot : wire.completion_relations) {
    w.put_bool(slot.has_value());
    if (slot) write_relation(w, *slot);
  }
  w.put_count(wire.exact_powers.size());
  for (const auto& r : wire.exact_powers) write_relation(w, r);
  w.put_count(wire.prefix_sums.size());
  for (const auto& r : wire.prefix_sums) write_relation(w, r);
  return {};
}

// ---- Reading ----------------------------------------------------------------

Result<std::shared_ptr<const LexerDfa>> read_dfa(RecordReader& r) {
  LexerDfa dfa = QUORVEL_TRY(read_lexer_dfa_wire(r));
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

Result<std::vector<bool>> read_flags(RecordReader& r) {
  const uint64_t n = QUORVEL_TRY(r.read_count());
  const std::span<const uint8_t> bytes = QUORVEL_TRY(r.take_elements(n, 1));
  std::vector<bool> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] > 1) return invalid("bounded-code oracle flag is not 0 or 1");
    out[i] = bytes[i] != 0;
  }
  return out;
}

Result<std::shared_ptr<const std::vector<uint8_t>>> read_byte_string(RecordReader& r) {
  const uint64_t n = QUORVEL_TRY(r.read_count());
  const std::span<const uint8_t> bytes = QUORVEL_TRY(r.take_elements(n, 1));
  return std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

Result<SparseBoolRelationWire> read_sparse_relation(RecordReader& r) {
  SparseBoolRelationWire out;
  out.state_count = QUORVEL_TRY(r.read_u32());
  const uint64_t offsets = QUORVEL_TRY(r.read_count());
  const std::span<const uint8_t> offset_bytes = QUORVEL_TRY(r.take_elements(offsets, 4));
  out.row_offsets.resize(offsets);
  if (offsets != 0) std::memcpy(out.row_offsets.data(), offset_bytes.data(), offset_bytes.size());
  const uint64_t targets = QUORVEL_TRY(r.read_count());
  const std::span<const uint8_t> target_bytes = QUORVEL_TRY(r.take_elements(targets, 2));
  out.targets.resize(targets);
  if (targets != 0) std::memcpy(out.targets.data(), target_bytes.data(), target_bytes.size());
  return out;
}

// A dense relation of the plain form: its rows only.
Result<BoolRelation> read_dense_relation(RecordReader& r) {
  const uint64_t n = QUORVEL_TRY(r.read_count());
  BoolRelation out;
  // Each row takes at least 16 bytes, so the count is bounded by the input.
  if (n > r.remaining().size() / 16) return invalid("bounded-code oracle relation is truncated");
  out.rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.rows.push_back(QUORVEL_TRY(r.read<BitSet>()));
  return out;
}

// The fields both forms share up to suffix_accepting, read into a fresh
// oracle whose relation lists the caller fills.
Result<BoundedCodeIntersectionOracle> read_head(RecordReader& r) {
  BoundedCodeIntersectionOracle h;
  h.pattern = QUORVEL_TRY(read_dfa(r));
  h.body = QUORVEL_TRY(read_dfa(r));
  h.body_productive = QUORVEL_TRY(read_flags(r));
  h.prefix = QUORVEL_TRY(read_byte_string(r));
  h.suffix = QUORVEL_TRY(read_byte_string(r));
  h.min = QUORVEL_TRY(r.read_u64());
  h.max = QUORVEL_TRY(r.read_u64());
  h.suffix_accepting = QUORVEL_TRY(r.read<BitSet>());
  return h;
}

// A list of `read_one` results after a u64 count; the count is only trusted
// as far as the input can hold elements of at least `min_bytes` each.
template <typename ReadOne>
auto read_list(RecordReader& r, size_t min_bytes, ReadOne read_one)
    -> Result<std::vector<typename decltype(read_one(r))::value_type>> {
  using T = typename decltype(read_one(r))::value_type;
  const uint64_t n = QUORVEL_TRY(r.read_count());
  if (n > r.remaining().size() / min_bytes) return invalid("bounded-code oracle list is truncated");
  std::vector<T> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(QUORVEL_TRY(read_one(r)));
  return out;
}

// Smallest encodings: a sparse relation (u32 + two u64 counts), a dense one
// (one u64 count), an optional slot (its tag byte).
constexpr size_t kMinSparseBytes = 20;
constexpr size_t kMinDenseBytes = 8;
constexpr size_t kMinSlotBytes = 1;

Result<BoundedCodeIntersectionOracle> decode_tagged(RecordReader& r) {
  BoundedCodeIntersectionOracle o = QUORVEL_TRY(read_head(r));
  const uint64_t e = o.pattern->num_states();
  auto convert = [e](SparseBoolRelationWire wire) -> Result<BoolRelation> {
    std::optional<BoolRelation> rel = BoolRelation::from_sparse_wire(std::move(wire), e);
    if (!rel) return invalid("bounded-code oracle relation does not fit the pattern");
    return std::move(*rel);
  };
  auto slots = QUORVEL_TRY(read_list(
      r, kMinSlotBytes, [](RecordReader& in) -> Result<std::optional<SparseBoolRelationWire>> {
        if (!QUORVEL_TRY(in.read_option_tag())) return std::optional<SparseBoolRelationWire>();
        return std::optional<SparseBoolRelationWire>(QUORVEL_TRY(read_sparse_relation(in)));
      }));
  auto powers = QUORVEL_TRY(read_list(r, kMinSparseBytes, read_sparse_relation));
  auto sums = QUORVEL_TRY(read_list(r, kMinSparseBytes, read_sparse_relation));

  o.completion_relations.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) {
      o.completion_relations.emplace_back();
      continue;
    }
    o.completion_relations.emplace_back(QUORVEL_TRY(convert(std::move(*slot))));
  }
  o.exact_powers.reserve(powers.size());
  for (auto& w : powers) o.exact_powers.push_back(QUORVEL_TRY(convert(std::move(w))));
  o.prefix_sums.reserve(sums.size());
  for (auto& w : sums) o.prefix_sums.push_back(QUORVEL_TRY(convert(std::move(w))));
  return o;
}

Result<BoundedCodeIntersectionOracle> decode_plain(RecordReader& r) {
  BoundedCodeIntersectionOracle o = QUORVEL_TRY(read_head(r));
  auto slots = QUORVEL_TRY(
      read_list(r, kMinSlotBytes, [](RecordReader& in) -> Result<std::optional<BoolRelation>> {
        if (!QUORVEL_TRY(in.read_option_tag())) return std::optional<BoolRelation>();
        return std::optional<BoolRelation>(QUORVEL_TRY(read_dense_relation(in)));
      }));
  auto powers = QUORVEL_TRY(read_list(r, kMinDenseBytes, read_dense_relation));
  auto sums = QUORVEL_TRY(read_list(r, kMinDenseBytes, read_dense_relation));
  o.completion_relations = std::move(slots);
  o.exact_powers = std::move(powers);
  o.prefix_sums = std::move(sums);
  return o;
}

// A relation the queries may use over n pattern states. Dense rows must
// also span exactly n states: row images are unions over that domain.
bool relation_fits(const BoolRelation& rel, uint64_t n) {
  if (!rel.is_valid(n)) return false;
  if (rel.sparse) return true;
  return std::all_of(rel.rows.begin(), rel.rows.end(),
                     [n](const BitSet& row) { return row.len() == n; });
}

bool oracle_is_usable(const BoundedCodeIntersectionOracle& o) {
  const uint64_t w = o.pattern->num_states();
  const uint64_t b = o.body->num_states();
  if (w == 0 || w > kMaxPatternStates || b == 0) return false;
  if (o.pattern->has_epsilons() || o.body->has_epsilons()) return false;
  if (o.body_productive.size() != b || o.completion_relations.size() != b) return false;
  if (o.max < o.min || o.max == std::numeric_limits<uint64_t>::max()) return false;
  if (o.prefix->empty() || o.suffix->empty()) return false;
  if (o.suffix_accepting.len() != w) return false;
  if (o.exact_powers.size() != o.prefix_sums.size()) return false;
  for (const auto& slot : o.completion_relations) {
    if (slot && !relation_fits(*slot, w)) return false;
  }
  for (const auto& rel : o.exact_powers) {
    if (!relation_fits(rel, w)) return false;
  }
  for (const auto& rel : o.prefix_sums) {
    if (!relation_fits(rel, w)) return false;
  }
  return true;
}

}  // namespace

// ---- BoolRelation conversions -------------------------------------------------

std::optional<SparseBoolRelationWire> BoolRelation::to_sparse_wire() const {
  const uint64_t n = state_count();
  if (n > kMaxSparseStates) return std::nullopt;
  SparseBoolRelationWire out;
  out.state_count = static_cast<uint32_t>(n);
  out.row_offsets.reserve(n + 1);
  out.row_offsets.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    if (sparse) {
      const std::vector<uint32_t>& offsets = *sparse->row_offsets;
      const std::vector<uint16_t>& targets = *sparse->targets;
      if (i + 1 >= offsets.size()) return std::nullopt;
      const uint32_t start = offsets[i];
      const uint32_t end = offsets[i + 1];
      if (start > end || end > targets.size()) return std::nullopt;
      out.targets.insert(out.targets.end(), targets.begin() + start, targets.begin() + end);
    } else {
      for (uint64_t q : rows[i]) {
        if (q >= kMaxSparseStates) return std::nullopt;
        out.targets.push_back(static_cast<uint16_t>(q));
      }
    }
    if (out.targets.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    out.row_offsets.push_back(static_cast<uint32_t>(out.targets.size()));
  }
  return out;
}

std::optional<BoolRelation> BoolRelation::from_sparse_wire(SparseBoolRelationWire wire,
                                                           uint64_t expected_state_count) {
  const uint64_t e = expected_state_count;
  if (wire.state_count != e || wire.row_offsets.size() != e + 1 || wire.row_offsets[0] != 0 ||
      wire.row_offsets.back() != wire.targets.size()) {
    return std::nullopt;
  }
  for (size_t i = 1; i < wire.row_offsets.size(); ++i) {
    if (wire.row_offsets[i] < wire.row_offsets[i - 1]) return std::nullopt;
  }
  for (uint16_t t : wire.targets) {
    if (t >= wire.state_count) return std::nullopt;
  }
  auto sparse = std::make_shared<SparseBoolRelation>();
  sparse->state_count = e;
  sparse->row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(wire.row_offsets));
  sparse->targets = std::make_shared<const std::vector<uint16_t>>(std::move(wire.targets));
  BoolRelation out;
  out.sparse = std::move(sparse);
  return out;
}

// ---- Public entries -------------------------------------------------------------

SparseBoundedCodeOracleWire sparse_oracle_wire_of(const BoundedCodeIntersectionOracle& oracle) {
  SparseBoundedCodeOracleWire wire;
  wire.pattern = oracle.pattern;
  wire.body = oracle.body;
  wire.body_productive = oracle.body_productive;
  wire.prefix = oracle.prefix;
  wire.suffix = oracle.suffix;
  wire.min = oracle.min;
  wire.max = oracle.max;
  wire.suffix_accepting = oracle.suffix_accepting;
  wire.completion_relations.reserve(oracle.completion_relations.size());
  for (const auto& slot : oracle.completion_relations) {
    if (slot) {
      wire.completion_relations.emplace_back(to_wire_or_fatal(*slot));
    } else {
      wire.completion_relations.emplace_back();
    }
  }
  for (const auto& rel : oracle.exact_powers) wire.exact_powers.push_back(to_wire_or_fatal(rel));
  for (const auto& rel : oracle.prefix_sums) wire.prefix_sums.push_back(to_wire_or_fatal(rel));
  return wire;
}

std::vector<uint8_t> encode_bounded_code_oracle_sparse(const BoundedCodeIntersectionOracle& oracle) {
  const SparseBoundedCodeOracleWire wire = sparse_oracle_wire_of(oracle);
  Result<std::vector<uint8_t>> out = encode_sparse_bounded_code_oracle_wire(wire);
  if (!out.has_value()) base::fatal("bounded-code sparse oracle serialization should succeed");
  return std::move(*out);
}

Result<std::vector<uint8_t>> encode_sparse_bounded_code_oracle_wire(
    const SparseBoundedCodeOracleWire& wire) {
  std::vector<uint8_t> out;
  out.reserve(4);
  out.insert(out.end(), kBoundedCodeOracleWireTag.begin(), kBoundedCodeOracleWireTag.end());
  RecordWriter writer(out);
  QUORVEL_TRY_VOID(write_wire(writer, wire));
  return out;
}

std::vector<uint8_t> write_bounded_code_oracle_sparse(const VirtualResidualRuntime& runtime) {
  ResidualStoreGuard store = runtime.lock_store();
  if (store.was_poisoned()) base::fatal("called `Result::unwrap()` on an `Err` value");
  if (!store->liveness_oracle) base::fatal("Static residual projection requires bounded-code oracle");
  return encode_bounded_code_oracle_sparse(*store->liveness_oracle);
}

std::optional<BoundedCodeIntersectionOracle> read_bounded_code_oracle(
    std::span<const uint8_t> bytes) {
  const bool tagged = bytes.size() > 3 && std::equal(kBoundedCodeOracleWireTag.begin(),
                                                     kBoundedCodeOracleWireTag.end(), bytes.begin());
  RecordReader reader(tagged ? bytes.subspan(4) : bytes);
  Result<BoundedCodeIntersectionOracle> decoded =
      tagged ? decode_tagged(reader) : decode_plain(reader);
  if (!decoded.has_value() || !oracle_is_usable(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

std::optional<BoundedCodeIntersectionOracle> oracle_from_master_slice(
    const VirtualResidualMasterSliceArtifact& artifact) {
  const uint64_t body_states = artifact.body.state_count;
  const uint64_t pattern_states = artifact.pattern.state_count;
  if (body_states == 0 || body_states != artifact.body_productive.size()) return std::nullopt;
  if (pattern_states == 0 || pattern_states != artifact.pattern_states) return std::nullopt;
  std::optional<BitSet> suffix_accepting =
      BitSet::from_words(pattern_states, artifact.suffix_accepting);
  if (!suffix_accepting) return std::nullopt;
  if (artifact.max < artifact.min || artifact.rows == 0 ||
      artifact.max != uint64_t{artifact.rows} - 1) {
    return std::nullopt;
  }
  if (artifact.prefix.empty() || artifact.suffix.empty()) return std::nullopt;
  std::optional<LexerDfa> pattern = CompactDfaRows::into_lexer_dfa(artifact.pattern);
  if (!pattern || pattern->num_states() != pattern_states) return std::nullopt;
  std::optional<LexerDfa> body = CompactDfaRows::into_lexer_dfa(artifact.body);
  if (!body || body->num_states() != body_states) return std::nullopt;

  BoundedCodeIntersectionOracle o;
  o.pattern = std::make_shared<const LexerDfa>(std::move(*pattern));
  o.body = std::make_shared<const LexerDfa>(std::move(*body));
  o.body_productive = artifact.body_productive;
  o.prefix = std::make_shared<const std::vector<uint8_t>>(artifact.prefix);
  o.suffix = std::make_shared<const std::vector<uint8_t>>(artifact.suffix);
  o.min = artifact.min;
  o.max = artifact.max;
  o.suffix_accepting = std::move(*suffix_accepting);
  o.completion_relations.resize(body_states);
  return o;
}

std::shared_ptr<VirtualResidualRuntime> VirtualResidualRuntime::from_stored_oracle(
    const Expr& expr, std::span<const uint8_t> oracle_bytes, uint32_t runtime_index,
    uint32_t terminal, uint32_t terminal_count, uint32_t physical_state_count, uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> state_allocator,
    std::shared_ptr<VirtualRuntimeStateOwners> state_owners) {
  if (terminal >= terminal_count || root_state >= physical_state_count) return nullptr;
  if (state_allocator == nullptr || state_owners == nullptr) return nullptr;
  if (state_owners->owner_of(root_state) != std::optional<uint32_t>(runtime_index)) return nullptr;
  std::optional<std::pair<ResidualArena, uint32_t>> arena = ResidualArena::from_expr(expr);
  if (!arena) return nullptr;
  std::optional<BoundedCodeIntersectionOracle> oracle = read_bounded_code_oracle(oracle_bytes);
  if (!oracle) return nullptr;
  return assemble(runtime_index, terminal, terminal_count, physical_state_count, root_state,
                  std::move(state_allocator), std::move(state_owners),
                  /*preserve_oracle_coordinate=*/true, /*coordinate_runtime=*/false,
                  std::move(arena->first), arena->second, std::move(oracle));
}

}  // namespace quorvel::lexer
