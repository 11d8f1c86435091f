// The interning tables behind TokenSet::intern and Weight::intern.
//
// A table is a sharded concurrent map from the 64-bit content key to a short
// list of weak references (usually one; more only on key collisions or while
// dead references wait for removal). A find-or-insert locks exactly one
// shard exclusively from the lookup to the append, so two threads interning
// equal content at once obtain the same record; no code holds two shard
// locks. Dead references are dropped lazily by the walks of find-or-insert
// and in bulk by sweeps (one shard at a time).
//
// The shard is chosen from abseil's per-process keyed hash of the content
// key; its top bits pick the shard so that the bits the shard's own map uses
// for buckets and control bytes stay independent of the choice. The choice
// never reaches an output: records are found by content, not position.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight::internal {

// `Strong` is TokenSet or Weight, `Weak` the matching weak handle.
template <typename Strong, typename Weak>
class InternTable {
 public:
  // 64 shards: enough that 16 threads interning at once rarely meet on a
  // lock, few enough that a sweep or a stats walk stays cheap.
  static constexpr std::size_t kNumShards = 64;
  static constexpr int kShardBits = 6;
  static_assert(std::size_t{1} << kShardBits == kNumShards);

  // Returns the live record for which `matches(candidate)` holds, or the
  // record that `create()` makes (appended as a new weak reference). Sets
  // *inserted accordingly. Dead references met on the walk are removed by
  // moving the last element into their place.
  template <typename Matches, typename Create>
  Strong find_or_insert(std::uint64_t key, Matches&& matches, Create&& create, bool* inserted) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    List& list = shard.lists[key];
    for (std::size_t i = 0; i < list.size();) {
      std::optional<Strong> candidate = list[i].upgrade();
      if (!candidate.has_value()) {
        if (i + 1 != list.size()) list[i] = std::move(list.back());
        list.pop_back();
        continue;
      }
      if (matches(*candidate)) {
        *inserted = false;
        return std::move(*candidate);
      }
      ++i;
    }
    Strong created = create();
    list.push_back(created.downgrade());
    *inserted = true;
    return created;
  }

  // Keeps, in every list, the references whose record is alive (in their
  // order), releases the others, and removes lists left empty.
  void sweep() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      for (auto& [key, list] : shard.lists) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!list[i].is_alive()) continue;
          if (kept != i) list[kept] = std::move(list[i]);
          ++kept;
        }
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
      }
      absl::erase_if(shard.lists, [](const auto& kv) { return kv.second.empty(); });
    }
    sweeps.fetch_add(1, std::memory_order_relaxed);
  }

  struct Counts {
    std::uint64_t entries = 0;  // weak references, live or dead
    std::uint64_t live = 0;     // of which alive
    std::uint64_t keys = 0;     // distinct keys
  };
  // Reads every shard under its shared lock, one at a time.
  Counts counts() const {
    Counts c;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      c.keys += shard.lists.size();
      for (const auto& [key, list] : shard.lists) {
        c.entries += list.size();
        for (const Weak& w : list) c.live += w.is_alive() ? 1 : 0;
      }
    }
    return c;
  }

  // Insertions since the last reset; frozen while a sweep scope is open.
  std::atomic<std::uint64_t> insertions{0};
  // Set by compare-and-swap by the one thread running a periodic sweep.
  std::atomic<std::uint8_t> sweep_flag{0};
  // Sweeps run so far (all kinds), for tests.
  std::atomic<std::uint64_t> sweeps{0};

 private:
  using List = absl::InlinedVector<Weak, 1>;
  // Cache-line aligned so that threads locking neighbouring shards do not
  // contend on one line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<std::uint64_t, List> lists;  // guarded by mu
  };

  Shard& shard_for(std::uint64_t key) {
    const std::uint64_t h = static_cast<std::uint64_t>(absl::HashOf(key));
    return shards_[h >> (64 - kShardBits)];
  }

  std::array<Shard, kNumShards> shards_;
};

using TokenSetTable = InternTable<TokenSet, WeakTokenSet>;
using WeightTable = InternTable<Weight, WeakWeight>;

// The two process-wide tables, created on first use and never destroyed (a
// thread still releasing weights at process exit must find them intact).
TokenSetTable& token_set_table();
WeightTable& weight_table();

// The insertion check, run after every new record (never after a match):
// unless a sweep scope is open, counts the insertion and, on the 1024th
// since the last reset, sweeps the table if no other thread is sweeping it.
void after_token_set_insertion();
void after_weight_insertion();

}  // namespace quorvel::weight::internal
