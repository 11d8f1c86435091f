// Record operations of the DWA serializers. The sequence encoder sizes both
// encodings before writing so the output is reserved exactly once; the two
// passes over the values are cheaper than encoding twice.
#include "quorvel/weighted_automata/dwa_records.hpp"

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/varint.hpp"
#include "quorvel/weight/generic_union.hpp"

namespace quorvel::weighted_automata {

void append_u32_sequence(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> values) {
  std::size_t plain = 0;
  std::size_t delta = 0;
  std::int64_t prev = 0;
  for (const std::uint32_t v : values) {
    plain += base::varint_size(v);
    delta += base::varint_size(zigzag_encode(static_cast<std::int64_t>(v) - prev));
    prev = v;
  }
  const bool use_delta = delta < plain;
  out.reserve(out.size() + 1 + base::varint_size(values.size()) + (use_delta ? delta : plain));
  out.push_back(use_delta ? 1 : 0);
  base::append_varint(out, values.size());
  prev = 0;
  for (const std::uint32_t v : values) {
    if (use_delta) {
      base::append_varint(out, zigzag_encode(static_cast<std::int64_t>(v) - prev));
      prev = v;
    } else {
      base::append_varint(out, v);
    }
  }
}

std::vector<std::uint8_t> encode_u32_sequence(std::span<const std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  append_u32_sequence(out, values);
  return out;
}

DWAState rebuild_state_from_pooled(std::span<const DwaRow> rows,
                                   std::span<const weight::Weight> weights,
                                   std::uint32_t row_index,
                                   std::optional<std::uint32_t> final_index) {
  if (row_index >= rows.size()) [[unlikely]] {
    base::fatal("pooled DWA state names a row outside the row list");
  }
  DWAState state;
  state.transitions = rows[row_index];
  if (final_index.has_value()) {
    if (*final_index >= weights.size()) [[unlikely]] {
      base::fatal("pooled DWA state names a weight outside the weight list");
    }
    state.final_weight = weights[*final_index];
  }
  return state;
}

std::vector<std::pair<std::uint32_t, weight::Weight>> union_weight_groups(
    std::map<std::uint32_t, std::vector<weight::Weight>>&& groups) {
  std::vector<std::pair<std::uint32_t, weight::Weight>> out;
  out.reserve(groups.size());
  while (!groups.empty()) {
    auto node = groups.extract(groups.begin());
    out.emplace_back(node.key(), weight::union_all(std::move(node.mapped())));
  }
  return out;
}

}  // namespace quorvel::weighted_automata
