// Whole-tokenizer compile time: terminal expressions in, a runtime Tokenizer
// (hub state 0, one component per lexer partition) out. Two terminal sets:
// the terminals of a JSON grammar, and the same terminals plus one terminal
// that is a choice of 1,000 literals (a large keyword or enum terminal).
// Each set compiles two ways: every terminal in one partition (one product
// over all terminals) and every terminal in a partition of its own (one job
// per terminal on the compile pool). Reports the tokenizer's state count.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/partitioned_compile.hpp"
#include "quorvel/lexer/terminal_compile.hpp"

namespace {

using quorvel::lexer::Expr;

const char* const kJsonTerminals[] = {
    R"("([^"\\\x00-\x1f]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")",  // string
    R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",         // number
    R"([ \t\n\r]+)",                                              // whitespace
    "true", "false", "null", "\\{", "\\}", "\\[", "\\]", ":", ",",
};

std::vector<Expr> json_terminals() {
  std::vector<Expr> exprs;
  for (const char* pattern : kJsonTerminals) {
    exprs.push_back(*quorvel::lexer::parse_pattern_or_literal(pattern, /*utf8=*/true));
  }
  return exprs;
}

// `n` random lowercase words of 3 to 12 bytes, as one choice.
Expr literal_set(size_t n) {
  std::mt19937 rng(7);
  std::vector<Expr> arms;
  while (arms.size() < n) {
    std::string word(3 + rng() % 10, 'a');
    for (char& c : word) c = static_cast<char>('a' + rng() % 26);
    arms.push_back(Expr::bytes(word));
  }
  return Expr::raw_choice(std::move(arms));
}

std::vector<Expr> terminal_set(int which) {
  std::vector<Expr> exprs = json_terminals();
  if (which == 1) exprs.push_back(literal_set(1000));
  return exprs;
}

// range(0): 0 = JSON terminals, 1 = JSON terminals + 1,000 literals.
// range(1): 0 = one partition for all, 1 = one partition per terminal.
void BM_TokenizerCompile_Partitioned(benchmark::State& state) {
  const std::vector<Expr> exprs = terminal_set(static_cast<int>(state.range(0)));
  std::vector<uint32_t> partition(exprs.size(), 0);
  if (state.range(1) == 1) {
    for (uint32_t i = 0; i < partition.size(); ++i) partition[i] = i;
  }
  const std::vector<quorvel::lexer::ResidualClass> classes(exprs.size());
  uint64_t states = 0;
  uint64_t transitions = 0;
  for (auto _ : state) {
    auto tok = quorvel::lexer::compile_partitioned_tokenizer(exprs, std::nullopt, partition,
                                                             classes);
    if (!tok.has_value()) {
      state.SkipWithError(tok.error().message().c_str());
      return;
    }
    states = tok->num_states();
    transitions = tok->transition_count();
    benchmark::DoNotOptimize(tok);
  }
  state.counters["terminals"] = static_cast<double>(exprs.size());
  state.counters["states"] = static_cast<double>(states);
  state.counters["transitions"] = static_cast<double>(transitions);
}
BENCHMARK(BM_TokenizerCompile_Partitioned)
    ->ArgNames({"set", "per_terminal"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The plain entry: one lexer DFA whose group i is terminal i.
void BM_TokenizerCompile_TerminalDfa(benchmark::State& state) {
  const std::vector<Expr> exprs = terminal_set(static_cast<int>(state.range(0)));
  uint64_t states = 0;
  for (auto _ : state) {
    auto dfa = quorvel::lexer::compile_terminal_dfa(exprs);
    if (!dfa.has_value()) {
      state.SkipWithError(dfa.error().message().c_str());
      return;
    }
    states = dfa->num_states();
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_TokenizerCompile_TerminalDfa)->ArgName("set")->Arg(0)->Arg(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
