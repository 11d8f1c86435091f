// Entry of the lazy zero-minimum repeat product, and its last strategy:
// the deferred dense product of the two operands.
//
// The entry declines cheaply (plan shape) before it reads any switch; the
// repeat strategies run first because they never build the N copies of the
// body, the dense product last because its pair table grows with the
// product of both operands' state counts.
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "lazy_repeat_product_internal.hpp"

namespace quorvel::lexer {

namespace {

// Profiling: TRACE, DETAIL or TIMING present (read on every call); detail
// with TRACE or DETAIL.
struct ProfileFlags {
  bool on = false;
  bool detail = false;
};

ProfileFlags read_profile_flags() {
  namespace now = base::switches::read_now;
  ProfileFlags f;
  if (now::profile_tokenizer_trace() || now::profile_tokenizer_detail()) {
    f.on = f.detail = true;
  } else {
    f.on = now::profile_tokenizer_timing();
  }
  return f;
}

// One visible group, two groups, no exclusion, intersections {0: {1}}.
bool plan_has_lazy_shape(const TokenizerCompilePlan& plan) {
  if (plan.visible_groups != 1 || plan.groups.size() != 2 || !plan.exclusions.empty()) {
    return false;
  }
  if (plan.intersections.size() != 1) return false;
  const auto& [key, set] = *plan.intersections.begin();
  return key == 0 && set.size() == 1 && *set.begin() == 1;
}

}  // namespace

namespace lazy_internal {

base::Result<std::optional<ZeroMinRepeatProductResult>> deferred_dense_fallback(
    const Expr& component0, const Expr& component1, uint64_t min_product_pairs,
    bool allow_runtime, bool profile, bool detail) {
  const std::vector<Expr> exprs = {component0, component1};
  PreparedOperands prepared =
      QUORVEL_TRY(prepare_product_operands(exprs, detail, true, false));
  if (prepared.operands.size() < 2) return std::nullopt;
  std::vector<ProductOperand> operands;
  operands.reserve(2);
  for (size_t i = 0; i < 2; ++i) {
    if (!prepared.operands[i] || !prepared.operands[i]->is_dfa_backed()) return std::nullopt;
    operands.push_back(*prepared.operands[i]);
  }
  const uint64_t c0 = operands[0].state_count();
  const uint64_t c1 = operands[1].state_count();
  if (c1 != 0 && c0 > UINT64_MAX / c1) return std::nullopt;
  if (c0 * c1 < min_product_pairs) return std::nullopt;
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("deferred_product_component_cache")
        .kv("groups", 2)
        .kv("unique_components", 2 - prepared.reused)
        .kv("cache_hits", prepared.reused)
        .emit();
  }
  ByteClasses classes = byte_classes_of_operands(operands);
  std::vector<std::vector<ClassRow>> rows;
  rows.reserve(2);
  for (const ProductOperand& op : operands) {
    const std::array<const LexerDfa*, 1> one = {op.backing_dfa()};
    rows.push_back(std::move(compress_component_rows(
        one, std::span<const uint8_t>(classes.class_of_byte.data(), 256))[0]));
  }
  const std::array<OperandClassRows, 2> views = {OperandClassRows{0, rows[0]},
                                                 OperandClassRows{0, rows[1]}};
  const bool defer = defer_dense_runtime_materialization();
  DenseProductFlags flags;
  flags.materialize = !(allow_runtime && defer);
  flags.count_only = defer && !allow_runtime;
  flags.defer = defer;
  flags.profile = profile;
  auto built = build_deferred_dense_product(operands, classes.class_bytes, views, flags);
  if (!built) return std::nullopt;
  built->component.dfa.set_num_groups(1);
  built->component.dfa.set_group_u8set(0, expr_alphabet(component0));
  ZeroMinRepeatProductResult result;
  result.component.emplace(std::move(built->component));
  if (built->runtime) result.runtime.emplace(dense_runtime_record(std::move(*built->runtime)));
  return std::optional<ZeroMinRepeatProductResult>(std::move(result));
}

}  // namespace lazy_internal

base::Result<ZeroMinRepeatProductResult> compile_lazy_zero_min_repeat_product(
    TokenizerCompilePlan plan, uint64_t min_product_pairs, bool allow_runtime) {
  auto decline = [&]() {
    ZeroMinRepeatProductResult r;
    r.declined_plan.emplace(std::move(plan));
    return r;
  };
  if (!plan_has_lazy_shape(plan)) return decline();
  const ProfileFlags prof = read_profile_flags();
  const Expr& c0 = plan.groups[0];
  const Expr& c1 = plan.groups[1];
  bool allowed = has_large_bounded_repeat(c0) || has_large_bounded_repeat(c1);
  if (!allowed) allowed = !base::switches::read_now::disable_lazy_zero_min_repeat_product();
  if (allow_runtime && allowed) {
    auto compact = QUORVEL_TRY(compact_zero_min_repeat_runtime(c0, c1, prof.on));
    if (compact) return std::move(*compact);
  }
  if (allowed) {
    auto lazy = QUORVEL_TRY(lazy_zero_min_repeat_intersection(c0, c1, prof.on));
    if (lazy) return std::move(*lazy);
  }
  auto dense = QUORVEL_TRY(lazy_internal::deferred_dense_fallback(
      c0, c1, min_product_pairs, allow_runtime, prof.on, prof.detail));
  if (dense) return std::move(*dense);
  return decline();
}

}  // namespace quorvel::lexer
