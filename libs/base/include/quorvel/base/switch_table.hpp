// The switch table: the one place where the names of the `QUORVEL_`
// environment switches live, each with its reader kind, its default and a
// cached accessor.
//
// Every switch is read once per process, on the first call of its accessor,
// and keeps that value until the process ends; later changes of the
// environment have no effect. The cell is a function-local static, so the
// first callers on several threads wait for one reader run, and every later
// read is the guard check plus a load of a byte or a word, without a lock.
// (The one exception is QUORVEL_DYNAMIC_TEMPLATE_DFA, which is read on every
// dynamic compile so that a change between compiles takes effect.)
//
//   if (switches::disable_row_liveness()) { ...skip the liveness pass... }
//   const std::uint64_t mib = switches::experiment_dynamic_mask_cache_budget_mib();
//
// Each accessor has an uncached twin in switches::read_now that reads the
// environment afresh; tests use those, and the cached accessor is nothing but
// the twin's first result.
//
// Adding a switch is one row in the list of its kind below, e.g.
//
//   X(disable_foo, kDisableFoo, "QUORVEL_DISABLE_FOO", false, kOnFirstUse,
//     "Mask engine: turns the foo pass off.")
//
// which makes switches::disable_foo(), switches::read_now::disable_foo(), the
// name constant switches::kDisableFoo and the row of kSwitchTable. The rows
// are X-macro lists because one line then makes the accessor, the name and
// the catalogue row, so a name can never be listed without its reader or
// read without being listed. Switches whose cell combines several variables,
// that need a parser of their own, or whose owner applies its own rule to the
// raw value are rows of QUORVEL_CUSTOM_SWITCHES: those get the name constant
// and the catalogue row, and their readers are written by hand.
//
// Reader kinds and their parse rules: env_switch.hpp.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"

namespace quorvel::base::switches {

// ---------------------------------------------------------------------------
// Row vocabulary.

// Whether the initial-state build of a constraint forces the switch before
// any mask fill or commit (force_runtime_switches), or leaves it to its first
// use.
inline constexpr bool kForced = true;
inline constexpr bool kOnFirstUse = false;

// Whether the zero-or-false kind treats the (trimmed) empty value as false.
inline constexpr bool kEmptyIsFalse = true;
inline constexpr bool kEmptyIsTrue = false;

// What a count switch does with a parsed value; a missing or unusable text
// gives the default untouched.
struct CountRule {
  enum class Screen : std::uint8_t {
    kAny,                // every value is taken
    kClamp,              // values outside [min, max] are clamped into it
    kInRangeOrDefault,   // values outside [min, max] give the default
  };
  Screen screen;
  std::uint64_t min;
  std::uint64_t max;
  bool trimmed;  // the text is trimmed before parsing (one switch only)

  constexpr std::uint64_t apply(std::optional<std::uint64_t> parsed,
                                std::uint64_t default_value) const {
    if (!parsed.has_value()) return default_value;
    const std::uint64_t v = *parsed;
    switch (screen) {
      case Screen::kAny:
        return v;
      case Screen::kClamp:
        return v < min ? min : (v > max ? max : v);
      case Screen::kInRangeOrDefault:
        return (v < min || v > max) ? default_value : v;
    }
    return default_value;
  }
};

constexpr CountRule count_any() {
  return {CountRule::Screen::kAny, 0, std::numeric_limits<std::uint64_t>::max(),
          false};
}
constexpr CountRule count_any_trimmed() {
  return {CountRule::Screen::kAny, 0, std::numeric_limits<std::uint64_t>::max(),
          true};
}
constexpr CountRule count_clamped(std::uint64_t min, std::uint64_t max) {
  return {CountRule::Screen::kClamp, min, max, false};
}
constexpr CountRule count_in_range_or_default(std::uint64_t min,
                                              std::uint64_t max) {
  return {CountRule::Screen::kInRangeOrDefault, min, max, false};
}

// As count_in_range_or_default, on the trimmed text.
constexpr CountRule count_in_range_or_default_trimmed(std::uint64_t min,
                                                      std::uint64_t max) {
  return {CountRule::Screen::kInRangeOrDefault, min, max, true};
}

// Reads a count switch now under `rule`.
std::uint64_t read_count(const char* name, std::uint64_t default_value,
                         CountRule rule);

// ---------------------------------------------------------------------------
// The lists. Rows within a list are grouped by what they do; the comments
// are C-style because a line comment would swallow the line continuation.

// Lenient booleans (env_flag).
//   X(accessor, kConstant, "NAME", default, forced, "description")
#define QUORVEL_LENIENT_FLAG_SWITCHES(X)                                      \
  /* Default on: in effect unless "", "0", "no", "off" or "false". */         \
  X(closed_admission_support, kClosedAdmissionSupport,                        \
    "QUORVEL_CLOSED_ADMISSION_SUPPORT", true, kOnFirstUse,                    \
    "Constraint sections: closed admission support.")                         \
  X(epsilon_only_resets, kEpsilonOnlyResets, "QUORVEL_EPSILON_ONLY_RESETS",   \
    true, kOnFirstUse,                                                        \
    "Constraint sections: resets that follow epsilon moves only.")            \
  X(provider_initial_root_projection, kProviderInitialRootProjection,         \
    "QUORVEL_PROVIDER_INITIAL_ROOT_PROJECTION", true, kOnFirstUse,            \
    "Recursive mask provider: projection of the initial root.")               \
  X(provider_partial_root_projection, kProviderPartialRootProjection,         \
    "QUORVEL_PROVIDER_PARTIAL_ROOT_PROJECTION", true, kOnFirstUse,            \
    "Recursive mask provider: partial root projection.")                      \
  X(provider_direct_root_projection, kProviderDirectRootProjection,           \
    "QUORVEL_PROVIDER_DIRECT_ROOT_PROJECTION", true, kOnFirstUse,             \
    "Recursive mask provider: direct root projection.")                       \
  X(bounded_high_raw_memo, kBoundedHighRawMemo,                               \
    "QUORVEL_BOUNDED_HIGH_RAW_MEMO", true, kOnFirstUse,                       \
    "Dynamic mask driver: bounded memo of high raw states.")                  \
  X(boundary_packed_vocab, kBoundaryPackedVocab,                              \
    "QUORVEL_BOUNDARY_PACKED_VOCAB", true, kOnFirstUse,                       \
    "Dynamic mask driver: packed boundary vocabulary.")                       \
  X(boundary_pruned_fixed_vocabulary, kBoundaryPrunedFixedVocabulary,         \
    "QUORVEL_BOUNDARY_PRUNED_FIXED_VOCABULARY", true, kOnFirstUse,            \
    "Dynamic mask driver: pruned fixed boundary vocabulary.")                 \
  X(enable_right_linear_compression, kEnableRightLinearCompression,         \
    "QUORVEL_ENABLE_RIGHT_LINEAR_COMPRESSION", true, kOnFirstUse,             \
    "Lark importer: right-linear partial compression; read every call.")     \
  X(json_schema_parallel_definitions, kJsonSchemaParallelDefinitions,        \
    "QUORVEL_JSON_SCHEMA_PARALLEL_DEFINITIONS", true, kOnFirstUse,            \
    "JSON Schema loader: large definition objects on the work pool; read every call.") \
  X(json_schema_split_literal_terminals, kJsonSchemaSplitLiteralTerminals, \
    "QUORVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", false, kOnFirstUse,        \
    "JSON Schema lowering: keys and fixed strings as separate quote, text and suffix terminals.") \
  /* Default off: in effect for any value but the five false words. */        \
  X(disable_live_branch_witness, kDisableLiveBranchWitness,                   \
    "QUORVEL_DISABLE_LIVE_BRANCH_WITNESS", false, kOnFirstUse,                \
    "Full-walk kernels: turns the live-branch witness off.")                  \
  X(disable_compact_boundary_rows, kDisableCompactBoundaryRows,               \
    "QUORVEL_DISABLE_COMPACT_BOUNDARY_ROWS", false, kOnFirstUse,              \
    "Full-walk dense support: turns compact boundary rows off.")              \
  X(disable_row_liveness, kDisableRowLiveness,                                \
    "QUORVEL_DISABLE_ROW_LIVENESS", false, kOnFirstUse,                       \
    "Full-walk dense support: turns row liveness off.")

// Strict booleans (env_flag_truthy): only "1", "on", "yes", "true" are true.
//   X(accessor, kConstant, "NAME", default, forced, "description")
#define QUORVEL_STRICT_FLAG_SWITCHES(X)                                       \
  /* Default off. */                                                          \
  X(disable_right_linear_compression, kDisableRightLinearCompression,     \
    "QUORVEL_DISABLE_RIGHT_LINEAR_COMPRESSION", false, kOnFirstUse,         \
    "Grammar rewrites: turns partial right-linear compression off; read "  \
    "every call.")                                                          \
  X(enable_indexed_dag_mask, kEnableIndexedDagMask,                           \
    "QUORVEL_ENABLE_INDEXED_DAG_MASK", false, kForced,                        \
    "Mask engine: fills masks through the indexed DAG.")                      \
  X(assert_dynamic_mask_equivalence, kAssertDynamicMaskEquivalence,           \
    "QUORVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE", false, kForced,                \
    "Mask engine: checks the dynamic mask against the reference fill.")       \
  X(debug_mask_queue, kDebugMaskQueue, "QUORVEL_DEBUG_MASK_QUEUE", false,     \
    kForced, "Mask engine: debug trace of the mask work queue.")              \
  X(profile_mask_delta, kProfileMaskDelta, "QUORVEL_PROFILE_MASK_DELTA",      \
    false, kForced, "Mask engine: profile of mask deltas.")                   \
  X(profile_mask_inner, kProfileMaskInner, "QUORVEL_PROFILE_MASK_INNER",      \
    false, kForced,                                                           \
    "Mask engine and runtime stacks: profile of the inner mask loop.")        \
  X(profile_mask_queue_merge, kProfileMaskQueueMerge,                         \
    "QUORVEL_PROFILE_MASK_QUEUE_MERGE", false, kForced,                       \
    "Runtime stacks: profile of mask-queue merges.")                          \
  X(profile_mask_fast_conversion, kProfileMaskFastConversion,                 \
    "QUORVEL_PROFILE_MASK_FAST_CONVERSION", false, kForced,                   \
    "Mask engine: profile of the fast mask conversion.")                      \
  X(disable_mask_single_path_to_stacks_fallback,                              \
    kDisableMaskSinglePathToStacksFallback,                                   \
    "QUORVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK", false, kForced,    \
    "Mask engine: turns the single-path-to-stacks fallback off.")             \
  X(disable_lazy_union_pair_memo, kDisableLazyUnionPairMemo,                  \
    "QUORVEL_DISABLE_LAZY_UNION_PAIR_MEMO", false, kOnFirstUse,               \
    "Full-walk dense support: turns the lazy-union pair memo off.")           \
  X(disable_full_walk_acceleration, kDisableFullWalkAcceleration,             \
    "QUORVEL_DISABLE_FULL_WALK_ACCELERATION", false, kOnFirstUse,             \
    "Dynamic mask driver and full walk: turns full-walk acceleration off.")   \
  /* Default on: once set, in effect only for the four true words. */         \
  X(provider_reduction_prefix, kProviderReductionPrefix,                      \
    "QUORVEL_PROVIDER_REDUCTION_PREFIX", true, kOnFirstUse,                   \
    "Mask engine: reduction prefix of the mask provider.")                    \
  X(provider_resume_reductions, kProviderResumeReductions,                    \
    "QUORVEL_PROVIDER_RESUME_REDUCTIONS", true, kOnFirstUse,                  \
    "Mask engine: resumed reductions of the mask provider.")

// Exact booleans (env_flag_exact): only the untrimmed texts "1" and "true".
//   X(accessor, kConstant, "NAME", default, forced, "description")
#define QUORVEL_EXACT_FLAG_SWITCHES(X)                                        \
  /* Default on: any other set value turns the feature off. */                \
  X(lazy_mask_commit_scratch, kLazyMaskCommitScratch,                         \
    "QUORVEL_LAZY_MASK_COMMIT_SCRATCH", true, kOnFirstUse,                    \
    "Constraint sections: lazily allocated commit scratch.")                  \
  X(provider_light_start, kProviderLightStart,                                \
    "QUORVEL_PROVIDER_LIGHT_START", true, kOnFirstUse,                        \
    "Mask engine: light start of the mask provider.")                         \
  X(direct_flat_mask_trie, kDirectFlatMaskTrie,                               \
    "QUORVEL_DIRECT_FLAT_MASK_TRIE", true, kOnFirstUse,                       \
    "Runtime artifact: direct flat mask trie.")                               \
  /* Default off. */                                                          \
  X(prepared_vocab_borrow_bytes, kPreparedVocabBorrowBytes,                   \
    "QUORVEL_PREPARED_VOCAB_BORROW_BYTES", false, kOnFirstUse,                \
    "Dynamic mask driver: prepared vocabulary borrows token bytes.")          \
  X(dynamic_use_cached_topology, kDynamicUseCachedTopology,                   \
    "QUORVEL_DYNAMIC_USE_CACHED_TOPOLOGY", false, kOnFirstUse,                \
    "Dynamic mask driver: reuses the cached topology.")

// Zero-or-false booleans (env_flag_false_or_zero): off for "0" and "false"
// in any case, and for the empty value when the row says so.
//   X(accessor, kConstant, "NAME", default, empty rule, "description")
#define QUORVEL_FALSE_OR_ZERO_FLAG_SWITCHES(X)                                \
  X(parallel_deferred_byte_expansion, kParallelDeferredByteExpansion,        \
    "QUORVEL_PARALLEL_DEFERRED_BYTE_EXPANSION", false, kEmptyIsFalse,        \
    "Deferred dense products: expands byte rows per state on the pool; "     \
    "read every call.")                                                      \
  X(weight_union_coalesce_token_ranges, kWeightUnionCoalesceTokenRanges,      \
    "QUORVEL_WEIGHT_UNION_COALESCE_TOKEN_RANGES", false, kEmptyIsFalse,       \
    "Weights: range-coalescing multi-way union for minimized states.")        \
  X(direct_sparse_weight_buf_cache, kDirectSparseWeightBufCache,              \
    "QUORVEL_DIRECT_SPARSE_WEIGHT_BUF_CACHE", true, kEmptyIsFalse,            \
    "Constraint build: cache of direct sparse weight buffers.")               \
  X(pm_ordered_vocab_cache, kPmOrderedVocabCache,                             \
    "QUORVEL_PM_ORDERED_VOCAB_CACHE", true, kEmptyIsTrue,                     \
    "Composition and possible matches: cache of ordered vocabularies.")

// Presence switches (env_present): in effect whenever the variable exists,
// whatever its value ("", "0" and "false" included).
//   X(accessor, kConstant, "NAME", forced, "description")
#define QUORVEL_PRESENCE_SWITCHES(X)                                          \
  X(profile_ast_lower_detail, kProfileAstLowerDetail,                        \
    "QUORVEL_PROFILE_AST_LOWER_DETAIL", kOnFirstUse,                         \
    "Grammar lowering: profile of the lowering sub-phases; read every "      \
    "call.")                                                                 \
  /* Turn a behaviour on. */                                                  \
  X(experiment_persist_virtual_residual_transitions,                        \
    kExperimentPersistVirtualResidualTransitions,                           \
    "QUORVEL_EXPERIMENT_PERSIST_VIRTUAL_RESIDUAL_TRANSITIONS", kOnFirstUse,  \
    "Residual runtimes: keeps a 256-entry row of next-state answers per "   \
    "state.")                                                                \
  X(dwa_direct_artifact_rows, kDwaDirectArtifactRows,                        \
    "QUORVEL_DWA_DIRECT_ARTIFACT_ROWS", kOnFirstUse,                          \
    "Packed DWA writer: direct rows even for 100,000 transitions or more.")   \
  X(serial_append_rebase, kSerialAppendRebase,                               \
    "QUORVEL_SERIAL_APPEND_REBASE", kOnFirstUse,                              \
    "Lexer DFA appends: rebase large components serially; read every call.") \
  X(disable_lazy_zero_min_repeat_product, kDisableLazyZeroMinRepeatProduct,  \
    "QUORVEL_DISABLE_LAZY_ZERO_MIN_REPEAT_PRODUCT", kOnFirstUse,              \
    "Tokenizer compiler: turns the lazy zero-min repeat product paths off "  \
    "unless a repeat bound is 4096 or more; read every call.")               \
  X(profile_dynamic_load, kProfileDynamicLoad,                               \
    "QUORVEL_PROFILE_DYNAMIC_LOAD", kOnFirstUse,                              \
    "Loaders: timing lines of restoring virtual runtimes on a loaded "       \
    "tokenizer; read every call.")                                            \
  X(profile_tokenizer_timing, kProfileTokenizerTiming,                       \
    "QUORVEL_PROFILE_TOKENIZER_TIMING", kOnFirstUse,                          \
    "Tokenizer compiler: timing lines of determinization and other phases; " \
    "read every call.")                                                       \
  X(profile_tokenizer_detail, kProfileTokenizerDetail,                       \
    "QUORVEL_PROFILE_TOKENIZER_DETAIL", kOnFirstUse,                          \
    "Tokenizer compiler: detail lines (also turns the timing lines on); "    \
    "read every call.")                                                       \
  X(profile_tokenizer_trace, kProfileTokenizerTrace,                         \
    "QUORVEL_PROFILE_TOKENIZER_TRACE", kOnFirstUse,                           \
    "Tokenizer compiler: trace lines (also detail and timing in the "        \
    "product builder); read every call.")                                     \
  X(disable_product_state_fingerprint, kDisableProductStateFingerprint,     \
    "QUORVEL_DISABLE_PRODUCT_STATE_FINGERPRINT", kOnFirstUse,                 \
    "Product builder: never index product states by fingerprint; read "      \
    "every call.")                                                            \
  X(experiment_product_state_fingerprint,                                    \
    kExperimentProductStateFingerprint,                                      \
    "QUORVEL_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", kOnFirstUse,              \
    "Product builder: index structural product states by fingerprint "       \
    "whatever their size; read every call.")                                  \
  X(disable_in_place_group_projection, kDisableInPlaceGroupProjection,        \
    "QUORVEL_DISABLE_IN_PLACE_GROUP_PROJECTION", kOnFirstUse,                 \
    "Tokenizer compile plan: project to the visible groups through a "        \
    "fresh copy; read every call.")                                           \
  X(force_tokenizer_minimize, kForceTokenizerMinimize,                        \
    "QUORVEL_FORCE_TOKENIZER_MINIMIZE", kOnFirstUse,                          \
    "Tokenizer compile plan: minimize multi-group (product) automata "        \
    "too; read every call.")                                                  \
  X(disable_parallel_nested_group_plan, kDisableParallelNestedGroupPlan,      \
    "QUORVEL_DISABLE_PARALLEL_NESTED_GROUP_PLAN", kOnFirstUse,                \
    "Tokenizer compile plan: lower nested group operations on one "           \
    "thread; read every call.")                                               \
  X(experiment_product_trace_shared_nested_group_ops,                         \
    kExperimentProductTraceSharedNestedGroupOps,                              \
    "QUORVEL_EXPERIMENT_PRODUCT_TRACE_SHARED_NESTED_GROUP_OPS", kOnFirstUse,  \
    "Tokenizer compiler: always scan for shared nested group "                \
    "operations; read every call.")                                           \
  X(disable_finite_literal_trie_direct, kDisableFiniteLiteralTrieDirect,      \
    "QUORVEL_DISABLE_FINITE_LITERAL_TRIE_DIRECT", kOnFirstUse,                \
    "Direct lexer build: skips the finite literal trie; read every call.")    \
  X(disable_shared_subexpr_dfa_cache, kDisableSharedSubexprDfaCache,          \
    "QUORVEL_DISABLE_SHARED_SUBEXPR_DFA_CACHE", kOnFirstUse,                  \
    "Tokenizer compiler: never shares sub-expression DFAs; read every call.") \
  X(force_shared_subexpr_dfa_cache, kForceSharedSubexprDfaCache,              \
    "QUORVEL_FORCE_SHARED_SUBEXPR_DFA_CACHE", kOnFirstUse,                    \
    "Tokenizer compiler: scans for shared sub-expressions whatever the total size; read every call.")\
  X(disable_dfa_literal_choice_direct, kDisableDfaLiteralChoiceDirect,        \
    "QUORVEL_DISABLE_DFA_LITERAL_CHOICE_DIRECT", kOnFirstUse,                 \
    "Direct lexer build: skips the literal-and-DFA choice product; read every call.")\
  X(disable_finite_mask_acyclic_minimize,                                    \
    kDisableFiniteMaskAcyclicMinimize,                                        \
    "QUORVEL_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE", kOnFirstUse,              \
    "Group-preserving lexer minimization: skip the acyclic hash-consing "     \
    "path; read every call.")                                                 \
  X(experiment_config_scalar_conditioned,                                     \
    kExperimentConfigScalarConditioned,                                       \
    "QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED", kOnFirstUse,              \
    "Generic walk: scalar-conditioned configurations.")                       \
  X(experiment_config_scalar_conditioned_dead_skip,                           \
    kExperimentConfigScalarConditionedDeadSkip,                               \
    "QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_DEAD_SKIP", kOnFirstUse,    \
    "Generic walk: dead-skip of scalar-conditioned configurations.")          \
  X(experiment_config_scalar_conditioned_initial_only,                        \
    kExperimentConfigScalarConditionedInitialOnly,                            \
    "QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_INITIAL_ONLY",              \
    kOnFirstUse,                                                              \
    "Generic walk: scalar-conditioned configurations at the start only.")     \
  X(profile_skip_prefix_probes, kProfileSkipPrefixProbes,                     \
    "QUORVEL_PROFILE_SKIP_PREFIX_PROBES", kOnFirstUse,                        \
    "Generic walk: profile of skipped prefix probes.")                        \
  X(experiment_force_positive_rebuild, kExperimentForcePositiveRebuild,       \
    "QUORVEL_EXPERIMENT_FORCE_POSITIVE_REBUILD", kOnFirstUse,                 \
    "Full-walk kernels: always rebuilds the positive set.")                   \
  X(experiment_dense_hot_root_range, kExperimentDenseHotRootRange,            \
    "QUORVEL_EXPERIMENT_DENSE_HOT_ROOT_RANGE", kOnFirstUse,                   \
    "Full-walk kernels: dense hot root range.")                               \
  X(assert_dense_hot_root_range, kAssertDenseHotRootRange,                    \
    "QUORVEL_ASSERT_DENSE_HOT_ROOT_RANGE", kOnFirstUse,                       \
    "Full-walk kernels: checks the dense hot root range.")                    \
  X(experiment_dynamic_mask_cache_dense_only,                                 \
    kExperimentDynamicMaskCacheDenseOnly,                                     \
    "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY", kOnFirstUse,          \
    "Runtime artifact: dynamic mask cache for dense masks only.")             \
  X(assert_raw_radius_batch_rows, kAssertRawRadiusBatchRows,                  \
    "QUORVEL_ASSERT_RAW_RADIUS_BATCH_ROWS", kOnFirstUse,                      \
    "Runtime artifact: checks raw-radius batch rows.")                        \
  X(profile_raw_terminal_radius, kProfileRawTerminalRadius,                   \
    "QUORVEL_PROFILE_RAW_TERMINAL_RADIUS", kOnFirstUse,                       \
    "Runtime artifact: profile of the raw terminal radius.")                  \
  X(experiment_dynamic_mask_cache_key_only,                                   \
    kExperimentDynamicMaskCacheKeyOnly,                                       \
    "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_KEY_ONLY", kOnFirstUse,            \
    "Dynamic mask driver: computes cache keys without using the cache.")      \
  X(experiment_dynamic_mask_cache_lookup_only,                                \
    kExperimentDynamicMaskCacheLookupOnly,                                    \
    "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_LOOKUP_ONLY", kOnFirstUse,         \
    "Dynamic mask driver: looks the cache up without storing.")               \
  X(assert_root_admission_memo, kAssertRootAdmissionMemo,                     \
    "QUORVEL_ASSERT_ROOT_ADMISSION_MEMO", kOnFirstUse,                        \
    "Dynamic mask driver: checks the root admission memo.")                   \
  X(profile_dynamic_proof_phases, kProfileDynamicProofPhases,                 \
    "QUORVEL_PROFILE_DYNAMIC_PROOF_PHASES", kOnFirstUse,                      \
    "Dynamic mask proofs: profile of the proof phases.")                      \
  X(profile_dynamic_residual, kProfileDynamicResidual,                       \
    "QUORVEL_PROFILE_DYNAMIC_RESIDUAL", kOnFirstUse,                          \
    "Residual runtimes: profile of construction and bounded-code oracles; "  \
    "read every call.")                                                       \
  X(profile_dynamic_flat16_phases, kProfileDynamicFlat16Phases,               \
    "QUORVEL_PROFILE_DYNAMIC_FLAT16_PHASES", kOnFirstUse,                     \
    "Full-walk dense support: profile of flat16 phases.")                     \
  X(profile_dynamic_prewalk_phases, kProfileDynamicPrewalkPhases,             \
    "QUORVEL_PROFILE_DYNAMIC_PREWALK_PHASES", kOnFirstUse,                    \
    "Dynamic mask driver: profile of the pre-walk phases.")                   \
  X(validate_template_dfa_advance, kValidateTemplateDfaAdvance,               \
    "QUORVEL_VALIDATE_TEMPLATE_DFA_ADVANCE", kForced,                         \
    "Commit engine: checks template-DFA advances.")                           \
  X(diag_template_literal, kDiagTemplateLiteral,                              \
    "QUORVEL_DIAG_TEMPLATE_LITERAL", kOnFirstUse,                             \
    "Commit engine: diagnostics of template literals.")                       \
  X(profile_initial_root_projection, kProfileInitialRootProjection,           \
    "QUORVEL_PROFILE_INITIAL_ROOT_PROJECTION", kOnFirstUse,                   \
    "Constraint sections: profile of the initial root projection.")           \
  X(legacy_partitioned_dynamic_mask_trie, kLegacyPartitionedDynamicMaskTrie,  \
    "QUORVEL_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE", kOnFirstUse,              \
    "Possible matches: legacy build of the possible-match mask trie.")        \
  X(profile_compile, kProfileCompile, "QUORVEL_PROFILE_COMPILE",             \
    kOnFirstUse,                                                              \
    "Automata and minimizers: compile profile lines; read every call.")       \
  X(profile_compile_summary, kProfileCompileSummary,                         \
    "QUORVEL_PROFILE_COMPILE_SUMMARY", kOnFirstUse,                           \
    "Automata and minimizers: compile profile lines as for "                  \
    "QUORVEL_PROFILE_COMPILE; read every call.")                              \
  X(weighted_minimize_disable_small_direct,                                   \
    kWeightedMinimizeDisableSmallDirect,                                      \
    "QUORVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", kOnFirstUse,            \
    "Acyclic weighted minimization: skips the direct path for small "         \
    "automata; read every call.")                                             \
  X(assert_weighted_minimize_forward_domains,                                 \
    kAssertWeightedMinimizeForwardDomains,                                    \
    "QUORVEL_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS", kOnFirstUse,          \
    "Acyclic weighted minimization: checks path-conditioned results "         \
    "against the input; read every call.")                                    \
  X(disable_monotone_pointwise, kDisableMonotonePointwise,                    \
    "QUORVEL_DISABLE_MONOTONE_POINTWISE", kOnFirstUse,                        \
    "Acyclic weighted minimization: turns the monotone pointwise mode "       \
    "off; read every call.")                                                  \
  X(weighted_minimize_disable_pairwise_small,                                 \
    kWeightedMinimizeDisablePairwiseSmall,                                    \
    "QUORVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", kOnFirstUse,          \
    "Acyclic weighted minimization: turns pairwise colouring of small "       \
    "levels off; read every call.")                                           \
  X(validate_determinize_normalize_singletons,                               \
    kValidateDeterminizeNormalizeSingletons,                                  \
    "QUORVEL_VALIDATE_DETERMINIZE_NORMALIZE_SINGLETONS", kOnFirstUse,         \
    "Weighted determinization: checks normalized-singleton mode against "     \
    "the plain mode; read every call.")                                       \
  X(assert_grouped_determinize_equivalence,                                   \
    kAssertGroupedDeterminizeEquivalence,                                     \
    "QUORVEL_ASSERT_GROUPED_DETERMINIZE_EQUIVALENCE", kOnFirstUse,            \
    "Weighted determinization: checks grouped mode against the ordinary "     \
    "path; read every call.")                                                 \
  X(determinize_normalize_singletons, kDeterminizeNormalizeSingletons,        \
    "QUORVEL_DETERMINIZE_NORMALIZE_SINGLETONS", kOnFirstUse,                  \
    "Weighted determinization: normalized-singleton mode whatever the "       \
    "size; read every call.")                                                 \
  X(profile_serialization, kProfileSerialization,                             \
    "QUORVEL_PROFILE_SERIALIZATION", kOnFirstUse,                             \
    "Weight pools and saved constraints: load profile lines; read every "     \
    "call.")                                                                  \
  X(profile_tokenizer_raw, kProfileTokenizerRaw,                              \
    "QUORVEL_PROFILE_TOKENIZER_RAW", kOnFirstUse,                             \
    "Packed tokenizer writer: measures the raw row candidate; read every "    \
    "call.")                                                                  \
  X(profile_dwa_runtime_build, kProfileDwaRuntimeBuild,                       \
    "QUORVEL_PROFILE_DWA_RUNTIME_BUILD", kOnFirstUse,                         \
    "Packed runtime DWA builders: build profile lines; read every call.")     \
  X(profile_dwa_serialization, kProfileDwaSerialization,                      \
    "QUORVEL_PROFILE_DWA_SERIALIZATION", kOnFirstUse,                         \
    "DWA pooled parts and packed writers: profile lines; read every call.")   \
  X(profile_dwa_runtime, kProfileDwaRuntime, "QUORVEL_PROFILE_DWA_RUNTIME",   \
    kOnFirstUse,                                                              \
    "Packed runtime DWA readers (DWP6 decode, fast load): profile lines; "    \
    "read every call.")                                                       \
  X(profile_dwa_fast_wire, kProfileDwaFastWire,                               \
    "QUORVEL_PROFILE_DWA_FAST_WIRE", kOnFirstUse,                             \
    "Fast-wire runtime section emitter: profile lines; read every call.")     \
  X(profile_dwa_layout, kProfileDwaLayout, "QUORVEL_PROFILE_DWA_LAYOUT",      \
    kOnFirstUse,                                                              \
    "Runtime section emitters: layout profile lines; read every call.")       \
  /* Turn a feature off. */                                                   \
  X(disable_determinize_normalize_singletons,                                \
    kDisableDeterminizeNormalizeSingletons,                                   \
    "QUORVEL_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS", kOnFirstUse,          \
    "Weighted determinization: turns normalized-singleton mode off; wins "    \
    "over the switch that turns it on; read every call.")                     \
  X(disable_direct_residual_word_slice, kDisableDirectResidualWordSlice,      \
    "QUORVEL_DISABLE_DIRECT_RESIDUAL_WORD_SLICE", kOnFirstUse,                \
    "Generic walk: turns the direct residual word slice off.")                \
  X(disable_single_byte_root_walk, kDisableSingleByteRootWalk,                \
    "QUORVEL_DISABLE_SINGLE_BYTE_ROOT_WALK", kOnFirstUse,                     \
    "Full and generic walks: turns the single-byte root walk off.")           \
  X(disable_singleton_positive_rebuild, kDisableSingletonPositiveRebuild,     \
    "QUORVEL_DISABLE_SINGLETON_POSITIVE_REBUILD", kOnFirstUse,                \
    "Full-walk kernels: turns the singleton positive rebuild off.")           \
  X(disable_effective_singleton_positive_rebuild,                             \
    kDisableEffectiveSingletonPositiveRebuild,                                \
    "QUORVEL_DISABLE_EFFECTIVE_SINGLETON_POSITIVE_REBUILD", kOnFirstUse,      \
    "Full-walk kernels: turns the effective-singleton positive rebuild "      \
    "off.")                                                                   \
  X(disable_generic_master_proof, kDisableGenericMasterProof,                 \
    "QUORVEL_DISABLE_GENERIC_MASTER_PROOF", kOnFirstUse,                      \
    "Full-walk kernels: turns the generic master proof off.")                 \
  X(disable_safe_envelope_upper, kDisableSafeEnvelopeUpper,                   \
    "QUORVEL_DISABLE_SAFE_ENVELOPE_UPPER", kOnFirstUse,                       \
    "Full-walk kernels: turns the safe upper envelope off.")                  \
  X(disable_dense_hot_lane, kDisableDenseHotLane,                             \
    "QUORVEL_DISABLE_DENSE_HOT_LANE", kOnFirstUse,                            \
    "Full-walk kernels: turns the dense hot lane off.")                       \
  X(disable_parser_narrow_hot, kDisableParserNarrowHot,                       \
    "QUORVEL_DISABLE_PARSER_NARROW_HOT", kOnFirstUse,                         \
    "Full-walk kernels: turns the narrow parser hot path off.")               \
  X(disable_guarded_bound_continuation, kDisableGuardedBoundContinuation,     \
    "QUORVEL_DISABLE_GUARDED_BOUND_CONTINUATION", kOnFirstUse,                \
    "Full walk: turns the guarded bound continuation off.")                   \
  X(disable_partial_segment_pop, kDisablePartialSegmentPop,                   \
    "QUORVEL_DISABLE_PARTIAL_SEGMENT_POP", kOnFirstUse,                       \
    "Runtime stacks: turns partial segment pops off.")                        \
  X(disable_raw_radius_batch_rows, kDisableRawRadiusBatchRows,                \
    "QUORVEL_DISABLE_RAW_RADIUS_BATCH_ROWS", kOnFirstUse,                     \
    "Runtime artifact: turns raw-radius batch rows off.")                     \
  X(disable_raw_terminal_radius, kDisableRawTerminalRadius,                   \
    "QUORVEL_DISABLE_RAW_TERMINAL_RADIUS", kOnFirstUse,                       \
    "Runtime artifact: turns the raw terminal radius off.")                   \
  X(disable_dynamic_mask_cache, kDisableDynamicMaskCache,                     \
    "QUORVEL_DISABLE_DYNAMIC_MASK_CACHE", kOnFirstUse,                        \
    "Mask engine and dynamic driver: turns the mask cache off.")              \
  X(disable_root_admission_memo, kDisableRootAdmissionMemo,                   \
    "QUORVEL_DISABLE_ROOT_ADMISSION_MEMO", kOnFirstUse,                       \
    "Dynamic mask driver: turns the root admission memo off.")

// Counts (env_u64): an untrimmed unsigned decimal with an optional "+".
//   X(accessor, kConstant, "NAME", default, rule, "description")
#define QUORVEL_COUNT_SWITCHES(X)                                             \
  X(ast_lower_expr_dfa_parallel_min_candidates,                              \
    kAstLowerExprDfaParallelMinCandidates,                                   \
    "QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_CANDIDATES", 4,                 \
    count_any_trimmed(),                                                     \
    "Grammar lowering: expression NFAs from which they are determinized "    \
    "in parallel (trimmed); read every call.")                               \
  X(ast_lower_expr_dfa_parallel_min_work, kAstLowerExprDfaParallelMinWork,   \
    "QUORVEL_AST_LOWER_EXPR_DFA_PARALLEL_MIN_WORK", 512, count_any_trimmed(),\
    "Grammar lowering: state-label keys from which expression NFAs are "     \
    "determinized in parallel (trimmed); read every call.")                  \
  X(left_repeat_range_back_bucket, kLeftRepeatRangeBackBucket,               \
    "QUORVEL_LEFT_REPEAT_RANGE_BACK_BUCKET", 128, count_any(),               \
    "Grammar lowering: counts of a left-shaped repeat range listed as "      \
    "direct alternatives; read every call.")                                 \
  X(right_repeat_range_front_bucket, kRightRepeatRangeFrontBucket,           \
    "QUORVEL_RIGHT_REPEAT_RANGE_FRONT_BUCKET", 128, count_any(),             \
    "Grammar lowering: counts of a right-shaped repeat range listed as "     \
    "direct alternatives; read every call.")                                 \
  X(deferred_dense_byte_expansion_threshold,                                 \
    kDeferredDenseByteExpansionThreshold,                                    \
    "QUORVEL_DEFERRED_DENSE_BYTE_EXPANSION_THRESHOLD", 16, count_any(),      \
    "Deferred dense products: byte count from which a class row expands "    \
    "through a 256-byte scan; read every call.")                             \
  X(deferred_dense_yield_interval, kDeferredDenseYieldInterval,              \
    "QUORVEL_DEFERRED_DENSE_YIELD_INTERVAL", 0, count_any(),                 \
    "Deferred dense products: states between pool yields while rows are "   \
    "materialized (0 = never); read every call.")                            \
  X(shared_subexpr_min_total_size, kSharedSubexprMinTotalSize,                \
    "QUORVEL_SHARED_SUBEXPR_MIN_TOTAL_SIZE", 40000,                           \
    count_in_range_or_default(2, std::numeric_limits<std::uint64_t>::max()),  \
    "Tokenizer compiler: total terminal size from which shared sub-expressions are sought (0 and 1 give the default); read every call.")\
  X(shared_subexpr_min_size, kSharedSubexprMinSize,                           \
    "QUORVEL_SHARED_SUBEXPR_MIN_SIZE", 80,                                    \
    count_in_range_or_default(2, std::numeric_limits<std::uint64_t>::max()),  \
    "Tokenizer compiler: smallest shared sub-expression (0 and 1 give the default); read every call.")\
  X(shared_subexpr_min_occurrences, kSharedSubexprMinOccurrences,             \
    "QUORVEL_SHARED_SUBEXPR_MIN_OCCURRENCES", 12,                             \
    count_in_range_or_default(2, std::numeric_limits<std::uint64_t>::max()),  \
    "Tokenizer compiler: fewest occurrences of a shared sub-expression (0 and 1 give the default); read every call.")\
  X(lexer_repeat_max_copies, kLexerRepeatMaxCopies,                           \
    "QUORVEL_LEXER_REPEAT_MAX_COPIES", 65536, count_any_trimmed(),            \
    "Tokenizer compiler: repeat body copies one expression NFA may build; "   \
    "more is a compilation error; read every call.")                          \
  X(profile_parser_intern_threshold, kProfileParserInternThreshold,           \
    "QUORVEL_PROFILE_PARSER_INTERN_THRESHOLD", 32, count_any(),               \
    "Dynamic mask driver: parser interning threshold.")                       \
  X(prepared_vocab_preflight_prefix_bytes,                                    \
    kPreparedVocabPreflightPrefixBytes,                                       \
    "QUORVEL_PREPARED_VOCAB_PREFLIGHT_PREFIX_BYTES", 2, count_clamped(1, 2),  \
    "Dynamic mask driver: prefix bytes of the dead-head preflight.")          \
  X(prepared_vocab_view_capacity, kPreparedVocabViewCapacity,                 \
    "QUORVEL_PREPARED_VOCAB_VIEW_CAPACITY", 64, count_clamped(1, 256),        \
    "Dynamic mask driver: views kept by the prepared vocabulary.")            \
  X(experiment_dynamic_mask_cache_budget_mib,                                 \
    kExperimentDynamicMaskCacheBudgetMib,                                     \
    "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB", 32,                   \
    count_in_range_or_default(1, 64),                                         \
    "Runtime artifact: dynamic mask cache budget in MiB.")                    \
  X(experiment_dynamic_mask_cache_min_store_us,                               \
    kExperimentDynamicMaskCacheMinStoreUs,                                    \
    "QUORVEL_EXPERIMENT_DYNAMIC_MASK_CACHE_MIN_STORE_US", 20, count_any(),    \
    "Dynamic mask driver: fill time in microseconds worth caching.")          \
  X(pm_ordered_vocab_cache_capacity, kPmOrderedVocabCacheCapacity,            \
    "QUORVEL_PM_ORDERED_VOCAB_CACHE_CAPACITY", 4, count_any(),                \
    "Composition and possible matches: ordered vocabulary cache capacity.")   \
  X(experiment_dense_hot_min_root_ops, kExperimentDenseHotMinRootOps,         \
    "QUORVEL_EXPERIMENT_DENSE_HOT_MIN_ROOT_OPS", 4096, count_any(),           \
    "Full-walk kernels: root operations before the dense hot lane.")          \
  X(experiment_direct_residual_word_route_permille,                           \
    kExperimentDirectResidualWordRoutePermille,                               \
    "QUORVEL_EXPERIMENT_DIRECT_RESIDUAL_WORD_ROUTE_PERMILLE", 500,            \
    count_any_trimmed(),                                                      \
    "Generic walk: per-mille threshold of the direct residual word "          \
    "route.")                                                                 \
  X(determinize_normalize_singleton_min_states,                               \
    kDeterminizeNormalizeSingletonMinStates,                                  \
    "QUORVEL_DETERMINIZE_NORMALIZE_SINGLETON_MIN_STATES", 16384,              \
    count_any_trimmed(),                                                      \
    "Weighted determinization: NWA states from which normalized-singleton "   \
    "mode is on (trimmed); read every call.")                                 \
  X(determinize_max_states, kDeterminizeMaxStates,                            \
    "QUORVEL_DETERMINIZE_MAX_STATES", 16777216,                               \
    count_in_range_or_default_trimmed(                                        \
        1, std::numeric_limits<std::uint64_t>::max()),                        \
    "Weighted determinization: state budget of one call (trimmed; 0 gives "   \
    "the default); read every call.")                                         \
  X(lexer_determinize_max_states, kLexerDeterminizeMaxStates,                 \
    "QUORVEL_LEXER_DETERMINIZE_MAX_STATES", 4194304,                          \
    count_in_range_or_default_trimmed(                                        \
        1, std::numeric_limits<std::uint64_t>::max()),                        \
    "Lexer NFA determinization: state budget of one call (trimmed; 0 gives "  \
    "the default); read every call.")

// Optional counts (env_u64_opt): none when missing or unusable.
//   X(accessor, kConstant, "NAME", "description")
#define QUORVEL_OPTIONAL_COUNT_SWITCHES(X)                                    \
  X(assert_dense_hot_root_range_generation,                                   \
    kAssertDenseHotRootRangeGeneration,                                       \
    "QUORVEL_ASSERT_DENSE_HOT_ROOT_RANGE_GENERATION",                         \
    "Full-walk kernels: generation checked by the dense hot root range.")     \
  X(profile_dense_hot_selection_generation,                                   \
    kProfileDenseHotSelectionGeneration,                                      \
    "QUORVEL_PROFILE_DENSE_HOT_SELECTION_GENERATION",                         \
    "Full-walk kernels: generation profiled by the dense hot selection.")

// Count lists (env_u64_list): comma-separated counts, unusable pieces skipped.
//   X(accessor, kConstant, "NAME", "description")
#define QUORVEL_COUNT_LIST_SWITCHES(X)                                        \
  X(profile_closed_support, kProfileClosedSupport,                            \
    "QUORVEL_PROFILE_CLOSED_SUPPORT",                                         \
    "Constraint sections: ids whose closed support is profiled.")

// Texts (env_text): the untrimmed value, none when missing or not UTF-8.
//   X(accessor, kConstant, "NAME", "description")
#define QUORVEL_TEXT_SWITCHES(X)                                              \
  /* Trace files: each names the file that receives one trace's lines. */     \
  X(debug_mask_queue_file, kDebugMaskQueueFile,                               \
    "QUORVEL_DEBUG_MASK_QUEUE_FILE",                                          \
    "Diagnostics: file of the mask-queue debug trace.")                       \
  X(profile_mask_inner_file, kProfileMaskInnerFile,                           \
    "QUORVEL_PROFILE_MASK_INNER_FILE",                                        \
    "Diagnostics: file of the inner mask loop profile.")                      \
  X(profile_mask_queue_merge_file, kProfileMaskQueueMergeFile,                \
    "QUORVEL_PROFILE_MASK_QUEUE_MERGE_FILE",                                  \
    "Diagnostics: file of the mask-queue merge profile.")                     \
  X(profile_mask_fast_conversion_file, kProfileMaskFastConversionFile,        \
    "QUORVEL_PROFILE_MASK_FAST_CONVERSION_FILE",                              \
    "Diagnostics: file of the fast mask conversion profile.")

// Switches read by hand-written code: members of group cells (several
// variables read together into one cell, accessors below), switches with a
// parser of their own, and switches whose owner applies its own rule to the
// raw value (through env_lookup and the parse_* functions). Only the name
// constant and the catalogue row are generated.
//   X(kConstant, "NAME", kind, "default text", forced, "description")
#define QUORVEL_CUSTOM_SWITCHES(X)                                            \
  X(kJsonSchemaAllowLarge, "QUORVEL_JSON_SCHEMA_ALLOW_LARGE",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema preflight: skips the node limit (lenient: trimmed, any case; \"\", 0, no, off, false are off); read at every import.")\
  X(kJsonSchemaMaxNodes, "QUORVEL_JSON_SCHEMA_MAX_NODES",\
    SwitchKind::kOwnRule, "100000", kOnFirstUse,\
    "JSON Schema preflight: node limit (trimmed, optional +, 1 to 2^64-1; blank gives the default; other values fail the import); read at every import.")\
  X(kLlguidanceCompat, "QUORVEL_LLGUIDANCE_COMPAT",\
    SwitchKind::kOwnRule, "on (off in test programs)", kOnFirstUse,\
    "JSON Schema lowering: canonical string encodings only; once per thread; off for the empty value or exactly \"0\" (untrimmed), on otherwise; unset: off when the program file name contains test or integration, else on.")\
  X(kJsonSchemaCoerceOneOfToAnyOf, "QUORVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: oneOf groups rewritten as anyOf before loading (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaRepeatChunk, "QUORVEL_JSON_SCHEMA_REPEAT_CHUNK",\
    SwitchKind::kOwnRule, "50", kOnFirstUse,\
    "JSON Schema lowering options: array repeat chunk (0 gives 1) (count: trimmed, optional +, fits 64 bits); read at every import.")\
  X(kJsonSchemaStringRepeatChunk, "QUORVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK",\
    SwitchKind::kOwnRule, "64", kOnFirstUse,\
    "JSON Schema lowering options: bounded string repeat chunk (0 gives 1) (count: trimmed, optional +, fits 64 bits); read at every import.")\
  X(kJsonSchemaTerminalizeBoundedStringMax, "QUORVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX",\
    SwitchKind::kOwnRule, "50", kOnFirstUse,\
    "JSON Schema lowering options: largest bounded string kept as one terminal (count: trimmed, optional +, fits 64 bits); read at every import.")\
  X(kJsonSchemaPatternMaxLengthComplexityLimit, "QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT",\
    SwitchKind::kOwnRule, "8000", kOnFirstUse,\
    "JSON Schema lowering options: complexity budget of length-bounded patterns (count: trimmed, optional +, fits 64 bits); read at every import.")\
  X(kJsonSchemaPatternMaxLengthHardComplexityLimit, "QUORVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_HARD_COMPLEXITY_LIMIT",\
    SwitchKind::kOwnRule, "1000000", kOnFirstUse,\
    "JSON Schema lowering options: complexity above which a length-bounded pattern is refused (count: trimmed, optional +, fits 64 bits); read at every import.")\
  X(kJsonSchemaSplitComplexPatterns, "QUORVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS",\
    SwitchKind::kOwnRule, "false", kOnFirstUse,\
    "JSON Schema lowering options: complex patterns split into alternative rules (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaValueMergeOpen, "QUORVEL_JSON_SCHEMA_VALUE_MERGE_OPEN",\
    SwitchKind::kOwnRule, "false", kOnFirstUse,\
    "JSON Schema lowering options: opening quote inside the bounded string body terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaValueMergeClose, "QUORVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: closing quote inside the bounded string body terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaLiteralValueMergeOpen, "QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: opening quote inside a fixed string value terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaLiteralValueMergeClose, "QUORVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: closing quote inside a fixed string value terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaLiteralKeyMergeOpen, "QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: opening quote inside a fixed property key terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kJsonSchemaLiteralKeyMergeClose, "QUORVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE",\
    SwitchKind::kOwnRule, "true", kOnFirstUse,\
    "JSON Schema lowering options: closing quote inside a fixed property key terminal (boolean: trimmed, any case; 1/on/yes/true or 0/no/off/false, other values keep the default); read at every import.")\
  X(kProfileFixedObjectDetail, "QUORVEL_PROFILE_FIXED_OBJECT_DETAIL",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema object lowering: detail line of the fixed-object slow path, only for the exact value \"1\"; read every call.")\
  X(kDisableDiscriminatorAnyofFastpath, "QUORVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema anyOf lowering: the ordered discriminator form is not offered (presence); read every call.")\
  X(kDisableContextualArrayTerminals, "QUORVEL_DISABLE_CONTEXTUAL_ARRAY_TERMINALS",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema array lowering: no contextual item rules for large scalar arrays (presence); read every call.")\
  X(kJsonSchemaUnanchoredPatternSplitMode, "QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE",\
    SwitchKind::kOwnRule, "open middle", kOnFirstUse,\
    "JSON Schema string lowering: unanchored pattern layout (chunk, chunked, chunked_prefix_middle, chunked-prefix-middle; legacy, openmiddle, open_middle, open-middle; trimmed, any case).")\
  X(kJsonSchemaUnanchoredPatternChunkPrefixMiddle, "QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema string lowering: chunked prefix middle when the split mode names no layout (strict boolean, trimmed, any case).")\
  X(kJsonSchemaUnanchoredPatternPrefixChunkSize, "QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE",\
    SwitchKind::kOwnRule, "8", kOnFirstUse,\
    "JSON Schema string lowering: characters per prefix chunk of unanchored patterns (unsigned, optional +, trimmed; 0 or unusable gives 8).")\
  X(kProfileDynamicTop, "QUORVEL_PROFILE_DYNAMIC_TOP",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema import: profile lines of the import and the lowering (presence); read every call.")\
  X(kDisableEarlyJsonRulePrune, "QUORVEL_DISABLE_EARLY_JSON_RULE_PRUNE",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema import: turns the early prune of unreachable rules off (presence); read every call.")\
  X(kDisableJsonSchemaStructuralMemo, "QUORVEL_DISABLE_JSON_SCHEMA_STRUCTURAL_MEMO",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema lowering: turns the structural memo off for trimmed \"1\", \"on\", \"yes\" or \"true\" (any case); read every call.")\
  X(kJsonSchemaReuseImportedPartitions, "QUORVEL_JSON_SCHEMA_REUSE_IMPORTED_PARTITIONS",\
    SwitchKind::kOwnRule, "on", kOnFirstUse,\
    "JSON Schema preparation: keeps the lowering's terminal families; unset is on, set it is on only for trimmed \"1\", \"on\", \"yes\" or \"true\" (any case); read every call.")\
  X(kJsonPatternSingletons, "QUORVEL_JSON_PATTERN_SINGLETONS",\
    SwitchKind::kOwnRule, "on", kOnFirstUse,\
    "JSON Schema preparation: one family per distinct pattern terminal; strict, any value other than 1/0, true/false, yes/no, on/off is fatal; read every call.")\
  X(kJsonSchemaLowerExactSubtractions, "QUORVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS",\
    SwitchKind::kOwnRule, "off", kOnFirstUse,\
    "JSON Schema preparation: lowers exact alternative subtractions (lenient); read every call.")\
  X(kJsonSchemaShareApAddback, "QUORVEL_JSON_SCHEMA_SHARE_AP_ADDBACK",\
    SwitchKind::kOwnRule, "on", kOnFirstUse,\
    "JSON Schema key lowering: shares the additional-property add-back (lenient); read every call.")\
  /* glr_table_construction_mode_selected() (right_linear.cpp). */         \
  X(kGlrTableConstruction, "QUORVEL_GLR_TABLE_CONSTRUCTION",               \
    SwitchKind::kOwnRule, "none", kOnFirstUse,                              \
    "GLR table construction: mode (lalr, legacy, core-lac, row-bisim, "    \
    "legacy-row-bisim; trimmed, any case); a selected mode also keeps "    \
    "right-linear compression off; read every call.")                     \
  /* repeat_tree_shape(), ordered_object_shape() (repeat_shapes.hpp). */     \
  X(kRepeatTreeShape, "QUORVEL_REPEAT_TREE_SHAPE", SwitchKind::kOwnRule,     \
    "balanced", kOnFirstUse,                                                 \
    "Grammar lowering: tree shape of repeat nonterminals (balanced, left, "  \
    "countdown, leftbalanced; other set values right); read every call.")    \
  X(kOrderedObjectShape, "QUORVEL_ORDERED_OBJECT_SHAPE",                     \
    SwitchKind::kOwnRule, "left", kOnFirstUse,                               \
    "Grammar lowering: split of separated sequences (balanced, left, "       \
    "right, leftbalanced; trimmed, any case); read every call.")             \
  /* defer_dense_runtime_materialization() (deferred_dense.cpp). */          \
  X(kDeferDenseRuntimeMaterialization,                                       \
    "QUORVEL_DEFER_DENSE_RUNTIME_MATERIALIZATION", SwitchKind::kOwnRule,     \
    "pool threads > 1", kOnFirstUse,                                         \
    "Deferred dense products: leaves byte rows to the tokenizer; zero-or-"   \
    "false rule when set; read every call.")                                 \
  /* prepared_vocab_policy(). */                                              \
  X(kPreparedVocabDeadHeadPreflight,                                          \
    "QUORVEL_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT", SwitchKind::kLenientFlag,   \
    "true", kOnFirstUse,                                                      \
    "Dynamic mask driver: selects the DeadHeadPreflight vocabulary policy.")  \
  X(kPreparedVocabDeferOnly, "QUORVEL_PREPARED_VOCAB_DEFER_ONLY",             \
    SwitchKind::kLenientFlag, "false", kOnFirstUse,                           \
    "Dynamic mask driver: selects the LazyOnly vocabulary policy; read "      \
    "only when the dead-head preflight is off.")                              \
  /* language_small_queue_enabled(). */                                       \
  X(kDisableLanguageSmallQueue, "QUORVEL_DISABLE_LANGUAGE_SMALL_QUEUE",       \
    SwitchKind::kTriStateFlag, "none", kOnFirstUse,                           \
    "Commit engine: true turns the language small queue off.")                \
  X(kEnableLanguageSmallQueue, "QUORVEL_ENABLE_LANGUAGE_SMALL_QUEUE",         \
    SwitchKind::kTriStateFlag, "none", kOnFirstUse,                           \
    "Commit engine: the language small queue unless disabled; none is on.")   \
  /* build_trace(). */                                                        \
  X(kTraceBuildRemainder, "QUORVEL_TRACE_BUILD_REMAINDER",                    \
    SwitchKind::kStrictFlag, "false", kOnFirstUse,                            \
    "Compile and runtime: starts the process-wide build trace clock.")        \
  /* commit_equivalence_asserts(). */                                         \
  X(kAssertCommitTokenMaskEquivalence,                                        \
    "QUORVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE", SwitchKind::kStrictFlag,  \
    "false", kForced, "Commit engine: checks commits against the mask.")      \
  X(kAssertCommitFastPathEquivalence,                                         \
    "QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE", SwitchKind::kStrictFlag,   \
    "false", kForced,                                                         \
    "Commit engine: checks fast-path commits against the slow path.")         \
  /* dynamic_mask_profile_config(). */                                        \
  X(kProfileDynamicMask, "QUORVEL_PROFILE_DYNAMIC_MASK",                      \
    SwitchKind::kPresence, "false", kOnFirstUse,                              \
    "Dynamic mask: profiling on, with the runtime's first-use lines.")        \
  X(kProfileDynamicMaskGeneration,                                            \
    "QUORVEL_PROFILE_DYNAMIC_MASK_GENERATION", SwitchKind::kOptionalCount,    \
    "none", kOnFirstUse, "Dynamic mask: the generation to profile.")          \
  /* Own parsers. */                                                          \
  X(kExperimentConfigScalarConditionedBudget,                                 \
    "QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET",                    \
    SwitchKind::kScalarBudget, "(on, 4)", kOnFirstUse,                        \
    "Generic walk: scalar-conditioned configurations and their budget.")      \
  X(kMaskQueueMode, "QUORVEL_MASK_QUEUE_MODE", SwitchKind::kMaskQueueMode,    \
    "depth-merge", kForced,                                                   \
    "Mask engine: target, depth, depth-merge or depth-batch4 queue order.")   \
  X(kDynamicTemplateDfa, "QUORVEL_DYNAMIC_TEMPLATE_DFA",                      \
    SwitchKind::kTemplateDfa, "off", kOnFirstUse,                             \
    "Import driver: template DFA of dynamic compiles; read on every "         \
    "compile.")                                                               \
  X(kExperimentTokenIntersection, "QUORVEL_EXPERIMENT_TOKEN_INTERSECTION",    \
    SwitchKind::kOwnRule, "sweep", kOnFirstUse,                               \
    "Weights: token-set intersection strategy; exactly \"memo\" or "          \
    "\"sweep\", any other value plain.")                                      \
  X(kProfileDeterminize, "QUORVEL_PROFILE_DETERMINIZE", SwitchKind::kOwnRule, \
    "off", kOnFirstUse,                                                       \
    "Weighted determinization: profile lines, on only for the exact "         \
    "untrimmed value \"1\"; read every call.")                                \
  /* weighted_dwa_minimize_hybrid (hybrid_partition.cpp). */                \
  X(kWeightedMinimizeForceOverlapIndexed,                                     \
    "QUORVEL_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", SwitchKind::kOwnRule,  \
    "off", kOnFirstUse,                                                       \
    "Acyclic weighted minimization: forces the overlap-indexed grouping "     \
    "for trimmed \"\", \"1\" or \"true\" (any case); read every call.")           \
  X(kPointwiseTsidRanges, "QUORVEL_POINTWISE_TSID_RANGES",                    \
    SwitchKind::kOwnRule, "off", kOnFirstUse,                                 \
    "Acyclic weighted minimization: TSID-range pointwise grouping unless "    \
    "trimmed \"\", \"0\" or \"false\" (any case); read every call.")              \
  X(kWeightedMinimizeDirectOverlaySlots,                                      \
    "QUORVEL_WEIGHTED_MINIMIZE_DIRECT_OVERLAY_SLOTS", SwitchKind::kOwnRule,   \
    "256 or 0 by level shape", kOnFirstUse,                                   \
    "Acyclic weighted minimization: direct overlay cache slots, a trimmed "   \
    "count rounded up to a power of two; read every call.")                   \
  X(kWeightedMinimizeDirectPointwiseReconstruct,                              \
    "QUORVEL_WEIGHTED_MINIMIZE_DIRECT_POINTWISE_RECONSTRUCT",                 \
    SwitchKind::kOwnRule, "on", kOnFirstUse,                                  \
    "Acyclic weighted minimization: pointwise groups build their states "     \
    "unless trimmed \"0\", \"no\", \"off\" or \"false\" (any case); read every "  \
    "call.")                                                                  \
  /* compact_finite_future_witness (finite_future_witness.cpp). */          \
  X(kDisableCompactFiniteFutureWitness,                                      \
    "QUORVEL_DISABLE_COMPACT_FINITE_FUTURE_WITNESS", SwitchKind::kOwnRule,   \
    "off", kOnFirstUse,                                                      \
    "Residual runtimes: turns the compact count bound of finite future "     \
    "witnesses off for trimmed \"1\", \"on\", \"yes\" or \"true\" "  \
    "(case-sensitive); read every call.")                                    \
  /* VirtualResidualRuntime::create (residual_runtime.cpp). */              \
  X(kDynamicResidualLivenessOracle,                                          \
    "QUORVEL_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", SwitchKind::kOwnRule, "on",  \
    kOnFirstUse,                                                             \
    "Residual runtimes: builds a bounded-code liveness oracle unless the "   \
    "trimmed value is exactly \"0\", \"no\", \"off\" or \"false\" "          \
    "(case-sensitive); read on every construction.")                        \
  /* Thread pools (named_pools.hpp), read there with rules of their own. */   \
  X(kNumThreads, "QUORVEL_NUM_THREADS", SwitchKind::kOwnRule, "none",         \
    kOnFirstUse, "Thread pools: caps the global pool at n > 0 workers.")      \
  X(kCompileThreads, "QUORVEL_COMPILE_THREADS", SwitchKind::kOwnRule,         \
    "min(processors, 6)", kOnFirstUse,                                        \
    "Thread pools: threads of the compile pool (n > 0).")                     \
  X(kTiParallelThreads, "QUORVEL_TI_PARALLEL_THREADS", SwitchKind::kOwnRule,  \
    "none", kOnFirstUse,                                                      \
    "Thread pools: terminal-interchangeability pool (n >= 2).")               \
  X(kTiParallelKeepalive, "QUORVEL_TI_PARALLEL_KEEPALIVE",                    \
    SwitchKind::kOwnRule, "off", kOnFirstUse,                                 \
    "Thread pools: keeps the terminal-interchangeability workers awake.")     \
  X(kP0DedicatedThreads, "QUORVEL_P0_DEDICATED_THREADS",                      \
    SwitchKind::kOwnRule, "none", kOnFirstUse,                                \
    "Thread pools: partition-0 pool (n >= 1).")                               \
  X(kCompactionThreads, "QUORVEL_COMPACTION_THREADS", SwitchKind::kOwnRule,   \
    "min(processors, 16)", kOnFirstUse,                                       \
    "Thread pools: compaction pool (n >= 1; 1 means none).")                  \
  X(kSpeculativeP2PoolThreads, "QUORVEL_SPECULATIVE_P2_POOL_THREADS",         \
    SwitchKind::kOwnRule, "none", kOnFirstUse,                                \
    "Thread pools: speculative partition-2 pool (n > 0); read every call.")

// ---------------------------------------------------------------------------
// Catalogue.

enum class SwitchKind : std::uint8_t {
  kLenientFlag,      // env_flag
  kTriStateFlag,     // env_flag_opt
  kStrictFlag,       // env_flag_truthy
  kExactFlag,        // env_flag_exact
  kFalseOrZeroFlag,  // env_flag_false_or_zero
  kPresence,         // env_present
  kCount,            // env_u64
  kOptionalCount,    // env_u64_opt
  kCountList,        // env_u64_list
  kText,             // env_text
  kScalarBudget,     // scalar_conditioned_budget
  kMaskQueueMode,    // mask_queue_mode
  kTemplateDfa,      // dynamic_template_dfa_off, read on every compile
  kOwnRule,          // read by its owner with a rule of its own
};

// "lenient", "tri-state", "strict", "exact", "zero-or-false", "presence",
// "count", "optional count", "count list", "text", "budget", "mode",
// "template-dfa", "own rule".
std::string_view switch_kind_name(SwitchKind kind);

// One row of the catalogue. All views point at string literals.
struct SwitchInfo {
  std::string_view name;          // the full variable name
  SwitchKind kind;
  std::string_view default_text;  // the value a missing variable gives
  std::string_view description;   // where it acts, and what it does
  bool is_forced;                 // forced by force_runtime_switches()
};

// The name constants, e.g. kDisableRowLiveness = "QUORVEL_DISABLE_ROW_LIVENESS",
// for code that reads a switch by hand or prints its name.
#define QUORVEL_SWITCH_NAME(accessor, constant, name, ...) \
  inline constexpr char constant[] = name;
#define QUORVEL_CUSTOM_SWITCH_NAME(constant, name, ...) \
  inline constexpr char constant[] = name;
QUORVEL_LENIENT_FLAG_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_STRICT_FLAG_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_EXACT_FLAG_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_FALSE_OR_ZERO_FLAG_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_PRESENCE_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_COUNT_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_OPTIONAL_COUNT_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_COUNT_LIST_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_TEXT_SWITCHES(QUORVEL_SWITCH_NAME)
QUORVEL_CUSTOM_SWITCHES(QUORVEL_CUSTOM_SWITCH_NAME)
#undef QUORVEL_SWITCH_NAME
#undef QUORVEL_CUSTOM_SWITCH_NAME

// Every switch of the lists, in list order.
inline constexpr SwitchInfo kSwitchTable[] = {
#define QUORVEL_FLAG_ROW(kind, constant, default_value, forced, description) \
  {constant, kind, (default_value) ? "true" : "false", description, forced},
#define QUORVEL_LENIENT_ROW(accessor, constant, name, default_value, ...) \
  QUORVEL_FLAG_ROW(SwitchKind::kLenientFlag, constant, default_value,    \
                   __VA_ARGS__)
#define QUORVEL_STRICT_ROW(accessor, constant, name, default_value, ...) \
  QUORVEL_FLAG_ROW(SwitchKind::kStrictFlag, constant, default_value,    \
                   __VA_ARGS__)
#define QUORVEL_EXACT_ROW(accessor, constant, name, default_value, ...) \
  QUORVEL_FLAG_ROW(SwitchKind::kExactFlag, constant, default_value,    \
                   __VA_ARGS__)
#define QUORVEL_FALSE_OR_ZERO_ROW(accessor, constant, name, default_value, \
                                  empty_rule, description)                 \
  QUORVEL_FLAG_ROW(SwitchKind::kFalseOrZeroFlag, constant, default_value,  \
                   kOnFirstUse, description)
#define QUORVEL_PRESENCE_ROW(accessor, constant, name, forced, description) \
  {constant, SwitchKind::kPresence, "false", description, forced},
#define QUORVEL_COUNT_ROW(accessor, constant, name, default_value, rule, \
                          description)                                   \
  {constant, SwitchKind::kCount, #default_value, description, kOnFirstUse},
#define QUORVEL_OPTIONAL_COUNT_ROW(accessor, constant, name, description) \
  {constant, SwitchKind::kOptionalCount, "none", description, kOnFirstUse},
#define QUORVEL_COUNT_LIST_ROW(accessor, constant, name, description) \
  {constant, SwitchKind::kCountList, "empty", description, kOnFirstUse},
#define QUORVEL_TEXT_ROW(accessor, constant, name, description) \
  {constant, SwitchKind::kText, "none", description, kOnFirstUse},
#define QUORVEL_CUSTOM_ROW(constant, name, kind, default_text, forced, \
                           description)                                \
  {constant, kind, default_text, description, forced},
    QUORVEL_LENIENT_FLAG_SWITCHES(QUORVEL_LENIENT_ROW)
    QUORVEL_STRICT_FLAG_SWITCHES(QUORVEL_STRICT_ROW)
    QUORVEL_EXACT_FLAG_SWITCHES(QUORVEL_EXACT_ROW)
    QUORVEL_FALSE_OR_ZERO_FLAG_SWITCHES(QUORVEL_FALSE_OR_ZERO_ROW)
    QUORVEL_PRESENCE_SWITCHES(QUORVEL_PRESENCE_ROW)
    QUORVEL_COUNT_SWITCHES(QUORVEL_COUNT_ROW)
    QUORVEL_OPTIONAL_COUNT_SWITCHES(QUORVEL_OPTIONAL_COUNT_ROW)
    QUORVEL_COUNT_LIST_SWITCHES(QUORVEL_COUNT_LIST_ROW)
    QUORVEL_TEXT_SWITCHES(QUORVEL_TEXT_ROW)
    QUORVEL_CUSTOM_SWITCHES(QUORVEL_CUSTOM_ROW)
#undef QUORVEL_FLAG_ROW
#undef QUORVEL_LENIENT_ROW
#undef QUORVEL_STRICT_ROW
#undef QUORVEL_EXACT_ROW
#undef QUORVEL_FALSE_OR_ZERO_ROW
#undef QUORVEL_PRESENCE_ROW
#undef QUORVEL_COUNT_ROW
#undef QUORVEL_OPTIONAL_COUNT_ROW
#undef QUORVEL_COUNT_LIST_ROW
#undef QUORVEL_TEXT_ROW
#undef QUORVEL_CUSTOM_ROW
};

// The catalogue as a span, and the row of `name` (nullptr when unknown).
inline constexpr std::span<const SwitchInfo> switch_table() {
  return kSwitchTable;
}
const SwitchInfo* find_switch(std::string_view name);

// ---------------------------------------------------------------------------
// Uncached readers: the environment as it is now.

namespace read_now {
#define QUORVEL_READ_LENIENT(accessor, constant, name, default_value, ...) \
  inline bool accessor() { return env_flag(constant, default_value); }
#define QUORVEL_READ_STRICT(accessor, constant, name, default_value, ...) \
  inline bool accessor() { return env_flag_truthy(constant, default_value); }
#define QUORVEL_READ_EXACT(accessor, constant, name, default_value, ...) \
  inline bool accessor() { return env_flag_exact(constant, default_value); }
#define QUORVEL_READ_FALSE_OR_ZERO(accessor, constant, name, default_value, \
                                   empty_rule, ...)                         \
  inline bool accessor() {                                                  \
    return env_flag_false_or_zero(constant, default_value, empty_rule);     \
  }
#define QUORVEL_READ_PRESENCE(accessor, constant, ...) \
  inline bool accessor() { return env_present(constant); }
#define QUORVEL_READ_COUNT(accessor, constant, name, default_value, rule, \
                           ...)                                           \
  inline std::uint64_t accessor() {                                       \
    return read_count(constant, default_value, rule);                     \
  }
#define QUORVEL_READ_OPTIONAL_COUNT(accessor, constant, ...) \
  inline std::optional<std::uint64_t> accessor() {           \
    return env_u64_opt(constant);                            \
  }
#define QUORVEL_READ_COUNT_LIST(accessor, constant, ...) \
  inline std::vector<std::uint64_t> accessor() { return env_u64_list(constant); }
#define QUORVEL_READ_TEXT(accessor, constant, ...) \
  inline std::optional<std::string> accessor() { return env_text(constant); }
QUORVEL_LENIENT_FLAG_SWITCHES(QUORVEL_READ_LENIENT)
QUORVEL_STRICT_FLAG_SWITCHES(QUORVEL_READ_STRICT)
QUORVEL_EXACT_FLAG_SWITCHES(QUORVEL_READ_EXACT)
QUORVEL_FALSE_OR_ZERO_FLAG_SWITCHES(QUORVEL_READ_FALSE_OR_ZERO)
QUORVEL_PRESENCE_SWITCHES(QUORVEL_READ_PRESENCE)
QUORVEL_COUNT_SWITCHES(QUORVEL_READ_COUNT)
QUORVEL_OPTIONAL_COUNT_SWITCHES(QUORVEL_READ_OPTIONAL_COUNT)
QUORVEL_COUNT_LIST_SWITCHES(QUORVEL_READ_COUNT_LIST)
QUORVEL_TEXT_SWITCHES(QUORVEL_READ_TEXT)
#undef QUORVEL_READ_LENIENT
#undef QUORVEL_READ_STRICT
#undef QUORVEL_READ_EXACT
#undef QUORVEL_READ_FALSE_OR_ZERO
#undef QUORVEL_READ_PRESENCE
#undef QUORVEL_READ_COUNT
#undef QUORVEL_READ_OPTIONAL_COUNT
#undef QUORVEL_READ_COUNT_LIST
#undef QUORVEL_READ_TEXT
}  // namespace read_now

// ---------------------------------------------------------------------------
// Cached accessors: the value at the first call, for the rest of the process.

// Scalars come back by value; lists and texts by reference to the cell,
// valid until the process ends.
#define QUORVEL_CACHED_VALUE(accessor, ...)                  \
  inline auto accessor() {                                   \
    static const auto value = read_now::accessor();          \
    return value;                                            \
  }
#define QUORVEL_CACHED_REF(accessor, ...)                    \
  inline const auto& accessor() {                            \
    static const auto value = read_now::accessor();          \
    return value;                                            \
  }
QUORVEL_LENIENT_FLAG_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_STRICT_FLAG_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_EXACT_FLAG_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_FALSE_OR_ZERO_FLAG_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_PRESENCE_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_COUNT_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_OPTIONAL_COUNT_SWITCHES(QUORVEL_CACHED_VALUE)
QUORVEL_COUNT_LIST_SWITCHES(QUORVEL_CACHED_REF)
QUORVEL_TEXT_SWITCHES(QUORVEL_CACHED_REF)
#undef QUORVEL_CACHED_VALUE
#undef QUORVEL_CACHED_REF

// ---------------------------------------------------------------------------
// Hand-written cells.

// QUORVEL_PROFILE_DYNAMIC_MASK and its generation, read together. The two
// are independent: a generation is kept even when profiling is off.
struct DynamicMaskProfileConfig {
  std::optional<std::uint64_t> generation;  // QUORVEL_PROFILE_DYNAMIC_MASK_GENERATION
  bool enabled;                             // QUORVEL_PROFILE_DYNAMIC_MASK is present

  friend bool operator==(const DynamicMaskProfileConfig&,
                         const DynamicMaskProfileConfig&) = default;
};

// The two commit checks, packed in one byte so that the commit path tests
// both with one load.
inline constexpr std::uint8_t kAssertCommitTokenMaskEquivalenceBit = 1u << 0;
inline constexpr std::uint8_t kAssertCommitFastPathEquivalenceBit = 1u << 1;

// A process-wide record of build stages, for finding where compile time
// goes. The start instant is set when QUORVEL_TRACE_BUILD_REMAINDER is true
// at creation; without it the trace is off and record() does nothing. The
// entry list is guarded by a mutex because stages finish on pool threads.
class BuildTrace {
 public:
  struct Entry {
    std::string label;  // the stage that finished
    double elapsed_ms;  // from the trace's start to the record() call

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit BuildTrace(std::optional<Instant> start) : start_(start) {}
  BuildTrace(const BuildTrace&) = delete;
  BuildTrace& operator=(const BuildTrace&) = delete;

  bool is_enabled() const { return start_.has_value(); }
  std::optional<Instant> start() const { return start_; }

  // Appends (label, milliseconds since the start) when the trace is on.
  void record(std::string_view label);
  // As record(), with the instant given (tests, and stages timed elsewhere).
  void record_at(std::string_view label, Instant at);

  // A copy of the entries so far, in the order they were recorded.
  std::vector<Entry> entries() const;

 private:
  const std::optional<Instant> start_;  // immutable after construction
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

namespace read_now {
inline ScalarConditionedBudget scalar_conditioned_budget() {
  return ::quorvel::base::scalar_conditioned_budget();
}
inline MaskQueueMode mask_queue_mode() {
  return ::quorvel::base::mask_queue_mode();
}
inline PreparedMaskVocabularyPolicy prepared_vocab_policy() {
  return ::quorvel::base::prepared_vocab_policy();
}
inline bool language_small_queue_enabled() {
  return ::quorvel::base::language_small_queue_enabled();
}
DynamicMaskProfileConfig dynamic_mask_profile_config();
std::uint8_t commit_equivalence_asserts();
// The start instant of a build trace created now: now when
// QUORVEL_TRACE_BUILD_REMAINDER is true (strict), none otherwise.
std::optional<Instant> build_trace_start();
}  // namespace read_now

inline ScalarConditionedBudget scalar_conditioned_budget() {
  static const ScalarConditionedBudget value =
      read_now::scalar_conditioned_budget();
  return value;
}

inline MaskQueueMode mask_queue_mode() {
  static const MaskQueueMode value = read_now::mask_queue_mode();
  return value;
}

inline PreparedMaskVocabularyPolicy prepared_vocab_policy() {
  static const PreparedMaskVocabularyPolicy value =
      read_now::prepared_vocab_policy();
  return value;
}

inline bool language_small_queue_enabled() {
  static const bool value = read_now::language_small_queue_enabled();
  return value;
}

inline const DynamicMaskProfileConfig& dynamic_mask_profile_config() {
  static const DynamicMaskProfileConfig value =
      read_now::dynamic_mask_profile_config();
  return value;
}

// Bit 0: QUORVEL_ASSERT_COMMIT_TOKEN_MASK_EQUIVALENCE, bit 1:
// QUORVEL_ASSERT_COMMIT_FAST_PATH_EQUIVALENCE (both strict, default off).
inline std::uint8_t commit_equivalence_asserts() {
  static const std::uint8_t value = read_now::commit_equivalence_asserts();
  return value;
}
inline bool assert_commit_token_mask_equivalence() {
  return (commit_equivalence_asserts() & kAssertCommitTokenMaskEquivalenceBit) != 0;
}
inline bool assert_commit_fast_path_equivalence() {
  return (commit_equivalence_asserts() & kAssertCommitFastPathEquivalenceBit) != 0;
}

// The process-wide build trace, created at first use.
BuildTrace& build_trace();

// Not cached: read at the start of every dynamic compile.
inline bool dynamic_template_dfa_off() {
  return ::quorvel::base::dynamic_template_dfa_off();
}

// Fills the cell of every switch marked kForced, so that the mask and commit
// paths see settled values from their first call. Called when the initial
// state of a constraint is built; cheap after the first call.
void force_runtime_switches();

}  // namespace quorvel::base::switches
