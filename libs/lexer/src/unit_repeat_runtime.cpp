// The zero-min unit-repeat runtime's constructor and queries.
#include "quorvel/lexer/unit_repeat_runtime.hpp"

namespace quorvel::lexer {

std::optional<VirtualZeroMinUnitRepeatRuntime> VirtualZeroMinUnitRepeatRuntime::create(
    U8Set body, uint64_t min, uint64_t max, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state) {
  if (body.is_empty()) return std::nullopt;
  if (max == 0 || max > UINT32_MAX || min > max) return std::nullopt;
  if (root_state >= physical_state_count) return std::nullopt;
  if (physical_state_count == 0 || static_cast<int32_t>(physical_state_count) < 0) {
    return std::nullopt;
  }
  // The block must end at or below 2^31 (u64 arithmetic: no overflow).
  if (static_cast<uint64_t>(physical_state_count) + max > 0x80000000ull) return std::nullopt;
  if (terminal >= terminal_count) return std::nullopt;
  VirtualZeroMinUnitRepeatRuntime rt;
  rt.body = body;
  rt.min = min;
  rt.max = max;
  rt.physical_state_count = physical_state_count;
  rt.root_state = root_state;
  rt.terminal = terminal;
  rt.accepting = BitSet(terminal_count);
  rt.accepting.insert(terminal);
  rt.live = BitSet(terminal_count);
  rt.live.insert(terminal);
  rt.dead = BitSet(terminal_count);
  rt.accepting_list = std::make_shared<const std::vector<uint32_t>>(1, terminal);
  return rt;
}

const BitSet* VirtualZeroMinUnitRepeatRuntime::finalizers(uint32_t state) const {
  if (state < physical_state_count) return nullptr;
  const uint64_t k = state - physical_state_count;
  if (k >= max || k + 1 < min) return &dead;
  return &accepting;
}

std::optional<std::span<const uint32_t>> VirtualZeroMinUnitRepeatRuntime::accepted_terminals(
    uint32_t state) const {
  if (state < physical_state_count) return std::nullopt;
  const uint64_t k = state - physical_state_count;
  if (min <= k + 1 && k < max) return std::span<const uint32_t>(*accepting_list);
  return std::span<const uint32_t>();
}

const BitSet* VirtualZeroMinUnitRepeatRuntime::future_groups(uint32_t state) const {
  if (state == root_state) return &live;
  if (state < physical_state_count) return nullptr;
  const uint64_t k = state - physical_state_count;
  if (k + 1 < max) return &live;
  return &dead;
}

}  // namespace quorvel::lexer
