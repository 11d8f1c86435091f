// The two DFA minimizers; see dfa_minimize.hpp for the contracts.
//
// Signatures are flat lists of 32-bit words interned in a WordListInterner,
// whose numbering in order of first appearance is exactly the block (or
// class) numbering both algorithms need: no signature allocates a heap block
// of its own, and one scratch list is reused for every state.
//
// Block and class numbers are 32-bit: there are never more of them than
// states plus the sink, and state ids are 32-bit.
#include "quorvel/finite_automata/dfa_minimize.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "word_list_interner_internal.hpp"

namespace quorvel::finite_automata {

namespace {

using Word = std::uint32_t;

// A label as a signature word: its bits, unchanged.
Word label_word(Label label) { return static_cast<Word>(label); }

}  // namespace

// ---------------------------------------------------------------------------
// Cyclic minimization.

DFA minimize_cyclic_u32_dfa(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;

  // Reachable states, ascending. Each popped id is checked, not each pushed
  // one, so a state may sit on the stack twice; the visited flag settles it.
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<StateId> reachable;
  std::vector<StateId> stack{dfa.start_state};
  while (!stack.empty()) {
    const StateId s = stack.back();
    stack.pop_back();
    if (s >= n || visited[s] != 0) continue;
    visited[s] = 1;
    reachable.push_back(s);
    for (const DFATransition& t : dfa.states[s].transitions) {
      if (t.target < n && visited[t.target] == 0) stack.push_back(t.target);
    }
  }
  if (reachable.empty()) return DFA::create();
  std::sort(reachable.begin(), reachable.end());

  // Position of each reachable state; the sink is the extra position
  // `count`, standing for every missing or invalid target.
  const auto count = static_cast<std::uint32_t>(reachable.size());
  const std::uint32_t sink = count;
  std::vector<std::uint32_t> position(n, kNoState);
  for (std::uint32_t p = 0; p < count; ++p) position[reachable[p]] = p;

  // The transitions of every position as flat arrays, targets already as
  // positions, so the refinement passes touch no DFAState. Edge offsets fit
  // 32 bits: 2^32 transitions would take 32 GiB of rows.
  std::vector<std::uint32_t> edge_begin(count + 1, 0);
  std::vector<Word> edge_label;
  std::vector<std::uint32_t> edge_target;  // a position; `sink` for invalid
  for (std::uint32_t p = 0; p < count; ++p) {
    for (const DFATransition& t : dfa.states[reachable[p]].transitions) {
      edge_label.push_back(label_word(t.label));
      edge_target.push_back(t.target < n ? position[t.target] : sink);
    }
    edge_begin[p + 1] = static_cast<std::uint32_t>(edge_label.size());
  }

  // Initial blocks: 1 non-accepting, 2 accepting, 0 the sink, so the sink
  // starts apart from every real state. Each pass keeps the current block in
  // the signature, so blocks only split and the sink stays apart.
  std::vector<Word> block(count + 1);
  for (std::uint32_t p = 0; p < count; ++p) {
    block[p] = dfa.states[reachable[p]].is_accepting ? 2 : 1;
  }
  block[sink] = 0;

  std::vector<Word> next_block(count + 1);
  std::vector<Word> signature;
  internal::WordListInterner<Word> signatures;
  while (true) {
    signatures.clear();
    const Word sink_block = block[sink];
    for (std::uint32_t p = 0; p <= count; ++p) {
      signature.clear();
      signature.push_back(block[p]);
      if (p < count) {
        for (std::uint32_t e = edge_begin[p]; e < edge_begin[p + 1]; ++e) {
          const Word target_block = block[edge_target[e]];
          if (target_block == sink_block) continue;
          signature.push_back(edge_label[e]);
          signature.push_back(target_block);
        }
      }
      next_block[p] = signatures.intern(signature).first;
    }
    // New blocks are numbered by first appearance, so a partition that did
    // not split reproduces the same vector exactly.
    if (next_block == block) break;
    block.swap(next_block);
  }

  // Output ids: the start state's block first, then the other blocks in the
  // order of their smallest state id.
  const Word sink_block = block[sink];
  std::vector<StateId> output_of_block(signatures.size(), kNoState);
  std::vector<std::uint32_t> representative;  // position, per output state
  const std::uint32_t start_position = position[dfa.start_state];
  output_of_block[block[start_position]] = 0;
  StateId num_outputs = 1;
  for (std::uint32_t p = 0; p < count; ++p) {
    if (block[p] != sink_block && output_of_block[block[p]] == kNoState) {
      output_of_block[block[p]] = num_outputs++;
    }
  }
  representative.assign(num_outputs, kNoState);
  for (std::uint32_t p = 0; p < count; ++p) {
    if (block[p] == sink_block) base::fatal("cyclic DFA minimization: state merged with the sink");
    const StateId out = output_of_block[block[p]];
    if (representative[out] == kNoState) representative[out] = p;
  }

  DFA out;
  out.start_state = 0;
  out.states.resize(num_outputs);
  for (StateId o = 0; o < num_outputs; ++o) {
    const std::uint32_t p = representative[o];
    if (p == kNoState) base::fatal("cyclic DFA minimization: output state without representative");
    const DFAState& from = dfa.states[reachable[p]];
    DFAState& to = out.states[o];
    to.is_accepting = from.is_accepting;
    for (std::uint32_t e = edge_begin[p]; e < edge_begin[p + 1]; ++e) {
      const Word target_block = block[edge_target[e]];
      if (target_block == sink_block) continue;
      const StateId target = output_of_block[target_block];
      if (target == kNoState) base::fatal("cyclic DFA minimization: block without output state");
      to.transitions.push_back({static_cast<Label>(edge_label[e]), target});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Acyclic minimization.

namespace {

// Only DFAs this large are profiled: below it a call takes microseconds and
// the line would be noise, and small calls (nearly all of them) skip the
// clock reads.
constexpr std::size_t kProfileMinStates = 1024;

void emit_minimize_acyclic_profile(const DFA& dfa, std::size_t num_classes, double topo_ms,
                                   double classify_ms, double build_ms, double total_ms) {
  base::DiagLine line(base::DiagTag::kProfile, "minimize_acyclic");
  line.kv("states", dfa.states.size())
      .kv("transitions", dfa.num_transitions())
      .kv("classes", num_classes)
      .kv_ms("topo_ms", topo_ms)
      .kv_ms("classify_ms", classify_ms)
      .kv_ms("build_ms", build_ms)
      .kv_ms("total_ms", total_ms);
  line.emit();
}

}  // namespace

DFA minimize_acyclic_u32_dfa(const DFA& dfa) {
  const std::size_t n = dfa.states.size();
  if (n == 0) return dfa;
  const bool profiling =
      n >= kProfileMinStates && base::switches::read_now::profile_compile();
  // The clock is read only when the line will be written.
  const auto now_if_profiling = [profiling] {
    return profiling ? base::Instant::now() : base::Instant::from_parts(0, 0);
  };
  const base::Instant total_start = now_if_profiling();

  const std::vector<StateId> order = dfa.reachable_post_order();
  const base::Instant classify_start = now_if_profiling();

  // Class 0 is the dead class, preloaded as the signature of a
  // non-accepting state without live transitions; unreached states keep
  // class 0 too. Later classes are numbered in order of first appearance.
  constexpr Word kDeadClass = 0;
  internal::WordListInterner<Word> signatures;
  const Word dead_signature[] = {0};
  signatures.intern(dead_signature);
  std::vector<Word> class_of(n, kDeadClass);
  std::vector<StateId> representative;  // of class c + 1
  std::vector<Word> signature;
  for (const StateId s : order) {
    const DFAState& state = dfa.states[s];
    signature.clear();
    signature.push_back(state.is_accepting ? 1 : 0);
    for (const DFATransition& t : state.transitions) {
      const Word target_class = t.target < n ? class_of[t.target] : kDeadClass;
      if (target_class == kDeadClass) continue;
      signature.push_back(label_word(t.label));
      signature.push_back(target_class);
    }
    const auto [cls, is_new] = signatures.intern(signature);
    class_of[s] = cls;
    if (is_new) representative.push_back(s);
  }
  const std::size_t num_classes = representative.size();
  if (num_classes + 1 != signatures.size()) {
    base::fatal("every non-dead acyclic DFA class has a representative");
  }
  const base::Instant build_start = now_if_profiling();

  DFA out;
  const Word start_class = class_of[dfa.start_state];
  if (start_class == kDeadClass) {
    out = DFA::create();
  } else {
    // Class c becomes state c - 1.
    out.states.resize(num_classes);
    for (std::size_t c = 0; c < num_classes; ++c) {
      const DFAState& from = dfa.states[representative[c]];
      DFAState& to = out.states[c];
      to.is_accepting = from.is_accepting;
      for (const DFATransition& t : from.transitions) {
        const Word target_class = t.target < n ? class_of[t.target] : kDeadClass;
        if (target_class != kDeadClass) to.transitions.push_back({t.label, target_class - 1});
      }
    }
    out.start_state = start_class - 1;
  }

  if (profiling) {
    const base::Instant end = base::Instant::now();
    emit_minimize_acyclic_profile(dfa, num_classes, base::elapsed_ms(total_start, classify_start),
                                  base::elapsed_ms(classify_start, build_start),
                                  base::elapsed_ms(build_start, end),
                                  base::elapsed_ms(total_start, end));
  }
  return out;
}

}  // namespace quorvel::finite_automata
