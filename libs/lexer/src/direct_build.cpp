// Direct structural build; see direct_build.hpp.
//
// Each shape is tried in a fixed order, cheapest and most specific first:
// for a sequence the byte-class chain, then the finite literal trie (a
// sequence denoting at most 4096 strings), then the bounded-repeat builders,
// and only then plain concatenation of the items' automata. The trie is
// built in one pass in creation order with children kept sorted by byte, so
// every state's transition row comes out sorted without a separate sort, and
// it is minimized once at the end (tries of keyword lists share long
// suffixes, which minimization folds).
#include "quorvel/lexer/direct_build.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_repeat_suffix.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/dfa_literal_choice.hpp"
#include "quorvel/lexer/dfa_fragment.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/lexer_nfa_determinize.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "literal_trie_internal.hpp"

namespace quorvel::lexer {
namespace {

using Out = std::optional<DirectDfa>;

// A one-group DFA of `n` states, group 0 spanning `alphabet`.
LexerDfa one_group_dfa(uint32_t n, const U8Set& alphabet) {
  LexerDfa dfa(n);
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, alphabet);
  return dfa;
}

// A chain of positions: state i moves to i + 1 on every byte of sets[i]; the
// last state accepts.
LexerDfa chain_dfa(std::span<const U8Set> sets, const U8Set& alphabet) {
  if (sets.size() >= std::numeric_limits<uint32_t>::max())
    base::fatal("lexer DFA state ID overflow");
  const uint32_t k = static_cast<uint32_t>(sets.size());
  LexerDfa dfa = one_group_dfa(k + 1, alphabet);
  for (uint32_t i = 0; i < k; ++i) {
    std::vector<LexerTransition> row;
    for (uint8_t b : sets[i]) row.push_back({b, i + 1});
    dfa.set_transitions(i, std::move(row));
  }
  make_single_group_final(dfa, k);
  dfa.recompute_future_groups();
  return dfa;
}

// Makes state 0 accept without adding words elsewhere: when some edge leads
// back into state 0, those edges are first redirected to a copy of it, so
// that only the empty input reaches the accepting start.
void accept_at_start(LexerDfa& dfa) {
  bool entered = false;
  for (const LexerDfaState& s : dfa.states()) {
    for (const LexerTransition& t : s.transitions) entered = entered || t.target == 0;
    for (uint32_t t : s.epsilons) entered = entered || t == 0;
  }
  if (entered) {
    if (dfa.num_states() == std::numeric_limits<uint32_t>::max())
      base::fatal("lexer DFA state ID overflow");
    std::vector<LexerDfaState> states(dfa.states().begin(), dfa.states().end());
    const uint32_t copy = static_cast<uint32_t>(states.size());
    states.push_back(states[0]);
    for (LexerDfaState& st : states) {
      for (LexerTransition& t : st.transitions)
        if (t.target == 0) t.target = copy;
      for (uint32_t& t : st.epsilons)
        if (t == 0) t = copy;
    }
    std::vector<U8Set> groups(dfa.group_id_to_u8set().begin(), dfa.group_id_to_u8set().end());
    dfa = LexerDfa::from_states(std::move(states), std::move(groups));
  }
  make_single_group_final(dfa, 0);
}

// ---- Finite literal trie ------------------------------------------------------

LexerDfa trie_dfa(const std::vector<std::vector<uint8_t>>& strings, const U8Set& alphabet,
                  size_t& trie_nodes) {
  const std::vector<LiteralTrieNode> nodes = build_literal_trie(strings);
  trie_nodes = nodes.size();
  LexerDfa dfa = literal_trie_dfa(nodes, alphabet);
  dfa.recompute_future_groups();
  return LexerDfa::minimize(std::move(dfa));
}

// ---- Sequences ------------------------------------------------------------------

void flatten_items(std::span<const Expr> items, std::vector<const Expr*>& out) {
  for (const Expr& item : items) {
    const Expr& f = follow_shared(item);
    if (const auto* seq = f.as<Expr::Seq>()) {
      flatten_items(seq->items, out);
    } else {
      out.push_back(&item);
    }
  }
}

// The automaton of one sequence item: cached, direct, or through the NFA
// path; none for group operations. Only byte moves and "some group accepts"
// are read from it afterwards.
base::Result<std::optional<LexerDfa>> item_dfa(const Expr& item, bool trace_mode,
                                               const SharedSubexprDfaCache* cache) {
  using ItemOut = std::optional<LexerDfa>;
  const Expr& f = follow_shared(item);
  if (cache != nullptr) {
    if (auto hit = cache->find(f)) return ItemOut(hit->clone());
  }
  std::optional<DirectDfa> direct = QUORVEL_TRY(build_direct_expr_dfa(f, trace_mode, cache));
  if (direct) return ItemOut(std::move(direct->dfa));
  if (has_group_op(f)) return ItemOut();
  LexerDfa dfa = QUORVEL_TRY(compile_expr_via_nfa(f));
  return ItemOut(std::move(dfa));
}

}  // namespace

std::optional<std::vector<std::vector<uint8_t>>> finite_literal_set(const Expr& e) {
  using Strings = std::vector<std::vector<uint8_t>>;
  constexpr uint64_t kMaxStrings = 4096;
  constexpr uint64_t kMaxBytes = 1048576;
  auto total_bytes = [](const Strings& list) {
    uint64_t n = 0;
    for (const auto& s : list) n += s.size();
    return n;
  };
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = f.as<Expr::U8Seq>()->bytes;
      if (bytes.size() > kMaxBytes) return std::nullopt;
      return Strings{bytes};
    }
    case ExprKind::kEpsilon:
      return Strings{{}};
    case ExprKind::kSeq: {
      Strings acc{{}};
      for (const Expr& item : f.as<Expr::Seq>()->items) {
        std::optional<Strings> part = finite_literal_set(item);
        if (!part) return std::nullopt;
        // Size of the product before building it: count a*b strings holding
        // bytes(A)*b + bytes(B)*a bytes.
        const uint64_t a = acc.size(), b = part->size();
        uint64_t count, left, right, bytes;
        if (__builtin_mul_overflow(a, b, &count) || count > kMaxStrings ||
            __builtin_mul_overflow(total_bytes(acc), b, &left) ||
            __builtin_mul_overflow(total_bytes(*part), a, &right) ||
            __builtin_add_overflow(left, right, &bytes) || bytes > kMaxBytes)
          return std::nullopt;
        Strings next;
        next.reserve(count);
        for (const auto& x : acc) {
          for (const auto& y : *part) {
            std::vector<uint8_t> s = x;
            s.insert(s.end(), y.begin(), y.end());
            next.push_back(std::move(s));
          }
        }
        acc = std::move(next);
      }
      return acc;
    }
    case ExprKind::kChoice: {
      Strings acc;
      uint64_t bytes = 0;
      for (const Expr& arm : f.as<Expr::Choice>()->items) {
        std::optional<Strings> part = finite_literal_set(arm);
        if (!part) return std::nullopt;
        bytes += total_bytes(*part);
        if (acc.size() + part->size() > kMaxStrings || bytes > kMaxBytes) return std::nullopt;
        for (auto& s : *part) acc.push_back(std::move(s));
      }
      return acc;
    }
    default:
      return std::nullopt;
  }
}

base::Result<std::optional<DirectDfa>> build_sequence_dfa(std::optional<DirectDfa> earlier,
                                                          std::span<const Expr> items,
                                                          bool trace_mode,
                                                          const SharedSubexprDfaCache* cache) {
  if (earlier) return earlier;
  std::vector<const Expr*> flat;
  flatten_items(items, flat);
  U8Set alphabet;
  for (const Expr& item : items) alphabet.union_with(expr_alphabet(item));

  // Concatenation through a small NFA of the item automata joined by
  // epsilon edges; determinizing it is the only way to merge where one item
  // may end and the next begin.
  LexerNfa nfa{LexerNfa::with_states(1), 0};
  uint32_t cur = 0;
  for (const Expr* item : flat) {
    std::optional<LexerDfa> dfa = QUORVEL_TRY(item_dfa(*item, trace_mode, cache));
    if (!dfa) return Out();
    if (dfa->num_states() == 0) {
      // An automaton without states accepts nothing: so does the sequence.
      LexerDfa empty = one_group_dfa(1, alphabet);
      return Out(DirectDfa{std::move(empty), false});
    }
    const uint64_t exit = uint64_t{nfa.states.size()} + dfa->num_states();
    if (exit >= std::numeric_limits<uint32_t>::max()) base::fatal("lexer NFA state ID overflow");
    append_dfa_fragment(*dfa, nfa.states, cur, static_cast<uint32_t>(exit));
    nfa.states.emplace_back();
    cur = static_cast<uint32_t>(exit);
  }
  nfa.states[cur].add_group(0);
  compute_epsilon_sccs(nfa);
  LexerDfa dfa = QUORVEL_TRY(class_alphabet_minimize(nfa));
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, alphabet);
  return Out(DirectDfa{std::move(dfa), false});
}

base::Result<std::optional<DirectDfa>> build_direct_expr_dfa(const Expr& e, bool trace_mode,
                                                             const SharedSubexprDfaCache* cache) {
  const Expr& f = follow_shared(e);
  switch (f.kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = f.as<Expr::U8Seq>()->bytes;
      std::vector<U8Set> sets;
      sets.reserve(bytes.size());
      for (uint8_t b : bytes) {
        U8Set s;
        s.insert(b);
        sets.push_back(s);
      }
      return Out(DirectDfa{chain_dfa(sets, expr_alphabet(f)), false});
    }
    case ExprKind::kU8Class: {
      const U8Set set = f.as<Expr::U8Class>()->set;
      return Out(DirectDfa{chain_dfa(std::span<const U8Set>(&set, 1), set), false});
    }
    case ExprKind::kDfa:
      return Out(DirectDfa{f.as<Expr::Dfa>()->dfa->clone(), true});
    case ExprKind::kSeq: {
      const auto& items = f.as<Expr::Seq>()->items;
      // Byte-class chain.
      {
        std::vector<U8Set> sets;
        if (expr_byte_class_sequence(f, sets))
          return Out(DirectDfa{chain_dfa(sets, expr_alphabet(f)), false});
      }
      // Finite literal trie.
      if (!base::switches::read_now::disable_finite_literal_trie_direct()) {
        const bool timed = base::switches::read_now::profile_tokenizer_timing();
        const base::Instant start = timed ? base::Instant::now() : base::Instant::from_parts(0, 0);
        std::optional<std::vector<std::vector<uint8_t>>> strings = finite_literal_set(f);
        if (strings && strings->size() >= 2) {
          size_t trie_nodes = 0;
          LexerDfa dfa = trie_dfa(*strings, expr_alphabet(f), trie_nodes);
          if (timed) {
            base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("finite_literal_trie_direct")
                .kv("alternatives", strings->size())
                .kv("trie_nodes", trie_nodes)
                .kv("final_states", dfa.num_states())
                .kv("final_transitions", dfa.transition_count())
                .kv_ms("total_ms", start.elapsed_ms())
                .emit();
          }
          return build_sequence_dfa(Out(DirectDfa{std::move(dfa), false}), items, trace_mode,
                                    cache);
        }
      }
      Out earlier = QUORVEL_TRY(bounded_repeat_literal_dfa(items, cache));
      if (!earlier) {
        std::optional<LexerDfa> suffix =
            QUORVEL_TRY(bounded_repeat_regex_suffix(items, trace_mode, cache));
        if (suffix) earlier = DirectDfa{std::move(*suffix), false};
      }
      if (earlier) earlier->dfa.set_group_u8set(0, expr_alphabet(f));
      return build_sequence_dfa(std::move(earlier), items, trace_mode, cache);
    }
    case ExprKind::kChoice: {
      if (std::optional<LexerDfa> mixed = compile_dfa_literal_choice(f))
        return Out(DirectDfa{std::move(*mixed), false});
      const auto& arms = f.as<Expr::Choice>()->items;
      if (arms.size() != 2) return Out();
      const Expr* other = nullptr;
      if (is_structurally_empty(arms[0])) {
        other = &arms[1];
      } else if (is_structurally_empty(arms[1])) {
        other = &arms[0];
      } else {
        return Out();
      }
      Out arm = QUORVEL_TRY(build_direct_expr_dfa(*other, trace_mode, cache));
      if (!arm) return Out();
      accept_at_start(arm->dfa);
      if (!arm->copied) arm->dfa.set_group_u8set(0, expr_alphabet(f));
      return arm;
    }
    case ExprKind::kRepeat: {
      const auto* r = f.as<Expr::Repeat>();
      // Short repeats unroll cheaply in the NFA path; only long ones pay for
      // a body compile here.
      constexpr uint64_t kMinDirectRepeatMax = 32;
      if (!r->max || *r->max < kMinDirectRepeatMax || *r->max < r->min) return Out();
      std::shared_ptr<const LexerDfa> body =
          QUORVEL_TRY(SharedSubexprDfaCache::get(*r->expr, cache));
      if (body == nullptr) return Out();
      // The same budgets as the NFA path (repeat copies, DFA states): beyond
      // them the direct build declines and the general path reports the error.
      namespace sw = base::switches::read_now;
      uint64_t states;
      if (*r->max >= sw::lexer_repeat_max_copies() ||
          __builtin_mul_overflow(*r->max + 1, uint64_t{body->num_states()}, &states) ||
          states > sw::lexer_determinize_max_states())
        return Out();
      std::optional<LexerDfa> expanded = expand_bounded_repeat(*body, r->min, *r->max);
      if (!expanded) return Out();
      expanded->set_num_groups(1);
      expanded->set_group_u8set(0, expr_alphabet(f));
      return Out(DirectDfa{std::move(*expanded), false});
    }
    case ExprKind::kEpsilon:
      return Out(DirectDfa{chain_dfa({}, U8Set{}), false});
    default:
      return Out();
  }
}

base::Result<std::optional<DirectCompiled>> compile_expr_direct(
    const Expr& e, uint32_t depth, const SharedSubexprDfaCache* cache) {
  using CompiledOut = std::optional<DirectCompiled>;
  if (depth > kMaxDirectCompileDepth) return CompiledOut();
  Out direct = QUORVEL_TRY(build_direct_expr_dfa(e, false, cache));
  if (!direct) return CompiledOut();
  LexerDfa dfa = std::move(direct->dfa);
  if (direct->copied) {
    // A precompiled node: epsilon edges are left to the general path, and
    // "accepts some group" becomes group 0.
    if (dfa.has_epsilons()) return CompiledOut();
    if (dfa.num_groups() != 1) {
      LexerDfa one(dfa.num_states());
      one.set_num_groups(1);
      for (uint32_t s = 0; s < dfa.num_states(); ++s) {
        one.set_transitions(s, dfa.state(s).transitions);
        BitSet fin(1);
        if (!dfa.state(s).finalizers.is_empty()) fin.insert(0);
        one.set_state_groups(s, std::move(fin), BitSet(1));
      }
      dfa = std::move(one);
    }
  }
  return CompiledOut(DirectCompiled{std::move(dfa), true});
}

}  // namespace quorvel::lexer
