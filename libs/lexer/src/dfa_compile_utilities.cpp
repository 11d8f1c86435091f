// Compiler utilities over lexer DFAs and byte sets; see the header.
#include "quorvel/lexer/dfa_compile_utilities.hpp"

#include <algorithm>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {

std::vector<bool> live_states(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  // Predecessors in CSR form: one counting pass, one filling pass, so the
  // walk touches two flat arrays instead of n small vectors.
  std::vector<uint32_t> offsets(static_cast<size_t>(n) + 1, 0);
  for (const LexerDfaState& st : dfa.states()) {
    for (const LexerTransition& t : st.transitions) ++offsets[t.target + 1];
  }
  for (uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<uint32_t> preds(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (uint32_t s = 0; s < n; ++s) {
    for (const LexerTransition& t : dfa.states()[s].transitions) preds[fill[t.target]++] = s;
  }

  std::vector<bool> live(n, false);
  std::vector<uint32_t> stack;
  for (uint32_t s = 0; s < n; ++s) {
    if (!dfa.states()[s].finalizers.is_empty()) {
      live[s] = true;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t i = offsets[s]; i < offsets[s + 1]; ++i) {
      const uint32_t p = preds[i];
      if (!live[p]) {
        live[p] = true;
        stack.push_back(p);
      }
    }
  }
  return live;
}

std::optional<uint32_t> full_self_loop_sink(const LexerDfa& dfa) {
  const auto states = dfa.states();
  for (uint32_t s = 0; s < states.size(); ++s) {
    const LexerDfaState& st = states[s];
    if (!st.finalizers.is_empty() || st.transitions.size() != 256) continue;
    const bool all_self = std::all_of(st.transitions.begin(), st.transitions.end(),
                                      [s](const LexerTransition& t) { return t.target == s; });
    if (all_self) return s;
  }
  return std::nullopt;
}

void make_single_group_final(LexerDfa& dfa, uint32_t state) {
  if (state >= dfa.num_states()) base::fatal("single-group final state is out of range");
  dfa.set_num_groups(1);
  BitSet finalizers = dfa.state(state).finalizers;
  BitSet future = dfa.state(state).possible_future_group_ids;
  finalizers.insert(0);
  future.insert(0);
  dfa.set_state_groups(state, std::move(finalizers), std::move(future));
}

std::vector<base::U8Set> refine_byte_partition(std::vector<base::U8Set> sets,
                                               const base::U8Set& m) {
  std::vector<base::U8Set> out;
  out.reserve(sets.size() * 2);
  for (const base::U8Set& s : sets) {
    const base::U8Set inside = s.intersection(m);
    const base::U8Set outside = s.difference(m);
    if (!inside.is_empty()) out.push_back(inside);
    if (!outside.is_empty()) out.push_back(outside);
  }
  return out;
}

uint32_t TargetSetTable::intern(const std::vector<uint32_t>& list) {
  if (auto it = index.find(list); it != index.end()) return it->second;
  const auto id = static_cast<uint32_t>(sets.size());
  sets.push_back(std::make_shared<const std::vector<uint32_t>>(list));
  index.emplace(list, id);
  return id;
}

std::vector<TargetTriple> intern_target_sets(std::vector<TargetTriple> triples,
                                             TargetSetTable& table) {
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
  std::vector<TargetTriple> out;
  std::vector<uint32_t> run;  // reused across runs: one allocation per call
  size_t i = 0;
  while (i < triples.size()) {
    const uint32_t a = std::get<0>(triples[i]);
    const uint32_t b = std::get<1>(triples[i]);
    run.clear();
    // Sorted and distinct, so a run's third fields are already ascending
    // and unique.
    for (; i < triples.size() && std::get<0>(triples[i]) == a && std::get<1>(triples[i]) == b; ++i) {
      run.push_back(std::get<2>(triples[i]));
    }
    out.emplace_back(a, b, table.intern(run));
  }
  out.shrink_to_fit();
  return out;
}

std::string truncate_profile_label(const Expr& expr) {
  std::string text = expr.debug_string();
  if (text.size() <= 80) return text;
  // Cut on a UTF-8 character boundary at or before byte 77 in case a
  // rendering ever carries non-ASCII text.
  size_t cut = 77;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

}  // namespace quorvel::lexer
