// Support routines of the partitioning stages of the acyclic weighted
// minimizer (minimize_acyclic.hpp).
//
// weights_agree_on_domain(a, b, d) tells whether a and b allow the same
// tokens on every point of d: the test behind "two states behave alike where
// both can be reached" in pairwise colouring and the overlap-indexed
// grouping. It never expands a weight into tokens; it sweeps the three TSID
// range lists once and compares token sets only where d has an entry.
//
// summarize_group(members, domains, profiles) condenses a group of classes of
// the overlap-indexed grouping into one GroupSummary: the union of their
// domains, of their final weights and, per label, of their transition
// weights. A class tested against the summary is tested against every member
// at once (on the overlap with the summary's domain).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/weight/weight.hpp"
#include "quorvel/weighted_automata/class_profile.hpp"
#include "quorvel/weighted_automata/labels.hpp"
#include "quorvel/weighted_automata/pointwise_region.hpp"
#include "quorvel/weighted_automata/token_set_lists.hpp"

namespace quorvel::weighted_automata {

// True when a and b are the same weight or d is EMPTY; otherwise true
// exactly when, for every TSID covered by an entry of d with token set D,
// the sets that a and b give there (none when no entry covers it) are the
// same set, or contain the same tokens of D, or (when only one is given)
// that one shares no token with D. FULL means every token at every TSID: a
// FULL d requires a and b to be equal weights, and a FULL a (or b) requires
// the other to allow every token of d.
[[nodiscard]] bool weights_agree_on_domain(const weight::Weight& a, const weight::Weight& b,
                                           const weight::Weight& d);

// The union of a group's members, standing for all of them. A plain value.
struct GroupSummary {
  // One entry per label any member carries, ascending signed label order:
  // the union of the members' weights on that label.
  std::vector<std::pair<Label, weight::Weight>> transitions;
  // The union of the members' class domains.
  weight::Weight domain;
  // The union of the members' final weights; none when no member is final.
  std::optional<weight::Weight> final_weight;
};

// The summary of the classes `members` (indices into both lists). The
// members' targets are not summarized: the grouping keeps them apart. Fatal
// ("partition table index out of range") for a member outside either list.
[[nodiscard]] GroupSummary summarize_group(std::span<const std::uint64_t> members,
                                           std::span<const weight::Weight> class_domains,
                                           std::span<const ClassProfile> class_profiles);

// A region as token sets. A plain value.
struct DecodedRegion {
  // (label, class, tokens) in ascending signed label order.
  std::vector<TokenSetEntry> transitions;
  // The accepting tokens; none when no range accepts.
  std::optional<weight::TokenSet> final_tokens;
};

// Decodes `ranges` through `behaviors`. A label carried by behaviours with
// different classes keeps the class of the first range that carries it (the
// stages decode only regions whose behaviours agree). Fatal ("pointwise
// behaviour id out of range") for an unknown behaviour id.
[[nodiscard]] DecodedRegion decode_region_list(std::span<const RegionRange> ranges,
                                               const BehaviorTable& behaviors);

}  // namespace quorvel::weighted_automata
