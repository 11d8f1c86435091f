// Compile time of terminal expressions into lexer DFAs on the single-
// expression path (NFA fragments, byte-class determinization, minimization):
// the terminals of a JSON grammar, and a choice of 1,000 literals, the shape
// of a large keyword or enum terminal. Reports the states of the result.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/expr_compile.hpp"
#include "quorvel/lexer/lexer_regex.hpp"

namespace {

using quorvel::lexer::Expr;

// The terminals of a JSON grammar in the lexer's regex dialect.
const char* const kJsonTerminals[] = {
    R"("([^"\\\x00-\x1f]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")",     // string
    R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",            // number
    R"([ \t\n\r]+)",                                                 // whitespace
    "true", "false", "null", "\\{", "\\}", "\\[", "\\]", ":", ",",
};

// Each JSON terminal compiled on its own, as the tokenizer compiler does for
// terminals that need no product: regex parse plus compile, per terminal set.
void BM_LexerCompile_JsonTerminals(benchmark::State& state) {
  std::vector<Expr> exprs;
  for (const char* pattern : kJsonTerminals) {
    auto e = quorvel::lexer::parse_pattern_or_literal(pattern, /*utf8=*/true);
    if (!e.has_value()) {
      state.SkipWithError(e.error().message().c_str());
      return;
    }
    exprs.push_back(std::move(*e));
  }
  std::uint64_t states = 0;
  for (auto _ : state) {
    states = 0;
    for (const Expr& e : exprs) {
      auto compiled = quorvel::lexer::compile_expr_via_nfa(e);
      if (!compiled.has_value()) {
        state.SkipWithError(compiled.error().message().c_str());
        return;
      }
      states += compiled->num_states();
      benchmark::DoNotOptimize(compiled);
    }
  }
  state.counters["states"] = static_cast<double>(states);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * exprs.size()));
}
BENCHMARK(BM_LexerCompile_JsonTerminals)->Unit(benchmark::kMillisecond);

// A choice of `n` random lowercase literals of 3 to 12 bytes: the NFA has one
// branch per literal, so determinization and minimization carry the cost
// (shared prefixes and suffixes merge).
void BM_LexerCompile_LiteralChoice(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<Expr> arms;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    std::string word(3 + rng() % 10, 'a');
    for (char& c : word) c = static_cast<char>('a' + rng() % 26);
    arms.push_back(Expr::bytes(word));
  }
  const Expr choice = Expr::raw_choice(std::move(arms));
  std::uint64_t states = 0;
  for (auto _ : state) {
    auto compiled = quorvel::lexer::compile_expr_via_nfa(choice);
    if (!compiled.has_value()) {
      state.SkipWithError(compiled.error().message().c_str());
      return;
    }
    states = compiled->num_states();
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_LexerCompile_LiteralChoice)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
