// The caches around token sets and weights, and the process-wide bookkeeping
// of the interning tables.
//
// Three kinds of state live here:
//
// 1. ThreadWeightCaches: per-thread, unlocked memos of weight operations
//    (union, intersection, difference), of token-set operations, of
//    Weight::intersect, and of content hashes. They are keyed by record
//    identity and hold weak references to the operands, which pin the
//    operands' addresses: an entry can therefore never answer for a new
//    record that happens to reuse a freed one's address. Two process-wide
//    generation counters invalidate them lazily: a thread empties a part the
//    next time it uses it after the generation it was filled under changed.
//
// 2. WeightOpCache: a caller-owned record of four memo tables for one batch
//    of weight operations (a determinization call, a merge, a label walk),
//    created empty, passed by exclusive reference, dropped at the end of the
//    batch. It never crosses threads.
//
// 3. The interning tables' bookkeeping: every 1024th new record of a table
//    sweeps that table's dead weak references, unless an InternerSweepScope
//    is open; clear_weight_interners sweeps both; weight_cache_stats reports
//    the sizes of everything.
//
// The operations that use the memos (union, intersection, difference) live
// in their own files; this file offers them lookup and insert primitives.
// Each lookup counts a stale entry (dead operand, or dead result where the
// table holds the result weakly) as a miss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/token_set.hpp"
#include "quorvel/weight/weight.hpp"

namespace quorvel::weight {

// The operation tag of the memo keys. Union and intersection are
// commutative: their operand pair is ordered by identity (lower address
// first), so (a, b) and (b, a) share an entry. Difference keeps the order.
enum class WeightOpTag : std::uint8_t {
  kUnion = 0,
  kIntersection = 1,
  kDifference = 2,
};

constexpr bool is_commutative(WeightOpTag tag) {
  return tag == WeightOpTag::kUnion || tag == WeightOpTag::kIntersection;
}

// ---------------------------------------------------------------------------
// Per-thread caches.

// The calling thread's caches, created on its first use and dropped when the
// thread ends. Four parts:
//
//   weight_ops            (tag, weight a, weight b) -> weak a, weak b, weak
//                         result. Emptied with token_set_ops when
//                         weight_op_generation changes.
//   token_set_ops         (tag, token set a, token set b) -> weak a, weak b,
//                         weak result. Shares the generation and the
//                         insertion count of weight_ops: an insertion into
//                         either that finds more than 1023 insertions since
//                         the last purge first removes from both every entry
//                         whose result is dead, and restarts the count.
//   public_intersections  (weight a, weight b) ordered -> weak a, weak b,
//                         weak result. Emptied when weight_op_generation
//                         changes, and emptied whole when an insertion finds
//                         it holding 262,144 entries.
//   weight_hashes         weight -> weak weight, content hash. Emptied when
//                         weight_hash_generation changes; entries of dead
//                         weights purged once more than 1023 insertions have
//                         been made since the last purge.
//
// A lookup that finds an entry with a dead operand removes it (a miss). In
// weight_ops and token_set_ops an entry whose operands live but whose result
// has died is a miss that stays until the next purge or until the insertion
// after the miss replaces it; in public_intersections it is removed.
//
// Callers look up, compute without holding anything, then insert. No lock
// guards these tables; a part used re-entrantly on one thread is a fatal
// error ("thread weight cache used re-entrantly").
class ThreadWeightCaches {
 public:
  ThreadWeightCaches() = delete;

  // Insertions into weight_ops + token_set_ops, and into weight_hashes,
  // after which the next insertion (resp. content_hash call) purges dead
  // entries: purging happens when the count exceeds 1023.
  static constexpr std::uint64_t kPurgeAfterInsertions = 1023;
  // public_intersections is emptied whole when an insertion finds this many
  // entries (2^18): it bounds memory without per-entry bookkeeping.
  static constexpr std::size_t kPublicIntersectionsLimit = std::size_t{1} << 18;

  // weight_ops. Commutative tags order the pair by identity.
  static std::optional<Weight> lookup_weight_op(WeightOpTag tag, const Weight& a,
                                                const Weight& b);
  // Stores result under (tag, a, b), replacing any entry with that key.
  static void insert_weight_op(WeightOpTag tag, const Weight& a, const Weight& b,
                               const Weight& result);

  // token_set_ops. Commutative tags order the pair by identity. The stored
  // result may be the empty token set.
  static std::optional<TokenSet> lookup_token_set_op(WeightOpTag tag, const TokenSet& a,
                                                     const TokenSet& b);
  static void insert_token_set_op(WeightOpTag tag, const TokenSet& a, const TokenSet& b,
                                  const TokenSet& result);

  // public_intersections: the memo of Weight::intersect, pair ordered by
  // identity.
  static std::optional<Weight> lookup_public_intersection(const Weight& a, const Weight& b);
  static void insert_public_intersection(const Weight& a, const Weight& b,
                                         const Weight& result);

  // weight_hashes: the cached content hash of `w`, computing and storing it
  // on a miss (Weight::content_hash calls this).
  static std::uint64_t content_hash(const Weight& w);

  // Entries in each part of the calling thread's caches, as they are now (no
  // generation check: a part emptied by a new generation shrinks only at its
  // next use).
  struct Sizes {
    std::uint64_t weight_ops;
    std::uint64_t token_set_ops;
    std::uint64_t public_intersections;
    std::uint64_t weight_hashes;
  };
  static Sizes current_thread_sizes();
};

// ---------------------------------------------------------------------------
// Caller-owned caches.

// Identities of two operands, in key order.
struct IdentityPair {
  std::uintptr_t first;
  std::uintptr_t second;

  friend bool operator==(const IdentityPair&, const IdentityPair&) = default;
  friend void fx_hash_append(base::FxHasher& h, const IdentityPair& p) {
    h.add(p.first);
    h.add(p.second);
  }
};

// The memo of token-set unions of three or more sets: key = the list of the
// operands' identities in the order given (the union code gives them in
// ascending identity, without repeats); value = a strong reference to the
// union. An entry is meaningful only while the sets whose identities form
// its key are alive, which its owner guarantees by keeping the weights it
// unions alive while the memo lives. Lookups hash the count and then each
// identity (FxHash). Not thread-safe; move-only.
class TokenSetUnionMemo {
 public:
  TokenSetUnionMemo() = default;
  TokenSetUnionMemo(TokenSetUnionMemo&&) = default;
  TokenSetUnionMemo& operator=(TokenSetUnionMemo&&) = default;
  TokenSetUnionMemo(const TokenSetUnionMemo&) = delete;
  TokenSetUnionMemo& operator=(const TokenSetUnionMemo&) = delete;

  std::optional<TokenSet> lookup(std::span<const std::uintptr_t> identities) const;
  std::optional<TokenSet> lookup(std::span<const TokenSet> sets) const;
  // Stores `result` under the key, replacing any earlier value.
  void insert(std::span<const std::uintptr_t> identities, TokenSet result);
  void insert(std::span<const TokenSet> sets, TokenSet result);

  std::size_t size() const { return table_.size(); }
  bool is_empty() const { return table_.empty(); }
  void clear() { table_.clear(); }

  // Transparent hashing so that lookups by span allocate nothing.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uintptr_t> ids) const;
    std::size_t operator()(std::span<const TokenSet> sets) const;
    std::size_t operator()(const std::vector<std::uintptr_t>& ids) const {
      return (*this)(std::span<const std::uintptr_t>(ids));
    }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(std::span<const std::uintptr_t> a, std::span<const std::uintptr_t> b) const;
    bool operator()(std::span<const std::uintptr_t> a, std::span<const TokenSet> b) const;
    bool operator()(std::span<const TokenSet> a, std::span<const std::uintptr_t> b) const {
      return (*this)(b, a);
    }
    bool operator()(const std::vector<std::uintptr_t>& a, const std::vector<std::uintptr_t>& b) const {
      return a == b;
    }
    bool operator()(const std::vector<std::uintptr_t>& a, std::span<const std::uintptr_t> b) const {
      return (*this)(std::span<const std::uintptr_t>(a), b);
    }
    bool operator()(std::span<const std::uintptr_t> a, const std::vector<std::uintptr_t>& b) const {
      return (*this)(a, std::span<const std::uintptr_t>(b));
    }
    bool operator()(const std::vector<std::uintptr_t>& a, std::span<const TokenSet> b) const {
      return (*this)(std::span<const std::uintptr_t>(a), b);
    }
    bool operator()(std::span<const TokenSet> a, const std::vector<std::uintptr_t>& b) const {
      return (*this)(std::span<const std::uintptr_t>(b), a);
    }
  };

 private:
  absl::flat_hash_map<std::vector<std::uintptr_t>, TokenSet, KeyHash, KeyEq> table_;
};

// A caller-owned record of four weight-operation memo tables, all empty on
// creation, used for one batch of work and then dropped:
//   1. pairwise weight unions        key: pair ordered by identity
//   2. weight intersections          key: pair ordered by identity
//   3. weight differences            key: (a, b) in that order
//   4. token-set unions of 3+ sets   TokenSetUnionMemo
// Tables 1 to 3 hold weak references to both operands and a strong
// reference to the result; a lookup whose operands are not alive (or not the
// records asked about) removes the entry and misses. Table 1 loses entries
// only that way; table 4 only grows. The weak references are created and
// upgraded with compare-and-swap loops on the records' counts, so an operand
// freed by another thread makes an entry invalid, never dangling.
//
// Thread-safety: none; used through an exclusive reference by one thread at
// a time. Move-only: copying a batch's memo is never what a caller wants.
class WeightOpCache {
 public:
  WeightOpCache() = default;
  WeightOpCache(WeightOpCache&&) = default;
  WeightOpCache& operator=(WeightOpCache&&) = default;
  WeightOpCache(const WeightOpCache&) = delete;
  WeightOpCache& operator=(const WeightOpCache&) = delete;

  // Table 1.
  std::optional<Weight> lookup_union(const Weight& a, const Weight& b);
  void insert_union(const Weight& a, const Weight& b, Weight result);
  // Table 2.
  std::optional<Weight> lookup_intersection(const Weight& a, const Weight& b);
  void insert_intersection(const Weight& a, const Weight& b, Weight result);
  // Table 3.
  std::optional<Weight> lookup_difference(const Weight& a, const Weight& b);
  void insert_difference(const Weight& a, const Weight& b, Weight result);
  // Table 4.
  TokenSetUnionMemo& token_set_unions() { return token_set_unions_; }
  const TokenSetUnionMemo& token_set_unions() const { return token_set_unions_; }

  struct Sizes {
    std::size_t unions;
    std::size_t intersections;
    std::size_t differences;
    std::size_t token_set_unions;
  };
  Sizes sizes() const;

  // One memoised pair: weak operands in key order, strong result.
  struct PairEntry {
    WeakWeight first;
    WeakWeight second;
    Weight result;
  };
  using PairTable = base::FxHashMap<IdentityPair, PairEntry>;

 private:
  PairTable unions_;
  PairTable intersections_;
  PairTable differences_;
  TokenSetUnionMemo token_set_unions_;
};

// ---------------------------------------------------------------------------
// Generations.

// Process-wide u64 counters, starting at 0, that only grow. A thread's
// weight_ops, token_set_ops and public_intersections are emptied at their
// next use after weight_op_generation changes; its weight_hashes after
// weight_hash_generation changes. Reads are lock-free.
std::uint64_t weight_op_generation();
std::uint64_t weight_hash_generation();
void advance_weight_op_generation();
void advance_weight_hash_generation();

// ---------------------------------------------------------------------------
// Interning tables.

// Sweeps the token-set table, then the weight table (dropping weak
// references to dead records, and lists left empty), then resets both
// insertion counters and sweep flags. Live records stay and keep their
// identity: interning equal content afterwards finds them.
void clear_weight_interners();

// The tooling combinations of the binding:
//   clear_stale_weights     clear_weight_interners
//   clear_weight_caches     advance op generation, advance hash generation,
//                           clear_weight_interners
//   clear_weight_op_caches  advance both generations, nothing else
void clear_stale_weights();
void clear_weight_caches();
void clear_weight_op_caches();

// Defers the periodic sweeps while a stage creates many short-lived weights.
// Entering increments the count of open scopes; while any scope is open the
// tables' insertion counters are frozen and no periodic sweep runs. The
// leave that brings the count to 0 sweeps the token-set table, then the
// weight table, and resets both counters and flags. Scopes nest and may be
// opened on several threads; not copyable or movable, so the leave happens
// exactly once.
class [[nodiscard]] InternerSweepScope {
 public:
  InternerSweepScope();
  ~InternerSweepScope();
  InternerSweepScope(const InternerSweepScope&) = delete;
  InternerSweepScope& operator=(const InternerSweepScope&) = delete;
};

// A snapshot of the tables, the calling thread's caches and the generations,
// in the order the tooling reports them.
struct WeightCacheStats {
  std::uint64_t token_set_entries;       // weak references in the token-set table
  std::uint64_t live_token_set_entries;  // those whose set is alive
  std::uint64_t weight_buckets;          // distinct keys in the weight table
  std::uint64_t weight_entries;          // weak references in the weight table
  std::uint64_t live_weight_entries;     // those whose weight is alive
  std::uint64_t current_thread_weight_ops;
  std::uint64_t current_thread_token_set_ops;
  std::uint64_t current_thread_public_intersections;
  std::uint64_t current_thread_weight_hashes;
  std::uint64_t weight_op_generation;
  std::uint64_t weight_hash_generation;
};
WeightCacheStats weight_cache_stats();

// Counters of the sweep machinery, for tests that check when sweeps run.
struct InternerCounters {
  std::uint64_t token_set_insertions;  // since the last reset
  std::uint64_t weight_insertions;     // since the last reset
  std::uint64_t token_set_sweeps;      // sweeps of the token-set table, ever
  std::uint64_t weight_sweeps;         // sweeps of the weight table, ever
  std::uint64_t open_scopes;
};
InternerCounters testing_only_interner_counters();

// ---------------------------------------------------------------------------
// Token-set intersection strategy.

// Which strategy token-set intersection uses. All three give the same set;
// they differ in the shortcuts tried first and in how the result is found.
enum class TokenIntersectionMode : std::uint8_t {
  kPlain = 0,
  kMemo = 1,
  kSweep = 2,
};

// QUORVEL_EXPERIMENT_TOKEN_INTERSECTION, read once per process on first use.
TokenIntersectionMode token_intersection_mode();
// The rule on the variable's text (none when unset or not valid UTF-8),
// compared exactly, untrimmed and case-sensitive: "memo" gives kMemo,
// "sweep" kSweep, any other value (the empty one included) kPlain, and none
// kSweep.
TokenIntersectionMode parse_token_intersection_mode(std::optional<std::string_view> text);

}  // namespace quorvel::weight
