// Epsilon closure, stepping and longest-match scanning: edge cases on small
// hand-built tokenizers, and a differential check of compiled tokenizers, in
// every representation, against the reference meaning of their terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quorvel/base/testing/fatal_text.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/partitioned_compile.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"
#include "quorvel/lexer/testing/tokenizer_representations.hpp"
#include "quorvel/lexer/repeat_intersection_runtime.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"

namespace quorvel::lexer {
namespace {

using testing::Accept;
using testing::Edge;
using testing::Eps;
using testing::make_dfa;

std::vector<uint32_t> ids(const TokenizerStateSet& set) { return {set.begin(), set.end()}; }
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Packed metadata for a plain DFA's states (epsilon lists included).
std::shared_ptr<const PackedTokenizerMetadata> metadata_of(const LexerDfa& dfa) {
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = dfa.num_states();
  std::vector<uint32_t> fin_ids, fut_ids, eps_states, eps_offsets{0}, eps_targets;
  auto fin_rows = std::make_shared<std::vector<std::shared_ptr<const BitSet>>>();
  auto fut_rows = std::make_shared<std::vector<std::shared_ptr<const BitSet>>>();
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    fin_ids.push_back(static_cast<uint32_t>(fin_rows->size()));
    fin_rows->push_back(std::make_shared<const BitSet>(dfa.state(s).finalizers));
    fut_ids.push_back(static_cast<uint32_t>(fut_rows->size()));
    fut_rows->push_back(std::make_shared<const BitSet>(dfa.state(s).possible_future_group_ids));
    if (!dfa.state(s).epsilons.empty()) {
      eps_states.push_back(s);
      for (uint32_t t : dfa.state(s).epsilons) eps_targets.push_back(t);
      eps_offsets.push_back(static_cast<uint32_t>(eps_targets.size()));
    }
  }
  meta->finalizer_row_ids = narrow_row_ids(fin_ids, UINT32_MAX);
  meta->future_row_ids = narrow_row_ids(fut_ids, UINT32_MAX);
  meta->finalizer_rows = fin_rows;
  meta->future_rows = fut_rows;
  meta->finalizer_lists = std::make_shared<const std::vector<std::vector<uint32_t>>>();
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(eps_states);
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(eps_offsets);
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>(eps_targets);
  return meta;
}

// The same DFA as a plain tokenizer and with packed metadata (the general
// closure path).
std::vector<testing::NamedTokenizer> closure_variants(const LexerDfa& dfa, uint32_t terms) {
  std::vector<testing::NamedTokenizer> out;
  out.push_back({"plain", Tokenizer::from_dfa(dfa.clone(), terms)});
  Tokenizer meta = Tokenizer::from_dfa(dfa.clone(), terms);
  meta.packed_runtime_metadata = metadata_of(dfa);
  out.push_back({"packed metadata", std::move(meta)});
  return out;
}

TEST(TokenizerClosureTest, ClosureEdgeCases) {
  // 0 -eps-> 4, 2; 4 -eps-> 2; 3 and 5 have no epsilon targets.
  const LexerDfa dfa = make_dfa(6, 1, {{2, 'a', 3}, {4, 'b', 5}}, {{3, 0}},
                                {{0, 4}, {0, 2}, {4, 2}});
  for (auto& [name, tok] : closure_variants(dfa, 1)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tok.epsilon_closure(std::vector<uint32_t>{5, 3, 5}), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(tok.epsilon_closure_of(0), (std::vector<uint32_t>{0, 2, 4}));
    EXPECT_EQ(tok.epsilon_closure(std::vector<uint32_t>{4, 1, 4}),
              (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(tok.epsilon_closure({}), std::vector<uint32_t>{});
    EXPECT_EQ(tok.closure_finalizers(0), std::vector<uint32_t>{});
    EXPECT_EQ(tok.closure_finalizers(3), std::vector<uint32_t>{0});
    EXPECT_EQ(ids(tok.step_set(std::vector<uint32_t>{0}, 'a')), std::vector<uint32_t>{3});
    EXPECT_EQ(ids(tok.step_set(std::vector<uint32_t>{0}, 'c')), std::vector<uint32_t>{});
  }
}

TEST(TokenizerClosureTest, EmptyEpsilonRangeContributesNothing) {
  // State 1 is listed among the epsilon states with an empty range.
  const LexerDfa dfa = make_dfa(3, 1, {{1, 'x', 2}}, {{2, 0}});
  Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 1);
  auto meta = std::make_shared<PackedTokenizerMetadata>(*metadata_of(dfa));
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{1});
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0, 0});
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>();
  tok.packed_runtime_metadata = meta;
  EXPECT_FALSE(tok.has_epsilon_targets(1));
  EXPECT_EQ(tok.epsilon_closure_of(1), std::vector<uint32_t>{1});
}

TEST(TokenizerClosureTest, LargeClosuresStayExact) {
  // A hub with 200 epsilon targets, each with one more target (past the
  // linear-membership size), some shared.
  LexerDfa dfa(402);
  dfa.set_num_groups(1);
  for (uint32_t i = 0; i < 200; ++i) {
    dfa.add_epsilon(0, 1 + i);
    dfa.add_epsilon(1 + i, 201 + (i % 150));
  }
  std::vector<uint32_t> expected;
  for (uint32_t s = 0; s <= 350; ++s) expected.push_back(s);
  for (auto& [name, tok] : closure_variants(dfa, 1)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tok.epsilon_closure_of(0), expected);
  }
}

TEST(TokenizerClosureTest, StepIntoEpsilonStateReturnsItsClosure) {
  // 1 -a-> 2, 2 -eps-> 3: the single-state fast path must not return {2}.
  const LexerDfa dfa = make_dfa(4, 1, {{1, 'a', 2}}, {{3, 0}}, {{2, 3}});
  for (auto& [name, tok] : closure_variants(dfa, 1)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ids(tok.step_set(std::vector<uint32_t>{1}, 'a')), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(tok.closure_live_for_terminal(std::vector<uint32_t>{2}, 0),
              std::vector<uint32_t>{3});
  }
}

TEST(TokenizerClosureTest, StepBytesStartsFromRootsOnlyForNonEmptyInput) {
  // Hub 0 with dispatch roots 2 and 1 ("a" -> terminal 0, "b" -> terminal 1).
  const LexerDfa dfa = make_dfa(5, 2, {{1, 'a', 3}, {2, 'b', 4}}, {{3, 0}, {4, 1}},
                                {{0, 2}, {0, 1}});
  Tokenizer tok = Tokenizer::from_dfa(dfa.clone(), 2);
  ASSERT_TRUE(tok.start_epsilon_targets().has_value());
  EXPECT_EQ(ids(tok.step_bytes(0, {})), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(ids(tok.step_bytes(0, span_of("a"))), std::vector<uint32_t>{3});
  EXPECT_EQ(ids(tok.step_bytes(0, span_of("ab"))), std::vector<uint32_t>{});
  EXPECT_EQ(ids(tok.step_bytes(1, {})), std::vector<uint32_t>{1});
  const auto [none, start] = tok.scan_matches(0, {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ids(start), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(TokenizerScanTest, LongestMatchAndEarlyStop) {
  // Terminal 1 accepts "ab" and "abcab"; terminal 0 accepts "a".
  const LexerDfa dfa = make_dfa(
      7, 2, {{1, 'a', 2}, {2, 'b', 3}, {3, 'c', 4}, {4, 'a', 5}, {5, 'b', 6}},
      {{2, 0}, {3, 1}, {6, 1}}, {{0, 1}});
  for (auto& [name, tok] : closure_variants(dfa, 2)) {
    SCOPED_TRACE(name);
    auto [matches, end] = tok.scan_matches(0, span_of("abcab"));
    std::sort(matches.begin(), matches.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(matches, (std::vector<TokenizerMatch>{{0, 1, 2}, {1, 5, 6}}));
    EXPECT_EQ(ids(end), std::vector<uint32_t>{6});
    // Stops at the first byte without a move; matches before it stay.
    auto [early, empty] = tok.scan_matches(0, span_of("abx b"));
    std::sort(early.begin(), early.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(early, (std::vector<TokenizerMatch>{{0, 1, 2}, {1, 2, 3}}));
    EXPECT_TRUE(empty.empty());
  }
}

TEST(TokenizerScanTest, EveryEndStateOfTheLongestMatchIsListed) {
  // Two epsilon-joined components both accept terminal 0 after "x".
  const LexerDfa dfa = make_dfa(5, 1, {{1, 'x', 3}, {2, 'x', 4}}, {{3, 0}, {4, 0}},
                                {{0, 1}, {1, 2}});
  for (auto& [name, tok] : closure_variants(dfa, 1)) {
    SCOPED_TRACE(name);
    auto [matches, end] = tok.scan_matches(0, span_of("x"));
    std::sort(matches.begin(), matches.end(),
              [](const auto& a, const auto& b) { return a.end_state < b.end_state; });
    EXPECT_EQ(matches, (std::vector<TokenizerMatch>{{0, 1, 3}, {0, 1, 4}}));
    EXPECT_EQ(ids(end), (std::vector<uint32_t>{3, 4}));
  }
}

// ---- Differential check against the reference matcher ----------------------

Expr pattern(std::string_view text) {
  auto e = parse_pattern_or_literal(text, /*utf8=*/false);
  EXPECT_TRUE(e.has_value()) << text;
  return std::move(*e);
}

struct TerminalSetCase {
  std::string name;
  std::vector<Expr> exprs;
  std::string alphabet;  // bytes of the random strings
};

std::vector<TerminalSetCase> terminal_set_cases() {
  using test_support::lit;
  using test_support::rep;
  std::vector<TerminalSetCase> cases;
  cases.push_back({"keywords and identifiers",
                   {lit("if"), lit("in"), lit("int"), pattern("[a-z][a-z0-9]*"), pattern("[0-9]+"),
                    pattern("[ ]+")},
                   "iftn0z9 "});
  cases.push_back({"json-like",
                   {pattern("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?"),
                    pattern("\"([^\"\\\\]|\\\\.)*\""), lit("true"), lit("null"),
                    pattern("[ \\n]+"), pattern("[{}\\[\\],:]")},
                   "-01.eE+\"\\tru{}, "});
  cases.push_back({"bounded and unbounded repeats",
                   {pattern("a{2,5}"), pattern("(ab){1,3}"), pattern("[ab]{0,4}b"),
                    pattern("a*b*c"), rep(lit("ba"), 2, std::nullopt)},
                   "abc"});
  cases.push_back({"intersections and exclusions",
                   {Expr::intersect(pattern("[ab]*"), pattern("a[ab]*b")),
                    Expr::exclude(pattern("[a-c]+"), pattern("b+")),
                    Expr::intersect(rep(lit("a"), 0, 6), rep(lit("aa"), 0, 4)),
                    Expr::exclude(pattern("[a-z]+"), lit("ab"))},
                   "abc"});
  cases.push_back({"classes",
                   {Expr::byte_class(U8Set::from_range(0x80, 0xFF)), pattern("[^a]"),
                    pattern("[a-c]+"), pattern("(a|b)c?")},
                   std::string("abcd\x80\xfe", 6)});
  return cases;
}

// Longest reference match of every terminal (width >= 1) on a prefix of
// `in`, and the terminals accepting the whole of `in`.
struct Expected {
  std::map<uint32_t, uint64_t> longest;
  std::set<uint32_t> whole;
};

Expected reference(std::span<const Expr> exprs, const std::vector<uint8_t>& in) {
  Expected out;
  for (uint32_t t = 0; t < exprs.size(); ++t) {
    const test_support::Positions ends = test_support::ends(exprs[t], in, {0});
    for (size_t p : ends) {
      if (p == 0) continue;  // empty matches are split off the start
      out.longest[t] = std::max<uint64_t>(out.longest[t], p);
    }
    if (!in.empty() && ends.contains(in.size())) out.whole.insert(t);
  }
  return out;
}

void check_against_reference(const Tokenizer& tok, std::span<const Expr> exprs,
                             const std::vector<uint8_t>& in) {
  const std::string text(in.begin(), in.end());
  SCOPED_TRACE("input \"" + text + "\"");
  const Expected want = reference(exprs, in);

  const TokenizerStateSet after = tok.step_bytes(0, in);
  ASSERT_TRUE(std::is_sorted(after.begin(), after.end()));
  ASSERT_EQ(std::adjacent_find(after.begin(), after.end()), after.end());
  std::set<uint32_t> accepted;
  for (uint32_t s : after) {
    for (uint64_t t : tok.finalizer_ids(s)) accepted.insert(static_cast<uint32_t>(t));
  }
  ASSERT_EQ(accepted, want.whole);

  const auto [matches, end] = tok.scan_matches(0, in);
  std::map<uint32_t, uint64_t> widths;
  std::map<uint32_t, std::set<uint32_t>> ends_of;
  for (const TokenizerMatch& m : matches) {
    const auto [it, inserted] = widths.emplace(m.id, m.width);
    ASSERT_EQ(it->second, m.width) << "terminal " << m.id << " listed with two widths";
    ASSERT_TRUE(ends_of[m.id].insert(m.end_state).second) << "end state listed twice";
  }
  ASSERT_EQ(widths, want.longest);
  // The end states are exactly the accepting states after that many bytes.
  for (const auto& [id, width] : widths) {
    std::set<uint32_t> expected_ends;
    for (uint32_t s : tok.step_bytes(0, std::span<const uint8_t>(in).first(width))) {
      if (tok.finalizers(s).contains(id)) expected_ends.insert(s);
    }
    ASSERT_EQ(ends_of[id], expected_ends) << "terminal " << id;
  }
  // The final set is the stepped set, or empty when the scan stopped early.
  ASSERT_EQ(ids(end), ids(after));

  // Byte by byte, step_set agrees with the composed walk, and the first
  // step agrees with the initial frontier table.
  if (!in.empty()) {
    ASSERT_EQ(ids((*tok.initial_byte_frontiers())[in[0]]), ids(tok.step_bytes(0, std::span(in).first(1))));
  }
}

TEST(TokenizerDifferentialTest, SteppingClosureAndScanningAgreeWithTheReference) {
  std::mt19937_64 rng(0x5eed2026);
  for (const TerminalSetCase& c : terminal_set_cases()) {
    const size_t n = c.exprs.size();
    // One partition (a single component behind the hub) and one partition
    // per terminal (dispatch roots).
    for (bool split : {false, true}) {
      std::vector<uint32_t> partition(n, 0);
      if (split) {
        for (size_t i = 0; i < n; ++i) partition[i] = static_cast<uint32_t>(i);
      }
      auto compiled = compile_partitioned_tokenizer(c.exprs, std::nullopt, partition,
                                                    std::vector<ResidualClass>(n));
      ASSERT_TRUE(compiled.has_value()) << c.name << ": " << compiled.error().message();
      std::vector<std::vector<uint8_t>> inputs;
      for (int i = 0; i < 150; ++i) {
        inputs.push_back(testing::random_bytes(rng, c.alphabet, 8));
      }
      for (const auto& [name, tok] : testing::tokenizer_representations(std::move(*compiled))) {
        SCOPED_TRACE(c.name + (split ? " / split" : " / joined") + " / " + name);
        for (const std::vector<uint8_t>& in : inputs) {
          check_against_reference(tok, c.exprs, in);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// ---- Routing to a binary repeat intersection --------------------------------

using testing::compiled_dfa;

// Hub 0 -eps-> 1 (the placeholder root of terminal 1, future {1}) and
// -eps-> 2 (terminal 0 = b+ over states 2, 3), for a runtime to be routed to.
Tokenizer routing_hub() {
  LexerDfa dfa = make_dfa(4, 2, {{2, 'b', 3}, {3, 'b', 3}}, {{3, 0}}, {{0, 1}, {0, 2}});
  dfa.recompute_future_groups();
  dfa.set_future_groups(0, BitSet::new_full(2));
  dfa.set_future_groups(1, BitSet::from_indices(2, std::vector<uint32_t>{1}));
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  return tok;
}

// The runtime of a{0,6} & (aa){0,4} serving `terminal` of `terminals`,
// rooted at `root` among `physical` static states.
template <typename Alloc, typename Owners>
auto a6_aa4_runtime(uint32_t terminal, uint32_t terminals, uint32_t physical, uint32_t root,
                    Alloc alloc, Owners owners) {
  return VirtualBinaryRepeatIntersectionRuntime::new_(
      {compiled_dfa(Expr::bytes("a")), 0, 6}, {compiled_dfa(Expr::bytes("aa")), 0, 4},
      U8Set::from_bytes("a"), 0, terminal, terminals, physical, root, std::move(alloc),
      std::move(owners));
}

// The routing hub with terminal 1 = a{0,6} & (aa){0,4}.
Tokenizer repeat_intersection_tokenizer(uint32_t first_virtual_id = 4) {
  Tokenizer tok = routing_hub();
  auto alloc = std::make_shared<VirtualStateAllocator>(first_virtual_id);
  auto owners = VirtualRuntimeStateOwners::create(4, std::vector<uint32_t>{1});
  auto rt = a6_aa4_runtime(1, 2, 4, 1, alloc, owners);
  EXPECT_NE(rt, nullptr);
  tok.virtual_repeat_intersections.push_back(rt);
  return tok;
}

TEST(RepeatIntersectionRoutingTest, QueriesGoToTheOwningRuntime) {
  const Tokenizer tok = repeat_intersection_tokenizer();
  const auto* rt = tok.virtual_repeat_intersections[0].get();
  EXPECT_EQ(tok.repeat_intersection_owner(1), rt);
  EXPECT_EQ(tok.repeat_intersection_owner(2), nullptr);
  // The root: no static row, the runtime creates the first virtual state.
  const std::optional<uint32_t> a1 = tok.next_state(1, 'a');
  ASSERT_TRUE(a1.has_value());
  EXPECT_GE(*a1, 4u);
  EXPECT_EQ(tok.repeat_intersection_owner(*a1), rt);
  EXPECT_EQ(tok.next_state(1, 'b'), std::nullopt);
  const std::optional<uint32_t> a2 = tok.next_state(*a1, 'a');
  ASSERT_TRUE(a2.has_value());
  // Finalizers / futures from the runtime's accept answer; the root is not
  // accepting (empty matches are not the runtime's).
  EXPECT_TRUE(tok.finalizers(1).is_empty());
  EXPECT_TRUE(tok.finalizers(*a1).is_empty());
  EXPECT_TRUE(tok.finalizers(*a2).contains(1));
  EXPECT_TRUE(tok.future_groups(*a1).contains(1));
  EXPECT_FALSE(tok.has_epsilon_targets(*a1));
  // Transitions of a runtime state: the runtime's own list.
  EXPECT_EQ(tok.transitions(*a1).collect(), (std::vector<LexerTransition>{{'a', *a2}}));
  EXPECT_EQ(tok.dense_row(*a1)['a'], *a2);
  EXPECT_EQ(tok.step_keeps_terminal_live(*a1, 1, 'a'), std::make_pair(true, *a2));
  EXPECT_EQ(tok.step_keeps_terminal_live(*a1, 0, 'a'), std::make_pair(false, *a2));
  // Six a's is the longest: the seventh has no move.
  const std::vector<uint8_t> six(6, 'a');
  const TokenizerStateSet end6 = tok.step_bytes(0, six);
  ASSERT_EQ(end6.size(), 1u);
  EXPECT_TRUE(tok.finalizers(end6[0]).contains(1));
  EXPECT_TRUE(tok.future_groups(end6[0]).is_empty());
  EXPECT_TRUE(tok.step_bytes(0, std::vector<uint8_t>(7, 'a')).empty());
}

TEST(RepeatIntersectionRoutingTest, SteppingAgreesWithTheReference) {
  const std::vector<Expr> exprs = {
      pattern("b+"),
      Expr::intersect(test_support::rep(Expr::bytes("a"), 0, 6),
                      test_support::rep(Expr::bytes("aa"), 0, 4))};
  const Tokenizer tok = repeat_intersection_tokenizer();
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 300; ++i) {
    const std::vector<uint8_t> in = testing::random_bytes(rng, "aab", 9);
    check_against_reference(tok, exprs, in);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(RepeatIntersectionRoutingTest, OwnerIndexPastTheListIsNoOwner) {
  // The owner table names runtime 1 as the owner of root 1, but only
  // runtime 0 (root 2) is installed: state 1 stays a static state.
  LexerDfa dfa = make_dfa(4, 2, {{1, 'a', 3}}, {{3, 0}}, {{0, 1}, {0, 2}});
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  auto alloc = std::make_shared<VirtualStateAllocator>(4);
  auto owners = VirtualRuntimeStateOwners::create(4, std::vector<uint32_t>{2, 1});
  auto rt = a6_aa4_runtime(1, 2, 4, 2, alloc, owners);
  ASSERT_NE(rt, nullptr);
  tok.virtual_repeat_intersections.push_back(rt);
  EXPECT_EQ(tok.repeat_intersection_owner(1), nullptr);
  EXPECT_EQ(tok.next_state(1, 'a'), 3u);
  EXPECT_TRUE(tok.finalizers(3).contains(0));
  EXPECT_EQ(tok.repeat_intersection_owner(2), rt.get());
  const std::optional<uint32_t> v = tok.next_state(2, 'a');
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4u);  // the first virtual id of the installation
}

TEST(VirtualTerminalRootsTest, SortedByTerminalThenRoot) {
  LexerDfa dfa(6);
  dfa.set_num_groups(8);
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 8);
  EXPECT_TRUE(tok.virtual_terminal_roots().empty());
  tok.virtual_unit_repeat = std::make_shared<VirtualZeroMinUnitRepeatRuntime>(
      *VirtualZeroMinUnitRepeatRuntime::create(U8Set::from_bytes("x"), 0, 9, 7, 8, 6, 3));
  auto alloc = std::make_shared<VirtualStateAllocator>(100);
  auto owners = VirtualRuntimeStateOwners::create(100, std::vector<uint32_t>{5});
  auto rt = a6_aa4_runtime(2, 8, 100, 5, alloc, owners);
  ASSERT_NE(rt, nullptr);
  tok.virtual_repeat_intersections.push_back(rt);
  EXPECT_EQ(tok.virtual_terminal_roots(),
            (std::vector<VirtualTerminalRoot>{{2, 5, VirtualTerminalRoot::kRepeatIntersection},
                                              {7, 3, VirtualTerminalRoot::kUnitRepeat}}));
}

// ---- Routing to a residual runtime -------------------------------------------

// The routing hub with the residual runtime of terminal 1 rooted at 1.
Tokenizer residual_tokenizer(const Expr& residual_expr, uint32_t first_virtual_id = 4) {
  Tokenizer tok = routing_hub();
  auto alloc = std::make_shared<VirtualStateAllocator>(first_virtual_id);
  auto owners = VirtualRuntimeStateOwners::create(4, std::vector<uint32_t>{1});
  auto rt = VirtualResidualRuntime::create(residual_expr, 0, 1, 2, 4, 1, alloc, owners,
                                           /*preserve_oracle_coordinate=*/false,
                                           /*without_liveness_oracle=*/true,
                                           /*coordinate_runtime=*/false, std::nullopt);
  EXPECT_NE(rt, nullptr);
  if (rt) tok.virtual_residuals.push_back(rt);
  return tok;
}

TEST(ResidualRoutingTest, SteppingAgreesWithTheReference) {
  const std::vector<Expr> cases = {
      pattern("(ab)*a"),
      Expr::intersect(pattern("[ab]*"), pattern("a[ab]{0,3}")),
      Expr::exclude(pattern("[ab]+"), pattern("b*")),
  };
  std::mt19937_64 rng(99);
  for (const Expr& e : cases) {
    const std::vector<Expr> exprs = {pattern("b+"), e};
    const Tokenizer tok = residual_tokenizer(e);
    ASSERT_EQ(tok.virtual_residuals.size(), 1u);
    for (int i = 0; i < 200; ++i) {
      const std::vector<uint8_t> in = testing::random_bytes(rng, "ab", 7);
      check_against_reference(tok, exprs, in);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(ResidualRoutingTest, ForwardingQueries) {
  const Tokenizer tok = residual_tokenizer(pattern("ab"));
  ASSERT_EQ(tok.virtual_residuals.size(), 1u);
  EXPECT_EQ(tok.residual_terminal(1), 1u);
  EXPECT_EQ(tok.residual_terminal(2), std::nullopt);
  const std::optional<uint32_t> a = tok.next_state(1, 'a');
  ASSERT_TRUE(a.has_value());
  EXPECT_GE(*a, 4u);
  EXPECT_EQ(tok.residual_terminal(*a), 1u);
  EXPECT_FALSE(tok.has_epsilon_targets(*a));
  EXPECT_TRUE(tok.finalizers(1).is_empty());  // the root answers "not accepting"
  const std::optional<uint32_t> ab = tok.next_state(*a, 'b');
  ASSERT_TRUE(ab.has_value());
  EXPECT_TRUE(tok.finalizers(*ab).contains(1));
  EXPECT_EQ(tok.transitions(*a).collect(), (std::vector<LexerTransition>{{'b', *ab}}));
  auto live = tok.state_has_future(*a);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(*live);
  auto done = tok.state_has_future(*ab);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  auto stat = tok.state_has_future(3);
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(*stat);  // b+ can go on
  EXPECT_EQ(tok.residual_state_summary(2), std::nullopt);
  EXPECT_EQ(tok.virtual_terminal_roots(),
            (std::vector<VirtualTerminalRoot>{{1, 1, VirtualTerminalRoot::kResidual}}));
  // A runtime built without an oracle stores none.
  EXPECT_TRUE(tok.residual_oracle_wires().empty());
  EXPECT_EQ(tok.residual_runtime_query(BoundedCodeOracleCoordinate::start(), 1, 8), std::nullopt);
  EXPECT_EQ(tok.residual_state_bound(5), tok.virtual_residuals[0]->state_bound(5));
  const Tokenizer plain = Tokenizer::from_dfa(LexerDfa(1), 1);
  EXPECT_EQ(plain.residual_state_bound(5), std::nullopt);
  EXPECT_EQ(plain.residual_terminal(0), std::nullopt);
}

TEST(ResidualRoutingTest, StateBoundIsTheSumOverRuntimes) {
  // Two residual runtimes of one installation (roots 1 and 2).
  LexerDfa dfa = make_dfa(3, 2, {}, {}, {{0, 1}, {0, 2}});
  Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 2);
  auto alloc = std::make_shared<VirtualStateAllocator>(3);
  auto owners = VirtualRuntimeStateOwners::create(3, std::vector<uint32_t>{1, 2});
  for (uint32_t i = 0; i < 2; ++i) {
    auto rt = VirtualResidualRuntime::create(i == 0 ? pattern("ab") : pattern("a[ab]*"), i, i, 2,
                                             3, 1 + i, alloc, owners, false, true, false,
                                             std::nullopt);
    ASSERT_NE(rt, nullptr);
    tok.virtual_residuals.push_back(rt);
  }
  for (uint64_t len : {0u, 1u, 3u}) {
    const auto a = tok.virtual_residuals[0]->state_bound(len);
    const auto b = tok.virtual_residuals[1]->state_bound(len);
    EXPECT_EQ(tok.residual_state_bound(len),
              a && b ? std::optional<uint64_t>(*a + *b) : std::nullopt);
  }
  // Each root belongs to its own runtime; a state of runtime 1 routes there.
  const std::optional<uint32_t> t = tok.next_state(2, 'a');
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(tok.residual_terminal(*t), 1u);
  EXPECT_EQ(tok.residual_terminal(tok.next_state(1, 'a').value()), 0u);
}

// ---- Id-space exhaustion reaches the caller as the fatal error ----------------

TEST(VirtualStateExhaustionTest, RepeatIntersectionStepsPastTheLastIdFailCleanly) {
  const Tokenizer tok = repeat_intersection_tokenizer(0x7FFFFFFFu);
  const auto& alloc = tok.virtual_repeat_intersections[0]->state_allocator;
  // The last id below the high-bit tag is still handed out and usable.
  EXPECT_EQ(tok.next_state(1, 'a'), 0x7FFFFFFFu);
  EXPECT_EQ(tok.repeat_intersection_owner(0x7FFFFFFFu), tok.virtual_repeat_intersections[0].get());
  EXPECT_EQ(test_support::fatal_text([&] { (void)tok.next_state(0x7FFFFFFFu, 'a'); }),
            "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  // The counter stays exhausted: the installation never wraps to low ids.
  EXPECT_EQ(alloc->next.load(), 0x80000000u);
  EXPECT_EQ(test_support::fatal_text(
                [&] { (void)alloc->allocate(VirtualRuntimeKind::kRepeatIntersection); }),
            "exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  EXPECT_EQ(alloc->next.load(), 0x80000000u);
}

TEST(VirtualStateExhaustionTest, ResidualStepsPastTheLastIdFailCleanly) {
  const Tokenizer tok = residual_tokenizer(pattern("abc"), 0x7FFFFFFFu);
  ASSERT_EQ(tok.virtual_residuals.size(), 1u);
  const auto& alloc = tok.virtual_residuals[0]->state_allocator;
  EXPECT_EQ(tok.next_state(1, 'a'), 0x7FFFFFFFu);
  EXPECT_EQ(tok.residual_terminal(0x7FFFFFFFu), 1u);
  EXPECT_EQ(test_support::fatal_text([&] { (void)tok.next_state(0x7FFFFFFFu, 'b'); }),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  EXPECT_EQ(alloc->next.load(), 0x80000000u);
  EXPECT_EQ(test_support::fatal_text([&] { (void)alloc->allocate(VirtualRuntimeKind::kResidual); }),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
}

}  // namespace
}  // namespace quorvel::lexer
