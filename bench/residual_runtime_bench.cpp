// Cost of one residual-runtime state query, in the three situations a mask
// or commit step meets:
//
//   BM_ResidualStepNew      next_state on states the runtime has not seen:
//                           derivative (or oracle step), liveness check,
//                           interning and id allocation per byte.
//   BM_ResidualStepKnown    next_state along a path whose states exist: the
//                           store lookup under the runtime lock.
//   BM_ResidualStateQuery   accept_state + future_groups of existing states.
//
// range(0) picks the terminal:
//   0: derivative mode, ([a-z]{0,5000}) & (.*q.*)   (no bounded code);
//   1: plain mode with the bounded-code oracle, "P" [AB]{0,100000} "S" & "P" .* "AS";
//   2: coordinate mode on the same bounded code.
// Every iteration walks the same seeded random input of 256 bytes; items
// processed counts queries, so the report's rate is queries per second.
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/expr.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace {

using quorvel::base::U8Set;
using quorvel::lexer::Expr;
using quorvel::lexer::VirtualResidualRuntime;
using quorvel::lexer::VirtualRuntimeStateOwners;
using quorvel::lexer::VirtualStateAllocator;

constexpr uint32_t kPhysical = 4;
constexpr uint32_t kRoot = 1;
constexpr size_t kInputLen = 256;

Expr any_star() { return Expr::repeat(Expr::byte_class(U8Set::full()), 0, std::nullopt); }

Expr terminal_for(int64_t which) {
  if (which == 0) {
    Expr letters = Expr::repeat(Expr::byte_class(U8Set::from_range('a', 'z')), 0, 5000);
    return Expr::intersect(std::move(letters),
                           Expr::seq({any_star(), Expr::bytes("q"), any_star()}));
  }
  Expr code = Expr::seq({Expr::bytes("P"),
                         Expr::repeat(Expr::byte_class(U8Set::from_bytes("AB")), 0, 100000),
                         Expr::bytes("S")});
  Expr pattern = Expr::seq({Expr::bytes("P"), any_star(), Expr::bytes("AS")});
  return Expr::intersect(std::move(code), std::move(pattern));
}

std::vector<uint8_t> input_for(int64_t which) {
  std::mt19937 rng(17);
  std::vector<uint8_t> text;
  if (which == 0) {
    std::uniform_int_distribution<int> letter('a', 'z');
    while (text.size() < kInputLen) text.push_back(static_cast<uint8_t>(letter(rng)));
  } else {
    text.push_back('P');
    std::bernoulli_distribution coin(0.5);
    while (text.size() < kInputLen) text.push_back(coin(rng) ? 'A' : 'B');
  }
  return text;
}

std::shared_ptr<VirtualResidualRuntime> make_runtime(const Expr& expr, int64_t which) {
  const std::vector<uint32_t> roots{kRoot};
  auto owners = VirtualRuntimeStateOwners::create(kPhysical, roots);
  auto allocator = std::make_shared<VirtualStateAllocator>(kPhysical);
  const bool coordinate = which == 2;
  return VirtualResidualRuntime::create(expr, 0, /*terminal=*/0, /*terminal_count=*/1, kPhysical,
                                        kRoot, std::move(allocator), std::move(owners),
                                        /*preserve_oracle_coordinate=*/false,
                                        /*without_liveness_oracle=*/which == 0, coordinate,
                                        std::nullopt);
}

// Steps the runtime over the text from its root; returns the states met.
std::vector<uint32_t> walk(const VirtualResidualRuntime& rt, const std::vector<uint8_t>& text) {
  std::vector<uint32_t> states;
  uint32_t state = rt.root_state;
  for (uint8_t byte : text) {
    std::optional<uint32_t> next = rt.next_state(state, byte);
    if (!next) break;
    state = *next;
    states.push_back(state);
  }
  return states;
}

void BM_ResidualStepNew(benchmark::State& st) {
  const Expr expr = terminal_for(st.range(0));
  const std::vector<uint8_t> text = input_for(st.range(0));
  int64_t queries = 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(expr, st.range(0));
    st.ResumeTiming();
    std::vector<uint32_t> states = walk(*rt, text);
    benchmark::DoNotOptimize(states.data());
    queries += static_cast<int64_t>(states.size());
  }
  st.SetItemsProcessed(queries);
}

void BM_ResidualStepKnown(benchmark::State& st) {
  const Expr expr = terminal_for(st.range(0));
  const std::vector<uint8_t> text = input_for(st.range(0));
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(expr, st.range(0));
  const size_t reached = walk(*rt, text).size();  // creates every state once
  int64_t queries = 0;
  for (auto _ : st) {
    std::vector<uint32_t> states = walk(*rt, text);
    benchmark::DoNotOptimize(states.data());
    queries += static_cast<int64_t>(states.size());
  }
  st.SetItemsProcessed(queries);
  st.counters["states"] = static_cast<double>(reached);
}

void BM_ResidualStateQuery(benchmark::State& st) {
  const Expr expr = terminal_for(st.range(0));
  const std::vector<uint8_t> text = input_for(st.range(0));
  std::shared_ptr<VirtualResidualRuntime> rt = make_runtime(expr, st.range(0));
  const std::vector<uint32_t> states = walk(*rt, text);
  int64_t queries = 0;
  for (auto _ : st) {
    for (uint32_t s : states) {
      benchmark::DoNotOptimize(rt->accept_state(s));
      benchmark::DoNotOptimize(rt->future_groups(s));
    }
    queries += static_cast<int64_t>(states.size());
  }
  st.SetItemsProcessed(queries);
}

BENCHMARK(BM_ResidualStepNew)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidualStepKnown)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResidualStateQuery)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
