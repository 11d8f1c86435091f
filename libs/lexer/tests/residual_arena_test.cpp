// Residual arena: normal forms, derivatives against the reference matcher,
// hash-consing, first bytes and the budgeted liveness test.
#include "quorvel/lexer/residual_arena.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::lit;
using test_support::ref_matches;
using test_support::rep;

using Str = std::vector<uint8_t>;

// Every string over {a, b, c} of length 0..max_len, shortest first.
std::vector<Str> all_strings(size_t max_len) {
  std::vector<Str> out{{}};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (uint8_t b : {'a', 'b', 'c'}) {
      Str next = out[i];
      next.push_back(b);
      out.push_back(std::move(next));
    }
  }
  return out;
}

// A one-group DFA over the given rows; `accepting` lists the accepting states.
std::shared_ptr<const LexerDfa> make_dfa(
    uint32_t n, const std::vector<std::tuple<uint32_t, uint8_t, uint32_t>>& moves,
    const std::vector<uint32_t>& accepting,
    const std::vector<std::pair<uint32_t, uint32_t>>& epsilons = {}) {
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  for (auto [s, b, t] : moves) dfa.set_transition(s, b, t);
  for (auto [s, t] : epsilons) dfa.add_epsilon(s, t);
  for (uint32_t s : accepting) dfa.set_state_groups(s, BitSet::from_indices(1, {0}), BitSet(1));
  return std::make_shared<const LexerDfa>(std::move(dfa));
}

std::pair<ResidualArena, uint32_t> build(const Expr& e) {
  auto built = ResidualArena::from_expr(e);
  if (!built) ADD_FAILURE() << "from_expr failed for " << e.debug_string();
  return std::move(*built);
}

uint32_t step_all(ResidualArena& arena, uint32_t node, const Str& s) {
  for (uint8_t b : s) {
    const auto d = arena.derivative(node, b);
    EXPECT_TRUE(d.has_value());
    node = *d;
  }
  return node;
}

// ---- Normal forms -----------------------------------------------------------

TEST(ResidualArenaTest, FreshArenaHoldsTheThreeConstants) {
  ResidualArena arena;
  EXPECT_EQ(arena.num_nodes(), 3u);
  EXPECT_EQ(arena.node(arena.empty()).kind(), ResidualKind::kEmpty);
  EXPECT_EQ(arena.node(arena.epsilon()).kind(), ResidualKind::kEpsilon);
  EXPECT_EQ(arena.node(arena.sigma_star()).kind(), ResidualKind::kSigmaStar);
  EXPECT_FALSE(arena.nullable(arena.empty()));
  EXPECT_TRUE(arena.nullable(arena.epsilon()));
  EXPECT_TRUE(arena.nullable(arena.sigma_star()));
  EXPECT_THROW((void)arena.node(3), base::FatalError);
  EXPECT_THROW((void)arena.derivative(7, 'a'), base::FatalError);
}

TEST(ResidualArenaTest, ConstructorNormalForms) {
  ResidualArena arena;
  const uint32_t E = arena.empty(), eps = arena.epsilon(), all = arena.sigma_star();
  const uint32_t a = *arena.literal(std::make_shared<const Str>(Str{'a'}), 0);
  const uint32_t b = *arena.literal(std::make_shared<const Str>(Str{'b'}), 0);
  const uint32_t c = *arena.literal(std::make_shared<const Str>(Str{'c'}), 0);
  const uint32_t bc = *arena.seq(std::vector<uint32_t>{b, c});
  const uint32_t opt_a = *arena.choice(std::vector<uint32_t>{a, eps});  // nullable
  const uint32_t full = *arena.intern(ResidualNode{ResidualNode::Class{U8Set::full()}}, false);
  using V = std::vector<uint32_t>;
  struct Case {
    std::string name;
    uint32_t got;
    std::string want;
  } cases[] = {
      // Sequences.
      {"seq of nothing", *arena.seq(V{}), "Epsilon"},
      {"seq of one", *arena.seq(V{a}), arena.debug_string(a)},
      {"seq with empty", *arena.seq(V{a, E, b}), "Empty"},
      {"seq flattens and drops epsilon", *arena.seq(V{a, eps, bc}),
       "Seq[Literal(\"a\"@0), Literal(\"b\"@0), Literal(\"c\"@0)]"},
      // Unions.
      {"choice of nothing", *arena.choice(V{}), "Empty"},
      {"choice with sigma star", *arena.choice(V{a, all}), "SigmaStar"},
      {"choice drops empty", *arena.choice(V{E, b}), arena.debug_string(b)},
      {"choice sorts and dedups", *arena.choice(V{c, a, c}),
       "Choice[Literal(\"a\"@0), Literal(\"c\"@0)]"},
      // Intersections.
      {"intersect empty", *arena.intersect(a, E), "Empty"},
      {"intersect sigma left", *arena.intersect(all, b), arena.debug_string(b)},
      {"intersect sigma right", *arena.intersect(b, all), arena.debug_string(b)},
      {"intersect self", *arena.intersect(b, b), arena.debug_string(b)},
      {"intersect eps nullable", *arena.intersect(eps, opt_a), "Epsilon"},
      {"intersect eps non-nullable", *arena.intersect(a, eps), "Empty"},
      {"intersect orders ids", *arena.intersect(b, a),
       "Intersect(Literal(\"a\"@0), Literal(\"b\"@0))"},
      // Exclusions.
      {"exclude self", *arena.exclude(a, a), "Empty"},
      {"exclude from empty", *arena.exclude(E, a), "Empty"},
      {"exclude sigma", *arena.exclude(a, all), "Empty"},
      {"exclude empty", *arena.exclude(a, E), arena.debug_string(a)},
      {"eps minus nullable", *arena.exclude(eps, opt_a), "Empty"},
      {"eps minus non-nullable", *arena.exclude(eps, a), "Epsilon"},
      {"non-nullable minus eps", *arena.exclude(a, eps), arena.debug_string(a)},
      // Repeats.
      {"repeat max zero", *arena.repeat(a, 0, 0), "Epsilon"},
      {"repeat max below min", *arena.repeat(a, 3, 2), "Empty"},
      {"repeat empty min 1", *arena.repeat(E, 1, std::nullopt), "Empty"},
      {"repeat empty min 0", *arena.repeat(E, 0, 5), "Epsilon"},
      {"repeat epsilon", *arena.repeat(eps, 2, 7), "Epsilon"},
      {"repeat sigma", *arena.repeat(all, 1, 3), "SigmaStar"},
      {"star of all bytes", *arena.repeat(full, 0, std::nullopt), "SigmaStar"},
      {"bounded all bytes stays", *arena.repeat(full, 0, 5),
       "Repeat(Class(U8Set(256 bytes)), 0, Some(5))"},
      {"repeat once", *arena.repeat(a, 1, 1), arena.debug_string(a)},
      {"nullable body strips epsilon", *arena.repeat(opt_a, 2, 4),
       "Repeat(Exclude(Choice[Epsilon, Literal(\"a\"@0)], Epsilon), 0, Some(4))"},
      // Literals.
      {"literal past end", *arena.literal(std::make_shared<const Str>(Str{'a'}), 1), "Epsilon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arena.debug_string(c.got), c.want);
  }
  // A nullable body with min 2 still gives a nullable repeat.
  EXPECT_TRUE(arena.nullable(*arena.repeat(opt_a, 2, 4)));
  EXPECT_FALSE(arena.nullable(*arena.repeat(a, 2, 4)));
  EXPECT_TRUE(arena.nullable(*arena.repeat(a, 0, 4)));
}

TEST(ResidualArenaTest, DfaStatesAreClosedSortedAndChecked) {
  // 0 -a-> 1, 1 -eps-> 2 (accepting), 3 -eps-> 0.
  auto dfa = make_dfa(4, {{0, 'a', 1}}, {2}, {{1, 2}, {3, 0}});
  ResidualArena arena;
  const std::vector<uint32_t> three_one_one{3, 1, 1};
  const uint32_t n = *arena.dfa_states(dfa, three_one_one);
  const auto* node = arena.node(n).as<ResidualNode::Dfa>();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->states, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(arena.nullable(n));
  const std::vector<uint32_t> out_of_range{0, 4};
  EXPECT_EQ(*arena.dfa_states(dfa, out_of_range), arena.empty());
  EXPECT_EQ(*arena.dfa_states(dfa, std::vector<uint32_t>{}), arena.empty());
  // Same automaton, same closed set: one node.
  const std::vector<uint32_t> closed{0, 1, 2, 3};
  EXPECT_EQ(*arena.dfa_states(dfa, closed), n);
  // Derivative: 0 -a-> 1, closed to {1, 2}.
  const uint32_t d = *arena.derivative(n, 'a');
  EXPECT_EQ(arena.debug_string(d), "Dfa(1, 2)");
  EXPECT_EQ(*arena.derivative(n, 'b'), arena.empty());
}

TEST(ResidualArenaTest, FromExprConversions) {
  // Two equal byte strings are one node; an empty class is Empty.
  {
    auto [arena, root] = build(test_support::choice({lit("ab"), lit("ab")}));
    EXPECT_EQ(arena.debug_string(root), "Literal(\"ab\"@0)");
  }
  {
    auto [arena, root] = build(Expr::byte_class(U8Set{}));
    EXPECT_EQ(root, arena.empty());
  }
  {
    auto [arena, root] = build(Expr::bytes(""));
    EXPECT_EQ(root, arena.epsilon());
  }
  {
    auto [arena, root] = build(Expr::share(rep(cls("ab"), 0, std::nullopt)));
    EXPECT_EQ(arena.debug_string(root), "Repeat(Class(U8Set([97, 98])), 0, None)");
  }
  // Equal but separately built automata stay different nodes; the same
  // shared automaton is one node.
  {
    auto d1 = make_dfa(2, {{0, 'a', 1}}, {1});
    auto d2 = make_dfa(2, {{0, 'a', 1}}, {1});
    auto [arena, root] =
        build(test_support::seq({Expr::dfa(d1), Expr::dfa(d2), Expr::dfa(d1)}));
    const auto* s = arena.node(root).as<ResidualNode::Seq>();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->items.size(), 3u);
    EXPECT_NE(s->items[0], s->items[1]);
    EXPECT_EQ(s->items[0], s->items[2]);
  }
  // A DFA without states cannot be converted, wherever it sits.
  {
    Expr stateless(Expr::Node(Expr::Dfa{std::make_shared<const LexerDfa>()}));
    EXPECT_FALSE(ResidualArena::from_expr(stateless).has_value());
    EXPECT_FALSE(ResidualArena::from_expr(test_support::seq({lit("a"), stateless})).has_value());
  }
}

// ---- Derivatives -------------------------------------------------------------

TEST(ResidualArenaTest, DerivativeCases) {
  auto [arena, root] = build(lit("ab"));
  const uint32_t after_a = *arena.derivative(root, 'a');
  EXPECT_EQ(arena.debug_string(after_a), "Literal(\"ab\"@1)");
  EXPECT_EQ(*arena.derivative(after_a, 'b'), arena.epsilon());
  EXPECT_EQ(*arena.derivative(after_a, 'a'), arena.empty());
  EXPECT_EQ(*arena.derivative(root, 'b'), arena.empty());

  // Seq(a?, b): the derivative by 'b' passes the nullable first part.
  auto [arena2, root2] = build(test_support::seq({rep(lit("a"), 0, 1), lit("b")}));
  EXPECT_EQ(*arena2.derivative(root2, 'b'), arena2.epsilon());
  // Seq(a, b): it does not.
  auto [arena3, root3] = build(test_support::seq({lit("a"), lit("b")}));
  EXPECT_EQ(*arena3.derivative(root3, 'b'), arena3.empty());
}

TEST(ResidualArenaTest, HashConsingClosesCycles) {
  // (ab)*: after "ab" the residual is the start again, so a runtime that
  // reads "abab..." has two states only.
  auto [arena, root] = build(rep(lit("ab"), 0, std::nullopt));
  const uint32_t mid = step_all(arena, root, {'a'});
  EXPECT_NE(mid, root);
  EXPECT_EQ(step_all(arena, root, {'a', 'b'}), root);
  EXPECT_EQ(step_all(arena, root, {'a', 'b', 'a'}), mid);
  const uint64_t nodes = arena.num_nodes();
  (void)step_all(arena, root, {'a', 'b', 'a', 'b', 'a', 'b'});
  EXPECT_EQ(arena.num_nodes(), nodes);
  // (a|b)*b and (a|b)*b seen after different prefixes.
  auto [arena2, root2] =
      build(test_support::seq({rep(cls("ab"), 0, std::nullopt), lit("b")}));
  EXPECT_EQ(step_all(arena2, root2, {'a', 'b'}), step_all(arena2, root2, {'b', 'b', 'a', 'b'}));
  EXPECT_EQ(step_all(arena2, root2, {'a'}), root2);
}

// Random expressions that also nest intersections and exclusions, which
// the shared generator does not make.
Expr random_group_expr(std::mt19937_64& rng, int depth) {
  if (depth <= 0) return test_support::random_expr(rng, 1);
  switch (rng() % 5) {
    case 0:
      return Expr::intersect(random_group_expr(rng, depth - 1), random_group_expr(rng, depth - 1));
    case 1:
      return Expr::exclude(random_group_expr(rng, depth - 1), random_group_expr(rng, depth - 1));
    case 2:
      return test_support::seq({random_group_expr(rng, depth - 1), random_group_expr(rng, depth - 1)});
    case 3:
      return rep(random_group_expr(rng, depth - 1), rng() % 3, std::optional<uint64_t>(rng() % 4));
    default:
      return test_support::random_expr(rng, depth);
  }
}

// For random expressions and all short strings: the string is in the
// language exactly when its iterated derivative is nullable; the budgeted
// derivative gives the same ids; a second arena gives the same numbering.
TEST(ResidualArenaTest, DerivativesAgreeWithReferenceMatcher) {
  std::mt19937_64 rng(0x5eed1121);
  const std::vector<Str> strings = all_strings(5);
  for (int round = 0; round < 400; ++round) {
    const Expr e = round % 2 == 0 ? test_support::random_expr(rng, 3) : random_group_expr(rng, 3);
    SCOPED_TRACE(e.debug_string());
    auto built = ResidualArena::from_expr(e);
    ASSERT_TRUE(built.has_value());
    auto& [arena, root] = *built;
    auto twin = ResidualArena::from_expr(e);
    ASSERT_TRUE(twin.has_value());
    ResidualLivenessBudget budget{~uint64_t{0} - 1, ~uint64_t{0} - 1, 0, 0};
    ResidualDerivativeCache cache;
    for (const Str& s : strings) {
      uint32_t node = root;
      uint32_t twin_node = twin->second;
      for (uint8_t b : s) {
        const auto budgeted = arena.derivative_budgeted(node, b, budget, cache);
        ASSERT_TRUE(budgeted.has_value());
        const auto d = arena.derivative(node, b);
        ASSERT_TRUE(d.has_value());
        ASSERT_EQ(*budgeted, *d);
        node = *d;
        twin_node = *twin->first.derivative(twin_node, b);
      }
      ASSERT_EQ(arena.nullable(node), ref_matches(e, s))
          << "string '" << std::string(s.begin(), s.end()) << "'";
      ASSERT_EQ(node, twin_node);
      // Bytes outside the alphabet lead nowhere.
      ASSERT_EQ(*arena.derivative(node, 'z'), arena.empty());
    }
  }
}

// ---- First bytes and liveness ------------------------------------------------

TEST(ResidualArenaTest, FirstBytes) {
  ResidualArena arena;
  const auto l = [&](std::string_view s) {
    return *arena.literal(std::make_shared<const Str>(s.begin(), s.end()), 0);
  };
  const uint32_t a = l("ab"), b = l("b"), c = l("c");
  const uint32_t opt_b = *arena.repeat(b, 0, std::nullopt);
  using V = std::vector<uint32_t>;
  struct Case {
    std::string name;
    uint32_t node;
    std::string want;
  } cases[] = {
      {"empty", arena.empty(), "U8Set([])"},
      {"epsilon", arena.epsilon(), "U8Set([])"},
      {"sigma", arena.sigma_star(), "U8Set(256 bytes)"},
      {"literal", a, "U8Set([97])"},
      {"seq stops at required", *arena.seq(V{a, c}), "U8Set([97])"},
      {"seq passes nullable", *arena.seq(V{opt_b, c}), "U8Set([98, 99])"},
      {"choice", *arena.choice(V{a, c}), "U8Set([97, 99])"},
      {"intersect", *arena.intersect(*arena.choice(V{a, b}), *arena.choice(V{b, c})),
       "U8Set([98])"},
      {"exclude keeps left", *arena.exclude(*arena.choice(V{a, b}), b), "U8Set([97, 98])"},
      {"repeat", opt_b, "U8Set([98])"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const auto f = arena.first_bytes(cs.node);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->debug_string(), cs.want);
  }
  // A DFA node: every transition byte of its states.
  auto dfa = make_dfa(3, {{0, 'x', 1}, {1, 'y', 2}, {2, 'z', 2}}, {2});
  const uint32_t d = *arena.dfa_states(dfa, std::vector<uint32_t>{0, 2});
  EXPECT_EQ(arena.first_bytes(d)->debug_string(), "U8Set([120, 122])");
  // A literal offset past the end breaks the invariant: no set, no cache.
  const uint32_t broken = *arena.intern(
      ResidualNode{ResidualNode::Literal{std::make_shared<const Str>(Str{'q'}), 4}}, false);
  EXPECT_FALSE(arena.first_bytes(broken).has_value());
}

TEST(ResidualArenaTest, NonemptyCases) {
  ResidualArena arena;
  const auto l = [&](std::string_view s) {
    return *arena.literal(std::make_shared<const Str>(s.begin(), s.end()), 0);
  };
  using V = std::vector<uint32_t>;
  const uint32_t dead_intersect = *arena.intersect(l("ab"), l("ac"));
  // An accepting DFA state without moves: nullable, no non-empty string.
  const uint32_t dead_dfa = *arena.dfa_states(make_dfa(1, {}, {0}), V{0});
  const uint32_t live_dfa = *arena.dfa_states(make_dfa(2, {{0, 'a', 1}}, {1}), V{0});
  struct Case {
    std::string name;
    uint32_t node;
    uint8_t estimate;
    bool live;
  } cases[] = {
      {"epsilon", arena.epsilon(), kResidualDead, false},
      {"empty", arena.empty(), kResidualDead, false},
      {"sigma", arena.sigma_star(), kResidualLive, true},
      {"literal", l("x"), kResidualLive, true},
      {"class", *arena.intern(ResidualNode{ResidualNode::Class{U8Set::from_bytes("k")}}, false),
       kResidualLive, true},
      {"intersect of ab and ac", dead_intersect, kResidualUnknown, false},
      {"accepting dfa state without moves", dead_dfa, kResidualUnknown, false},
      {"live dfa", live_dfa, kResidualUnknown, true},
      {"dead intersect then literal", *arena.seq(V{dead_intersect, l("z")}), kResidualUnknown,
       false},
      {"nullable dead then literal", *arena.seq(V{dead_dfa, l("z")}), kResidualUnknown, true},
      {"repeat of live body", *arena.repeat(l("q"), 2, 3), kResidualLive, true},
      {"repeat of intersect body", *arena.repeat(*arena.intersect(l("ab"), *arena.choice(V{l("ab"), l("c")})), 0, std::nullopt),
       kResidualUnknown, true},
      {"choice of dead parts", *arena.choice(V{dead_intersect, dead_dfa}), kResidualUnknown,
       false},
      {"choice with a literal", *arena.choice(V{dead_intersect, l("z")}), kResidualLive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arena.nonempty_estimate(c.node), c.estimate);
    EXPECT_EQ(arena.nonempty_cached(c.node),
              c.estimate == kResidualUnknown ? kResidualLive : c.estimate);
    auto budget = ResidualLivenessBudget::runtime_default();
    const auto r = arena.nonempty(c.node, budget);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.live);
    // The definite answer is now cached and read back without a budget.
    EXPECT_EQ(arena.nonempty_cache(c.node), c.live ? kResidualLive : kResidualDead);
    EXPECT_EQ(arena.nonempty_cached(c.node), c.live ? kResidualLive : kResidualDead);
    ResidualLivenessBudget none{0, 0, 0, 0};
    EXPECT_EQ(arena.nonempty(c.node, none), c.live);
  }
}

// The exact test against brute force: a live answer must come with a
// witness that the reference matcher accepts, a dead answer must have no
// witness among all short strings.
TEST(ResidualArenaTest, NonemptyAgreesWithBruteForce) {
  std::mt19937_64 rng(0x11ae0123);
  const std::vector<Str> suffixes = all_strings(5);
  const std::vector<Str> prefixes = all_strings(1);
  int dead_seen = 0;
  int live_seen = 0;
  for (int round = 0; round < 200; ++round) {
    // Intersections and exclusions are where the search runs.
    Expr e = test_support::random_expr(rng, 2);
    const Expr f = test_support::random_expr(rng, 2);
    e = rng() % 2 ? Expr::intersect(std::move(e), f) : Expr::exclude(std::move(e), f);
    SCOPED_TRACE(e.debug_string());
    auto built = ResidualArena::from_expr(e);
    ASSERT_TRUE(built.has_value());
    auto& [arena, root] = *built;
    for (const Str& w : prefixes) {
      const uint32_t node = step_all(arena, root, w);
      auto budget = ResidualLivenessBudget::runtime_default();
      const auto r = arena.nonempty(node, budget);
      ASSERT_TRUE(r.has_value()) << r.error();
      if (*r) {
        ++live_seen;
        // Breadth-first over plain derivatives for a nullable residual.
        std::map<uint32_t, Str> path{{node, {}}};
        std::deque<uint32_t> queue{node};
        std::optional<Str> witness;
        while (!queue.empty() && !witness) {
          const uint32_t v = queue.front();
          queue.pop_front();
          for (uint8_t b : {'a', 'b', 'c'}) {
            const uint32_t d = *arena.derivative(v, b);
            Str p = path[v];
            p.push_back(b);
            if (arena.nullable(d)) {
              witness = p;
              break;
            }
            if (path.emplace(d, p).second) queue.push_back(d);
          }
        }
        ASSERT_TRUE(witness.has_value());
        Str full = w;
        full.insert(full.end(), witness->begin(), witness->end());
        EXPECT_TRUE(ref_matches(e, full)) << std::string(full.begin(), full.end());
      } else {
        ++dead_seen;
        for (const Str& s : suffixes) {
          if (s.empty()) continue;
          Str full = w;
          full.insert(full.end(), s.begin(), s.end());
          ASSERT_FALSE(ref_matches(e, full)) << std::string(full.begin(), full.end());
        }
      }
    }
  }
  // Both outcomes occur, so neither branch above is vacuous.
  EXPECT_GT(dead_seen, 50);
  EXPECT_GT(live_seen, 50);
}

// ---- Budgets and failures ----------------------------------------------------

TEST(ResidualArenaTest, BudgetErrorTexts) {
  ResidualArena arena;
  // 0 -a-> 1 -b-> 2 (accepting): reaching acceptance needs a second residual.
  auto dfa = make_dfa(3, {{0, 'a', 1}, {1, 'b', 2}}, {2});
  const uint32_t n = *arena.dfa_states(dfa, std::vector<uint32_t>{0});
  struct Case {
    std::string name;
    ResidualLivenessBudget budget;
    std::string text;
  } cases[] = {
      {"second residual over state budget 1", {1, 100, 0, 0},
       "dynamic residual liveness exceeded state budget (1)"},
      {"first counted state over budget 0", {0, 100, 0, 0},
       "dynamic residual liveness exceeded state budget (0)"},
      {"first derivative over transition budget 0", {100, 0, 0, 0},
       "dynamic residual liveness exceeded transition budget (0)"},
      {"state counter saturated", {100, 100, std::numeric_limits<uint64_t>::max(), 0},
       "dynamic residual liveness state count overflow"},
      {"transition counter saturated", {100, 100, 0, std::numeric_limits<uint64_t>::max()},
       "dynamic residual liveness transition count overflow"},
      {"runtime budget used up", {0x40000, 0x400000, 0x40000, 0},
       "dynamic residual liveness exceeded state budget (262144)"},
      {"runtime transition budget used up", {0x40000, 0x400000, 0, 0x400000},
       "dynamic residual liveness exceeded transition budget (4194304)"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = arena.nonempty(n, c.budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    // Nothing is cached for the failed node; asking again repeats the test.
    EXPECT_EQ(arena.nonempty_cache(n), kResidualUnknown);
  }
  auto enough = ResidualLivenessBudget{2, 2, 0, 0};
  EXPECT_EQ(arena.nonempty(n, enough), true);
  EXPECT_EQ(enough.states_used, 2u);
  EXPECT_EQ(enough.transitions_used, 2u);
}

TEST(ResidualArenaTest, DerivativeCacheHitsCostNothing) {
  auto [arena, root] = build(test_support::seq({lit("ab"), rep(cls("c"), 0, std::nullopt)}));
  ResidualLivenessBudget budget{10, 10, 0, 0};
  ResidualDerivativeCache cache;
  ASSERT_TRUE(arena.derivative_budgeted(root, 'a', budget, cache).has_value());
  const uint64_t used = budget.transitions_used;
  EXPECT_GE(used, 1u);
  ASSERT_TRUE(arena.derivative_budgeted(root, 'a', budget, cache).has_value());
  EXPECT_EQ(budget.transitions_used, used);
  ResidualDerivativeCache fresh;
  ASSERT_TRUE(arena.derivative_budgeted(root, 'a', budget, fresh).has_value());
  EXPECT_EQ(budget.transitions_used, 2 * used);
}

// A search with exponentially many residuals stops at its budget instead of
// running on: a at the 13th position from the end and b there too is empty,
// but proving it by derivatives needs 2^13 residuals.
TEST(ResidualArenaTest, LargeSearchStopsAtItsBudget) {
  const Expr ab = cls("ab");
  const Expr any = rep(ab, 0, std::nullopt);
  const Expr left = test_support::seq({any, lit("a"), rep(ab, 12, 12)});
  const Expr right = test_support::seq({any, lit("b"), rep(ab, 12, 12)});
  auto [arena, root] = build(Expr::intersect(left, right));
  ResidualLivenessBudget budget{1000, 1u << 30, 0, 0};
  const auto r = arena.nonempty(root, budget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dynamic residual liveness exceeded state budget (1000)");
  EXPECT_EQ(budget.states_used, 1001u);
  // With enough room the same test finishes and finds the language dead.
  ResidualLivenessBudget big = ResidualLivenessBudget::runtime_default();
  EXPECT_EQ(arena.nonempty(root, big), false);
}

TEST(ResidualArenaTest, IdOverflowIsReportedAndNothingIsStored) {
  auto [arena, root] = build(test_support::seq({lit("ab"), lit("c")}));
  arena.testing_only_set_node_limit(arena.num_nodes());
  // Every further node would need an id past the limit.
  EXPECT_FALSE(arena.derivative(root, 'a').has_value());
  EXPECT_FALSE(arena.repeat(root, 2, 3).has_value());
  ResidualLivenessBudget budget{10, 10, 0, 0};
  ResidualDerivativeCache cache;
  const auto b = arena.derivative_budgeted(root, 'a', budget, cache);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "dynamic residual state-id overflow");
  // Existing nodes are still found; a dead byte needs no new node.
  EXPECT_EQ(arena.derivative(root, 'x'), arena.empty());
  // The failed derivative was not stored: with room it is computed.
  arena.testing_only_set_node_limit(uint64_t{1} << 32);
  const auto d = arena.derivative(root, 'a');
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(arena.debug_string(*d), "Seq[Literal(\"ab\"@1), Literal(\"c\"@0)]");
  // An overflow inside an exact test surfaces as the same text.
  auto [arena2, root2] = build(Expr::intersect(lit("ab"), rep(cls("ab"), 0, std::nullopt)));
  arena2.testing_only_set_node_limit(arena2.num_nodes());
  auto budget2 = ResidualLivenessBudget::runtime_default();
  const auto r = arena2.nonempty(root2, budget2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dynamic residual state-id overflow");
}

TEST(ResidualArenaTest, BrokenFirstSetIsReportedByTheSearch) {
  ResidualArena arena;
  const uint32_t broken = *arena.intern(
      ResidualNode{ResidualNode::Literal{std::make_shared<const Str>(Str{'q'}), 4}}, false);
  const uint32_t other = *arena.repeat(
      *arena.intern(ResidualNode{ResidualNode::Class{U8Set::from_bytes("q")}}, false), 0,
      std::nullopt);
  const uint32_t n = *arena.intersect(broken, other);
  auto budget = ResidualLivenessBudget::runtime_default();
  const auto r = arena.nonempty(n, budget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "dynamic residual FIRST-set construction overflow");
}

}  // namespace
}  // namespace quorvel::lexer
