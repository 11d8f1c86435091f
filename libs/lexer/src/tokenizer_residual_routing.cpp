// The tokenizer's view of its residual runtimes: finding the runtime that
// owns a state, and forwarding residual questions to it.
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {

const VirtualResidualRuntime* Tokenizer::residual_owner(uint32_t state) const {
  return owning_runtime(virtual_residuals, state);
}

void Tokenizer::append_residual_roots(std::vector<VirtualTerminalRoot>& roots) const {
  for (const auto& rt : virtual_residuals) {
    roots.push_back({rt->terminal, rt->root_state, VirtualTerminalRoot::kResidual});
  }
}

std::optional<uint32_t> Tokenizer::residual_terminal(uint32_t state) const {
  if (const VirtualResidualRuntime* rt = residual_owner(state)) return rt->terminal;
  return std::nullopt;
}

std::optional<std::pair<BoundedCodeOracleCoordinate, uint32_t>> Tokenizer::residual_state_summary(
    uint32_t state) const {
  if (const VirtualResidualRuntime* rt = residual_owner(state)) return rt->state_summary(state);
  return std::nullopt;
}

base::Result<bool> Tokenizer::state_has_future(uint32_t state) const {
  if (const VirtualResidualRuntime* rt = residual_owner(state)) {
    const uint8_t answer = QUORVEL_TRY(rt->has_future(state));
    if (answer == 2) {
      return base::InternalInvariantError("residual runtime owner index lost state ownership");
    }
    return answer == 1;
  }
  return !future_groups(state).is_empty();
}

std::optional<uint64_t> Tokenizer::residual_state_bound(uint64_t length) const {
  if (virtual_residuals.empty()) return std::nullopt;
  uint64_t total = 0;
  for (const auto& rt : virtual_residuals) {
    const std::optional<uint64_t> bound = rt->state_bound(length);
    if (!bound || *bound > UINT64_MAX - total) return std::nullopt;
    total += *bound;
  }
  return total;
}

}  // namespace quorvel::lexer
