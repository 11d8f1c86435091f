// Direct build of a choice of literals and precompiled DFAs; see
// dfa_literal_choice.hpp.
//
// The product runs on byte classes common to every member automaton, so each
// member is stepped once per class rather than once per byte; a member that
// reaches its full rejecting sink drops out of the product state, which keeps
// the states of long-dead branches from multiplying.
#include "quorvel/lexer/dfa_literal_choice.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_compile_utilities.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/product_helpers.hpp"
#include "quorvel/lexer/product_walk.hpp"
#include "literal_trie_internal.hpp"

namespace quorvel::lexer {
namespace {

// Bounds of the product: byte transitions counted before minimization, and
// states (a state is refused once more than this many exist).
constexpr uint64_t kMaxByteTransitions = 2000000;
constexpr uint32_t kMaxStates = 32767;
constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

std::optional<LexerDfa> compile_dfa_literal_choice(const Expr& e) {
  namespace sw = base::switches::read_now;
  const bool timed = sw::profile_tokenizer_timing();
  const base::Instant total_start = timed ? base::Instant::now() : base::Instant::from_parts(0, 0);
  if (sw::disable_dfa_literal_choice_direct()) return std::nullopt;
  const auto* choice = follow_shared(e).as<Expr::Choice>();
  if (choice == nullptr) return std::nullopt;

  std::vector<std::vector<uint8_t>> literals;
  std::vector<const LexerDfa*> automata;
  bool plain_arms = true;
  for (const Expr& arm : choice->items) {
    const Expr& f = follow_shared(arm);
    if (const auto* seq = f.as<Expr::U8Seq>()) {
      literals.push_back(seq->bytes);
    } else if (f.kind() == ExprKind::kEpsilon) {
      literals.emplace_back();
    } else if (const auto* d = f.as<Expr::Dfa>()) {
      automata.push_back(d->dfa.get());
    } else {
      std::vector<U8Set> sets;
      if (!expr_byte_class_sequence(f, sets)) return std::nullopt;
      std::vector<uint8_t> bytes;
      for (const U8Set& s : sets) {
        if (s.count() != 1) return std::nullopt;
        bytes.push_back(*s.begin());
      }
      literals.push_back(std::move(bytes));
      plain_arms = false;
    }
  }
  if (automata.empty() || literals.empty()) return std::nullopt;
  for (const LexerDfa* d : automata)
    if (d->num_groups() != 1 || d->has_epsilons() || d->num_states() == 0) return std::nullopt;

  const U8Set alphabet = expr_alphabet(follow_shared(e));
  const std::vector<LiteralTrieNode> nodes = build_literal_trie(literals);
  const LexerDfa trie = literal_trie_dfa(nodes, alphabet);
  automata.push_back(&trie);
  const uint32_t m = static_cast<uint32_t>(automata.size());

  // Classes, class rows (target per (automaton, state, class)) and sinks.
  const base::Instant class_start = timed ? base::Instant::now() : total_start;
  const ByteClasses classes = byte_classes_of_dfas(automata);
  const uint32_t nc = classes.class_count;
  std::vector<std::vector<uint32_t>> rows(m);  // [automaton][state * nc + class]
  std::vector<uint32_t> sink(m, kNone);
  for (uint32_t a = 0; a < m; ++a) {
    const LexerDfa& d = *automata[a];
    rows[a].assign(static_cast<size_t>(d.num_states()) * nc, kNone);
    for (uint32_t s = 0; s < d.num_states(); ++s)
      for (uint32_t c = 0; c < nc; ++c)
        if (auto t = d.transition(s, classes.class_bytes[c].front())) rows[a][size_t{s} * nc + c] = *t;
    if (auto k = full_self_loop_sink(d)) sink[a] = *k;
  }
  const double class_ms = timed ? class_start.elapsed_ms() : 0.0;

  // Product over member lists, breadth first.
  const base::Instant construct_start = timed ? base::Instant::now() : total_start;
  using Members = std::vector<ComponentStateRef>;
  std::map<std::vector<uint64_t>, uint32_t> index;  // packed member list -> state
  auto pack = [](const Members& ms) {
    std::vector<uint64_t> key;
    key.reserve(ms.size());
    for (const auto& r : ms) key.push_back((uint64_t{r.component} << 32) | r.state);
    return key;
  };
  LexerDfa product(1);
  product.set_num_groups(1);
  std::vector<Members> members;
  Members start;
  for (uint32_t a = 0; a < m; ++a) start.push_back({a, 0});
  set_union_product_state_groups(product, 0, start, automata);
  index.emplace(pack(start), 0);
  members.push_back(std::move(start));
  std::deque<uint32_t> queue{0};
  uint64_t byte_transitions = 0;
  std::vector<Members> successors(nc);
  std::vector<uint32_t> used;
  std::vector<bool> is_used(nc);
  while (!queue.empty()) {
    const uint32_t id = queue.front();
    queue.pop_front();
    used.clear();
    std::fill(is_used.begin(), is_used.end(), false);
    for (auto& s : successors) s.clear();
    for (const ComponentStateRef& r : members[id]) {
      const uint32_t* row = rows[r.component].data() + size_t{r.state} * nc;
      for (uint32_t c = 0; c < nc; ++c) {
        if (row[c] == kNone) continue;
        if (!is_used[c]) {
          is_used[c] = true;
          used.push_back(c);
        }
        if (row[c] != sink[r.component]) successors[c].push_back({r.component, row[c]});
      }
    }
    std::vector<LexerTransition> class_row;
    for (uint32_t c : used) {
      byte_transitions += classes.class_bytes[c].size();
      if (byte_transitions > kMaxByteTransitions) return std::nullopt;
      auto [it, inserted] = index.try_emplace(pack(successors[c]), product.num_states());
      if (inserted) {
        if (product.num_states() > kMaxStates) return std::nullopt;
        const uint32_t fresh = product.add_state();
        set_union_product_state_groups(product, fresh, successors[c], automata);
        members.push_back(successors[c]);
        queue.push_back(fresh);
      }
      class_row.push_back({static_cast<uint8_t>(c), it->second});
    }
    std::sort(class_row.begin(), class_row.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    product.set_transitions(id, std::move(class_row));
  }
  const uint32_t raw_states = product.num_states();
  const uint64_t raw_class_transitions = timed ? product.transition_count() : 0;
  const double construct_ms = timed ? construct_start.elapsed_ms() : 0.0;

  const base::Instant futures_start = timed ? base::Instant::now() : total_start;
  product.recompute_future_groups();
  const double futures_ms = timed ? futures_start.elapsed_ms() : 0.0;
  const base::Instant minimize_start = timed ? base::Instant::now() : total_start;
  LexerDfa small = LexerDfa::minimize(std::move(product));
  const double minimize_ms = timed ? minimize_start.elapsed_ms() : 0.0;
  const uint64_t final_class_transitions = timed ? small.transition_count() : 0;

  // Class labels back to bytes.
  const base::Instant expand_start = timed ? base::Instant::now() : total_start;
  for (uint32_t s = 0; s < small.num_states(); ++s) {
    std::vector<LexerTransition> row;
    for (const LexerTransition& t : small.state(s).transitions)
      for (uint8_t b : classes.class_bytes[t.byte]) row.push_back({b, t.target});
    std::sort(row.begin(), row.end(),
              [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
    small.set_transitions(s, std::move(row));
  }
  small.set_group_u8set(0, alphabet);
  if (timed && plain_arms) {
    const double expand_ms = expand_start.elapsed_ms();
    base::DiagLine(base::DiagTag::kProfile, "tokenizer").word("dfa_literal_choice_direct")
        .kv("dfa_arms", m - 1)
        .kv("trie_nodes", nodes.size())
        .kv("classes", nc)
        .kv("raw_states", raw_states)
        .kv("raw_class_transitions", raw_class_transitions)
        .kv("final_states", small.num_states())
        .kv("final_class_transitions", final_class_transitions)
        .kv("final_byte_transitions", small.transition_count())
        .kv_ms("class_ms", class_ms)
        .kv_ms("construct_ms", construct_ms)
        .kv_ms("futures_ms", futures_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("expand_ms", expand_ms)
        .kv_ms("total_ms", total_start.elapsed_ms())
        .emit();
  }
  return small;
}

}  // namespace quorvel::lexer
