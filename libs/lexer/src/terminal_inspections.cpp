// Per-terminal inspections; see terminal_inspections.hpp.
#include "quorvel/lexer/terminal_inspections.hpp"

#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/expr_shape.hpp"

namespace quorvel::lexer {

std::vector<BoundedByteRepeatCandidate> bounded_byte_repeat_candidates(
    std::span<const Expr> terminals) {
  if (terminals.size() > std::numeric_limits<uint32_t>::max())
    base::fatal("terminal id does not fit in 32 bits");
  constexpr uint64_t kMaxProxyCount = std::numeric_limits<int32_t>::max();
  std::vector<BoundedByteRepeatCandidate> out;
  for (size_t t = 0; t < terminals.size(); ++t) {
    const Expr* e = &terminals[t];
    while (const auto* s = e->as<Expr::Shared>()) e = s->target.get();
    const auto* r = e->as<Expr::Repeat>();
    if (r == nullptr || !r->max || *r->max > kMaxProxyCount) continue;
    std::optional<U8Set> set = single_byte_set(*r->expr);
    if (!set || set->is_empty()) continue;
    if (*r->max == 0 || r->min > *r->max) continue;
    // Most tokenizers have none or a few: room for four at the first match.
    if (out.empty()) out.reserve(4);
    out.push_back({*set, r->min, static_cast<uint32_t>(t), *r->max});
  }
  return out;
}

}  // namespace quorvel::lexer
