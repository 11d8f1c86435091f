#include "quorvel/lexer/tokenizer_edits.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

}  // namespace

std::vector<uint32_t> determinize_from_start(LexerDfa& dfa) {
  if (dfa.num_states() == 0) return {};
  const uint32_t start = 0;
  const std::vector<uint32_t> closure = dfa.epsilon_closure(std::span(&start, 1));

  std::vector<uint32_t> empty_groups;
  for (uint32_t s : closure) {
    for (uint64_t g : dfa.state(s).finalizers) empty_groups.push_back(static_cast<uint32_t>(g));
  }
  std::sort(empty_groups.begin(), empty_groups.end());
  empty_groups.erase(std::unique(empty_groups.begin(), empty_groups.end()), empty_groups.end());
  if (empty_groups.empty()) return empty_groups;

  const uint32_t n = dfa.num_states();
  std::vector<uint32_t> copy_of(n, kNone);
  for (uint32_t s : closure) copy_of[s] = dfa.duplicate_state(s);

  auto redirect = [&](uint32_t t) { return t < n && copy_of[t] != kNone ? copy_of[t] : t; };
  auto redirect_bytes = [&](uint32_t s) {
    std::vector<LexerTransition> row(dfa.state(s).transitions);
    bool changed = false;
    for (LexerTransition& tr : row) {
      const uint32_t to = redirect(tr.target);
      changed |= to != tr.target;
      tr.target = to;
    }
    if (changed) dfa.set_transitions(s, std::move(row));
  };
  auto redirect_epsilons = [&](uint32_t s) {
    std::vector<uint32_t> eps(dfa.state(s).epsilons);
    bool changed = false;
    for (uint32_t& t : eps) {
      const uint32_t to = redirect(t);
      changed |= to != t;
      t = to;
    }
    if (changed) dfa.set_epsilons(s, std::move(eps));
  };

  // The copies first: they start as exact copies of closure states.
  for (uint32_t s : closure) {
    redirect_bytes(copy_of[s]);
    redirect_epsilons(copy_of[s]);
  }
  for (uint32_t s = 0; s < n; ++s) {
    redirect_bytes(s);
    if (copy_of[s] == kNone) redirect_epsilons(s);
  }
  for (uint32_t s : closure) (void)dfa.take_finalizers(s);
  return empty_groups;
}

std::vector<uint32_t> split_empty_start_matches(Tokenizer& tokenizer) {
  const uint32_t start = 0;
  if (tokenizer.dfa.num_states() == 0) return {};
  // Checked before touching anything, so a tokenizer without empty matches
  // keeps its lazy tables.
  bool any = false;
  for (uint32_t s : tokenizer.dfa.epsilon_closure(std::span(&start, 1))) {
    any |= !tokenizer.dfa.state(s).finalizers.is_empty();
  }
  if (!any) return {};
  tokenizer.clear_lazy_caches();
  return determinize_from_start(tokenizer.dfa);
}

uint32_t append_tokenizer_dfa(Tokenizer& source, Tokenizer& destination) {
  LexerDfa moved = std::exchange(source.dfa, LexerDfa());
  moved.set_num_groups(source.num_terminals);
  std::vector<uint64_t> identity(source.num_terminals);
  std::iota(identity.begin(), identity.end(), uint64_t{0});
  const uint32_t offset = destination.dfa.append_rebased(std::move(moved), identity);

  auto segments = std::make_shared<std::vector<CompressedTransitionSegment>>(
      *destination.compressed_transition_segments);
  for (const CompressedTransitionSegment& segment : *source.compressed_transition_segments) {
    CompressedTransitionSegment shifted = segment;
    const uint64_t start = uint64_t{segment.state_offset} + offset;
    if (start > std::numeric_limits<uint32_t>::max()) {
      base::fatal("runtime tokenizer compressed state offset overflow");
    }
    shifted.state_offset = static_cast<uint32_t>(start);
    segments->push_back(std::move(shifted));
  }
  destination.compressed_transition_segments = std::move(segments);
  source.compressed_transition_segments =
      std::make_shared<const std::vector<CompressedTransitionSegment>>();
  source.clear_lazy_caches();
  destination.clear_lazy_caches();
  return offset;
}

}  // namespace quorvel::lexer
