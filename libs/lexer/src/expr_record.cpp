// Writer, sizer and reader of the Expr record. One template serves the
// writer and the sizer so the two cannot drift apart.
#include "quorvel/lexer/expr_record.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"
#include "quorvel/lexer/lexer_dfa_wire.hpp"

namespace quorvel::lexer {
namespace {

using base::Result;

// Limits of one write or read; `nodes_left` counts down every node visited.
struct Budget {
  uint64_t nodes_left = kMaxExprRecordNodes;
};

std::unexpected<base::CoreError> depth_error() {
  return base::SerializationError("Expr record nests deeper than " +
                                  std::to_string(kMaxExprRecordDepth) + " levels");
}
std::unexpected<base::CoreError> budget_error() {
  return base::SerializationError("Expr record expands to more than " +
                                  std::to_string(kMaxExprRecordNodes) + " nodes");
}
std::unexpected<base::CoreError> empty_dfa_error() {
  return base::SerializationError("Expr record holds a DFA without states");
}

template <typename Sink>
Result<void> write_expr(Sink& out, const Expr& e, uint32_t depth, Budget& budget) {
  if (depth > kMaxExprRecordDepth) return depth_error();
  if (budget.nodes_left == 0) return budget_error();
  --budget.nodes_left;
  out.put_variant_index(static_cast<uint32_t>(e.kind()));
  switch (e.kind()) {
    case ExprKind::kU8Seq: {
      const auto& bytes = e.as<Expr::U8Seq>()->bytes;
      out.put_count(bytes.size());
      out.put_bytes(bytes);
      return {};
    }
    case ExprKind::kU8Class: {
      const U8Set& set = e.as<Expr::U8Class>()->set;
      out.put_u128(set.lo);
      out.put_u128(set.hi);
      return {};
    }
    case ExprKind::kDfa:
      return write_lexer_dfa_wire(*e.as<Expr::Dfa>()->dfa, out);
    case ExprKind::kIntersect: {
      const auto* n = e.as<Expr::Intersect>();
      QUORVEL_TRY_VOID(write_expr(out, *n->expr, depth + 1, budget));
      return write_expr(out, *n->intersect, depth + 1, budget);
    }
    case ExprKind::kSeq:
    case ExprKind::kChoice: {
      const std::vector<Expr>& items = e.kind() == ExprKind::kSeq ? e.as<Expr::Seq>()->items
                                                                  : e.as<Expr::Choice>()->items;
      out.put_count(items.size());
      for (const Expr& item : items) QUORVEL_TRY_VOID(write_expr(out, item, depth + 1, budget));
      return {};
    }
    case ExprKind::kExclude: {
      const auto* n = e.as<Expr::Exclude>();
      QUORVEL_TRY_VOID(write_expr(out, *n->expr, depth + 1, budget));
      return write_expr(out, *n->exclude, depth + 1, budget);
    }
    case ExprKind::kRepeat: {
      const auto* n = e.as<Expr::Repeat>();
      QUORVEL_TRY_VOID(write_expr(out, *n->expr, depth + 1, budget));
      out.put_u64(n->min);
      out.put_u8(n->max ? 1 : 0);
      if (n->max) out.put_u64(*n->max);
      return {};
    }
    case ExprKind::kShared:
      return write_expr(out, *e.as<Expr::Shared>()->target, depth + 1, budget);
    case ExprKind::kEpsilon:
      return {};
  }
  base::fatal("Expr variant index out of range");
}

Result<Expr> read_expr(base::RecordReader& in, uint32_t depth, Budget& budget);

// One out-of-line reader per shape keeps each recursion level to two small
// frames (read_expr and one of these), which is what bounds the stack cost
// of kMaxExprRecordDepth.

[[gnu::noinline]] Result<Expr> read_leaf(base::RecordReader& in, ExprKind kind) {
  if (kind == ExprKind::kU8Seq) {
    const uint64_t count = QUORVEL_TRY(in.read_count());
    const std::span<const uint8_t> bytes = QUORVEL_TRY(in.take(count));
    return Expr::bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  if (kind == ExprKind::kU8Class) {
    U8Set set;
    set.lo = QUORVEL_TRY(in.read_u128());
    set.hi = QUORVEL_TRY(in.read_u128());
    return Expr::byte_class(set);
  }
  if (kind == ExprKind::kDfa) {
    LexerDfa dfa = QUORVEL_TRY(read_lexer_dfa_wire(in));
    // A Dfa node's language starts at state 0, so a state-less DFA is no
    // valid node; reject it here rather than trip Expr::dfa's check.
    if (dfa.num_states() == 0) return empty_dfa_error();
    return Expr::dfa(std::make_shared<const LexerDfa>(std::move(dfa)));
  }
  return Expr::epsilon();
}

[[gnu::noinline]] Result<Expr> read_pair(base::RecordReader& in, ExprKind kind, uint32_t depth,
                                         Budget& budget) {
  Expr a = QUORVEL_TRY(read_expr(in, depth + 1, budget));
  Expr b = QUORVEL_TRY(read_expr(in, depth + 1, budget));
  return kind == ExprKind::kIntersect ? Expr::intersect(std::move(a), std::move(b))
                                      : Expr::exclude(std::move(a), std::move(b));
}

[[gnu::noinline]] Result<Expr> read_list(base::RecordReader& in, ExprKind kind, uint32_t depth,
                                         Budget& budget) {
  const uint64_t count = QUORVEL_TRY(in.read_count());
  // Reserve no more than the encoding's bound ahead of the data: a corrupt
  // count then ends in the truncation error, not a huge block.
  std::vector<Expr> items;
  items.reserve(std::min<uint64_t>(count, base::kRecordReserveBytes / sizeof(Expr)));
  for (uint64_t i = 0; i < count; ++i) {
    items.push_back(QUORVEL_TRY(read_expr(in, depth + 1, budget)));
  }
  return kind == ExprKind::kSeq ? Expr::raw_seq(std::move(items))
                                : Expr::raw_choice(std::move(items));
}

[[gnu::noinline]] Result<Expr> read_repeat(base::RecordReader& in, uint32_t depth,
                                           Budget& budget) {
  Expr body = QUORVEL_TRY(read_expr(in, depth + 1, budget));
  const uint64_t min = QUORVEL_TRY(in.read_u64());
  std::optional<uint64_t> max;
  if (QUORVEL_TRY(in.read_option_tag())) max = QUORVEL_TRY(in.read_u64());
  return Expr::repeat(std::move(body), min, max);
}

[[gnu::noinline]] Result<Expr> read_shared(base::RecordReader& in, uint32_t depth,
                                           Budget& budget) {
  // Every occurrence becomes its own shared node.
  Expr target = QUORVEL_TRY(read_expr(in, depth + 1, budget));
  return Expr::share(std::move(target));
}

Result<Expr> read_expr(base::RecordReader& in, uint32_t depth, Budget& budget) {
  if (depth > kMaxExprRecordDepth) return depth_error();
  if (budget.nodes_left == 0) return budget_error();
  --budget.nodes_left;
  const uint32_t tag = QUORVEL_TRY(in.read_variant_index(kExprVariantCount));
  const auto kind = static_cast<ExprKind>(tag);
  switch (kind) {
    case ExprKind::kIntersect:
    case ExprKind::kExclude:
      return read_pair(in, kind, depth, budget);
    case ExprKind::kSeq:
    case ExprKind::kChoice:
      return read_list(in, kind, depth, budget);
    case ExprKind::kRepeat:
      return read_repeat(in, depth, budget);
    case ExprKind::kShared:
      return read_shared(in, depth, budget);
    default:
      return read_leaf(in, kind);
  }
}

}  // namespace

Result<void> write_record(base::RecordWriter& writer, const Expr& expr) {
  Budget budget;
  return write_expr(writer, expr, 0, budget);
}

Result<void> write_record(base::RecordSizer& sizer, const Expr& expr) {
  Budget budget;
  return write_expr(sizer, expr, 0, budget);
}

Result<Expr> read_record(base::RecordReader& reader, base::RecordTag<Expr>) {
  Budget budget;
  return read_expr(reader, 0, budget);
}

}  // namespace quorvel::lexer
