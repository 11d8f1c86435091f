// Virtual radius future tables: argument checks, the probes, the bounded
// exploration and the coordinate slice walk, against brute-force walks over
// every byte of hand-made and random class automata.
#include "quorvel/lexer/virtual_radius_future.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {
namespace {

using test_support::lit;
using test_support::rep;
using test_support::ScopedEnv;
using test_support::seq;

constexpr uint32_t kPhysical = 10;
constexpr uint32_t kRoot = 3;
constexpr uint32_t kNone = 1000;  // a transition past every test automaton
constexpr const char* kProofSwitch = "QUORVEL_PROFILE_DYNAMIC_PROOF_PHASES";

using Coordinate = BoundedCodeOracleCoordinate;

// x (ab | c){1,4} y, intersected with "no cc": a bounded code whose pattern
// has more than one state.
Expr code_expr(uint64_t min, uint64_t max) {
  const Expr body = test_support::choice({lit("ab"), lit("c")});
  const Expr code = seq({lit("x"), rep(body, min, max), lit("y")});
  const Expr any = rep(test_support::cls("abcxy"), 0, std::nullopt);
  const Expr pattern = Expr::exclude(any, seq({any, lit("cc"), any}));
  return Expr::intersect(code, pattern);
}

// The same code under a pattern that admits every string of its bytes.
Expr plain_code_expr(uint64_t min, uint64_t max) {
  const Expr body = test_support::choice({lit("ab"), lit("c")});
  return Expr::intersect(seq({lit("x"), rep(body, min, max), lit("y")}),
                         rep(test_support::cls("abcxy"), 0, std::nullopt));
}

struct Runtime {
  std::shared_ptr<VirtualResidualRuntime> rt;
  BoundedCodeIntersectionOracle oracle;  // a private copy for the models

  // The tokenizer state reached from the root by `bytes` (fails the test
  // when the bytes lead nowhere).
  uint32_t state_after(std::string_view bytes) const {
    uint32_t s = kRoot;
    for (char ch : bytes) {
      const auto next = rt->next_state(s, static_cast<uint8_t>(ch));
      EXPECT_TRUE(next.has_value()) << "no step on '" << ch << "'";
      if (!next) return s;
      s = *next;
    }
    return s;
  }
};

Runtime make_runtime(const Expr& e, bool with_oracle = true) {
  Runtime out;
  auto oracle = bounded_code_oracle(e, false);
  EXPECT_TRUE(oracle.has_value());
  if (oracle) out.oracle = *oracle;
  const uint32_t roots[] = {kRoot};
  auto alloc = std::make_shared<VirtualStateAllocator>(kPhysical);
  auto owners = VirtualRuntimeStateOwners::create(kPhysical, roots);
  out.rt = VirtualResidualRuntime::create(
      e, /*runtime_index=*/0, /*terminal=*/1, /*terminal_count=*/3, kPhysical, kRoot, alloc,
      owners, /*preserve_oracle_coordinate=*/false, /*without_liveness_oracle=*/!with_oracle,
      /*coordinate_runtime=*/with_oracle, with_oracle ? std::move(oracle) : std::nullopt);
  EXPECT_NE(out.rt, nullptr);
  return out;
}

// A class automaton over bytes; classes are given by a byte -> class map,
// unlisted bytes in class 0.
struct View {
  uint64_t class_count = 1;
  std::vector<uint8_t> byte_to_class = std::vector<uint8_t>(256, 0);
  std::vector<uint32_t> transitions;
  std::vector<uint8_t> boundary;
  std::vector<uint8_t> admitted;

  uint64_t state_count() const { return boundary.size(); }
  uint32_t target(uint32_t s, uint8_t b) const {
    return transitions[s * class_count + byte_to_class[b]];
  }

  // States with their flags; edges (from, byte, to) set the class of the
  // byte's class (each listed byte is a class of its own).
  static View make(std::vector<uint8_t> boundary, std::vector<uint8_t> admitted,
                   std::string_view class_bytes,
                   const std::vector<std::tuple<uint32_t, char, uint32_t>>& edges) {
    View v;
    v.class_count = class_bytes.size() + 1;
    for (size_t i = 0; i < class_bytes.size(); ++i)
      v.byte_to_class[static_cast<uint8_t>(class_bytes[i])] = static_cast<uint8_t>(i + 1);
    v.boundary = std::move(boundary);
    v.admitted = std::move(admitted);
    v.transitions.assign(v.boundary.size() * v.class_count, kNone);
    for (auto [from, byte, to] : edges)
      v.transitions[from * v.class_count + v.byte_to_class[static_cast<uint8_t>(byte)]] = to;
    return v;
  }
};

std::optional<uint32_t> radius(const Runtime& r, uint32_t state, uint32_t s, const View& v,
                               uint32_t cap, uint64_t limit = 16384) {
  return r.rt->virtual_radius(state, s, v.class_count, v.byte_to_class, v.transitions,
                              v.boundary, v.admitted, v.state_count(), cap, limit);
}

uint8_t walk(const Runtime& r, const Coordinate& c, uint32_t index, uint32_t s, const View& v,
             bool force, uint64_t limit = 1u << 20) {
  return r.rt->coordinate_slice_walk(c, index, s, v.class_count, v.byte_to_class, v.transitions,
                                     v.admitted, v.state_count(), force, limit);
}

// ---- Models -------------------------------------------------------------------

// Whether a coordinate reached by a walk keeps the terminal alive: accepted,
// or with a future. None when the oracle cannot tell.
std::optional<bool> model_live(BoundedCodeIntersectionOracle& o, const Coordinate& c) {
  if (bounded_code_coordinate_accepts(*o.pattern, c.envelope.tag(), c.pattern_state)) return true;
  const uint8_t status = o.future_status(c, std::nullopt);
  if (status == kOracleFutureUnknown) return std::nullopt;
  return status == kOracleFutureLive;
}

// The radius measure by exhaustive search over (state, coordinate, cost)
// over all 256 bytes: every admitted step whose cheapest boundary
// completion y = cost + distance stays within the cap is taken; a step that
// kills the coordinate offers y; the radius is one less than the least y
// (capped).
std::optional<uint32_t> model_radius(BoundedCodeIntersectionOracle& o, const View& v,
                                     uint32_t s, const Coordinate& start, uint32_t cap) {
  const uint64_t n = v.state_count();
  const uint32_t inf = std::numeric_limits<uint32_t>::max();
  // Distance to a boundary state over every class (a class without bytes
  // counts too), by relaxation to a fixed point.
  std::vector<uint32_t> dist(n, inf);
  for (uint64_t u = 0; u < n; ++u)
    if (v.boundary[u]) dist[u] = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (uint64_t u = 0; u < n; ++u) {
      for (uint64_t cls = 0; cls < v.class_count; ++cls) {
        const uint32_t t = v.transitions[u * v.class_count + cls];
        if (t >= n || dist[t] == inf) continue;
        const uint32_t cand = dist[t] + v.boundary[t];
        if (cand < dist[u]) {
          dist[u] = cand;
          changed = true;
        }
      }
    }
  }
  uint64_t best = uint64_t{cap} + 1;
  std::set<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t, uint64_t>> seen;
  struct Item {
    uint32_t u;
    Coordinate x;
    uint32_t k;
  };
  std::vector<Item> stack{{s, start, 0}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    for (unsigned b = 0; b < 256; ++b) {
      const uint32_t t = v.target(item.u, static_cast<uint8_t>(b));
      if (t >= n || !v.admitted[t] || dist[t] == inf) continue;
      const uint32_t k2 = item.k + v.boundary[t];
      const uint64_t y = uint64_t{dist[t]} + k2;
      if (y > cap) continue;
      const auto next = o.step(item.x, static_cast<uint8_t>(b));
      if (!next) {
        best = std::min(best, y);
        continue;
      }
      const auto live = model_live(o, *next);
      if (!live) return std::nullopt;
      if (!*live) {
        best = std::min(best, y);
        continue;
      }
      const auto [w1, w2] = next->envelope.hash_words();
      if (seen.emplace(t, next->pattern_state, next->envelope.tag() * 1000003 + w1, w2, k2).second)
        stack.push_back(Item{t, *next, k2});
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(best == 0 ? 0 : best - 1, cap));
}

// The slice walk over all 256 bytes: 1 when no admitted path kills the
// coordinate, else 0.
uint8_t model_walk(BoundedCodeIntersectionOracle& o, const View& v, uint32_t s,
                   const Coordinate& start) {
  std::set<std::tuple<uint32_t, uint32_t, uint8_t, uint64_t, uint64_t>> seen;
  std::deque<std::pair<uint32_t, Coordinate>> queue{{s, start}};
  while (!queue.empty()) {
    const auto [u, x] = queue.front();
    queue.pop_front();
    const auto [w1, w2] = x.envelope.hash_words();
    if (!seen.emplace(u, x.pattern_state, x.envelope.tag(), w1, w2).second) continue;
    for (unsigned b = 0; b < 256; ++b) {
      const uint32_t t = v.target(u, static_cast<uint8_t>(b));
      if (t >= v.state_count() || !v.admitted[t]) continue;
      const auto next = o.step(x, static_cast<uint8_t>(b));
      if (!next) return 0;
      const auto live = model_live(o, *next);
      if (!live) return 2;
      if (!*live) return 0;
      queue.emplace_back(t, *next);
    }
  }
  return 1;
}

// ---- Fixtures ---------------------------------------------------------------------

// Mirrors one body copy of (ab | c): 0 -a-> 1 -b-> 2, 0 -c-> 2, 2 -a-> 1,
// 2 -c-> 2; state 2 is the boundary. Body-exact from state 0.
View body_exact_view() {
  return View::make({0, 0, 1}, {1, 1, 1}, "abc",
                    {{0, 'a', 1}, {1, 'b', 2}, {0, 'c', 2}, {2, 'a', 1}, {2, 'c', 2}});
}

// A chain of boundary states on 'c' (0 -c-> 1 -c-> ... -> 5), plus 0 -y-> 6,
// a dead end the body cannot follow, which makes the view not body-exact.
View c_chain_view() {
  return View::make({0, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 1}, "cy",
                    {{0, 'c', 1}, {1, 'c', 2}, {2, 'c', 3}, {3, 'c', 4}, {4, 'c', 5}, {0, 'y', 6}});
}

// ---- Table figures and keys----------------------------------------------------------------

TEST(VirtualRadiusFutureTest, FutureTableStats) {
  EXPECT_EQ(future_table_stats(nullptr), FutureTableStats{});
  auto table = std::make_shared<std::vector<BitSet>>();
  table->push_back(BitSet::from_indices(70, {0, 65, 69}));  // two words
  table->push_back(BitSet(3));                              // one word
  table->push_back(BitSet(0));                              // no word
  EXPECT_EQ(future_table_stats(table), (FutureTableStats{3, 3, 3}));
}

TEST(VirtualRadiusFutureTest, QueryKeySeesEveryInput) {
  const View v = body_exact_view();
  const auto key = [](uint32_t s, uint64_t k, const std::vector<uint8_t>& map,
                      const std::vector<uint32_t>& t, const std::vector<uint8_t>& bd,
                      const std::vector<uint8_t>& ad) {
    return virtual_radius_query_key(s, k, map, t, bd, ad);
  };
  const uint64_t base = key(0, v.class_count, v.byte_to_class, v.transitions, v.boundary, v.admitted);
  EXPECT_EQ(base, key(0, v.class_count, v.byte_to_class, v.transitions, v.boundary, v.admitted));
  std::set<uint64_t> keys{base};
  auto map = v.byte_to_class;
  map[200] = 1;
  auto t = v.transitions;
  t[5] = 7;
  auto bd = v.boundary;
  bd[0] = 1;
  auto ad = v.admitted;
  ad[2] = 0;
  // Moving a flag from one list to the other changes the key too.
  auto bd2 = v.boundary;
  bd2.push_back(0);
  auto ad2 = v.admitted;
  ad2.pop_back();
  for (uint64_t k : {key(1, v.class_count, v.byte_to_class, v.transitions, v.boundary, v.admitted),
                     key(0, v.class_count + 1, v.byte_to_class, v.transitions, v.boundary, v.admitted),
                     key(0, v.class_count, map, v.transitions, v.boundary, v.admitted),
                     key(0, v.class_count, v.byte_to_class, t, v.boundary, v.admitted),
                     key(0, v.class_count, v.byte_to_class, v.transitions, bd, v.admitted),
                     key(0, v.class_count, v.byte_to_class, v.transitions, v.boundary, ad),
                     key(0, v.class_count, v.byte_to_class, v.transitions, bd2, ad2)}) {
    EXPECT_TRUE(keys.insert(k).second) << "key collision";
  }
}

TEST(VirtualRadiusFutureTest, InvalidArgumentsGiveNone) {
  const Runtime r = make_runtime(code_expr(1, 4));
  const uint32_t state = r.state_after("x");
  const View good = c_chain_view();
  ASSERT_TRUE(radius(r, state, 0, good, 5).has_value());
  struct Case {
    std::string name;
    View v;
    uint32_t s;
    uint32_t cap;
  };
  std::vector<Case> cases;
  cases.push_back({"cap zero", good, 0, 0});
  cases.push_back({"start is a boundary state", good, 1, 5});
  cases.push_back({"start past the states", good, 7, 5});
  View v = good;
  v.class_count = 0;
  cases.push_back({"no classes", v, 0, 5});
  v = good;
  v.byte_to_class['q'] = 9;
  cases.push_back({"class past the count", v, 0, 5});
  v = good;
  v.transitions.pop_back();
  cases.push_back({"short transition list", v, 0, 5});
  v = good;
  v.admitted.pop_back();
  cases.push_back({"flag lists differ", v, 0, 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(radius(r, state, c.s, c.v, c.cap).has_value());
  }
  // A state no runtime owns, and a runtime without an oracle.
  EXPECT_FALSE(radius(r, kRoot + 1, 0, good, 5).has_value());
  const Runtime plain = make_runtime(code_expr(1, 4), /*with_oracle=*/false);
  EXPECT_FALSE(radius(plain, plain.state_after("x"), 0, good, 5).has_value());
}

// ---- The probes ------------------------------------------------------------------------

TEST(VirtualRadiusFutureTest, ExplorationFindsTheFirstKillingStep) {
  const Runtime r = make_runtime(plain_code_expr(1, 4));
  const View v = c_chain_view();
  struct Case {
    std::string name;
    std::string_view read;
    uint32_t cap;
    uint32_t radius;
  } cases[] = {
      // From 0 copies, the fifth c passes max: measure 5.
      {"fifth copy dies", "x", 10, 4},
      // No death within the cap: the cap itself.
      {"cap reached first", "x", 3, 3},
      // From 2 copies the third c dies with measure 3.
      {"death at measure three", "xcc", 10, 2},
      // At max every copy dies at once, measure 1.
      {"at max", "xcccc", 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t state = r.state_after(c.read);
    EXPECT_EQ(radius(r, state, 0, v, c.cap), c.radius);
    auto oracle = r.oracle;
    EXPECT_EQ(model_radius(oracle, v, 0, *r.rt->coordinate_of(state), c.cap), c.radius);
  }
  // The exploration stops at its step limit.
  EXPECT_FALSE(radius(r, r.state_after("x"), 0, v, 10, /*limit=*/2).has_value());
  EXPECT_EQ(radius(r, r.state_after("x"), 0, v, 10, /*limit=*/5), 4u);
}

TEST(VirtualRadiusFutureTest, ZeroSliceProbeAnswersFirstAndIsProfiled) {
  const Runtime r = make_runtime(plain_code_expr(1, 4));
  const View v = body_exact_view();
  const uint32_t state = r.state_after("xcccc");  // Body { 4, 0 }: no copy left
  {
    ScopedEnv env(kProofSwitch, "0");  // present: on, whatever the value
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(radius(r, state, 0, v, 10), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head = "[quorvel/profile][virtual_radius_fast] state=" +
                             std::to_string(state) + " terminal=1";
    EXPECT_EQ(err, head + " envelope=Body { completed: 4, body_state: 0 } atom_body=true" +
                       " max_repeat=10\n" + head + " zero_probe_radius=0\n");
  }
  {
    ScopedEnv env(kProofSwitch, std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(radius(r, state, 0, v, 10), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(VirtualRadiusFutureTest, PrepareBuildsTheTableOnceAndPrimesTheCaches) {
  const Runtime r = make_runtime(code_expr(1, 4));
  const View v = body_exact_view();
  ScopedEnv env(kProofSwitch, "");
  ::testing::internal::CaptureStderr();
  r.rt->prepare_virtual_radius_future_table(0, v.class_count, v.byte_to_class, v.transitions,
                                            v.boundary, v.admitted, v.state_count(), 4);
  const std::string first = ::testing::internal::GetCapturedStderr();
  const std::regex line(
      R"(\[quorvel/profile\]\[virtual_radius_future_table_prep\] terminal=1 pattern_states=\d+ )"
      R"(max=4 built=true rows=5 words=5 raw_word_bytes=40 set_bits=\d+ ms=\d+\.\d{3}\n)");
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  {
    ResidualStoreGuard store = r.rt->lock_store();
    ASSERT_NE(store->body_boundary_future_by_completed, nullptr);
    EXPECT_EQ(store->body_boundary_future_by_completed->size(), 5u);
    // The table is the oracle's finish table.
    EXPECT_EQ(*store->body_boundary_future_by_completed, *r.oracle.finish_table());
    const uint64_t key = virtual_radius_query_key(0, v.class_count, v.byte_to_class,
                                                  v.transitions, v.boundary, v.admitted);
    ASSERT_EQ(store->slice_atom_body_exact_cache.count(key), 1u);
    EXPECT_TRUE(store->slice_atom_body_exact_cache.at(key));
    EXPECT_FALSE(store->slice_atom_pattern_targets_cache.empty());
    for (const auto& [k, targets] : store->slice_atom_pattern_targets_cache)
      EXPECT_EQ(k.first, key);
  }
  // Built once: a second call writes no line.
  ::testing::internal::CaptureStderr();
  r.rt->prepare_virtual_radius_future_table(0, v.class_count, v.byte_to_class, v.transitions,
                                            v.boundary, v.admitted, v.state_count(), 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Without an oracle nothing is built.
  const Runtime plain = make_runtime(code_expr(1, 4), /*with_oracle=*/false);
  plain.rt->prepare_virtual_radius_future_table(0, v.class_count, v.byte_to_class, v.transitions,
                                                v.boundary, v.admitted, v.state_count(), 4);
  EXPECT_EQ(plain.rt->lock_store()->body_boundary_future_by_completed, nullptr);
}

// Random class automata that are not body-exact leave the answer to the
// exploration, which must agree with the exhaustive model.
TEST(VirtualRadiusFutureTest, ExplorationAgreesWithExhaustiveSearch) {
  const Runtime r = make_runtime(code_expr(1, 4));
  std::mt19937_64 rng(0x7ad105);
  const std::string_view alphabet = "abcxyz";
  const std::vector<std::string> reads = {"", "x", "xa", "xc", "xab", "xcab", "xabab", "xcabc"};
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 5);
    View v;
    v.class_count = 1 + rng() % 4;
    for (char ch : alphabet)
      v.byte_to_class[static_cast<uint8_t>(ch)] = static_cast<uint8_t>(rng() % v.class_count);
    v.transitions.resize(n * v.class_count);
    for (uint32_t& t : v.transitions) t = rng() % 4 == 0 ? kNone : static_cast<uint32_t>(rng() % n);
    for (uint32_t s = 0; s < n; ++s) {
      v.boundary.push_back(rng() % 3 == 0);
      v.admitted.push_back(rng() % 6 != 0);
    }
    const uint32_t s = static_cast<uint32_t>(rng() % n);
    if (v.boundary[s]) continue;
    const std::string& read = reads[rng() % reads.size()];
    const uint32_t state = r.state_after(read);
    const Coordinate c = *r.rt->coordinate_of(state);
    auto oracle = r.oracle;
    if (oracle.body_exact(s, v.class_count, v.byte_to_class, v.transitions, v.boundary,
                          v.admitted))
      continue;
    const uint32_t cap = 1 + static_cast<uint32_t>(rng() % 6);
    SCOPED_TRACE("round " + std::to_string(round) + " read '" + read + "'");
    EXPECT_EQ(radius(r, state, s, v, cap, 1u << 20), model_radius(oracle, v, s, c, cap));
    ++compared;
  }
  EXPECT_GT(compared, 150);
}

// ---- The slice walk ------------------------------------------------------------------------

TEST(VirtualRadiusFutureTest, SliceWalkCases) {
  const Runtime r = make_runtime(code_expr(1, 4));
  const Coordinate after_x = *r.rt->coordinate_of(r.state_after("x"));
  // Admitted region: copies of (ab | c) without ever reading cc, so the
  // pattern never dies; the walk is bounded by the copy count.
  const View ab_only = View::make({0, 0}, {1, 1}, "ab", {{0, 'a', 1}, {1, 'b', 0}});
  const View with_y = View::make({0, 0, 0}, {1, 1, 1}, "aby",
                                 {{0, 'a', 1}, {1, 'b', 0}, {0, 'y', 2}});
  const View with_cc = View::make({0, 0}, {1, 1}, "c", {{0, 'c', 1}, {1, 'c', 0}});
  const View blocked = View::make({0, 0}, {1, 0}, "c", {{0, 'c', 1}, {1, 'c', 0}});
  struct Case {
    std::string name;
    const View& v;
    uint8_t want;
  } cases[] = {
      // Five copies of ab pass max = 4.
      {"ab forever passes max", ab_only, 0},
      // cc kills the pattern at once.
      {"cc kills the pattern", with_cc, 0},
      // The second c leads to a state that is not admitted: the walk stops.
      {"not admitted", blocked, 1},
      {"y before min", with_y, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(r, after_x, 0, 0, c.v, /*force=*/true), c.want);
    auto oracle = r.oracle;
    EXPECT_EQ(model_walk(oracle, c.v, 0, after_x), c.want);
  }
  // A coordinate of another runtime, bad views and a small step limit: 2.
  EXPECT_EQ(walk(r, after_x, 1, 0, ab_only, true), 2);
  View bad = ab_only;
  bad.class_count = 300;
  EXPECT_EQ(walk(r, after_x, 0, 0, bad, true), 2);
  EXPECT_EQ(walk(r, after_x, 0, 5, ab_only, true), 2);
  EXPECT_EQ(walk(r, after_x, 0, 0, ab_only, true, /*limit=*/3), 2);
}

// A failure that unwound under the runtime lock leaves the store suspect:
// the radius code stops with the lock's text, the slice walk only says 2.
TEST(VirtualRadiusFutureTest, PoisonedLock) {
  const Runtime r = make_runtime(code_expr(1, 4));
  const uint32_t state = r.state_after("x");
  const Coordinate c = *r.rt->coordinate_of(state);
  const View v = c_chain_view();
  ASSERT_EQ(walk(r, c, 0, 0, v, true), 0);  // the fifth c passes max
  try {
    ResidualStoreGuard store = r.rt->lock_store();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(walk(r, c, 0, 0, v, true), 2);
  EXPECT_EQ(test_support::fatal_text([&] { (void)radius(r, state, 0, v, 5); }),
            "virtual residual runtime lock poisoned");
  EXPECT_EQ(test_support::fatal_text([&] {
              r.rt->prepare_virtual_radius_future_table(0, v.class_count, v.byte_to_class,
                                                        v.transitions, v.boundary, v.admitted,
                                                        v.state_count(), 5);
            }),
            "virtual residual runtime lock poisoned");
  // Invalid arguments are answered before the lock is taken.
  EXPECT_FALSE(radius(r, state, 0, v, 0).has_value());
}

TEST(VirtualRadiusFutureTest, SliceWalkRefusesFiniteLanguagesUnlessForced) {
  // The body (ab | c) is finite; a body with a star is not.
  const Runtime finite = make_runtime(code_expr(1, 4));
  const Coordinate c = *finite.rt->coordinate_of(finite.state_after("x"));
  const View blocked = View::make({0, 0}, {1, 0}, "c", {{0, 'c', 1}, {1, 'c', 0}});
  EXPECT_EQ(walk(finite, c, 0, 0, blocked, /*force=*/false), 0);
  EXPECT_EQ(walk(finite, c, 0, 0, blocked, /*force=*/true), 1);

  const Expr star_body = seq({lit("a"), rep(lit("c"), 0, std::nullopt), lit("b")});
  const Runtime infinite = make_runtime(Expr::intersect(
      seq({lit("x"), rep(star_body, 1, 4), lit("y")}),
      rep(test_support::cls("abcxy"), 0, std::nullopt)));
  const Coordinate d = *infinite.rt->coordinate_of(infinite.state_after("x"));
  const View acb = View::make({0, 0}, {1, 1}, "ac", {{0, 'a', 1}, {1, 'c', 1}});
  EXPECT_EQ(walk(infinite, d, 0, 0, acb, /*force=*/false), 1);
}

TEST(VirtualRadiusFutureTest, SliceWalkAgreesWithAllByteModel) {
  const Runtime r = make_runtime(code_expr(0, 3));
  std::mt19937_64 rng(0x51ce);
  const std::vector<std::string> reads = {"", "x", "xa", "xc", "xab", "xcab", "xcabab", "xy"};
  int proven = 0;
  int refuted = 0;
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 4);
    View v;
    v.class_count = 1 + rng() % 4;
    for (char ch : std::string_view("abcxy"))
      v.byte_to_class[static_cast<uint8_t>(ch)] = static_cast<uint8_t>(rng() % v.class_count);
    v.transitions.resize(n * v.class_count);
    for (uint32_t& t : v.transitions) t = rng() % 3 == 0 ? kNone : static_cast<uint32_t>(rng() % n);
    v.boundary.assign(n, 0);
    for (uint32_t s = 0; s < n; ++s) v.admitted.push_back(rng() % 3 != 0);
    const uint32_t s = static_cast<uint32_t>(rng() % n);
    const std::string& read = reads[rng() % reads.size()];
    const Coordinate c = *r.rt->coordinate_of(r.state_after(read));
    auto oracle = r.oracle;
    const uint8_t want = model_walk(oracle, v, s, c);
    SCOPED_TRACE("round " + std::to_string(round) + " read '" + read + "'");
    EXPECT_EQ(walk(r, c, 0, s, v, /*force=*/true), want);
    proven += want == 1;
    refuted += want == 0;
  }
  EXPECT_GT(proven, 30);
  EXPECT_GT(refuted, 30);
}

}  // namespace
}  // namespace quorvel::lexer
