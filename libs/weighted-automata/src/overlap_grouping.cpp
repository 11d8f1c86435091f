// Overlap-indexed greedy grouping; the contract is in overlap_grouping.hpp.
//
// Soundness of the summary: the weights of a class lie inside its domain
// (transition weights are narrowed to their targets' residuals, final
// weights are part of the residual), so on a point of the summary's domain
// the union of the members' weights is each member's own weight wherever
// that member's domain holds the point. Testing c against the union on
// D(c) ∩ domain therefore tests it against every summarized member at once.
//
// The predicates sweep the stored TSID entries of their weights and never
// expand a weight into (TSID, token) points. FULL (stored as one sentinel
// entry) is given its meaning, every token at every TSID, before any sweep:
// swept as stored it would look absent at every real TSID and two classes
// would "agree" where they do not.
#include "quorvel/weighted_automata/overlap_grouping.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight_intersection.hpp"
#include "quorvel/weighted_automata/minimization_support.hpp"
#include "quorvel/weighted_automata/partition_support.hpp"
#include "weight_entry_walk_internal.hpp"

namespace quorvel::weighted_automata {

namespace {

using weight::RangeSet;
using weight::TokenRange;
using weight::TokenSet;
using weight::Weight;
using weight::WeightEntry;
using internal::covering;
using internal::run_end;

// ---- Predicates' sweeps --------------------------------------------------

// Whether A and B agree on the tokens of I (A, B may be absent).
bool sets_agree_on(const TokenSet* a, const TokenSet* b, const TokenSet& u1, const TokenSet& u2) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr) return !token_sets_have_common_token(b->ranges(), u1.ranges(), u2.ranges());
  if (b == nullptr) return !token_sets_have_common_token(a->ranges(), u1.ranges(), u2.ranges());
  if (a->same_record(*b) || a->equals(*b)) return true;
  const std::optional<TokenSet> i = weight::token_set_intersection(u1, u2);
  if (!i.has_value() || i->is_empty()) return true;
  const std::optional<TokenSet> ai = weight::token_set_intersection(*a, *i);
  const std::optional<TokenSet> bi = weight::token_set_intersection(*b, *i);
  const bool a_empty = !ai.has_value() || ai->is_empty();
  const bool b_empty = !bi.has_value() || bi->is_empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return ai->equals(*bi);
}

// Calls visit(lo, hi, x, y) for every maximal TSID range covered by an entry
// of both lists; stops early when visit returns false.
template <typename Visit>
bool for_each_overlap(std::span<const WeightEntry> xs, std::span<const WeightEntry> ys,
                      Visit visit) {
  std::size_t i = 0, j = 0;
  while (i < xs.size() && j < ys.size()) {
    const std::uint32_t lo = std::max(xs[i].first_tsid, ys[j].first_tsid);
    const std::uint32_t hi = std::min(xs[i].last_tsid, ys[j].last_tsid);
    if (lo <= hi && !visit(lo, hi, xs[i], ys[j])) return false;
    // hi is the smaller end: whichever entry ends there is done.
    if (xs[i].last_tsid == hi) ++i;
    if (ys[j].last_tsid == hi) ++j;
  }
  return true;
}

// Both range sets share an element.
bool range_sets_intersect(const RangeSet& a, const RangeSet& b) {
  const std::span<const TokenRange> x = a.ranges();
  const std::span<const TokenRange> y = b.ranges();
  std::size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    if (std::max(x[i].first, y[j].first) <= std::min(x[i].last, y[j].last)) return true;
    if (x[i].last < y[j].last) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// ---- Grouping state ------------------------------------------------------------

constexpr std::uint32_t kNoLabelClass = std::numeric_limits<std::uint32_t>::max();

struct OverlapGroup {
  std::optional<RangeSet> coverage;
  std::vector<std::uint32_t> broad_members;
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> pending_members;
  std::optional<GroupSummary> summary;
  // Lookup only: iteration order never reaches the result.
  base::FxHashMap<Label, std::uint32_t> label_targets;
  base::FxHashMap<std::uint32_t, std::vector<std::uint32_t>> tsid_members;
  std::uint64_t broad_probes = 0;
  std::uint64_t max_transitions = 0;
  std::uint64_t scan_work = 0;
};

struct Counters {
  std::uint64_t group_attempts = 0, target_checks = 0, target_rejects = 0;
  std::uint64_t disjoint_checks = 0, disjoint_true = 0;
  std::uint64_t final_weight_checks = 0, final_weight_rejects = 0;
  std::uint64_t transition_weight_checks = 0, transition_weight_rejects = 0;
  std::uint64_t memberwise_indexed_probes = 0, memberwise_broad_probes = 0;
  std::uint64_t memberwise_member_scans = 0, memberwise_overlap_checks = 0;
  std::uint64_t summary_checks = 0, summary_promotions = 0, summary_work_promotions = 0;
  std::uint64_t summary_snapshot_rebuilds = 0, summary_pending_member_scans = 0;
  double target_check_ms = 0, disjoint_check_ms = 0, final_weight_check_ms = 0;
  double transition_weight_check_ms = 0, group_update_ms = 0;
};

// Adds the time since construction to `sink` when profiling; reads the clock
// only then, since the checks it wraps are often a few hundred nanoseconds.
class ScopedMs {
 public:
  ScopedMs(bool on, double& sink) : sink_(on ? &sink : nullptr) {
    if (sink_ != nullptr) start_ = base::Instant::now();
  }
  ~ScopedMs() {
    if (sink_ != nullptr) *sink_ += start_.elapsed_ms();
  }
  ScopedMs(const ScopedMs&) = delete;
  ScopedMs& operator=(const ScopedMs&) = delete;

 private:
  double* sink_;
  base::Instant start_ = base::Instant::from_parts(0, 0);
};

class Grouper {
 public:
  Grouper(std::span<const Weight> domains, std::span<const ClassProfile> profiles, bool profiling)
      : domains_(domains), profiles_(profiles), profiling_(profiling),
        tsid_sets_(domains.size()), stamps_(domains.size(), 0), group_of_(domains.size(), 0) {
    for (std::size_t c = 0; c < domains.size(); ++c) tsid_sets_[c] = domains[c].tsid_set();
  }

  void run() {
    for (std::uint32_t c = 0; c < domains_.size(); ++c) place(c);
  }

  std::span<const std::uint64_t> group_of() const { return group_of_; }
  const std::vector<OverlapGroup>& groups() const { return groups_; }
  const Counters& counters() const { return n_; }

 private:
  void place(std::uint32_t c) {
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      OverlapGroup& group = groups_[g];
      ++n_.group_attempts;
      ++n_.target_checks;
      bool targets_ok;
      {
        ScopedMs t(profiling_, n_.target_check_ms);
        targets_ok = targets_agree(c, group);
      }
      if (!targets_ok) {
        ++n_.target_rejects;
        continue;
      }
      ++n_.disjoint_checks;
      bool accepted;
      {
        ScopedMs t(profiling_, n_.disjoint_check_ms);
        accepted = group.summary.has_value() ? try_summary(c, group) : try_members(c, group);
      }
      maybe_promote(group);
      if (accepted) {
        ScopedMs t(profiling_, n_.group_update_ms);
        join(c, group);
        group_of_[c] = g;
        return;
      }
    }
    group_of_[c] = groups_.size();
    groups_.push_back(new_group(c));
  }

  bool targets_agree(std::uint32_t c, const OverlapGroup& g) const {
    for (const auto& [label, cls] : profiles_[c].targets) {
      const auto it = g.label_targets.find(label);
      if (it != g.label_targets.end() && it->second != cls) return false;
    }
    return true;
  }

  std::uint64_t weight_count(std::uint32_t c) const { return profiles_[c].transitions.size(); }

  // Rule M: class c against member m on D(c) ∩ D(m).
  bool rule_m(std::uint32_t c, std::uint32_t m, OverlapGroup* count_work_in) {
    const Weight& dc = domains_[c];
    const Weight& dm = domains_[m];
    if (dc.is_disjoint(dm)) return true;
    if (count_work_in != nullptr) ++count_work_in->scan_work;
    ++n_.memberwise_overlap_checks;
    ++n_.final_weight_checks;
    {
      ScopedMs t(profiling_, n_.final_weight_check_ms);
      const std::optional<Weight>& fc = profiles_[c].final_weight;
      const std::optional<Weight>& fm = profiles_[m].final_weight;
      bool ok = true;
      if (fc.has_value() && fm.has_value()) {
        ok = weights_agree_on_overlap(*fc, *fm, dc, dm);
      } else if (fc.has_value() || fm.has_value()) {
        ok = weight_disjoint_from_overlap(fc.has_value() ? *fc : *fm, dc, dm);
      }
      if (!ok) {
        ++n_.final_weight_rejects;
        return false;
      }
    }
    ++n_.transition_weight_checks;
    ScopedMs t(profiling_, n_.transition_weight_check_ms);
    if (!transitions_agree_on_overlap(profiles_[c].transitions, profiles_[m].transitions, dc, dm)) {
      ++n_.transition_weight_rejects;
      return false;
    }
    return true;
  }

  // Rule S: the class's transitions against the summary's on `i`.
  static bool rule_s(std::span<const std::pair<Label, Weight>> tc,
                     std::span<const std::pair<Label, Weight>> ts, const Weight& i) {
    std::size_t x = 0, y = 0;
    while (x < tc.size() && y < ts.size()) {
      if (tc[x].first < ts[y].first) {
        if (!tc[x++].second.is_disjoint(i)) return false;
      } else if (ts[y].first < tc[x].first) {
        if (!ts[y++].second.is_disjoint(i)) return false;
      } else {
        const Weight& a = tc[x++].second;
        const Weight& b = ts[y++].second;
        if (a.equals(b)) continue;
        const bool d1 = a.is_disjoint(i);
        const bool d2 = b.is_disjoint(i);
        if (d1 != d2) return false;
        if (!d1 && !weights_agree_on_domain(a, b, i)) return false;
      }
    }
    for (; x < tc.size(); ++x) {
      if (!tc[x].second.is_disjoint(i)) return false;
    }
    for (; y < ts.size(); ++y) {
      if (!ts[y].second.is_disjoint(i)) return false;
    }
    return true;
  }

  bool try_summary(std::uint32_t c, OverlapGroup& g) {
    const GroupSummary& s = *g.summary;
    ++n_.summary_checks;
    const Weight& dc = domains_[c];
    if (dc.is_disjoint(s.domain)) {
      ++n_.disjoint_true;
    } else {
      const Weight i = weight::intersect(dc, s.domain);
      ++n_.final_weight_checks;
      {
        ScopedMs t(profiling_, n_.final_weight_check_ms);
        const std::optional<Weight>& fc = profiles_[c].final_weight;
        bool ok = true;
        if (fc.has_value() && s.final_weight.has_value()) {
          ok = weights_agree_on_domain(*fc, *s.final_weight, i);
        } else if (fc.has_value() || s.final_weight.has_value()) {
          ok = (fc.has_value() ? *fc : *s.final_weight).is_disjoint(i);
        }
        if (!ok) {
          ++n_.final_weight_rejects;
          return false;
        }
      }
      ++n_.transition_weight_checks;
      ScopedMs t(profiling_, n_.transition_weight_check_ms);
      if (!rule_s(profiles_[c].transitions, s.transitions, i)) {
        ++n_.transition_weight_rejects;
        return false;
      }
    }
    for (const std::uint32_t p : g.pending_members) {
      ++n_.summary_pending_member_scans;
      ++n_.memberwise_member_scans;
      if (!rule_m(c, p, nullptr)) return false;
    }
    return true;
  }

  void next_stamp() {
    if (stamp_ == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    } else {
      ++stamp_;
    }
  }

  bool try_members(std::uint32_t c, OverlapGroup& g) {
    next_stamp();
    const std::optional<RangeSet>& set = tsid_sets_[c];
    probes_.clear();
    bool broad = !set.has_value() || set->count() > kOverlapIndexMaxTsids;
    if (!broad) {
      for (const std::uint32_t m : g.broad_members) {
        stamps_[m] = stamp_;
        probes_.push_back(m);
      }
      for (const TokenRange& r : set->ranges()) {
        for (std::uint64_t t = r.first; t <= r.last; ++t) {
          const auto it = g.tsid_members.find(static_cast<std::uint32_t>(t));
          if (it == g.tsid_members.end()) continue;
          for (const std::uint32_t m : it->second) {
            if (stamps_[m] == stamp_) continue;
            stamps_[m] = stamp_;
            probes_.push_back(m);
          }
        }
      }
      ++n_.memberwise_indexed_probes;
      if (probes_.empty()) ++n_.disjoint_true;
    } else {
      ++n_.memberwise_broad_probes;
      ++g.broad_probes;
      if (set.has_value() && g.coverage.has_value() && !range_sets_intersect(*set, *g.coverage)) {
        ++n_.disjoint_true;
      } else {
        probes_.assign(g.members.begin(), g.members.end());
      }
    }
    bool any_overlap = false;
    for (const std::uint32_t m : probes_) {
      ++n_.memberwise_member_scans;
      const std::uint64_t work_before = g.scan_work;
      if (!rule_m(c, m, &g)) return false;
      any_overlap = any_overlap || g.scan_work != work_before;
    }
    if (!probes_.empty() && !any_overlap) ++n_.disjoint_true;
    return true;
  }

  void maybe_promote(OverlapGroup& g) {
    if (g.summary.has_value() || g.members.size() < kOverlapSummaryMinMembers) return;
    const bool by_probes = g.broad_probes >= kOverlapSummaryBroadProbes;
    const bool by_work = g.max_transitions <= kOverlapSummaryMaxTransitions &&
                         g.scan_work >= kOverlapSummaryScanWork;
    if (!by_probes && !by_work) return;
    g.summary = summarize(g.members);
    ++n_.summary_promotions;
    if (!by_probes) ++n_.summary_work_promotions;
  }

  GroupSummary summarize(std::span<const std::uint32_t> members) {
    member_scratch_.assign(members.begin(), members.end());
    return summarize_group(member_scratch_, domains_, profiles_);
  }

  // Enters c under its TSIDs, at most kOverlapIndexMaxTsids of them; a
  // larger or absent set makes c a broad member.
  void index_member(std::uint32_t c, OverlapGroup& g) {
    const std::optional<RangeSet>& set = tsid_sets_[c];
    if (!set.has_value()) {
      g.broad_members.push_back(c);
      return;
    }
    std::uint64_t entered = 0;
    for (const TokenRange& r : set->ranges()) {
      for (std::uint64_t t = r.first; t <= r.last; ++t) {
        if (entered == kOverlapIndexMaxTsids) {
          g.broad_members.push_back(c);
          return;
        }
        g.tsid_members[static_cast<std::uint32_t>(t)].push_back(c);
        ++entered;
      }
    }
  }

  void join(std::uint32_t c, OverlapGroup& g) {
    for (const auto& [label, cls] : profiles_[c].targets) g.label_targets.try_emplace(label, cls);
    const std::optional<RangeSet>& set = tsid_sets_[c];
    if (g.coverage.has_value() && set.has_value()) {
      g.coverage->merge(*set);
    } else {
      g.coverage.reset();
    }
    index_member(c, g);
    g.members.push_back(c);
    g.max_transitions = std::max(g.max_transitions, weight_count(c));
    if (g.summary.has_value()) {
      const bool rebuild = g.pending_members.size() >= kOverlapSummaryMaxPending - 1;
      g.pending_members.push_back(c);
      if (rebuild) {
        g.summary = summarize(g.members);
        g.pending_members.clear();
        ++n_.summary_snapshot_rebuilds;
      }
    } else {
      maybe_promote(g);
    }
  }

  OverlapGroup new_group(std::uint32_t c) {
    OverlapGroup g;
    const std::optional<RangeSet>& set = tsid_sets_[c];
    g.coverage = set;
    for (const auto& [label, cls] : profiles_[c].targets) g.label_targets.try_emplace(label, cls);
    if (set.has_value() && set->count() <= kOverlapIndexMaxTsids) {
      index_member(c, g);
    } else {
      g.broad_members.push_back(c);
    }
    g.members.push_back(c);
    g.max_transitions = weight_count(c);
    return g;
  }

  std::span<const Weight> domains_;
  std::span<const ClassProfile> profiles_;
  bool profiling_;
  std::vector<std::optional<RangeSet>> tsid_sets_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint64_t> group_of_;
  std::vector<OverlapGroup> groups_;
  std::vector<std::uint32_t> probes_;
  std::vector<std::uint64_t> member_scratch_;
  Counters n_;
};

}  // namespace

// ---- Predicates -------------------------------------------------------------

bool token_sets_have_common_token(std::span<const TokenRange> s1, std::span<const TokenRange> s2,
                                  std::span<const TokenRange> s3) {
  std::size_t i = 0, j = 0, k = 0;
  while (i < s1.size() && j < s2.size() && k < s3.size()) {
    const std::uint32_t lo = std::max({s1[i].first, s2[j].first, s3[k].first});
    const std::uint32_t hi = std::min({s1[i].last, s2[j].last, s3[k].last});
    if (lo <= hi) return true;
    if (s1[i].last == hi) ++i;
    if (s2[j].last == hi) ++j;
    if (s3[k].last == hi) ++k;
  }
  return false;
}

bool weight_disjoint_from_overlap(const Weight& w, const Weight& u1, const Weight& u2) {
  if (w.is_empty() || u1.is_empty() || u2.is_empty()) return true;
  // FULL is neutral for intersection: drop it and test what is left.
  const Weight* rest[3];
  std::size_t n = 0;
  for (const Weight* x : {&w, &u1, &u2}) {
    if (!x->is_full()) rest[n++] = x;
  }
  if (n <= 1) return false;  // the remaining weight (or FULL) is not EMPTY
  if (n == 2) return rest[0]->is_disjoint(*rest[1]);
  const std::span<const WeightEntry> ew = w.entries();
  const std::span<const WeightEntry> e1 = u1.entries();
  const std::span<const WeightEntry> e2 = u2.entries();
  std::size_t i = 0, j = 0, k = 0;
  while (i < ew.size() && j < e1.size() && k < e2.size()) {
    const std::uint32_t lo = std::max({ew[i].first_tsid, e1[j].first_tsid, e2[k].first_tsid});
    const std::uint32_t hi = std::min({ew[i].last_tsid, e1[j].last_tsid, e2[k].last_tsid});
    if (lo <= hi && token_sets_have_common_token(ew[i].tokens.ranges(), e1[j].tokens.ranges(),
                                                 e2[k].tokens.ranges())) {
      return false;
    }
    if (ew[i].last_tsid == hi) ++i;
    if (e1[j].last_tsid == hi) ++j;
    if (e2[k].last_tsid == hi) ++k;
  }
  return true;
}

bool weights_agree_on_overlap(const Weight& a, const Weight& b, const Weight& u1,
                              const Weight& u2) {
  if (a.same_record(b)) return true;
  if (u1.is_empty() || u2.is_empty()) return true;
  // Any FULL operand: fall back on the domain test over the materialized
  // overlap, which gives FULL its meaning (rare: FULL domains belong to
  // start states and FULL transition weights to wildcard rows).
  if (a.is_full() || b.is_full() || u1.is_full() || u2.is_full()) {
    return weights_agree_on_domain(a, b, weight::intersect(u1, u2));
  }
  const std::span<const WeightEntry> ea = a.entries();
  const std::span<const WeightEntry> eb = b.entries();
  std::size_t ia = 0, ib = 0;
  return for_each_overlap(
      u1.entries(), u2.entries(),
      [&](std::uint32_t lo, std::uint32_t hi, const WeightEntry& x, const WeightEntry& y) {
        std::uint32_t t = lo;
        while (true) {
          const WeightEntry* xa = covering(ea, ia, t);
          const WeightEntry* xb = covering(eb, ib, t);
          if (!sets_agree_on(xa != nullptr ? &xa->tokens : nullptr,
                             xb != nullptr ? &xb->tokens : nullptr, x.tokens, y.tokens)) {
            return false;
          }
          const std::uint32_t end = std::min({hi, run_end(ea, ia, t), run_end(eb, ib, t)});
          if (end >= hi) return true;
          t = end + 1;
        }
      });
}

bool transitions_agree_on_overlap(std::span<const std::pair<Label, Weight>> ta,
                                  std::span<const std::pair<Label, Weight>> tb, const Weight& u1,
                                  const Weight& u2) {
  std::size_t x = 0, y = 0;
  while (x < ta.size() && y < tb.size()) {
    if (ta[x].first < tb[y].first) {
      if (!weight_disjoint_from_overlap(ta[x++].second, u1, u2)) return false;
    } else if (tb[y].first < ta[x].first) {
      if (!weight_disjoint_from_overlap(tb[y++].second, u1, u2)) return false;
    } else {
      const Weight& a = ta[x++].second;
      const Weight& b = tb[y++].second;
      if (a.equals(b)) continue;
      const bool d1 = weight_disjoint_from_overlap(a, u1, u2);
      const bool d2 = weight_disjoint_from_overlap(b, u1, u2);
      if (d1 != d2) return false;
      if (!d1 && !weights_agree_on_overlap(a, b, u1, u2)) return false;
    }
  }
  for (; x < ta.size(); ++x) {
    if (!weight_disjoint_from_overlap(ta[x].second, u1, u2)) return false;
  }
  for (; y < tb.size(); ++y) {
    if (!weight_disjoint_from_overlap(tb[y].second, u1, u2)) return false;
  }
  return true;
}

// ---- Grouping -----------------------------------------------------------------

std::vector<std::uint64_t> overlap_indexed_grouping(std::span<const std::uint64_t> candidate_class,
                                                    std::span<const Weight> class_domains,
                                                    std::span<const ClassProfile> class_profiles,
                                                    const PartitionProfiling& profiling) {
  if (class_domains.size() != class_profiles.size()) {
    base::fatal("partition table index out of range");
  }
  const std::size_t num_classes = class_domains.size();
  // Shape statistics of the detail line.
  std::uint64_t with_final = 0;
  std::uint64_t min_t = 0, max_t = 0, sum_t = 0, min_w = 0, max_w = 0, sum_w = 0;
  if (profiling.enabled) {
    min_t = min_w = std::numeric_limits<std::uint64_t>::max();
    for (const ClassProfile& p : class_profiles) {
      if (p.final_weight.has_value()) ++with_final;
      min_t = std::min<std::uint64_t>(min_t, p.targets.size());
      max_t = std::max<std::uint64_t>(max_t, p.targets.size());
      sum_t += p.targets.size();
      min_w = std::min<std::uint64_t>(min_w, p.transitions.size());
      max_w = std::max<std::uint64_t>(max_w, p.transitions.size());
      sum_w += p.transitions.size();
    }
    if (num_classes == 0) min_t = min_w = 0;
  }
  const base::Instant merge_start = base::Instant::now();
  Grouper grouper(class_domains, class_profiles, profiling.enabled);
  grouper.run();
  const double greedy_merge_ms = merge_start.elapsed_ms();
  const base::Instant map_start = base::Instant::now();
  std::vector<std::uint64_t> local = map_through_table(candidate_class, grouper.group_of());
  const double map_ms = map_start.elapsed_ms();
  if (profiling.enabled) {
    const std::uint64_t num_groups = grouper.groups().size();
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_hybrid")
        .kv("candidates", profiling.candidates)
        .kv("classes", profiling.classes)
        .kv("groups", num_groups)
        .kv_ms("partition_refine_ms", profiling.partition_refine_ms)
        .kv_ms("class_union_ms", profiling.class_union_ms)
        .kv_ms("class_profiles_ms", profiling.class_profiles_ms)
        .kv_ms("greedy_merge_ms", greedy_merge_ms)
        .kv_ms("map_ms", map_ms)
        .kv_ms("total_ms", profiling.total_start)
        .emit();
    std::uint64_t min_size = 0, max_size = 0;
    for (std::size_t g = 0; g < grouper.groups().size(); ++g) {
      const std::uint64_t size = grouper.groups()[g].members.size();
      min_size = g == 0 ? size : std::min(min_size, size);
      max_size = std::max(max_size, size);
    }
    const Counters& n = grouper.counters();
    const double classes_d = num_classes == 0 ? 1.0 : static_cast<double>(num_classes);
    base::DiagLine(base::DiagTag::kProfile, "weighted_dwa_minimize_hybrid_detail")
        .kv("candidates", profiling.candidates)
        .kv("classes", profiling.classes)
        .kv("groups", num_groups)
        .kv("group_attempts", n.group_attempts)
        .kv("target_checks", n.target_checks)
        .kv("target_rejects", n.target_rejects)
        .kv_ms("target_check_ms", n.target_check_ms)
        .kv("disjoint_checks", n.disjoint_checks)
        .kv("disjoint_true", n.disjoint_true)
        .kv_ms("disjoint_check_ms", n.disjoint_check_ms)
        .kv("final_weight_checks", n.final_weight_checks)
        .kv("final_weight_rejects", n.final_weight_rejects)
        .kv_ms("final_weight_check_ms", n.final_weight_check_ms)
        .kv("transition_weight_checks", n.transition_weight_checks)
        .kv("transition_weight_rejects", n.transition_weight_rejects)
        .kv_ms("transition_weight_check_ms", n.transition_weight_check_ms)
        .kv_ms("group_update_ms", n.group_update_ms)
        .kv("memberwise_indexed_probes", n.memberwise_indexed_probes)
        .kv("memberwise_broad_probes", n.memberwise_broad_probes)
        .kv("memberwise_member_scans", n.memberwise_member_scans)
        .kv("memberwise_overlap_checks", n.memberwise_overlap_checks)
        .kv("summary_checks", n.summary_checks)
        .kv("summary_promotions", n.summary_promotions)
        .kv("summary_work_promotions", n.summary_work_promotions)
        .kv("summary_snapshot_rebuilds", n.summary_snapshot_rebuilds)
        .kv("summary_pending_member_scans", n.summary_pending_member_scans)
        .kv("classes_with_final_weight", with_final)
        .kv("min_targets", min_t)
        .kv("max_targets", max_t)
        .kv_ms("avg_targets", static_cast<double>(sum_t) / classes_d)
        .kv("min_weights", min_w)
        .kv("max_weights", max_w)
        .kv_ms("avg_weights", static_cast<double>(sum_w) / classes_d)
        .kv("min_group_size", min_size)
        .kv("max_group_size", max_size)
        .emit();
  }
  return local;
}

}  // namespace quorvel::weighted_automata
