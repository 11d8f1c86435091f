// RepeatCounterState: value semantics, hashing and the debug form.
#include <string>

#include "quorvel/lexer/dominance_state_map.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kInactive = RepeatCounterState::kInactive;

std::string join_list(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

}  // namespace

std::string live_counts_text(const RepeatCounterState& s) {
  std::string out = "[";
  bool first = true;
  for (uint32_t i = 0; i < s.counts.size(); ++i) {
    if (s.counts[i] == kInactive) continue;
    if (!first) out += ", ";
    first = false;
    out += "(" + std::to_string(i) + ", " + std::to_string(s.counts[i]) + ")";
  }
  return out + "]";
}

std::optional<uint32_t> RepeatCounterState::min_live_count() const {
  std::optional<uint32_t> m;
  for (uint32_t c : counts)
    if (c != kInactive && (!m || c < *m)) m = c;
  return m;
}

std::optional<uint32_t> RepeatCounterState::live_count_span() const {
  std::optional<uint32_t> lo, hi;
  for (uint32_t c : counts) {
    if (c == kInactive) continue;
    if (!lo || c < *lo) lo = c;
    if (!hi || c > *hi) hi = c;
  }
  if (!lo) return std::nullopt;
  return *hi - *lo;
}

std::string RepeatCounterState::debug_string() const {
  return "counts=" + live_counts_text(*this) + " suffix=" + join_list(suffix_states);
}

void fx_hash_append(base::FxHasher& h, const RepeatCounterState& s) {
  fx_hash_append(h, s.counts);
  fx_hash_append(h, s.suffix_states);
}

}  // namespace quorvel::lexer
