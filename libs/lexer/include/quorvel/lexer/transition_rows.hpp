// Transition rows: the shapes in which the lexer holds the outgoing moves of
// one state, and the pure conversions between them.
//
//   byte row    (byte u8, target u32) pairs sorted by byte, at most one per
//               byte: exactly LexerDfaState::transitions.
//   class row   (class id u8, target u32) pairs over some byte classes, at
//               most one per class; every byte of a class leads to the same
//               target.
//   dense row   one u32 target per column (a class id or a byte value);
//               kNoState marks a column without a move.
//   byte_to_class   one class id per byte value (256 entries).
//   class_members   entry c lists the bytes of class c.
//   state map   old state id -> new state id (kNoState: dropped / unmapped).
//
// Determinization, minimization and the product builders work over class
// ids and come back to bytes at the end; tokenizers keep big components as
// class rows. Every conversion here reads its inputs (or consumes the ones
// taken by value), keeps no state and returns fresh lists in input order.
// Rows are independent: the list forms that run on the work-stealing pool
// (compress_byte_rows, expand_class_rows_to_bytes with kParallel,
// compress_component_rows*) give exactly the serial result.
//
//   std::vector<ClassRow> rows = compress_byte_rows(byte_rows, p.byte_to_class,
//                                                   p.num_classes());
//   std::vector<ByteRow> back = expand_class_rows(std::move(rows), p.class_members);
//
// Broken preconditions (an index past its table) are data the lexer built
// itself, so they are fatal errors (base::fatal), never returned errors.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// "No state": a missing move in a dense row, an unmapped state map entry.
inline constexpr uint32_t kNoState = std::numeric_limits<uint32_t>::max();

// One entry of a class row. Same layout idea as LexerTransition.
struct ClassTransition {
  uint8_t class_id = 0;
  uint32_t target = 0;

  friend bool operator==(const ClassTransition&, const ClassTransition&) = default;
};

using ByteRow = std::vector<LexerTransition>;
using ClassRow = std::vector<ClassTransition>;
using DenseRow = std::vector<uint32_t>;
using ClassMembers = std::vector<std::vector<uint8_t>>;

// Where a list conversion runs. Both give identical output.
enum class RowsExecution : uint8_t { kSerial, kParallel };

// ---- Class rows -> byte rows ---------------------------------------------
//
// A class row expands to one (b, target) pair per member byte b of each of
// its classes, sorted by byte. The members differ only in when they go
// through a 256-entry table instead of pushing and sorting; the output is
// the same either way because a class row never lists a class twice and
// classes share no bytes.

// Product rule: through the table when the row's classes hold more than 95
// bytes in all (long rows are never sorted). Used by the product builders
// and the adaptive product. A class id at or past class_members is fatal.
ByteRow expand_class_row(std::span<const ClassTransition> row,
                         std::span<const std::vector<uint8_t>> class_members);

// Repeat rule: always push and sort (insertion sort up to 20 pairs).
ByteRow expand_class_row_sparse(std::span<const ClassTransition> row,
                                std::span<const std::vector<uint8_t>> class_members);

// List forms of the two rules; the rows are consumed (released one by one).
std::vector<ByteRow> expand_class_rows(std::vector<ClassRow> rows,
                                       std::span<const std::vector<uint8_t>> class_members);
std::vector<ByteRow> expand_class_rows_sparse(
    std::vector<ClassRow> rows, std::span<const std::vector<uint8_t>> class_members);

// The product rule over every product state, serially or on the pool as the
// product builder chooses.
std::vector<ByteRow> expand_class_rows_to_bytes(std::vector<ClassRow> rows,
                                                std::span<const std::vector<uint8_t>> class_members,
                                                RowsExecution execution);

// ---- Byte rows -> class rows ---------------------------------------------

// The first byte of each class in the row decides the class target (later
// bytes of the same class are not compared); entries come out in class
// order. A byte past byte_to_class or a class count above 256 is fatal, and
// so is a class id at or past class_count.
ClassRow compress_byte_row(std::span<const LexerTransition> row,
                           std::span<const uint8_t> byte_to_class, uint32_t class_count);

// compress_byte_row of every row, rows split over the work-stealing pool.
std::vector<ClassRow> compress_byte_rows(std::span<const ByteRow> rows,
                                         std::span<const uint8_t> byte_to_class,
                                         uint32_t class_count);

// ---- Dense rows ------------------------------------------------------------

// The (column, target) pairs of columns first .. end-1 of a 256-entry table
// whose value is not kNoState, in column order. REQUIRES first <= end <= 256.
ClassRow dense_row_entries(std::span<const uint32_t, 256> table, uint32_t first, uint32_t end);

// One dense row of `width` columns per sparse row (a later pair for the same
// column wins). A column at or past width is fatal. Consumes the rows.
std::vector<DenseRow> densify_rows(std::vector<ClassRow> rows, uint32_t width);

// ---- Byte classes ------------------------------------------------------------

// For each list in order: byte_to_class[b] = low 8 bits of `counter` for each
// member b, then counter + 1 (an empty class still uses an id). Returns the
// lists shrunk to their exact length. Callers pass a zero-filled table and
// a counter of 0.
ClassMembers number_byte_classes(ClassMembers byte_lists,
                                 std::span<uint8_t, 256> byte_to_class, uint32_t& counter);

// ---- State maps ------------------------------------------------------------

// The row with every target replaced by state_map[target]; bytes and order
// unchanged. A target past the map is fatal.
ByteRow translate_row_targets(std::span<const LexerTransition> row,
                              std::span<const uint32_t> state_map);

// In place: x -> state_map[x]; kNoState stays. Another id past the map is
// fatal.
void translate_state_ids(std::span<uint32_t> ids, std::span<const uint32_t> state_map);

// In place, for ids counted from 1 with 0 for none: x -> map[x - 1]; 0 stays.
// x - 1 past the map is fatal.
void translate_one_based_ids(std::span<uint32_t> ids, std::span<const uint32_t> map);

// map[x] for every x, in order. An id past the map is fatal.
std::vector<uint32_t> map_state_ids(std::span<const uint32_t> ids,
                                    std::span<const uint32_t> state_map);
// As map_state_ids; kNoState maps to kNoState without a lookup.
std::vector<uint32_t> map_state_ids_keep_none(std::span<const uint32_t> ids,
                                              std::span<const uint32_t> state_map);
// map[x] for every x whose image is not kNoState, in order.
std::vector<uint32_t> map_state_ids_drop_none(std::span<const uint32_t> ids,
                                              std::span<const uint32_t> state_map);

// Interning map from a state list (by contents: FxHash of the length and the
// entries) to its id. Lookup only; nothing iterates it into an output.
using StateListIdMap = base::FxHashMap<std::vector<uint32_t>, uint32_t>;

// One id per list: the map's value, or kNoState when absent.
std::vector<uint32_t> state_list_ids(std::span<const std::vector<uint32_t>> lists,
                                     const StateListIdMap& ids);

// ---- CSR class rows ----------------------------------------------------------
//
// Class rows of consecutive states held as three lists: row offsets (one
// more than states), class ids and targets; state i's row is entries
// offsets[i] .. offsets[i+1]-1.
struct CsrClassRows {
  std::span<const uint32_t> offsets;
  std::span<const uint8_t> class_ids;
  std::span<const uint32_t> targets;
};

// One state's byte row. Through the table when the row's classes hold at
// least `threshold` bytes (scratch: one u32 per class, caller-owned, reset
// here); else push and sort. Fatal: offsets out of order or past the entry
// lists, a class id past class_members or scratch, a byte_to_class entry past
// scratch.
ByteRow expand_csr_class_row(const CsrClassRows& rows, uint32_t state,
                             std::span<const std::vector<uint8_t>> class_members,
                             std::span<const uint8_t> byte_to_class,
                             std::vector<uint32_t>& scratch, uint64_t threshold);

// expand_csr_class_row for states first .. end-1 in order, one scratch table.
std::vector<ByteRow> expand_csr_class_rows(const CsrClassRows& rows, uint32_t first, uint32_t end,
                                           std::span<const std::vector<uint8_t>> class_members,
                                           std::span<const uint8_t> byte_to_class,
                                           std::vector<uint32_t>& scratch, uint64_t threshold);

// Per-state parallel form: same result, one scratch table per worker.
std::vector<ByteRow> expand_csr_class_rows_parallel(
    const CsrClassRows& rows, uint32_t first, uint32_t end,
    std::span<const std::vector<uint8_t>> class_members, std::span<const uint8_t> byte_to_class,
    uint32_t class_count, uint64_t threshold);

// ---- Whole component DFAs ------------------------------------------------------

// Per component, per state: for each class c in order, (c, target of the
// first member byte of c) when the state's row has that byte. A class
// without members is fatal.
std::vector<std::vector<ClassRow>> class_rows_by_first_member(
    std::span<const LexerDfa* const> components,
    std::span<const std::vector<uint8_t>> class_members, uint32_t class_count);

// Per component, compress_byte_rows of its states' rows; the class count is
// the largest byte_to_class entry + 1 (0 for an empty table).
std::vector<std::vector<ClassRow>> compress_component_rows(
    std::span<const LexerDfa* const> components, std::span<const uint8_t> byte_to_class);
// As compress_component_rows, each component's rows then densified to width.
std::vector<std::vector<DenseRow>> compress_component_rows_dense(
    std::span<const LexerDfa* const> components, std::span<const uint8_t> byte_to_class,
    uint32_t width);

}  // namespace quorvel::lexer
