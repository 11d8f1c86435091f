// The bounded-code oracle against an eager construction: the same Intersect
// expression compiled whole by the tokenizer compiler, walked byte by byte
// next to the oracle's coordinates. Plus the relation algebra against plain
// boolean matrices, the build limits, and the mask lock-step checks on
// hand-made mask automata.
#include "quorvel/lexer/bounded_code_oracle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/residual_mask_sources.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::fatal_text;
using test_support::lit;
using test_support::ref_matches;
using test_support::rep;
using test_support::ScopedEnv;
using test_support::seq;

Expr alt(std::vector<Expr> arms) { return Expr::raw_choice(std::move(arms)); }
Expr inter(Expr a, Expr b) { return Expr::intersect(std::move(a), std::move(b)); }
Expr code(std::string_view prefix, Expr body, uint64_t min, std::optional<uint64_t> max,
          std::string_view suffix) {
  return seq({lit(prefix), rep(std::move(body), min, max), lit(suffix)});
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

using Matrix = std::vector<std::vector<bool>>;

Matrix to_matrix(const BoolRelation& r) {
  const uint64_t n = r.state_count();
  Matrix m(n, std::vector<bool>(n, false));
  for (uint64_t p = 0; p < n; ++p) {
    std::optional<BitSet> row = r.row(p);
    if (!row) continue;
    for (uint64_t q : *row) m[p][q] = true;
  }
  return m;
}

Matrix mat_mul(const Matrix& a, const Matrix& b) {
  const size_t n = a.size();
  Matrix c(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k)
      if (a[i][k])
        for (size_t j = 0; j < n; ++j)
          if (b[k][j]) c[i][j] = true;
  return c;
}

Matrix mat_or(const Matrix& a, const Matrix& b) {
  Matrix c = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a.size(); ++j) c[i][j] = a[i][j] || b[i][j];
  return c;
}

Matrix mat_identity(size_t n) {
  Matrix m(n, std::vector<bool>(n, false));
  for (size_t i = 0; i < n; ++i) m[i][i] = true;
  return m;
}

BoolRelation dense_of(const Matrix& m) {
  BoolRelation r;
  for (const auto& row : m) {
    BitSet b(m.size());
    for (size_t j = 0; j < row.size(); ++j)
      if (row[j]) b.insert(j);
    r.rows.push_back(std::move(b));
  }
  return r;
}

using testing::sparse_of;

BoolRelation sparse_of(const Matrix& m) {
  std::vector<uint32_t> offsets{0};
  std::vector<uint16_t> targets;
  for (const auto& row : m) {
    for (size_t j = 0; j < row.size(); ++j)
      if (row[j]) targets.push_back(static_cast<uint16_t>(j));
    offsets.push_back(static_cast<uint32_t>(targets.size()));
  }
  return sparse_of(m.size(), std::move(offsets), std::move(targets));
}

Matrix random_matrix(std::mt19937_64& rng, size_t n, double density) {
  std::bernoulli_distribution bit(density);
  Matrix m(n, std::vector<bool>(n, false));
  for (auto& row : m)
    for (size_t j = 0; j < n; ++j) row[j] = bit(rng);
  return m;
}

std::set<uint64_t> members(const BitSet& b) { return {b.begin(), b.end()}; }

// ---- Relation algebra -------------------------------------------------------

TEST(BoolRelationTest, AlgebraMatchesBooleanMatrices) {
  std::mt19937_64 rng(7);
  for (size_t n : {1u, 3u, 17u, 64u, 65u, 130u}) {
    for (double density : {0.05, 0.3}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " density=" << density);
      const Matrix a = random_matrix(rng, n, density);
      const Matrix b = random_matrix(rng, n, density);
      for (bool sparse_a : {false, true}) {
        for (bool sparse_b : {false, true}) {
          const BoolRelation ra = sparse_a ? sparse_of(a) : dense_of(a);
          const BoolRelation rb = sparse_b ? sparse_of(b) : dense_of(b);
          EXPECT_EQ(ra.state_count(), n);
          EXPECT_TRUE(ra.is_valid(n));
          EXPECT_FALSE(ra.is_valid(n + 1));
          EXPECT_EQ(to_matrix(ra), a);
          const BoolRelation composed = ra.compose(rb);
          EXPECT_EQ(composed.sparse, nullptr);
          EXPECT_EQ(to_matrix(composed), mat_mul(a, b));
          const BoolRelation joined = ra.union_(rb);
          EXPECT_EQ(joined.sparse, nullptr);
          EXPECT_EQ(to_matrix(joined), mat_or(a, b));
        }
        const BoolRelation ra = sparse_a ? sparse_of(a) : dense_of(a);
        const std::optional<BoolRelation> t = ra.transpose();
        ASSERT_TRUE(t.has_value());
        Matrix at(n, std::vector<bool>(n, false));
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; j < n; ++j) at[j][i] = a[i][j];
        EXPECT_EQ(to_matrix(*t), at);
        // image of a random source set = union of the rows
        BitSet src(n);
        std::set<uint64_t> want;
        for (size_t i = 0; i < n; ++i) {
          if (rng() % 3 != 0) continue;
          src.insert(i);
          for (size_t j = 0; j < n; ++j)
            if (a[i][j]) want.insert(j);
        }
        const BitSet img = ra.image(src);
        EXPECT_EQ(img.len(), n);
        EXPECT_EQ(members(img), want);
      }
    }
  }
  const BoolRelation id = BoolRelation::identity(70);
  EXPECT_EQ(to_matrix(id), mat_identity(70));
  EXPECT_TRUE(BoolRelation::identity(0).is_valid(0));
}

TEST(BoolRelationTest, MalformedSparseFormsGiveNoneNotCrashes) {
  struct Case {
    std::string name;
    BoolRelation r;
    uint64_t n;
  } cases[] = {
      {"decreasing offsets", sparse_of(3, {0, 2, 1, 2}, {0, 1}), 3},
      {"offset past targets", sparse_of(3, {0, 1, 5, 5}, {0, 1}), 3},
      {"too few offsets", sparse_of(3, {0, 1}, {0}), 3},
      {"target out of range", sparse_of(2, {0, 1, 2}, {0, 7}), 2},
      {"first offset not zero", sparse_of(2, {1, 1, 2}, {0, 1}), 2},
      {"last offset short of targets", sparse_of(2, {0, 1, 1}, {0, 1}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.r.is_valid(c.n));
  }
  // Rows with broken offsets are none; rows before them are still read.
  EXPECT_EQ(cases[0].r.row(1), std::nullopt);
  EXPECT_EQ(members(*cases[0].r.row(0)), (std::set<uint64_t>{0, 1}));
  EXPECT_EQ(cases[1].r.row(1), std::nullopt);
  EXPECT_EQ(cases[2].r.row(1), std::nullopt);
  EXPECT_EQ(cases[2].r.row(99), std::nullopt);
  // Targets beyond n are ignored by row().
  EXPECT_EQ(members(*cases[3].r.row(1)), std::set<uint64_t>{});
  // transpose: none for malformed offsets, fatal for a target beyond n.
  EXPECT_EQ(cases[0].r.transpose(), std::nullopt);
  EXPECT_EQ(cases[1].r.transpose(), std::nullopt);
  EXPECT_EQ(cases[2].r.transpose(), std::nullopt);
  EXPECT_NE(fatal_text([&] { (void)cases[3].r.transpose(); }), "<no fatal error>");
  // image: a member without a row adds nothing; malformed offsets are fatal.
  EXPECT_TRUE(cases[2].r.image(BitSet::from_indices(3, {2})).is_empty());
  EXPECT_NE(fatal_text([&] { (void)cases[1].r.image(BitSet::from_indices(3, {1})); }),
            "<no fatal error>");
  // Dense: a row with a bit beyond n, or the wrong row count, is invalid.
  BoolRelation dense = dense_of(mat_identity(3));
  EXPECT_TRUE(dense.is_valid(3));
  dense.rows[1] = BitSet::from_indices(10, {9});
  EXPECT_FALSE(dense.is_valid(3));
  EXPECT_FALSE(dense_of(mat_identity(3)).is_valid(2));
  EXPECT_EQ(dense_of(mat_identity(3)).row(3), std::nullopt);
}

// ---- Building -----------------------------------------------------------------

TEST(BoundedCodeOracleTest, ShapesThatGiveNoOracle) {
  const Expr body = alt({lit("ab"), lit("cd")});
  struct Case {
    std::string name;
    Expr e;
  } cases[] = {
      {"one operand", code("x", body, 1, 3, "y")},
      {"no code operand", inter(lit("xaby"), cls("xaby"))},
      {"unbounded max",
       inter(code("x", body, 1, std::numeric_limits<uint64_t>::max(), "y"), lit("xaby"))},
      {"nullable body", inter(code("x", rep(lit("a"), 0, 1), 1, 3, "y"), lit("xay"))},
      {"body word prefix of another",
       inter(code("x", alt({lit("a"), lit("ab")}), 1, 3, "y"), lit("xay"))},
      {"suffix starts a body word", inter(code("x", body, 1, 3, "a"), lit("xaba"))},
      {"large repeat in pattern",
       inter(code("x", body, 1, 3, "y"), seq({lit("x"), rep(cls("abcd"), 0, 4096), lit("y")}))},
      {"large repeat in body",
       inter(code("x", rep(lit("a"), 4096, 4096), 1, 3, "y"), lit("xay"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bounded_code_oracle(c.e, false).has_value());
    EXPECT_FALSE(bounded_code_oracle(c.e, true).has_value());
  }
}

TEST(BoundedCodeOracleTest, FoldsCodesAndDropsTheStarForm) {
  const Expr body = alt({lit("ab"), lit("cd")});
  // Two copies of the code: bounds intersect, nothing is left for the pattern.
  std::optional<BoundedCodeIntersectionOracle> o =
      bounded_code_oracle(inter(code("x", body, 2, 9, "y"), code("x", body, 4, 12, "y")), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->min, 4u);
  EXPECT_EQ(o->max, 9u);
  EXPECT_EQ(o->pattern->num_states(), 1u);
  EXPECT_EQ(o->pattern->state(0).transitions.size(), 256u);
  EXPECT_EQ(text(*o->prefix), "x");
  EXPECT_EQ(text(*o->suffix), "y");
  // The star form of the same code constrains nothing.
  o = bounded_code_oracle(inter(code("x", body, 2, 9, "y"), code("x", body, 0, std::nullopt, "y")),
                          false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->pattern->num_states(), 1u);
  EXPECT_EQ(o->min, 2u);
  // A star form of a different body is a real pattern.
  o = bounded_code_oracle(
      inter(code("x", body, 2, 9, "y"), code("x", alt({lit("ab")}), 0, std::nullopt, "y")), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_GT(o->pattern->num_states(), 1u);
  // Folding can leave max < min: an oracle that admits nothing.
  o = bounded_code_oracle(
      inter(inter(code("x", body, 5, 9, "y"), code("x", body, 1, 3, "y")), lit("xaby")), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->min, 5u);
  EXPECT_EQ(o->max, 3u);
  EXPECT_FALSE(o->has_future(BoundedCodeOracleCoordinate::start()));
}

TEST(BoundedCodeOracleTest, PowersAreExactAndPrefixSums) {
  const Expr body = alt({lit("ab"), lit("cd")});
  // A pattern whose copies cycle through three states, and one whose copies
  // walk down a chain of lengths.
  const std::vector<Expr> patterns = {
      seq({lit("x"),
           rep(seq({cls("ac"), cls("bd"), cls("ac"), cls("bd"), cls("ac"), cls("bd")}), 0,
               std::nullopt),
           lit("y")}),
      seq({lit("x"), rep(cls("abcd"), 0, 21), lit("y")}),
  };
  for (const auto& [pattern, max] :
       std::vector<std::pair<Expr, uint64_t>>{{patterns[0], 0}, {patterns[0], 5},
                                              {patterns[1], 1}, {patterns[1], 5},
                                              {patterns[1], 8}}) {
    SCOPED_TRACE(::testing::Message() << "max=" << max);
    std::optional<BoundedCodeIntersectionOracle> o =
        bounded_code_oracle(inter(code("x", body, 0, max, "y"), pattern), true);
    ASSERT_TRUE(o.has_value());
    const size_t bits = static_cast<size_t>(std::bit_width(max + 1));
    ASSERT_EQ(o->exact_powers.size(), bits);
    ASSERT_EQ(o->prefix_sums.size(), bits);
    const Matrix r = to_matrix(o->one_code_relation());
    const size_t w = r.size();
    Matrix power = r;                  // R^(2^i)
    Matrix sum = mat_identity(w);      // ∪_{j<2^i} R^j
    for (size_t i = 0; i < bits; ++i) {
      EXPECT_EQ(to_matrix(o->exact_powers[i]), power) << "i=" << i;
      EXPECT_EQ(to_matrix(o->prefix_sums[i]), sum) << "i=" << i;
      sum = mat_or(sum, mat_mul(sum, power));
      power = mat_mul(power, power);
    }
    // Growing on demand keeps the invariants.
    o->ensure_powers(bits + 1);
    EXPECT_EQ(o->exact_powers.size(), bits + 2);
    EXPECT_EQ(to_matrix(o->exact_powers[bits]), power);
    EXPECT_EQ(to_matrix(o->prefix_sums[bits]), sum);
  }
}

TEST(BoundedCodeOracleTest, OneCodeRelationMatchesBodyWords) {
  // Body words: ab, cd, aef (a prefix code). R[p] = pattern states after
  // reading one body word from p.
  const Expr body = alt({lit("ab"), lit("cd"), lit("aef")});
  const Expr pattern = seq({lit("x"), rep(cls("abcdef"), 0, 7), lit("y")});
  std::optional<BoundedCodeIntersectionOracle> o =
      bounded_code_oracle(inter(code("x", body, 0, 3, "y"), pattern), false);
  ASSERT_TRUE(o.has_value());
  const LexerDfa& p = *o->pattern;
  const BoolRelation& r = o->one_code_relation();
  for (uint32_t s = 0; s < p.num_states(); ++s) {
    std::set<uint64_t> want;
    for (std::string_view word : {"ab", "cd", "aef"}) {
      if (auto t = testing::dfa_run(p, bytes(word), s)) want.insert(*t);
    }
    EXPECT_EQ(members(*r.row(s)), want) << "pattern state " << s;
    EXPECT_EQ(members(o->completion_row(0, s)), want);
  }
  // A row from inside a copy: after 'a' the body finishes with b or ef.
  const uint32_t after_a = *o->body->transition(0, 'a');
  for (uint32_t s = 0; s < p.num_states(); ++s) {
    std::set<uint64_t> want;
    for (std::string_view rest : {"b", "ef"}) {
      if (auto t = testing::dfa_run(p, bytes(rest), s)) want.insert(*t);
    }
    EXPECT_EQ(members(o->completion_row(after_a, s)), want);
  }
}

TEST(BoundedCodeOracleTest, SizeLimits) {
  // A chain of n - 1 'a' moves: n distinguishable states.
  const auto chain = [](uint32_t n) {
    LexerDfa d(n);
    d.set_num_groups(1);
    for (uint32_t s = 0; s + 1 < n; ++s) d.set_transition(s, 'a', s + 1);
    d.set_state_groups(n - 1, BitSet::from_indices(1, {0}), BitSet(1));
    d.recompute_future_groups();
    return Expr::dfa(std::make_shared<const LexerDfa>(std::move(d)));
  };
  // Body a^len: len + 1 states.
  const auto coded = [](size_t len, uint64_t max) {
    return code("b", lit(std::string(len, 'a')), 0, max, "c");
  };
  // Pattern states: at most 4096.
  EXPECT_FALSE(bounded_code_oracle(inter(coded(1, 10), chain(4097)), false).has_value());
  std::optional<BoundedCodeIntersectionOracle> o =
      bounded_code_oracle(inter(coded(1, 10), chain(4096)), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->pattern_state_count(), 4096u);
  // Dense relations: 4096 pattern states take 2 MiB each; with max = 10
  // (4 bits) 56 body states make 64 relations (exactly 128 MiB), 57 make 65.
  o = bounded_code_oracle(inter(coded(55, 10), chain(4096)), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->body_state_count(), 56u);
  EXPECT_FALSE(bounded_code_oracle(inter(coded(56, 10), chain(4096)), false).has_value());
  // (pattern state, body state) pairs: at most 2,000,000.
  o = bounded_code_oracle(inter(coded(31249, 1), chain(64)), false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->body_state_count() * o->pattern_state_count(), 2'000'000u);
  EXPECT_FALSE(bounded_code_oracle(inter(coded(31250, 1), chain(64)), false).has_value());
}

TEST(BoundedCodeOracleTest, ProfileLineOnlyWhileTheSwitchExists) {
  const Expr e = inter(code("x", alt({lit("ab"), lit("cd")}), 2, 5, "y"),
                       seq({lit("x"), rep(cls("abcd"), 0, std::nullopt), lit("y")}));
  {
    ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_RESIDUAL", nullptr);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(bounded_code_oracle(e, false).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_RESIDUAL", "0");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bounded_code_oracle(e, true).has_value());
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[quorvel/profile\\]\\[bounded_code_completion_relation\\] body_state=0 "
                      "pattern_states=[0-9]+ elapsed_ms=[0-9]+\\.[0-9]{3}\n")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex("\\[quorvel/profile\\]\\[bounded_code_oracle\\] canonical=true pattern_states=[0-9]+ "
                 "pattern_precanonical_states=[0-9]+ body_states=[0-9]+ "
                 "body_precanonical_states=[0-9]+ min=2 max=5 bits=3 relation_bytes=[0-9]+ "
                 "pattern_ms=[0-9]+\\.[0-9]{3} body_ms=[0-9]+\\.[0-9]{3} "
                 "one_code_ms=[0-9]+\\.[0-9]{3} powers_ms=[0-9]+\\.[0-9]{3} "
                 "total_ms=[0-9]+\\.[0-9]{3}\n")))
      << out;
}

// ---- Differential walk against the eager automaton --------------------------

// Walks every string over `alphabet` up to `max_len` bytes (pruned where both
// sides are dead) through the oracle and through the compiled expression.
void check_against_eager(const Expr& e, std::string_view alphabet, size_t max_len) {
  SCOPED_TRACE(e.debug_string());
  base::Result<LexerDfa> compiled = compile_terminal_dfa(std::span<const Expr>(&e, 1));
  ASSERT_TRUE(compiled.has_value());
  const LexerDfa& eager = *compiled;
  // Eager "some non-empty continuation accepts" per state.
  // Product automata are not minimized: states that can never accept are
  // treated as missing so the walk stops there.
  std::vector<bool> live(eager.num_states(), false);
  for (uint32_t s = 0; s < eager.num_states(); ++s) live[s] = testing::slow_reaches_accept(eager, s);
  std::vector<bool> has_future(eager.num_states(), false);
  for (uint32_t s = 0; s < eager.num_states(); ++s)
    for (const LexerTransition& t : eager.state(s).transitions)
      if (live[t.target]) has_future[s] = true;

  for (int variant : {0, 1, 2}) {
    const bool canonical = variant == 1;
    SCOPED_TRACE(variant == 0 ? "as compiled" : variant == 1 ? "canonical" : "sparse relations");
    std::optional<BoundedCodeIntersectionOracle> o = bounded_code_oracle(e, canonical);
    ASSERT_TRUE(o.has_value());
    if (variant == 2) {
      // The relations as a stored oracle holds them: sparse-backed.
      const auto to_sparse = [&](BoolRelation& r) {
        std::optional<SparseBoolRelationWire> wire = r.to_sparse_wire();
        ASSERT_TRUE(wire.has_value());
        std::optional<BoolRelation> back =
            BoolRelation::from_sparse_wire(std::move(*wire), o->pattern_state_count());
        ASSERT_TRUE(back.has_value());
        ASSERT_NE(back->sparse, nullptr);
        r = std::move(*back);
      };
      for (auto& slot : o->completion_relations)
        if (slot) to_sparse(*slot);
      for (BoolRelation& r : o->exact_powers) to_sparse(r);
      for (BoolRelation& r : o->prefix_sums) to_sparse(r);
    }
    std::optional<std::vector<BitSet>> table;
    if (o->max <= 4096) {
      table = o->finish_table();
      ASSERT_TRUE(table.has_value());
    }
    struct Node {
      std::vector<uint8_t> in;
      std::optional<uint32_t> state;
      std::optional<BoundedCodeOracleCoordinate> coord;
    };
    const std::optional<uint32_t> eager_start =
        !live.empty() && live[0] ? std::optional<uint32_t>(0) : std::nullopt;
    std::vector<Node> todo{{{}, eager_start, BoundedCodeOracleCoordinate::start()}};
    size_t visited = 0;
    size_t accepted = 0;
    size_t live_inside = 0;
    while (!todo.empty()) {
      Node node = std::move(todo.back());
      todo.pop_back();
      ++visited;
      const bool eager_accepts = node.state && !eager.state(*node.state).finalizers.is_empty();
      const bool eager_future = node.state && has_future[*node.state];
      const bool oracle_accepts =
          node.coord && bounded_code_coordinate_accepts(*o->pattern, node.coord->envelope.tag(),
                                                        node.coord->pattern_state);
      ASSERT_EQ(oracle_accepts, eager_accepts) << "\"" << text(node.in) << "\"";
      accepted += oracle_accepts ? 1 : 0;
      live_inside += eager_future && eager_accepts ? 0 : (eager_future ? 1 : 0);
      if (node.in.size() <= 7) {
        ASSERT_EQ(oracle_accepts, ref_matches(e, node.in)) << "\"" << text(node.in) << "\"";
      }
      if (node.coord) {
        ASSERT_EQ(o->has_future(*node.coord), eager_future) << "\"" << text(node.in) << "\"";
        ASSERT_EQ(o->future_status(*node.coord, std::nullopt), eager_future ? 1 : 0);
        if (table) {
          ASSERT_EQ(o->future_status(*node.coord, std::span<const BitSet>(*table)),
                    eager_future ? 1 : 0)
              << "\"" << text(node.in) << "\"";
        }
      } else {
        ASSERT_FALSE(eager_accepts || eager_future) << "\"" << text(node.in) << "\"";
      }
      if (node.in.size() == max_len || (!node.coord && !node.state)) continue;
      for (char ch : alphabet) {
        const uint8_t b = static_cast<uint8_t>(ch);
        Node next{node.in, std::nullopt, std::nullopt};
        next.in.push_back(b);
        if (node.state) {
          next.state = eager.transition(*node.state, b);
          if (next.state && !live[*next.state]) next.state.reset();
        }
        if (node.coord) next.coord = o->step(*node.coord, b);
        todo.push_back(std::move(next));
      }
    }
    EXPECT_GT(accepted, 1u);
    EXPECT_GT(live_inside, 10u);
  }
}

TEST(BoundedCodeOracleTest, AgreesWithEagerCompile) {
  const Expr abcd = alt({lit("ab"), lit("cd")});
  // Words holding a 'd': the pattern cares about what is inside the copies.
  check_against_eager(inter(code("x", abcd, 2, 5, "y"),
                            seq({lit("x"), rep(cls("abc"), 0, std::nullopt), lit("d"),
                                 rep(cls("abcd"), 0, std::nullopt), lit("y")})),
                      "xyabcdz", 14);
  // A length window on the whole word.
  check_against_eager(inter(code("x", alt({lit("a"), lit("bc")}), 1, 6, "y"),
                            rep(cls("xyabc"), 4, 9)),
                      "xyabc", 11);
  // The pattern could end before min copies are read: min must hold.
  check_against_eager(inter(code("x", alt({lit("a"), lit("bc")}), 3, 5, "y"),
                            rep(cls("xyabc"), 0, 6)),
                      "xyabc", 8);
  // Two pattern operands and a folded code; min 0.
  check_against_eager(
      inter(inter(code("pq", abcd, 0, 7, "y"), seq({rep(cls("pqabcdy"), 0, std::nullopt), lit("cdy")})),
            inter(code("pq", abcd, 0, 4, "y"), rep(cls("pqabcdy"), 0, 10))),
      "pqabcdy", 12);
  // A multi-state body and a pattern counting copies modulo 3.
  check_against_eager(
      inter(code("x", alt({lit("ab"), lit("aef")}), 1, 7, "zz"),
            seq({lit("x"),
                 rep(seq({alt({lit("ab"), lit("aef")}), alt({lit("ab"), lit("aef")}),
                          alt({lit("ab"), lit("aef")})}),
                     0, std::nullopt),
                 lit("zz")})),
      "xabefz", 16);
  // The universal pattern (code alone after folding).
  check_against_eager(inter(code("x", abcd, 1, 3, "y"), code("x", abcd, 0, 5, "y")), "xyabcd", 9);
}

// ---- Coordinate queries -------------------------------------------------------

// P A{1,3} S over the universal pattern.
BoundedCodeIntersectionOracle pas_oracle() {
  return *bounded_code_oracle(inter(code("P", lit("A"), 1, 3, "S"), code("P", lit("A"), 0, 9, "S")),
                              false);
}

TEST(BoundedCodeOracleQueriesTest, StepsThroughPrefixCopiesAndSuffix) {
  BoundedCodeIntersectionOracle o = pas_oracle();
  using Env = BoundedCodeEnvelope;
  const auto step = [&](BoundedCodeOracleCoordinate c, std::string_view s) {
    std::optional<BoundedCodeOracleCoordinate> cur = c;
    for (char ch : s) {
      if (!cur) return cur;
      cur = o.step(*cur, static_cast<uint8_t>(ch));
    }
    return cur;
  };
  const BoundedCodeOracleCoordinate start = BoundedCodeOracleCoordinate::start();
  EXPECT_EQ(step(start, "P")->envelope, Env::body(0, 0));
  EXPECT_EQ(step(start, "PA")->envelope, Env::body(1, 0));
  EXPECT_EQ(step(start, "PAS")->envelope, Env::done());
  EXPECT_EQ(step(start, "PS"), std::nullopt);     // min = 1
  EXPECT_EQ(step(start, "PAAAA"), std::nullopt);  // max = 3
  EXPECT_EQ(step(start, "PAAAS")->envelope, Env::done());
  EXPECT_EQ(step(start, "PASS"), std::nullopt);  // nothing after Done
  EXPECT_EQ(step(start, "A"), std::nullopt);
  const BoundedCodeOracleCoordinate done = *step(start, "PAS");
  EXPECT_FALSE(o.has_future(done));
  EXPECT_TRUE(bounded_code_coordinate_accepts(*o.pattern, done.envelope.tag(), 0));
  EXPECT_FALSE(bounded_code_coordinate_accepts(*o.pattern, Env::kBodyTag, 0));
  EXPECT_NE(fatal_text([&] { bounded_code_coordinate_accepts(*o.pattern, Env::kDoneTag, 5); }),
            "<no fatal error>");
  // A longer suffix passes through Suffix coordinates.
  BoundedCodeIntersectionOracle o2 = *bounded_code_oracle(
      inter(code("P", lit("A"), 0, 2, "STU"), code("P", lit("A"), 0, 4, "STU")), false);
  const BoundedCodeOracleCoordinate s1 = *o2.step(*o2.step(start, 'P'), 'S');
  EXPECT_EQ(s1.envelope, Env::suffix(1));
  EXPECT_TRUE(o2.has_future(s1));
  EXPECT_EQ(o2.step(s1, 'T')->envelope, Env::suffix(2));
  EXPECT_EQ(o2.step(s1, 'U'), std::nullopt);
}

TEST(BoundedCodeOracleQueriesTest, StepWithTablesMatchesStep) {
  BoundedCodeIntersectionOracle o = *bounded_code_oracle(
      inter(code("x", alt({lit("ab"), lit("aef")}), 1, 4, "zz"),
            seq({lit("x"), rep(cls("abef"), 0, 9), lit("zz")})),
      false);
  const ByteClassList classes = bounded_code_byte_classes(*o.pattern, *o.body, *o.prefix, *o.suffix);
  const std::array<uint8_t, 256> b2c = byte_to_class_table(classes);
  const std::optional<FiniteMaskClassTransitions> tables =
      FiniteMaskClassTransitions::build(*o.pattern, *o.body, classes);
  ASSERT_TRUE(tables.has_value());
  ASSERT_TRUE(tables->body.has_value());
  FiniteMaskClassTransitions no_body = *tables;
  no_body.body.reset();
  // Every coordinate reachable from the start, each stepped on every byte.
  std::vector<BoundedCodeOracleCoordinate> seen{BoundedCodeOracleCoordinate::start()};
  size_t checked = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const BoundedCodeOracleCoordinate c = seen[i];
    for (uint32_t b = 0; b < 256; ++b) {
      const uint8_t byte = static_cast<uint8_t>(b);
      const std::optional<BoundedCodeOracleCoordinate> want = o.step(c, byte);
      ASSERT_EQ(o.step_with_tables(c, byte, b2c[b], o.max, *tables), want);
      ASSERT_EQ(o.step_with_tables(c, byte, b2c[b], o.max, no_body), want);
      // A copy cap of 2: only the suffix exit is left from two copies on.
      const BoundedCodeEnvelope::Body* body = c.envelope.as<BoundedCodeEnvelope::Body>();
      const bool capped = body != nullptr && body->completed >= 2 && want &&
                          want->envelope.tag() == BoundedCodeEnvelope::kBodyTag;
      ASSERT_EQ(o.step_with_tables(c, byte, b2c[b], 2, *tables), capped ? std::nullopt : want);
      ++checked;
      if (want && std::find(seen.begin(), seen.end(), *want) == seen.end()) seen.push_back(*want);
    }
  }
  EXPECT_GT(seen.size(), 20u);
  EXPECT_GT(checked, 5000u);
}

TEST(BoundedCodeOracleQueriesTest, FutureStatusUnknownWithoutPowers) {
  BoundedCodeIntersectionOracle o = pas_oracle();
  const BoundedCodeOracleCoordinate c{0, BoundedCodeEnvelope::body(1, 0)};
  EXPECT_EQ(o.future_status(c, std::nullopt), 1);
  BoundedCodeIntersectionOracle short_powers = o;
  short_powers.exact_powers.resize(1);
  short_powers.prefix_sums.resize(1);
  EXPECT_EQ(short_powers.future_status(c, std::nullopt), 2);
  BoundedCodeIntersectionOracle unbounded = o;
  unbounded.max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(unbounded.future_status(c, std::nullopt), 2);
  // A table of the wrong length or domain answers unknown.
  std::vector<BitSet> table = *o.finish_table();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(o.future_status(c, std::span<const BitSet>(table)), 1);
  EXPECT_EQ(o.future_status(c, std::span<const BitSet>(table).first(3)), 2);
  table[2] = BitSet(5);
  EXPECT_EQ(o.future_status(c, std::span<const BitSet>(table)), 2);
}

TEST(BoundedCodeOracleQueriesTest, FinishTable) {
  BoundedCodeIntersectionOracle o = pas_oracle();
  o.max = 4097;
  EXPECT_EQ(o.finish_table(), std::nullopt);
  for (uint64_t min : {0u, 1u}) {
    // x (ab|cd){0,0} y, folded with {min,5}: only zero copies are allowed.
    const Expr body = alt({lit("ab"), lit("cd")});
    const Expr pattern = seq({lit("x"), rep(cls("abcd"), 0, 4), lit("y")});
    std::optional<BoundedCodeIntersectionOracle> zero = bounded_code_oracle(
        inter(inter(code("x", body, 0, 0, "y"), code("x", body, min, 5, "y")), pattern), false);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->exact_powers.size(), 1u);
    const std::optional<std::vector<BitSet>> t = zero->finish_table();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ((*t)[0], min == 0 ? zero->suffix_accepting : BitSet(zero->pattern_state_count()));
  }
  // Without a filled slot 0 there is no table.
  BoundedCodeIntersectionOracle empty_slot = pas_oracle();
  empty_slot.completion_relations[0].reset();
  EXPECT_EQ(empty_slot.finish_table(), std::nullopt);
}

TEST(BoundedCodeOracleQueriesTest, CompactFutureHeadroom) {
  BoundedCodeIntersectionOracle one = pas_oracle();
  EXPECT_EQ(one.compact_future_headroom(), 2u);
  // Copies of "a" counted modulo 3 by the pattern; the suffix reads only at
  // 0 mod 3. Backward distances: 0 mod 3 → 0, 2 mod 3 → 1, 1 mod 3 → 2.
  std::optional<BoundedCodeIntersectionOracle> o = bounded_code_oracle(
      inter(code("x", lit("a"), 0, 10, "y"),
            seq({lit("x"), rep(lit("aaa"), 0, std::nullopt), lit("y")})),
      true);
  ASSERT_TRUE(o.has_value());
  const uint64_t w = o->pattern_state_count();
  const std::optional<uint64_t> h = o->compact_future_headroom();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, std::min<uint64_t>(w + 1, 4));
  EXPECT_EQ(o->compact_finite_mask_future_headroom, h);
}

TEST(BoundedCodeOracleQueriesTest, FixedPointRadiusProbe) {
  BoundedCodeIntersectionOracle o = *bounded_code_oracle(
      inter(code("x", alt({lit("ab"), lit("cd")}), 0, 10, "y"),
            code("x", alt({lit("ab"), lit("cd")}), 0, 12, "y")),
      false);
  using Env = BoundedCodeEnvelope;
  const BoundedCodeOracleCoordinate at3{0, Env::body(3, 0)};
  EXPECT_EQ(o.fixed_point_radius_probe(at3, true, true, 100), std::pair(true, 7u));
  EXPECT_EQ(o.fixed_point_radius_probe(at3, true, true, 5), std::pair(true, 5u));
  EXPECT_EQ(o.fixed_point_radius_probe(at3, true, false, 100), std::pair(false, 0u));
  EXPECT_EQ(o.fixed_point_radius_probe({0, Env::body(3, 1)}, true, true, 100), std::pair(false, 0u));
  EXPECT_EQ(o.fixed_point_radius_probe({0, Env::body(11, 0)}, false, false, 100),
            std::pair(true, 0u));
  // A pattern that moves with every copy has no fixed point.
  BoundedCodeIntersectionOracle moving = *bounded_code_oracle(
      inter(code("x", lit("a"), 0, 10, "y"), seq({lit("x"), rep(lit("aa"), 0, std::nullopt), lit("y")})),
      false);
  const uint32_t after_x = *moving.pattern->transition(0, 'x');
  EXPECT_EQ(moving.fixed_point_radius_probe({after_x, Env::body(0, 0)}, true, true, 100),
            std::pair(false, 0u));
}

// A mask automaton over identity byte classes that follows (ab|cd)*: state
// 0 start, 1 after a, 2 after c, 3 after a whole copy (boundary), 4 outside
// (not admitted).
struct Mask {
  std::vector<uint8_t> byte_to_class = std::vector<uint8_t>(256);
  uint64_t k = 256;
  std::vector<uint32_t> table;
  std::vector<uint8_t> boundary{0, 0, 0, 1, 0};
  std::vector<uint8_t> admitted{1, 1, 1, 1, 0};

  Mask() {
    for (uint32_t b = 0; b < 256; ++b) byte_to_class[b] = static_cast<uint8_t>(b);
    table.assign(5 * 256, 4);
    for (uint32_t s : {0u, 3u}) {
      table[s * 256 + 'a'] = 1;
      table[s * 256 + 'c'] = 2;
    }
    table[1 * 256 + 'b'] = 3;
    table[2 * 256 + 'd'] = 3;
  }
};

TEST(BoundedCodeOracleQueriesTest, BodyExact) {
  BoundedCodeIntersectionOracle o = *bounded_code_oracle(
      inter(code("x", alt({lit("ab"), lit("cd")}), 0, 10, "y"),
            seq({lit("x"), rep(cls("abcd"), 0, 8), lit("y")})),
      false);
  Mask m;
  const auto exact = [&](const Mask& mm, uint32_t start) {
    return o.body_exact(start, mm.k, mm.byte_to_class, mm.table, mm.boundary, mm.admitted);
  };
  EXPECT_TRUE(exact(m, 0));
  EXPECT_TRUE(exact(m, 3));
  EXPECT_FALSE(exact(m, 5));  // start outside the flags
  Mask no_boundary = m;
  no_boundary.boundary[3] = 0;  // a copy ends where the mask cannot stop
  EXPECT_FALSE(exact(no_boundary, 0));
  Mask early_boundary = m;
  early_boundary.boundary[1] = 1;  // the mask stops inside a copy
  EXPECT_FALSE(exact(early_boundary, 0));
  Mask extra_byte = m;
  extra_byte.table['e'] = 1;  // 'e' stays in the mask but not in the body
  EXPECT_FALSE(exact(extra_byte, 0));
  Mask bad_class = m;
  bad_class.byte_to_class[200] = 255;
  bad_class.k = 255;  // class 255 of byte 200 is out of range
  bad_class.table.resize(5 * 255);
  EXPECT_FALSE(exact(bad_class, 0));
  Mask bad_len = m;
  bad_len.admitted.pop_back();
  EXPECT_FALSE(exact(bad_len, 0));
  Mask short_table = m;
  short_table.table.pop_back();
  EXPECT_FALSE(exact(short_table, 0));
}

TEST(BoundedCodeOracleQueriesTest, SliceRadiusProbe) {
  using Env = BoundedCodeEnvelope;
  Mask m;
  // The pattern allows at most 4 copies; the code up to 10.
  BoundedCodeIntersectionOracle o = *bounded_code_oracle(
      inter(code("x", alt({lit("ab"), lit("cd")}), 0, 10, "y"),
            code("x", alt({lit("ab"), lit("cd")}), 0, 4, "y")),
      false);
  // The fold leaves max = 4 and a universal pattern: every copy stays in
  // lock-step up to the bound.
  EXPECT_EQ(o.max, 4u);
  const BoundedCodeOracleCoordinate at0{0, Env::body(0, 0)};
  SlicePatternTargetsCache cache;
  const auto probe = [&](BoundedCodeIntersectionOracle& oo, const BoundedCodeOracleCoordinate& c,
                         bool enabled, uint32_t cap,
                         std::optional<std::span<const BitSet>> table = std::nullopt) {
    return oo.slice_radius_probe(c, enabled, 77, cache, table, 0, m.k, m.byte_to_class, m.table,
                                 m.boundary, m.admitted, cap);
  };
  EXPECT_EQ(probe(o, at0, true, 100), std::pair(true, 4u));
  EXPECT_EQ(probe(o, at0, true, 0), std::pair(true, 0u));
  EXPECT_EQ(probe(o, {0, Env::body(1, 1)}, true, 100), std::pair(false, 0u));
  EXPECT_EQ(probe(o, at0, false, 100), std::pair(false, 0u));
  EXPECT_EQ(probe(o, {0, Env::body(9, 0)}, true, 100), std::pair(true, 0u));  // past max
  EXPECT_FALSE(cache.empty());

  // Now the limit comes from the pattern (a real pattern state machine).
  cache.clear();
  BoundedCodeIntersectionOracle p = *bounded_code_oracle(
      inter(code("x", alt({lit("ab"), lit("cd")}), 0, 10, "y"),
            seq({lit("x"), rep(alt({lit("ab"), lit("cd")}), 0, 4), lit("y")})),
      false);
  const uint32_t after_x = *p.pattern->transition(0, 'x');
  const BoundedCodeOracleCoordinate px{after_x, Env::body(0, 0)};
  EXPECT_EQ(probe(p, px, true, 100), std::pair(true, 4u));
  EXPECT_EQ(probe(p, px, true, 3), std::pair(true, 3u));
  // With the finish table the answer is the same.
  const std::vector<BitSet> table = *p.finish_table();
  EXPECT_EQ(probe(p, px, true, 100, std::span<const BitSet>(table)), std::pair(true, 4u));
  // After two copies two more remain.
  const BoundedCodeOracleCoordinate two = *p.step(*p.step(*p.step(*p.step(px, 'a'), 'b'), 'c'), 'd');
  EXPECT_EQ(two.envelope, Env::body(2, 0));
  EXPECT_EQ(probe(p, two, true, 100), std::pair(true, 2u));
}

TEST(LanguageIsFiniteTest, Cases) {
  using testing::make_dfa;
  struct Case {
    std::string name;
    LexerDfa dfa;
    bool finite;
  };
  std::vector<Case> cases;
  cases.push_back({"no states", LexerDfa(), true});
  LexerDfa chain = make_dfa(3, 1, {{0, 'a', 1}, {1, 'b', 2}}, {{2, 0}});
  chain.recompute_future_groups();
  cases.push_back({"chain", std::move(chain), true});
  LexerDfa loop = make_dfa(2, 1, {{0, 'a', 1}, {1, 'a', 1}}, {{1, 0}});
  loop.recompute_future_groups();
  cases.push_back({"accepting loop", std::move(loop), false});
  // A loop among states that can never accept does not count.
  LexerDfa dead_loop = make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'c', 3}, {3, 'c', 2}}, {{1, 0}});
  dead_loop.recompute_future_groups();
  cases.push_back({"dead loop", std::move(dead_loop), true});
  // Start with empty sets: finite even with a loop on it.
  cases.push_back({"dead start", make_dfa(1, 1, {{0, 'a', 0}}), true});
  LexerDfa diamond = make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 3}, {2, 'c', 3}}, {{3, 0}});
  diamond.recompute_future_groups();
  cases.push_back({"diamond", std::move(diamond), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(language_is_finite(c.dfa), c.finite);
  }
}

}  // namespace
}  // namespace quorvel::lexer
