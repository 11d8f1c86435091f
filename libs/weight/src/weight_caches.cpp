// Per-thread memos, caller-owned memos, generations, and the interning
// tables' sweep bookkeeping.
//
// Why weak references in every memo entry: the memos key by record address.
// A weak reference keeps the record's memory allocated (not its content), so
// while an entry exists no new record can be placed at its key's address and
// the entry can never answer for a different weight. A lookup still checks
// that the operands are alive and are the records it was asked about, which
// makes the entry self-validating without trusting that argument.
//
// The per-thread tables are unlocked: each belongs to one thread. Other
// threads reach them only through the generation counters, which they bump
// and the owner compares at its next use.
#include "quorvel/weight/weight_caches.hpp"

#include <atomic>
#include <string>

#include "interning_internal.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::weight {

// ---------------------------------------------------------------------------
// Process-wide state.

namespace {

std::atomic<std::uint64_t> g_weight_op_generation{0};
std::atomic<std::uint64_t> g_weight_hash_generation{0};
// Open InternerSweepScopes, over all threads.
std::atomic<std::uint64_t> g_open_sweep_scopes{0};

template <typename Table>
void after_insertion(Table& table) {
  if (g_open_sweep_scopes.load(std::memory_order_acquire) != 0) return;
  const std::uint64_t n = table.insertions.fetch_add(1, std::memory_order_acq_rel) + 1;
  // 1024 insertions amortise one walk of the table (one sweep per 1024).
  if (n <= 1023) return;
  std::uint8_t clear = 0;
  if (!table.sweep_flag.compare_exchange_strong(clear, 1, std::memory_order_acq_rel)) return;
  table.insertions.store(0, std::memory_order_release);
  table.sweep();
  table.sweep_flag.store(0, std::memory_order_release);
}

// The closing sweep of the last scope and clear_weight_interners: token
// sets first, then weights, then both counters and flags reset. It does not
// take the flags, so it may overlap a periodic sweep; both only drop dead
// references.
void sweep_both_tables() {
  internal::TokenSetTable& token_sets = internal::token_set_table();
  internal::WeightTable& weights = internal::weight_table();
  token_sets.sweep();
  weights.sweep();
  token_sets.insertions.store(0, std::memory_order_release);
  weights.insertions.store(0, std::memory_order_release);
  token_sets.sweep_flag.store(0, std::memory_order_release);
  weights.sweep_flag.store(0, std::memory_order_release);
}

}  // namespace

namespace internal {

TokenSetTable& token_set_table() {
  static TokenSetTable* const table = new TokenSetTable();
  return *table;
}

WeightTable& weight_table() {
  static WeightTable* const table = new WeightTable();
  return *table;
}

void after_token_set_insertion() { after_insertion(token_set_table()); }
void after_weight_insertion() { after_insertion(weight_table()); }

}  // namespace internal

std::uint64_t weight_op_generation() {
  return g_weight_op_generation.load(std::memory_order_acquire);
}
std::uint64_t weight_hash_generation() {
  return g_weight_hash_generation.load(std::memory_order_acquire);
}
void advance_weight_op_generation() {
  g_weight_op_generation.fetch_add(1, std::memory_order_acq_rel);
}
void advance_weight_hash_generation() {
  g_weight_hash_generation.fetch_add(1, std::memory_order_acq_rel);
}

void clear_weight_interners() { sweep_both_tables(); }

void clear_stale_weights() { clear_weight_interners(); }

void clear_weight_caches() {
  advance_weight_op_generation();
  advance_weight_hash_generation();
  clear_weight_interners();
}

void clear_weight_op_caches() {
  advance_weight_op_generation();
  advance_weight_hash_generation();
}

InternerSweepScope::InternerSweepScope() {
  g_open_sweep_scopes.fetch_add(1, std::memory_order_acq_rel);
}

InternerSweepScope::~InternerSweepScope() {
  if (g_open_sweep_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) sweep_both_tables();
}

InternerCounters testing_only_interner_counters() {
  internal::TokenSetTable& token_sets = internal::token_set_table();
  internal::WeightTable& weights = internal::weight_table();
  return InternerCounters{
      token_sets.insertions.load(std::memory_order_acquire),
      weights.insertions.load(std::memory_order_acquire),
      token_sets.sweeps.load(std::memory_order_acquire),
      weights.sweeps.load(std::memory_order_acquire),
      g_open_sweep_scopes.load(std::memory_order_acquire),
  };
}

// ---------------------------------------------------------------------------
// Per-thread caches.

namespace {

// Key of weight_ops and token_set_ops.
struct OpKey {
  std::uint8_t tag;
  std::uintptr_t first;
  std::uintptr_t second;

  friend bool operator==(const OpKey&, const OpKey&) = default;
  friend void fx_hash_append(base::FxHasher& h, const OpKey& k) {
    h.add(k.tag);
    h.add(k.first);
    h.add(k.second);
  }
};

OpKey op_key(WeightOpTag tag, std::uintptr_t a, std::uintptr_t b) {
  if (is_commutative(tag) && b < a) std::swap(a, b);
  return OpKey{static_cast<std::uint8_t>(tag), a, b};
}

IdentityPair ordered_pair(std::uintptr_t a, std::uintptr_t b) {
  return a <= b ? IdentityPair{a, b} : IdentityPair{b, a};
}

// Weak operands in key order and a weak result.
template <typename Weak>
struct WeakTriple {
  Weak first;
  Weak second;
  Weak result;
};

struct HashEntry {
  WeakWeight weight;
  std::uint64_t hash;
};

template <typename Weak>
bool operands_valid(const WeakTriple<Weak>& e, std::uintptr_t first, std::uintptr_t second) {
  return e.first.identity() == first && e.second.identity() == second && e.first.is_alive() &&
         e.second.is_alive();
}

struct ThreadCaches {
  base::FxHashMap<OpKey, WeakTriple<WeakWeight>> weight_ops;
  base::FxHashMap<OpKey, WeakTriple<WeakTokenSet>> token_set_ops;
  // Shared by weight_ops and token_set_ops.
  std::uint64_t ops_generation = 0;
  std::uint64_t ops_insertions = 0;
  bool ops_in_use = false;

  base::FxHashMap<IdentityPair, WeakTriple<WeakWeight>> public_intersections;
  std::uint64_t public_generation = 0;
  bool public_in_use = false;

  base::FxHashMap<std::uintptr_t, HashEntry> weight_hashes;
  std::uint64_t hash_generation = 0;
  std::uint64_t hash_insertions = 0;
  bool hash_in_use = false;

  void refresh_ops() {
    const std::uint64_t current = weight_op_generation();
    if (ops_generation == current) return;
    weight_ops.clear();
    token_set_ops.clear();
    ops_insertions = 0;
    ops_generation = current;
  }

  void refresh_public() {
    const std::uint64_t current = weight_op_generation();
    if (public_generation == current) return;
    public_intersections.clear();
    public_generation = current;
  }

  // Before an insertion into weight_ops or token_set_ops.
  void maybe_purge_ops() {
    if (ops_insertions <= ThreadWeightCaches::kPurgeAfterInsertions) return;
    absl::erase_if(weight_ops, [](const auto& kv) { return !kv.second.result.is_alive(); });
    absl::erase_if(token_set_ops, [](const auto& kv) { return !kv.second.result.is_alive(); });
    ops_insertions = 0;
  }
};

thread_local ThreadCaches t_caches;

// Marks one part of the thread's caches as in use for the scope. Nothing
// called while a part is in use comes back to it; if that ever changed, the
// table would be mutated under its own iteration, so it is fatal.
class InUse {
 public:
  explicit InUse(bool& flag) : flag_(flag) {
    if (flag_) [[unlikely]] base::fatal("thread weight cache used re-entrantly");
    flag_ = true;
  }
  ~InUse() { flag_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  bool& flag_;
};

}  // namespace

namespace {

// The weight-op and token-set-op memos differ only in the handle type they
// hold; both share the generation, the insertion count and the purge.
template <typename Table, typename Handle>
auto lookup_op(Table& table, WeightOpTag tag, const Handle& a, const Handle& b)
    -> std::optional<Handle> {
  const OpKey key = op_key(tag, a.identity(), b.identity());
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  if (!operands_valid(it->second, key.first, key.second)) {
    table.erase(it);
    return std::nullopt;
  }
  // A dead result is a miss that the following insertion replaces.
  return it->second.result.upgrade();
}

template <typename Table, typename Handle>
void insert_op(Table& table, WeightOpTag tag, const Handle& a, const Handle& b,
               const Handle& result) {
  const OpKey key = op_key(tag, a.identity(), b.identity());
  const bool a_first = key.first == a.identity();
  table.insert_or_assign(key, typename Table::mapped_type{
                                  a_first ? a.downgrade() : b.downgrade(),
                                  a_first ? b.downgrade() : a.downgrade(), result.downgrade()});
}

}  // namespace

std::optional<Weight> ThreadWeightCaches::lookup_weight_op(WeightOpTag tag, const Weight& a,
                                                           const Weight& b) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.ops_in_use);
  c.refresh_ops();
  return lookup_op(c.weight_ops, tag, a, b);
}

void ThreadWeightCaches::insert_weight_op(WeightOpTag tag, const Weight& a, const Weight& b,
                                          const Weight& result) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.ops_in_use);
  c.refresh_ops();
  c.maybe_purge_ops();
  insert_op(c.weight_ops, tag, a, b, result);
  ++c.ops_insertions;
}

std::optional<TokenSet> ThreadWeightCaches::lookup_token_set_op(WeightOpTag tag, const TokenSet& a,
                                                                const TokenSet& b) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.ops_in_use);
  c.refresh_ops();
  return lookup_op(c.token_set_ops, tag, a, b);
}

void ThreadWeightCaches::insert_token_set_op(WeightOpTag tag, const TokenSet& a,
                                             const TokenSet& b, const TokenSet& result) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.ops_in_use);
  c.refresh_ops();
  c.maybe_purge_ops();
  insert_op(c.token_set_ops, tag, a, b, result);
  ++c.ops_insertions;
}

std::optional<Weight> ThreadWeightCaches::lookup_public_intersection(const Weight& a,
                                                                     const Weight& b) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.public_in_use);
  c.refresh_public();
  const IdentityPair key = ordered_pair(a.identity(), b.identity());
  auto it = c.public_intersections.find(key);
  if (it == c.public_intersections.end()) return std::nullopt;
  std::optional<Weight> result;
  if (operands_valid(it->second, key.first, key.second)) result = it->second.result.upgrade();
  if (!result.has_value()) c.public_intersections.erase(it);
  return result;
}

void ThreadWeightCaches::insert_public_intersection(const Weight& a, const Weight& b,
                                                    const Weight& result) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.public_in_use);
  c.refresh_public();
  if (c.public_intersections.size() >= kPublicIntersectionsLimit) c.public_intersections.clear();
  const IdentityPair key = ordered_pair(a.identity(), b.identity());
  const bool a_first = key.first == a.identity();
  c.public_intersections.insert_or_assign(
      key, WeakTriple<WeakWeight>{a_first ? a.downgrade() : b.downgrade(),
                                  a_first ? b.downgrade() : a.downgrade(), result.downgrade()});
}

std::uint64_t ThreadWeightCaches::content_hash(const Weight& w) {
  ThreadCaches& c = t_caches;
  InUse in_use(c.hash_in_use);
  const std::uint64_t current = weight_hash_generation();
  if (c.hash_generation != current) {
    c.weight_hashes.clear();
    c.hash_insertions = 0;
    c.hash_generation = current;
  } else if (c.hash_insertions > kPurgeAfterInsertions) {
    absl::erase_if(c.weight_hashes, [](const auto& kv) { return !kv.second.weight.is_alive(); });
    c.hash_insertions = 0;
  }
  const std::uintptr_t id = w.identity();
  auto it = c.weight_hashes.find(id);
  if (it != c.weight_hashes.end() && it->second.weight.identity() == id && it->second.weight.is_alive()) {
    return it->second.hash;
  }
  const std::uint64_t hash = w.content_hash_uncached();
  c.weight_hashes.insert_or_assign(id, HashEntry{w.downgrade(), hash});
  ++c.hash_insertions;
  return hash;
}

ThreadWeightCaches::Sizes ThreadWeightCaches::current_thread_sizes() {
  const ThreadCaches& c = t_caches;
  return Sizes{c.weight_ops.size(), c.token_set_ops.size(), c.public_intersections.size(),
               c.weight_hashes.size()};
}

WeightCacheStats weight_cache_stats() {
  const auto token_sets = internal::token_set_table().counts();
  const auto weights = internal::weight_table().counts();
  const ThreadWeightCaches::Sizes sizes = ThreadWeightCaches::current_thread_sizes();
  return WeightCacheStats{
      token_sets.entries,
      token_sets.live,
      weights.keys,
      weights.entries,
      weights.live,
      sizes.weight_ops,
      sizes.token_set_ops,
      sizes.public_intersections,
      sizes.weight_hashes,
      weight_op_generation(),
      weight_hash_generation(),
  };
}

// ---------------------------------------------------------------------------
// Caller-owned caches.

std::size_t TokenSetUnionMemo::KeyHash::operator()(std::span<const std::uintptr_t> ids) const {
  base::FxHasher h;
  h.add(ids.size());
  for (std::uintptr_t id : ids) h.add(id);
  return static_cast<std::size_t>(std::rotl(h.finish(), 26));
}

std::size_t TokenSetUnionMemo::KeyHash::operator()(std::span<const TokenSet> sets) const {
  base::FxHasher h;
  h.add(sets.size());
  for (const TokenSet& s : sets) h.add(s.identity());
  return static_cast<std::size_t>(std::rotl(h.finish(), 26));
}

bool TokenSetUnionMemo::KeyEq::operator()(std::span<const std::uintptr_t> a,
                                          std::span<const std::uintptr_t> b) const {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool TokenSetUnionMemo::KeyEq::operator()(std::span<const std::uintptr_t> a,
                                          std::span<const TokenSet> b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i].identity()) return false;
  }
  return true;
}

std::optional<TokenSet> TokenSetUnionMemo::lookup(std::span<const std::uintptr_t> identities) const {
  auto it = table_.find(identities);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<TokenSet> TokenSetUnionMemo::lookup(std::span<const TokenSet> sets) const {
  auto it = table_.find(sets);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void TokenSetUnionMemo::insert(std::span<const std::uintptr_t> identities, TokenSet result) {
  table_.insert_or_assign(std::vector<std::uintptr_t>(identities.begin(), identities.end()),
                          std::move(result));
}

void TokenSetUnionMemo::insert(std::span<const TokenSet> sets, TokenSet result) {
  std::vector<std::uintptr_t> key;
  key.reserve(sets.size());
  for (const TokenSet& s : sets) key.push_back(s.identity());
  table_.insert_or_assign(std::move(key), std::move(result));
}

namespace {

std::optional<Weight> pair_lookup(WeightOpCache::PairTable& table, const IdentityPair& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  const WeightOpCache::PairEntry& e = it->second;
  if (e.first.identity() != key.first || e.second.identity() != key.second ||
      !e.first.is_alive() || !e.second.is_alive()) {
    table.erase(it);
    return std::nullopt;
  }
  return e.result;
}

void pair_insert(WeightOpCache::PairTable& table, const IdentityPair& key, const Weight& a,
                 const Weight& b, Weight result) {
  const bool a_first = key.first == a.identity();
  table.insert_or_assign(key, WeightOpCache::PairEntry{a_first ? a.downgrade() : b.downgrade(),
                                                       a_first ? b.downgrade() : a.downgrade(),
                                                       std::move(result)});
}

}  // namespace

std::optional<Weight> WeightOpCache::lookup_union(const Weight& a, const Weight& b) {
  return pair_lookup(unions_, ordered_pair(a.identity(), b.identity()));
}
void WeightOpCache::insert_union(const Weight& a, const Weight& b, Weight result) {
  pair_insert(unions_, ordered_pair(a.identity(), b.identity()), a, b, std::move(result));
}
std::optional<Weight> WeightOpCache::lookup_intersection(const Weight& a, const Weight& b) {
  return pair_lookup(intersections_, ordered_pair(a.identity(), b.identity()));
}
void WeightOpCache::insert_intersection(const Weight& a, const Weight& b, Weight result) {
  pair_insert(intersections_, ordered_pair(a.identity(), b.identity()), a, b, std::move(result));
}
std::optional<Weight> WeightOpCache::lookup_difference(const Weight& a, const Weight& b) {
  return pair_lookup(differences_, IdentityPair{a.identity(), b.identity()});
}
void WeightOpCache::insert_difference(const Weight& a, const Weight& b, Weight result) {
  pair_insert(differences_, IdentityPair{a.identity(), b.identity()}, a, b, std::move(result));
}

WeightOpCache::Sizes WeightOpCache::sizes() const {
  return Sizes{unions_.size(), intersections_.size(), differences_.size(),
               token_set_unions_.size()};
}

// ---------------------------------------------------------------------------
// Token-set intersection strategy.

TokenIntersectionMode parse_token_intersection_mode(std::optional<std::string_view> text) {
  if (!text.has_value()) return TokenIntersectionMode::kSweep;
  if (*text == "memo") return TokenIntersectionMode::kMemo;
  if (*text == "sweep") return TokenIntersectionMode::kSweep;
  return TokenIntersectionMode::kPlain;
}

TokenIntersectionMode token_intersection_mode() {
  static const TokenIntersectionMode mode = [] {
    // env_text gives none for a missing variable and for bytes that are not
    // valid UTF-8; both select the default strategy.
    const std::optional<std::string> text =
        base::env_text(base::switches::kExperimentTokenIntersection);
    return parse_token_intersection_mode(text.has_value()
                                             ? std::optional<std::string_view>(*text)
                                             : std::nullopt);
  }();
  return mode;
}

}  // namespace quorvel::weight
