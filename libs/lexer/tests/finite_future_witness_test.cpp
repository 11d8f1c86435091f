// Compact finite future witnesses and the finite residual descriptor: the
// descriptor bytes field by field, the compact-bound switch and count-bound
// choice, and a differential check that the witness's component accepts
// exactly what the code accepts and that the projection places every live
// coordinate on the component state that stepping reaches.

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/finite_future_witness.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"

namespace quorvel::lexer {
namespace {

namespace fx = ::quorvel::lexer::testing;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr char kSwitch[] = "QUORVEL_DISABLE_COMPACT_FINITE_FUTURE_WITNESS";

// Sets the switch for one scope and restores the previous state.
class ScopedSwitch {
 public:
  explicit ScopedSwitch(const char* value) {
    if (const char* old = std::getenv(kSwitch)) previous_ = old;
    if (value) {
      setenv(kSwitch, value, 1);
    } else {
      unsetenv(kSwitch);
    }
  }
  ~ScopedSwitch() {
    if (previous_) {
      setenv(kSwitch, previous_->c_str(), 1);
    } else {
      unsetenv(kSwitch);
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(FiniteResidualDescriptorTest, BytesFieldByField) {
  VirtualResidualMaskProjection p;
  p.runtime = fx::make_plain_runtime();  // terminal 2
  p.state_offset = 0x01020304;
  p.pattern_states = 4;
  p.body_states = 2;
  p.prefix_len = 1;
  p.suffix_len = 0x0100;
  p.min = 3;
  p.full_max = 0x1122334455667788;
  p.mask_max = 10;
  p.crossed_boundaries = 9;
  p.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(
      std::vector<uint32_t>{7, kNone, 0x0A0B0C0D});
  const std::vector<uint8_t> expected = {
      0x02, 0x00, 0x00, 0x00,                          // 0: terminal
      0x04, 0x03, 0x02, 0x01,                          // 4: state_offset
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 8: pattern_states
      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 16: body_states
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 24: prefix_len
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 32: suffix_len
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 40: min
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // 48: full_max
      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 56: mask_max
      0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 64: crossed_boundaries
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 72: n
      0x07, 0x00, 0x00, 0x00,                          // 80: entries
      0xFF, 0xFF, 0xFF, 0xFF,                          //
      0x0D, 0x0C, 0x0B, 0x0A,                          //
  };
  EXPECT_EQ(encode_finite_residual_descriptor(p), expected);
}

TEST(FiniteResidualDescriptorTest, EmptyTableIsEightyBytes) {
  VirtualResidualMaskProjection p;
  p.runtime = fx::make_plain_runtime();
  p.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>();
  p.crossed_boundaries = 0xFFFFFFFFFFFFFFFF;
  const std::vector<uint8_t> bytes = encode_finite_residual_descriptor(p);
  ASSERT_EQ(bytes.size(), 80u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 64, bytes.begin() + 72),
            std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 72, bytes.end()), std::vector<uint8_t>(8, 0));
}

TEST(FiniteResidualDescriptorTest, ProjectionWithoutRuntimeIsFatal) {
  VirtualResidualMaskProjection p;
  EXPECT_EQ(test_support::fatal_text([&] { (void)encode_finite_residual_descriptor(p); }),
            "finite residual descriptor serialization");
}

TEST(CompactFiniteFutureWitnessTest, SwitchValues) {
  struct Case {
    const char* value;
    bool disabled;
  };
  const Case cases[] = {{nullptr, false}, {"1", true},   {"on", true},     {"yes", true},
                        {" true ", true}, {"\ttrue\n", true}, {"TRUE", false}, {"On", false},
                        {"0", false},     {"", false},   {"false", false}, {"truely", false}};
  for (const Case& c : cases) {
    ScopedSwitch set(c.value);
    EXPECT_EQ(compact_finite_future_witness_disabled(), c.disabled)
        << (c.value ? c.value : "<unset>");
  }
}

TEST(CompactFiniteFutureWitnessTest, CountBoundChoice) {
  // Fixture: W 4, min 0, headroom 3. For a = 4 copies: generic crossed
  // 4 + 4 + 1 = 9 gives mask_max 10; compact crossed 4 + 3 = 7 gives 8.
  struct Case {
    const char* name;
    const char* switch_value;
    uint64_t max;
    uint64_t crossed;
    uint64_t mask_max;
  };
  const Case cases[] = {
      {"compact is smaller", nullptr, 50, 7, 8},
      {"switch trimmed true", " true ", 50, 9, 10},
      {"switch TRUE keeps it", "TRUE", 50, 7, 8},
      // Both candidates hit max: the generic count is kept.
      {"both capped by max", nullptr, 6, 9, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSwitch set(c.switch_value);
    auto runtime = fx::make_code_runtime(0, c.max);
    const std::optional<CompactFiniteFutureWitness> witness =
        VirtualResidualRuntime::compact_finite_future_witness(runtime, 4, 11);
    ASSERT_TRUE(witness.has_value());
    const VirtualResidualMaskProjection& p = witness->projection;
    EXPECT_EQ(p.crossed_boundaries, c.crossed);
    EXPECT_EQ(p.mask_max, c.mask_max);
    EXPECT_EQ(p.runtime, runtime);
    EXPECT_EQ(p.state_offset, 11u);
    EXPECT_EQ(p.pattern_states, 4u);
    EXPECT_EQ(p.body_states, 2u);
    EXPECT_EQ(p.prefix_len, 1u);
    EXPECT_EQ(p.suffix_len, 1u);
    EXPECT_EQ(p.full_max, c.max);
    // One table entry per dense coordinate of the chosen shape.
    EXPECT_EQ(p.local_to_mask_state->size(), 4 * (1 + (c.mask_max + 1) * 2 + 1));
    EXPECT_TRUE(witness->component.dense_to_state.empty());
    EXPECT_EQ(witness->start_state, witness->component.start_state);
  }
}

TEST(CompactFiniteFutureWitnessTest, RefusalsAndDescriptorPath) {
  EXPECT_EQ(VirtualResidualRuntime::compact_finite_future_witness(fx::make_plain_runtime(), 4, 0),
            std::nullopt);
  EXPECT_EQ(fx::make_plain_runtime()->finite_residual_descriptor(3, 0), std::nullopt);
  // min 20 needs crossed + 1 ≥ 20: a = 4 gives at most 9.
  EXPECT_EQ(VirtualResidualRuntime::compact_finite_future_witness(fx::make_code_runtime(20, 50), 4, 0),
            std::nullopt);
  EXPECT_EQ(VirtualResidualRuntime::compact_finite_future_witness(
                fx::make_code_runtime(0, 50), std::numeric_limits<uint64_t>::max(), 0),
            std::nullopt);
  // Horizon 3 bytes over a width-1 body: 4 copies, as above.
  auto runtime = fx::make_code_runtime();
  const std::optional<CompactFiniteFutureWitness> witness = runtime->finite_residual_descriptor(3, 2);
  ASSERT_TRUE(witness.has_value());
  EXPECT_EQ(witness->projection.crossed_boundaries, 7u);
  EXPECT_EQ(witness->projection.runtime, runtime);
  EXPECT_EQ(witness->projection.state_offset, 2u);
  fx::poison_store_lock(*runtime);
  EXPECT_EQ(test_support::fatal_text(
                [&] { (void)VirtualResidualRuntime::compact_finite_future_witness(runtime, 4, 0); }),
            "called `Result::unwrap()` on an `Err` value");
}

// The component state after `byte` from `state`, through the class rows.
std::optional<uint32_t> component_step(const ResidualMaskSymbolicSources& c, uint32_t state,
                                       uint8_t byte) {
  const uint8_t cls = c.byte_to_class[byte];
  for (uint32_t k = c.row_offsets[state]; k < c.row_offsets[state + 1]; ++k) {
    if (c.entry_classes[k] == cls) return c.entry_targets[k];
  }
  return std::nullopt;
}

bool component_accepts(const CompactFiniteFutureWitness& w, std::optional<uint32_t> state) {
  return state && !w.component.dfa.state(*state).finalizers.is_empty();
}

// Compares, on every string over `alphabet` of at most `depth` bytes, the
// code's acceptance from `coordinate` with the component's from `state`.
// A code-dead string must not be accepted by the component either.
void expect_same_language(BoundedCodeIntersectionOracle& oracle, const CompactFiniteFutureWitness& w,
                          std::optional<BoundedCodeOracleCoordinate> coordinate,
                          std::optional<uint32_t> state, size_t depth, std::string& input) {
  const bool code_accepts =
      coordinate && bounded_code_coordinate_accepts(*oracle.pattern, coordinate->envelope.tag(),
                                                    coordinate->pattern_state);
  ASSERT_EQ(component_accepts(w, state), code_accepts) << "after \"" << input << "\"";
  if (depth == 0 || (!coordinate && !state)) return;
  for (char ch : std::string("PABSx")) {
    const uint8_t b = static_cast<uint8_t>(ch);
    const std::optional<BoundedCodeOracleCoordinate> next =
        coordinate ? oracle.step(*coordinate, b) : std::nullopt;
    const std::optional<uint32_t> next_state =
        state ? component_step(w.component, *state, b) : std::nullopt;
    input.push_back(ch);
    expect_same_language(oracle, w, next, next_state, depth - 1, input);
    input.pop_back();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The coordinate after `input` from the start, none when dead.
std::optional<BoundedCodeOracleCoordinate> run(const BoundedCodeIntersectionOracle& oracle,
                                               const std::string& input) {
  std::optional<BoundedCodeOracleCoordinate> c = BoundedCodeOracleCoordinate::start();
  for (char ch : input) {
    c = oracle.step(*c, static_cast<uint8_t>(ch));
    if (!c) return std::nullopt;
  }
  return c;
}

TEST(CompactFiniteFutureWitnessTest, ComponentAndProjectionFollowTheCode) {
  struct Case {
    uint64_t min;
    uint64_t max;
  };
  // max 3 within reach (every count keeps its slot); max 50 far away (counts
  // fold into the middle slot); min 2 (counts below min keep their slots).
  const Case cases[] = {{1, 3}, {0, 50}, {2, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "min " << c.min << " max " << c.max);
    auto runtime = fx::make_code_runtime(c.min, c.max);
    ASSERT_NE(runtime, nullptr);
    constexpr size_t kTokenBytes = 5;
    // A token of kTokenBytes bytes touches at most kTokenBytes + 1 copies.
    const std::optional<CompactFiniteFutureWitness> witness =
        VirtualResidualRuntime::compact_finite_future_witness(runtime, kTokenBytes + 1, 0);
    ASSERT_TRUE(witness.has_value());
    ResidualStoreGuard store = runtime->lock_store();
    BoundedCodeIntersectionOracle& oracle = *store->liveness_oracle;
    std::string input;
    // From the start of the terminal the component is the code itself.
    expect_same_language(oracle, *witness, BoundedCodeOracleCoordinate::start(),
                         witness->start_state, kTokenBytes + 2, input);
    // Every live position the runtime can be in, near the start, in the
    // middle and near max: the projection places it on a component state
    // whose language within one token is the code's from there.
    std::vector<std::string> positions = {"", "P", "PA", "PB", "PAB", "PBA", "PAAB", "PBBBA"};
    for (uint64_t below : {c.max - c.max / 2, uint64_t{4}, uint64_t{2}, uint64_t{1}, uint64_t{0}}) {
      if (below > c.max) continue;
      const uint64_t k = c.max - below;
      positions.push_back("P" + std::string(k, 'A'));
      positions.push_back("P" + std::string(k, 'B'));
    }
    positions.push_back("PAS");
    int placed = 0;
    for (const std::string& position : positions) {
      SCOPED_TRACE(position);
      const std::optional<BoundedCodeOracleCoordinate> at = run(oracle, position);
      if (!at || !(oracle.has_future(*at) ||
                   bounded_code_coordinate_accepts(*oracle.pattern, at->envelope.tag(),
                                                   at->pattern_state))) {
        continue;
      }
      const VirtualResidualMaskProjection& p = witness->projection;
      const std::optional<uint32_t> index = p.state_for_coordinate(*at);
      ASSERT_TRUE(index.has_value());
      ASSERT_LT(*index, p.local_to_mask_state->size());
      const uint32_t local = (*p.local_to_mask_state)[*index];
      ASSERT_NE(local, kNone);
      expect_same_language(oracle, *witness, at, local, kTokenBytes, input);
      ++placed;
    }
    EXPECT_GE(placed, 12);
  }
}

}  // namespace
}  // namespace quorvel::lexer
