// Dominance map between a full and a synthesized zero-minimum repeat.
//
// Both automata are products whose states are repeat counter states. A
// full state whose least counter leaves more iterations than an input of
// `horizon` bytes can complete (crossed_boundaries) behaves, within the
// horizon, exactly like any state with the same counter differences that
// is equally far from its bound; such states are all mapped with their
// least counter moved to far_minimum, which leaves the synthesized
// automaton at least crossed_boundaries + (largest counter spread)
// iterations of room. States near the full bound keep their exact
// remaining count. Each candidate image is then checked for equal group
// sets; a single mismatch rejects the whole map.
#include "quorvel/lexer/dominance_state_map.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/dfa_homomorphism_map.hpp"
#include "quorvel/lexer/lazy_repeat_product.hpp"

namespace quorvel::lexer {

namespace {

constexpr uint32_t kInactive = RepeatCounterState::kInactive;

std::string join_list(std::span<const uint32_t> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(v[i]);
  }
  return out + "]";
}

std::string pair_text(uint64_t a, uint64_t b) { return std::to_string(a) + "/" + std::to_string(b); }

// "[quorvel/profile][tokenizer] dominance_state_map_rejected stage=<stage>".
base::DiagLine rejected_line(std::string_view stage) {
  base::DiagLine line(base::DiagTag::kProfile, "tokenizer");
  line.word("dominance_state_map_rejected").kv("stage", stage);
  return line;
}

}  // namespace

uint64_t dominance_crossed_boundaries(uint64_t horizon, uint64_t body_width) {
  const uint64_t w = body_width == 0 ? 1 : body_width;
  const uint64_t q = horizon / w;
  // ceil(horizon / w) + 1 = q + 2, minus 1 when the division is exact.
  uint64_t r = q + 2;
  if (r < q) return UINT64_MAX;  // wrapped
  if (horizon % w == 0) r -= 1;
  return r == 0 ? UINT64_MAX : r;
}

std::optional<uint32_t> translate_repeat_counter_state(
    const RepeatCounterState& s, std::optional<uint32_t> min,
    std::optional<uint32_t> mapped_minimum, std::span<const uint32_t> body_map,
    std::span<const uint32_t> suffix_map, const ZeroMinRepeatTrace& synthesized_trace,
    uint32_t synthesized_max) {
  const LexerDfa& body = *synthesized_trace.body_dfa;
  const LexerDfa& suffix = *synthesized_trace.suffix_dfa;
  RepeatCounterState key;
  key.counts.assign(body.num_states(), kInactive);
  if (min.has_value() && mapped_minimum.has_value()) {
    for (uint32_t i = 0; i < s.counts.size(); ++i) {
      const uint32_t c = s.counts[i];
      if (c == kInactive) continue;
      // c' = c - min + mapped_minimum in u32; both steps checked.
      if (c < *min) return std::nullopt;
      const uint64_t moved = uint64_t{c} - *min + *mapped_minimum;
      if (moved > UINT32_MAX || moved > synthesized_max) return std::nullopt;
      if (i >= body_map.size()) base::fatal("full body state beyond the body map");
      const uint32_t to = body_map[i];
      if (to >= key.counts.size()) base::fatal("mapped body state beyond the synthesized body");
      key.counts[to] = std::min(key.counts[to], static_cast<uint32_t>(moved));
    }
  } else {
    for (uint32_t c : s.counts)
      if (c != kInactive) return std::nullopt;
  }
  key.suffix_states.reserve(s.suffix_states.size());
  for (uint32_t t : s.suffix_states) {
    if (t >= suffix_map.size()) base::fatal("full suffix state beyond the suffix map");
    key.suffix_states.push_back(suffix_map[t]);
  }
  close_zero_min_repeat_coordinate(key.counts, key.suffix_states, body, suffix,
                                   synthesized_trace.repeat_max);
  auto it = synthesized_trace.state_index.find(key);
  if (it == synthesized_trace.state_index.end()) return std::nullopt;
  const uint64_t id = uint64_t{it->second} + synthesized_trace.prefix_len;
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(id);
}

base::Result<std::optional<DominanceStateMap>> build_dominance_state_map(
    const Expr& full, const Expr& synthesized, const LexerDfa& full_dfa,
    const LexerDfa& synthesized_dfa, std::shared_ptr<const ZeroMinRepeatTrace> full_trace,
    std::shared_ptr<const ZeroMinRepeatTrace> synthesized_trace, uint64_t horizon,
    std::optional<uint64_t> crossed_boundaries_override) {
  const bool profile = base::switches::read_now::profile_tokenizer_timing();
  if (!full_trace) {
    full_trace = QUORVEL_TRY(trace_zero_min_repeat(full));
    if (!full_trace) return std::nullopt;
  }
  if (!synthesized_trace) {
    synthesized_trace = QUORVEL_TRY(trace_zero_min_repeat(synthesized));
    if (!synthesized_trace) {
      if (profile) {
        rejected_line("synthesized_trace")
            .kv("full_states", full_dfa.num_states())
            .kv("synthesized_states", synthesized_dfa.num_states())
            .emit();
      }
      return std::nullopt;
    }
  }
  const ZeroMinRepeatTrace& ft = *full_trace;
  const ZeroMinRepeatTrace& st = *synthesized_trace;

  const bool full_layout = *ft.dfa == full_dfa;
  const bool synthesized_layout = *st.dfa == synthesized_dfa;
  auto body_map = dfa_homomorphism_map(*ft.body_dfa, *st.body_dfa);
  auto suffix_map = dfa_homomorphism_map(*ft.suffix_dfa, *st.suffix_dfa);
  if (ft.prefix_len != st.prefix_len || st.repeat_max > ft.repeat_max || !body_map ||
      !suffix_map || !full_layout || !synthesized_layout) {
    if (profile) {
      rejected_line("shape")
          .kv("prefix", pair_text(ft.prefix_len, st.prefix_len))
          .kv("max", pair_text(ft.repeat_max, st.repeat_max))
          .kv("trace_states", pair_text(ft.dfa->num_states(), st.dfa->num_states()))
          .kv("actual_states", pair_text(full_dfa.num_states(), synthesized_dfa.num_states()))
          .kv("full_layout", full_layout)
          .kv("synthesized_layout", synthesized_layout)
          .kv("body_map", body_map.has_value())
          .kv("suffix_map", suffix_map.has_value())
          .emit();
    }
    return std::nullopt;
  }

  auto width = ft.body_dfa->shortest_accept_len();
  if (!width) return std::nullopt;
  const uint64_t body_width = *width == 0 ? 1 : *width;
  uint64_t crossed = dominance_crossed_boundaries(horizon, body_width);
  if (crossed_boundaries_override) crossed = *crossed_boundaries_override;

  if (st.repeat_max <= crossed) {
    if (profile) {
      rejected_line("horizon")
          .kv("full_max", ft.repeat_max)
          .kv("synthesized_max", st.repeat_max)
          .kv("body_width", body_width)
          .kv("crossed_boundaries", crossed)
          .emit();
    }
    return std::nullopt;
  }

  uint64_t span = 0;
  for (const RepeatCounterState& s : ft.states)
    if (auto d = s.live_count_span()) span = std::max<uint64_t>(span, *d);
  if (span == 0) span = 1;
  if (crossed > UINT64_MAX - span) return std::nullopt;
  if (st.repeat_max < crossed + span) {
    if (profile) {
      rejected_line("count_span")
          .kv("full_max", ft.repeat_max)
          .kv("synthesized_max", st.repeat_max)
          .kv("crossed_boundaries", crossed)
          .kv("max_live_count_span", span)
          .emit();
    }
    return std::nullopt;
  }
  // The traces come from repeats whose maxima fit u32 (the direct product
  // counts in u32), so these narrowings keep their values.
  const auto far_minimum = static_cast<uint32_t>(st.repeat_max - (crossed + span));
  const auto full_max = static_cast<uint32_t>(ft.repeat_max);
  const auto synthesized_max = static_cast<uint32_t>(st.repeat_max);

  std::vector<uint32_t> state_map;
  state_map.reserve(full_dfa.num_states());
  for (uint64_t i = 0; i < ft.prefix_len; ++i) state_map.push_back(static_cast<uint32_t>(i));

  for (const RepeatCounterState& s : ft.states) {
    const auto m = static_cast<uint32_t>(state_map.size());
    std::optional<uint32_t> min = s.min_live_count();
    std::optional<uint32_t> mapped;
    if (min) {
      if (*min > full_max) return std::nullopt;
      const uint32_t remaining = full_max - *min;
      if (remaining <= crossed) {
        if (remaining > synthesized_max) return std::nullopt;
        mapped = synthesized_max - remaining;
      } else {
        mapped = far_minimum;
      }
    }
    auto t = translate_repeat_counter_state(s, min, mapped, *body_map, *suffix_map, st,
                                            synthesized_max);
    if (!t) {
      if (profile) {
        rejected_line("missing_key")
            .kv("full_state", m)
            .kv("full_max", ft.repeat_max)
            .kv("synthesized_max", st.repeat_max)
            .kv("body_width", body_width)
            .kv("crossed_boundaries", crossed)
            .kv("full_counts", live_counts_text(s))
            .kv("mapped_minimum",
                mapped ? "Some(" + std::to_string(*mapped) + ")" : std::string("None"))
            .kv("suffix_states", join_list(s.suffix_states))
            .emit();
      }
      return std::nullopt;
    }
    if (m >= full_dfa.num_states() || *t >= synthesized_dfa.num_states()) {
      base::fatal("dominance map state out of range");
    }
    const LexerDfaState& fs = full_dfa.state(m);
    const LexerDfaState& ss = synthesized_dfa.state(*t);
    if (fs.finalizers != ss.finalizers ||
        fs.possible_future_group_ids != ss.possible_future_group_ids) {
      if (profile) {
        rejected_line("metadata").kv("full_state", m).kv("synthesized_state", *t).emit();
      }
      return std::nullopt;
    }
    state_map.push_back(*t);
  }
  if (state_map.size() != full_dfa.num_states()) return std::nullopt;
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("dominance_state_map_accepted")
        .kv("full_states", state_map.size())
        .kv("synthesized_states", synthesized_dfa.num_states())
        .kv("full_max", ft.repeat_max)
        .kv("synthesized_max", st.repeat_max)
        .kv("body_width", body_width)
        .kv("crossed_boundaries", crossed)
        .emit();
  }
  DominanceStateMap out;
  out.state_map = std::move(state_map);
  out.full_trace = std::move(full_trace);
  out.synthesized_trace = std::move(synthesized_trace);
  out.body_map = std::make_shared<const std::vector<uint32_t>>(std::move(*body_map));
  out.suffix_map = std::make_shared<const std::vector<uint32_t>>(std::move(*suffix_map));
  out.crossed_boundaries = static_cast<uint32_t>(std::min<uint64_t>(crossed, UINT32_MAX));
  out.far_minimum = far_minimum;
  out.full_max = full_max;
  out.synthesized_max = synthesized_max;
  return std::optional<DominanceStateMap>(std::move(out));
}

}  // namespace quorvel::lexer
