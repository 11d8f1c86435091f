// The partitioned tokenizer compile: the terminals of a grammar, split by the
// compile pipeline into lexer partitions, compile one partition per job on
// the compile pool; the components are then joined behind a hub state 0 (one
// epsilon edge per component, ascending partition id) with their local
// groups renumbered to global terminal ids, and wrapped into a Tokenizer.
//
//   std::vector<uint32_t> partition_of = {0, 0, 1};
//   std::vector<ResidualClass> classes(3);
//   Tokenizer tok = QUORVEL_TRY(compile_partitioned_tokenizer(
//       terminals, std::nullopt, partition_of, classes));
//
// Terminals may carry a protected residual class; a partition never mixes
// protected and unprotected terminals, nor two protected classes. Such a mix
// is a broken precondition of the caller and stops with a fatal error.
//
// The results do not depend on the pool: jobs are collected in partition id
// order and the hub assembly runs serially afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/compiled_component.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// A terminal's residual isolation class; `cls` means something only when
// `is_protected` is set.
struct ResidualClass {
  bool is_protected = false;
  uint32_t cls = 0;
};

// Inputs shared by every partition job of one compile (read only).
struct PartitionJobInputs {
  std::span<const Expr> exprs;                            // one per terminal
  std::optional<std::span<const std::string>> labels;     // one per terminal
  std::shared_ptr<const NestedGroupOpCache> shared_nested;  // prewarmed, or null
  bool profile = false;  // QUORVEL_PROFILE_TOKENIZER_TIMING, read by the driver
  std::optional<std::span<const ResidualClass>> residual_classes;
};

// The automaton of the terminals at `terminal_indices` (group g = the
// terminal at position g): copies of those expressions (and labels) are
// planned with a nested group-op context bound to `shared_nested` and run.
// An index past the expressions (or labels) is a fatal index error. With
// QUORVEL_PROFILE_TOKENIZER_TIMING present (read every call) it writes the
// "partition_plan_detail" line.
base::Result<LexerDfa> compile_partition_terminals(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint64_t> terminal_indices,
    const std::shared_ptr<const NestedGroupOpCache>& shared_nested);

// One partition job: compile_partition_terminals of the partition's terminal
// indices, wrapped as a CompiledComponent whose `isolated` flag follows the
// residual class of the partition's first terminal. With `inputs.profile`
// it writes the "partition_compile" line.
base::Result<CompiledComponent> compile_partition_to_component(
    const PartitionJobInputs& inputs, uint32_t partition_id,
    std::vector<uint64_t> terminal_indices);

// A partition job's outcome as an automaton plus, for the compact runtime
// form, its compressed segment (state_offset counted from the component's
// own state 0). A deferred dense product is written out into plain states;
// rows that cannot be written are the fatal error "deferred dense transition
// rows must materialize".
std::pair<LexerDfa, std::optional<CompressedTransitionSegment>> materialize_tokenizer_component(
    std::variant<LexerDfa, ZeroMinRepeatProductResult::Component> component);

// Wraps `dfa` in a throw-away tokenizer of `num_terminals` terminals and
// takes the empty-string matches off its start (split_empty_start_matches);
// returns the edited automaton and the terminals that matched "".
std::pair<LexerDfa, std::vector<uint32_t>> normalize_component_start(LexerDfa dfa,
                                                                     uint32_t num_terminals);

// (top-level Exclude count, top-level Intersect count) along the chain
// that split_top_level_group_ops walks: from the root through the `expr`
// operand of each Exclude/Intersect, and through a Shared node only when its
// target is one.
std::pair<uint64_t, uint64_t> count_top_level_group_ops(const Expr& e);

// True exactly for Intersect(A, B) with no top-level group operation in A:
// one top-level intersection, and the one-expression plan has one visible
// group, two groups, no exclusion and the intersection {0 -> {1}}.
base::Result<bool> is_simple_binary_intersection(const Expr& e);

// The runtime tokenizer of `exprs`, built partition by partition.
// partition_ids[i] is terminal i's lexer partition; residual_classes[i] its
// class; labels, when given, one per terminal. Length mismatches and the two
// protection conflicts are fatal errors ("one lexer partition cannot contain
// distinct protected residual classes", "one lexer partition cannot mix
// protected and unprotected residual coordinates"). The tokenizer holds
// copies of the input expressions (not their shared-cache rewrites).
base::Result<Tokenizer> compile_partitioned_tokenizer(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> partition_ids, std::span<const ResidualClass> residual_classes);

}  // namespace quorvel::lexer
