// Test support for tokenizer tests: building compressed segments from plain
// DFA rows (the reference form every packed form must agree with), and a
// check that two tokenizer-like automata answer every static-state query
// alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer::testing {

// A compressed segment holding the rows of states offset .. offset+count-1
// of `dfa`. Bytes are grouped into classes by their column (the target of
// every covered state on that byte); the class of bytes without any move is
// still a class. REQUIRES: every move of a covered state stays inside the
// covered range.
inline CompressedTransitionSegment segment_from_rows(const LexerDfa& dfa, uint32_t offset,
                                                     uint32_t count) {
  std::map<std::vector<uint32_t>, uint8_t> column_class;
  std::vector<uint8_t> byte_to_class(256);
  std::vector<std::vector<uint8_t>> members;
  std::vector<std::vector<uint32_t>> class_column;
  // Bytes no covered state moves on share the all-empty column; finding them
  // first keeps large segments cheap to build.
  std::vector<bool> used(256, false);
  for (uint32_t i = 0; i < count; ++i)
    for (const LexerTransition& t : dfa.state(offset + i).transitions) used[t.byte] = true;
  for (uint32_t b = 0; b < 256; ++b) {
    std::vector<uint32_t> column(count, UINT32_MAX);
    for (uint32_t i = 0; used[b] && i < count; ++i) {
      if (auto t = dfa.transition(offset + i, static_cast<uint8_t>(b))) column[i] = *t;
    }
    auto [it, inserted] = column_class.try_emplace(column, static_cast<uint8_t>(members.size()));
    if (inserted) {
      members.emplace_back();
      class_column.push_back(column);
    }
    byte_to_class[b] = it->second;
    members[it->second].push_back(static_cast<uint8_t>(b));
  }
  std::vector<uint32_t> row_offsets{0};
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;
  uint64_t expanded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    for (size_t c = 0; c < members.size(); ++c) {
      const uint32_t t = class_column[c][i];
      if (t == UINT32_MAX) continue;
      EXPECT_GE(t, offset);
      EXPECT_LT(t, offset + count);
      classes.push_back(static_cast<uint8_t>(c));
      targets.push_back(t - offset);
      expanded += members[c].size();
    }
    row_offsets.push_back(static_cast<uint32_t>(classes.size()));
  }
  CompressedTransitionSegment seg;
  seg.state_offset = offset;
  seg.state_count = count;
  seg.byte_to_class = std::make_shared<const std::vector<uint8_t>>(std::move(byte_to_class));
  seg.class_members =
      std::make_shared<const std::vector<std::vector<uint8_t>>>(std::move(members));
  seg.row_offsets = std::make_shared<const std::vector<uint32_t>>(std::move(row_offsets));
  seg.entry_classes = std::make_shared<const std::vector<uint8_t>>(std::move(classes));
  seg.entry_targets = std::make_shared<const std::vector<uint32_t>>(std::move(targets));
  seg.expanded_transition_count = expanded;
  return seg;
}

// Copy of `dfa` whose states offset .. offset+count-1 lose their byte moves.
inline LexerDfa without_rows(const LexerDfa& dfa, uint32_t offset, uint32_t count) {
  LexerDfa out = dfa.clone();
  for (uint32_t i = 0; i < count; ++i) out.set_transitions(offset + i, {});
  return out;
}

// Checks that the tokenizer answers next_state, transitions, finalizers,
// future_groups and epsilon targets for every state of `reference` as the
// plain DFA does.
inline void expect_same_answers(const Tokenizer& tok, const LexerDfa& reference,
                                const std::string& context) {
  ASSERT_EQ(tok.num_states(), reference.num_states()) << context;
  for (uint32_t s = 0; s < reference.num_states(); ++s) {
    const LexerDfaState& st = reference.state(s);
    for (uint32_t b = 0; b < 256; ++b) {
      ASSERT_EQ(tok.next_state(s, static_cast<uint8_t>(b)), st.transition(static_cast<uint8_t>(b)))
          << context << " state " << s << " byte " << b;
    }
    TokenizerTransitions it = tok.transitions(s);
    ASSERT_EQ(it.len(), st.transitions.size()) << context << " state " << s;
    ASSERT_EQ(it.collect(), st.transitions) << context << " state " << s;
    ASSERT_EQ(tok.finalizers(s), st.finalizers) << context << " state " << s;
    ASSERT_EQ(tok.future_groups(s), st.possible_future_group_ids) << context << " state " << s;
    ASSERT_EQ(tok.epsilon_targets(s), st.epsilons) << context << " state " << s;
    ASSERT_EQ(tok.has_epsilon_targets(s), !st.epsilons.empty()) << context << " state " << s;
  }
}

// Packed metadata of `count` states, all with the same empty finalizer and
// future sets over `terminals` terminals and no epsilon moves.
inline std::shared_ptr<const PackedTokenizerMetadata> empty_metadata(uint32_t count,
                                                                     uint32_t terminals) {
  auto meta = std::make_shared<PackedTokenizerMetadata>();
  meta->state_count = count;
  meta->finalizer_row_ids = narrow_row_ids(std::vector<uint32_t>(count, 0), 1);
  meta->future_row_ids = narrow_row_ids(std::vector<uint32_t>(count, 0), 1);
  auto row = std::make_shared<const BitSet>(terminals);
  meta->finalizer_rows = std::make_shared<const std::vector<std::shared_ptr<const BitSet>>>(
      std::vector<std::shared_ptr<const BitSet>>{row});
  meta->future_rows = meta->finalizer_rows;
  meta->finalizer_lists = std::make_shared<const std::vector<std::vector<uint32_t>>>(
      std::vector<std::vector<uint32_t>>{{}});
  meta->epsilon_states = std::make_shared<const std::vector<uint32_t>>();
  meta->epsilon_offsets = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{0});
  meta->epsilon_targets = std::make_shared<const std::vector<uint32_t>>();
  return meta;
}

}  // namespace quorvel::lexer::testing
