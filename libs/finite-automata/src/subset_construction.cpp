// Subset construction with epsilon closures; see subset_construction.hpp for
// the contract and the numbering.
//
// The work queue is implicit: DFA states are created in the order their
// subsets are first found and processed in the same order, so "take the
// front of the queue" is "process the next state id", and each state's
// subset is read back from the interner by its id instead of being copied
// into a queue entry.
#include "quorvel/finite_automata/subset_construction.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "word_list_interner_internal.hpp"

namespace quorvel::finite_automata {

namespace {

// Lists this short sort faster by insertion than by introsort; subsets and
// the labels of one state are usually this small.
constexpr std::size_t kInsertionSortMax = 20;

template <typename T, typename Less>
void sort_small_or_large(std::span<T> items, Less less) {
  if (items.size() > kInsertionSortMax) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    T item = std::move(items[i]);
    std::size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(item);
  }
}

// Epsilon closures of seed lists over one NFA, with one workspace reused for
// every closure of a call. Visited marks are generation stamps, so starting
// a closure costs one increment instead of clearing a mark per NFA state;
// the stamps are cleared only when the 32-bit generation wraps.
class ClosureWorkspace {
 public:
  explicit ClosureWorkspace(const NFA& nfa) : nfa_(nfa), stamps_(nfa.states.size(), 0) {}

  // The sorted, distinct valid ids reachable from `seeds` by epsilon moves,
  // the valid seeds included. Invalid ids are skipped. The view is valid
  // until the next call.
  std::span<const StateId> close(std::span<const StateId> seeds) {
    stack_.clear();
    output_.clear();
    if (generation_ == std::numeric_limits<std::uint32_t>::max()) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    } else {
      ++generation_;
    }
    for (const StateId seed : seeds) visit(seed);
    while (!stack_.empty()) {
      const StateId id = stack_.back();
      stack_.pop_back();
      for (const StateId e : nfa_.states[id].epsilons) visit(e);
    }
    sort_small_or_large(std::span<StateId>(output_), std::less<StateId>());
    return output_;
  }

 private:
  void visit(StateId id) {
    if (id >= stamps_.size() || stamps_[id] == generation_) return;
    stamps_[id] = generation_;
    stack_.push_back(id);
    output_.push_back(id);
  }

  const NFA& nfa_;
  std::vector<std::uint32_t> stamps_;  // per NFA state: generation of its last visit
  std::uint32_t generation_ = 0;
  std::vector<StateId> stack_;
  std::vector<StateId> output_;
};

// The targets gathered per label for the DFA state being processed. A
// label's bucket is made the first time the label is met and kept for the
// whole call; between DFA states only the touched buckets are emptied, and
// they keep their storage.
class LabelBuckets {
 public:
  // A label whose bucket became non-empty for the current state.
  struct Touched {
    Label label;
    std::uint32_t bucket;  // index into buckets_
  };

  // The bucket of `label`, recording the label as touched when the bucket
  // was empty.
  std::vector<StateId>& bucket_for(Label label) {
    const auto [it, inserted] =
        bucket_of_.try_emplace(label, static_cast<std::uint32_t>(buckets_.size()));
    if (inserted) buckets_.emplace_back();
    std::vector<StateId>& bucket = buckets_[it->second];
    if (bucket.empty()) touched_.push_back({label, it->second});
    return bucket;
  }

  // The touched labels in ascending signed order.
  std::span<const Touched> sorted_touched() {
    sort_small_or_large(std::span<Touched>(touched_),
                        [](const Touched& a, const Touched& b) { return a.label < b.label; });
    return touched_;
  }

  const std::vector<StateId>& bucket(std::uint32_t index) const { return buckets_[index]; }

  // Empties the touched buckets (storage kept) and the touched list.
  void reset() {
    for (const Touched& t : touched_) buckets_[t.bucket].clear();
    touched_.clear();
  }

 private:
  // Lookup only: bucket numbers never reach the output, labels are sorted
  // before use.
  base::FxHashMap<Label, std::uint32_t> bucket_of_;
  std::vector<std::vector<StateId>> buckets_;
  std::vector<Touched> touched_;
};

base::Result<DFA> budget_error(std::uint32_t max_states) {
  return base::CompilationError("determinize: subset construction needs more than " +
                                std::to_string(max_states) + " DFA states");
}

}  // namespace

base::Result<DFA> determinize_u32_nfa(const NFA& nfa, std::uint32_t max_states) {
  if (!nfa.is_acyclic()) base::fatal("determinize: input NFA is cyclic");
  if (max_states == 0) return budget_error(max_states);
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA::create();

  const std::size_t num_nfa_states = nfa.states.size();
  ClosureWorkspace closure(nfa);
  LabelBuckets buckets;
  // Subset i is the subset of DFA state i.
  internal::WordListInterner<StateId> subsets;

  DFA dfa;
  dfa.start_state = 0;
  // The start subset may be empty (every start id invalid); its state is
  // made all the same.
  subsets.intern(closure.close(nfa.start_states));
  dfa.states.emplace_back();

  for (StateId d = 0; d < dfa.states.size(); ++d) {
    {
      // The view is read before any new subset is interned (which may move
      // the arena).
      const std::span<const StateId> subset = subsets.list(d);
      dfa.states[d].is_accepting = std::any_of(
          subset.begin(), subset.end(), [&](StateId s) { return nfa.states[s].is_accepting; });
      for (const StateId s : subset) {
        const std::vector<NFATransition>& row = nfa.states[s].transitions;
        // Pairs of one label are consecutive: look its bucket up once.
        std::vector<StateId>* bucket = nullptr;
        Label bucket_label = 0;
        for (const NFATransition& t : row) {
          if (bucket == nullptr || t.label != bucket_label) {
            bucket = &buckets.bucket_for(t.label);
            bucket_label = t.label;
          }
          bucket->push_back(t.target);
        }
      }
    }

    for (const LabelBuckets::Touched& touched : buckets.sorted_touched()) {
      const std::vector<StateId>& targets = buckets.bucket(touched.bucket);
      std::span<const StateId> successor;
      if (targets.size() == 1 && targets[0] < num_nfa_states &&
          nfa.states[targets[0]].epsilons.empty()) {
        // One target without epsilon moves is its own closure; this is the
        // common case and skips the closure walk and sort.
        successor = targets;
      } else {
        successor = closure.close(targets);
        if (successor.empty()) continue;  // every target invalid: no edge
      }
      const auto [id, is_new] = subsets.intern(successor);
      if (is_new) {
        if (id >= max_states) return budget_error(max_states);
        dfa.states.emplace_back();
      }
      // Touched labels come in ascending order, so this is an append.
      dfa.states[d].transitions.push_back({touched.label, id});
    }
    buckets.reset();
  }
  return dfa;
}

}  // namespace quorvel::finite_automata
