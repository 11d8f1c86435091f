// One operand of a two-operand product from an expression: a traced
// zero-minimum repeat, a fixed byte-class sequence, a precompiled DFA, a
// bounded repeat of a cached body, or whatever the product component path
// compiles. The cheap, exact shapes are tried before compiling.
#include <limits>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/dominance_state_map.hpp"
#include "quorvel/lexer/product_component_path.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"

namespace quorvel::lexer {
namespace {

// Repeats with fewer iterations than this are compiled, not kept virtual.
constexpr uint64_t kVirtualRepeatMinMax = 32;

}  // namespace

base::Result<ProductOperand> lower_product_operand(const Expr& expr, bool try_trace,
                                                   bool try_sequence,
                                                   const SharedSubexprDfaCache* cache) {
  if (try_trace) {
    std::shared_ptr<const ZeroMinRepeatTrace> trace = QUORVEL_TRY(trace_zero_min_repeat(expr));
    if (trace != nullptr) return ProductOperand(ProductOperand::RepeatTrace{trace->dfa, trace});
  } else if (try_sequence) {
    std::vector<U8Set> sets;
    if (expr_byte_class_sequence(expr, sets)) {
      return ProductOperand::byte_class_sequence(std::move(sets));
    }
  }
  if (const Expr::Dfa* d = expr.as<Expr::Dfa>()) {
    if (d->dfa->num_groups() == 1 && !d->dfa->has_epsilons()) {
      return ProductOperand(ProductOperand::Dfa{d->dfa});
    }
  } else if (const Expr::Shared* s = expr.as<Expr::Shared>()) {
    return lower_product_operand(*s->target, try_trace, try_sequence, cache);
  } else if (const Expr::Repeat* r = expr.as<Expr::Repeat>()) {
    constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
    if (r->max && *r->max >= kVirtualRepeatMinMax && *r->max <= kU32 && r->min <= kU32) {
      std::shared_ptr<const LexerDfa> body = QUORVEL_TRY(SharedSubexprDfaCache::get(*r->expr, cache));
      if (body != nullptr) {
        return ProductOperand(ProductOperand::BoundedRepeat{
            std::move(body), static_cast<uint32_t>(r->min), static_cast<uint32_t>(*r->max)});
      }
    }
  }
  LexerDfa dfa = QUORVEL_TRY(compile_product_component(expr, try_trace, cache));
  return ProductOperand(ProductOperand::Dfa{std::make_shared<const LexerDfa>(std::move(dfa))});
}

base::Result<LoweredOperand> lower_product_operand_job(std::span<const Expr> exprs, size_t index,
                                                       bool try_trace, bool try_sequence,
                                                       const SharedSubexprDfaCache* cache,
                                                       bool timed) {
  if (index >= exprs.size()) base::fatal("product operand index out of range");
  std::optional<base::Instant> start;
  if (timed) start = base::Instant::now();
  ProductOperand operand =
      QUORVEL_TRY(lower_product_operand(exprs[index], try_trace, try_sequence, cache));
  std::optional<double> elapsed;
  if (start) elapsed = start->elapsed_ms();
  return LoweredOperand{std::move(operand), elapsed};
}

}  // namespace quorvel::lexer
