// Single-expression compile: the direct structural compile first, the
// NFA-to-DFA path as the general fallback (see the header).
#include "quorvel/lexer/expr_compile.hpp"

#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/direct_build.hpp"
#include "quorvel/lexer/expr_nfa.hpp"
#include "quorvel/lexer/expr_shape.hpp"
#include "quorvel/lexer/expr_utilities.hpp"
#include "quorvel/lexer/lexer_nfa.hpp"
#include "quorvel/lexer/lexer_nfa_determinize.hpp"

namespace quorvel::lexer {
namespace {

// The stage times of one NFA-to-DFA compile; zero when timing is off.
struct StageTimes {
  double nfa_ms = 0;
  double condense_ms = 0;
  double determinize_ms = 0;
};

// Refuses group operations up front: the NFA builder treats them as a
// broken invariant, but here they come straight from the caller.
base::Result<void> check_supported(const Expr& e) {
  if (has_group_op(e))
    return base::CompilationError(
        "intersect and exclude need the product compile, which single-expression "
        "compile does not support");
  return {};
}

base::Result<LexerDfa> nfa_path(const Expr& e, bool timed, StageTimes& times) {
  base::Instant t = base::Instant::from_parts(0, 0);
  if (timed) t = base::Instant::now();
  // State 0 is the start; the fragment ends in a fresh state accepting group 0.
  LexerNfa nfa{LexerNfa::with_states(1), 0};
  nfa.states.emplace_back();
  nfa.states[1].add_group(0);
  QUORVEL_TRY_VOID(compile_expr_into_nfa(e, nfa, 0, 1));
  if (timed) {
    times.nfa_ms = t.elapsed_ms();
    t = base::Instant::now();
  }
  compute_epsilon_sccs(nfa);
  if (timed) {
    times.condense_ms = t.elapsed_ms();
    t = base::Instant::now();
  }
  LexerDfa dfa = QUORVEL_TRY(class_alphabet_minimize(nfa));
  if (timed) times.determinize_ms = t.elapsed_ms();
  return dfa;
}

}  // namespace

std::string single_expr_direct_profile_line(uint32_t states, uint64_t transitions,
                                            double direct_ms) {
  return base::DiagLine(base::DiagTag::kProfile, "tokenizer")
      .word("single_expr_path")
      .kv("path", "direct")
      .kv("states", states)
      .kv("transitions", transitions)
      .kv_ms("direct_ms", direct_ms)
      .text();
}

std::string single_expr_nfa_profile_line(uint32_t states, uint64_t transitions,
                                         double direct_attempt_ms, double nfa_ms,
                                         double condense_ms, double determinize_ms) {
  return base::DiagLine(base::DiagTag::kProfile, "tokenizer")
      .word("single_expr_path")
      .kv("path", "nfa_dfa")
      .kv("states", states)
      .kv("transitions", transitions)
      .kv_ms("direct_attempt_ms", direct_attempt_ms)
      .kv_ms("nfa_ms", nfa_ms)
      .kv_ms("condense_ms", condense_ms)
      .kv_ms("determinize_ms", determinize_ms)
      .text();
}

base::Result<SingleExprCompiled> single_expr_path(const Expr& e) {
  const bool timed = base::switches::read_now::profile_tokenizer_timing();
  QUORVEL_TRY_VOID(check_supported(e));
  base::Instant start = base::Instant::from_parts(0, 0);
  if (timed) start = base::Instant::now();
  std::optional<DirectCompiled> direct = QUORVEL_TRY(compile_expr_direct(e, 0, nullptr));
  if (direct) {
    LexerDfa dfa = std::move(direct->dfa);
    dfa.set_num_groups(1);
    dfa.set_group_u8set(0, expr_alphabet(e));
    if (direct->recompute_future_groups) dfa.recompute_future_groups();
    if (timed) {
      std::string line = single_expr_direct_profile_line(dfa.num_states(), dfa.transition_count(),
                                                         start.elapsed_ms());
      line += '\n';
      base::write_stderr_line(line);
    }
    return SingleExprCompiled{std::move(dfa), SingleExprPathKind::kDirect};
  }
  const double direct_attempt_ms = timed ? start.elapsed_ms() : 0.0;
  StageTimes times;
  LexerDfa dfa = QUORVEL_TRY(nfa_path(e, timed, times));
  if (timed) {
    std::string line = single_expr_nfa_profile_line(
        dfa.num_states(), dfa.transition_count(), direct_attempt_ms, times.nfa_ms,
        times.condense_ms, times.determinize_ms);
    line += '\n';
    base::write_stderr_line(line);
  }
  return SingleExprCompiled{std::move(dfa), SingleExprPathKind::kNfaDfa};
}

base::Result<LexerDfa> compile_expr_via_nfa(const Expr& e) {
  QUORVEL_TRY_VOID(check_supported(e));
  StageTimes unused;
  return nfa_path(e, false, unused);
}

}  // namespace quorvel::lexer
