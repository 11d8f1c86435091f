// Test support: the weighted language of a DWA, computed by brute force, and
// the small weights and automata that tests write by hand.
//
// The optimised algorithms (determinization, minimization, the exact
// equivalence) are checked against a model that knows nothing of entries,
// ranges or interning: a weight is expanded into its explicit (TSID, token)
// points, the weight of a path is the intersection of the weights along it
// (meet), and alternative paths combine by union (join). FULL is kept apart
// as its own value: it equals only FULL, never an explicit weight, however
// much that weight covers, just as Weight::equals reads it.
//
//   const PointWeight w = brute_dwa_weight(dwa, {0, 3});
//   EXPECT_EQ(first_difference(input, minimized), "");
//
// REQUIRES: the weights measured cover few TSIDs and tokens; the model
// enumerates every point and every path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/dwa.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/nwa.hpp"

namespace quorvel::test_support {

// ---------------------------------------------------------------------------
// Weights and automata written by hand.

// The u32 label 2^31 read as a signed label: the smallest one, so it sorts
// before every other label.
inline constexpr weighted_automata::Label kHighLabel = weighted_automata::label_from_u32(0x80000000u);

// TSID `tsid` with tokens [lo, hi].
inline weight::Weight pt(std::uint32_t tsid, std::uint32_t lo, std::uint32_t hi) {
  return weight::Weight::point(tsid, weight::RangeSet::single(lo, hi));
}

// TSIDs [first, last], each with tokens [lo, hi]: one entry.
inline weight::Weight span(std::uint32_t first, std::uint32_t last, std::uint32_t lo,
                           std::uint32_t hi) {
  return weight::Weight::from_range(first, last, weight::RangeSet::single(lo, hi));
}

// An NWA of `n` states, no moves and no start state.
inline weighted_automata::NWA with_states(std::size_t n) {
  weighted_automata::NWA nwa;
  for (std::size_t i = 0; i < n; ++i) nwa.add_state();
  return nwa;
}

// ---------------------------------------------------------------------------
// The point model.

// A weight as explicit (TSID, token) points, with FULL kept apart.
struct PointWeight {
  bool full = false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> points;

  static PointWeight full_weight() { return PointWeight{true, {}}; }
  // EMPTY: no point, and not FULL.
  bool is_empty() const { return !full && points.empty(); }
  friend bool operator==(const PointWeight&, const PointWeight&) = default;
};

inline PointWeight expand(const weight::Weight& w) {
  PointWeight p;
  if (w.is_full()) {
    p.full = true;
    return p;
  }
  for (const weight::WeightEntry& e : w.entries()) {
    for (std::uint64_t t = e.first_tsid; t <= e.last_tsid; ++t) {
      for (const weight::TokenRange& r : e.tokens.ranges()) {
        for (std::uint64_t k = r.first; k <= r.last; ++k) {
          p.points.emplace(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(k));
        }
      }
    }
  }
  return p;
}

// Intersection; FULL is its identity.
inline PointWeight meet(const PointWeight& a, const PointWeight& b) {
  if (a.full) return b;
  if (b.full) return a;
  PointWeight out;
  std::set_intersection(a.points.begin(), a.points.end(), b.points.begin(), b.points.end(),
                        std::inserter(out.points, out.points.end()));
  return out;
}

// Union; FULL absorbs.
inline PointWeight join(const PointWeight& a, const PointWeight& b) {
  if (a.full || b.full) return PointWeight::full_weight();
  PointWeight out = a;
  out.points.insert(b.points.begin(), b.points.end());
  return out;
}

// "FULL", or the points as "{(tsid,token)...}", for failure messages.
inline std::string show(const PointWeight& p) {
  if (p.full) return "FULL";
  std::string s = "{";
  for (const auto& [t, k] : p.points) s += "(" + std::to_string(t) + "," + std::to_string(k) + ")";
  return s + "}";
}

// The weight of `labels` in `d`, walked by hand from the start state: the
// meet of the transition weights along the path and the final weight, or
// EMPTY when a transition is missing or the last state is not final.
// Every state the walk reaches must be in `d`: states are read through
// DWA::state, so a dangling start state or target is fatal here rather than
// read as a dead end.
inline PointWeight brute_dwa_weight(const weighted_automata::DWA& d,
                                    const std::vector<weighted_automata::Label>& labels) {
  PointWeight running = PointWeight::full_weight();
  weighted_automata::StateId s = d.start_state();
  for (const weighted_automata::Label l : labels) {
    const weighted_automata::DwaTransition* t = d.state(s).transitions.map().find(l);
    if (t == nullptr) return {};
    running = meet(running, expand(t->weight));
    s = t->target;
  }
  const std::optional<weight::Weight>& f = d.state(s).final_weight;
  return f.has_value() ? meet(running, expand(*f)) : PointWeight{};
}

// Every sequence over `alphabet` of at most `max_len` labels: shortest first,
// and within one length in the order of `alphabet` position by position (so
// lexicographic when `alphabet` is sorted). The empty sequence comes first.
inline std::vector<std::vector<weighted_automata::Label>> all_sequences(
    std::span<const weighted_automata::Label> alphabet, std::size_t max_len) {
  std::vector<std::vector<weighted_automata::Label>> out = {{}};
  std::vector<std::vector<weighted_automata::Label>> level = {{}};
  for (std::size_t len = 1; len <= max_len; ++len) {
    std::vector<std::vector<weighted_automata::Label>> next;
    for (const auto& prefix : level) {
      for (const weighted_automata::Label l : alphabet) {
        next.push_back(prefix);
        next.back().push_back(l);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

// Walks, depth first and in label order, every label sequence that keeps at
// least one of the two acyclic automata alive (a non-EMPTY running weight)
// and compares the weights of `a` and `b` on it. Returns the first
// difference as "path of length N: l1 l2 ...", or "" when the weighted
// languages are equal. Unlike brute_dwa_weight, a start state or target
// outside an automaton ends that side's paths like a missing transition.
// REQUIRES: `a` and `b` are acyclic (the walk would not end otherwise).
inline std::string first_difference(const weighted_automata::DWA& a,
                                    const weighted_automata::DWA& b) {
  using weighted_automata::DWA;
  using weighted_automata::DwaTransition;
  using weighted_automata::Label;
  using weighted_automata::StateId;
  struct Side {
    const DWA* dwa;
    std::optional<StateId> state;
    PointWeight running;
    bool in_range() const { return state.has_value() && *state < dwa->num_states(); }
    PointWeight final_points() const {
      if (!in_range()) return PointWeight{};
      const auto& f = dwa->states()[*state].final_weight;
      if (!f.has_value()) return PointWeight{};
      return meet(running, expand(*f));
    }
  };
  std::string diff;
  std::vector<Label> path;
  const auto walk = [&](auto&& self, const Side& x, const Side& y) -> void {
    if (!diff.empty()) return;
    if (!(x.final_points() == y.final_points())) {
      diff = "path of length " + std::to_string(path.size()) + ":";
      for (Label l : path) diff += " " + std::to_string(l);
      return;
    }
    std::set<Label> labels;
    for (const Side* s : {&x, &y}) {
      if (!s->in_range()) continue;
      for (const DwaTransition& t : s->dwa->states()[*s->state].transitions.map().entries()) {
        labels.insert(t.label);
      }
    }
    for (const Label l : labels) {
      const auto step = [l](const Side& s) {
        Side next{s.dwa, std::nullopt, PointWeight{}};
        if (!s.in_range()) return next;
        const DwaTransition* t = s.dwa->states()[*s.state].transitions.map().find(l);
        if (t == nullptr) return next;
        next.running = meet(s.running, expand(t->weight));
        if (!next.running.is_empty()) next.state = t->target;
        return next;
      };
      const Side nx = step(x);
      const Side ny = step(y);
      if (!nx.state.has_value() && !ny.state.has_value()) continue;
      path.push_back(l);
      self(self, nx, ny);
      path.pop_back();
    }
  };
  walk(walk, Side{&a, a.start_state(), PointWeight::full_weight()},
       Side{&b, b.start_state(), PointWeight::full_weight()});
  return diff;
}

}  // namespace quorvel::test_support
