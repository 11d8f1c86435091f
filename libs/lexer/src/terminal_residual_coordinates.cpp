// Terminal residual coordinates: record assembly and the per-state queries
// that follow one terminal alone. See terminal_residual_coordinates.hpp.
#include "quorvel/lexer/terminal_residual_coordinates.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/lexer/bounded_code_oracle.hpp"
#include "quorvel/lexer/residual_runtime.hpp"
#include "quorvel/lexer/unit_repeat_runtime.hpp"

namespace quorvel::lexer {
namespace {

template <typename T>
std::shared_ptr<const std::vector<T>> share(std::vector<T> v) {
  v.shrink_to_fit();
  return std::make_shared<const std::vector<T>>(std::move(v));
}

// The residual DFA of terminal t and its group, when both per-terminal lists
// cover t.
struct TerminalDfa {
  const LexerDfa* dfa;
  uint32_t group;
};

std::optional<TerminalDfa> terminal_dfa(const TerminalResidualCoordinates& c, uint32_t t) {
  if (!c.terminal_dfas || !c.terminal_groups) return std::nullopt;
  if (t >= c.terminal_dfas->size() || t >= c.terminal_groups->size()) return std::nullopt;
  const LexerDfa* dfa = (*c.terminal_dfas)[t].get();
  if (dfa == nullptr) base::fatal("terminal residual DFA slot is empty");
  return TerminalDfa{dfa, (*c.terminal_groups)[t]};
}

const LexerDfaState& local_dfa_state(const LexerDfa& dfa, uint32_t local) {
  if (local >= dfa.num_states()) base::fatal("terminal residual local state is outside its DFA");
  return dfa.state(local);
}

bool keeps_live(const LexerDfaState& st, uint32_t group) {
  return st.finalizers.contains(group) || st.possible_future_group_ids.contains(group);
}

}  // namespace

// ---- Record ----------------------------------------------------------------

TerminalResidualCoordinates TerminalResidualCoordinates::assemble(
    std::vector<std::vector<TerminalCoordinateEntry>> per_state,
    std::vector<std::shared_ptr<const LexerDfa>> terminal_dfas,
    std::vector<uint32_t> terminal_groups) {
  std::vector<uint32_t> offsets;
  offsets.reserve(per_state.size() + 1);
  offsets.push_back(0);
  size_t total = 0;
  for (const auto& list : per_state) total += list.size();
  if (total > UINT32_MAX) base::fatal("terminal residual coordinate entries exceed u32");
  std::vector<TerminalCoordinateEntry> entries;
  entries.reserve(total);
  for (auto& list : per_state) {
    entries.insert(entries.end(), list.begin(), list.end());
    offsets.push_back(static_cast<uint32_t>(entries.size()));
  }
  const size_t n = terminal_dfas.size();
  TerminalResidualCoordinates out;
  out.offsets = share(std::move(offsets));
  out.entries = share(std::move(entries));
  out.terminal_dfas = share(std::move(terminal_dfas));
  out.terminal_groups = share(std::move(terminal_groups));
  out.exclusion_certificates =
      share(std::vector<std::shared_ptr<const TerminalExclusionCertificate>>(n));
  return out;
}

TerminalResidualCoordinates TerminalResidualCoordinates::assemble_with_zero_groups(
    std::vector<std::vector<TerminalCoordinateEntry>> per_state,
    std::vector<std::shared_ptr<const LexerDfa>> terminal_dfas) {
  std::vector<uint32_t> groups(terminal_dfas.size(), 0);
  return assemble(std::move(per_state), std::move(terminal_dfas), std::move(groups));
}

std::optional<TerminalResidualCoordinates> TerminalResidualCoordinates::with_exclusion_certificates(
    TerminalResidualCoordinates record,
    std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) {
  const size_t n = record.terminal_dfas ? record.terminal_dfas->size() : 0;
  if (certificates.size() != n) return std::nullopt;
  record.exclusion_certificates = share(std::move(certificates));
  return record;
}

uint64_t TerminalResidualCoordinates::covered_states() const {
  if (!offsets || offsets->empty()) return 0;
  return offsets->size() - 1;
}

uint64_t TerminalResidualCoordinates::terminal_count() const {
  if (!terminal_dfas || !terminal_groups) return 0;
  return std::min(terminal_dfas->size(), terminal_groups->size());
}

std::optional<uint32_t> TerminalResidualCoordinates::local_state(uint32_t state,
                                                                 uint32_t terminal) const {
  if (!offsets || !entries) return std::nullopt;
  const std::vector<uint32_t>& off = *offsets;
  if (static_cast<uint64_t>(state) + 1 >= off.size()) return std::nullopt;
  const uint32_t lo = off[state];
  const uint32_t hi = off[state + 1];
  if (lo > hi || hi > entries->size()) {
    base::fatal("terminal residual coordinate offsets exceed their entries");
  }
  const auto first = entries->begin() + lo;
  const auto last = entries->begin() + hi;
  const auto it =
      std::lower_bound(first, last, terminal,
                       [](const TerminalCoordinateEntry& e, uint32_t t) { return e.terminal < t; });
  if (it == last || it->terminal != terminal) return std::nullopt;
  return it->local_state;
}

// ---- Queries ---------------------------------------------------------------

std::optional<ProjectedState> projected_state(const Tokenizer& tok, uint32_t state,
                                              uint32_t terminal) {
  const TerminalResidualCoordinates* c = tok.terminal_residual_coordinates.get();
  if (c == nullptr) return std::nullopt;
  const std::optional<uint32_t> local = c->local_state(state, terminal);
  if (!local) return std::nullopt;
  if (!c->exclusion_certificates || terminal >= c->exclusion_certificates->size()) {
    return std::nullopt;
  }
  const TerminalExclusionCertificate* cert = (*c->exclusion_certificates)[terminal].get();
  if (cert == nullptr || !cert->states || *local >= cert->states->size()) return std::nullopt;
  const TerminalExclusionResidualState& st = (*cert->states)[*local];
  ProjectedState out;
  out.local_state = *local;
  out.left_state = st.left_state;
  if (st.right_state != UINT32_MAX) {
    out.right_state = st.right_state;
    out.right_max_remaining = st.right_max_remaining;
  }
  return out;
}

std::optional<VirtualTerminalState> projected_terminal_live(const Tokenizer& tok, uint32_t state,
                                                            uint32_t terminal) {
  const TerminalResidualCoordinates* c = tok.terminal_residual_coordinates.get();
  if (c == nullptr) return std::nullopt;
  if (state >= tok.num_states() || tok.has_epsilon_targets(state)) return std::nullopt;
  const std::optional<uint32_t> local = c->local_state(state, terminal);
  if (!local) return std::nullopt;
  const std::optional<TerminalDfa> td = terminal_dfa(*c, terminal);
  if (!td) return std::nullopt;
  if (!keeps_live(local_dfa_state(*td->dfa, *local), td->group)) return std::nullopt;
  return VirtualTerminalState{state, terminal, *local};
}

std::optional<VirtualTerminalState> virtual_step(const Tokenizer& tok, VirtualTerminalState at,
                                                 uint8_t byte) {
  const TerminalResidualCoordinates* c = tok.terminal_residual_coordinates.get();
  if (c == nullptr) return std::nullopt;
  const std::optional<TerminalDfa> td = terminal_dfa(*c, at.terminal);
  if (!td || at.local_state >= td->dfa->num_states()) return std::nullopt;
  const std::optional<uint32_t> local_next = td->dfa->state(at.local_state).transition(byte);
  if (!local_next) return std::nullopt;
  if (!keeps_live(local_dfa_state(*td->dfa, *local_next), td->group)) return std::nullopt;
  const std::optional<uint32_t> next = tok.next_state(at.state, byte);
  if (!next || tok.has_epsilon_targets(*next)) return std::nullopt;
  const std::optional<uint32_t> mapped = c->local_state(*next, at.terminal);
  if (!mapped || *mapped != *local_next) return std::nullopt;
  return VirtualTerminalState{*next, at.terminal, *local_next};
}

namespace {

template <bool kFinal>
uint8_t virtual_terminal_bit(const Tokenizer& tok, VirtualTerminalState at) {
  const TerminalResidualCoordinates* c = tok.terminal_residual_coordinates.get();
  if (c == nullptr) return 2;
  const std::optional<TerminalDfa> td = terminal_dfa(*c, at.terminal);
  if (!td) return 2;
  const LexerDfaState& st = local_dfa_state(*td->dfa, at.local_state);
  const BitSet& set = kFinal ? st.finalizers : st.possible_future_group_ids;
  return set.contains(td->group) ? 1 : 0;
}

}  // namespace

uint8_t virtual_terminal_final(const Tokenizer& tok, VirtualTerminalState at) {
  return virtual_terminal_bit<true>(tok, at);
}

uint8_t virtual_terminal_future(const Tokenizer& tok, VirtualTerminalState at) {
  return virtual_terminal_bit<false>(tok, at);
}

uint8_t bytes_keep_terminal_live(const Tokenizer& tok, uint32_t state, uint32_t terminal,
                                 const U8Set& bytes) {
  if (state >= tok.num_states() || terminal >= tok.num_terminals) return 2;
  if (tok.residual_owner(state) != nullptr || tok.repeat_intersection_owner(state) != nullptr) {
    return 2;
  }
  if (const VirtualZeroMinUnitRepeatRuntime* unit = tok.virtual_unit_repeat.get()) {
    if (state >= unit->physical_state_count &&
        (state == unit->root_state ||
         static_cast<uint64_t>(state - unit->physical_state_count) < unit->max)) {
      return 2;
    }
  }
  if (tok.has_epsilon_targets(state)) return 2;
  if (!tok.finalizers(state).contains(terminal) && !tok.future_groups(state).contains(terminal)) {
    return 2;
  }
  // The remaining bytes as four words: bytes 0..63, 64..127, 128..191,
  // 192..255.
  std::array<uint64_t, 4> rest = bytes.words();
  auto empty = [&rest] { return (rest[0] | rest[1] | rest[2] | rest[3]) == 0; };
  if (empty()) return 1;
  for (LexerTransition tr : tok.transitions(state)) {
    uint64_t& word = rest[tr.byte >> 6];
    const uint64_t bit = uint64_t{1} << (tr.byte & 63);
    if ((word & bit) == 0) continue;
    if (tok.finalizers(tr.target).contains(terminal) ||
        tok.future_groups(tr.target).contains(terminal)) {
      word &= ~bit;
      if (empty()) return 1;
    }
  }
  return empty() ? 1 : 0;
}

std::optional<TerminalCoordinateMap> terminal_coordinate_map(const Tokenizer& tok,
                                                             uint32_t terminal) {
  const TerminalResidualCoordinates* c = tok.terminal_residual_coordinates.get();
  if (c == nullptr) return std::nullopt;
  const std::optional<TerminalDfa> td = terminal_dfa(*c, terminal);
  if (!td) return std::nullopt;
  const uint32_t n = tok.num_states();
  const uint64_t local_count = td->dfa->num_states();
  TerminalCoordinateMap out;
  out.ids.assign(n, 0);
  std::vector<bool> seen(local_count, false);
  const uint64_t covered = std::min<uint64_t>(n, c->covered_states());
  for (uint32_t s = 0; s < covered; ++s) {
    const std::optional<uint32_t> local = c->local_state(s, terminal);
    if (!local) continue;
    if (*local >= local_count) return std::nullopt;
    if (!keeps_live(td->dfa->state(*local), td->group)) continue;
    out.ids[s] = *local + 1;
    if (seen[*local]) {
      out.shared = true;
    } else {
      seen[*local] = true;
      ++out.distinct;
    }
  }
  if (local_count >= UINT32_MAX) return std::nullopt;
  uint64_t next = local_count + 1;
  for (uint32_t s = 0; s < n; ++s) {
    if (out.ids[s] != 0) continue;
    if (!tok.finalizers(s).contains(terminal) && !tok.future_groups(s).contains(terminal)) {
      continue;
    }
    if (next >= UINT32_MAX) return std::nullopt;
    out.ids[s] = static_cast<uint32_t>(next++);
    ++out.distinct;
  }
  return out;
}

// ---- Residual runtime forwards ---------------------------------------------

uint8_t residual_state_kind(const Tokenizer& tok, const BoundedCodeOracleCoordinate& coordinate,
                            uint32_t runtime_index) {
  if (runtime_index >= tok.virtual_residuals.size()) return 2;
  const VirtualResidualRuntime* rt = tok.virtual_residuals[runtime_index].get();
  if (rt == nullptr) return 2;
  return rt->coordinate_future(coordinate, runtime_index);
}

std::optional<uint32_t> residual_state_for_coordinate(const Tokenizer& tok,
                                                      const BoundedCodeOracleCoordinate& coordinate,
                                                      uint32_t runtime_index) {
  if (runtime_index >= tok.virtual_residuals.size()) return std::nullopt;
  const VirtualResidualRuntime* rt = tok.virtual_residuals[runtime_index].get();
  if (rt == nullptr) return std::nullopt;
  return rt->state_for_coordinate(coordinate, runtime_index);
}

uint8_t residual_slice_walk_live(const Tokenizer& tok, uint32_t state, uint32_t row,
                                 uint64_t class_count, std::span<const uint8_t> byte_to_class,
                                 std::span<const uint32_t> class_transitions,
                                 std::span<const uint8_t> admitted, uint64_t row_count, bool force,
                                 uint64_t step_budget) {
  const VirtualResidualRuntime* rt = tok.residual_owner(state);
  if (rt == nullptr) return 2;
  return rt->slice_walk_live(state, row, class_count, byte_to_class, class_transitions, admitted,
                             row_count, force, step_budget);
}

std::pair<bool, uint32_t> residual_slice_atom_body_exact(
    const Tokenizer& tok, uint32_t state, uint32_t row, uint64_t class_count,
    std::span<const uint8_t> byte_to_class, std::span<const uint32_t> class_transitions,
    std::span<const uint8_t> boundary, std::span<const uint8_t> admitted) {
  const VirtualResidualRuntime* rt = tok.residual_owner(state);
  if (rt == nullptr) return {false, 0};
  return rt->slice_atom_body_exact(state, row, class_count, byte_to_class, class_transitions,
                                   boundary, admitted);
}

// ---- Construction helpers --------------------------------------------------

MessageResult set_terminal_exprs(Tokenizer& tok, std::shared_ptr<const std::vector<Expr>> exprs) {
  if (!exprs) {
    tok.exprs = nullptr;
    return {};
  }
  if (exprs->size() != tok.num_terminals) {
    return std::unexpected("serialized tokenizer has " + std::to_string(exprs->size()) +
                           " terminal expressions for " + std::to_string(tok.num_terminals) +
                           " terminals");
  }
  tok.exprs = std::move(exprs);
  return {};
}

MessageResult set_terminal_exprs(Tokenizer& tok, std::optional<std::vector<Expr>> exprs) {
  if (!exprs) return set_terminal_exprs(tok, std::shared_ptr<const std::vector<Expr>>());
  return set_terminal_exprs(tok, std::make_shared<const std::vector<Expr>>(std::move(*exprs)));
}

bool all_below(const PackedIdArray& ids, uint64_t bound) {
  return std::visit(
      [&](const auto& alt) -> bool {
        if constexpr (requires { alt.window; }) {
          using Elem = std::conditional_t<
              std::is_same_v<std::decay_t<decltype(alt)>, PackedIdArray::BackedU8>, uint8_t,
              std::conditional_t<
                  std::is_same_v<std::decay_t<decltype(alt)>, PackedIdArray::BackedU16>, uint16_t,
                  uint32_t>>;
          const BackedWindow& w = alt.window;
          if (!w.fits(sizeof(Elem))) return false;
          for (uint64_t i = 0; i < w.len; ++i) {
            const std::optional<uint32_t> v = w.read(i, sizeof(Elem));
            if (!v || *v >= bound) return false;
          }
          return true;
        } else {
          if (!alt.values) return true;
          for (auto v : *alt.values) {
            if (static_cast<uint64_t>(v) >= bound) return false;
          }
          return true;
        }
      },
      ids.storage());
}

}  // namespace quorvel::lexer
