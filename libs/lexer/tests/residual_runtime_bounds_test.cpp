// VirtualResidualRuntime bounds and slice checks: the state bound by hand,
// the slice walk over small class automata (proof, refutation, undecided on
// budget exhaustion and on bad tables), and the body-exact slice atom.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"

namespace quorvel::lexer {
namespace {

namespace fx = ::quorvel::lexer::testing;

TEST(ResidualStateBoundTest, HandComputedBounds) {
  // W × (A + (M + 1) × B + sat(S − 1) + 1) with W 4, A 1, B 2, S 1 and
  // M = min(W + 1 + copies + min + 1, max); copies = L + 1 (width 1).
  auto runtime = fx::make_code_runtime();
  EXPECT_EQ(runtime->state_bound(0), 4u * (1 + 8 * 2 + 1));    // G 6, M 7
  EXPECT_EQ(runtime->state_bound(10), 4u * (1 + 18 * 2 + 1));  // G 16, M 17
  EXPECT_EQ(fx::make_code_runtime(0, 5)->state_bound(10), 4u * (1 + 6 * 2 + 1));  // M = max
  EXPECT_EQ(fx::make_code_runtime(20, 30)->state_bound(0), std::nullopt);  // min > G + 1
  EXPECT_EQ(fx::make_code_runtime(7, 30)->state_bound(0), 4u * (1 + 15 * 2 + 1));
  EXPECT_EQ(fx::make_plain_runtime()->state_bound(0), std::nullopt);
  {
    auto body = std::make_shared<LexerDfa>(1);
    body->set_num_groups(1);
    runtime->lock_store()->liveness_oracle->body = body;  // accepts nothing
  }
  EXPECT_EQ(runtime->state_bound(0), std::nullopt);
}

// A class automaton over the classes of `class_of` (0 for every other
// byte): rows × k transitions (u32::MAX = none) and one admitted flag per
// row (all admitted unless listed).
struct ClassAutomaton {
  uint64_t k = 1;
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint32_t> transitions;
  std::vector<uint8_t> admitted;
  std::vector<uint8_t> boundary;
  uint64_t rows() const { return admitted.size(); }

  ClassAutomaton(uint64_t classes, std::initializer_list<std::pair<uint8_t, uint8_t>> class_of,
                 uint64_t rows)
      : k(classes), transitions(classes * rows, 0xFFFFFFFFu), admitted(rows, 1), boundary(rows, 0) {
    for (auto [byte, c] : class_of) byte_to_class[byte] = c;
  }
  void move(uint32_t from, uint8_t c, uint32_t to) { transitions[from * k + c] = to; }
};

// P then at most three As: every continuation keeps the code alive.
ClassAutomaton p_then_three_as() {
  ClassAutomaton a(3, {{'P', 1}, {'A', 2}}, 5);
  a.move(0, 1, 1);
  a.move(1, 2, 2);
  a.move(2, 2, 3);
  a.move(3, 2, 4);
  return a;
}

uint8_t walk(const VirtualResidualRuntime& runtime, uint32_t state, const ClassAutomaton& a,
             bool force, uint64_t budget, uint32_t row = 0) {
  return runtime.slice_walk_live(state, row, a.k, a.byte_to_class, a.transitions, a.admitted,
                                 a.rows(), force, budget);
}

TEST(ResidualSliceWalkTest, ProvesRefutesAndRunsOutOfBudget) {
  auto runtime = fx::make_code_runtime();
  const uint32_t root = fx::kFixtureRoot;
  const ClassAutomaton safe = p_then_three_as();
  EXPECT_EQ(walk(*runtime, root, safe, true, 1000), 1);
  EXPECT_EQ(walk(*runtime, root, safe, true, 4), 1);  // exactly four candidates
  EXPECT_EQ(walk(*runtime, root, safe, true, 3), 2);
  EXPECT_EQ(walk(*runtime, root, safe, true, 0), 2);
  // The body language is finite: without force the answer is 0 at once.
  EXPECT_EQ(walk(*runtime, root, safe, false, 1000), 0);

  // P then S: "PS" ends the code without an A before the suffix.
  ClassAutomaton dies(3, {{'P', 1}, {'S', 2}}, 3);
  dies.move(0, 1, 1);
  dies.move(1, 2, 2);
  EXPECT_EQ(walk(*runtime, root, dies, true, 1000), 0);
  // Not admitting the row after S hides the refutation.
  dies.admitted[2] = 0;
  EXPECT_EQ(walk(*runtime, root, dies, true, 1000), 1);
  // An admitted byte the code cannot read at all.
  ClassAutomaton foreign(2, {{'x', 1}}, 2);
  foreign.move(0, 1, 1);
  EXPECT_EQ(walk(*runtime, root, foreign, true, 1000), 0);
}

TEST(ResidualSliceWalkTest, EndlessLoopStopsAtTheBudget) {
  // P then any number of As against a million allowed copies: each count is
  // a new coordinate, so only the budget ends the walk.
  auto runtime = fx::make_code_runtime(0, 1'000'000);
  ASSERT_NE(runtime, nullptr);
  ClassAutomaton loop(3, {{'P', 1}, {'A', 2}}, 2);
  loop.move(0, 1, 1);
  loop.move(1, 2, 1);
  EXPECT_EQ(walk(*runtime, fx::kFixtureRoot, loop, true, 5000), 2);
  // With max 50 the 51st A is dead.
  EXPECT_EQ(walk(*fx::make_code_runtime(0, 50), fx::kFixtureRoot, loop, true, 5000), 0);
}

TEST(ResidualSliceWalkTest, BadArgumentsAreUndecided) {
  auto runtime = fx::make_code_runtime();
  const uint32_t root = fx::kFixtureRoot;
  const ClassAutomaton a = p_then_three_as();
  EXPECT_EQ(walk(*runtime, root, a, true, 1000, /*row=*/5), 2);
  EXPECT_EQ(walk(*runtime, 0, a, true, 1000), 2);     // a state nobody owns
  EXPECT_EQ(walk(*runtime, 1234, a, true, 1000), 2);  // never created
  ClassAutomaton short_table = a;
  short_table.transitions.pop_back();
  EXPECT_EQ(walk(*runtime, root, short_table, true, 1000), 2);
  ClassAutomaton bad_class = a;
  bad_class.byte_to_class['z'] = 3;
  EXPECT_EQ(walk(*runtime, root, bad_class, true, 1000), 2);
  ClassAutomaton no_classes = a;
  no_classes.k = 0;
  EXPECT_EQ(walk(*runtime, root, no_classes, true, 1000), 2);
  EXPECT_EQ(walk(*fx::make_plain_runtime(), root, a, true, 1000), 2);  // no coordinates
}

// Body boundary automaton: row 0 is a copy boundary of the mask (not a
// boundary flag itself), A or B leads to row 1, flagged as a boundary.
ClassAutomaton one_copy_slice() {
  ClassAutomaton a(2, {{'A', 1}, {'B', 1}}, 2);
  a.move(0, 1, 1);
  a.move(1, 1, 1);
  a.boundary[1] = 1;
  return a;
}

std::pair<bool, uint32_t> body_exact(const VirtualResidualRuntime& runtime, uint32_t state,
                                     const ClassAutomaton& a, uint32_t row = 0) {
  return runtime.slice_atom_body_exact(state, row, a.k, a.byte_to_class, a.transitions, a.boundary,
                                       a.admitted);
}

TEST(ResidualSliceAtomTest, BodyExactAtCopyBoundaries) {
  auto runtime = fx::make_code_runtime();
  const uint32_t root = fx::kFixtureRoot;
  const std::optional<uint32_t> after_p = runtime->next_state(root, 'P');  // Body {0, 0}
  ASSERT_TRUE(after_p.has_value());
  const std::optional<uint32_t> after_pa = runtime->next_state(*after_p, 'A');  // Body {1, 0}
  ASSERT_TRUE(after_pa.has_value());
  const ClassAutomaton a = one_copy_slice();
  EXPECT_EQ(body_exact(*runtime, *after_pa, a), (std::pair<bool, uint32_t>{true, 49}));
  EXPECT_EQ(body_exact(*runtime, *after_p, a), (std::pair<bool, uint32_t>{true, 50}));
  EXPECT_EQ(runtime->lock_store()->slice_atom_body_exact_cache.size(), 1u);  // one key
  // Not at a body coordinate.
  EXPECT_EQ(body_exact(*runtime, root, a), (std::pair<bool, uint32_t>{false, 0}));
  // The start row must not be a boundary.
  EXPECT_EQ(body_exact(*runtime, *after_p, a, 1), (std::pair<bool, uint32_t>{false, 0}));
  // The suffix could start inside the slice.
  ClassAutomaton suffix_inside = a;
  suffix_inside.byte_to_class['S'] = 1;
  EXPECT_EQ(body_exact(*runtime, *after_p, suffix_inside), (std::pair<bool, uint32_t>{false, 0}));
  // A body copy that may end where the mask does not mark a boundary.
  ClassAutomaton no_boundary = a;
  no_boundary.boundary[1] = 0;
  EXPECT_EQ(body_exact(*runtime, *after_p, no_boundary), (std::pair<bool, uint32_t>{false, 50}));
  // Flag lists of different lengths.
  ClassAutomaton ragged = a;
  ragged.admitted.push_back(1);
  EXPECT_EQ(body_exact(*runtime, *after_p, ragged), (std::pair<bool, uint32_t>{false, 0}));
}

TEST(ResidualSliceAtomTest, InsideACopyIsNotExact) {
  // Body "AB": after "PA" the coordinate is inside a copy.
  Expr code = Expr::intersect(
      Expr::seq({Expr::bytes("P"), Expr::repeat(Expr::bytes("AB"), 0, 50), Expr::bytes("S")}),
      Expr::repeat(Expr::byte_class(U8Set::full()), 0, std::nullopt));
  auto runtime = fx::make_fixture_runtime(code, true);
  ASSERT_NE(runtime, nullptr);
  const std::optional<uint32_t> after_p = runtime->next_state(fx::kFixtureRoot, 'P');
  ASSERT_TRUE(after_p.has_value());
  const std::optional<uint32_t> mid = runtime->next_state(*after_p, 'A');
  ASSERT_TRUE(mid.has_value());
  ClassAutomaton a(3, {{'A', 1}, {'B', 2}}, 3);
  a.move(0, 1, 1);
  a.move(1, 2, 2);
  a.boundary[2] = 1;
  EXPECT_EQ(body_exact(*runtime, *mid, a), (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(body_exact(*runtime, *after_p, a), (std::pair<bool, uint32_t>{true, 50}));
}

}  // namespace
}  // namespace quorvel::lexer
