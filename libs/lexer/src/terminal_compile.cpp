#include "quorvel/lexer/terminal_compile.hpp"

#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/compile_plan.hpp"

namespace quorvel::lexer {
namespace {

base::Result<LexerDfa> run_plan(TokenizerCompilePlan plan) {
  CompiledPlan out = QUORVEL_TRY(run_tokenizer_compile_plan(std::move(plan)));
  return std::move(out.dfa);
}

}  // namespace

base::Result<LexerDfa> compile_terminal_dfa(std::span<const Expr> exprs) {
  TokenizerCompilePlan plan = QUORVEL_TRY(build_tokenizer_compile_plan(exprs, std::nullopt));
  return run_plan(std::move(plan));
}

base::Result<LexerDfa> compile_terminal_dfa_serial(std::span<const Expr> exprs) {
  TokenizerCompilePlan plan = QUORVEL_TRY(build_tokenizer_compile_plan(exprs, std::nullopt));
  plan.product_flag = true;
  return run_plan(std::move(plan));
}

base::Result<LexerDfa> compile_terminal_dfa_labelled(std::span<const Expr> exprs,
                                                     std::span<const std::string> labels) {
  TokenizerCompilePlan plan = QUORVEL_TRY(build_tokenizer_compile_plan(exprs, labels));
  return run_plan(std::move(plan));
}

}  // namespace quorvel::lexer
