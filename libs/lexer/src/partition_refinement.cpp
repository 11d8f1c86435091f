// Hopcroft refinement over a predecessor index, and the two inputs a lexer
// DFA supplies to it.
//
// Per splitter block S the work is proportional to the transitions entering
// S: the predecessors are gathered once per byte (source lists), marked, and
// every marked block splits into its marked and unmarked parts. All scratch
// is cleared through "touched" lists, never by sweeping every state or block,
// which is what keeps the O(t log n) bound on DFAs with many blocks.
#include "quorvel/lexer/partition_refinement.hpp"

#include <array>
#include <deque>
#include <limits>

#include "quorvel/base/fatal_error.hpp"
#include "absl/container/flat_hash_map.h"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Initial scratch sizes: enough for typical splitters without growth, small
// enough not to matter for tiny DFAs.
constexpr size_t kTouchedStatesReserve = 10'000;
constexpr size_t kTouchedBlocksReserve = 1'024;
constexpr size_t kTouchedBytesReserve = 64;

PredecessorIndex build_index(uint32_t n, std::span<const std::span<const LexerTransition>> rows,
                             bool wide) {
  PredecessorIndex index;
  index.wide = wide;
  std::vector<uint64_t> counts(static_cast<size_t>(n) + 1, 0);
  for (std::span<const LexerTransition> row : rows) {
    for (const LexerTransition& tr : row) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
      ++counts[tr.target + 1];
    }
  }
  index.offsets.assign(static_cast<size_t>(n) + 1, 0);
  uint64_t running = 0;
  for (uint32_t t = 0; t < n; ++t) {
    running += counts[t + 1];
    if (running > kU32Max) base::fatal("predecessor index size overflow");
    index.offsets[t + 1] = static_cast<uint32_t>(running);
  }
  std::vector<uint32_t> cursor(index.offsets.begin(), index.offsets.end() - 1);
  if (wide) {
    index.wide_entries.resize(running);
  } else {
    index.packed_entries.resize(running);
  }
  for (uint32_t s = 0; s < rows.size(); ++s) {
    for (const LexerTransition& tr : rows[s]) {
      const uint32_t at = cursor[tr.target]++;
      if (wide) {
        index.wide_entries[at] = {tr.byte, s};
      } else {
        index.packed_entries[at] = (uint32_t{tr.byte} << 24) | s;
      }
    }
  }
  return index;
}

}  // namespace

PredecessorIndex PredecessorIndex::build(uint32_t num_states,
                                         std::span<const std::span<const LexerTransition>> rows) {
  return build_index(num_states, rows, num_states >= kWideThreshold);
}

PredecessorIndex PredecessorIndex::testing_only_build(
    uint32_t num_states, std::span<const std::span<const LexerTransition>> rows, bool wide) {
  if (!wide && num_states >= kWideThreshold) base::fatal("packed predecessor index too small");
  return build_index(num_states, rows, wide);
}

PredecessorIndex LexerDfa::predecessor_index() const {
  std::vector<std::span<const LexerTransition>> rows;
  rows.reserve(states_.size());
  for (const LexerDfaState& state : states_) rows.emplace_back(state.transitions);
  return PredecessorIndex::build(num_states(), rows);
}

StatePartition LexerDfa::finalizer_partition() const {
  StatePartition p;
  p.block_of.resize(states_.size());
  // Lookup only; block ids come from first appearance, not from map order.
  absl::flat_hash_map<BitSet, uint32_t> block_of_key;
  for (uint32_t s = 0; s < states_.size(); ++s) {
    const auto [it, inserted] =
        block_of_key.try_emplace(states_[s].finalizers, static_cast<uint32_t>(p.blocks.size()));
    if (inserted) p.blocks.emplace_back();
    p.block_of[s] = it->second;
    p.blocks[it->second].push_back(s);
  }
  return p;
}

std::vector<std::vector<uint32_t>> refine_partition(uint32_t n, StatePartition partition,
                                                    const PredecessorIndex& index) {
  if (index.offsets.size() != static_cast<size_t>(n) + 1 || partition.block_of.size() != n) {
    base::fatal("partition refinement inputs disagree on the state count");
  }
  std::vector<std::vector<uint32_t>>& blocks = partition.blocks;
  std::vector<uint32_t>& block_of = partition.block_of;

  std::deque<uint32_t> worklist;
  std::vector<char> in_worklist(blocks.size(), 1);
  for (uint32_t b = 0; b < blocks.size(); ++b) worklist.push_back(b);

  std::array<std::vector<uint32_t>, 256> sources;
  std::vector<uint8_t> touched_bytes;
  touched_bytes.reserve(kTouchedBytesReserve);
  std::vector<char> marked(n, 0);
  std::vector<uint32_t> touched_states;
  touched_states.reserve(std::min<size_t>(n, kTouchedStatesReserve));
  std::vector<uint32_t> touched_blocks;
  touched_blocks.reserve(kTouchedBlocksReserve);
  std::vector<char> block_touched(blocks.size(), 0);
  std::vector<std::vector<uint32_t>> marked_of(blocks.size());

  while (!worklist.empty()) {
    const uint32_t splitter = worklist.front();
    worklist.pop_front();
    in_worklist[splitter] = 0;
    if (blocks[splitter].empty()) continue;

    // Gather the predecessors of the splitter, grouped by byte, before any
    // split changes its membership.
    for (uint32_t q : blocks[splitter]) {
      index.for_each_predecessor(q, [&](uint8_t c, uint32_t p) {
        if (sources[c].empty()) touched_bytes.push_back(c);
        sources[c].push_back(p);
      });
    }
    if (touched_bytes.empty()) continue;

    for (uint8_t c : touched_bytes) {
      for (uint32_t p : sources[c]) {
        if (marked[p]) continue;
        marked[p] = 1;
        touched_states.push_back(p);
        const uint32_t b = block_of[p];
        if (!block_touched[b]) {
          block_touched[b] = 1;
          touched_blocks.push_back(b);
        }
        marked_of[b].push_back(p);
      }
      sources[c].clear();

      for (uint32_t b : touched_blocks) {
        const size_t size = blocks[b].size();
        const size_t m = marked_of[b].size();
        const size_t u = size - m;
        if (size < 2 || m == 0 || u == 0) continue;
        std::vector<uint32_t> unmarked;
        unmarked.reserve(u);
        for (uint32_t s : blocks[b]) {
          if (!marked[s]) unmarked.push_back(s);
        }
        std::vector<uint32_t> marked_part = marked_of[b];
        const auto new_id = static_cast<uint32_t>(blocks.size());
        // The new block is the smaller part; on a tie, the marked part.
        if (u < m) {
          blocks[b] = std::move(marked_part);
          blocks.push_back(std::move(unmarked));
        } else {
          blocks[b] = std::move(unmarked);
          blocks.push_back(std::move(marked_part));
        }
        for (uint32_t s : blocks[new_id]) block_of[s] = new_id;
        in_worklist.push_back(0);
        block_touched.push_back(0);
        marked_of.emplace_back();
        if (in_worklist[b]) {
          in_worklist[new_id] = 1;
          worklist.push_back(new_id);
        } else if (blocks[new_id].size() < blocks[b].size()) {
          in_worklist[new_id] = 1;
          worklist.push_back(new_id);
        } else {
          in_worklist[b] = 1;
          worklist.push_back(b);
        }
      }

      for (uint32_t s : touched_states) marked[s] = 0;
      for (uint32_t b : touched_blocks) {
        block_touched[b] = 0;
        marked_of[b].clear();
      }
      touched_states.clear();
      touched_blocks.clear();
    }
    touched_bytes.clear();
  }
  return std::move(partition.blocks);
}

std::vector<uint32_t> state_equivalence_classes(
    std::span<const std::span<const LexerTransition>> rows, std::span<const uint8_t> labels) {
  if (labels.size() != rows.size()) base::fatal("state label list does not match the state count");
  if (rows.size() > kU32Max) base::fatal("lexer DFA state ID overflow");
  const auto n = static_cast<uint32_t>(rows.size());
  StatePartition p;
  p.block_of.resize(n);
  std::array<uint32_t, 256> block_of_label;
  block_of_label.fill(kU32Max);
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t& b = block_of_label[labels[s]];
    if (b == kU32Max) {
      b = static_cast<uint32_t>(p.blocks.size());
      p.blocks.emplace_back();
    }
    p.block_of[s] = b;
    p.blocks[b].push_back(s);
  }
  const PredecessorIndex index = PredecessorIndex::build(n, rows);
  const std::vector<std::vector<uint32_t>> blocks = refine_partition(n, std::move(p), index);
  std::vector<uint32_t> classes(n, 0);
  for (uint32_t b = 0; b < blocks.size(); ++b) {
    for (uint32_t s : blocks[b]) classes[s] = b + 1;
  }
  return classes;
}

}  // namespace quorvel::lexer
