// Weight intersection: the entry points, the intersection core and the two
// weight kernels.
//
// The core picks one of three walks:
//   - both operands one entry: the overlap of two TSID ranges, one token-set
//     intersection at most;
//   - one operand one entry: intersect_single_entry of that entry with the
//     other weight (a binary search to the first overlapping entry);
//   - otherwise a merge of both entry lists, O(na + nb) token-set
//     intersections, each one a memo probe or a shortcut in the common case.
// The merge also tracks, per operand, whether every entry came through as
// itself (inside one entry of the other operand, whose set contains it, so
// the token-set intersection returned the entry's own record). Such an
// operand is the result, which skips interning and, more importantly, keeps
// the identity that callers' memos and identity tests are keyed on.
//
// The kernels remember token-set intersections per call in a pair memo:
// weights of the automata reuse a few sets across many TSID ranges, so most
// pieces find their pair there without reaching the thread memo.
#include "quorvel/weight/weight_intersection.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "quorvel/weight/weight_builder.hpp"

namespace quorvel::weight {

namespace {

bool is_set(const std::optional<TokenSet>& x) { return x.has_value() && !x->is_empty(); }

// Per-call memo of token-set intersections keyed by the two sets'
// identities (the caller keeps both operand weights, hence the sets, alive
// for the call). Results that are none are remembered too. Eight entries in
// place cover the usual handful of distinct sets; past 16 entries a hash
// index takes over from the linear scan, so a call over thousands of
// distinct pairs stays linear instead of quadratic.
class TokenPairMemo {
 public:
  const std::optional<TokenSet>* find(std::uintptr_t a, std::uintptr_t b) const {
    if (index_.empty()) {
      for (const Entry& e : entries_) {
        if (e.a == a && e.b == b) return &e.result;
      }
      return nullptr;
    }
    auto it = index_.find(IdentityPair{a, b});
    return it == index_.end() ? nullptr : &entries_[it->second].result;
  }

  const std::optional<TokenSet>& insert(std::uintptr_t a, std::uintptr_t b,
                                        std::optional<TokenSet> result) {
    entries_.push_back(Entry{a, b, std::move(result)});
    if (!index_.empty()) {
      index_.emplace(IdentityPair{a, b}, entries_.size() - 1);
    } else if (entries_.size() > kLinearLimit) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        index_.emplace(IdentityPair{entries_[i].a, entries_[i].b}, i);
      }
    }
    return entries_.back().result;
  }

 private:
  // A linear scan of 16 pairs costs about one hash probe.
  static constexpr std::size_t kLinearLimit = 16;

  struct Entry {
    std::uintptr_t a;
    std::uintptr_t b;
    std::optional<TokenSet> result;
  };
  struct PairHash {
    std::size_t operator()(const IdentityPair& p) const {
      base::FxHasher h;
      fx_hash_append(h, p);
      return static_cast<std::size_t>(h.finish());
    }
  };

  absl::InlinedVector<Entry, 8> entries_;
  absl::flat_hash_map<IdentityPair, std::size_t, PairHash> index_;
};

const std::optional<TokenSet>& memo_intersection(TokenPairMemo& memo, const TokenSet& a,
                                                 const TokenSet& b) {
  if (const std::optional<TokenSet>* hit = memo.find(a.identity(), b.identity())) return *hit;
  return memo.insert(a.identity(), b.identity(), token_set_intersection(a, b));
}

// The first entry of `list` whose last TSID is not below `tsid`.
std::size_t first_ending_at_or_after(std::span<const WeightEntry> list, std::uint32_t tsid) {
  auto it = std::partition_point(list.begin(), list.end(),
                                 [tsid](const WeightEntry& e) { return e.last_tsid < tsid; });
  return static_cast<std::size_t>(it - list.begin());
}

// Both operands one entry: at most one overlap piece.
Weight intersect_two_single(const WeightEntry& x, const WeightEntry& y) {
  const std::uint32_t lo = std::max(x.first_tsid, y.first_tsid);
  const std::uint32_t hi = std::min(x.last_tsid, y.last_tsid);
  if (lo > hi) return Weight::empty();
  std::optional<TokenSet> tokens = token_set_intersection(x.tokens, y.tokens);
  if (!is_set(tokens)) return Weight::empty();
  WeightBuilder builder;
  builder.push_range(lo, hi, std::move(*tokens));
  return std::move(builder).finish();
}

// The merge of two entry lists, with the pass-through flags described at the
// top of the file.
Weight intersect_walk(const Weight& a, const Weight& b) {
  const std::span<const WeightEntry> xs = a.entries();
  const std::span<const WeightEntry> ys = b.entries();
  WeightBuilder builder;
  // a_same: every entry of a advanced past so far came through as itself.
  // a_hit: the current entry of a has (so far) come through as itself.
  bool a_same = true;
  bool b_same = true;
  bool a_hit = false;
  bool b_hit = false;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < xs.size() && j < ys.size()) {
    const WeightEntry& x = xs[i];
    const WeightEntry& y = ys[j];
    if (x.last_tsid >= y.first_tsid && y.last_tsid >= x.first_tsid) {
      const std::optional<TokenSet> tokens = token_set_intersection(x.tokens, y.tokens);
      const bool non_empty = is_set(tokens);
      if (non_empty) {
        builder.push_range(std::max(x.first_tsid, y.first_tsid), std::min(x.last_tsid, y.last_tsid),
                           *tokens);
      }
      if (a_same) {
        if (non_empty && y.first_tsid <= x.first_tsid && x.last_tsid <= y.last_tsid &&
            tokens->same_record(x.tokens)) {
          a_hit = true;
        } else {
          a_same = false;
        }
      }
      if (b_same) {
        if (non_empty && x.first_tsid <= y.first_tsid && y.last_tsid <= x.last_tsid &&
            tokens->same_record(y.tokens)) {
          b_hit = true;
        } else {
          b_same = false;
        }
      }
    }
    if (x.last_tsid <= y.last_tsid) {
      // An entry with no overlap at all did not come through.
      a_same = a_same && a_hit;
      a_hit = false;
      ++i;
    } else {
      b_same = b_same && b_hit;
      b_hit = false;
      ++j;
    }
  }
  if (i == xs.size() && a_same) return a;
  if (j == ys.size() && b_same) return b;
  return std::move(builder).finish();
}

// The core, for a and b different records, neither FULL nor without
// entries.
Weight intersection_core(const Weight& a, const Weight& b) {
  const bool a_single = a.num_entries() == 1;
  const bool b_single = b.num_entries() == 1;
  if (a_single && b_single) return intersect_two_single(a.entries()[0], b.entries()[0]);
  if (a_single) {
    const WeightEntry& e = a.entries()[0];
    return intersect_single_entry(e.tokens, e.first_tsid, e.last_tsid, b);
  }
  if (b_single) {
    const WeightEntry& e = b.entries()[0];
    return intersect_single_entry(e.tokens, e.first_tsid, e.last_tsid, a);
  }
  return intersect_walk(a, b);
}

// The entry rules shared by every entry point: the answer when a shortcut
// applies, none when the memo and core must decide.
std::optional<Weight> intersection_shortcut(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same_record(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernels.

Weight intersect_entries(const Weight& w, std::span<const WeightEntry> list) {
  WeightBuilder builder;
  TokenPairMemo memo;
  for (const WeightEntry& e : w.entries()) {
    for (std::size_t d = first_ending_at_or_after(list, e.first_tsid);
         d < list.size() && list[d].first_tsid <= e.last_tsid; ++d) {
      const WeightEntry& piece = list[d];
      const std::optional<TokenSet>& tokens = memo_intersection(memo, e.tokens, piece.tokens);
      if (!is_set(tokens)) continue;
      builder.push_range(std::max(e.first_tsid, piece.first_tsid),
                         std::min(e.last_tsid, piece.last_tsid), *tokens);
    }
  }
  return std::move(builder).finish();
}

Weight intersect_single_entry(const TokenSet& tokens, std::uint32_t first, std::uint32_t last,
                              const Weight& w) {
  if (first == last) {
    // One TSID: one lookup, no walk.
    const WeightEntry* e = w.entry_for_tsid(first);
    if (e == nullptr) return Weight::empty();
    WeightBuilder builder;
    if (e->tokens.same_record(tokens) || e->tokens.equals(tokens)) {
      builder.push_range(first, first, tokens);
    } else {
      std::optional<TokenSet> x = token_set_intersection(tokens, e->tokens);
      if (!is_set(x)) return Weight::empty();
      builder.push_range(first, first, std::move(*x));
    }
    return std::move(builder).finish();
  }

  const std::span<const WeightEntry> es = w.entries();
  WeightBuilder builder;
  // Keyed by the piece's set alone: the entry's set is fixed for the call.
  TokenPairMemo memo;
  for (std::size_t d = first_ending_at_or_after(es, first);
       d < es.size() && es[d].first_tsid <= last; ++d) {
    const WeightEntry& e = es[d];
    const std::uint32_t lo = std::max(first, e.first_tsid);
    const std::uint32_t hi = std::min(last, e.last_tsid);
    if (e.tokens.same_record(tokens) || e.tokens.equals(tokens)) {
      builder.push_range(lo, hi, tokens);
      continue;
    }
    const std::optional<TokenSet>* hit = memo.find(e.tokens.identity(), 0);
    if (hit == nullptr) {
      hit = &memo.insert(e.tokens.identity(), 0, token_set_intersection(tokens, e.tokens));
    }
    if (is_set(*hit)) {
      builder.push_range(lo, hi, **hit);
    } else {
      builder.flush();
    }
  }
  return std::move(builder).finish();
}

// ---------------------------------------------------------------------------
// Entry points.

Weight intersect_uncached(const Weight& a, const Weight& b) {
  if (std::optional<Weight> r = intersection_shortcut(a, b)) return std::move(*r);
  return intersection_core(a, b);
}

Weight intersect(const Weight& a, const Weight& b) {
  if (std::optional<Weight> r = intersection_shortcut(a, b)) return std::move(*r);
  if (std::optional<Weight> hit = ThreadWeightCaches::lookup_public_intersection(a, b)) {
    return std::move(*hit);
  }
  Weight result = intersection_core(a, b);
  ThreadWeightCaches::insert_public_intersection(a, b, result);
  return result;
}

Weight intersect(WeightOpCache& cache, const Weight& a, const Weight& b) {
  if (std::optional<Weight> r = intersection_shortcut(a, b)) return std::move(*r);
  if (std::optional<Weight> hit = cache.lookup_intersection(a, b)) return std::move(*hit);
  Weight result = intersection_core(a, b);
  cache.insert_intersection(a, b, result);
  return result;
}

Weight intersect_prepared(const Weight& a, const PreparedWeight& p) {
  const Weight& b = p.weight;
  if (std::optional<Weight> r = intersection_shortcut(a, b)) return std::move(*r);
  if (std::optional<Weight> hit = ThreadWeightCaches::lookup_public_intersection(a, b)) {
    return std::move(*hit);
  }
  Weight result = intersect_entries(a, p.entries);
  ThreadWeightCaches::insert_public_intersection(a, b, result);
  return result;
}

Weight intersect_entry(const Weight& w, std::uint32_t first, std::uint32_t last,
                       const TokenSet& tokens) {
  if (w.is_empty() || tokens.is_empty()) return Weight::empty();
  // FULL allows every pair, so the entry survives whole; the kernel would
  // see only FULL's sentinel entry.
  if (w.is_full()) return Weight::from_range(first, last, tokens);
  return intersect_single_entry(tokens, first, last, w);
}

}  // namespace quorvel::weight
