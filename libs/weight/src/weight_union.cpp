// Weight union: the pairwise merge, the many-way sweep, and the token-set
// unions beneath them.
//
// Pairwise. Two cursors walk the operands' entries in place (the records are
// alive for the call, so nothing is copied and no token-set reference is
// taken until a piece is pushed). Overlapping pieces are split at the
// boundaries the two operands contribute, and only the overlap computes a
// token-set union. When the operands' TSID spans do not overlap at all the
// entries are concatenated, and the builder merges the seam when it touches
// with equal sets.
//
// Many-way. All entries become pieces (borrowed token set, first, last),
// sorted once by first TSID. Already disjoint pieces go straight into the
// builder. Otherwise a sweep over the boundary positions unites, per segment,
// the token sets of the pieces that cover it:
//   - from 64 pieces on, an event sweep keeps the active sets in a flat list
//     sorted by identity with a count per set, so each piece is touched at
//     its start and its end: O(N log N) for the sorts plus the segment unions;
//   - below 64 pieces, each segment scans the pieces that start at or before
//     it, which is cheaper than maintaining events for so few.
// Each segment's union goes through token_set_union_many, whose memo makes a
// set list that recurs along the sweep cost one lookup.
//
// Coalescing. Very long inputs that repeat few token sets (the state rebuild
// of the acyclic minimization produces them) are first shrunk by merging the
// TSID ranges of each token set: 2048 pieces or more and at least 32 pieces
// per distinct set, kept only when the shrunk list is at least 32 times
// shorter, so the extra grouping sort is paid only where it removes most of
// the sweep. Union is idempotent, so merging a set's ranges before the sweep
// cannot change the result.
#include "quorvel/weight/weight_union.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/weight/weight_builder.hpp"

namespace quorvel::weight {

namespace {

constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max();

// Token-set unions of three or more sets; below that the pairwise union is
// used, which has its own shortcuts and memo.
constexpr std::size_t kManySetsMin = 3;
// Many-way weight union: the event sweep from this many pieces on.
constexpr std::size_t kEventSweepMinPieces = 64;
// Coalescing thresholds (see the file comment).
constexpr std::size_t kCoalesceMinPieces = 2048;
constexpr std::size_t kCoalesceFactor = 32;

// Whether a range starting at `first` extends a current range ending at
// `last`: it overlaps or touches it. A current range ending at u32::MAX
// absorbs everything after it (and last + 1 would wrap).
bool extends(std::uint32_t last, std::uint32_t first) {
  return last == kMaxId || first <= last + 1;
}

// Per-thread scratch for range merges, reused so that a computed token-set
// union allocates only its interned record. Each function below uses its own
// buffer and none is re-entered: interning never calls back into a union.
std::vector<TokenRange>& pair_scratch() {
  thread_local std::vector<TokenRange> scratch;
  return scratch;
}
std::vector<TokenRange>& many_scratch() {
  thread_local std::vector<TokenRange> scratch;
  return scratch;
}

// The union of two normalized range lists, by one linear merge.
void merge_two(std::span<const TokenRange> a, std::span<const TokenRange> b,
               std::vector<TokenRange>& out) {
  out.clear();
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    const TokenRange next =
        (j == b.size() || (i < a.size() && a[i].first <= b[j].first)) ? a[i++] : b[j++];
    if (!out.empty() && extends(out.back().last, next.first)) {
      out.back().last = std::max(out.back().last, next.last);
    } else {
      out.push_back(next);
    }
  }
}

// token_set_union_many on borrowed handles; `sets` holds no null.
std::optional<TokenSet> union_many_sets(std::span<const TokenSet* const> sets,
                                        TokenSetUnionMemo& memo) {
  if (sets.empty()) return std::nullopt;
  if (sets.size() == 1) return *sets[0];
  if (sets.size() == 2) return token_set_union(*sets[0], *sets[1]);

  absl::InlinedVector<std::uintptr_t, 32> ids;
  ids.reserve(sets.size());
  for (const TokenSet* s : sets) ids.push_back(s->identity());
  if (!memo.is_empty()) {
    if (std::optional<TokenSet> hit = memo.lookup(ids)) return hit;
  }

  std::vector<TokenRange>& ranges = many_scratch();
  ranges.clear();
  for (const TokenSet* s : sets) {
    const std::span<const TokenRange> r = s->ranges();
    ranges.insert(ranges.end(), r.begin(), r.end());
  }
  if (ranges.empty()) return std::nullopt;
  detail::sort_small_or_general(ranges.begin(), ranges.end(),
                                [](const TokenRange& x, const TokenRange& y) {
                                  return x.first != y.first ? x.first < y.first : x.last < y.last;
                                });
  // Merge in place: `out` trails the read cursor.
  std::size_t out = 0;
  for (std::size_t k = 1; k < ranges.size(); ++k) {
    if (extends(ranges[out].last, ranges[k].first)) {
      ranges[out].last = std::max(ranges[out].last, ranges[k].last);
    } else {
      ranges[++out] = ranges[k];
    }
  }
  ranges.resize(out + 1);
  TokenSet result = TokenSet::intern_ranges(ranges);
  memo.insert(ids, result);
  return result;
}

// One entry of an input weight during a many-way union. The token set is
// borrowed from the input's record, which the caller keeps alive.
struct Piece {
  const TokenSet* tokens;
  std::uint32_t first;
  std::uint32_t last;
};
static_assert(sizeof(Piece) == 16);

using PieceList = absl::InlinedVector<Piece, 64>;

bool by_first(const Piece& x, const Piece& y) { return x.first < y.first; }

// Groups the pieces by token set and merges each group's overlapping and
// touching ranges. Returns false (leaving `pieces` alone) when the input is
// too short, repeats its sets too little, or shrinks by less than the factor.
bool coalesce_pieces(PieceList& pieces) {
  const std::size_t n = pieces.size();
  if (n < kCoalesceMinPieces) return false;
  base::FxHashSet<std::uintptr_t> distinct;
  for (const Piece& p : pieces) distinct.insert(p.tokens->identity());
  if (n < kCoalesceFactor * distinct.size()) return false;

  PieceList grouped = pieces;
  std::sort(grouped.begin(), grouped.end(), [](const Piece& x, const Piece& y) {
    const std::uintptr_t ix = x.tokens->identity();
    const std::uintptr_t iy = y.tokens->identity();
    if (ix != iy) return ix < iy;
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  std::size_t out = 0;
  for (std::size_t k = 1; k < grouped.size(); ++k) {
    Piece& cur = grouped[out];
    const Piece& next = grouped[k];
    if (next.tokens->same_record(*cur.tokens) && extends(cur.last, next.first)) {
      cur.last = std::max(cur.last, next.last);
    } else {
      grouped[++out] = next;
    }
  }
  grouped.resize(out + 1);
  if (n < kCoalesceFactor * grouped.size()) return false;
  pieces = std::move(grouped);
  return true;
}

// The active token sets of the event sweep: parallel arrays sorted by
// identity, so that `sets` can be handed to the segment union as is.
struct ActiveSets {
  absl::InlinedVector<std::uintptr_t, 16> ids;
  absl::InlinedVector<const TokenSet*, 16> sets;
  absl::InlinedVector<std::uint32_t, 16> counts;

  void add(const TokenSet* s) {
    const std::uintptr_t id = s->identity();
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    const std::size_t k = static_cast<std::size_t>(it - ids.begin());
    if (it != ids.end() && *it == id) {
      ++counts[k];
      return;
    }
    ids.insert(it, id);
    sets.insert(sets.begin() + static_cast<std::ptrdiff_t>(k), s);
    counts.insert(counts.begin() + static_cast<std::ptrdiff_t>(k), 1);
  }

  void remove(const TokenSet* s) {
    const std::uintptr_t id = s->identity();
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) [[unlikely]] {
      base::fatal("weight union sweep ended a token set that was not active");
    }
    const std::size_t k = static_cast<std::size_t>(it - ids.begin());
    if (--counts[k] != 0) return;
    ids.erase(it);
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(k));
    counts.erase(counts.begin() + static_cast<std::ptrdiff_t>(k));
  }
};

// Sweep over start and end events; `pieces` sorted by first TSID, some
// overlapping.
Weight sweep_events(const PieceList& pieces, TokenSetUnionMemo& memo) {
  struct End {
    std::uint64_t position;  // last + 1: 2^32 for a piece ending at u32::MAX
    const TokenSet* tokens;
  };
  std::vector<End> ends;
  ends.reserve(pieces.size());
  for (const Piece& p : pieces) ends.push_back({std::uint64_t{p.last} + 1, p.tokens});
  std::sort(ends.begin(), ends.end(),
            [](const End& x, const End& y) { return x.position < y.position; });

  WeightBuilder builder;
  ActiveSets active;
  const std::size_t n = pieces.size();
  std::size_t next_piece = 0;
  std::size_t next_end = 0;
  std::uint64_t f = std::min<std::uint64_t>(pieces[0].first, ends[0].position);
  while (next_piece < n || next_end < n) {
    while (next_end < n && ends[next_end].position == f) active.remove(ends[next_end++].tokens);
    while (next_piece < n && pieces[next_piece].first == f) active.add(pieces[next_piece++].tokens);
    const std::uint64_t g =
        std::min(next_piece < n ? std::uint64_t{pieces[next_piece].first} : kNoPosition,
                 next_end < n ? ends[next_end].position : kNoPosition);
    if (!active.sets.empty()) {
      std::optional<TokenSet> u = union_many_sets(active.sets, memo);
      if (!u.has_value()) [[unlikely]] base::fatal("non-empty active set has a token union");
      builder.push_range(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(g - 1),
                         *std::move(u));
    } else {
      builder.flush();
    }
    f = g;
  }
  return std::move(builder).finish();
}

// Sweep by boundary points for fewer than 64 pieces; `pieces` sorted by
// first TSID, some overlapping.
Weight sweep_points(const PieceList& pieces, TokenSetUnionMemo& memo) {
  absl::InlinedVector<std::uint64_t, 2 * kEventSweepMinPieces> points;
  for (const Piece& p : pieces) {
    points.push_back(p.first);
    points.push_back(std::uint64_t{p.last} + 1);
  }
  detail::sort_small_or_general(points.begin(), points.end(), std::less<>());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  WeightBuilder builder;
  absl::InlinedVector<const TokenSet*, kEventSweepMinPieces> covering;
  std::size_t start = 0;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const std::uint64_t p = points[k];
    const std::uint64_t q = points[k + 1];
    while (start < pieces.size() && pieces[start].last < p) ++start;
    covering.clear();
    for (std::size_t i = start; i < pieces.size() && pieces[i].first <= p; ++i) {
      // Every boundary is a point, so a piece that reaches p reaches q - 1.
      if (std::uint64_t{pieces[i].last} + 1 >= q) covering.push_back(pieces[i].tokens);
    }
    detail::sort_small_or_general(covering.begin(), covering.end(),
                                  [](const TokenSet* x, const TokenSet* y) {
                                    return x->identity() < y->identity();
                                  });
    covering.erase(std::unique(covering.begin(), covering.end(),
                               [](const TokenSet* x, const TokenSet* y) {
                                 return x->same_record(*y);
                               }),
                   covering.end());
    if (std::optional<TokenSet> u = union_many_sets(covering, memo)) {
      builder.push_range(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q - 1),
                         *std::move(u));
    }
  }
  return std::move(builder).finish();
}

// Steps 1 to 3 of the pairwise forms: the answers that need no computation.
std::optional<Weight> union_shortcut(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::full();
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  if (a.same_record(b)) return a;
  return std::nullopt;
}

void push_all(WeightBuilder& builder, std::span<const WeightEntry> entries) {
  for (const WeightEntry& e : entries) builder.push_range(e.first_tsid, e.last_tsid, e.tokens);
}

}  // namespace

// ---------------------------------------------------------------------------
// Token sets.

TokenSet token_set_union(const TokenSet& a, const TokenSet& b) {
  if (a.same_record(b) || a.equals(b)) return a;
  if (b.count() >= a.count() && a.is_subset_of(b)) return b;
  if (a.count() >= b.count() && b.is_subset_of(a)) return a;
  if (std::optional<TokenSet> hit =
          ThreadWeightCaches::lookup_token_set_op(WeightOpTag::kUnion, a, b)) {
    return *std::move(hit);
  }
  std::vector<TokenRange>& merged = pair_scratch();
  merge_two(a.ranges(), b.ranges(), merged);
  TokenSet result = TokenSet::intern_ranges(merged);
  ThreadWeightCaches::insert_token_set_op(WeightOpTag::kUnion, a, b, result);
  return result;
}

std::optional<TokenSet> token_set_union_many(std::span<const TokenSet> sets,
                                             TokenSetUnionMemo& memo) {
  absl::InlinedVector<const TokenSet*, 16> refs;
  refs.reserve(sets.size());
  for (const TokenSet& s : sets) refs.push_back(&s);
  return union_many_sets(refs, memo);
}

// ---------------------------------------------------------------------------
// Pairwise weight union.

Weight weight_union(const Weight& a, const Weight& b) {
  if (std::optional<Weight> shortcut = union_shortcut(a, b)) return *std::move(shortcut);
  if (std::optional<Weight> hit = ThreadWeightCaches::lookup_weight_op(WeightOpTag::kUnion, a, b)) {
    return *std::move(hit);
  }
  Weight result = weight_union_core(a, b);
  ThreadWeightCaches::insert_weight_op(WeightOpTag::kUnion, a, b, result);
  return result;
}

Weight weight_union(WeightOpCache& cache, const Weight& a, const Weight& b) {
  if (std::optional<Weight> shortcut = union_shortcut(a, b)) return *std::move(shortcut);
  if (std::optional<Weight> hit = cache.lookup_union(a, b)) return *std::move(hit);
  Weight result = weight_union_core(a, b);
  cache.insert_union(a, b, result);
  return result;
}

Weight weight_union_core(const Weight& a, const Weight& b) {
  const std::span<const WeightEntry> ea = a.entries();
  const std::span<const WeightEntry> eb = b.entries();
  if (ea.empty()) return b;
  if (eb.empty()) return a;

  WeightBuilder builder;
  // Disjoint spans: concatenate in TSID order.
  if (ea.back().last_tsid < eb.front().first_tsid) {
    push_all(builder, ea);
    push_all(builder, eb);
    return std::move(builder).finish();
  }
  if (eb.back().last_tsid < ea.front().first_tsid) {
    push_all(builder, eb);
    push_all(builder, ea);
    return std::move(builder).finish();
  }

  // Two-cursor merge. A cursor's current piece is its entry with the first
  // TSID raised past what earlier steps already pushed.
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t af = ea[0].first_tsid;
  std::uint32_t bf = eb[0].first_tsid;
  const auto advance_a = [&] {
    if (++i < ea.size()) af = ea[i].first_tsid;
  };
  const auto advance_b = [&] {
    if (++j < eb.size()) bf = eb[j].first_tsid;
  };
  while (i < ea.size() || j < eb.size()) {
    if (j == eb.size()) {
      builder.push_range(af, ea[i].last_tsid, ea[i].tokens);
      advance_a();
      continue;
    }
    if (i == ea.size()) {
      builder.push_range(bf, eb[j].last_tsid, eb[j].tokens);
      advance_b();
      continue;
    }
    const std::uint32_t al = ea[i].last_tsid;
    const std::uint32_t bl = eb[j].last_tsid;
    if (al < bf) {
      builder.push_range(af, al, ea[i].tokens);
      advance_a();
      continue;
    }
    if (bl < af) {
      builder.push_range(bf, bl, eb[j].tokens);
      advance_b();
      continue;
    }
    // Overlap: the part before it, then the overlap itself.
    if (af < bf) {
      builder.push_range(af, bf - 1, ea[i].tokens);
      af = bf;
    } else if (bf < af) {
      builder.push_range(bf, af - 1, eb[j].tokens);
      bf = af;
    }
    const std::uint32_t m = std::min(al, bl);
    builder.push_range(af, m, token_set_union(ea[i].tokens, eb[j].tokens));
    // m + 1 cannot wrap: it is taken only below the other cursor's last TSID.
    if (al == m) {
      if (bl == m) {
        advance_a();
        advance_b();
      } else {
        bf = m + 1;
        advance_a();
      }
    } else {
      af = m + 1;
      advance_b();
    }
  }
  return std::move(builder).finish();
}

// ---------------------------------------------------------------------------
// Many-way weight union.

Weight weight_union_many(WeightRefs ws) {
  TokenSetUnionMemo memo;
  return weight_union_many_core(ws, false, memo);
}

Weight weight_union_many_coalesced(WeightRefs ws) {
  TokenSetUnionMemo memo;
  return weight_union_many_core(ws, true, memo);
}

Weight weight_union_many(WeightOpCache& cache, WeightRefs ws) {
  return weight_union_many_core(ws, false, cache.token_set_unions());
}

Weight weight_union_many_core(WeightRefs ws, bool coalesce, TokenSetUnionMemo& memo) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < ws.size(); ++k) n += ws[k].num_entries();
  if (n == 0) return Weight::empty();

  PieceList pieces;
  pieces.reserve(n);
  for (std::size_t k = 0; k < ws.size(); ++k) {
    for (const WeightEntry& e : ws[k].entries()) {
      pieces.push_back({&e.tokens, e.first_tsid, e.last_tsid});
    }
  }
  if (coalesce) coalesce_pieces(pieces);

  detail::sort_small_or_general(pieces.begin(), pieces.end(), by_first);

  bool disjoint = true;
  for (std::size_t k = 1; k < pieces.size() && disjoint; ++k) {
    disjoint = pieces[k - 1].last < pieces[k].first;
  }
  if (disjoint) {
    WeightBuilder builder;
    for (const Piece& p : pieces) builder.push_range(p.first, p.last, *p.tokens);
    return std::move(builder).finish();
  }
  return pieces.size() >= kEventSweepMinPieces ? sweep_events(pieces, memo)
                                               : sweep_points(pieces, memo);
}

std::optional<Weight> try_union_single_entry(WeightRefs ws) {
  struct Point {
    std::uint32_t tsid;
    std::uint32_t order;  // input position: sets at one TSID unite left to right
    const TokenSet* tokens;
  };
  absl::InlinedVector<Point, 8> points;
  points.reserve(ws.size());
  for (std::size_t k = 0; k < ws.size(); ++k) {
    const Weight& w = ws[k];
    if (w.num_entries() != 1) return std::nullopt;
    const WeightEntry& e = w.entries()[0];
    if (e.first_tsid != e.last_tsid || e.first_tsid == kSentinelTsid) return std::nullopt;
    points.push_back({e.first_tsid, static_cast<std::uint32_t>(k), &e.tokens});
  }
  detail::sort_small_or_general(points.begin(), points.end(), [](const Point& x, const Point& y) {
    return x.tsid != y.tsid ? x.tsid < y.tsid : x.order < y.order;
  });

  WeightBuilder builder;
  for (std::size_t k = 0; k < points.size();) {
    const std::uint32_t tsid = points[k].tsid;
    TokenSet tokens = *points[k].tokens;
    for (++k; k < points.size() && points[k].tsid == tsid; ++k) {
      tokens = token_set_union(tokens, *points[k].tokens);
    }
    builder.push_range(tsid, tsid, std::move(tokens));
  }
  return std::move(builder).finish();
}

}  // namespace quorvel::weight
