#include "quorvel/lexer/partitioned_compile.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/named_pools.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/compile_plan.hpp"
#include "quorvel/lexer/component_automaton.hpp"
#include "quorvel/lexer/deferred_dense.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/nested_group_ops.hpp"
#include "quorvel/lexer/product_component_path.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/tokenizer_edits.hpp"
#include "parallel_internal.hpp"

namespace quorvel::lexer {
namespace {

[[noreturn]] void length_mismatch(uint64_t left, uint64_t right) {
  base::fatal("assertion `left == right` failed\n  left: " + std::to_string(left) +
              "\n right: " + std::to_string(right));
}

bool profile_timing() {
  return base::switches::read_now::profile_tokenizer_timing();
}

// "[3, 5, 8]": the list notation of the profile lines.
std::string index_list_text(std::span<const uint64_t> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// Debug notation of an optional text: None, or Some("text") with the text
// quoted and escaped like a debug string.
std::string optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += "\")";
  return out;
}

// The expressions (and labels) at `indices`, in index order.
std::pair<std::vector<Expr>, std::optional<std::vector<std::string>>> select_terminals(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint64_t> indices) {
  std::vector<Expr> chosen;
  chosen.reserve(indices.size());
  std::optional<std::vector<std::string>> chosen_labels;
  if (labels) chosen_labels.emplace().reserve(indices.size());
  for (uint64_t i : indices) {
    if (i >= exprs.size()) base::fatal("index out of bounds");
    chosen.push_back(exprs[i].clone());
    if (labels) {
      if (i >= labels->size()) base::fatal("index out of bounds");
      chosen_labels->push_back((*labels)[i]);
    }
  }
  return {std::move(chosen), std::move(chosen_labels)};
}

}  // namespace

base::Result<LexerDfa> compile_partition_terminals(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint64_t> terminal_indices,
    const std::shared_ptr<const NestedGroupOpCache>& shared_nested) {
  const bool timing = profile_timing();
  const base::Instant start = timing ? base::Instant::now() : base::Instant::from_parts(0, 0);
  auto [chosen, chosen_labels] = select_terminals(exprs, labels, terminal_indices);
  const double clone_ms = timing ? start.elapsed_ms() : 0.0;

  NestedGroupOpContext ctx = NestedGroupOpContext::bound_to(shared_nested);
  const base::Instant plan_start = timing ? base::Instant::now() : base::Instant::from_parts(0, 0);
  std::optional<std::span<const std::string>> label_span;
  if (chosen_labels) label_span = std::span<const std::string>(*chosen_labels);
  TokenizerCompilePlan plan = QUORVEL_TRY(plan_nested_groups(chosen, label_span, ctx));
  const double plan_ms = timing ? plan_start.elapsed_ms() : 0.0;

  const base::Instant compile_start = timing ? base::Instant::now() : base::Instant::from_parts(0, 0);
  CompiledPlan compiled = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
  if (timing) {
    const double compile_ms = compile_start.elapsed_ms();
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("partition_plan_detail")
        .kv("terminals", static_cast<uint64_t>(terminal_indices.size()))
        .kv_ms("clone_ms", clone_ms)
        .kv_ms("plan_ms", plan_ms)
        .kv("nested_entries", static_cast<uint64_t>(ctx.compiled.size()))
        .kv("nested_hits", ctx.hits)
        .kv("nested_misses", ctx.misses)
        .kv_ms("nested_compiled_ms", ctx.compiled_ms)
        .kv_ms("nested_max_compile_ms", ctx.max_compile_ms)
        .kv_ms("compile_ms", compile_ms)
        .kv_ms("total_ms", start.elapsed_ms())
        .emit();
  }
  return std::move(compiled.dfa);
}

base::Result<CompiledComponent> compile_partition_to_component(
    const PartitionJobInputs& inputs, uint32_t partition_id,
    std::vector<uint64_t> terminal_indices) {
  const base::Instant start = base::Instant::now();
  LexerDfa dfa = QUORVEL_TRY(compile_partition_terminals(inputs.exprs, inputs.labels,
                                                         terminal_indices, inputs.shared_nested));
  if (inputs.profile) {
    std::optional<std::string> single_label;
    std::optional<std::string> single_expr;
    if (terminal_indices.size() == 1) {
      const uint64_t t = terminal_indices[0];
      if (inputs.labels && t < inputs.labels->size()) single_label = (*inputs.labels)[t];
      if (t < inputs.exprs.size()) single_expr = truncate_profile_label(inputs.exprs[t]);
    }
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("partition_compile")
        .kv("partition", partition_id)
        .kv("terminals", static_cast<uint64_t>(terminal_indices.size()))
        .kv("terminal_ids", index_list_text(terminal_indices))
        .kv("single_label", optional_text(single_label))
        .kv("single_expr", single_expr ? "Some(" + *single_expr + ")" : std::string("None"))
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .kv_ms("total_ms", start.elapsed_ms())
        .emit();
  }
  const bool isolated = inputs.residual_classes && !terminal_indices.empty() &&
                        terminal_indices[0] < inputs.residual_classes->size() &&
                        (*inputs.residual_classes)[terminal_indices[0]].is_protected;
  return CompiledComponent{std::move(terminal_indices), std::move(dfa), isolated};
}

std::pair<LexerDfa, std::optional<CompressedTransitionSegment>> materialize_tokenizer_component(
    std::variant<LexerDfa, ZeroMinRepeatProductResult::Component> component) {
  using Materialized = std::pair<LexerDfa, std::optional<CompressedTransitionSegment>>;
  if (auto* dfa = std::get_if<LexerDfa>(&component)) return {std::move(*dfa), std::nullopt};
  return std::visit(
      [](auto&& c) -> Materialized {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LexerDfa>) {
          return {std::move(c), std::nullopt};
        } else if constexpr (std::is_same_v<C, ComponentAutomaton::DfaWithSegment>) {
          return {std::move(c.dfa), std::move(c.segment)};
        } else {
          std::optional<LexerDfa> plain = materialize_deferred_dense_rows(std::move(c));
          if (!plain) base::fatal("deferred dense transition rows must materialize");
          return {std::move(*plain), std::nullopt};
        }
      },
      std::move(std::get<ZeroMinRepeatProductResult::Component>(component)));
}

std::pair<LexerDfa, std::vector<uint32_t>> normalize_component_start(LexerDfa dfa,
                                                                     uint32_t num_terminals) {
  Tokenizer temporary = Tokenizer::from_dfa(std::move(dfa), num_terminals);
  std::vector<uint32_t> empty = split_empty_start_matches(temporary);
  return {std::move(temporary.dfa), std::move(empty)};
}

std::pair<uint64_t, uint64_t> count_top_level_group_ops(const Expr& e) {
  uint64_t exclusions = 0;
  uint64_t intersections = 0;
  const Expr* node = &e;
  while (true) {
    if (const auto* shared = node->as<Expr::Shared>()) {
      const ExprKind target = shared->target->kind();
      if (target != ExprKind::kExclude && target != ExprKind::kIntersect) break;
      node = shared->target.get();
    } else if (const auto* ex = node->as<Expr::Exclude>()) {
      ++exclusions;
      node = &*ex->expr;
    } else if (const auto* in = node->as<Expr::Intersect>()) {
      ++intersections;
      node = &*in->expr;
    } else {
      break;
    }
  }
  return {exclusions, intersections};
}

base::Result<bool> is_simple_binary_intersection(const Expr& e) {
  if (count_top_level_group_ops(e) != std::pair<uint64_t, uint64_t>{0, 1}) return false;
  const Expr copy = e.clone();
  const TokenizerCompilePlan plan =
      QUORVEL_TRY(build_tokenizer_compile_plan(std::span(&copy, 1), std::nullopt));
  const LexerDfa::GroupRelation expected = {{0, {1}}};
  return plan.visible_groups == 1 && plan.num_groups() == 2 && plan.exclusions.empty() &&
         plan.intersections == expected;
}

base::Result<Tokenizer> compile_partitioned_tokenizer(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> partition_ids, std::span<const ResidualClass> residual_classes) {
  const uint64_t n = exprs.size();
  if (partition_ids.size() != n) length_mismatch(partition_ids.size(), n);
  if (residual_classes.size() != n) length_mismatch(residual_classes.size(), n);
  if (labels && labels->size() != n) length_mismatch(labels->size(), n);
  if (n > std::numeric_limits<uint32_t>::max()) base::fatal("terminal count exceeds u32");

  // Common sub-expressions compile once, before any partition starts.
  std::optional<std::vector<Expr>> rewritten = QUORVEL_TRY(build_shared_subexpr_dfa_cache(exprs));
  const std::span<const Expr> planned = rewritten ? std::span<const Expr>(*rewritten) : exprs;

  PartitionMap partitions;
  for (uint64_t i = 0; i < n; ++i) partitions[partition_ids[i]].push_back(i);

  for (const auto& [id, members] : partitions) {
    std::optional<uint32_t> protected_class;
    bool any_protected = false;
    bool any_unprotected = false;
    for (uint64_t t : members) {
      const ResidualClass& rc = residual_classes[t];
      if (!rc.is_protected) {
        any_unprotected = true;
        continue;
      }
      any_protected = true;
      if (!protected_class) {
        protected_class = rc.cls;
      } else if (*protected_class != rc.cls) {
        base::fatal(
            "assertion `left == right` failed: one lexer partition cannot contain distinct "
            "protected residual classes\n  left: " +
            std::to_string(*protected_class) + "\n right: " + std::to_string(rc.cls));
      }
    }
    if (any_protected && any_unprotected) {
      base::fatal("one lexer partition cannot mix protected and unprotected residual coordinates");
    }
  }

  std::shared_ptr<const NestedGroupOpCache> shared_nested =
      plan_shared_nested_group_ops(planned, partitions);
  if (shared_nested) QUORVEL_TRY_VOID(prewarm_nested_group_op_cache(shared_nested));

  // One job per partition; results land in partition id order.
  std::vector<PartitionItem> items;
  items.reserve(partitions.size());
  for (const auto& [id, members] : partitions) items.push_back(PartitionItem{members});
  const PartitionComponentContext context{planned, labels, shared_nested};
  std::vector<std::optional<base::Result<PartitionComponentResult>>> results(items.size());
  base::run_in_compile_pool([&] {
    for_each_index(items.size(), true, [&](size_t i) {
      results[i].emplace(compile_partition_component(context, std::move(items[i])));
    });
  });

  LexerDfa hub(1);
  hub.set_num_groups(static_cast<uint32_t>(n));
  base::BitSet hub_future(n);
  std::vector<CompressedTransitionSegment> segments;
  for (auto& slot : results) {
    PartitionComponentResult result = QUORVEL_TRY(std::move(*slot));
    const std::vector<uint64_t>& ids = result.terminal_indices;
    auto [dfa, segment] = materialize_tokenizer_component(std::move(result.outcome));
    if (!segment) {
      dfa = normalize_component_start(std::move(dfa), static_cast<uint32_t>(ids.size())).first;
    }
    if (dfa.num_states() != 0) {
      for (uint64_t g : dfa.state(0).possible_future_group_ids) {
        if (g < ids.size()) hub_future.insert(ids[g]);
      }
    }
    const uint32_t offset = hub.append_rebased(std::move(dfa), ids);
    hub.add_epsilon(0, offset);
    if (segment) {
      segment->state_offset += offset;
      segments.push_back(std::move(*segment));
    }
  }
  hub.set_future_groups(0, std::move(hub_future));

  auto terminal_exprs = std::make_shared<std::vector<Expr>>();
  terminal_exprs->reserve(n);
  for (const Expr& e : exprs) terminal_exprs->push_back(e.clone());
  return Tokenizer::from_dfa_with_segments(std::move(hub), static_cast<uint32_t>(n),
                                           std::move(terminal_exprs), std::move(segments));
}

}  // namespace quorvel::lexer
