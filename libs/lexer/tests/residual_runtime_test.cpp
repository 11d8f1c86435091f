// VirtualResidualRuntime: walks from the root over every short string,
// checked against the same terminal compiled eagerly (and that DFA against
// the reference matcher); construction refusals, switches and the profile
// line; state reuse and id sharing; id-space exhaustion and refused claims;
// the persisted transition rows; concurrent queries.
#include "quorvel/lexer/residual_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime_store.hpp"
#include "quorvel/lexer/terminal_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {
namespace {

using test_support::cls;
using test_support::fatal_text;
using test_support::lit;
using test_support::rep;
using test_support::ScopedEnv;
using test_support::seq;

Expr choice(std::vector<Expr> arms) { return test_support::choice(std::move(arms)); }
Expr any_byte() { return Expr::byte_class(U8Set::full()); }
Expr dot_star() { return rep(any_byte(), 0, std::nullopt); }
// .* x .*
Expr contains(std::string_view x) { return seq({dot_star(), lit(x), dot_star()}); }
Expr inter(Expr a, Expr b) { return Expr::intersect(std::move(a), std::move(b)); }
Expr excl(Expr a, Expr b) { return Expr::exclude(std::move(a), std::move(b)); }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The expression compiled into a DFA and used as a Dfa leaf.
Expr dfa_leaf(const Expr& e) {
  base::Result<LexerDfa> dfa = compile_terminal_dfa(std::span<const Expr>(&e, 1));
  if (!dfa.has_value()) ADD_FAILURE() << dfa.error().display();
  return Expr::dfa(std::make_shared<const LexerDfa>(dfa.has_value() ? std::move(*dfa) : LexerDfa()));
}

// ---- The eager reference ---------------------------------------------------

// The terminal compiled into one DFA (group 0), walked over sets of states.
// `coreach` marks the states from which an accepting state is reachable.
class EagerReference {
 public:
  explicit EagerReference(const Expr& e) {
    base::Result<LexerDfa> compiled = compile_terminal_dfa(std::span<const Expr>(&e, 1));
    if (!compiled.has_value()) {
      ADD_FAILURE() << compiled.error().display();
      return;
    }
    dfa_ = std::move(*compiled);
    const uint32_t n = dfa_.num_states();
    std::vector<std::vector<uint32_t>> preds(n);
    for (uint32_t s = 0; s < n; ++s) {
      for (const LexerTransition& t : dfa_.state(s).transitions) preds[t.target].push_back(s);
      for (uint32_t t : dfa_.state(s).epsilons) preds[t].push_back(s);
    }
    coreach_.assign(n, false);
    std::deque<uint32_t> queue;
    for (uint32_t s = 0; s < n; ++s) {
      if (dfa_.state(s).finalizers.contains(0)) {
        coreach_[s] = true;
        queue.push_back(s);
      }
    }
    while (!queue.empty()) {
      const uint32_t s = queue.front();
      queue.pop_front();
      for (uint32_t p : preds[s]) {
        if (!coreach_[p]) {
          coreach_[p] = true;
          queue.push_back(p);
        }
      }
    }
  }

  std::vector<uint32_t> start() const {
    const uint32_t zero = 0;
    return dfa_.num_states() == 0 ? std::vector<uint32_t>{}
                                  : dfa_.epsilon_closure(std::span<const uint32_t>(&zero, 1));
  }
  std::vector<uint32_t> step(const std::vector<uint32_t>& set, uint8_t b) const {
    return dfa_.step_set(set, b);
  }
  std::vector<uint32_t> run(std::string_view s) const {
    std::vector<uint32_t> set = start();
    for (char c : s) set = step(set, static_cast<uint8_t>(c));
    return set;
  }
  bool accepts(const std::vector<uint32_t>& set) const {
    return std::any_of(set.begin(), set.end(),
                       [&](uint32_t s) { return dfa_.state(s).finalizers.contains(0); });
  }
  bool viable(const std::vector<uint32_t>& set) const {
    return std::any_of(set.begin(), set.end(), [&](uint32_t s) { return coreach_[s]; });
  }
  // Some non-empty continuation is accepted.
  bool has_future(const std::vector<uint32_t>& set) const {
    for (uint32_t b = 0; b < 256; ++b) {
      if (viable(step(set, static_cast<uint8_t>(b)))) return true;
    }
    return false;
  }

 private:
  LexerDfa dfa_;
  std::vector<bool> coreach_;
};

// Every string over `alphabet` of length 0..max_len.
std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t begin = 0, len = 0; len < max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// ---- Runtimes ----------------------------------------------------------------

enum class Mode { kPlain, kPlainWithOracle, kPreserve, kCoordinate };

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::kPlain: return "plain";
    case Mode::kPlainWithOracle: return "plain+oracle";
    case Mode::kPreserve: return "preserve";
    case Mode::kCoordinate: return "coordinate";
  }
  return "?";
}

constexpr uint32_t kPhysical = 10;
constexpr uint32_t kRoot = 3;

struct Installation {
  std::shared_ptr<VirtualStateAllocator> allocator;
  std::shared_ptr<VirtualRuntimeStateOwners> owners;

  // Runtime i's root is roots[i].
  static Installation make(uint32_t physical, std::vector<uint32_t> roots) {
    Installation inst;
    inst.allocator = std::make_shared<VirtualStateAllocator>(physical);
    inst.owners = VirtualRuntimeStateOwners::create(physical, roots);
    return inst;
  }
};

std::shared_ptr<VirtualResidualRuntime> make_runtime(const Expr& e, Mode mode,
                                                     const Installation& inst,
                                                     uint32_t index = 0, uint32_t root = kRoot,
                                                     uint32_t physical = kPhysical) {
  const bool preserve = mode == Mode::kPreserve;
  const bool without = mode == Mode::kPlain;
  const bool coordinate = mode == Mode::kCoordinate;
  return VirtualResidualRuntime::create(e, index, /*terminal=*/1, /*terminal_count=*/3, physical,
                                        root, inst.allocator, inst.owners, preserve, without,
                                        coordinate, std::nullopt);
}

std::shared_ptr<VirtualResidualRuntime> make_runtime(const Expr& e, Mode mode) {
  return make_runtime(e, mode, Installation::make(kPhysical, {kRoot}));
}

// What a state answers, for comparing runs.
struct Answers {
  uint8_t accept = 0;
  uint8_t future = 0;
  bool live = false;
  friend bool operator==(const Answers&, const Answers&) = default;
};

Answers answers_of(const VirtualResidualRuntime& rt, uint32_t state) {
  Answers a;
  a.accept = rt.accept_state(state);
  base::Result<uint8_t> f = rt.has_future(state);
  a.future = f.has_value() ? *f : 9;
  const BitSet* groups = rt.future_groups(state);
  a.live = groups == &rt.live;
  return a;
}

// Walks the runtime from its root over every string of `alphabet` up to
// `max_len` that the terminal can still complete, checking each step and
// each reached state against the eager reference. Returns string -> state.
void check_walk(const VirtualResidualRuntime& rt, const EagerReference& ref,
                std::string_view alphabet, size_t max_len, bool exact_futures,
                std::map<std::string, uint32_t>* reached_out = nullptr) {
  std::map<std::string, uint32_t> local;
  std::map<std::string, uint32_t>& reached = reached_out != nullptr ? *reached_out : local;
  std::map<uint32_t, std::string> first_by_state;
  struct Item {
    std::string s;
    uint32_t state;
    std::vector<uint32_t> set;
  };
  std::vector<Item> stack{{"", rt.root_state, ref.start()}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    SCOPED_TRACE("after \"" + item.s + "\"");
    reached[item.s] = item.state;
    const bool root = item.s.empty();

    // Acceptance (the root stands for the empty input and never accepts).
    const bool accepts = !root && ref.accepts(item.set);
    EXPECT_EQ(rt.accept_state(item.state), accepts ? 1 : 0);
    EXPECT_EQ(rt.finalizers(item.state), accepts ? &rt.accepting : &rt.dead);
    EXPECT_EQ(rt.accepted_terminals(item.state),
              accepts ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});

    // Futures: has_future is exact; future_groups may be optimistic unless
    // an oracle decides.
    const bool future = ref.has_future(item.set);
    base::Result<uint8_t> hf = rt.has_future(item.state);
    ASSERT_TRUE(hf.has_value()) << hf.error().display();
    EXPECT_EQ(*hf, future ? 1 : 0);
    const BitSet* groups = rt.future_groups(item.state);
    ASSERT_NE(groups, nullptr);
    if (exact_futures || future) {
      EXPECT_EQ(groups, future ? &rt.live : &rt.dead);
    }

    EXPECT_TRUE(rt.owns_state(item.state));
    if (!root) {
      // Reuse is sound: the first string that reached this state has the
      // same continuations (checked up to two or three more bytes).
      auto [it, fresh] = first_by_state.emplace(item.state, item.s);
      if (!fresh) {
        for (const std::string& w : all_strings(alphabet, alphabet.size() > 3 ? 2 : 3)) {
          EXPECT_EQ(ref.accepts(ref.run(it->second + w)), ref.accepts(ref.run(item.s + w)))
              << "\"" << it->second << "\" and \"" << item.s << "\" share state " << item.state
              << " but differ on \"" << w << "\"";
        }
      }
    }

    // Steps: a string the terminal can complete must have a state; a missing
    // state means nothing completes it. transitions() lists the same steps.
    std::optional<std::vector<LexerTransition>> listed = rt.transitions(item.state);
    ASSERT_TRUE(listed.has_value());
    for (const LexerTransition& t : *listed) {
      EXPECT_EQ(rt.next_state(item.state, t.byte), std::optional<uint32_t>(t.target));
    }
    for (char c : alphabet) {
      const uint8_t b = static_cast<uint8_t>(c);
      const std::optional<uint32_t> next = rt.next_state(item.state, b);
      std::vector<uint32_t> set = ref.step(item.set, b);
      const bool viable = ref.viable(set);
      const bool is_listed = std::any_of(listed->begin(), listed->end(),
                                         [&](const LexerTransition& t) { return t.byte == b; });
      EXPECT_EQ(is_listed, next.has_value()) << "byte " << c;
      if (viable) {
        EXPECT_TRUE(next.has_value()) << "no step on '" << c << "'";
      }
      if (!next.has_value()) continue;
      EXPECT_EQ(rt.next_state(item.state, b), next) << "a repeated step moves elsewhere";
      EXPECT_NE(*next, rt.root_state) << "a non-empty input reached the root state";
      EXPECT_GE(*next, rt.physical_state_count);
      EXPECT_LT(*next, 0x80000000u);
      if (!viable) {
        EXPECT_EQ(rt.accept_state(*next), 0);
        EXPECT_EQ(rt.has_future(*next).value_or(9), 0);
      } else if (item.s.size() < max_len) {
        stack.push_back({item.s + c, *next, std::move(set)});
      }
    }
  }
}

// ---- Differential walks --------------------------------------------------------

struct WalkCase {
  const char* name;
  Expr expr;
  std::string alphabet;
  size_t max_len;
};

std::vector<WalkCase> derivative_cases() {
  std::vector<WalkCase> cases;
  cases.push_back({"intersection of repeats",
                   inter(rep(choice({lit("a"), lit("b")}), 0, std::nullopt),
                         rep(cls("abc"), 2, 5)),
                   "abc", 7});
  cases.push_back({"repeat intersected with a containment",
                   inter(rep(cls("abc"), 2, 6), contains("cb")), "abc", 7});
  cases.push_back({"exclusion of a repeat", excl(rep(lit("ab"), 0, std::nullopt), lit("abab")),
                   "ab", 8});
  cases.push_back({"exclusion of an intersection",
                   excl(rep(choice({lit("a"), lit("bc")}), 1, 4),
                        inter(contains("a"), rep(cls("ab"), 2, 3))),
                   "abc", 7});
  cases.push_back({"star intersection that returns to the root residual",
                   inter(rep(lit("ab"), 0, std::nullopt), rep(cls("ab"), 0, std::nullopt)),
                   "ab", 7});
  cases.push_back({"nested repeat of an intersection",
                   rep(inter(rep(cls("ab"), 1, 3), contains("b")), 1, 3), "ab", 7});
  cases.push_back({"dfa leaf inside an intersection",
                   inter(dfa_leaf(rep(choice({lit("ab"), lit("b")}), 0, std::nullopt)),
                         rep(cls("ab"), 0, 4)),
                   "ab", 7});
  cases.push_back({"dead intersection", inter(lit("ab"), lit("ac")), "abc", 3});
  cases.push_back({"nullable terminal", choice({Expr::epsilon(), inter(lit("ab"), contains("b"))}),
                   "ab", 4});
  return cases;
}

TEST(ResidualRuntimeTest, DerivativeModeAgreesWithEagerCompile) {
  for (const WalkCase& c : derivative_cases()) {
    SCOPED_TRACE(c.name);
    const EagerReference ref(c.expr);
    // The eager DFA is itself checked against the reference matcher.
    for (const std::string& s : all_strings(c.alphabet, std::min<size_t>(c.max_len, 6))) {
      ASSERT_EQ(ref.accepts(ref.run(s)), test_support::ref_matches(c.expr, bytes_of(s))) << s;
    }
    std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(c.expr, Mode::kPlain);
    ASSERT_NE(rt, nullptr);
    EXPECT_FALSE(rt->coordinate_runtime);
    EXPECT_FALSE(rt->has_liveness_oracle());
    check_walk(*rt, ref, c.alphabet, c.max_len, /*exact_futures=*/false);
  }
}

std::vector<WalkCase> bounded_code_cases() {
  auto code = [](Expr body, uint64_t min, uint64_t max) {
    return seq({lit("<"), rep(std::move(body), min, max), lit(">")});
  };
  std::vector<WalkCase> cases;
  cases.push_back({"<(ab|cd){3,6}> & .*c.*",
                   inter(code(choice({lit("ab"), lit("cd")}), 3, 6), contains("c")), "<>abcd",
                   15});
  cases.push_back({"<(ab|cd){3,40}> & .*c.*",
                   inter(code(choice({lit("ab"), lit("cd")}), 3, 40), contains("c")), "<>abcd",
                   13});
  cases.push_back({"<(a|bc){0,4}> & .*a.*a.* & not .*bcbc.*",
                   inter(inter(code(choice({lit("a"), lit("bc")}), 0, 4),
                               seq({dot_star(), lit("a"), dot_star(), lit("a"), dot_star()})),
                         excl(dot_star(), contains("bcbc"))),
                   "<>abc", 11});
  cases.push_back({"<[ab]{1,3}> & (<a.* | <b[ab]{0,2}>)",
                   inter(code(cls("ab"), 1, 3),
                         choice({seq({lit("<a"), dot_star()}),
                                 seq({lit("<b"), rep(cls("ab"), 0, 2), lit(">")})})),
                   "<>ab", 6});
  return cases;
}

TEST(ResidualRuntimeTest, BoundedCodeModesAgreeWithEagerCompile) {
  for (const WalkCase& c : bounded_code_cases()) {
    SCOPED_TRACE(c.name);
    const EagerReference ref(c.expr);
    for (const std::string& s : all_strings(c.alphabet, 5)) {
      ASSERT_EQ(ref.accepts(ref.run(s)), test_support::ref_matches(c.expr, bytes_of(s))) << s;
    }
    for (Mode mode : {Mode::kPlainWithOracle, Mode::kPreserve, Mode::kCoordinate}) {
      SCOPED_TRACE(mode_name(mode));
      std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(c.expr, mode);
      ASSERT_NE(rt, nullptr);
      ASSERT_TRUE(rt->has_liveness_oracle());
      EXPECT_EQ(rt->coordinate_runtime, mode == Mode::kCoordinate);
      EXPECT_EQ(rt->preserve_oracle_coordinate, mode == Mode::kPreserve);
      if (mode == Mode::kCoordinate) {
        EXPECT_NE(rt->direct_coordinate_stepper, nullptr);
      } else {
        EXPECT_EQ(rt->direct_coordinate_stepper, nullptr);
      }
      std::map<std::string, uint32_t> reached;
      check_walk(*rt, ref, c.alphabet, c.max_len,
                 /*exact_futures=*/mode != Mode::kPlainWithOracle, &reached);
      if (mode == Mode::kPlainWithOracle) continue;
      // Coordinates: every reached state has one, and the coordinate leads
      // back to the same state.
      for (const auto& [s, state] : reached) {
        std::optional<BoundedCodeOracleCoordinate> coordinate = rt->coordinate_of(state);
        ASSERT_TRUE(coordinate.has_value()) << s;
        if (mode == Mode::kCoordinate) {
          EXPECT_EQ(rt->state_for_coordinate(*coordinate, rt->runtime_index),
                    std::optional<uint32_t>(state));
          EXPECT_EQ(rt->state_summary(state), std::make_optional(std::make_pair(
                                                  *coordinate, rt->runtime_index)));
          EXPECT_EQ(rt->coordinate_future(*coordinate, rt->runtime_index),
                    *rt->has_future(state));
          EXPECT_EQ(rt->coordinate_future(*coordinate, rt->runtime_index + 1), 2);
          EXPECT_EQ(rt->state_for_coordinate(*coordinate, rt->runtime_index + 1), std::nullopt);
        } else {
          EXPECT_EQ(rt->state_for_coordinate(*coordinate, rt->runtime_index), std::nullopt);
          EXPECT_EQ(rt->state_summary(state), std::nullopt);
        }
      }
    }
  }
}

TEST(ResidualRuntimeTest, PlainModeCoordinatesTurnAmbiguousWhenPathsDisagree) {
  // "<a" and "<b" reach the same residual ([ab]{0,2}>) with different
  // pattern states.
  const Expr e = bounded_code_cases()[3].expr;
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(e, Mode::kPlainWithOracle);
  ASSERT_NE(rt, nullptr);
  const uint32_t lt = *rt->next_state(rt->root_state, '<');
  const uint32_t via_a = *rt->next_state(lt, 'a');
  ASSERT_TRUE(rt->coordinate_of(via_a).has_value());
  EXPECT_EQ(rt->coordinate_of(lt)->envelope.tag(), BoundedCodeEnvelope::kBodyTag);
  const uint32_t via_b = *rt->next_state(lt, 'b');
  EXPECT_EQ(via_a, via_b);
  EXPECT_FALSE(rt->coordinate_of(via_a).has_value());
  // The future now comes from the arena, and stays right.
  EXPECT_EQ(rt->has_future(via_a).value_or(9), 1);
  EXPECT_EQ(rt->future_groups(via_a), &rt->live);
}

TEST(ResidualRuntimeTest, StatesAreReusedAndIdsDense) {
  // .*c.* forgets the order of a and b before the first c.
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(inter(rep(cls("abc"), 2, 6), contains("c")), Mode::kPlain);
  ASSERT_NE(rt, nullptr);
  auto walk = [&](std::string_view s) {
    uint32_t state = rt->root_state;
    for (char c : s) state = *rt->next_state(state, static_cast<uint8_t>(c));
    return state;
  };
  const uint32_t ab = walk("ab");
  EXPECT_EQ(walk("ba"), ab);
  EXPECT_EQ(walk("aa"), ab);
  EXPECT_NE(walk("ac"), ab);
  EXPECT_EQ(walk("ca"), walk("ac"));
  // "a", "ab", "ac": the first three ids of the installation, in order.
  EXPECT_EQ(walk("a"), kPhysical);
  EXPECT_EQ(ab, kPhysical + 1);
  EXPECT_EQ(walk("ac"), kPhysical + 2);
  EXPECT_EQ(walk("c"), kPhysical + 3);
  EXPECT_EQ(rt->state_owner(kPhysical + 3), std::optional<uint32_t>(0));
  EXPECT_EQ(rt->state_owner(kPhysical + 4), std::nullopt);
}

TEST(ResidualRuntimeTest, RuntimesSharingAnAllocatorGetDisjointIds) {
  const Installation inst = Installation::make(kPhysical, {kRoot, kRoot + 1});
  const Expr e0 = inter(rep(cls("ab"), 0, 5), contains("b"));
  const Expr e1 = excl(rep(cls("ab"), 1, 4), lit("ab"));
  std::shared_ptr<VirtualResidualRuntime> r0 = make_runtime(e0, Mode::kPlain, inst, 0, kRoot);
  std::shared_ptr<VirtualResidualRuntime> r1 = make_runtime(e1, Mode::kPlain, inst, 1, kRoot + 1);
  ASSERT_NE(r0, nullptr);
  ASSERT_NE(r1, nullptr);
  std::map<uint32_t, int> owner_by_id;
  std::vector<std::pair<uint32_t, uint32_t>> frontier{{0, r0->root_state}, {1, r1->root_state}};
  // Interleave the two walks breadth first.
  for (size_t i = 0; i < frontier.size() && frontier.size() < 200; ++i) {
    const auto [which, state] = frontier[i];
    const VirtualResidualRuntime& rt = which == 0 ? *r0 : *r1;
    for (char c : std::string("ab")) {
      std::optional<uint32_t> t = rt.next_state(state, static_cast<uint8_t>(c));
      if (!t) continue;
      auto [it, fresh] = owner_by_id.emplace(*t, which);
      EXPECT_EQ(it->second, static_cast<int>(which)) << "id " << *t << " in both runtimes";
      if (fresh) frontier.push_back({which, *t});
    }
  }
  ASSERT_GE(owner_by_id.size(), 8u);
  // Dense from the physical count, and every id is answered by its owner only.
  uint32_t expected = kPhysical;
  for (const auto& [id, which] : owner_by_id) {
    EXPECT_EQ(id, expected++);
    const VirtualResidualRuntime& owner = which == 0 ? *r0 : *r1;
    const VirtualResidualRuntime& other = which == 0 ? *r1 : *r0;
    EXPECT_TRUE(owner.owns_state(id));
    EXPECT_FALSE(other.owns_state(id));
    EXPECT_EQ(other.accept_state(id), 2);
    EXPECT_EQ(other.finalizers(id), nullptr);
    EXPECT_EQ(other.accepted_terminals(id), std::nullopt);
    EXPECT_EQ(other.future_groups(id), nullptr);
    EXPECT_EQ(other.has_future(id).value_or(9), 2);
    EXPECT_EQ(other.transitions(id), std::nullopt);
    EXPECT_EQ(other.next_state(id, 'a'), std::nullopt);
  }
}

// ---- Construction ----------------------------------------------------------------

Expr bounded_code_terminal() { return bounded_code_cases()[0].expr; }

TEST(ResidualRuntimeTest, ConstructionRefusals) {
  const Expr e = inter(rep(cls("ab"), 0, 5), contains("b"));
  auto build = [&](uint32_t index, uint32_t terminal, uint32_t count, uint32_t physical,
                   uint32_t root, const Installation& inst) {
    return VirtualResidualRuntime::create(e, index, terminal, count, physical, root,
                                          inst.allocator, inst.owners, false, true, false,
                                          std::nullopt);
  };
  const Installation inst = Installation::make(kPhysical, {kRoot, kRoot + 1});
  EXPECT_NE(build(0, 2, 3, kPhysical, kRoot, inst), nullptr);
  EXPECT_EQ(build(0, 3, 3, kPhysical, kRoot, inst), nullptr);       // terminal == count
  EXPECT_EQ(build(0, 2, 3, kRoot, kRoot, inst), nullptr);           // root == physical
  EXPECT_EQ(build(1, 2, 3, kPhysical, kRoot, inst), nullptr);       // root owned by runtime 0
  EXPECT_EQ(build(0, 2, 3, kPhysical, kRoot + 2, inst), nullptr);   // root owned by nobody
  EXPECT_NE(build(1, 2, 3, kPhysical, kRoot + 1, inst), nullptr);

  // Preserve mode needs a bounded-code intersection.
  EXPECT_EQ(make_runtime(e, Mode::kPreserve), nullptr);
  EXPECT_NE(make_runtime(bounded_code_terminal(), Mode::kPreserve), nullptr);
  // Coordinate mode without an oracle is plain mode.
  std::shared_ptr<VirtualResidualRuntime> plain = make_runtime(e, Mode::kCoordinate);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->coordinate_runtime);
  EXPECT_EQ(plain->direct_coordinate_stepper, nullptr);
  EXPECT_FALSE(plain->has_liveness_oracle());
}

TEST(ResidualRuntimeTest, RecordFields) {
  const Installation inst = Installation::make(kPhysical, {kRoot});
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(
      inter(rep(cls("ab"), 0, 5), contains("b")), Mode::kPlain, inst);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->runtime_index, 0u);
  EXPECT_EQ(rt->terminal, 1u);
  EXPECT_EQ(rt->root_state, kRoot);
  EXPECT_EQ(rt->physical_state_count, kPhysical);
  EXPECT_TRUE(rt->root_has_future);
  EXPECT_EQ(rt->accepting, BitSet::from_indices(3, {1}));
  EXPECT_EQ(rt->live, BitSet::from_indices(3, {1}));
  EXPECT_EQ(rt->dead, BitSet(3));
  EXPECT_EQ(rt->accepting_list, std::vector<uint32_t>{1});
  EXPECT_EQ(rt->state_allocator, inst.allocator);
  EXPECT_EQ(rt->state_owners, inst.owners);
  ResidualStoreGuard store = rt->lock_store();
  EXPECT_EQ(store->state_by_residual.size(), store->root + 1u);
  EXPECT_EQ(store->state_by_residual[store->root], kRoot);
  EXPECT_EQ(store->oracle_coordinates.size(), store->arena.num_nodes());
  EXPECT_EQ(store->oracle_language_finite, 2);
  EXPECT_FALSE(store->oracle_byte_to_class.has_value());
  EXPECT_TRUE(store->coordinate_by_state.empty());
}

TEST(ResidualRuntimeTest, ModeRegistersTheRoot) {
  for (Mode mode : {Mode::kPlainWithOracle, Mode::kPreserve, Mode::kCoordinate}) {
    SCOPED_TRACE(mode_name(mode));
    std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(bounded_code_terminal(), mode);
    ASSERT_NE(rt, nullptr);
    ResidualStoreGuard store = rt->lock_store();
    const BoundedCodeOracleCoordinate start = BoundedCodeOracleCoordinate::start();
    EXPECT_EQ(store->oracle_coordinates[store->root],
              ResidualOracleCoordinateEntry::exact(start));
    EXPECT_TRUE(store->oracle_byte_to_class.has_value());
    EXPECT_EQ(store->oracle_language_finite, 1);  // (ab|cd) is finite
    EXPECT_EQ(store->state_by_oracle_coordinate.size(), mode == Mode::kCoordinate ? 1u : 0u);
    EXPECT_EQ(store->state_by_residual_coordinate.size(), mode == Mode::kPreserve ? 1u : 0u);
    EXPECT_EQ(store->coordinate_by_state.size(), mode == Mode::kPlainWithOracle ? 0u : 1u);
    if (mode != Mode::kPlainWithOracle) {
      EXPECT_EQ(store->coordinate_by_state.at(kRoot), start);
    }
  }
}

TEST(ResidualRuntimeTest, EmptyLanguageRoot) {
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(Expr::byte_class(U8Set()), Mode::kPlain);
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(rt->root_has_future);
  EXPECT_EQ(rt->next_state(kRoot, 'a'), std::nullopt);
  EXPECT_EQ(rt->transitions(kRoot), std::make_optional(std::vector<LexerTransition>{}));
  EXPECT_EQ(rt->future_groups(kRoot), &rt->dead);
  EXPECT_EQ(rt->accept_state(kRoot), 0);
}

TEST(ResidualRuntimeTest, RootNeverAcceptsEvenForNullableTerminals) {
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(rep(inter(cls("ab"), cls("a")), 0, 3), Mode::kPlain);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->accept_state(kRoot), 0);
  EXPECT_EQ(rt->finalizers(kRoot), &rt->dead);
}

TEST(ResidualRuntimeTest, LivenessOracleSwitch) {
  const Expr e = bounded_code_terminal();
  struct Row {
    const char* value;  // nullptr: unset
    bool oracle;
  };
  const Row rows[] = {{nullptr, true}, {" off ", false}, {"0", false}, {"no", false},
                      {"false", false}, {"OFF", true},  {"", true},    {"False", true},
                      {"1", true},     {"\xff", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value == nullptr ? "<unset>" : row.value);
    ScopedEnv env("QUORVEL_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", row.value);
    std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(e, Mode::kPlainWithOracle);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->has_liveness_oracle(), row.oracle);
    // Asked not to consult the switch: no oracle whatever it says.
    EXPECT_FALSE(make_runtime(e, Mode::kPlain)->has_liveness_oracle());
    // Preserve mode builds one whatever the switch says.
    EXPECT_TRUE(make_runtime(e, Mode::kPreserve)->has_liveness_oracle());
  }
}

TEST(ResidualRuntimeTest, PassedOracleIsUsed) {
  const Expr e = bounded_code_terminal();
  std::optional<BoundedCodeIntersectionOracle> oracle = bounded_code_oracle(e, false);
  ASSERT_TRUE(oracle.has_value());
  const Installation inst = Installation::make(kPhysical, {kRoot});
  // Not even the switch is needed when the caller brings the oracle.
  std::shared_ptr<VirtualResidualRuntime> rt = VirtualResidualRuntime::create(
      e, 0, 1, 3, kPhysical, kRoot, inst.allocator, inst.owners, false, true, true,
      std::move(oracle));
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->coordinate_runtime);
  EXPECT_TRUE(rt->has_liveness_oracle());
}

TEST(ResidualRuntimeTest, ProfileLine) {
  const Expr e = bounded_code_terminal();
  {
    ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_RESIDUAL", "0");
    ::testing::internal::CaptureStderr();
    ASSERT_NE(make_runtime(e, Mode::kPlainWithOracle), nullptr);
    // Refused before the arena: no line.
    EXPECT_EQ(VirtualResidualRuntime::create(e, 0, 3, 3, kPhysical, kRoot, nullptr, nullptr,
                                             false, true, false, std::nullopt),
              nullptr);
    const std::string out = ::testing::internal::GetCapturedStderr();
    const std::regex line(
        "\\[quorvel/profile\\]\\[dynamic_residual_new\\] terminal=1 preserve_coordinate=false "
        "arena_states=[0-9]+ arena_ms=[0-9]+\\.[0-9]{3} oracle=true oracle_ms=[0-9]+\\.[0-9]{3}\n");
    // Other profile lines (the oracle's own) may come before it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    EXPECT_EQ(out.find("dynamic_residual_new", m.position() + m.length()), std::string::npos)
        << out;
  }
  {
    ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_RESIDUAL", nullptr);
    ::testing::internal::CaptureStderr();
    ASSERT_NE(make_runtime(e, Mode::kPlainWithOracle), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("dynamic_residual_new"),
              std::string::npos);
  }
  {
    // Preserve mode without an oracle is refused after the line.
    ScopedEnv env("QUORVEL_PROFILE_DYNAMIC_RESIDUAL", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(make_runtime(inter(lit("ab"), contains("b")), Mode::kPreserve), nullptr);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[quorvel/profile][dynamic_residual_new] terminal=1 "
                       "preserve_coordinate=true arena_states="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" oracle=false oracle_ms="), std::string::npos) << out;
  }
}

// ---- Id space -------------------------------------------------------------------

TEST(ResidualRuntimeTest, IdExhaustionIsTheFatalErrorNotCorruption) {
  // An installation whose physical range ends just below the tag bit.
  constexpr uint32_t kHigh = 0x7FFFFFF0u;
  const Installation inst = Installation::make(kHigh, {5, 6});
  const Expr e = rep(cls("ab"), 0, 10);
  const Expr e1 = inter(rep(cls("ab"), 0, 10), contains("a"));
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(e, Mode::kPlain, inst, 0, 5, kHigh);
  std::shared_ptr<VirtualResidualRuntime> other =
      make_runtime(e1, Mode::kPlain, inst, 1, 6, kHigh);
  ASSERT_NE(rt, nullptr);
  ASSERT_NE(other, nullptr);
  inst.allocator->next.store(0x7FFFFFFEu);
  const uint32_t s1 = *rt->next_state(5, 'a');
  const uint32_t s2 = *rt->next_state(s1, 'a');
  EXPECT_EQ(s1, 0x7FFFFFFEu);
  EXPECT_EQ(s2, 0x7FFFFFFFu);
  EXPECT_TRUE(rt->owns_state(s2));
  EXPECT_EQ(fatal_text([&] { (void)rt->next_state(s2, 'a'); }),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit "
            "tag");
  // The counter stays at the tag bit: the other runtime fails the same way,
  // and nothing was handed out with the tag bit.
  EXPECT_EQ(fatal_text([&] { (void)other->next_state(6, 'a'); }),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit "
            "tag");
  EXPECT_EQ(inst.allocator->next.load(), 0x80000000u);
  EXPECT_EQ(inst.owners->owner_of(0x80000000u), std::nullopt);
  // The failed runtime's lock is poisoned; its queries stop.
  EXPECT_EQ(fatal_text([&] { (void)rt->accept_state(s1); }),
            "virtual residual runtime lock poisoned");
  EXPECT_EQ(rt->state_for_coordinate(BoundedCodeOracleCoordinate::start(), 0), std::nullopt);
}

TEST(ResidualRuntimeTest, RefusedClaimIsFatal) {
  const Installation inst = Installation::make(kPhysical, {kRoot, kRoot + 1});
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(rep(cls("ab"), 0, 10), Mode::kPlain, inst, 0, kRoot);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(inst.owners->claim(kPhysical, 1));  // someone else holds the next id
  EXPECT_EQ(fatal_text([&] { (void)rt->next_state(kRoot, 'a'); }),
            "residual virtual state owner index must follow shared allocator");
}

TEST(ResidualRuntimeTest, CoordinateModeInterningExhaustsTheSameWay) {
  constexpr uint32_t kHigh = 0x7FFFFFF0u;
  const Installation inst = Installation::make(kHigh, {5});
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(bounded_code_terminal(), Mode::kCoordinate, inst, 0, 5, kHigh);
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->coordinate_runtime);
  inst.allocator->next.store(0x7FFFFFFFu);
  const std::optional<uint32_t> s1 = rt->next_state(5, '<');
  EXPECT_EQ(s1, std::optional<uint32_t>(0x7FFFFFFFu));
  EXPECT_EQ(fatal_text([&] { (void)rt->transitions(*s1); }),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit "
            "tag");
}

// ---- Persisted rows -------------------------------------------------------------

TEST(ResidualRuntimeTest, PersistedRowsAnswerRepeatedSteps) {
  VirtualResidualRuntime::testing_only_force_persist_transitions(true);
  std::shared_ptr<VirtualResidualRuntime> rt =
      make_runtime(inter(rep(cls("ab"), 0, 5), contains("b")), Mode::kPlain);
  ASSERT_NE(rt, nullptr);
  const uint32_t a = *rt->next_state(kRoot, 'a');
  EXPECT_EQ(rt->next_state(kRoot, 'c'), std::nullopt);
  uint64_t nodes_after_first = 0;
  {
    ResidualStoreGuard store = rt->lock_store();
    const ResidualTransitionRow& row = *store->transition_rows_by_state.at(kRoot);
    EXPECT_EQ(row['a'], a);
    EXPECT_EQ(row['c'], kResidualRowNoTransition);
    EXPECT_EQ(row['b'], kResidualRowNotComputed);
    nodes_after_first = store->arena.num_nodes();
    // Make the row the only source: a wrong answer planted here must come back.
    store->transition_rows_by_state.at(kRoot)->at('a') = 77;
  }
  EXPECT_EQ(rt->next_state(kRoot, 'a'), std::optional<uint32_t>(77));
  EXPECT_EQ(rt->next_state(kRoot, 'c'), std::nullopt);
  EXPECT_EQ(rt->lock_store()->arena.num_nodes(), nodes_after_first);
  VirtualResidualRuntime::testing_only_force_persist_transitions(std::nullopt);
  // Without the switch the row is not consulted.
  EXPECT_EQ(rt->next_state(kRoot, 'a'), std::optional<uint32_t>(a));
}

// ---- Budgets -----------------------------------------------------------------------

TEST(ResidualRuntimeTest, HasFutureReportsTheBudgetAndFutureGroupsStaysOptimistic) {
  // A dead intersection that only a search of more than 262,144 residuals
  // can prove dead: two counters of length 2^19 and 2^19 + 1 over one byte.
  const Expr e = inter(rep(cls("a"), 1 << 19, 1 << 19), rep(cls("a"), (1 << 19) + 1, (1 << 19) + 1));
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(e, Mode::kPlain);
  ASSERT_NE(rt, nullptr);
  const uint32_t s = *rt->next_state(kRoot, 'a');
  base::Result<uint8_t> f = rt->has_future(s);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "dynamic residual liveness exceeded state budget (262144)");
  EXPECT_EQ(rt->future_groups(s), &rt->live);
}

// ---- Threads -------------------------------------------------------------------------

TEST(ResidualRuntimeTest, ConcurrentQueriesGiveTheSerialAnswers) {
  for (Mode mode : {Mode::kPlain, Mode::kPreserve, Mode::kCoordinate}) {
    SCOPED_TRACE(mode_name(mode));
    const Expr e = bounded_code_cases()[0].expr;
    const std::vector<std::string> strings = all_strings("<>abcd", 5);
    auto run = [&](const VirtualResidualRuntime& rt, uint64_t seed) {
      std::vector<size_t> order(strings.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::mt19937_64 rng(seed);
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::pair<uint32_t, Answers>> out(strings.size(), {UINT32_MAX, {}});
      for (size_t i : order) {
        std::optional<uint32_t> state = rt.root_state;
        for (char c : strings[i]) {
          state = rt.next_state(*state, static_cast<uint8_t>(c));
          if (!state) break;
        }
        if (state) out[i] = {*state, answers_of(rt, *state)};
      }
      return out;
    };
    std::shared_ptr<VirtualResidualRuntime> serial_rt = make_runtime(e, mode);
    ASSERT_NE(serial_rt, nullptr);
    const auto serial = run(*serial_rt, 0);

    std::shared_ptr<VirtualResidualRuntime> shared_rt = make_runtime(e, mode);
    constexpr int kThreads = 4;
    std::vector<std::vector<std::pair<uint32_t, Answers>>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { results[t] = run(*shared_rt, 100 + t); });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      for (size_t i = 0; i < strings.size(); ++i) {
        ASSERT_EQ(results[t][i].first == UINT32_MAX, serial[i].first == UINT32_MAX)
            << strings[i];
        EXPECT_EQ(results[t][i].second, serial[i].second) << strings[i];
        // One runtime: every thread saw the same state for the same string.
        EXPECT_EQ(results[t][i].first, results[0][i].first) << strings[i];
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::lexer
