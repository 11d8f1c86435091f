// Test support for the runtime section layouts: a random logical DWA with
// token-set weights (fixed seeds), its owned-wide and owned-narrow packed
// forms built by hand, and a lookup-by-lookup comparison of two packed
// runtime DWAs against the logical model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"
#include "quorvel/weighted_automata/packed_token_sets.hpp"
#include "quorvel/weighted_automata/packed_writer_support.hpp"

namespace quorvel::weighted_automata::testing_support {

using weight::TokenRange;

struct ModelWeight {
  bool full = false;
  std::uint32_t geometry = 0;
  std::vector<std::uint32_t> token_sets;  // one per geometry range
};

struct ModelDwa {
  std::vector<std::vector<TokenRange>> token_sets;
  std::vector<std::vector<TokenRange>> geometries;  // geometry 0 empty
  std::vector<ModelWeight> weights;                 // weight 0 FULL
  // Per state: label -> (target, weight id), and the final weight.
  std::vector<std::map<Label, std::pair<std::uint32_t, std::uint32_t>>> rows;
  std::vector<std::uint32_t> finals;
  std::uint32_t start = 0;
};

// narrow: labels in [0, 0xFFFE] or kCatchAllLabel, token ids below 8192,
// so that the model fits the narrow layouts.
inline ModelDwa random_model(std::uint32_t seed, std::uint32_t states, bool narrow) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ModelDwa m;
  const std::uint32_t num_sets = 1 + pick(12);
  for (std::uint32_t t = 0; t < num_sets; ++t) {
    std::vector<TokenRange> set;
    std::uint32_t next = pick(50);
    const std::uint32_t n = pick(6);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t width = pick(5) == 0 ? 7 + pick(300) : pick(7);
      set.push_back({next, next + width});
      next = next + width + 1 + pick(200);
    }
    m.token_sets.push_back(std::move(set));
  }
  m.geometries.push_back({});
  for (int g = 0; g < 3; ++g) {
    std::vector<TokenRange> ranges;
    std::uint32_t next = pick(5);
    const std::uint32_t n = 1 + pick(3);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t width = pick(10);
      ranges.push_back({next, next + width});
      next += width + 1 + pick(10);
    }
    m.geometries.push_back(std::move(ranges));
  }
  m.weights.push_back({true, 0, {}});
  for (int w = 0; w < 4; ++w) {
    ModelWeight weight;
    weight.geometry = pick(static_cast<std::uint32_t>(m.geometries.size()));
    for (std::size_t k = 0; k < m.geometries[weight.geometry].size(); ++k) {
      weight.token_sets.push_back(pick(num_sets));
    }
    m.weights.push_back(std::move(weight));
  }
  const auto num_weights = static_cast<std::uint32_t>(m.weights.size());
  for (std::uint32_t s = 0; s < states; ++s) {
    std::map<Label, std::pair<std::uint32_t, std::uint32_t>> row;
    const std::uint32_t n = pick(5);
    for (std::uint32_t k = 0; k < n; ++k) {
      Label label = narrow ? static_cast<Label>(pick(300)) : static_cast<Label>(pick(600)) - 300;
      if (pick(10) == 0) label = kCatchAllLabel;
      row[label] = {pick(states), pick(num_weights)};
    }
    m.rows.push_back(std::move(row));
    m.finals.push_back(pick(3) == 0 ? kNoFinalWeight : pick(num_weights));
  }
  m.start = states == 0 ? 0 : pick(states);
  return m;
}

inline std::uint32_t word_spans_of(const std::vector<TokenRange>& set) {
  return token_set_word_spans(set);
}

// Owned wide parts: flat u32 token tables, and (with_u16) the flat 16-bit
// tables too; one row per state; one span per row in every pool.
inline PackedRuntimeDwaParts wide_parts(const ModelDwa& m, bool with_u16) {
  PackedRuntimeDwaParts p;
  p.start_state = m.start;
  std::vector<TokenRange> flat;
  std::vector<PackedRange16> flat16;
  std::vector<PackedRuntimeTokenSetSpan> spans;
  for (const auto& set : m.token_sets) {
    spans.push_back({static_cast<std::uint32_t>(flat.size()), static_cast<std::uint32_t>(set.size()),
                     word_spans_of(set)});
    for (const TokenRange& r : set) {
      flat.push_back(r);
      flat16.push_back({static_cast<std::uint16_t>(r.first), static_cast<std::uint16_t>(r.last)});
    }
  }
  p.flat_token_ranges = flat;
  p.flat_token_spans = spans;
  if (with_u16) p.flat_token_ranges_u16 = flat16;
  for (const auto& g : m.geometries) p.geometries.push_list(g);
  for (const ModelWeight& w : m.weights) {
    p.weights.push_back({w.geometry, static_cast<std::uint32_t>(p.weight_token_ids.size()), w.full ? 1u : 0u});
    for (const std::uint32_t t : w.token_sets) p.weight_token_ids.push_back(t);
  }
  for (std::size_t s = 0; s < m.rows.size(); ++s) {
    const auto start = static_cast<std::uint32_t>(p.label_pool.values.size());
    const auto len = static_cast<std::uint32_t>(m.rows[s].size());
    for (const auto& [label, tw] : m.rows[s]) {
      p.label_pool.values.push_back(label);
      p.target_pool.values.push_back(tw.first);
      p.weight_id_pool.values.push_back(tw.second);
    }
    p.label_pool.spans.push_back({start, len});
    p.target_pool.spans.push_back({start, len});
    p.weight_id_pool.spans.push_back({start, len});
    const auto r = static_cast<std::uint32_t>(s);
    p.rows.push_back({r, r, r});
    p.states.push_back({r, m.finals[s]});
  }
  return p;
}

// Owned narrow parts (the byte form DWF8 writes). Sets whose ranges all
// start below 8192 are compact (widths of 7 or more go to the overflow
// list); the others, and every third set, are raw pairs.
inline PackedRuntimeDwaParts narrow_parts(const ModelDwa& m) {
  PackedRuntimeDwaParts p;
  p.start_state = m.start;
  OwnedNarrowPackedRuntimeDwa n;
  for (std::size_t t = 0; t < m.token_sets.size(); ++t) {
    const auto& set = m.token_sets[t];
    bool raw = t % 3 == 2;
    for (const TokenRange& r : set) raw = raw || r.first >= kCompactLoLimit;
    const auto begin = static_cast<std::uint32_t>(n.token_ranges.size());
    n.token_spans.push_back({2 * begin + (raw ? 1u : 0u), static_cast<std::uint32_t>(set.size()),
                             word_spans_of(set)});
    n.token_range_overflow_starts.push_back(static_cast<std::uint32_t>(n.token_range_overflows.size()));
    for (const TokenRange& r : set) {
      if (raw) {
        n.token_ranges.push_back(static_cast<std::uint16_t>(r.first));
        n.token_ranges.push_back(static_cast<std::uint16_t>(r.last));
      } else if (r.last - r.first < 7) {
        n.token_ranges.push_back(static_cast<std::uint16_t>(r.first | ((r.last - r.first) << 13)));
      } else {
        n.token_ranges.push_back(static_cast<std::uint16_t>(r.first | 0xE000));
        n.token_range_overflows.push_back(static_cast<std::uint16_t>(r.last - r.first));
      }
    }
  }
  for (const auto& g : m.geometries) p.geometries.push_list(g);
  for (const ModelWeight& w : m.weights) {
    const auto base = static_cast<std::uint32_t>(n.weight_token_ids.size());
    n.weights.push_back(static_cast<std::uint8_t>(w.geometry));
    n.weights.push_back(static_cast<std::uint8_t>(w.geometry >> 8));
    n.weights.push_back(static_cast<std::uint8_t>(base));
    n.weights.push_back(static_cast<std::uint8_t>(base >> 8));
    n.weights.push_back(static_cast<std::uint8_t>(base >> 16));
    n.weights.push_back(w.full ? 1 : 0);
    for (const std::uint32_t t : w.token_sets) n.weight_token_ids.push_back(static_cast<std::uint16_t>(t));
  }
  for (std::size_t s = 0; s < m.rows.size(); ++s) {
    const auto start = static_cast<std::uint32_t>(n.num_transitions());
    for (const auto& [label, tw] : m.rows[s]) {
      std::uint8_t entry[7];
      pack_narrow_transition(entry, label, tw.first, tw.second);
      n.transitions.insert(n.transitions.end(), entry, entry + 7);
    }
    n.spans.push_back((start << 10) | static_cast<std::uint32_t>(m.rows[s].size()));
    std::uint8_t state[4];
    pack_narrow_state(state, static_cast<std::uint32_t>(s), m.finals[s]);
    n.states.insert(n.states.end(), state, state + 4);
  }
  p.owned_narrow = std::move(n);
  return p;
}

inline std::vector<TokenRange> ranges_of(const std::optional<TokenSetView>& view) {
  EXPECT_TRUE(view.has_value());
  if (!view.has_value()) return {};
  const auto ranges = view->to_ranges();
  EXPECT_TRUE(ranges.has_value());
  return ranges.value_or(std::vector<TokenRange>{});
}

// Every lookup of `dwa` agrees with the model.
inline void expect_matches_model(const PackedRuntimeDwa& dwa, const ModelDwa& m) {
  ASSERT_EQ(dwa.num_states(), m.rows.size());
  if (!m.rows.empty()) {
    EXPECT_EQ(dwa.start_state(), m.start);
  }
  ASSERT_EQ(dwa.token_set_count(), m.token_sets.size());
  for (std::uint32_t t = 0; t < m.token_sets.size(); ++t) {
    const auto view = dwa.token_set(t);
    EXPECT_EQ(ranges_of(view), m.token_sets[t]) << "token set " << t;
    if (view.has_value()) {
      EXPECT_EQ(view->word_spans(), word_spans_of(m.token_sets[t]));
    }
  }
  EXPECT_FALSE(dwa.token_set(static_cast<std::uint32_t>(m.token_sets.size())).has_value());
  ASSERT_EQ(dwa.num_weights(), m.weights.size());
  for (std::uint32_t w = 0; w < m.weights.size(); ++w) {
    const auto entry = dwa.weight_entry(w);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->full, m.weights[w].full ? 1u : 0u);
    if (m.weights[w].full) continue;
    PackedWeightEntries entries = dwa.weight_entries(w);
    const auto& geometry = m.geometries[m.weights[w].geometry];
    for (std::size_t k = 0; k < geometry.size(); ++k) {
      const auto e = entries.next();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->tsids, geometry[k]);
      EXPECT_EQ(ranges_of(e->tokens), m.token_sets[m.weights[w].token_sets[k]]);
    }
    EXPECT_FALSE(entries.next().has_value());
  }
  for (std::uint32_t s = 0; s < m.rows.size(); ++s) {
    const std::uint32_t fin = m.finals[s];
    EXPECT_EQ(dwa.final_weight(s), fin == kNoFinalWeight ? std::nullopt : std::optional(fin));
    for (const auto& [label, tw] : m.rows[s]) {
      const auto t = dwa.transition(s, label);
      ASSERT_TRUE(t.has_value()) << "state " << s << " label " << label;
      EXPECT_EQ(t->target, tw.first);
      EXPECT_EQ(t->weight_id, tw.second);
    }
    for (const Label absent : {-301, 301, 0xFFFE, kNoAlternativeLabel}) {
      if (!m.rows[s].contains(absent)) {
        EXPECT_FALSE(dwa.transition(s, absent).has_value());
      }
    }
  }
  EXPECT_FALSE(dwa.transition(static_cast<std::uint32_t>(m.rows.size()), 0).has_value());
}

inline void put32_at(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

}  // namespace quorvel::weighted_automata::testing_support
