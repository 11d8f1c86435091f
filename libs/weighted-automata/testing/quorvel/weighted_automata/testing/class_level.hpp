// Test support: one level of classes, written class by class, as the
// grouping stages of the minimizer take it.
//
// A grouping stage sees each candidate class of a level as a domain (the
// weight its behaviour lives on) and a profile (final weight, per-label
// weights, per-label target classes). Suites of the stages list classes in a
// table and hand the two parallel vectors to the stage under test:
//
//   struct Level : ClassLevel {
//     auto run() const { return some_grouping_stage(ids, domains, profiles, ...); }
//   };
//   Level l;
//   l.add(pt(0, 1, 1), pt(0, 1, 1), {{5, pt(0, 1, 1)}}, {{5, 0}});
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/labels.hpp"

namespace quorvel::test_support {

struct ClassLevel {
  std::vector<weight::Weight> domains;                    // one per class
  std::vector<weighted_automata::ClassProfile> profiles;  // parallel to domains

  // Appends a class: its domain, final weight (none: not final), per-label
  // weights and per-label target classes.
  void add(weight::Weight domain, std::optional<weight::Weight> final_weight,
           std::vector<std::pair<weighted_automata::Label, weight::Weight>> transitions = {},
           std::vector<std::pair<weighted_automata::Label, std::uint32_t>> targets = {}) {
    weighted_automata::ClassProfile p;
    p.final_weight = std::move(final_weight);
    p.transitions = std::move(transitions);
    p.targets = std::move(targets);
    domains.push_back(std::move(domain));
    profiles.push_back(std::move(p));
  }
};

}  // namespace quorvel::test_support
