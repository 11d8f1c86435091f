// The zero-min unit-repeat runtime: one large bounded repetition of a single
// byte class, recognised by a counter instead of one physical tokenizer state
// per repetition.
//
// A terminal `[class]{min,max}` with max in the thousands or more would cost
// max physical states. Instead a tokenizer holds at most one
// VirtualZeroMinUnitRepeatRuntime (Tokenizer::virtual_unit_repeat): a pure
// counter automaton whose states are the fixed block of ids
//
//   counter k = physical_state_count + k,   k = 0 .. max - 1,
//
// where counter k means "k + 1 body bytes read since the root". The root is a
// physical state below the block; its finalizers come from the tokenizer's
// tables, its future groups from this runtime. Stepping (applied by
// Tokenizer::next_state):
//
//   root      --b in body-->  counter 0
//   counter k --b in body-->  counter k + 1     (k + 1 < max)
//   counter max - 1: no move
//
// A counter is accepting when k + 1 >= min. The block costs no memory; every
// query is a few comparisons returning a view of a stored set or list.
//
//   auto rt = VirtualZeroMinUnitRepeatRuntime::create(U8Set::from_range('0', '9'),
//                                                    3, 5, /*terminal=*/1, /*terminals=*/2,
//                                                    /*physical=*/10, /*root=*/4);
//   rt->step(4, '7');          // 10 (counter 0)
//   rt->finalizers(12)->contains(1);  // true: 3 bytes read
//
// Immutable after construction and shared by reference count; safe from any
// number of threads without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/base/bit_set.hpp"
#include "quorvel/base/u8_set.hpp"
#include "quorvel/lexer/virtual_state_ownership.hpp"

namespace quorvel::lexer {

using base::BitSet;
using base::U8Set;

class VirtualZeroMinUnitRepeatRuntime {
 public:
  // The runtime, or none when: `body` is empty; max is 0 or does not fit
  // u32; min > max; root_state >= physical_state_count; physical_state_count
  // is 0 or has bit 31 set; physical_state_count + max overflows u32 or
  // exceeds 2^31; terminal >= terminal_count. The three sets span
  // terminal_count bits.
  static std::optional<VirtualZeroMinUnitRepeatRuntime> create(U8Set body, uint64_t min,
                                                               uint64_t max, uint32_t terminal,
                                                               uint32_t terminal_count,
                                                               uint32_t physical_state_count,
                                                               uint32_t root_state);

  // ---- The record --------------------------------------------------------
  U8Set body;                     // the repeated class; never empty
  uint64_t min = 0;               // least accepted repetition count
  uint64_t max = 0;               // greatest; 1 <= max < 2^32, min <= max
  uint32_t physical_state_count = 0;  // first id of the counter block
  uint32_t root_state = 0;        // physical state the repetition starts from
  uint32_t terminal = 0;          // the terminal accepted
  BitSet accepting;               // {terminal}
  BitSet live;                    // {terminal} (a separate copy)
  BitSet dead;                    // empty
  std::shared_ptr<const std::vector<uint32_t>> accepting_list;  // [terminal]

  // ---- Queries -------------------------------------------------------------

  // True exactly for the counter block physical_state_count .. +max-1.
  bool owns(uint32_t state) const {
    return state >= physical_state_count &&
           static_cast<uint64_t>(state - physical_state_count) < max;
  }
  // The unit-repeat index of a state: 0 for the root, k + 1 for counter k
  // (any id at or above physical_state_count, also past the block); none
  // for other physical states.
  std::optional<uint64_t> index_of(uint32_t state) const {
    if (state >= physical_state_count) {
      return static_cast<uint64_t>(state - physical_state_count) + 1;
    }
    if (state == root_state) return 0;
    return std::nullopt;
  }
  // The target of `byte` from the root or a counter; none when there is no
  // move or the state is neither.
  std::optional<uint32_t> step(uint32_t state, uint8_t byte) const {
    const std::optional<uint64_t> i = index_of(state);
    if (!i || *i >= max || !body.contains(byte)) return std::nullopt;
    return physical_state_count + static_cast<uint32_t>(*i);
  }
  // None below the block; `dead` for k >= max or k + 1 < min; else
  // `accepting` (k = state - physical_state_count).
  const BitSet* finalizers(uint32_t state) const;
  // None below the block; `accepting_list` when min <= k + 1 and k < max;
  // an empty list otherwise.
  std::optional<std::span<const uint32_t>> accepted_terminals(uint32_t state) const;
  // `live` for the root; none for other physical states; for k < max `live`
  // when k + 1 < max and `dead` when k + 1 == max; `dead` for k >= max.
  const BitSet* future_groups(uint32_t state) const;
};

// Whether a unit-repeat block of `max` counters fits after `physical_state_count`
// states: at least one physical state, below the virtual id limit, max within
// u32, and the block ending at or below the limit.
inline bool unit_repeat_block_fits(uint64_t physical_state_count, uint64_t max) {
  return physical_state_count >= 1 && physical_state_count < kVirtualStateIdLimit &&
         max <= UINT32_MAX && physical_state_count + max <= kVirtualStateIdLimit;
}

}  // namespace quorvel::lexer
