// The finite mask component of bounded codes, checked against brute force:
// enumerated strings run through the reference matcher and the pattern DFA.
#include "quorvel/lexer/residual_mask_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/bounded_code_layout.hpp"
#include "quorvel/base/testing/scoped_env.hpp"
#include "quorvel/lexer/testing/bounded_code_runtime_fixture.hpp"
#include "quorvel/lexer/testing/expr_reference.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using test_support::choice;
using test_support::lit;
using test_support::ref_matches;
using test_support::rep;
using test_support::seq;
using testing::all_strings;
using testing::dfa_run;
using testing::make_dfa;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
using Word = std::vector<uint8_t>;

// ---- Fixtures -----------------------------------------------------------------------------

// Strings whose number of 'a' is 1 mod 3; every byte of "<>ab" moves.
Expr mod3_pattern() {
  LexerDfa dfa = make_dfa(3, 1,
                          {{0, 'a', 1}, {1, 'a', 2}, {2, 'a', 0}, {0, 'b', 0}, {1, 'b', 1},
                           {2, 'b', 2}, {0, '<', 0}, {1, '<', 1}, {2, '<', 2}, {0, '>', 0},
                           {1, '>', 1}, {2, '>', 2}},
                          {{1, 0}});
  return Expr::dfa(std::make_shared<const LexerDfa>(std::move(dfa)));
}

// Strings without "bb".
Expr no_bb_pattern() {
  LexerDfa dfa = make_dfa(2, 1,
                          {{0, 'a', 0}, {0, '<', 0}, {0, '>', 0}, {0, 'b', 1}, {1, 'a', 0},
                           {1, '<', 0}, {1, '>', 0}},
                          {{0, 0}, {1, 0}});
  return Expr::dfa(std::make_shared<const LexerDfa>(std::move(dfa)));
}

Expr code(const Expr& body, uint64_t min, uint64_t max) {
  return seq({lit("<"), rep(body, min, max), lit(">")});
}

struct Fixture {
  std::string name;
  Expr body;
  Expr pattern;
  uint64_t min;
  uint64_t max;

  // The terminal: the bounded code over `body` intersected with `pattern`.
  Expr terminal() const { return Expr::intersect(code(body, min, max), pattern); }
};

std::vector<Fixture> fixtures() {
  const Expr ab = choice({lit("b"), lit("ab")});   // R has a fixed point: "b"
  const Expr aba = choice({lit("a"), lit("ba")});  // every copy holds one 'a'
  return {
      {"fixed point, tiny", ab, mod3_pattern(), 0, 3},
      {"fixed point, min 2", ab, mod3_pattern(), 2, 5},
      {"one copy", aba, mod3_pattern(), 1, 1},
      {"rotation, exact max", aba, mod3_pattern(), 0, 4},
      {"rotation, folded", aba, mod3_pattern(), 1, 40},
      {"no bb, folded", aba, no_bb_pattern(), 3, 50},
      {"no bb, min = max", ab, no_bb_pattern(), 6, 6},
  };
}

// ---- Brute-force model --------------------------------------------------------------------

// The body's words (up to 3 bytes over "ab").
std::vector<Word> body_words(const Expr& body) {
  std::vector<Word> out;
  for (const Word& w : all_strings("ab", 3)) {
    if (ref_matches(body, w)) out.push_back(w);
  }
  return out;
}

bool pattern_accepts_from(const LexerDfa& pattern, uint32_t q, const Word& w) {
  const std::optional<uint32_t> end = dfa_run(pattern, w, q);
  return end && !pattern.state(*end).finalizers.is_empty();
}

// The pattern states at the body boundaries after exactly c copies, for
// c = 0 .. max.
std::vector<std::set<uint32_t>> boundary_sets(const LexerDfa& pattern, const Expr& body,
                                              uint64_t max) {
  std::vector<std::set<uint32_t>> sets(max + 1);
  const std::optional<uint32_t> p0 = dfa_run(pattern, {'<'});
  if (!p0) return sets;
  sets[0] = {*p0};
  const std::vector<Word> words = body_words(body);
  for (uint64_t c = 0; c < max; ++c) {
    for (uint32_t q : sets[c]) {
      for (const Word& u : words) {
        if (auto t = dfa_run(pattern, u, q)) sets[c + 1].insert(*t);
      }
    }
  }
  return sets;
}

// The slot of count c and the dense index of Body { slot, 0 } at q.
uint64_t count_slot(uint64_t c, uint64_t min, uint64_t max, uint64_t mask_max) {
  const uint64_t crossed = std::max<uint64_t>(mask_max - min, 1) - 1;
  if (c < min) return c;
  if (max - c > crossed) return min;
  return mask_max - (max - c);
}

// Steps the compact rows on one byte.
std::optional<uint32_t> row_step(const ResidualMaskSymbolicSources& s, uint32_t state, uint8_t b) {
  const uint8_t cls = s.byte_to_class[b];
  for (uint32_t k = s.row_offsets[state]; k < s.row_offsets[state + 1]; ++k) {
    if (s.entry_classes[k] == cls) return s.entry_targets[k];
  }
  return std::nullopt;
}

bool rows_accept(const ResidualMaskSymbolicSources& s, uint32_t state, const Word& w) {
  for (uint8_t b : w) {
    const std::optional<uint32_t> t = row_step(s, state, b);
    if (!t) return false;
    state = *t;
  }
  return !s.dfa.state(state).finalizers.is_empty();
}

uint64_t shortest_body(const Expr& body) {
  for (const Word& w : body_words(body)) return w.size();
  return 1;
}

// ---- Symbolic sources ---------------------------------------------------------------------

// Every body boundary that the terminal can reach (every count, every
// pattern state) must be a state of the component whose language agrees with
// the terminal's true continuation on every string within the byte horizon.
TEST(ResidualMaskSourcesTest, EveryBoundaryContinuesLikeTheTerminalWithinTheHorizon) {
  const std::vector<Word> short_strings = all_strings("<>ab", 4);
  for (const Fixture& f : fixtures()) {
    for (uint64_t horizon : {1, 3}) {
      SCOPED_TRACE(f.name + " horizon " + std::to_string(horizon));
      const Expr terminal = f.terminal();
      const std::optional<BoundedCodeIntersectionOracle> oracle = bounded_code_mask_prepare(terminal);
      ASSERT_TRUE(oracle.has_value());
      const LexerDfa& pattern = *oracle->pattern;
      const uint64_t w = oracle->pattern_state_count();
      const uint64_t copies = (horizon + shortest_body(f.body) - 1) / shortest_body(f.body) + 1;
      const uint64_t mask_max = std::min(f.min + copies + w + 2, f.max);
      const std::optional<ResidualMaskSymbolicSources> s =
          residual_mask_symbolic_sources(*oracle, mask_max);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->row_offsets.size(), s->dfa.num_states() + 1u);
      EXPECT_EQ(s->dense_to_state.size(), *bounded_code_dense_state_count(*oracle, mask_max));
      EXPECT_EQ(s->dense_to_state[0], s->start_state);  // Prefix { 0 } at pattern state 0

      const uint64_t a = oracle->prefix->size();
      const uint64_t b = oracle->body_state_count();
      const std::vector<std::set<uint32_t>> sets = boundary_sets(pattern, f.body, f.max);
      for (uint64_t c = 0; c <= f.max; ++c) {
        for (uint32_t q : sets[c]) {
          const uint64_t slot = count_slot(c, f.min, f.max, mask_max);
          const uint64_t index = a * w + slot * b * w + q;  // body state 0
          ASSERT_LT(index, s->dense_to_state.size());
          const uint32_t state = s->dense_to_state[index];
          ASSERT_NE(state, kNone) << "count " << c << " pattern state " << q;
          const uint64_t lo = c < f.min ? f.min - c : 0;
          const Expr rest = seq({rep(f.body, lo, f.max - c), lit(">")});
          for (const Word& x : short_strings) {
            if (x.size() > horizon) continue;
            const bool want = ref_matches(rest, x) && pattern_accepts_from(pattern, q, x);
            ASSERT_EQ(rows_accept(*s, state, x), want)
                << "count " << c << " q " << q << " input " << std::string(x.begin(), x.end());
          }
        }
      }
    }
  }
}

// From the start the byte-level component accepts exactly the terminal (on
// strings short enough that the copy bound does not cut in), and its future
// sets are the strict futures of its own transitions.
TEST(ResidualMaskSourcesTest, ComponentFromStartMatchesTheTerminal) {
  const std::vector<Word> strings = all_strings("<>ab", 7);
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const Expr terminal = f.terminal();
    const std::optional<BoundedCodeIntersectionOracle> oracle = bounded_code_mask_prepare(terminal);
    ASSERT_TRUE(oracle.has_value());
    const auto component = bounded_code_mask_component(*oracle, 2);
    ASSERT_TRUE(component.has_value());
    const auto& [dfa, start] = *component;
    ASSERT_LT(start, dfa.num_states());
    ASSERT_EQ(dfa.num_groups(), 1u);
    for (const Word& x : strings) {
      const std::optional<uint32_t> end = dfa_run(dfa, x, start);
      const bool got = end && !dfa.state(*end).finalizers.is_empty();
      ASSERT_EQ(got, ref_matches(terminal, x)) << std::string(x.begin(), x.end());
    }
    const auto futures = testing::slow_strict_futures(dfa);
    for (uint32_t st = 0; st < dfa.num_states(); ++st) {
      EXPECT_EQ(testing::members(dfa.state(st).possible_future_group_ids), futures[st]) << st;
    }
  }
}

TEST(ResidualMaskSourcesTest, RowsAreMinimalAndCountTheirBytes) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto oracle = bounded_code_mask_prepare(f.terminal());
    ASSERT_TRUE(oracle.has_value());
    const auto s = residual_mask_symbolic_sources(*oracle, f.max);
    ASSERT_TRUE(s.has_value());
    uint64_t expanded = 0;
    LexerDfa bytes = s->dfa.clone();
    for (uint32_t st = 0; st < s->dfa.num_states(); ++st) {
      EXPECT_TRUE(s->dfa.state(st).transitions.empty());
      for (uint32_t k = s->row_offsets[st]; k < s->row_offsets[st + 1]; ++k) {
        if (k > s->row_offsets[st]) {
          EXPECT_LT(s->entry_classes[k - 1], s->entry_classes[k]);
        }
        expanded += s->class_members[s->entry_classes[k]].size();
        for (uint8_t b : s->class_members[s->entry_classes[k]]) {
          bytes.set_transition(st, b, s->entry_targets[k]);
        }
      }
    }
    EXPECT_EQ(s->expanded_transition_count, expanded);
    // No two states of the minimized component are equivalent.
    const std::vector<uint32_t> classes = testing::slow_classes(bytes);
    EXPECT_EQ(std::set<uint32_t>(classes.begin(), classes.end()).size(), bytes.num_states());
  }
}

TEST(ResidualMaskSourcesTest, RepeatedCallsGiveIdenticalResults) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto oracle = bounded_code_mask_prepare(f.terminal());
    ASSERT_TRUE(oracle.has_value());
    for (uint64_t mask_max : {f.min, f.max}) {
      const auto x = residual_mask_symbolic_sources(*oracle, mask_max);
      const auto y = residual_mask_symbolic_sources(*oracle, mask_max);
      ASSERT_TRUE(x.has_value());
      ASSERT_TRUE(y.has_value());
      EXPECT_EQ(x->dfa, y->dfa);
      EXPECT_EQ(x->start_state, y->start_state);
      EXPECT_EQ(x->row_offsets, y->row_offsets);
      EXPECT_EQ(x->entry_classes, y->entry_classes);
      EXPECT_EQ(x->entry_targets, y->entry_targets);
      EXPECT_EQ(x->dense_to_state, y->dense_to_state);
    }
  }
}

TEST(ResidualMaskSourcesTest, RefusedInputs) {
  const Expr aba = choice({lit("a"), lit("ba")});
  const auto oracle = bounded_code_mask_prepare(Expr::intersect(code(aba, 2, 9), mod3_pattern()));
  ASSERT_TRUE(oracle.has_value());
  EXPECT_FALSE(residual_mask_symbolic_sources(*oracle, 1).has_value());   // below min
  EXPECT_FALSE(residual_mask_symbolic_sources(*oracle, 10).has_value());  // above max
  EXPECT_TRUE(residual_mask_symbolic_sources(*oracle, 2).has_value());

  // The pattern rejects the prefix byte: no component, even though the body
  // and the suffix would match.
  LexerDfa no_lt = make_dfa(1, 1, {{0, 'a', 0}, {0, 'b', 0}, {0, '>', 0}}, {{0, 0}});
  const auto dead = bounded_code_mask_prepare(Expr::intersect(
      code(aba, 0, 4), Expr::dfa(std::make_shared<const LexerDfa>(std::move(no_lt)))));
  ASSERT_TRUE(dead.has_value());
  EXPECT_FALSE(residual_mask_symbolic_sources(*dead, 4).has_value());
  EXPECT_FALSE(bounded_code_mask_component(*dead, 8).has_value());
}

// A code intersected only with its own star form has the one-state
// universal pattern: every non-empty seed set is {0}.
TEST(ResidualMaskSourcesTest, UniversalPattern) {
  const Expr aba = choice({lit("a"), lit("ba")});
  const Expr terminal = Expr::intersect(code(aba, 0, 30), code(aba, 0, 30));
  const Expr star = seq({lit("<"), rep(aba, 0, std::nullopt), lit(">")});
  const auto oracle = bounded_code_mask_prepare(Expr::intersect(code(aba, 0, 30), star));
  ASSERT_TRUE(oracle.has_value());
  ASSERT_EQ(oracle->pattern_state_count(), 1u);
  const auto component = bounded_code_mask_component(*oracle, 3);
  ASSERT_TRUE(component.has_value());
  for (const Word& x : all_strings("<>ab", 7)) {
    const auto end = dfa_run(component->first, x, component->second);
    ASSERT_EQ(end && !component->first.state(*end).finalizers.is_empty(),
              ref_matches(terminal, x));
  }
}

// The dense table may hold 8,388,608 entries, not one more.
TEST(ResidualMaskSourcesTest, DenseEntryLimit) {
  // A pattern that allows at most one copy keeps the reached part tiny even
  // though the dense table is at its limit.
  const Expr pattern = seq({lit("<"), choice({lit(""), lit("a")}), lit(">")});
  const Expr a = lit("a");
  auto oracle_for = [&](uint64_t max) {
    return bounded_code_mask_prepare(Expr::intersect(code(a, 0, max), pattern));
  };
  const auto probe = oracle_for(10);
  ASSERT_TRUE(probe.has_value());
  const uint64_t w = probe->pattern_state_count();
  const uint64_t b = probe->body_state_count();
  // count(M) = W × (1 + (M + 1) × B + 0 + 1)
  const uint64_t per_slot = w * b;
  const uint64_t fixed = 2 * w + per_slot;
  ASSERT_EQ((kFiniteMaskDenseLimit - fixed) % per_slot, 0u) << "fixture shape changed";
  const uint64_t at_limit = (kFiniteMaskDenseLimit - fixed) / per_slot;
  const auto big = oracle_for(at_limit + 1);
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(*bounded_code_dense_state_count(*big, at_limit), kFiniteMaskDenseLimit);
  const auto s = residual_mask_symbolic_sources(*big, at_limit);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->dense_to_state.size(), kFiniteMaskDenseLimit);
  EXPECT_FALSE(residual_mask_symbolic_sources(*big, at_limit + 1).has_value());
}

// The three profile lines, written only while the switch is present (any
// value, read on every call).
TEST(ResidualMaskSourcesTest, ProfileLines) {
  const Expr aba = choice({lit("a"), lit("ba")});
  const Expr terminal = Expr::intersect(code(aba, 1, 40), mod3_pattern());
  {
    test_support::ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", std::nullopt);
    ::testing::internal::CaptureStderr();
    const auto oracle = bounded_code_mask_prepare(terminal);
    ASSERT_TRUE(oracle.has_value());
    ASSERT_TRUE(bounded_code_mask_component(*oracle, 2).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("bounded_code"), std::string::npos);
  }
  test_support::ScopedEnv env("QUORVEL_PROFILE_TOKENIZER_TIMING", "0");
  ::testing::internal::CaptureStderr();
  const auto oracle = bounded_code_mask_prepare(terminal);
  ASSERT_TRUE(oracle.has_value());
  ASSERT_TRUE(bounded_code_mask_component(*oracle, 2).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string ms = "[0-9]+\\.[0-9]{3}";
  const std::regex prepare("\\[quorvel/profile\\]\\[bounded_code_mask_prepare\\] oracle_ms=" + ms +
                           " body_states=3 pattern_states=3 min=1 max=40\n");
  const std::regex sources(
      "\\[quorvel/profile\\]\\[residual_mask_symbolic_sources\\] dense_states=[0-9]+ seeds=[0-9]+ "
      "sparse_states=[0-9]+ minimized_states=[0-9]+ byte_classes=5 full_max=40 mask_max=9 "
      "cached_body_pairs=[0-9]+ seeds_ms=" + ms + " expand_ms=" + ms + " minimize_ms=" + ms +
      " remap_ms=" + ms + " total_ms=" + ms + "\n");
  const std::regex component(
      "\\[quorvel/profile\\]\\[bounded_code_mask_component\\] oracle_ms=0\\.000 horizon_ms=0\\.000 "
      "finite_ms=" + ms + " body_states=3 pattern_states=3 min=1 max=40 mask_max=9 total_ms=" +
      ms + "\n");
  EXPECT_TRUE(std::regex_search(err, prepare)) << err;
  EXPECT_TRUE(std::regex_search(err, sources)) << err;
  EXPECT_TRUE(std::regex_search(err, component)) << err;
}

// ---- Helpers ------------------------------------------------------------------------------

TEST(ResidualMaskSourcesTest, ReflexivePairInBothForms) {
  BoolRelation dense;
  dense.rows = {BitSet::from_indices(3, std::vector<uint32_t>{1}),
                BitSet::from_indices(3, std::vector<uint32_t>{0, 2}), BitSet(3)};
  EXPECT_FALSE(dense.has_reflexive_pair());
  dense.rows[2].insert(2);
  EXPECT_TRUE(dense.has_reflexive_pair());
  EXPECT_TRUE(BoolRelation::identity(1).has_reflexive_pair());
  EXPECT_FALSE(BoolRelation{}.has_reflexive_pair());

  EXPECT_FALSE(testing::sparse_of(3, {0, 1, 2, 2}, {1, 0}).has_reflexive_pair());
  EXPECT_TRUE(testing::sparse_of(3, {0, 1, 2, 3}, {1, 0, 2}).has_reflexive_pair());
  // Row 1 has decreasing offsets and is skipped; row 2 lies past the targets.
  EXPECT_FALSE(testing::sparse_of(3, {0, 2, 1, 9}, {1, 1}).has_reflexive_pair());
  // Missing offsets: only the rows that have both ends count.
  EXPECT_FALSE(testing::sparse_of(3, {0, 1}, {1}).has_reflexive_pair());
  EXPECT_TRUE(testing::sparse_of(3, {0, 1}, {0}).has_reflexive_pair());
}

// Body-pair entries reproduce the oracle's own byte step at copy boundaries
// and inside copies.
TEST(ResidualMaskSourcesTest, BodyPairTransitionsAgreeWithStepping) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const auto oracle = bounded_code_mask_prepare(f.terminal());
    ASSERT_TRUE(oracle.has_value());
    const ByteClassList classes = bounded_code_byte_classes(*oracle->pattern, *oracle->body,
                                                            *oracle->prefix, *oracle->suffix);
    const auto tables = FiniteMaskClassTransitions::build(*oracle->pattern, *oracle->body, classes);
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(bounded_code_byte_to_class(*oracle), byte_to_class_table(classes));
    for (uint32_t p = 0; p < oracle->pattern_state_count(); ++p) {
      for (uint32_t s = 0; s < oracle->body_state_count(); ++s) {
        const auto entries = body_pair_transitions(*oracle, p, s, classes, *tables);
        // Count 0 (below min unless min is 0) and count min (at or above).
        for (uint64_t k : {uint64_t{0}, f.min}) {
          if (k >= f.max) continue;
          for (size_t c = 0; c < classes.size(); ++c) {
            BoundedCodeOracleCoordinate coord;
            coord.pattern_state = p;
            coord.envelope = BoundedCodeEnvelope::body(k, s);
            const auto want = oracle->step(coord, classes[c].front());
            const auto it = std::find_if(entries.begin(), entries.end(),
                                         [&](const BodyPairTransition& e) { return e.byte_class == c; });
            std::optional<BoundedCodeOracleCoordinate> got;
            if (it != entries.end()) {
              BoundedCodeOracleCoordinate t;
              t.pattern_state = it->next_pattern_state;
              if (k >= f.min && it->exits) {
                t.envelope = oracle->suffix->size() == 1 ? BoundedCodeEnvelope::done()
                                                         : BoundedCodeEnvelope::suffix(1);
                got = t;
              } else if (it->next_body_state != kNone) {
                t.envelope = BoundedCodeEnvelope::body(it->completes ? k + 1 : k,
                                                       it->next_body_state);
                got = t;
              }
            }
            EXPECT_EQ(got, want) << "p " << p << " s " << s << " k " << k << " class " << c;
          }
        }
      }
    }
  }
}

TEST(ResidualMaskSourcesTest, ClassTablesRefuseBadClassLists) {
  const LexerDfa one = make_dfa(1, 1, {{0, 'a', 0}}, {{0, 0}});
  EXPECT_FALSE(FiniteMaskClassTransitions::build(one, one, {}).has_value());
  ByteClassList too_many(257, std::vector<uint8_t>{0});
  EXPECT_FALSE(FiniteMaskClassTransitions::build(one, one, too_many).has_value());
  const auto ok = FiniteMaskClassTransitions::build(one, one, byte_classes(one));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->class_count, 2u);
  ASSERT_TRUE(ok->body.has_value());
  EXPECT_EQ(ok->pattern, (std::vector<uint32_t>{kNone, 0}));
}

}  // namespace
}  // namespace quorvel::lexer
