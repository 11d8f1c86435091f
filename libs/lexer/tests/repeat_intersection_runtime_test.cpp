// The lazy repeat-intersection runtime against an eagerly built product: each
// side L{0,max} is compiled on its own by the ordinary single-expression
// compiler, and the test walks both compiled automata in lockstep next to the
// runtime over every string up to a length, comparing moves, acceptance and
// whether acceptance is still reachable.
#include "quorvel/lexer/repeat_intersection_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::choice;
using test_support::cls;
using test_support::fatal_text;
using test_support::lit;
using test_support::rep;
using test_support::seq;

using testing::compiled_dfa;

struct Installation {
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;
};

Installation install(uint32_t physical, std::vector<uint32_t> roots,
                     std::optional<uint32_t> first = std::nullopt) {
  Installation in;
  in.allocator = std::make_shared<VirtualStateAllocator>(first.value_or(physical));
  in.owners = VirtualRuntimeStateOwners::create(physical, roots);
  EXPECT_NE(in.owners, nullptr);
  return in;
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> make_runtime(
    const VirtualBoundedRepeatSpec& l, const VirtualBoundedRepeatSpec& r, const Installation& in,
    std::string_view support, uint32_t index = 0, uint32_t root = 0, uint32_t physical = 4) {
  return VirtualBinaryRepeatIntersectionRuntime::new_(l, r, U8Set::from_bytes(support), index,
                                                      /*terminal=*/1, /*terminal_count=*/3,
                                                      physical, root, in.allocator, in.owners);
}

// The eager product of two compiled automata: which pairs reach a pair where
// both accept through at least one byte.
class EagerProduct {
 public:
  EagerProduct(const LexerDfa& a, const LexerDfa& b, std::string_view alphabet)
      : a_(a), b_(b), alphabet_(alphabet) {}

  bool accepts(uint32_t x, uint32_t y) const {
    return a_.state(x).finalizers.contains(0) && b_.state(y).finalizers.contains(0);
  }
  std::optional<std::pair<uint32_t, uint32_t>> step(uint32_t x, uint32_t y, uint8_t c) const {
    auto nx = a_.transition(x, c);
    auto ny = b_.transition(y, c);
    if (!nx || !ny) return std::nullopt;
    // A side that can no longer accept on its own has no move in the runtime.
    if (!testing::slow_reaches_accept(a_, *nx, 0) ||
        !testing::slow_reaches_accept(b_, *ny, 0)) {
      return std::nullopt;
    }
    return std::pair{*nx, *ny};
  }
  // Strict future: some non-empty path to a pair where both accept.
  bool live(uint32_t x, uint32_t y) const {
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::vector<std::pair<uint32_t, uint32_t>> todo;
    auto push_successors = [&](uint32_t px, uint32_t py) {
      for (char c : alphabet_) {
        if (auto n = step(px, py, static_cast<uint8_t>(c)); n && seen.insert(*n).second) {
          todo.push_back(*n);
        }
      }
    };
    push_successors(x, y);
    while (!todo.empty()) {
      auto [px, py] = todo.back();
      todo.pop_back();
      if (accepts(px, py)) return true;
      push_successors(px, py);
    }
    return false;
  }

 private:
  const LexerDfa& a_;
  const LexerDfa& b_;
  std::string alphabet_;
};

// Walks every string up to `depth` over `alphabet` in the runtime and the
// eager product at once.
void compare_with_product(const VirtualBinaryRepeatIntersectionRuntime& rt, const Expr& left_expr,
                            const Expr& right_expr, std::string_view alphabet, int depth) {
  auto a = compiled_dfa(left_expr);
  auto b = compiled_dfa(right_expr);
  EagerProduct product(*a, *b, alphabet);

  auto check_state = [&](uint32_t s, uint32_t x, uint32_t y, const std::string& path) {
    auto [kind, live] = rt.accept_state(s);
    const bool accepts = s != rt.root_state && product.accepts(x, y);
    EXPECT_EQ(kind, accepts ? 1 : 0) << "after \"" << path << "\"";
    EXPECT_EQ(live, product.live(x, y)) << "after \"" << path << "\"";
    const BitSet* fin = rt.finalizers(s);
    ASSERT_NE(fin, nullptr);
    EXPECT_EQ(fin->contains(rt.terminal), accepts);
    const BitSet* fut = rt.future_groups(s);
    ASSERT_NE(fut, nullptr);
    EXPECT_EQ(fut->contains(rt.terminal), live);
    auto terms = rt.accepted_terminals(s);
    ASSERT_TRUE(terms.has_value());
    EXPECT_EQ(terms->size(), accepts ? 1u : 0u);
    // The listed moves are the single steps over the byte support.
    auto listed = rt.transitions(s);
    ASSERT_TRUE(listed.has_value());
    std::vector<LexerTransition> stepped;
    for (uint32_t c = 0; c < 256; ++c) {
      if (!rt.byte_support.contains(static_cast<uint8_t>(c))) continue;
      if (auto t = rt.next_state(s, static_cast<uint8_t>(c))) {
        stepped.push_back({static_cast<uint8_t>(c), *t});
      }
    }
    EXPECT_EQ(*listed, stepped);
  };

  // Depth-first over (runtime state, left state, right state).
  struct Frame {
    uint32_t s, x, y;
    std::string path;
  };
  std::vector<Frame> todo{{rt.root_state, 0, 0, ""}};
  check_state(rt.root_state, 0, 0, "");
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    if (static_cast<int>(f.path.size()) == depth) continue;
    for (char c : alphabet) {
      const auto byte = static_cast<uint8_t>(c);
      std::optional<uint32_t> got = rt.next_state(f.s, byte);
      auto want = product.step(f.x, f.y, byte);
      const std::string path = f.path + c;
      ASSERT_EQ(got.has_value(), want.has_value()) << "on \"" << path << "\"";
      if (!got) continue;
      check_state(*got, want->first, want->second, path);
      todo.push_back({*got, want->first, want->second, path});
    }
  }
}

struct ProductCase {
  const char* name;
  Expr left_body;
  uint32_t left_max;
  Expr right_body;
  uint32_t right_max;
  const char* alphabet;
  int depth;
};

TEST(RepeatIntersectionRuntimeTest, AgreesWithEagerProductOfZeroMinSides) {
  const std::vector<ProductCase> cases = {
      {"same letter, different bounds", lit("a"), 5, lit("a"), 3, "ab", 7},
      {"pairs against singles", lit("aa"), 3, lit("a"), 5, "a", 8},
      {"two words against a class", choice({lit("ab"), lit("c")}), 3, cls("abc"), 4, "abc", 6},
      {"star-then-end bodies", seq({rep(cls("a"), 0, std::nullopt), lit("b")}), 2,
       seq({rep(cls("a"), 0, std::nullopt), cls("bc")}), 3, "abc", 6},
      {"uneven words", choice({lit("ab"), lit("b")}), 4, choice({lit("a"), lit("bb")}), 4, "ab",
       8},
      {"right side cannot start", lit("ab"), 3, lit("b"), 3, "ab", 4},
      {"crossing words", choice({lit("a"), lit("bb")}), 3, choice({lit("aa"), lit("b")}), 3,
       "ab", 9},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = install(4, {0});
    auto rt = make_runtime({compiled_dfa(c.left_body), 0, c.left_max},
                           {compiled_dfa(c.right_body), 0, c.right_max}, in, c.alphabet);
    ASSERT_NE(rt, nullptr);
    compare_with_product(*rt, rep(c.left_body, 0, c.left_max), rep(c.right_body, 0, c.right_max),
                         c.alphabet, c.depth);
  }
}

TEST(RepeatIntersectionRuntimeTest, AgreesWithEagerProductOfIdenticalSides) {
  // Identical sides with a non-zero minimum take the liveness shortcut; the
  // product is then the repeat itself.
  const Expr body = choice({lit("ab"), lit("c")});
  auto dfa = compiled_dfa(body);
  auto in = install(4, {0});
  auto rt = make_runtime({dfa, 2, 4}, {dfa, 2, 4}, in, "abc");
  ASSERT_NE(rt, nullptr);
  compare_with_product(*rt, rep(body, 2, 4), rep(body, 2, 4), "abc", 9);
  // The same sides through the table (minimum 0) agree as well.
  auto in0 = install(4, {0});
  auto rt0 = make_runtime({dfa, 0, 3}, {dfa, 0, 3}, in0, "abc");
  ASSERT_NE(rt0, nullptr);
  compare_with_product(*rt0, rep(body, 0, 3), rep(body, 0, 3), "abc", 7);
}

TEST(RepeatIntersectionRuntimeTest, ConstructionConditions) {
  auto a = compiled_dfa(lit("a"));
  auto b = compiled_dfa(lit("b"));
  auto a2 = compiled_dfa(lit("a"));  // same content, another object
  struct Row {
    const char* name;
    VirtualBoundedRepeatSpec left, right;
    const char* support;
    uint32_t terminal;
    uint32_t root;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"zero-min sides over different bodies", {a, 0, 5}, {b, 0, 7}, "ab", 1, 0, true},
      {"identical sides", {a, 3, 9}, {a, 3, 9}, "a", 1, 0, true},
      {"equal content is not identity", {a, 3, 9}, {a2, 3, 9}, "a", 1, 0, false},
      {"non-zero min over different bodies", {a, 1, 5}, {b, 1, 5}, "ab", 1, 0, false},
      {"one non-zero min", {a, 0, 5}, {a, 1, 5}, "a", 1, 0, false},
      {"min above max", {a, 4, 3}, {a, 4, 3}, "a", 1, 0, false},
      {"empty byte support", {a, 0, 5}, {b, 0, 7}, "", 1, 0, false},
      {"terminal out of range", {a, 0, 5}, {b, 0, 7}, "a", 3, 0, false},
      {"root not owned by this index", {a, 0, 5}, {b, 0, 7}, "a", 1, 1, false},
      {"root at the physical count", {a, 0, 5}, {b, 0, 7}, "a", 1, 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = install(4, {0});
    auto rt = VirtualBinaryRepeatIntersectionRuntime::new_(
        row.left, row.right, U8Set::from_bytes(row.support), 0, row.terminal, 3, 4, row.root,
        in.allocator, in.owners);
    EXPECT_EQ(rt != nullptr, row.ok);
  }
  // A body whose start state cannot end a repetition.
  LexerDfa dead(1);
  dead.set_num_groups(1);
  auto dead_ptr = std::make_shared<const LexerDfa>(std::move(dead));
  auto in = install(4, {0});
  EXPECT_EQ(make_runtime({dead_ptr, 0, 3}, {a, 0, 3}, in, "a"), nullptr);
  // The physical count must stay below the high-bit tag.
  auto high = install(0x80000000u, {0});
  EXPECT_EQ(VirtualBinaryRepeatIntersectionRuntime::new_({a, 0, 5}, {b, 0, 7},
                                                         U8Set::from_bytes("a"), 0, 1, 3,
                                                         0x80000000u, 0, high.allocator,
                                                         high.owners),
            nullptr);
}

// A body of n states in a chain on byte 'a': state n-1 ends the repetition.
std::shared_ptr<const LexerDfa> chain_body(uint32_t n) {
  LexerDfa d(n);
  d.set_num_groups(1);
  for (uint32_t s = 0; s + 1 < n; ++s) d.set_transition(s, 'a', s + 1);
  for (uint32_t s = 0; s < n; ++s) {
    BitSet fin(1), fut(1);
    if (s + 1 == n) fin.insert(0);
    else fut.insert(0);
    d.set_state_groups(s, fin, fut);
  }
  return std::make_shared<const LexerDfa>(std::move(d));
}

TEST(RepeatIntersectionRuntimeTest, PairLimitOfTheRequirementTable) {
  auto in = install(4, {0});
  EXPECT_NE(make_runtime({chain_body(256), 0, 4}, {chain_body(256), 0, 4}, in, "a"), nullptr);
  auto in2 = install(4, {0});
  EXPECT_EQ(make_runtime({chain_body(300), 0, 4}, {chain_body(300), 0, 4}, in2, "a"), nullptr);
  // Bodies "a" (2 states) and "aa" (3 states) stand at the start together
  // every 2 bytes, after 2 left and 1 right repetitions.
  auto table = build_repeat_future_requirements(*chain_body(2), *chain_body(3));
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 6u);
  using Row = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ((*table)[0], (Row{{2, 1}}));
  EXPECT_EQ((*table)[0 * 3 + 1], (Row{{1, 1}}));  // one byte completes both
  EXPECT_EQ((*table)[1 * 3 + 0], Row{});          // an ending state never stays
}

TEST(RepeatIntersectionRuntimeTest, TwoWaysAroundKeepTwoRequirements) {
  // Left "a"|"bb" against right "aa"|"b": "aa" completes 2 left and 1 right
  // repetitions, "bb" 1 left and 2 right. Neither way dominates the other.
  auto left = compiled_dfa(choice({lit("a"), lit("bb")}));
  auto right = compiled_dfa(choice({lit("aa"), lit("b")}));
  auto table = build_repeat_future_requirements(*left, *right);
  ASSERT_TRUE(table.has_value());
  std::vector<std::pair<uint32_t, uint32_t>> row0 = (*table)[0];
  std::sort(row0.begin(), row0.end());
  EXPECT_EQ(row0, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 1}}));
  auto in = install(4, {0});
  auto rt = make_runtime({left, 0, 3}, {right, 0, 3}, in, "ab");
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->future_requirement_cap, 2u);
  EXPECT_TRUE(rt->is_live({1, 0, 1, 0}));   // 2 and 2 left
  EXPECT_TRUE(rt->is_live({1, 0, 2, 0}));   // 2 and 1: "aa"
  EXPECT_TRUE(rt->is_live({2, 0, 1, 0}));   // 1 and 2: "bb"
  EXPECT_FALSE(rt->is_live({2, 0, 2, 0}));  // 1 and 1: neither
}

TEST(RepeatIntersectionRuntimeTest, EdgeCasesOfStepping) {
  auto ab = compiled_dfa(lit("ab"));
  auto a_or_b = compiled_dfa(seq({cls("a"), cls("b")}));
  auto in = install(4, {0});
  auto rt = make_runtime({ab, 0, 2}, {a_or_b, 0, 3}, in, "abz");
  ASSERT_NE(rt, nullptr);
  // A byte no body accepts is cached as dead and stays dead.
  EXPECT_EQ(rt->next_state(0, 'z'), std::nullopt);
  EXPECT_EQ(rt->next_state(0, 'z'), std::nullopt);
  EXPECT_EQ(rt->next_state(0, 'b'), std::nullopt);
  auto s0 = rt->next_state(0, 'a');
  ASSERT_TRUE(s0.has_value());
  EXPECT_EQ(*s0, 4u);
  EXPECT_EQ(rt->accept_state(*s0), (std::pair<uint8_t, bool>{0, true}));
  auto s1 = rt->next_state(*s0, 'b');
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(*s1, 5u);
  EXPECT_EQ(rt->next_state(*s0, 'b'), s1);  // memoised, no new id
  EXPECT_EQ(in.allocator->next.load(), 6u);
  EXPECT_EQ(rt->accept_state(*s1), (std::pair<uint8_t, bool>{1, true}));
  auto record = [&](uint32_t state) {
    return rt->with_store(
        [&](const LazyProductStore& store) { return rt->coordinate_record(store, state); });
  };
  EXPECT_EQ(record(*s1), (RepeatIntersectionCoordinate{1, 0, 1, 0}));
  EXPECT_EQ(record(0), RepeatIntersectionCoordinate{});
  EXPECT_EQ(record(77), std::nullopt);
  // After "abab" the left side is at its max: accepting, no move, not live.
  auto s2 = rt->next_state(*rt->next_state(*s1, 'a'), 'b');
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(record(*s2), (RepeatIntersectionCoordinate{2, 0, 2, 0}));
  EXPECT_EQ(rt->accept_state(*s2), (std::pair<uint8_t, bool>{1, false}));
  for (uint32_t c = 0; c < 256; ++c) {
    EXPECT_EQ(rt->next_state(*s2, static_cast<uint8_t>(c)), std::nullopt);
  }
  EXPECT_EQ(rt->future_groups(*s2), &rt->dead);
  EXPECT_EQ(rt->finalizers(*s2), &rt->accepting);
  EXPECT_EQ(rt->finalizers(*s0), &rt->dead);
  EXPECT_EQ(rt->future_groups(*s0), &rt->live);
  EXPECT_EQ(rt->accepted_terminals(*s1)->size(), 1u);
  EXPECT_EQ(rt->accepted_terminals(*s0)->size(), 0u);
  // Both sides at max: not live either.
  EXPECT_FALSE(rt->is_live({2, 0, 3, 0}));
  // transitions: ascending, restricted to the byte support.
  auto t = rt->transitions(*s1);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (std::vector<LexerTransition>{{'a', *rt->next_state(*s1, 'a')}}));
  auto in2 = install(4, {0});
  auto narrow = make_runtime({ab, 0, 2}, {a_or_b, 0, 3}, in2, "b");
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow->transitions(0), std::vector<LexerTransition>{});  // 'a' not listed
  EXPECT_TRUE(narrow->next_state(0, 'a').has_value());                // but steps
  // Unknown states: kind 2 and no answers.
  for (uint32_t s : {1u, 99u}) {
    EXPECT_EQ(rt->accept_state(s).first, 2);
    EXPECT_EQ(rt->finalizers(s), nullptr);
    EXPECT_EQ(rt->future_groups(s), nullptr);
    EXPECT_FALSE(rt->accepted_terminals(s).has_value());
    EXPECT_FALSE(rt->transitions(s).has_value());
    EXPECT_EQ(rt->next_state(s, 'b'), std::nullopt);
  }
  // The root is never accepting; the coordinate functions work without it.
  EXPECT_EQ(rt->accept_state(0), (std::pair<uint8_t, bool>{0, true}));
  EXPECT_EQ(rt->successor({2, 0, 0, 0}, 'a'), std::nullopt);
  EXPECT_EQ(rt->successor({0, 1, 0, 1}, 'b'), (RepeatIntersectionCoordinate{1, 0, 1, 0}));
  EXPECT_EQ(rt->successor({0, 7, 0, 0}, 'a'), std::nullopt);  // body state out of range
}

TEST(RepeatIntersectionRuntimeTest, BodyThatReentersItsStartState) {
  // a*b moves back to its start state on 'a'. "ba" must not be taken for
  // one finished repetition, and a side at its max must not count the 'a'
  // loop as a way back to the start.
  const Expr body = seq({rep(cls("a"), 0, std::nullopt), lit("b")});
  auto dfa = compiled_dfa(body);
  auto in = install(4, {0});
  auto rt = make_runtime({dfa, 0, 2}, {dfa, 0, 3}, in, "ab");
  ASSERT_NE(rt, nullptr);
  EXPECT_NE(rt->left.body, dfa);               // the split copy
  EXPECT_EQ(rt->left.body, rt->right.body);    // shared by both sides
  EXPECT_EQ(rt->left.body->num_states(), dfa->num_states() + 1);
  auto run = [&](std::string_view text) -> std::optional<uint32_t> {
    std::optional<uint32_t> s = rt->root_state;
    for (char c : text) {
      if (!s) return s;
      s = rt->next_state(*s, static_cast<uint8_t>(c));
    }
    return s;
  };
  EXPECT_NE(run("a"), std::optional<uint32_t>(rt->root_state));
  EXPECT_EQ(rt->accept_state(*run("b")).first, 1);
  EXPECT_EQ(rt->accept_state(*run("ba")).first, 0);
  EXPECT_EQ(rt->accept_state(*run("bab")).first, 1);
  EXPECT_EQ(rt->accept_state(*run("bb")), (std::pair<uint8_t, bool>{1, false}));
  EXPECT_EQ(run("bba"), std::nullopt);
  EXPECT_FALSE(rt->is_live({2, 0, 2, 0}));
}

TEST(RepeatIntersectionRuntimeTest, SharedAllocatorAndOwners) {
  auto a = compiled_dfa(lit("a"));
  auto b = compiled_dfa(choice({lit("a"), lit("b")}));
  auto in = install(3, {1, 2});
  auto first = make_runtime({a, 0, 6}, {b, 0, 6}, in, "ab", /*index=*/0, /*root=*/1, 3);
  auto second = make_runtime({b, 0, 6}, {b, 0, 6}, in, "ab", /*index=*/1, /*root=*/2, 3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Interleaved creation: ids dense from the physical count, first come
  // first served, each claimed by its creator.
  auto f1 = first->next_state(1, 'a');
  auto s1 = second->next_state(2, 'b');
  auto f2 = first->next_state(*f1, 'a');
  auto s2 = second->next_state(*s1, 'a');
  EXPECT_EQ(f1, std::optional<uint32_t>(3));
  EXPECT_EQ(s1, std::optional<uint32_t>(4));
  EXPECT_EQ(f2, std::optional<uint32_t>(5));
  EXPECT_EQ(s2, std::optional<uint32_t>(6));
  for (uint32_t id : {3u, 5u}) EXPECT_EQ(first->state_owner(id), std::optional<uint32_t>(0));
  for (uint32_t id : {4u, 6u}) EXPECT_EQ(second->state_owner(id), std::optional<uint32_t>(1));
  EXPECT_EQ(first->state_owner(2), std::optional<uint32_t>(1));  // the other root
  // One runtime does not answer for the other's states.
  EXPECT_EQ(first->accept_state(4).first, 2);
  EXPECT_FALSE(first->transitions(4).has_value());
  EXPECT_FALSE(first->transitions(2).has_value());
  EXPECT_EQ(first->next_state(4, 'a'), std::nullopt);
  EXPECT_EQ(second->accept_state(3).first, 2);
  EXPECT_EQ(first->accept_state(3).first, 1);
  // A root that the owner table gives to another runtime makes new_ fail.
  EXPECT_EQ(make_runtime({a, 0, 6}, {b, 0, 6}, in, "ab", 0, 2, 3), nullptr);
}


TEST(RepeatIntersectionRuntimeTest, ConcurrentStepsAgreeAndIdsStayDense) {
  auto left = compiled_dfa(choice({lit("a"), lit("bb")}));
  auto right = compiled_dfa(choice({lit("aa"), lit("b")}));
  auto in = install(4, {0});
  auto rt = make_runtime({left, 0, 6}, {right, 0, 6}, in, "ab");
  ASSERT_NE(rt, nullptr);
  // Each thread walks every string up to length 8, in its own byte order,
  // and records the edges it saw.
  using Edges = std::map<std::pair<uint32_t, uint8_t>, std::optional<uint32_t>>;
  std::vector<Edges> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string order = t % 2 == 0 ? "ab" : "ba";
      std::vector<std::pair<uint32_t, int>> todo{{rt->root_state, 0}};
      while (!todo.empty()) {
        auto [s, depth] = todo.back();
        todo.pop_back();
        if (depth == 8) continue;
        for (char c : order) {
          std::optional<uint32_t> next = rt->next_state(s, static_cast<uint8_t>(c));
          seen[t][{s, static_cast<uint8_t>(c)}] = next;
          if (next) todo.push_back({*next, depth + 1});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
  // Every created state has a distinct id from 4 upward, owned by index 0.
  const size_t created = rt->created_state_count();
  EXPECT_EQ(in.allocator->next.load(), 4u + created);
  for (uint32_t id = 4; id < 4 + created; ++id) {
    EXPECT_EQ(rt->state_owner(id), std::optional<uint32_t>(0));
    EXPECT_NE(rt->accept_state(id).first, 2);
  }
}

TEST(RepeatIntersectionRuntimeTest, IdExhaustionAndRefusedClaim) {
  auto a = compiled_dfa(lit("a"));
  auto in = install(4, {0}, /*first=*/0x7FFFFFFFu);
  auto rt = make_runtime({a, 0, 9}, {a, 0, 9}, in, "a");
  ASSERT_NE(rt, nullptr);
  auto s = rt->next_state(0, 'a');
  EXPECT_EQ(s, std::optional<uint32_t>(0x7FFFFFFFu));
  EXPECT_EQ(fatal_text([&] { (void)rt->next_state(*s, 'a'); }),
            "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  // The counter stays at the tag; the failed query poisoned the store.
  EXPECT_EQ(in.allocator->next.load(), 0x80000000u);
  EXPECT_EQ(fatal_text([&] { (void)rt->accept_state(*s); }),
            "virtual repeat intersection store lock poisoned");

  // An id the owner table already gives to another runtime.
  auto in2 = install(4, {0, 1});
  ASSERT_TRUE(in2.owners->claim(4, 1));
  auto rt2 = make_runtime({a, 0, 9}, {a, 0, 9}, in2, "a");
  ASSERT_NE(rt2, nullptr);
  EXPECT_EQ(fatal_text([&] { (void)rt2->next_state(0, 'a'); }),
            "virtual repeat state owner index must follow shared allocator");
}

}  // namespace
}  // namespace quorvel::lexer
