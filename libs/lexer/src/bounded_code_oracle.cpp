// Building the bounded-code intersection oracle, its boolean relations and
// the finiteness test of lexer DFAs. Coordinate queries are in
// bounded_code_oracle_queries.cpp.

#include "quorvel/lexer/bounded_code_oracle.hpp"

#include <bit>
#include <deque>
#include <limits>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/bounded_code_shape.hpp"
#include "quorvel/lexer/shared_subexpr_cache.hpp"
#include "quorvel/lexer/terminal_compile.hpp"

namespace quorvel::lexer {
namespace {

constexpr uint64_t kMaxPatternStates = 4096;
constexpr uint64_t kMaxStatePairs = 2'000'000;
// Dense relations of one oracle stay within 128 MiB.
constexpr uint64_t kRelationBytesLimit = 134'217'729;

bool accepting(const LexerDfa& dfa, uint32_t s) { return !dfa.state(s).finalizers.is_empty(); }

// The one-state DFA that accepts every byte string: the pattern when no
// operand constrains the code.
LexerDfa universal_dfa() {
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  dfa.set_group_u8set(0, U8Set::full());
  std::vector<LexerTransition> row(256);
  for (uint32_t b = 0; b < 256; ++b) row[b] = {static_cast<uint8_t>(b), 0};
  dfa.set_transitions(0, std::move(row));
  dfa.set_state_groups(0, BitSet::from_indices(1, {0}), BitSet::from_indices(1, {0}));
  return dfa;
}

// The sparse row i, or none when its offsets are missing or malformed.
std::optional<std::pair<uint32_t, uint32_t>> sparse_row_range(const SparseBoolRelation& s,
                                                              uint64_t i) {
  const std::vector<uint32_t>& offsets = *s.row_offsets;
  if (i >= offsets.size() || i + 1 >= offsets.size()) return std::nullopt;
  const uint32_t start = offsets[i];
  const uint32_t end = offsets[i + 1];
  if (end < start || end > s.targets->size()) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

// ---------------------------------------------------------------------------
// Coordinates.

void fx_hash_append(base::FxHasher& h, const BoundedCodeEnvelope& e) {
  const auto [a, b] = e.hash_words();
  h.add(e.tag());
  h.add(a);
  h.add(b);
}

void fx_hash_append(base::FxHasher& h, const BoundedCodeOracleCoordinate& c) {
  h.add(c.pattern_state);
  fx_hash_append(h, c.envelope);
}

// ---------------------------------------------------------------------------
// Relations.

bool SparseBoolRelation::is_well_formed() const {
  if (!row_offsets || !targets) return false;
  const std::vector<uint32_t>& offsets = *row_offsets;
  if (state_count == std::numeric_limits<uint64_t>::max() ||
      offsets.size() != state_count + 1 || offsets[0] != 0 ||
      offsets.back() != targets->size()) {
    return false;
  }
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  for (uint16_t t : *targets) {
    if (t >= state_count) return false;
  }
  return true;
}

BoolRelation BoolRelation::identity(uint64_t n) {
  BoolRelation r;
  r.rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    BitSet row(n);
    row.insert(i);
    r.rows.push_back(std::move(row));
  }
  return r;
}

uint64_t BoolRelation::state_count() const { return sparse ? sparse->state_count : rows.size(); }

std::optional<BitSet> BoolRelation::row(uint64_t i) const {
  if (sparse) {
    const auto range = sparse_row_range(*sparse, i);
    if (!range) return std::nullopt;
    BitSet out(sparse->state_count);
    const uint16_t* targets = sparse->targets->data();
    for (uint32_t k = range->first; k < range->second; ++k) out.insert(targets[k]);
    return out;
  }
  if (i >= rows.size()) return std::nullopt;
  return rows[i];
}

BitSet BoolRelation::image(const BitSet& sources) const {
  if (sparse) {
    BitSet out(sparse->state_count);
    const std::vector<uint32_t>& offsets = *sparse->row_offsets;
    const uint16_t* targets = sparse->targets->data();
    for (uint64_t m : sources) {
      if (m + 1 >= offsets.size()) continue;
      const uint32_t start = offsets[m];
      const uint32_t end = offsets[m + 1];
      if (end < start || end > sparse->targets->size()) {
        base::fatal("bool relation row offsets out of range");
      }
      for (uint32_t k = start; k < end; ++k) out.insert(targets[k]);
    }
    return out;
  }
  BitSet out(rows.size());
  for (uint64_t m : sources) {
    if (m >= rows.size()) base::fatal("bool relation source state out of range");
    out.union_with(rows[m]);
  }
  return out;
}

std::optional<BoolRelation> BoolRelation::transpose() const {
  const uint64_t n = state_count();
  BoolRelation out;
  if (sparse) {
    if (n == std::numeric_limits<uint64_t>::max() || sparse->row_offsets->size() < n + 1) {
      return std::nullopt;
    }
    for (uint64_t p = 0; p < n; ++p) {
      if (!sparse_row_range(*sparse, p)) return std::nullopt;
    }
  }
  out.rows.assign(n, BitSet(n));
  if (sparse) {
    const uint16_t* targets = sparse->targets->data();
    for (uint64_t p = 0; p < n; ++p) {
      const auto range = *sparse_row_range(*sparse, p);
      for (uint32_t k = range.first; k < range.second; ++k) {
        if (targets[k] >= n) base::fatal("bool relation target out of range");
        out.rows[targets[k]].insert(p);
      }
    }
    return out;
  }
  for (uint64_t p = 0; p < n; ++p) {
    for (uint64_t q : rows[p]) {
      if (q >= n) base::fatal("bool relation target out of range");
      out.rows[q].insert(p);
    }
  }
  return out;
}

bool BoolRelation::is_valid(uint64_t n) const {
  if (sparse) return sparse->state_count == n && sparse->is_well_formed();
  if (rows.size() != n) return false;
  for (const BitSet& row : rows) {
    if (row.len() <= n) continue;
    // Any member at or past n breaks the relation's domain.
    for (uint64_t q : row) {
      if (q >= n) return false;
    }
  }
  return true;
}

BoolRelation BoolRelation::compose(const BoolRelation& b) const {
  const uint64_t n = state_count();
  const uint64_t target_count = b.state_count();
  BoolRelation out;
  out.rows.reserve(n);
  for (uint64_t p = 0; p < n; ++p) {
    if (!sparse) {
      out.rows.push_back(b.image(rows[p]));
      continue;
    }
    std::optional<BitSet> r = row(p);
    out.rows.push_back(r ? b.image(*r) : BitSet(target_count));
  }
  return out;
}

BoolRelation BoolRelation::union_(const BoolRelation& b) const {
  const uint64_t n = state_count();
  BoolRelation out;
  out.rows.reserve(n);
  for (uint64_t p = 0; p < n; ++p) {
    std::optional<BitSet> r = row(p);
    BitSet merged = r ? std::move(*r) : BitSet(n);
    if (b.sparse) {
      if (std::optional<BitSet> other = b.row(p)) merged.union_with(*other);
    } else if (p < b.rows.size()) {
      merged.union_with(b.rows[p]);
    }
    out.rows.push_back(std::move(merged));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Completion rows, the one-code relation and its powers.

BitSet BoundedCodeIntersectionOracle::compute_completion_row(uint32_t body_state,
                                                             uint32_t pattern_state) const {
  const LexerDfa& b = *body;
  const LexerDfa& p = *pattern;
  const uint64_t w = p.num_states();
  BitSet result(w);
  if (body_state >= b.num_states()) base::fatal("bounded-code body state out of range");
  // Pairs (body state, pattern state) packed as body × W + pattern.
  base::FxHashSet<uint64_t> visited;
  std::deque<std::pair<uint32_t, uint32_t>> queue;
  visited.insert(uint64_t{body_state} * w + pattern_state);
  queue.emplace_back(body_state, pattern_state);
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    for (const LexerTransition& tr : b.state(x).transitions) {
      const std::optional<uint32_t> z = p.transition(y, tr.byte);
      if (!z) continue;
      const uint32_t t = tr.target;
      if (accepting(b, t)) {
        result.insert(*z);
        continue;
      }
      if (t < body_productive.size() && body_productive[t] &&
          visited.insert(uint64_t{t} * w + *z).second) {
        queue.emplace_back(t, *z);
      }
    }
  }
  return result;
}

BitSet BoundedCodeIntersectionOracle::completion_row(uint32_t body_state, uint32_t pattern_state) {
  if (body_state < completion_relations.size() && completion_relations[body_state]) {
    std::optional<BitSet> r = completion_relations[body_state]->row(pattern_state);
    if (!r) base::fatal("bounded-code completion relation row must exist");
    return std::move(*r);
  }
  const std::pair<uint32_t, uint32_t> key{body_state, pattern_state};
  if (auto it = completion_row_cache.find(key); it != completion_row_cache.end()) {
    return it->second;
  }
  BitSet r = compute_completion_row(body_state, pattern_state);
  completion_row_cache.emplace(key, r);
  return r;
}

const BoolRelation& BoundedCodeIntersectionOracle::one_code_relation() {
  if (completion_relations.empty()) base::fatal("bounded-code completion relations are empty");
  if (completion_relations[0]) return *completion_relations[0];
  const bool profile = base::switches::read_now::profile_dynamic_residual();
  const base::Instant start = base::Instant::now();
  const uint64_t w = pattern_state_count();
  BoolRelation r;
  r.rows.reserve(w);
  for (uint64_t p = 0; p < w; ++p) {
    const auto key = std::pair<uint32_t, uint32_t>{0, static_cast<uint32_t>(p)};
    if (auto it = completion_row_cache.find(key); it != completion_row_cache.end()) {
      r.rows.push_back(it->second);
    } else {
      r.rows.push_back(compute_completion_row(0, static_cast<uint32_t>(p)));
    }
  }
  completion_relations[0] = std::move(r);
  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "bounded_code_completion_relation")
        .kv("body_state", 0)
        .kv("pattern_states", w)
        .kv_ms("elapsed_ms", start)
        .emit();
  }
  return *completion_relations[0];
}

void BoundedCodeIntersectionOracle::ensure_powers(uint64_t i) {
  while (exact_powers.size() <= i) {
    if (exact_powers.empty() || prefix_sums.empty()) {
      base::fatal("bounded-code power lists are empty");
    }
    const BoolRelation& e = exact_powers.back();
    const BoolRelation& p = prefix_sums.back();
    BoolRelation next_exact = e.compose(e);
    BoolRelation next_sum = p.union_(p.compose(e));
    exact_powers.push_back(std::move(next_exact));
    prefix_sums.push_back(std::move(next_sum));
  }
}

// ---------------------------------------------------------------------------
// Building.

std::optional<BoundedCodeIntersectionOracle> bounded_code_oracle(const Expr& expr,
                                                                 bool canonical) {
  const bool profile = base::switches::read_now::profile_dynamic_residual();
  const base::Instant total_start = base::Instant::now();

  const std::vector<const Expr*> operands = intersection_operands(expr);
  if (operands.size() < 2) return std::nullopt;

  // The code: the first operand of bounded-code shape; later operands of the
  // same code narrow its bounds; everything else constrains it.
  std::optional<BoundedCodeShape> code;
  std::vector<const Expr*> others;
  for (const Expr* op : operands) {
    std::optional<BoundedCodeShape> shape = bounded_code_shape(*op);
    if (shape && !code) {
      code = std::move(shape);
      continue;
    }
    if (shape && shape->prefix == code->prefix && shape->suffix == code->suffix &&
        shape->body.eq(code->body)) {
      code->min = std::max(code->min, shape->min);
      code->max = std::min(code->max, shape->max);
      continue;
    }
    others.push_back(op);
  }
  if (!code) return std::nullopt;

  // prefix · body* · suffix contains the code: it constrains nothing.
  std::vector<const Expr*> pattern_operands;
  for (const Expr* op : others) {
    std::optional<StarCodeShape> star = star_code_shape(*op);
    if (star && star->prefix == code->prefix && star->suffix == code->suffix &&
        star->body.eq(code->body)) {
      continue;
    }
    pattern_operands.push_back(op);
  }
  if (code->max == std::numeric_limits<uint64_t>::max()) return std::nullopt;

  std::optional<Expr> pattern_expr;
  for (const Expr* op : pattern_operands) {
    pattern_expr = pattern_expr ? Expr::intersect(std::move(*pattern_expr), *op) : *op;
  }
  if ((pattern_expr && has_large_bounded_repeat(*pattern_expr)) ||
      has_large_bounded_repeat(code->body)) {
    return std::nullopt;
  }

  // Compile each side alone.
  const auto compile_one = [](const Expr& e) -> std::optional<LexerDfa> {
    base::Result<LexerDfa> dfa = compile_terminal_dfa(std::span<const Expr>(&e, 1));
    if (!dfa.has_value()) return std::nullopt;
    return std::move(*dfa);
  };
  const base::Instant pattern_start = base::Instant::now();
  std::optional<LexerDfa> pattern_dfa =
      pattern_expr ? compile_one(*pattern_expr) : std::optional<LexerDfa>(universal_dfa());
  const double pattern_ms = pattern_start.elapsed_ms();
  if (!pattern_dfa) return std::nullopt;
  const base::Instant body_start = base::Instant::now();
  std::optional<LexerDfa> body_dfa = compile_one(code->body);
  const double body_ms = body_start.elapsed_ms();
  if (!body_dfa) return std::nullopt;
  const uint64_t pattern_precanonical = pattern_dfa->num_states();
  const uint64_t body_precanonical = body_dfa->num_states();
  if (canonical) {
    pattern_dfa = canonical_minimized(*pattern_dfa);
    body_dfa = canonical_minimized(*body_dfa);
  }

  const uint64_t w = pattern_dfa->num_states();
  const uint64_t b = body_dfa->num_states();
  if (w < 1 || w > kMaxPatternStates) return std::nullopt;
  if (pattern_dfa->has_epsilons() || body_dfa->has_epsilons()) return std::nullopt;
  if (b == 0) return std::nullopt;
  std::vector<bool> productive = productive_states(*body_dfa);
  if (accepting(*body_dfa, 0)) return std::nullopt;
  if (!is_prefix_code(*body_dfa, productive)) return std::nullopt;
  // The suffix must not be able to start a body word.
  if (const std::optional<uint32_t> t = body_dfa->transition(0, code->suffix.at(0));
      t && *t < productive.size() && productive[*t]) {
    return std::nullopt;
  }
  if (w * b > kMaxStatePairs) return std::nullopt;  // both below 2^32: no overflow

  // Sizes of the dense relations.
  const uint64_t bits = static_cast<uint64_t>(std::bit_width(code->max + 1));
  const uint64_t relation_bytes = w * ((w + 63) / 64) * 8;
  {
    uint64_t count = 0;
    uint64_t total = 0;
    if (__builtin_mul_overflow(bits, uint64_t{2}, &count) ||
        __builtin_add_overflow(count, b, &count) ||
        __builtin_mul_overflow(count, relation_bytes, &total) || total >= kRelationBytesLimit) {
      return std::nullopt;
    }
  }

  BitSet suffix_accepting(w);
  for (uint32_t p = 0; p < w; ++p) {
    std::optional<uint32_t> s = p;
    for (uint8_t c : code->suffix) {
      s = pattern_dfa->transition(*s, c);
      if (!s) break;
    }
    if (s && accepting(*pattern_dfa, *s)) suffix_accepting.insert(p);
  }

  BoundedCodeIntersectionOracle oracle;
  oracle.pattern = std::make_shared<const LexerDfa>(std::move(*pattern_dfa));
  oracle.body = std::make_shared<const LexerDfa>(std::move(*body_dfa));
  oracle.body_productive = std::move(productive);
  oracle.prefix = std::make_shared<const std::vector<uint8_t>>(std::move(code->prefix));
  oracle.suffix = std::make_shared<const std::vector<uint8_t>>(std::move(code->suffix));
  oracle.min = code->min;
  oracle.max = code->max;
  oracle.suffix_accepting = std::move(suffix_accepting);
  oracle.completion_relations.resize(b);

  const base::Instant one_code_start = base::Instant::now();
  BoolRelation r = oracle.one_code_relation();
  const double one_code_ms = one_code_start.elapsed_ms();
  oracle.exact_powers.push_back(std::move(r));
  oracle.prefix_sums.push_back(BoolRelation::identity(w));
  const base::Instant powers_start = base::Instant::now();
  oracle.ensure_powers(bits - 1);
  const double powers_ms = powers_start.elapsed_ms();

  if (profile) {
    base::DiagLine(base::DiagTag::kProfile, "bounded_code_oracle")
        .kv("canonical", canonical)
        .kv("pattern_states", w)
        .kv("pattern_precanonical_states", pattern_precanonical)
        .kv("body_states", b)
        .kv("body_precanonical_states", body_precanonical)
        .kv("min", oracle.min)
        .kv("max", oracle.max)
        .kv("bits", bits)
        .kv("relation_bytes", relation_bytes)
        .kv_ms("pattern_ms", pattern_ms)
        .kv_ms("body_ms", body_ms)
        .kv_ms("one_code_ms", one_code_ms)
        .kv_ms("powers_ms", powers_ms)
        .kv_ms("total_ms", total_start)
        .emit();
  }
  return oracle;
}

// ---------------------------------------------------------------------------
// Finiteness.

bool language_is_finite(const LexerDfa& dfa) {
  const uint32_t n = dfa.num_states();
  if (n == 0) return true;
  const auto live = [&](uint32_t s) {
    const LexerDfaState& st = dfa.state(s);
    return !st.finalizers.is_empty() || !st.possible_future_group_ids.is_empty();
  };
  if (!live(0)) return true;
  // Mark the live part reachable from the start.
  std::vector<uint8_t> marked(n, 0);
  std::vector<uint32_t> stack{0};
  marked[0] = 1;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (const LexerTransition& tr : dfa.state(s).transitions) {
      if (tr.target >= n) base::fatal("lexer DFA transition target out of range");
      if (!marked[tr.target] && live(tr.target)) {
        marked[tr.target] = 1;
        stack.push_back(tr.target);
      }
    }
  }
  // Kahn's order over the marked part: finite exactly when it has no cycle.
  std::vector<uint64_t> indegree(n, 0);
  uint64_t remaining = 0;
  for (uint32_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    ++remaining;
    for (const LexerTransition& tr : dfa.state(s).transitions) {
      if (marked[tr.target]) ++indegree[tr.target];
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (marked[s] && indegree[s] == 0) stack.push_back(s);
  }
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    --remaining;
    for (const LexerTransition& tr : dfa.state(s).transitions) {
      if (marked[tr.target] && --indegree[tr.target] == 0) stack.push_back(tr.target);
    }
  }
  return remaining == 0;
}

bool bounded_code_coordinate_accepts(const LexerDfa& pattern, uint8_t envelope_tag,
                                     uint32_t pattern_state) {
  if (envelope_tag != BoundedCodeEnvelope::kDoneTag) return false;
  if (pattern_state >= pattern.num_states()) {
    base::fatal("bounded-code pattern state out of range");
  }
  return accepting(pattern, pattern_state);
}

}  // namespace quorvel::lexer
