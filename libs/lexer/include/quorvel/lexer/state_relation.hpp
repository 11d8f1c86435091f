// StateRelation: a boolean relation over the n states of a residual
// automaton, held dense (one BitSet row per state) or sparse (row offsets,
// u16 targets and n: the saved form, cheap for thin relations).
//
// Reads are total: a row that does not exist is reported as none, never
// read past its table, because sparse relations come from saved bytes.
//
//   StateRelation r = StateRelation::dense({row0, row1});
//   std::optional<BitSet> row = r.row(1);
//   BitSet img = r.image(BitSet::from_indices(2, {0, 1}));
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "quorvel/base/bit_set.hpp"

namespace quorvel::lexer {

class StateRelation {
 public:
  struct Dense {
    std::vector<base::BitSet> rows;  // row i: the states related to i
  };
  struct Sparse {
    std::vector<uint32_t> offsets;  // row i: targets[offsets[i] .. offsets[i+1]]
    std::vector<uint16_t> targets;
    uint32_t state_count = 0;       // n: the domain of every row
  };

  static StateRelation dense(std::vector<base::BitSet> rows);
  static StateRelation sparse(std::vector<uint32_t> offsets, std::vector<uint16_t> targets,
                              uint32_t state_count);

  // The domain n: the sparse state count, or the first dense row's length
  // (0 without rows).
  uint64_t state_count() const;

  // Row i over n. Dense: a copy of row i, none when i is past the rows.
  // Sparse: the targets below n of offsets[i] .. offsets[i+1]-1; none when
  // i + 1 is past the offsets or the two offsets are out of order or past
  // the targets.
  std::optional<base::BitSet> row(uint64_t i) const;

  // Union of the rows of the members of `states`, over n. Dense: a member at
  // or past the row count ends the walk. Sparse: members without a row are
  // skipped.
  base::BitSet image(const base::BitSet& states) const;

  const std::variant<Dense, Sparse>& form() const { return form_; }

 private:
  explicit StateRelation(std::variant<Dense, Sparse> form) : form_(std::move(form)) {}
  std::variant<Dense, Sparse> form_;
};

}  // namespace quorvel::lexer
