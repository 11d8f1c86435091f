// Subset construction over byte classes, with the direct path for NFAs that
// are already deterministic, and class_alphabet_minimize on top of it.
#include "quorvel/lexer/lexer_nfa_determinize.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <cstdio>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/byte_classes.hpp"

namespace quorvel::lexer {
namespace {

using base::BitSet;
using base::Instant;

bool profiling() { return base::switches::read_now::profile_tokenizer_timing(); }

// Averages print with two decimals (DiagLine's double form is shortest
// round-trip, which is not what the timing lines promise).
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Counters and phase times of one general-path call; filled only while
// profiling, so the loop pays nothing otherwise.
struct DeterminizeProfile {
  Instant start = Instant::from_parts(0, 0);
  double reachable_ms = 0, classes_ms = 0, remap_ms = 0, compact_ms = 0,
         closure_precompute_ms = 0, collect_closed_ms = 0, compress_ms = 0,
         lookup_ms = 0, metadata_ms = 0, transition_ms = 0, loop_ms = 0;
  uint64_t subset_members = 0, max_subset_members = 0, used_classes = 0,
           target_members = 0, max_target_members = 0, target_words = 0,
           max_target_words = 0;
};

double since(Instant t) { return t.elapsed_ms(); }

// Subsets are keyed by their stored content hash; the map is lookup-only
// (ids are handed out in discovery order), so its inner order never reaches
// the numbering.
struct SubsetPtrHash {
  size_t operator()(const CompressedStateSet* s) const { return static_cast<size_t>(s->hash); }
};
struct SubsetPtrEq {
  bool operator()(const CompressedStateSet* a, const CompressedStateSet* b) const {
    return *a == *b;
  }
};

bool is_already_deterministic(const LexerNfa& nfa) {
  for (const LexerNfaState& st : nfa.states) {
    if (!st.epsilons.empty()) return false;
    U8Set seen;
    for (const LexerNfaTransition& tr : st.transitions) {
      if (!seen.is_disjoint(tr.label)) return false;
      seen.union_with(tr.label);
    }
  }
  return true;
}

DeterminizedNfa convert_directly(const LexerNfa& nfa, uint32_t num_groups,
                                 std::span<const BitSet> futures) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  // DFA id of NFA state s: the start first, the others ascending.
  std::vector<uint32_t> id_of(n);
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(nfa.start);
  for (uint32_t s = 0; s < n; ++s) {
    if (s != nfa.start) order.push_back(s);
  }
  for (uint32_t i = 0; i < n; ++i) id_of[order[i]] = i;

  LexerDfa dfa(n);
  dfa.set_num_groups(num_groups);
  std::vector<LexerTransition> row;
  for (uint32_t i = 0; i < n; ++i) {
    const LexerNfaState& st = nfa.states[order[i]];
    row.clear();
    for (const LexerNfaTransition& tr : st.transitions) {
      if (tr.target >= n) base::fatal("lexer NFA target out of range");
      for (uint8_t b : tr.label) row.push_back({b, id_of[tr.target]});
    }
    std::sort(row.begin(), row.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    dfa.set_state_groups(i, BitSet::from_indices(num_groups, st.groups), futures[order[i]]);
    dfa.set_transitions(i, row);
  }
  return DeterminizedNfa{std::move(dfa), std::nullopt};
}

base::Result<DeterminizedNfa> budget_error(uint64_t max_states) {
  return base::CompilationError("lexer NFA determinization exceeded the state budget of " +
                                std::to_string(max_states) +
                                " states (QUORVEL_LEXER_DETERMINIZE_MAX_STATES)");
}

}  // namespace

uint64_t lexer_determinize_max_states() {
  return base::switches::read_now::lexer_determinize_max_states();
}

std::pair<BitSet, BitSet> subset_group_sets(std::span<const StateSetEntry> subset,
                                            std::span<const LexerNfaState> states,
                                            uint32_t num_groups,
                                            std::span<const BitSet> nfa_futures,
                                            const std::vector<uint64_t>* single_finalizer_mask,
                                            const std::vector<uint64_t>* single_future_mask) {
  if (num_groups == 1) {
    if (single_finalizer_mask == nullptr) base::fatal("single-group finalizer mask missing");
    if (single_future_mask == nullptr) base::fatal("single-group future mask missing");
    bool fin = false;
    bool fut = false;
    for (const StateSetEntry& e : subset) {
      if (e.word >= single_finalizer_mask->size() || e.word >= single_future_mask->size()) {
        base::fatal("state set member out of range");
      }
      fin = fin || (e.bits & (*single_finalizer_mask)[e.word]) != 0;
      fut = fut || (e.bits & (*single_future_mask)[e.word]) != 0;
      if (fin && fut) break;
    }
    BitSet finalizers(1);
    BitSet futures(1);
    if (fin) finalizers.insert(0);
    if (fut) futures.insert(0);
    return {std::move(finalizers), std::move(futures)};
  }
  BitSet finalizers(num_groups);
  BitSet futures(num_groups);
  for (const StateSetEntry& e : subset) {
    for (uint64_t w = e.bits; w != 0; w &= w - 1) {
      const uint64_t s = uint64_t{e.word} * 64 + static_cast<uint64_t>(std::countr_zero(w));
      if (s >= states.size() || s >= nfa_futures.size()) {
        base::fatal("state set member out of range");
      }
      for (uint32_t g : states[s].groups) finalizers.insert(g);
      futures.union_with(nfa_futures[s]);
    }
  }
  return {std::move(finalizers), std::move(futures)};
}

base::Result<DeterminizedNfa> determinize_lexer_nfa(const LexerNfa& nfa) {
  return determinize_lexer_nfa_with_budget(nfa, lexer_determinize_max_states());
}

base::Result<DeterminizedNfa> determinize_lexer_nfa_with_budget(const LexerNfa& nfa,
                                                                uint64_t max_states) {
  const auto n = static_cast<uint32_t>(nfa.states.size());
  if (nfa.start >= n) base::fatal("lexer NFA start state out of range");
  const bool prof = profiling();
  DeterminizeProfile pf;
  Instant t0 = Instant::from_parts(0, 0);
  if (prof) pf.start = t0 = Instant::now();
  const uint32_t g = nfa.num_groups();
  const std::vector<BitSet> futures = nfa_future_groups(nfa, g);
  if (prof) pf.reachable_ms = since(t0);

  if (is_already_deterministic(nfa)) return convert_directly(nfa, g, futures);

  LexerDfa dfa(1);
  dfa.set_num_groups(g);
  if (prof) t0 = Instant::now();
  ByteClassPartition classes = compute_byte_classes(nfa);
  if (prof) pf.classes_ms = since(t0), t0 = Instant::now();
  const ClassTransitionTable table = build_class_transition_table(nfa, classes);
  if (prof) pf.remap_ms = since(t0);
  // The epsilon offsets and targets are built inside the closure table;
  // their share is reported as compact_ms = 0 and counted with the closures.
  if (prof) t0 = Instant::now();
  const NfaClosureTable closures = build_nfa_closure_table(nfa);
  if (prof) pf.closure_precompute_ms = since(t0);
  const uint32_t num_classes = classes.num_classes();

  // Single-group masks: cheaper than BitSet unions per member.
  std::vector<uint64_t> fin_mask;
  std::vector<uint64_t> fut_mask;
  const bool single = g == 1;
  if (single) {
    fin_mask.assign((uint64_t{n} + 63) / 64, 0);
    fut_mask.assign((uint64_t{n} + 63) / 64, 0);
    for (uint32_t s = 0; s < n; ++s) {
      if (!nfa.states[s].groups.empty()) fin_mask[s >> 6] |= uint64_t{1} << (s & 63);
      if (futures[s].contains(0)) fut_mask[s >> 6] |= uint64_t{1} << (s & 63);
    }
  }
  const std::vector<uint64_t>* fin_ptr = single ? &fin_mask : nullptr;
  const std::vector<uint64_t>* fut_ptr = single ? &fut_mask : nullptr;

  if (max_states < 1) return budget_error(max_states);

  std::vector<std::shared_ptr<const CompressedStateSet>> subsets;
  absl::flat_hash_map<const CompressedStateSet*, uint32_t, SubsetPtrHash, SubsetPtrEq> lookup;
  lookup.reserve(n);
  std::vector<uint32_t> worklist;

  {
    StateSetAccumulator acc(n);
    acc.add_words(closures.closure_word_span(nfa.start), closures.closure_bit_span(nfa.start));
    auto start = std::make_shared<const CompressedStateSet>(acc.freeze());
    auto [fin, fut] = subset_group_sets(start->entries, nfa.states, g, futures, fin_ptr, fut_ptr);
    dfa.set_state_groups(0, std::move(fin), std::move(fut));
    lookup.emplace(start.get(), 0);
    subsets.push_back(std::move(start));
    worklist.push_back(0);
  }

  std::vector<StateSetAccumulator> accs;
  accs.reserve(num_classes);
  for (uint32_t c = 0; c < num_classes; ++c) accs.emplace_back(n);
  std::vector<bool> used(num_classes, false);
  std::vector<uint8_t> used_list;
  std::vector<LexerTransition> pending;

  const Instant loop_start = prof ? Instant::now() : Instant::from_parts(0, 0);
  Instant tp = Instant::from_parts(0, 0);
  while (!worklist.empty()) {
    const uint32_t d = worklist.back();
    worklist.pop_back();
    // Shared ownership keeps the subset alive while `subsets` grows.
    const std::shared_ptr<const CompressedStateSet> subset = subsets[d];
    if (prof) {
      const uint64_t m = subset->member_count();
      pf.subset_members += m;
      pf.max_subset_members = std::max(pf.max_subset_members, m);
      tp = Instant::now();
    }

    for (const StateSetEntry& e : subset->entries) {
      uint64_t w = e.bits;
      if (e.word < table.has_transitions.size()) {
        w &= table.has_transitions[e.word];
      } else {
        base::fatal("state set member out of range");
      }
      for (; w != 0; w &= w - 1) {
        const uint32_t s = e.word * 64 + static_cast<uint32_t>(std::countr_zero(w));
        for (uint32_t i = table.offsets[s]; i < table.offsets[s + 1]; ++i) {
          const uint32_t target = table.targets[i];
          if (target >= n) base::fatal("lexer NFA target out of range");
          const auto cw = closures.closure_word_span(target);
          if (cw.empty()) continue;
          const auto cb = closures.closure_bit_span(target);
          table.labels[i].for_each([&](uint8_t c) {
            if (c >= num_classes) base::fatal("byte class id out of range");
            if (!used[c]) {
              used[c] = true;
              used_list.push_back(c);
            }
            accs[c].add_words(cw, cb);
          });
        }
      }
    }

    if (prof) {
      pf.collect_closed_ms += since(tp);
      pf.used_classes += used_list.size();
    }
    pending.clear();
    for (uint8_t c : used_list) {
      if (prof) tp = Instant::now();
      CompressedStateSet frozen = accs[c].freeze();
      if (prof) {
        pf.compress_ms += since(tp);
        const uint64_t m = frozen.member_count();
        const uint64_t w = frozen.entries.size();
        pf.target_members += m;
        pf.max_target_members = std::max(pf.max_target_members, m);
        pf.target_words += w;
        pf.max_target_words = std::max(pf.max_target_words, w);
      }
      if (frozen.empty()) continue;
      if (prof) tp = Instant::now();
      uint32_t target;
      if (auto it = lookup.find(&frozen); it != lookup.end()) {
        target = it->second;
      } else {
        if (uint64_t{dfa.num_states()} + 1 > max_states) return budget_error(max_states);
        target = dfa.add_state();
        auto fresh = std::make_shared<const CompressedStateSet>(std::move(frozen));
        const Instant tm = prof ? Instant::now() : Instant::from_parts(0, 0);
        auto [fin, fut] =
            subset_group_sets(fresh->entries, nfa.states, g, futures, fin_ptr, fut_ptr);
        if (prof) pf.metadata_ms += since(tm);
        dfa.set_state_groups(target, std::move(fin), std::move(fut));
        lookup.emplace(fresh.get(), target);
        subsets.push_back(std::move(fresh));
        worklist.push_back(target);
      }
      if (prof) pf.lookup_ms += since(tp), tp = Instant::now();
      pending.push_back({c, target});
      if (prof) pf.transition_ms += since(tp);
    }
    if (prof) tp = Instant::now();
    std::sort(pending.begin(), pending.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    dfa.set_transitions(d, pending);
    if (prof) pf.transition_ms += since(tp);

    for (uint8_t c : used_list) {
      accs[c].reset();
      used[c] = false;
    }
    used_list.clear();
  }

  if (prof) {
    pf.loop_ms = since(loop_start);
    uint64_t nfa_transitions = 0;
    uint64_t epsilon_edges = 0;
    for (const LexerNfaState& st : nfa.states) {
      nfa_transitions += st.transitions.size();
      epsilon_edges += st.epsilons.size();
    }
    const double states = static_cast<double>(std::max<uint64_t>(dfa.num_states(), 1));
    const double used = static_cast<double>(std::max<uint64_t>(pf.used_classes, 1));
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("nfa_determinize_detail")
        .kv("alphabet", "class")
        .kv("nfa_states", n)
        .kv("nfa_transitions", nfa_transitions)
        .kv("epsilon_edges", epsilon_edges)
        .kv("groups", g)
        .kv("classes", num_classes)
        .kv("dfa_states", dfa.num_states())
        .kv("dfa_transitions", dfa.transition_count())
        .kv("avg_subset_members", two_decimals(static_cast<double>(pf.subset_members) / states))
        .kv("max_subset_members", pf.max_subset_members)
        .kv("avg_used_classes", two_decimals(static_cast<double>(pf.used_classes) / states))
        .kv("avg_closed_target_members",
            two_decimals(static_cast<double>(pf.target_members) / used))
        .kv("max_closed_target_members", pf.max_target_members)
        .kv("avg_target_words", two_decimals(static_cast<double>(pf.target_words) / used))
        .kv("max_target_words", pf.max_target_words)
        .kv_ms("reachable_ms", pf.reachable_ms)
        .kv_ms("classes_ms", pf.classes_ms)
        .kv_ms("remap_ms", pf.remap_ms)
        .kv_ms("compact_ms", pf.compact_ms)
        .kv_ms("closure_precompute_ms", pf.closure_precompute_ms)
        .kv_ms("collect_closed_ms", pf.collect_closed_ms)
        .kv_ms("compress_ms", pf.compress_ms)
        .kv_ms("lookup_ms", pf.lookup_ms)
        .kv_ms("metadata_ms", pf.metadata_ms)
        .kv_ms("transition_ms", pf.transition_ms)
        .kv_ms("loop_ms", pf.loop_ms)
        .kv_ms("total_ms", pf.start)
        .emit();
  }
  return DeterminizedNfa{std::move(dfa), std::move(classes.class_members)};
}

base::Result<LexerDfa> class_alphabet_minimize(const LexerNfa& nfa) {
  return class_alphabet_minimize_with_budget(nfa, lexer_determinize_max_states());
}

base::Result<LexerDfa> class_alphabet_minimize_with_budget(const LexerNfa& nfa,
                                                           uint64_t max_states) {
  const bool prof = profiling();
  const Instant start = prof ? Instant::now() : Instant::from_parts(0, 0);
  DeterminizedNfa det = QUORVEL_TRY(determinize_lexer_nfa_with_budget(nfa, max_states));
  const double determinize_ms = prof ? since(start) : 0.0;
  const uint32_t pre_states = det.dfa.num_states();
  const uint64_t pre_class_transitions = det.dfa.transition_count();
  const Instant t_min = prof ? Instant::now() : Instant::from_parts(0, 0);
  LexerDfa minimized = det.dfa.minimized_dfa();
  det.dfa = LexerDfa();  // the unminimized DFA is no longer needed
  const double minimize_ms = prof ? since(t_min) : 0.0;
  const uint64_t post_class_transitions = minimized.transition_count();
  const Instant t_exp = prof ? Instant::now() : Instant::from_parts(0, 0);
  if (det.class_members.has_value()) expand_class_transitions(minimized, *det.class_members);
  if (prof) {
    const double expand_ms = since(t_exp);
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("class_alphabet_minimize")
        .kv("pre_states", pre_states)
        .kv("pre_class_transitions", pre_class_transitions)
        .kv("post_states", minimized.num_states())
        .kv("post_class_transitions", post_class_transitions)
        .kv("post_byte_transitions", minimized.transition_count())
        .kv_ms("determinize_ms", determinize_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("expand_ms", expand_ms)
        .kv_ms("total_ms", start)
        .emit();
  }
  return minimized;
}

}  // namespace quorvel::lexer
