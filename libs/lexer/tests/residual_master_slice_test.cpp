// Load-time checks of residual projection artifacts and master-slice
// installation: every accepted shape, and each failing step with its exact
// message, on runtimes of the bounded-code fixture (W = 4, A = 1, B = 2,
// S = 1, min 0, max 50, compact headroom 3).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_master_slice.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"

namespace quorvel::lexer {
namespace {

namespace fx = ::quorvel::lexer::testing;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// W × (A + (M + 1) × B + sat(S − 1) + 1) for the fixture's W, A, B, S.
uint64_t fixture_dense_count(uint64_t mask_max) { return 4 * (1 + (mask_max + 1) * 2 + 0 + 1); }

// Horizon 3 bytes over a body of width 1 spans 4 copies. Full shape:
// crossed 4 + W + 1 = 9, mask_max 10. Compact shape: crossed 4 + 3 = 7,
// mask_max 8.
constexpr uint64_t kHorizon = 3;
const uint64_t kFullCount = fixture_dense_count(10);    // 96
const uint64_t kCompactCount = fixture_dense_count(8);  // 80

VirtualResidualMaskProjectionArtifact artifact_with(uint64_t entries, uint32_t fill = kNone) {
  VirtualResidualMaskProjectionArtifact artifact;
  artifact.terminal = fx::kFixtureTerminal;
  artifact.state_offset = 17;
  artifact.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(entries, fill);
  return artifact;
}

std::string error_of(const std::expected<VirtualResidualMaskProjection, std::string>& result) {
  return result ? std::string("<accepted>") : result.error();
}

void expect_fixture_shape(const VirtualResidualMaskProjection& p) {
  EXPECT_EQ(p.pattern_states, 4u);
  EXPECT_EQ(p.body_states, 2u);
  EXPECT_EQ(p.prefix_len, 1u);
  EXPECT_EQ(p.suffix_len, 1u);
  EXPECT_EQ(p.min, 0u);
  EXPECT_EQ(p.full_max, 50u);
}

TEST(ResidualProjectionCheckTest, FixtureHasTheDocumentedShape) {
  auto runtime = fx::make_code_runtime();
  ASSERT_NE(runtime, nullptr);
  ResidualStoreGuard store = runtime->lock_store();
  ASSERT_TRUE(store->liveness_oracle.has_value());
  EXPECT_EQ(store->liveness_oracle->pattern_state_count(), 4u);
  EXPECT_EQ(store->liveness_oracle->body_state_count(), 2u);
  EXPECT_EQ(store->liveness_oracle->compact_future_headroom(), 3u);
}

TEST(ResidualProjectionCheckTest, FullShapeIsAcceptedWithoutTheCompactHeadroom) {
  auto runtime = fx::make_code_runtime();
  VirtualResidualMaskProjectionArtifact artifact = artifact_with(kFullCount);
  const auto result = check_virtual_residual_projection(runtime, kHorizon, 5, artifact);
  ASSERT_TRUE(result.has_value()) << result.error();
  expect_fixture_shape(*result);
  EXPECT_EQ(result->mask_max, 10u);
  EXPECT_EQ(result->crossed_boundaries, 9u);
  EXPECT_EQ(result->state_offset, 17u);
  EXPECT_EQ(result->runtime, runtime);
  EXPECT_EQ(result->local_to_mask_state, artifact.local_to_mask_state);  // shared
  ResidualStoreGuard store = runtime->lock_store();
  EXPECT_EQ(store->liveness_oracle->compact_finite_mask_future_headroom, std::nullopt);
}

TEST(ResidualProjectionCheckTest, CompactShapeIsAccepted) {
  auto runtime = fx::make_code_runtime();
  const auto result =
      check_virtual_residual_projection(runtime, kHorizon, 5, artifact_with(kCompactCount));
  ASSERT_TRUE(result.has_value()) << result.error();
  expect_fixture_shape(*result);
  EXPECT_EQ(result->mask_max, 8u);
  EXPECT_EQ(result->crossed_boundaries, 7u);
}

TEST(ResidualProjectionCheckTest, MapOfNeitherShapeNamesBothCounts) {
  auto runtime = fx::make_code_runtime();
  EXPECT_EQ(error_of(check_virtual_residual_projection(runtime, kHorizon, 5, artifact_with(81))),
            "virtual residual projection map has 81 entries, expected 96 or 80");
}

TEST(ResidualProjectionCheckTest, EntriesMustStayInsideTheComponent) {
  auto runtime = fx::make_code_runtime();
  std::vector<uint32_t> table(kFullCount, kNone);
  table[3] = 4;
  table[95] = 5;
  VirtualResidualMaskProjectionArtifact artifact = artifact_with(0);
  artifact.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(table);
  EXPECT_EQ(error_of(check_virtual_residual_projection(runtime, kHorizon, 5, artifact)),
            "virtual residual projection references state outside component width 5");
  EXPECT_TRUE(check_virtual_residual_projection(runtime, kHorizon, 6, artifact).has_value());
}

// One failing step: how to break the fixture (runtime store or artifact),
// the horizon, and the message.
struct StepCase {
  const char* name;
  bool plain_runtime;
  uint64_t horizon;
  void (*break_store)(ResidualRuntimeStore&);
  void (*break_artifact)(VirtualResidualMaskProjectionArtifact&);
  uint64_t entries;
  const char* message;
};

void no_store_change(ResidualRuntimeStore&) {}
void no_artifact_change(VirtualResidualMaskProjectionArtifact&) {}

// Replaces slot 0 of the completion relations by one whose transpose fails,
// so the compact headroom is unavailable.
void break_headroom(ResidualRuntimeStore& store) {
  BoolRelation broken;
  broken.sparse = std::make_shared<const SparseBoolRelation>(
      SparseBoolRelation{4, std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0}),
                         std::make_shared<const std::vector<uint16_t>>()});
  store.liveness_oracle->completion_relations[0] = broken;
  store.liveness_oracle->compact_finite_mask_future_headroom.reset();
}

TEST(ResidualProjectionCheckTest, EachFailingStepHasItsMessage) {
  const StepCase cases[] = {
      {"terminal", false, kHorizon, no_store_change,
       [](VirtualResidualMaskProjectionArtifact& a) { a.terminal = 1; }, kFullCount,
       "virtual residual projection terminal mismatch: artifact=1 runtime=2"},
      {"plain runtime", true, kHorizon, no_store_change, no_artifact_change, kFullCount,
       "virtual residual projection requires coordinate-preserving residual runtime"},
      {"no oracle", false, kHorizon, [](ResidualRuntimeStore& s) { s.liveness_oracle.reset(); },
       no_artifact_change, kFullCount, "virtual residual projection has no bounded-code oracle"},
      {"body accepts nothing", false, kHorizon,
       [](ResidualRuntimeStore& s) {
         auto body = std::make_shared<LexerDfa>(2);
         body->set_num_groups(1);
         body->set_transition(0, 'A', 1);
         s.liveness_oracle->body = body;
       },
       no_artifact_change, kFullCount, "virtual residual projection body has no minimum byte width"},
      {"copies overflow", false, kU64Max, no_store_change, no_artifact_change, kFullCount,
       "virtual residual projection future stencil overflow"},
      {"min above the stencil", false, kHorizon,
       [](ResidualRuntimeStore& s) { s.liveness_oracle->min = 11; }, no_artifact_change, kFullCount,
       "virtual residual projection lower bound exceeds finite stencil"},
      {"min + crossed overflows", false, uint64_t{1} << 63,
       [](ResidualRuntimeStore& s) {
         s.liveness_oracle->min = uint64_t{1} << 63;
         s.liveness_oracle->max = kU64Max - 1;
       },
       no_artifact_change, kFullCount, "virtual residual projection stencil overflow"},
      {"dense space too large", false, 10'000'000,
       [](ResidualRuntimeStore& s) { s.liveness_oracle->max = 100'000'000; }, no_artifact_change,
       kFullCount, "virtual residual projection dense coordinate is invalid"},
      {"compact headroom unavailable", false, kHorizon, break_headroom, no_artifact_change,
       kCompactCount, "virtual residual compact projection stencil overflow"},
      // min 9 fits the full stencil (crossed 9) but not the compact one
      // (crossed 7); the full count is then 4 × (2 + 20 × 2) = 168.
      {"min above the compact stencil", false, kHorizon,
       [](ResidualRuntimeStore& s) { s.liveness_oracle->min = 9; }, no_artifact_change,
       kCompactCount, "virtual residual projection lower bound exceeds finite stencil"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = c.plain_runtime ? fx::make_plain_runtime() : fx::make_code_runtime();
    ASSERT_NE(runtime, nullptr);
    c.break_store(*runtime->lock_store());
    VirtualResidualMaskProjectionArtifact artifact = artifact_with(c.entries);
    c.break_artifact(artifact);
    EXPECT_EQ(error_of(check_virtual_residual_projection(runtime, c.horizon, 5, artifact)),
              c.message);
  }
}

TEST(ResidualProjectionCheckTest, PoisonedLockIsReported) {
  auto runtime = fx::make_code_runtime();
  fx::poison_store_lock(*runtime);
  EXPECT_EQ(error_of(check_virtual_residual_projection(runtime, kHorizon, 5,
                                                       artifact_with(kFullCount))),
            "virtual residual runtime lock poisoned");
  VirtualResidualMaskProjectionArtifact compiled = artifact_with(kFullCount);
  compiled.crossed_boundaries = 9;
  compiled.mask_max = 10;
  EXPECT_EQ(error_of(check_compiled_virtual_residual_projection(runtime, 5, compiled)),
            "virtual residual runtime lock poisoned");
}

// ---- Compiled artifacts ----------------------------------------------------

VirtualResidualMaskProjectionArtifact compiled_with(uint64_t crossed, uint64_t mask_max,
                                                    uint64_t entries) {
  VirtualResidualMaskProjectionArtifact artifact = artifact_with(entries);
  artifact.crossed_boundaries = crossed;
  artifact.mask_max = mask_max;
  return artifact;
}

TEST(CompiledResidualProjectionCheckTest, ConsistentStencilsAreAccepted) {
  auto runtime = fx::make_code_runtime();
  // Generic: crossed 9 > W, mask_max = min(9 + 0 + 1, 50).
  auto generic = check_compiled_virtual_residual_projection(runtime, 5,
                                                            compiled_with(9, 10, kFullCount));
  ASSERT_TRUE(generic.has_value()) << generic.error();
  expect_fixture_shape(*generic);
  EXPECT_EQ(generic->crossed_boundaries, 9u);
  EXPECT_EQ(generic->mask_max, 10u);
  // Compact: crossed 3 ≤ W is allowed because it reaches the headroom 3.
  auto compact = check_compiled_virtual_residual_projection(
      runtime, 5, compiled_with(3, 4, fixture_dense_count(4)));
  ASSERT_TRUE(compact.has_value()) << compact.error();
  EXPECT_EQ(compact->crossed_boundaries, 3u);
  EXPECT_EQ(compact->mask_max, 4u);
  // The top of the stencil is capped by max.
  auto capped = check_compiled_virtual_residual_projection(
      runtime, 5, compiled_with(60, 50, fixture_dense_count(50)));
  EXPECT_TRUE(capped.has_value());
}

TEST(CompiledResidualProjectionCheckTest, CheckedWidthSkipsTheEntryScan) {
  auto runtime = fx::make_code_runtime();
  VirtualResidualMaskProjectionArtifact artifact = compiled_with(9, 10, 0);
  std::vector<uint32_t> table(kFullCount, 5);
  artifact.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(table);
  EXPECT_EQ(error_of(check_compiled_virtual_residual_projection(runtime, 5, artifact)),
            "compiled virtual residual projection references state outside component width 5");
  artifact.checked_width = 4;
  EXPECT_FALSE(check_compiled_virtual_residual_projection(runtime, 5, artifact).has_value());
  artifact.checked_width = 5;
  EXPECT_TRUE(check_compiled_virtual_residual_projection(runtime, 5, artifact).has_value());
}

TEST(CompiledResidualProjectionCheckTest, EachFailingStepHasItsMessage) {
  struct Case {
    const char* name;
    bool plain_runtime;
    void (*break_store)(ResidualRuntimeStore&);
    VirtualResidualMaskProjectionArtifact artifact;
    const char* message;
  };
  VirtualResidualMaskProjectionArtifact wrong_terminal = compiled_with(9, 10, kFullCount);
  wrong_terminal.terminal = 0;
  const Case cases[] = {
      {"terminal", false, no_store_change, wrong_terminal,
       "virtual residual projection terminal mismatch: artifact=0 runtime=2"},
      {"plain runtime", true, no_store_change, compiled_with(9, 10, kFullCount),
       "compiled virtual residual projection requires coordinate-preserving runtime"},
      {"no oracle", false, [](ResidualRuntimeStore& s) { s.liveness_oracle.reset(); },
       compiled_with(9, 10, kFullCount),
       "compiled virtual residual projection has no bounded-code oracle"},
      {"crossed + min overflows", false, no_store_change, compiled_with(kU64Max, 50, kFullCount),
       "compiled virtual residual projection stencil overflow"},
      {"crossed + min reaches u64::MAX", false,
       [](ResidualRuntimeStore& s) { s.liveness_oracle->min = 1; },
       compiled_with(kU64Max - 1, 50, kFullCount),
       "compiled virtual residual projection stencil overflow"},
      {"headroom unavailable", false, break_headroom, compiled_with(4, 5, fixture_dense_count(5)),
       "compiled residual compact witness is unavailable"},
      {"below the headroom", false, no_store_change, compiled_with(2, 3, fixture_dense_count(3)),
       "compiled virtual residual projection stencil is inconsistent"},
      {"mask_max off by one", false, no_store_change, compiled_with(9, 9, fixture_dense_count(9)),
       "compiled virtual residual projection stencil is inconsistent"},
      {"dense space too large", false,
       [](ResidualRuntimeStore& s) { s.liveness_oracle->max = 100'000'000; },
       compiled_with(10'000'000, 10'000'001, kFullCount),
       "compiled virtual residual projection dense coordinate is invalid"},
      {"map length", false, no_store_change, compiled_with(9, 10, kFullCount - 1),
       "compiled virtual residual projection map has 95 entries, expected 96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = c.plain_runtime ? fx::make_plain_runtime() : fx::make_code_runtime();
    ASSERT_NE(runtime, nullptr);
    c.break_store(*runtime->lock_store());
    EXPECT_EQ(error_of(check_compiled_virtual_residual_projection(runtime, 5, c.artifact)),
              c.message);
  }
}

// ---- Master-slice artifacts ------------------------------------------------

// A valid artifact for the fixture runtime: its oracle parts, 51 future
// rows of one word each, and two cache listings.
VirtualResidualMasterSliceArtifact slice_artifact_for(const VirtualResidualRuntime& runtime) {
  ResidualStoreGuard store = runtime.lock_store();
  const BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
  VirtualResidualMasterSliceArtifact artifact = fx::artifact_of(oracle);
  artifact.terminal = runtime.terminal;
  artifact.root_state = runtime.root_state;
  artifact.pattern_states = 4;
  artifact.rows = 51;
  for (uint64_t r = 0; r < 51; ++r) artifact.words.push_back(r % 16);
  artifact.body_exact = {{7, true}, {9, false}};
  artifact.pattern_targets = {{1, 2, std::vector<uint64_t>{0b1010}}, {1, 3, std::nullopt}};
  return artifact;
}

TEST(MasterSliceArtifactTest, InstallFillsTheStoreAndReadsBackUnchanged) {
  auto runtime = fx::make_code_runtime();
  EXPECT_EQ(runtime->master_slice_artifact(), std::nullopt);  // no future table yet
  const VirtualResidualMasterSliceArtifact artifact = slice_artifact_for(*runtime);
  ASSERT_TRUE(install_master_slice_artifact(*runtime, artifact).has_value());
  {
    ResidualStoreGuard store = runtime->lock_store();
    ASSERT_NE(store->body_boundary_future_by_completed, nullptr);
    const std::vector<BitSet>& rows = *store->body_boundary_future_by_completed;
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[5], BitSet::from_indices(4, {0, 2}));
    EXPECT_EQ(rows[15], BitSet::from_indices(4, {0, 1, 2, 3}));
    EXPECT_EQ(store->slice_atom_body_exact_cache.size(), 2u);
    EXPECT_EQ(store->slice_atom_body_exact_cache.at(9), false);
    const auto& targets = store->slice_atom_pattern_targets_cache;
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.at({1, 2}), BitSet::from_indices(4, {1, 3}));
    EXPECT_EQ(targets.at({1, 3}), std::nullopt);
  }
  EXPECT_EQ(runtime->master_slice_artifact(), artifact);
}

TEST(MasterSliceArtifactTest, RepeatedKeysKeepTheLastEntry) {
  auto runtime = fx::make_code_runtime();
  VirtualResidualMasterSliceArtifact artifact = slice_artifact_for(*runtime);
  artifact.body_exact = {{7, true}, {7, false}};
  artifact.pattern_targets = {{1, 2, std::vector<uint64_t>{1}}, {1, 2, std::nullopt}};
  ASSERT_TRUE(install_master_slice_artifact(*runtime, std::move(artifact)).has_value());
  ResidualStoreGuard store = runtime->lock_store();
  EXPECT_EQ(store->slice_atom_body_exact_cache.size(), 1u);
  EXPECT_EQ(store->slice_atom_body_exact_cache.at(7), false);
  EXPECT_EQ(store->slice_atom_pattern_targets_cache.at({1, 2}), std::nullopt);
}

TEST(MasterSliceArtifactTest, EachFailureHasItsMessageAndLeavesTheStore) {
  struct Case {
    const char* name;
    void (*edit)(VirtualResidualMasterSliceArtifact&);
    const char* message;
  };
  const Case cases[] = {
      {"terminal", [](VirtualResidualMasterSliceArtifact& a) { a.terminal = 0; },
       "virtual residual master-slice artifact runtime mismatch"},
      {"root", [](VirtualResidualMasterSliceArtifact& a) { a.root_state = 0; },
       "virtual residual master-slice artifact runtime mismatch"},
      {"pattern states", [](VirtualResidualMasterSliceArtifact& a) { a.pattern_states = 5; },
       "virtual residual master-slice artifact shape mismatch"},
      {"rows", [](VirtualResidualMasterSliceArtifact& a) { a.rows = 50; },
       "virtual residual master-slice artifact shape mismatch"},
      {"words", [](VirtualResidualMasterSliceArtifact& a) { a.words.pop_back(); },
       "virtual residual master-slice artifact word count mismatch"},
      {"dense row bit", [](VirtualResidualMasterSliceArtifact& a) { a.words[50] = 0b10000; },
       "virtual residual master-slice artifact has invalid dense row"},
      {"target state",
       [](VirtualResidualMasterSliceArtifact& a) { a.pattern_targets[1].pattern_state = 4; },
       "virtual residual master-slice artifact pattern state is out of range"},
      {"target bit",
       [](VirtualResidualMasterSliceArtifact& a) { a.pattern_targets[0].words = {{0b10000}}; },
       "virtual residual master-slice artifact has invalid target row"},
      {"target words",
       [](VirtualResidualMasterSliceArtifact& a) { a.pattern_targets[0].words = {{1, 0}}; },
       "virtual residual master-slice artifact has invalid target row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = fx::make_code_runtime();
    VirtualResidualMasterSliceArtifact artifact = slice_artifact_for(*runtime);
    c.edit(artifact);
    const auto result = install_master_slice_artifact(*runtime, std::move(artifact));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    ResidualStoreGuard store = runtime->lock_store();
    EXPECT_EQ(store->body_boundary_future_by_completed, nullptr);
    EXPECT_TRUE(store->slice_atom_body_exact_cache.empty());
    EXPECT_TRUE(store->slice_atom_pattern_targets_cache.empty());
  }
}

TEST(MasterSliceArtifactTest, MissingOracleAndPoisonedLock) {
  auto runtime = fx::make_code_runtime();
  VirtualResidualMasterSliceArtifact artifact = slice_artifact_for(*runtime);
  runtime->lock_store()->liveness_oracle.reset();
  const auto result = install_master_slice_artifact(*runtime, artifact);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "virtual residual master-slice artifact has no liveness oracle");

  auto poisoned = fx::make_code_runtime();
  fx::poison_store_lock(*poisoned);
  EXPECT_THROW((void)install_master_slice_artifact(*poisoned, artifact),
               base::FatalError);
}

TEST(MasterSliceArtifactTest, SixtyFivePatternStatesTakeTwoWordsPerRow) {
  auto runtime = fx::make_code_runtime();
  VirtualResidualMasterSliceArtifact artifact = slice_artifact_for(*runtime);
  {
    auto pattern = std::make_shared<LexerDfa>(65);
    pattern->set_num_groups(1);
    runtime->lock_store()->liveness_oracle->pattern = pattern;
  }
  artifact.pattern_states = 65;
  artifact.pattern_targets.clear();
  artifact.words.assign(51 * 2, 0);
  artifact.words[2 * 7 + 1] = 1;  // bit 64 of row 7: state 64 exists
  ASSERT_TRUE(install_master_slice_artifact(*runtime, artifact).has_value());
  EXPECT_TRUE((*runtime->lock_store()->body_boundary_future_by_completed)[7].contains(64));
  artifact.words[2 * 7 + 1] = 2;  // bit 65: past the 65 states
  const auto result = install_master_slice_artifact(*runtime, artifact);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "virtual residual master-slice artifact has invalid dense row");
}

}  // namespace
}  // namespace quorvel::lexer
