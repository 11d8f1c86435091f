// The saved form of a terminal expression in the compact record encoding:
// a u32 variant tag (the Expr tag order), then the variant's fields in order.
//
//   tag 0 U8Seq     u64 byte count, then the bytes
//   tag 1 U8Class   the U8Set record: lo then hi, 16 bytes little-endian each
//   tag 2 Dfa       the DFA as a DfaWire record
//   tag 3 Intersect expr, then intersect
//   tag 4/5 Seq/Choice  u64 element count, then the elements
//   tag 6 Exclude   expr, then exclude
//   tag 7 Repeat    expr, min (u64), max as option byte 0, or 1 then a u64
//   tag 8 Shared    the target, written in full at every occurrence
//   tag 9 Epsilon   nothing
//
//   std::vector<uint8_t> bytes = QUORVEL_TRY(base::encode_record(expr));
//   Expr back = QUORVEL_TRY(base::decode_record<Expr>(bytes));
//
// Sharing is not kept: every Shared occurrence is written out in full and
// read back into a fresh shared node. Because a tree that shares one target
// many times can expand exponentially on the wire, writing (and reading)
// stops with a Serialization error past kMaxExprRecordNodes nodes; and since
// the codec recurses per level, both stop past kMaxExprRecordDepth levels,
// so hostile bytes cannot exhaust the stack. Both limits sit far above what
// a pattern of the regex dialect (at most 1,000 nested groups) produces.
//
// A Dfa node is written with the lexer DFA wire codec (lexer_dfa_wire.hpp)
// and read back, validated, into a fresh shared DFA; a DFA without states
// is no valid node and reads as a Serialization error.
#pragma once

#include <cstdint>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// Deepest nesting written or read. Each level costs about half a KiB of
// stack (about 2 MiB at the limit); the dialect's deepest output, 1,000
// nested groups, is about 3,000 levels.
inline constexpr uint32_t kMaxExprRecordDepth = 4096;

// Most nodes written or read for one expression, Shared targets counted at
// every occurrence: 2^24 nodes is at least 64 MiB of saved bytes.
inline constexpr uint64_t kMaxExprRecordNodes = uint64_t{1} << 24;

constexpr uint32_t record_variant_count(base::RecordTag<Expr>) { return kExprVariantCount; }

base::Result<void> write_record(base::RecordWriter& writer, const Expr& expr);
base::Result<void> write_record(base::RecordSizer& sizer, const Expr& expr);

// Errors (all kind Serialization): the encoding's truncation text; "invalid
// value: integer `N`, expected variant index 0 <= i < 10" for a tag of 10 or
// more; "tag for enum is not valid, found N" for a Repeat max option byte
// other than 0 or 1; the depth and node-budget texts described above; the
// DFA wire reader's texts; "Expr record holds a DFA without states".
base::Result<Expr> read_record(base::RecordReader& reader, base::RecordTag<Expr>);

}  // namespace quorvel::lexer
