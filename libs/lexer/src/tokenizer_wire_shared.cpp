// Shared routines of the tokenizer byte layouts; contracts in the header.
#include "quorvel/lexer/tokenizer_wire_shared.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "quorvel/base/fatal_error.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer {

bool u16_values_below(std::span<const uint8_t> bytes, uint64_t bound) {
  if (bound > 0xFFFF) return true;
  const size_t n = bytes.size() / 2;
  const uint16_t b = static_cast<uint16_t>(bound);
  const uint8_t* p = bytes.data();
  // Accumulate instead of returning early so the loop stays branch-free.
  bool all_below = true;
  for (size_t i = 0; i < n; ++i) {
    all_below &= wire_detail::load_u16(p + 2 * i) < b;
  }
  return all_below;
}

void append_u32s_with_width(std::vector<uint8_t>& out, std::span<const uint32_t> values,
                            uint32_t width) {
  if (width != 1 && width != 2 && width != 4) {
    base::fatal("row-id width must be 1, 2 or 4 bytes");
  }
  const size_t start = out.size();
  out.resize(start + values.size() * width);
  uint8_t* p = out.data() + start;
  if (width == 4) {
    if (!values.empty()) std::memcpy(p, values.data(), values.size() * 4);
    return;
  }
  for (uint32_t v : values) {
    if (width == 1) {
      *p++ = static_cast<uint8_t>(v);
    } else {
      wire_detail::store_u16(p, static_cast<uint16_t>(v));
      p += 2;
    }
  }
}

void write_packed_row_ids(std::vector<uint8_t>& out, const PackedRowIds& ids, uint32_t width) {
  if (width != 1 && width != 2 && width != 4) {
    base::fatal("row-id width must be 1, 2 or 4 bytes");
  }
  if (!ids.is_backed() && ids.width() == width) {
    const uint8_t* data = nullptr;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, PackedRowIds::U8> || std::is_same_v<V, PackedRowIds::U16> ||
                        std::is_same_v<V, PackedRowIds::U32>) {
            if (v.values) data = reinterpret_cast<const uint8_t*>(v.values->data());
          }
        },
        ids.storage());
    if (data != nullptr) out.insert(out.end(), data, data + ids.size() * width);
    return;
  }
  const uint64_t n = ids.size();
  out.reserve(out.size() + n * width);
  for (uint64_t i = 0; i < n; ++i) {
    const std::optional<uint32_t> id = ids.get(i);
    if (!id) base::fatal("packed row id was validated to cover every state");
    const uint32_t v = *id;
    for (uint32_t k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
}

base::Result<std::vector<uint32_t>> read_giant_u32_vector(std::span<const uint8_t> bytes,
                                                          uint64_t& pos, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() / 4) {
    return wire_detail::wire_error("giant vector overflow");
  }
  const uint64_t len = count * 4;
  if (len > std::numeric_limits<uint64_t>::max() - pos) {
    return wire_detail::wire_error("giant tokenizer offset overflow");
  }
  if (pos + len > bytes.size()) return wire_detail::wire_error("truncated giant tokenizer vector");
  std::vector<uint32_t> out(static_cast<size_t>(count));
  if (count != 0) std::memcpy(out.data(), bytes.data() + pos, len);
  pos += len;
  return out;
}

uint64_t count_value_changes(std::span<const uint32_t> values, uint64_t window) {
  if (window < 2) base::fatal("value-change window must hold at least two values");
  if (values.size() < window) return 0;
  uint64_t changes = 0;
  for (size_t i = 0; i + window <= values.size(); ++i) {
    changes += values[i] != values[i + 1] ? 1 : 0;
  }
  return changes;
}

}  // namespace quorvel::lexer
