// Virtual tokenizer state ids and their owners.
//
// Tokenizer state ids are u32. Ids below an installation's
// `physical_state_count` name physical states (rows of the tokenizer's static
// tables). Terminals that are not expanded into those tables are recognised
// by virtual runtimes, which create the states they need while the tokenizer
// is stepped. Two shared objects make those states ordinary state ids:
//
//   VirtualStateAllocator      hands out fresh ids, dense and upward from
//                              physical_state_count, never with bit 31 set
//                              (bit 31 is the dynamic-NFA high-bit tag, so
//                              the largest id ever handed out is 0x7FFFFFFF);
//   VirtualRuntimeStateOwners  records which runtime (its `runtime_index`,
//                              the position in the installation's list) owns
//                              every virtual id, and which runtime each
//                              physical root state belongs to.
//
// All runtimes of one installation hold the same allocator and the same owner
// table through shared pointers:
//
//   auto owners = VirtualRuntimeStateOwners::create(physical, roots);  // null: bad roots
//   auto alloc = std::make_shared<VirtualStateAllocator>(physical);
//   // inside a runtime, under its own store lock:
//   uint32_t id = allocate_owned_virtual_state(*alloc, *owners, my_index,
//                                              VirtualRuntimeKind::kResidual);
//   std::optional<uint32_t> who = owners->owner_of(id);   // my_index
//
// Exhaustion is sticky: once the counter reaches 2^31 it stays there, so every
// later allocation of the installation fails with the same fatal error. The
// counter never wraps and never hands out an id twice.
//
// Threads: the allocator is a lock-free compare-exchange counter. The owner
// table's root map and physical_state_count are immutable; the virtual part
// has its own mutex, held only inside owner_of (for virtual ids) and claim.
// Lock order: a runtime's store lock, then this table's lock; nothing calls
// into a runtime while holding it. If a failure unwinds while the table's
// lock is held, the lock is poisoned and every later owner_of of a virtual id
// and every claim is a fatal error ("virtual runtime state owner table lock
// poisoned").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/poison_mutex.hpp"

namespace quorvel::lexer {

// The first id that is never handed out (bit 31, the dynamic-NFA tag).
inline constexpr uint32_t kVirtualStateIdLimit = 0x80000000u;
// An unowned entry of the owner table.
inline constexpr uint32_t kNoVirtualOwner = 0xFFFFFFFFu;

// Which kind of runtime draws an id: it chooses the texts of the fatal errors.
enum class VirtualRuntimeKind : uint8_t {
  kResidual,            // a residual runtime
  kRepeatIntersection,  // a binary repeat-intersection runtime
};

// Hands out virtual state ids, first come first served.
class VirtualStateAllocator {
 public:
  // `first` is the installation's physical_state_count.
  explicit VirtualStateAllocator(uint32_t first) : next(first) {}
  VirtualStateAllocator(const VirtualStateAllocator&) = delete;
  VirtualStateAllocator& operator=(const VirtualStateAllocator&) = delete;

  // The next id to hand out. Changed only by compare-exchange.
  std::atomic<uint32_t> next;

  // A fresh id, or none when the id space below 2^31 is exhausted (the
  // counter then stays where it is). Any number of threads may call it.
  std::optional<uint32_t> try_allocate();
  // try_allocate, with exhaustion as a fatal error whose text depends on the
  // kind: "exact residual tokenizer state-id space exhausted below the
  // dynamic-NFA high-bit tag" (kResidual), "exact virtual tokenizer state-id
  // space exhausted below the dynamic-NFA high-bit tag" (kRepeatIntersection).
  uint32_t allocate(VirtualRuntimeKind kind);
};

// Which runtime owns each state id of one installation.
class VirtualRuntimeStateOwners {
 public:
  // The table for runtimes whose root states are `roots` (position i is the
  // root of runtime i). Null when a root is at or above
  // physical_state_count, a position does not fit u32, or a root occurs
  // twice.
  static std::shared_ptr<VirtualRuntimeStateOwners> create(uint32_t physical_state_count,
                                                           std::span<const uint32_t> roots);

  VirtualRuntimeStateOwners(const VirtualRuntimeStateOwners&) = delete;
  VirtualRuntimeStateOwners& operator=(const VirtualRuntimeStateOwners&) = delete;

  // The first virtual id of the installation.
  uint32_t physical_state_count() const { return physical_state_count_; }

  // The owner index of a state. For a virtual id (>= physical_state_count):
  // the claimed owner, none when unclaimed; never grows the table. For a
  // physical id: the runtime whose root it is, none otherwise (one hash
  // probe, no lock).
  std::optional<uint32_t> owner_of(uint32_t state) const;

  // Records `owner` for a virtual id. False at once for a physical id. True
  // when the entry was unowned or already `owner` (it is then `owner`);
  // false, leaving the entry unchanged, when another owner holds it.
  // Unclaimed ids below `state` stay unowned.
  bool claim(uint32_t state, uint32_t owner);

 private:
  explicit VirtualRuntimeStateOwners(uint32_t physical_state_count)
      : physical_state_count_(physical_state_count) {}

  // Virtual entries live in fixed-size pages allocated on first claim, so a
  // claim far beyond the last one costs one page, not one entry per
  // skipped id.
  static constexpr uint32_t kPageBits = 12;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  using Page = std::unique_ptr<uint32_t[]>;

  uint32_t physical_state_count_;
  base::FxHashMap<uint32_t, uint32_t> root_owners_;  // physical root -> owner
  mutable base::PoisonMutex mu_;                     // guards virtual_owners_
  std::vector<Page> virtual_owners_;  // entry k: id physical_state_count + k
};

// Hands out a fresh id for runtime `runtime_index` and records it as that
// runtime's: allocate(kind), then claim. A refused claim is a fatal error:
// "residual virtual state owner index must follow shared allocator"
// (kResidual), "virtual repeat state owner index must follow shared
// allocator" (kRepeatIntersection). Call with the runtime's store lock held.
uint32_t allocate_owned_virtual_state(VirtualStateAllocator& allocator,
                                      VirtualRuntimeStateOwners& owners, uint32_t runtime_index,
                                      VirtualRuntimeKind kind);

// The runtime of one installation's list that owns `state`, asked of the
// owner table the list shares (held by its first runtime); an owner index at
// or past the list's length counts as no owner. Null when the list is empty,
// its first runtime has no table, or no runtime owns the state.
template <typename Runtime>
const Runtime* owning_runtime(const std::vector<std::shared_ptr<Runtime>>& runtimes,
                              uint32_t state) {
  if (runtimes.empty()) return nullptr;
  const Runtime* first = runtimes.front().get();
  if (first == nullptr || !first->state_owners) return nullptr;
  const std::optional<uint32_t> owner = first->state_owners->owner_of(state);
  if (!owner || *owner >= runtimes.size()) return nullptr;
  return runtimes[*owner].get();
}

}  // namespace quorvel::lexer
