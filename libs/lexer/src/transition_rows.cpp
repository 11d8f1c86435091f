// Transition row conversions. Every row is handled on its own; the list
// forms only add the loop (serial or over the pool, writing slot i for row
// i, so both give the same list).
#include "quorvel/lexer/transition_rows.hpp"

#include <algorithm>
#include <string>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "quorvel/base/fatal_error.hpp"
#include "parallel_internal.hpp"
#include "small_sort_internal.hpp"

namespace quorvel::lexer {
namespace {

// Rows expanding to more bytes than this go through a 256-entry table.
constexpr uint64_t kProductDenseAbove = 95;
// Below this many rows a pool split costs more than the rows.
constexpr size_t kParallelMinRows = 512;

// The pool only pays off from kParallelMinRows rows on.
template <typename Body>
void for_each_row(size_t n, bool parallel, const Body& body) {
  for_each_index(n, parallel && n >= kParallelMinRows, body);
}

void sort_by_byte(ByteRow& row) {
  sort_small(row,
             [](const LexerTransition& a, const LexerTransition& b) { return a.byte < b.byte; });
}

const std::vector<uint8_t>& class_at(std::span<const std::vector<uint8_t>> class_members,
                                     uint32_t class_id) {
  if (class_id >= class_members.size()) base::fatal("class id out of range of the class members");
  return class_members[class_id];
}

uint64_t expanded_size(std::span<const ClassTransition> row,
                       std::span<const std::vector<uint8_t>> class_members) {
  uint64_t total = 0;
  for (const ClassTransition& e : row) total += class_at(class_members, e.class_id).size();
  return total;
}

ByteRow push_and_sort(std::span<const ClassTransition> row,
                      std::span<const std::vector<uint8_t>> class_members, uint64_t total) {
  ByteRow out;
  out.reserve(total);
  for (const ClassTransition& e : row) {
    for (uint8_t b : class_members[e.class_id]) out.push_back({b, e.target});
  }
  sort_by_byte(out);
  return out;
}

ByteRow table_entries_as_bytes(const std::array<uint32_t, 256>& table) {
  ByteRow out;
  for (uint32_t b = 0; b < 256; ++b) {
    if (table[b] != kNoState) out.push_back({static_cast<uint8_t>(b), table[b]});
  }
  return out;
}

uint32_t map_one(std::span<const uint32_t> map, uint32_t x) {
  if (x >= map.size()) base::fatal("state id out of range of the state map");
  return map[x];
}

}  // namespace

// ---- Class rows -> byte rows -------------------------------------------------

ByteRow expand_class_row(std::span<const ClassTransition> row,
                         std::span<const std::vector<uint8_t>> class_members) {
  const uint64_t total = expanded_size(row, class_members);
  if (total <= kProductDenseAbove) return push_and_sort(row, class_members, total);
  std::array<uint32_t, 256> table;
  table.fill(kNoState);
  for (const ClassTransition& e : row) {
    for (uint8_t b : class_members[e.class_id]) table[b] = e.target;
  }
  return table_entries_as_bytes(table);
}

ByteRow expand_class_row_sparse(std::span<const ClassTransition> row,
                                std::span<const std::vector<uint8_t>> class_members) {
  return push_and_sort(row, class_members, expanded_size(row, class_members));
}

std::vector<ByteRow> expand_class_rows(std::vector<ClassRow> rows,
                                       std::span<const std::vector<uint8_t>> class_members) {
  return expand_class_rows_to_bytes(std::move(rows), class_members, RowsExecution::kSerial);
}

std::vector<ByteRow> expand_class_rows_sparse(
    std::vector<ClassRow> rows, std::span<const std::vector<uint8_t>> class_members) {
  std::vector<ByteRow> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out[i] = expand_class_row_sparse(rows[i], class_members);
    ClassRow().swap(rows[i]);
  }
  return out;
}

std::vector<ByteRow> expand_class_rows_to_bytes(std::vector<ClassRow> rows,
                                                std::span<const std::vector<uint8_t>> class_members,
                                                RowsExecution execution) {
  std::vector<ByteRow> out(rows.size());
  for_each_row(rows.size(), execution == RowsExecution::kParallel, [&](size_t i) {
    out[i] = expand_class_row(rows[i], class_members);
    ClassRow().swap(rows[i]);
  });
  return out;
}

// ---- Byte rows -> class rows -------------------------------------------------

ClassRow compress_byte_row(std::span<const LexerTransition> row,
                           std::span<const uint8_t> byte_to_class, uint32_t class_count) {
  if (class_count > 256) base::fatal("class count above 256");
  std::array<uint32_t, 256> table;
  table.fill(kNoState);
  for (const LexerTransition& t : row) {
    if (t.byte >= byte_to_class.size()) base::fatal("byte out of range of the byte-to-class table");
    const uint8_t c = byte_to_class[t.byte];
    if (c >= class_count) base::fatal("class id out of range of the class count");
    if (table[c] == kNoState) table[c] = t.target;
  }
  return dense_row_entries(table, 0, class_count);
}

std::vector<ClassRow> compress_byte_rows(std::span<const ByteRow> rows,
                                         std::span<const uint8_t> byte_to_class,
                                         uint32_t class_count) {
  if (class_count > 256) base::fatal("class count above 256");
  std::vector<ClassRow> out(rows.size());
  for_each_row(rows.size(), true, [&](size_t i) {
    out[i] = compress_byte_row(rows[i], byte_to_class, class_count);
  });
  return out;
}

// ---- Dense rows ----------------------------------------------------------------

ClassRow dense_row_entries(std::span<const uint32_t, 256> table, uint32_t first, uint32_t end) {
  if (first > end || end > 256) base::fatal("dense row column range out of bounds");
  ClassRow out;
  for (uint32_t c = first; c < end; ++c) {
    if (table[c] != kNoState) out.push_back({static_cast<uint8_t>(c), table[c]});
  }
  return out;
}

std::vector<DenseRow> densify_rows(std::vector<ClassRow> rows, uint32_t width) {
  std::vector<DenseRow> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    DenseRow dense(width, kNoState);
    for (const ClassTransition& e : rows[i]) {
      if (e.class_id >= width) base::fatal("dense row column out of range of the width");
      dense[e.class_id] = e.target;
    }
    out[i] = std::move(dense);
    ClassRow().swap(rows[i]);
  }
  return out;
}

// ---- Byte classes ------------------------------------------------------------------

ClassMembers number_byte_classes(ClassMembers byte_lists,
                                 std::span<uint8_t, 256> byte_to_class, uint32_t& counter) {
  for (std::vector<uint8_t>& list : byte_lists) {
    for (uint8_t b : list) byte_to_class[b] = static_cast<uint8_t>(counter);
    list.shrink_to_fit();
    ++counter;
  }
  return byte_lists;
}

// ---- State maps ------------------------------------------------------------------

ByteRow translate_row_targets(std::span<const LexerTransition> row,
                              std::span<const uint32_t> state_map) {
  ByteRow out;
  out.reserve(row.size());
  for (const LexerTransition& t : row) out.push_back({t.byte, map_one(state_map, t.target)});
  return out;
}

void translate_state_ids(std::span<uint32_t> ids, std::span<const uint32_t> state_map) {
  for (uint32_t& x : ids) {
    if (x != kNoState) x = map_one(state_map, x);
  }
}

void translate_one_based_ids(std::span<uint32_t> ids, std::span<const uint32_t> map) {
  for (uint32_t& x : ids) {
    if (x != 0) x = map_one(map, x - 1);
  }
}

std::vector<uint32_t> map_state_ids(std::span<const uint32_t> ids,
                                    std::span<const uint32_t> state_map) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint32_t x : ids) out.push_back(map_one(state_map, x));
  return out;
}

std::vector<uint32_t> map_state_ids_keep_none(std::span<const uint32_t> ids,
                                              std::span<const uint32_t> state_map) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint32_t x : ids) out.push_back(x == kNoState ? kNoState : map_one(state_map, x));
  return out;
}

std::vector<uint32_t> map_state_ids_drop_none(std::span<const uint32_t> ids,
                                              std::span<const uint32_t> state_map) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint32_t x : ids) {
    const uint32_t y = map_one(state_map, x);
    if (y != kNoState) out.push_back(y);
  }
  return out;
}

std::vector<uint32_t> state_list_ids(std::span<const std::vector<uint32_t>> lists,
                                     const StateListIdMap& ids) {
  std::vector<uint32_t> out;
  out.reserve(lists.size());
  for (const std::vector<uint32_t>& list : lists) {
    if (ids.empty()) {
      out.push_back(kNoState);
      continue;
    }
    auto it = ids.find(list);
    out.push_back(it == ids.end() ? kNoState : it->second);
  }
  return out;
}

// ---- CSR class rows ----------------------------------------------------------------

ByteRow expand_csr_class_row(const CsrClassRows& rows, uint32_t state,
                             std::span<const std::vector<uint8_t>> class_members,
                             std::span<const uint8_t> byte_to_class,
                             std::vector<uint32_t>& scratch, uint64_t threshold) {
  if (static_cast<size_t>(state) + 1 >= rows.offsets.size()) {
    base::fatal("class row offset index out of range");
  }
  const uint32_t start = rows.offsets[state];
  const uint32_t stop = rows.offsets[state + 1];
  if (start > stop || stop > rows.class_ids.size() || stop > rows.targets.size()) {
    base::fatal("class row offsets out of order or past the entries");
  }
  uint64_t total = 0;
  for (uint32_t k = start; k < stop; ++k) total += class_at(class_members, rows.class_ids[k]).size();
  if (total < threshold) {
    ByteRow out;
    out.reserve(total);
    for (uint32_t k = start; k < stop; ++k) {
      for (uint8_t b : class_members[rows.class_ids[k]]) out.push_back({b, rows.targets[k]});
    }
    sort_by_byte(out);
    return out;
  }
  std::fill(scratch.begin(), scratch.end(), kNoState);
  for (uint32_t k = start; k < stop; ++k) {
    if (rows.class_ids[k] >= scratch.size()) base::fatal("class id out of range of the scratch table");
    scratch[rows.class_ids[k]] = rows.targets[k];
  }
  ByteRow out;
  if (start == stop) return out;
  if (byte_to_class.size() < 256) base::fatal("byte-to-class table shorter than 256 entries");
  out.reserve(total);
  for (uint32_t b = 0; b < 256; ++b) {
    const uint8_t c = byte_to_class[b];
    if (c >= scratch.size()) base::fatal("byte-to-class entry out of range of the scratch table");
    if (scratch[c] != kNoState) out.push_back({static_cast<uint8_t>(b), scratch[c]});
  }
  return out;
}

std::vector<ByteRow> expand_csr_class_rows(const CsrClassRows& rows, uint32_t first, uint32_t end,
                                           std::span<const std::vector<uint8_t>> class_members,
                                           std::span<const uint8_t> byte_to_class,
                                           std::vector<uint32_t>& scratch, uint64_t threshold) {
  std::vector<ByteRow> out;
  if (first > end) base::fatal("class row state range out of order");
  out.reserve(end - first);
  for (uint32_t i = first; i < end; ++i) {
    out.push_back(expand_csr_class_row(rows, i, class_members, byte_to_class, scratch, threshold));
  }
  return out;
}

std::vector<ByteRow> expand_csr_class_rows_parallel(
    const CsrClassRows& rows, uint32_t first, uint32_t end,
    std::span<const std::vector<uint8_t>> class_members, std::span<const uint8_t> byte_to_class,
    uint32_t class_count, uint64_t threshold) {
  if (first > end) base::fatal("class row state range out of order");
  std::vector<ByteRow> out(end - first);
  tbb::parallel_for(tbb::blocked_range<size_t>(first, end),
                    [&](const tbb::blocked_range<size_t>& r) {
                      std::vector<uint32_t> scratch(class_count, kNoState);
                      for (size_t i = r.begin(); i < r.end(); ++i) {
                        out[i - first] = expand_csr_class_row(rows, static_cast<uint32_t>(i),
                                                              class_members, byte_to_class,
                                                              scratch, threshold);
                      }
                    });
  return out;
}

// ---- Whole component DFAs ------------------------------------------------------------

std::vector<std::vector<ClassRow>> class_rows_by_first_member(
    std::span<const LexerDfa* const> components,
    std::span<const std::vector<uint8_t>> class_members, uint32_t class_count) {
  if (class_count > 256) base::fatal("class count above 256");
  std::vector<std::vector<ClassRow>> out;
  out.reserve(components.size());
  for (const LexerDfa* dfa : components) {
    std::vector<ClassRow> rows;
    rows.reserve(dfa->num_states());
    for (const LexerDfaState& state : dfa->states()) {
      ClassRow row;
      for (uint32_t c = 0; c < class_count; ++c) {
        const std::vector<uint8_t>& members = class_at(class_members, c);
        if (members.empty()) base::fatal("byte class without member bytes");
        if (auto t = state.transition(members.front())) {
          row.push_back({static_cast<uint8_t>(c), *t});
        }
      }
      row.shrink_to_fit();
      rows.push_back(std::move(row));
    }
    out.push_back(std::move(rows));
  }
  return out;
}

std::vector<std::vector<ClassRow>> compress_component_rows(
    std::span<const LexerDfa* const> components, std::span<const uint8_t> byte_to_class) {
  uint32_t class_count = 0;
  for (uint8_t c : byte_to_class) class_count = std::max<uint32_t>(class_count, uint32_t{c} + 1);
  std::vector<std::vector<ClassRow>> out;
  out.reserve(components.size());
  for (const LexerDfa* dfa : components) {
    const std::span<const LexerDfaState> states = dfa->states();
    std::vector<ClassRow> rows(states.size());
    for_each_row(states.size(), true, [&](size_t i) {
      rows[i] = compress_byte_row(states[i].transitions, byte_to_class, class_count);
    });
    out.push_back(std::move(rows));
  }
  return out;
}

std::vector<std::vector<DenseRow>> compress_component_rows_dense(
    std::span<const LexerDfa* const> components, std::span<const uint8_t> byte_to_class,
    uint32_t width) {
  std::vector<std::vector<ClassRow>> rows = compress_component_rows(components, byte_to_class);
  std::vector<std::vector<DenseRow>> out;
  out.reserve(rows.size());
  for (std::vector<ClassRow>& component : rows) out.push_back(densify_rows(std::move(component), width));
  return out;
}

}  // namespace quorvel::lexer
