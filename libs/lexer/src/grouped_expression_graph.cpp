// Grouped expression graph determinization; see grouped_expression_graph.hpp.
#include "quorvel/lexer/grouped_expression_graph.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"

namespace quorvel::lexer {
namespace {

// Content hash of a list of u32 (lookup only: ids come from creation order).
struct U32ListHash {
  size_t operator()(const std::vector<uint32_t>& v) const {
    base::FxHasher h;
    h.add(v.size());
    for (uint32_t x : v) h.add(x);
    return static_cast<size_t>(h.finish());
  }
};

// A DFA state key: the canonical configuration list and the accepting flag.
struct StateKey {
  std::vector<GraphConfiguration> configs;
  bool accepting = false;

  friend bool operator==(const StateKey&, const StateKey&) = default;
};

// Keys are held once, by shared pointer, in the by-id list and the map.
struct KeyPtrHash {
  size_t operator()(const std::shared_ptr<const StateKey>& k) const {
    base::FxHasher h;
    h.add(k->accepting ? 1 : 0);
    h.add(k->configs.size());
    for (const GraphConfiguration& c : k->configs) {
      h.add(c.symbol);
      h.add(c.local_state);
      h.add(c.edge_set);
    }
    return static_cast<size_t>(h.finish());
  }
};
struct KeyPtrEq {
  bool operator()(const std::shared_ptr<const StateKey>& a,
                  const std::shared_ptr<const StateKey>& b) const {
    return *a == *b;
  }
};

template <typename T, typename Less>
void small_sort(std::vector<T>& v, Less less) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      T x = std::move(v[i]);
      size_t j = i;
      for (; j > 0 && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
      v[j] = std::move(x);
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

void sort_unique(std::vector<uint32_t>& v) {
  small_sort(v, std::less<>{});
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

const SymbolClassRows& rows_of(std::span<const SymbolClassRows> rows, uint32_t symbol) {
  if (symbol >= rows.size()) base::fatal("grouped expression graph symbol is out of range");
  return rows[symbol];
}

const SymbolClassRow& row_of(const SymbolClassRows& rows, uint32_t local) {
  if (local >= rows.size()) base::fatal("grouped expression graph local state is out of range");
  return rows[local];
}

}  // namespace

// ---- EdgeSetTable ----------------------------------------------------------------

struct EdgeSetTable::Maps {
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, U32ListHash> index;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t, U32ListHash> unions;
};

EdgeSetTable::EdgeSetTable() : maps_(std::make_unique<Maps>()) {}
EdgeSetTable::~EdgeSetTable() = default;

uint32_t EdgeSetTable::intern(std::vector<uint32_t> groups) {
  if (const auto it = maps_->index.find(groups); it != maps_->index.end()) return it->second;
  if (sets_.size() >= std::numeric_limits<uint32_t>::max())
    base::fatal("grouped expression graph edge-set overflow");
  const auto id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(std::make_shared<const std::vector<uint32_t>>(groups));
  maps_->index.emplace(std::move(groups), id);
  return id;
}

uint32_t EdgeSetTable::union_of(std::span<const uint32_t> ids) {
  std::vector<uint32_t> key(ids.begin(), ids.end());
  if (const auto it = maps_->unions.find(key); it != maps_->unions.end()) {
    ++hits_;
    return it->second;
  }
  ++misses_;
  std::vector<uint32_t> members;
  for (uint32_t id : ids) {
    const std::vector<uint32_t>& s = set(id);
    members.insert(members.end(), s.begin(), s.end());
  }
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const uint32_t id = intern(std::move(members));
  maps_->unions.emplace(std::move(key), id);
  return id;
}

// ---- Closures, seeds, continuations ----------------------------------------------

std::vector<NodeClosure> compute_node_closures(
    std::span<const ExpressionGraphNode> nodes,
    std::span<const std::vector<ExpressionGraphNodeEdge>> node_edges,
    std::span<const LexerDfa> symbol_dfas, std::span<const SymbolClassRows> rows) {
  const size_t n = nodes.size();
  if (node_edges.size() != n) base::fatal("grouped expression graph edge lists per node");
  std::vector<NodeClosure> out(n);
  std::vector<uint32_t> mark(n, 0);
  uint32_t epoch = 0;
  std::vector<uint32_t> stack;
  auto visit = [&](uint32_t v) {
    if (v >= n) base::fatal("grouped expression graph node is out of range");
    if (mark[v] == epoch) return;
    mark[v] = epoch;
    stack.push_back(v);
  };
  for (uint32_t j = 0; j < n; ++j) {
    if (epoch == std::numeric_limits<uint32_t>::max()) {
      std::fill(mark.begin(), mark.end(), 0);
      epoch = 0;
    }
    ++epoch;
    NodeClosure& c = out[j];
    visit(j);
    while (!stack.empty()) {
      const uint32_t d = stack.back();
      stack.pop_back();
      c.accepting |= nodes[d].accepting;
      for (const ExpressionGraphNodeEdge& e : node_edges[d]) {
        if (e.symbol >= symbol_dfas.size())
          base::fatal("grouped expression graph symbol is out of range");
        const LexerDfa& dfa = symbol_dfas[e.symbol];
        const SymbolClassRows& r = rows_of(rows, e.symbol);
        if (dfa.num_states() == 0 || r.empty())
          base::fatal("grouped expression graph symbol automaton has no states");
        if (!r[0].empty()) c.entries.push_back(e.entry);
        if (!dfa.state(0).finalizers.is_empty())
          for (uint32_t t : e.targets) visit(t);
      }
      for (uint32_t v : nodes[d].epsilons) visit(v);
    }
    sort_unique(c.entries);
  }
  return out;
}

std::vector<GraphConfiguration> seed_graph_configurations(
    std::span<const uint32_t> entries, std::span<const ExpressionGraphGroup> groups,
    std::span<const uint32_t> entry_group, std::span<const uint32_t> entry_local_start,
    EdgeSetTable& table) {
  std::vector<GraphConfiguration> raw;
  raw.reserve(entries.size());
  for (uint32_t k : entries) {
    if (k >= entry_group.size() || k >= entry_local_start.size())
      base::fatal("grouped expression graph entry is out of range");
    const uint32_t g = entry_group[k];
    if (g >= groups.size()) base::fatal("grouped expression graph group is out of range");
    raw.push_back({groups[g].symbol, entry_local_start[k], g});
  }
  small_sort(raw, std::less<>{});
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  std::vector<GraphConfiguration> out;
  for (size_t i = 0; i < raw.size();) {
    size_t j = i;
    std::vector<uint32_t> run_groups;
    while (j < raw.size() && raw[j].symbol == raw[i].symbol &&
           raw[j].local_state == raw[i].local_state) {
      run_groups.push_back(raw[j].edge_set);  // the group id, still sorted
      ++j;
    }
    out.push_back({raw[i].symbol, raw[i].local_state, table.intern(std::move(run_groups))});
    i = j;
  }
  return out;
}

void canonicalize_configurations(std::vector<GraphConfiguration>& bucket, EdgeSetTable& table,
                                 std::vector<uint32_t>& scratch,
                                 std::vector<GraphConfiguration>& out) {
  small_sort(bucket, std::less<>{});
  for (size_t i = 0; i < bucket.size();) {
    size_t j = i;
    scratch.clear();
    while (j < bucket.size() && bucket[j].symbol == bucket[i].symbol &&
           bucket[j].local_state == bucket[i].local_state) {
      scratch.push_back(bucket[j].edge_set);
      ++j;
    }
    // Sorted by edge set within the run already; drop repeats.
    scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
    const uint32_t id = scratch.size() == 1 ? scratch[0] : table.union_of(scratch);
    out.push_back({bucket[i].symbol, bucket[i].local_state, id});
    i = j;
  }
}

std::vector<GroupContinuation> build_group_continuations(
    std::span<const ExpressionGraphGroup> groups, std::span<const NodeClosure> closures,
    std::span<const std::vector<GraphConfiguration>> node_seeds, EdgeSetTable& table) {
  std::vector<GroupContinuation> out(groups.size());
  std::vector<GraphConfiguration> bucket;
  std::vector<uint32_t> scratch;
  for (size_t g = 0; g < groups.size(); ++g) {
    bucket.clear();
    for (uint32_t t : groups[g].targets) {
      if (t >= closures.size() || t >= node_seeds.size())
        base::fatal("grouped expression graph node is out of range");
      bucket.insert(bucket.end(), node_seeds[t].begin(), node_seeds[t].end());
      out[g].accepting |= closures[t].accepting;
    }
    canonicalize_configurations(bucket, table, scratch, out[g].configs);
  }
  return out;
}

void expand_class_transitions(LexerDfa& dfa,
                              std::span<const std::vector<uint8_t>> class_members,
                              uint32_t class_count) {
  std::vector<LexerTransition> row;
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    row.clear();
    for (const LexerTransition& t : dfa.state(s).transitions) {
      if (t.byte >= class_count || t.byte >= class_members.size())
        base::fatal("grouped expression graph class is out of range");
      for (uint8_t b : class_members[t.byte]) row.push_back({b, t.target});
    }
    small_sort(row, [](const LexerTransition& a, const LexerTransition& b) {
      return a.byte < b.byte;
    });
    dfa.set_transitions(s, row);
  }
  dfa.invalidate_caches();
}

// ---- Determinization -------------------------------------------------------------

LexerDfa determinize_grouped_expression_graph(
    std::span<const ExpressionGraphGroup> groups, std::span<const uint32_t> entry_group,
    std::span<const uint32_t> entry_local_start, std::span<const NodeClosure> closures,
    bool start_accepting, std::span<const uint32_t> start_entries,
    std::span<const LexerDfa> symbol_dfas, std::span<const SymbolClassRows> rows,
    std::span<const std::vector<uint8_t>> class_members, uint32_t class_count, bool profile) {
  auto clock = [&]() { return profile ? base::Instant::now() : base::Instant::from_parts(0, 0); };
  const base::Instant t_setup = clock();

  EdgeSetTable table;
  std::vector<std::vector<GraphConfiguration>> node_seeds;
  node_seeds.reserve(closures.size());
  for (const NodeClosure& c : closures)
    node_seeds.push_back(
        seed_graph_configurations(c.entries, groups, entry_group, entry_local_start, table));
  const std::vector<GroupContinuation> continuations =
      build_group_continuations(groups, closures, node_seeds, table);

  using KeyPtr = std::shared_ptr<const StateKey>;
  std::vector<KeyPtr> keys;
  absl::flat_hash_map<KeyPtr, uint32_t, KeyPtrHash, KeyPtrEq> key_ids;
  {
    auto start = std::make_shared<StateKey>();
    start->configs =
        seed_graph_configurations(start_entries, groups, entry_group, entry_local_start, table);
    start->accepting = start_accepting;
    keys.push_back(start);
    key_ids.emplace(keys.back(), 0);
  }
  LexerDfa dfa(1);
  dfa.set_num_groups(1);
  const double setup_ms = profile ? t_setup.elapsed_ms() : 0.0;

  // Accepting local states and whether a local state has class moves, per
  // symbol, looked up in the hot loop.
  auto is_local_accepting = [&](uint32_t symbol, uint32_t local) {
    if (symbol >= symbol_dfas.size())
      base::fatal("grouped expression graph symbol is out of range");
    const LexerDfa& d = symbol_dfas[symbol];
    if (local >= d.num_states())
      base::fatal("grouped expression graph local state is out of range");
    return !d.state(local).finalizers.is_empty();
  };

  const base::Instant t_det = clock();
  std::vector<std::vector<GraphConfiguration>> buckets(256);
  std::array<bool, 256> flags{};
  std::array<bool, 256> touched{};
  std::vector<uint8_t> touched_list;
  std::vector<uint32_t> scratch;
  std::vector<uint32_t> worklist{0};
  std::vector<LexerTransition> row;
  double scan_ms = 0, canonicalize_ms = 0, lookup_ms = 0;
  uint64_t scanned_configs = 0, scanned_states = 0;
  uint64_t direct = 0, continued = 0, state_hits = 0, state_misses = 0;

  while (!worklist.empty()) {
    const uint32_t id = worklist.back();
    worklist.pop_back();
    const KeyPtr key = keys[id];
    ++scanned_states;
    scanned_configs += key->configs.size();
    const base::Instant t_scan = clock();
    for (const GraphConfiguration& cfg : key->configs) {
      const SymbolClassRows& sym_rows = rows_of(rows, cfg.symbol);
      for (const auto& [c, u] : row_of(sym_rows, cfg.local_state)) {
        if (!touched[c]) {
          touched[c] = true;
          touched_list.push_back(c);
        }
        if (!row_of(sym_rows, u).empty()) {
          buckets[c].push_back({cfg.symbol, u, cfg.edge_set});
          ++direct;
        }
        if (is_local_accepting(cfg.symbol, u)) {
          for (uint32_t g : table.set(cfg.edge_set)) {
            if (g >= continuations.size())
              base::fatal("grouped expression graph group is out of range");
            const GroupContinuation& k = continuations[g];
            flags[c] = flags[c] || k.accepting;
            buckets[c].insert(buckets[c].end(), k.configs.begin(), k.configs.end());
            continued += k.configs.size();
          }
        }
      }
    }
    if (profile) scan_ms += t_scan.elapsed_ms();

    std::sort(touched_list.begin(), touched_list.end());
    row.clear();
    for (uint8_t c : touched_list) {
      const base::Instant t_canon = clock();
      auto next = std::make_shared<StateKey>();
      canonicalize_configurations(buckets[c], table, scratch, next->configs);
      next->accepting = flags[c];
      buckets[c].clear();
      flags[c] = false;
      touched[c] = false;
      if (profile) canonicalize_ms += t_canon.elapsed_ms();
      if (next->configs.empty() && !next->accepting) continue;
      const base::Instant t_lookup = clock();
      uint32_t target;
      if (const auto it = key_ids.find(KeyPtr(next)); it != key_ids.end()) {
        target = it->second;
        ++state_hits;
      } else {
        target = dfa.add_state();
        keys.push_back(next);
        key_ids.emplace(keys.back(), target);
        worklist.push_back(target);
        ++state_misses;
      }
      if (profile) lookup_ms += t_lookup.elapsed_ms();
      row.push_back({c, target});
    }
    touched_list.clear();
    dfa.set_transitions(id, row);
  }
  for (uint32_t s = 0; s < dfa.num_states(); ++s) {
    base::BitSet fin(1);
    if (keys[s]->accepting) fin.insert(0);
    dfa.set_state_groups(s, std::move(fin), base::BitSet(1));
  }
  const double determinize_ms = profile ? t_det.elapsed_ms() : 0.0;
  const uint32_t pre_states = dfa.num_states();
  const uint64_t pre_transitions = dfa.transition_count();

  const base::Instant t_min = clock();
  dfa = LexerDfa::minimize(std::move(dfa));
  const double minimize_ms = profile ? t_min.elapsed_ms() : 0.0;
  const uint32_t post_states = dfa.num_states();
  const uint64_t post_transitions = dfa.transition_count();

  const base::Instant t_expand = clock();
  expand_class_transitions(dfa, class_members, class_count);
  const double expand_ms = profile ? t_expand.elapsed_ms() : 0.0;

  if (profile) {
    const double avg =
        std::max(1.0, static_cast<double>(scanned_configs) /
                          static_cast<double>(std::max<uint64_t>(scanned_states, 1)));
    char avg_text[32];
    std::snprintf(avg_text, sizeof avg_text, "%.2f", avg);
    base::DiagLine(base::DiagTag::kProfile, "tokenizer")
        .word("grouped_expression_graph")
        .kv("edge_sets", static_cast<uint64_t>(table.size()))
        .kv("union_cache_hits", table.union_cache_hits())
        .kv("union_cache_misses", table.union_cache_misses())
        .kv("pre_states", pre_states)
        .kv("pre_class_transitions", pre_transitions)
        .kv("post_states", post_states)
        .kv("post_class_transitions", post_transitions)
        .kv("post_byte_transitions", dfa.transition_count())
        .kv("avg_source_groups", std::string_view(avg_text))
        .kv("direct_group_contributions", direct)
        .kv("continuation_group_contributions", continued)
        .kv("state_hits", state_hits)
        .kv("state_misses", state_misses)
        .kv_ms("setup_ms", setup_ms)
        .kv_ms("scan_ms", scan_ms)
        .kv_ms("canonicalize_ms", canonicalize_ms)
        .kv_ms("lookup_ms", lookup_ms)
        .kv_ms("determinize_ms", determinize_ms)
        .kv_ms("minimize_ms", minimize_ms)
        .kv_ms("expand_ms", expand_ms)
        .emit();
  }
  return dfa;
}

}  // namespace quorvel::lexer
