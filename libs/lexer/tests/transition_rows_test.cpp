// Tests of the transition row conversions: every conversion against a
// brute-force model on seeded random rows and partitions (empty rows,
// 256-byte rows, rows around the dense thresholds), the documented edge
// cases as case tables, and serial == parallel for the list forms.
#include "quorvel/lexer/transition_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "quorvel/lexer/testing/lexer_dfa_test_support.hpp"

namespace quorvel::lexer {
namespace {

using base::FatalError;

// A random partition of the 256 bytes into at most `max_classes` classes;
// members come out in shuffled order unless `sorted`.
ClassMembers random_partition(std::mt19937_64& rng, uint32_t max_classes, bool sorted) {
  const uint32_t k = 1 + static_cast<uint32_t>(rng() % max_classes);
  ClassMembers members(k);
  for (uint32_t b = 0; b < 256; ++b) members[rng() % k].push_back(static_cast<uint8_t>(b));
  std::erase_if(members, [](const std::vector<uint8_t>& m) { return m.empty(); });
  if (!sorted) {
    for (auto& m : members) std::shuffle(m.begin(), m.end(), rng);
  }
  return members;
}

std::vector<uint8_t> table_of(const ClassMembers& members) {
  std::vector<uint8_t> table(256, 0);
  for (size_t c = 0; c < members.size(); ++c) {
    for (uint8_t b : members[c]) table[b] = static_cast<uint8_t>(c);
  }
  return table;
}

// A class row over a random subset of the classes (each at most once), in
// random order; `density` is the chance of each class appearing.
ClassRow random_class_row(std::mt19937_64& rng, uint32_t num_classes, double density) {
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  ClassRow row;
  for (uint32_t c = 0; c < num_classes; ++c) {
    if (coin(rng) < density) row.push_back({static_cast<uint8_t>(c), static_cast<uint32_t>(rng() % 50)});
  }
  std::shuffle(row.begin(), row.end(), rng);
  return row;
}

// Model: byte -> target through an ordered map, read back in byte order.
ByteRow slow_expand(const ClassRow& row, const ClassMembers& members) {
  std::map<uint8_t, uint32_t> by_byte;
  for (const ClassTransition& e : row) {
    for (uint8_t b : members[e.class_id]) by_byte[b] = e.target;
  }
  ByteRow out;
  for (auto [b, t] : by_byte) out.push_back({b, t});
  return out;
}

// Model: for each class in order, the first byte of the row in that class.
ClassRow slow_compress(const ByteRow& row, const std::vector<uint8_t>& table, uint32_t count) {
  ClassRow out;
  for (uint32_t c = 0; c < count; ++c) {
    for (const LexerTransition& t : row) {
      if (table[t.byte] == c) {
        out.push_back({static_cast<uint8_t>(c), t.target});
        break;
      }
    }
  }
  return out;
}

uint64_t covered(const ClassRow& row, const ClassMembers& members) {
  uint64_t n = 0;
  for (const ClassTransition& e : row) n += members[e.class_id].size();
  return n;
}

TEST(TransitionRowsTest, ExpandMatchesModelOnRandomRows) {
  std::mt19937_64 rng(7);
  bool saw_small = false;
  bool saw_large = false;
  for (int round = 0; round < 300; ++round) {
    const ClassMembers members = random_partition(rng, round % 3 == 0 ? 256 : 40, round % 2 == 0);
    const double density = (round % 5) / 4.0;  // 0 (empty rows) .. 1 (all 256 bytes)
    std::vector<ClassRow> rows;
    for (int i = 0; i < 6; ++i) {
      rows.push_back(random_class_row(rng, static_cast<uint32_t>(members.size()), density));
    }
    for (const ClassRow& row : rows) {
      const ByteRow expected = slow_expand(row, members);
      (covered(row, members) > 95 ? saw_large : saw_small) = true;
      EXPECT_EQ(expand_class_row(row, members), expected);
      EXPECT_EQ(expand_class_row_sparse(row, members), expected);
    }
    std::vector<ByteRow> expected;
    for (const ClassRow& row : rows) expected.push_back(slow_expand(row, members));
    EXPECT_EQ(expand_class_rows(rows, members), expected);
    EXPECT_EQ(expand_class_rows_sparse(rows, members), expected);
    EXPECT_EQ(expand_class_rows_to_bytes(rows, members, RowsExecution::kParallel), expected);
  }
  EXPECT_TRUE(saw_small);
  EXPECT_TRUE(saw_large);
}

TEST(TransitionRowsTest, ExpandAtTheDenseBoundary) {
  // One class of 95 bytes and one of 96: push-and-sort versus the table.
  ClassMembers members(3);
  for (uint32_t b = 0; b < 256; ++b) {
    members[b < 95 ? 0 : (b < 191 ? 1 : 2)].push_back(static_cast<uint8_t>(255 - b));
  }
  for (uint8_t c : {0, 1}) {
    const ClassRow row{{c, 4}};
    const ByteRow out = expand_class_row(row, members);
    ASSERT_EQ(out.size(), members[c].size());
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                               [](auto& a, auto& b) { return a.byte < b.byte; }));
    EXPECT_EQ(out, slow_expand(row, members));
  }
  EXPECT_TRUE(expand_class_row(ClassRow{}, members).empty());
}

TEST(TransitionRowsTest, ExpandRejectsUnknownClass) {
  const ClassMembers members{{1}, {2}};
  EXPECT_THROW(expand_class_row(ClassRow{{2, 0}}, members), FatalError);
  EXPECT_THROW(expand_class_row_sparse(ClassRow{{7, 0}}, members), FatalError);
}

TEST(TransitionRowsTest, CompressMatchesModelAndKeepsFirstTarget) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const ClassMembers members = random_partition(rng, round % 2 ? 256 : 12, true);
    const std::vector<uint8_t> table = table_of(members);
    const uint32_t count = static_cast<uint32_t>(members.size());
    std::vector<ByteRow> rows;
    for (int i = 0; i < 700; ++i) {  // enough rows for the pool split
      ByteRow row;
      const uint32_t density = static_cast<uint32_t>(rng() % 5);
      for (uint32_t b = 0; b < 256; ++b) {
        if (density == 4 || rng() % 4 < density) {
          row.push_back({static_cast<uint8_t>(b), static_cast<uint32_t>(rng() % 9)});
        }
      }
      rows.push_back(std::move(row));
    }
    const std::vector<ClassRow> out = compress_byte_rows(rows, table, count);
    ASSERT_EQ(out.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(out[i], slow_compress(rows[i], table, count)) << "row " << i;
      ASSERT_EQ(compress_byte_row(rows[i], table, count), out[i]);
    }
    if (round > 3) break;
  }
  // Two bytes of class 3 with targets 7 then 9: the first decides.
  std::vector<uint8_t> table(256, 0);
  table['x'] = 3;
  table['y'] = 3;
  EXPECT_EQ(compress_byte_row(ByteRow{{'x', 7}, {'y', 9}}, table, 4), (ClassRow{{3, 7}}));
  EXPECT_TRUE(compress_byte_row(ByteRow{}, table, 4).empty());
  EXPECT_THROW(compress_byte_row(ByteRow{}, table, 257), FatalError);
  EXPECT_THROW(compress_byte_row(ByteRow{{200, 1}}, std::vector<uint8_t>(100, 0), 1), FatalError);
}

TEST(TransitionRowsTest, CompressThenExpandRoundTripsRandomDfas) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 40; ++round) {
    LexerDfa dfa = testing::random_dfa(
        rng, {.num_states = 30, .num_groups = 1, .num_bytes = 1 + static_cast<uint32_t>(round % 26),
              .transition_density = 0.6, .accept_density = 0.2, .epsilon_density = 0.0,
              .acyclic = false});
    // Some states with moves on all 256 bytes.
    for (uint32_t b = 0; b < 256; ++b) dfa.set_transition(round % 30, static_cast<uint8_t>(b), b % 3);
    const LexerDfa* ptr = &dfa;
    const ByteClasses classes = byte_classes_of_dfas(std::span(&ptr, 1));
    std::vector<ByteRow> rows;
    for (const LexerDfaState& s : dfa.states()) rows.push_back(s.transitions);
    std::vector<ClassRow> class_rows =
        compress_byte_rows(rows, classes.class_of_byte, classes.class_count);
    EXPECT_EQ(compress_component_rows(std::span(&ptr, 1), classes.class_of_byte)[0], class_rows);
    EXPECT_EQ(class_rows_by_first_member(std::span(&ptr, 1), classes.class_bytes,
                                         classes.class_count)[0],
              class_rows);
    EXPECT_EQ(expand_class_rows(std::move(class_rows), classes.class_bytes), rows);
  }
}

TEST(TransitionRowsTest, DenseRowsCases) {
  EXPECT_EQ(densify_rows({ClassRow{{1, 5}, {3, 8}}}, 4),
            (std::vector<DenseRow>{{kNoState, 5, kNoState, 8}}));
  EXPECT_EQ(densify_rows({ClassRow{{1, 5}, {1, 6}}, ClassRow{}}, 2),
            (std::vector<DenseRow>{{kNoState, 6}, {kNoState, kNoState}}));
  EXPECT_THROW(densify_rows({ClassRow{{4, 5}}}, 4), FatalError);
  std::array<uint32_t, 256> table;
  table.fill(kNoState);
  table[0] = 1;
  table[9] = 2;
  table[255] = 3;
  EXPECT_EQ(dense_row_entries(table, 0, 256), (ClassRow{{0, 1}, {9, 2}, {255, 3}}));
  EXPECT_EQ(dense_row_entries(table, 1, 10), (ClassRow{{9, 2}}));
  EXPECT_TRUE(dense_row_entries(table, 10, 10).empty());
  EXPECT_THROW(dense_row_entries(table, 0, 257), FatalError);
}

TEST(TransitionRowsTest, NumberByteClasses) {
  std::array<uint8_t, 256> table{};
  uint32_t counter = 0;
  ClassMembers out = number_byte_classes({{0x61, 0x62}, {}, {0x63}}, table, counter);
  EXPECT_EQ(counter, 3u);
  EXPECT_EQ(table[0x61], 0);
  EXPECT_EQ(table[0x62], 0);
  EXPECT_EQ(table[0x63], 2);
  EXPECT_EQ(out, (ClassMembers{{0x61, 0x62}, {}, {0x63}}));
  counter = 300;  // only the low 8 bits are written
  number_byte_classes({{7}}, table, counter);
  EXPECT_EQ(table[7], 300 % 256);
  EXPECT_EQ(counter, 301u);
}

TEST(TransitionRowsTest, StateMapCases) {
  const std::vector<uint32_t> map{7, 8, 9};
  EXPECT_EQ(translate_row_targets(ByteRow{{'a', 2}, {'b', 0}}, map),
            (ByteRow{{'a', 9}, {'b', 7}}));
  EXPECT_THROW(translate_row_targets(ByteRow{{'a', 3}}, map), FatalError);

  std::vector<uint32_t> ids{2, kNoState, 0};
  translate_state_ids(ids, map);
  EXPECT_EQ(ids, (std::vector<uint32_t>{9, kNoState, 7}));
  std::vector<uint32_t> bad{3};
  EXPECT_THROW(translate_state_ids(bad, map), FatalError);

  std::vector<uint32_t> one_based{0, 1, 3};
  translate_one_based_ids(one_based, map);
  EXPECT_EQ(one_based, (std::vector<uint32_t>{0, 7, 9}));
  std::vector<uint32_t> past{4};
  EXPECT_THROW(translate_one_based_ids(past, map), FatalError);

  EXPECT_EQ(map_state_ids(std::vector<uint32_t>{2, 0, 2}, map), (std::vector<uint32_t>{9, 7, 9}));
  EXPECT_THROW(map_state_ids(std::vector<uint32_t>{kNoState}, map), FatalError);
  EXPECT_EQ(map_state_ids_keep_none(std::vector<uint32_t>{2, kNoState}, map),
            (std::vector<uint32_t>{9, kNoState}));
  EXPECT_EQ(map_state_ids_drop_none(std::vector<uint32_t>{0, 1},
                                    std::vector<uint32_t>{kNoState, 5}),
            (std::vector<uint32_t>{5}));
  EXPECT_THROW(map_state_ids_drop_none(std::vector<uint32_t>{2}, std::vector<uint32_t>{1}),
               FatalError);
}

TEST(TransitionRowsTest, StateListIds) {
  const std::vector<std::vector<uint32_t>> lists{{}, {1, 2}, {2, 1}, {3}};
  EXPECT_EQ(state_list_ids(lists, StateListIdMap{}),
            (std::vector<uint32_t>{kNoState, kNoState, kNoState, kNoState}));
  StateListIdMap ids;
  ids[{1, 2}] = 5;
  ids[{}] = 6;
  EXPECT_EQ(state_list_ids(lists, ids), (std::vector<uint32_t>{6, 5, kNoState, kNoState}));
}

// ---- CSR rows --------------------------------------------------------------------

struct Csr {
  std::vector<uint32_t> offsets{0};
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  CsrClassRows view() const { return {offsets, classes, targets}; }
};

TEST(TransitionRowsTest, CsrExpansionMatchesModelForEveryThreshold) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 8; ++round) {
    const ClassMembers members = random_partition(rng, 60, round % 2 == 0);
    const std::vector<uint8_t> table = table_of(members);
    const uint32_t k = static_cast<uint32_t>(members.size());
    Csr csr;
    std::vector<ClassRow> rows;
    for (int s = 0; s < 600; ++s) {
      ClassRow row = random_class_row(rng, k, (s % 5) / 4.0);
      for (const ClassTransition& e : row) {
        csr.classes.push_back(e.class_id);
        csr.targets.push_back(e.target);
      }
      csr.offsets.push_back(static_cast<uint32_t>(csr.classes.size()));
      rows.push_back(std::move(row));
    }
    const uint32_t n = static_cast<uint32_t>(rows.size());
    for (uint64_t threshold : {uint64_t{0}, uint64_t{16}, uint64_t{1000}}) {
      std::vector<uint32_t> scratch(k, 0);
      const std::vector<ByteRow> serial =
          expand_csr_class_rows(csr.view(), 0, n, members, table, scratch, threshold);
      ASSERT_EQ(serial.size(), n);
      for (uint32_t s = 0; s < n; ++s) ASSERT_EQ(serial[s], slow_expand(rows[s], members));
      EXPECT_EQ(expand_csr_class_rows_parallel(csr.view(), 0, n, members, table, k, threshold),
                serial);
      std::vector<uint32_t> scratch2(k, 0);
      EXPECT_EQ(expand_csr_class_rows(csr.view(), 5, 9, members, table, scratch2, threshold),
                std::vector<ByteRow>(serial.begin() + 5, serial.begin() + 9));
    }
  }
}

TEST(TransitionRowsTest, CsrExpansionCases) {
  // Classes [[0x62, 0x61], [0x63]] and a class of 15 / 16 bytes.
  ClassMembers members{{0x62, 0x61}, {0x63}, {}, {}};
  for (uint8_t b = 0; b < 15; ++b) members[2].push_back(b);
  for (uint8_t b = 100; b < 116; ++b) members[3].push_back(b);
  const std::vector<uint8_t> table = table_of(members);
  Csr csr;
  csr.classes = {0, 1, 2, 3};
  csr.targets = {4, 5, 6, 7};
  csr.offsets = {0, 2, 2, 3, 4};
  std::vector<uint32_t> scratch(4, 0);
  // Sparse path sorts 0x62 after 0x61.
  EXPECT_EQ(expand_csr_class_row(csr.view(), 0, members, table, scratch, 16),
            (ByteRow{{0x61, 4}, {0x62, 4}, {0x63, 5}}));
  // An empty row through the dense path (threshold 0) is empty.
  EXPECT_TRUE(expand_csr_class_row(csr.view(), 1, members, table, scratch, 0).empty());
  // 15 bytes below threshold 16, 16 bytes at it: both sorted, same as model.
  EXPECT_EQ(expand_csr_class_row(csr.view(), 2, members, table, scratch, 16),
            slow_expand(ClassRow{{2, 6}}, members));
  EXPECT_EQ(expand_csr_class_row(csr.view(), 3, members, table, scratch, 16),
            slow_expand(ClassRow{{3, 7}}, members));
  // Broken inputs.
  EXPECT_THROW(expand_csr_class_row(csr.view(), 4, members, table, scratch, 16), FatalError);
  Csr bad = csr;
  bad.offsets = {0, 9};
  EXPECT_THROW(expand_csr_class_row(bad.view(), 0, members, table, scratch, 16), FatalError);
  std::vector<uint32_t> small(1, 0);
  EXPECT_THROW(expand_csr_class_row(csr.view(), 0, members, table, small, 0), FatalError);
}

TEST(TransitionRowsTest, ComponentRowCases) {
  // First member decides.
  LexerDfa a = testing::make_dfa(2, 1, {{0, 0x61, 0}, {0, 0x62, 0}});
  LexerDfa b = testing::make_dfa(1, 1, {{0, 0x62, 0}});
  const ClassMembers members{{0x61, 0x62}, {0x63}};
  const LexerDfa* comps[] = {&a, &b};
  const auto rows = class_rows_by_first_member(comps, members, 2);
  EXPECT_EQ(rows[0][0], (ClassRow{{0, 0}}));
  EXPECT_TRUE(rows[0][1].empty());
  EXPECT_TRUE(rows[1][0].empty());  // 0x61 absent
  EXPECT_THROW(class_rows_by_first_member(comps, ClassMembers{{}, {1}}, 2), FatalError);

  // All-zero table: one class.
  const std::vector<uint8_t> zero(256, 0);
  const auto compressed = compress_component_rows(comps, zero);
  EXPECT_EQ(compressed[0][0], (ClassRow{{0, 0}}));
  EXPECT_EQ(compressed[1][0], (ClassRow{{0, 0}}));
  EXPECT_TRUE(compressed[0][1].empty());
  EXPECT_THROW(compress_component_rows(comps, std::span<const uint8_t>{}), FatalError);
  const auto dense = compress_component_rows_dense(comps, zero, 3);
  EXPECT_EQ(dense[0][0], (DenseRow{0, kNoState, kNoState}));
  EXPECT_EQ(dense[0][1], (DenseRow{kNoState, kNoState, kNoState}));
}

}  // namespace
}  // namespace quorvel::lexer
