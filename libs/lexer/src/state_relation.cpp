#include "quorvel/lexer/state_relation.hpp"

namespace quorvel::lexer {

StateRelation StateRelation::dense(std::vector<base::BitSet> rows) {
  return StateRelation(Dense{std::move(rows)});
}

StateRelation StateRelation::sparse(std::vector<uint32_t> offsets, std::vector<uint16_t> targets,
                                    uint32_t state_count) {
  return StateRelation(Sparse{std::move(offsets), std::move(targets), state_count});
}

uint64_t StateRelation::state_count() const {
  if (const Dense* d = std::get_if<Dense>(&form_)) {
    return d->rows.empty() ? 0 : d->rows.front().len();
  }
  return std::get<Sparse>(form_).state_count;
}

std::optional<base::BitSet> StateRelation::row(uint64_t i) const {
  if (const Dense* d = std::get_if<Dense>(&form_)) {
    if (i >= d->rows.size()) return std::nullopt;
    return d->rows[i];
  }
  const Sparse& s = std::get<Sparse>(form_);
  if (i + 1 >= s.offsets.size()) return std::nullopt;
  const uint32_t start = s.offsets[i];
  const uint32_t end = s.offsets[i + 1];
  if (start > end || end > s.targets.size()) return std::nullopt;
  base::BitSet out(s.state_count);
  for (uint32_t k = start; k < end; ++k) {
    if (s.targets[k] < s.state_count) out.insert(s.targets[k]);
  }
  return out;
}

base::BitSet StateRelation::image(const base::BitSet& states) const {
  base::BitSet out(state_count());
  if (const Dense* d = std::get_if<Dense>(&form_)) {
    for (uint64_t m : states) {
      if (m >= d->rows.size()) break;
      out.union_with(d->rows[m]);
    }
    return out;
  }
  for (uint64_t m : states) {
    if (std::optional<base::BitSet> r = row(m)) out.union_with(*r);
  }
  return out;
}

}  // namespace quorvel::lexer
