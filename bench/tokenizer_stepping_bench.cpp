// Tokenizer stepping throughput, in bytes per second of input.
//
// Two terminal sets, each compiled one partition per terminal (the hub then
// has dispatch roots, the shape the compiler normally produces):
//   0: JSON terminals (string, number, whitespace, keywords, punctuation);
//   1: 40 keywords plus an identifier and a number terminal (the keyword /
//      identifier overlap keeps several states alive per byte).
// The input is a seeded random text of tokens of the set, 64 KiB.
//
//   BM_NextStateWalk   one state per terminal component stepped with
//                      next_state, restarting from the roots at a dead end:
//                      the innermost loop of every walk.
//   BM_StepSet         step_set over the whole text, restarting from the
//                      hub's closure when the set empties.
//   BM_ScanMatches     scan_matches over each token-sized window (the
//                      longest-match question a lexer asks per token).
// range(1) = 1 runs the same on the materialized plain DFA instead of the
// compiled tokenizer, to show what the representation costs.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/lexer_regex.hpp"
#include "quorvel/lexer/partitioned_compile.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace {

using quorvel::lexer::Expr;
using quorvel::lexer::Tokenizer;
using quorvel::lexer::TokenizerStateSet;

const char* const kJsonTerminals[] = {
    R"("([^"\\\x00-\x1f]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")",
    R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
    R"([ \t\n\r]+)",
    "true", "false", "null", "\\{", "\\}", "\\[", "\\]", ":", ",",
};
const char* const kJsonTokens[] = {
    "\"key\"", "\"a longer string value\"", "-12.5e3", "0", "42", " ", "\n  ",
    "true", "false", "null", "{", "}", "[", "]", ":", ",",
};

const char* const kKeywords[] = {
    "if", "else", "while", "for", "return", "break", "continue", "int", "char", "long",
    "short", "float", "double", "void", "struct", "union", "enum", "typedef", "static",
    "extern", "const", "volatile", "register", "auto", "signed", "unsigned", "switch",
    "case", "default", "goto", "sizeof", "inline", "restrict", "bool", "true", "false",
    "class", "public", "private", "template",
};

struct Workload {
  Tokenizer tok;
  std::vector<uint8_t> text;
  std::vector<std::pair<size_t, size_t>> windows;  // token-sized windows
};

Workload make_workload(int which, bool materialized) {
  std::vector<Expr> exprs;
  std::vector<std::string> tokens;
  if (which == 0) {
    for (const char* p : kJsonTerminals) {
      exprs.push_back(*quorvel::lexer::parse_pattern_or_literal(p, /*utf8=*/false));
    }
    for (const char* t : kJsonTokens) tokens.emplace_back(t);
  } else {
    for (const char* k : kKeywords) {
      exprs.push_back(Expr::bytes(k));
      tokens.emplace_back(k);
    }
    exprs.push_back(*quorvel::lexer::parse_pattern_or_literal("[a-z_][a-z0-9_]*", false));
    exprs.push_back(*quorvel::lexer::parse_pattern_or_literal("[0-9]+", false));
    exprs.push_back(*quorvel::lexer::parse_pattern_or_literal("[ ]+", false));
    for (const char* t : {"x", "counter", "if_done", "forty2", "12345", " ", "  "}) {
      tokens.emplace_back(t);
    }
  }
  std::vector<uint32_t> partition(exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) partition[i] = static_cast<uint32_t>(i);
  Workload w{*quorvel::lexer::compile_partitioned_tokenizer(
                 exprs, std::nullopt, partition,
                 std::vector<quorvel::lexer::ResidualClass>(exprs.size())),
             {}, {}};
  if (materialized) {
    w.tok = Tokenizer::from_dfa(w.tok.materialize(), w.tok.num_terminals, w.tok.exprs);
  }
  std::mt19937 rng(11);
  while (w.text.size() < 64 * 1024) {
    const std::string& t = tokens[rng() % tokens.size()];
    w.windows.emplace_back(w.text.size(), t.size());
    w.text.insert(w.text.end(), t.begin(), t.end());
  }
  return w;
}

void BM_NextStateWalk(benchmark::State& state) {
  const Workload w = make_workload(static_cast<int>(state.range(0)), state.range(1) == 1);
  const std::vector<uint32_t> roots = w.tok.start_epsilon_target_list();
  std::vector<uint32_t> current(roots);
  uint64_t alive = 0;
  for (auto _ : state) {
    for (uint8_t b : w.text) {
      bool any = false;
      for (uint32_t& s : current) {
        const uint32_t t = w.tok.next_state_or_max(s, b);
        s = t == UINT32_MAX ? s : t;
        any |= t != UINT32_MAX;
      }
      if (!any) current = roots;
      alive += any;
    }
  }
  benchmark::DoNotOptimize(alive);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}

void BM_StepSet(benchmark::State& state) {
  const Workload w = make_workload(static_cast<int>(state.range(0)), state.range(1) == 1);
  const TokenizerStateSet start = w.tok.epsilon_closure_set(std::vector<uint32_t>{0});
  uint64_t total = 0;
  for (auto _ : state) {
    TokenizerStateSet set = start;
    for (uint8_t b : w.text) {
      set = w.tok.step_set(set, b);
      if (set.empty()) set = start;
      total += set.size();
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}

void BM_ScanMatches(benchmark::State& state) {
  const Workload w = make_workload(static_cast<int>(state.range(0)), state.range(1) == 1);
  uint64_t matches = 0;
  for (auto _ : state) {
    for (const auto& [start, len] : w.windows) {
      // The token plus the next byte, as a lexer looking one byte ahead.
      const size_t n = std::min(len + 1, w.text.size() - start);
      matches += w.tok.scan_matches(0, std::span(w.text).subspan(start, n)).first.size();
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}

// range(0): terminal set; range(1): 0 compiled, 1 materialized plain DFA.
BENCHMARK(BM_NextStateWalk)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepSet)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanMatches)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
