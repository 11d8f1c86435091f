// Reading and writing saved records: the per-value overhead of the generic
// codec on the list shapes that dominate saved constraints.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "quorvel/base/record_encoding.hpp"

namespace {

using namespace quorvel::base;

struct Row {
  std::uint32_t label;
  std::uint32_t target;
  std::optional<std::uint64_t> weight;
  static constexpr auto record_fields() {
    return std::tuple{&Row::label, &Row::target, &Row::weight};
  }
};

// A flat u32 list decodes as one bounds check and one copy.
void BM_Record_DecodeU32List(benchmark::State& state) {
  std::vector<std::uint32_t> values(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(3);
  for (auto& v : values) v = rng();
  const auto bytes = encode_record(values).value();
  for (auto _ : state) {
    auto decoded = decode_record<std::vector<std::uint32_t>>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Record_DecodeU32List)->Arg(1 << 10)->Arg(1 << 20);

// A list of small records goes field by field with an error check each.
void BM_Record_RoundTripRows(benchmark::State& state) {
  std::vector<Row> rows(static_cast<std::size_t>(state.range(0)));
  std::mt19937 rng(4);
  for (auto& r : rows) {
    r.label = rng();
    r.target = rng();
    if (rng() % 2) r.weight = rng();
  }
  for (auto _ : state) {
    const auto bytes = encode_record(rows).value();
    auto decoded = decode_record<std::vector<Row>>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_Record_RoundTripRows)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace
