// The virtual state allocator and the owner table.
#include "quorvel/lexer/virtual_state_ownership.hpp"

#include <algorithm>
#include <string_view>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::lexer {
namespace {

constexpr std::string_view kOwnerTablePoisoned = "virtual runtime state owner table lock poisoned";

}  // namespace

std::optional<uint32_t> VirtualStateAllocator::try_allocate() {
  uint32_t current = next.load(std::memory_order_relaxed);
  // Bit 31 set means exhausted; the counter is never pushed past 2^31.
  while (static_cast<int32_t>(current) >= 0) {
    if (next.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
      return current;
    }
  }
  return std::nullopt;
}

uint32_t VirtualStateAllocator::allocate(VirtualRuntimeKind kind) {
  if (const std::optional<uint32_t> id = try_allocate()) return *id;
  if (kind == VirtualRuntimeKind::kResidual) {
    base::fatal(
        "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  }
  base::fatal("exact virtual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
}

std::shared_ptr<VirtualRuntimeStateOwners> VirtualRuntimeStateOwners::create(
    uint32_t physical_state_count, std::span<const uint32_t> roots) {
  if (roots.size() > static_cast<size_t>(UINT32_MAX)) return nullptr;
  std::shared_ptr<VirtualRuntimeStateOwners> table(
      new VirtualRuntimeStateOwners(physical_state_count));
  table->root_owners_.reserve(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    if (roots[i] >= physical_state_count) return nullptr;
    if (!table->root_owners_.emplace(roots[i], static_cast<uint32_t>(i)).second) return nullptr;
  }
  return table;
}

std::optional<uint32_t> VirtualRuntimeStateOwners::owner_of(uint32_t state) const {
  if (state < physical_state_count_) {
    const auto it = root_owners_.find(state);
    if (it == root_owners_.end() || it->second == kNoVirtualOwner) return std::nullopt;
    return it->second;
  }
  const uint32_t k = state - physical_state_count_;
  base::PoisonGuard guard(mu_);
  guard.require_unpoisoned(kOwnerTablePoisoned);
  const size_t page = k >> kPageBits;
  if (page >= virtual_owners_.size() || !virtual_owners_[page]) return std::nullopt;
  const uint32_t owner = virtual_owners_[page][k & (kPageSize - 1)];
  if (owner == kNoVirtualOwner) return std::nullopt;
  return owner;
}

bool VirtualRuntimeStateOwners::claim(uint32_t state, uint32_t owner) {
  if (state < physical_state_count_) return false;
  const uint32_t k = state - physical_state_count_;
  base::PoisonGuard guard(mu_);
  guard.require_unpoisoned(kOwnerTablePoisoned);
  const size_t page = k >> kPageBits;
  if (page >= virtual_owners_.size()) virtual_owners_.resize(page + 1);
  Page& p = virtual_owners_[page];
  if (!p) {
    p = std::make_unique<uint32_t[]>(kPageSize);
    std::fill(p.get(), p.get() + kPageSize, kNoVirtualOwner);
  }
  uint32_t& entry = p[k & (kPageSize - 1)];
  if (entry != kNoVirtualOwner && entry != owner) return false;
  entry = owner;
  return true;
}

uint32_t allocate_owned_virtual_state(VirtualStateAllocator& allocator,
                                      VirtualRuntimeStateOwners& owners, uint32_t runtime_index,
                                      VirtualRuntimeKind kind) {
  const uint32_t id = allocator.allocate(kind);
  if (!owners.claim(id, runtime_index)) {
    if (kind == VirtualRuntimeKind::kResidual) {
      base::fatal("residual virtual state owner index must follow shared allocator");
    }
    base::fatal("virtual repeat state owner index must follow shared allocator");
  }
  return id;
}

}  // namespace quorvel::lexer
