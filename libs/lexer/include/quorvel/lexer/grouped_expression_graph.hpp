// Grouped expression graph: the determinization of a large expression-
// labelled NFA (expression_labelled_nfa.hpp) without building the product of
// the graph and its symbol automata.
//
// The graph's nodes are joined by epsilon edges and by labelled edges; every
// label (symbol) has its own small DFA, compiled once however many edges
// carry it. Edges that leave one node with the same symbol form a group
// (one target list per group). A DFA state of the result is a set of
// configurations: a configuration (X, t, e) is "inside symbol X at local
// state t, and when X completes, continue with the groups of edge set e".
// Configurations of one state are merged per (symbol, local state), their
// edge sets united, so the state count does not grow with the number of
// edges; edge sets are interned and their unions cached.
//
// Everything runs over byte classes: each symbol DFA is given as class rows
// (per local state, its (class, target) pairs), the class-level DFA is
// determinized and minimized, and only then expanded to bytes.
//
//   std::vector<NodeClosure> closures =
//       compute_node_closures(nodes, node_edges, symbol_dfas, rows);
//   LexerDfa dfa = determinize_grouped_expression_graph(
//       groups, entry_group, entry_local_start, closures, start_accepting,
//       start_entries, symbol_dfas, rows, class_members, class_count, profile);
//
// Entries: an entry is one way to start a labelled edge, (group, local start
// state); node closures list entry ids.
//
// All tables live for one call. Out-of-range ids (entry, group, symbol,
// local state, class) and symbol automata without states are broken
// invariants (fatal); nothing fails otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {

// Per local state of a symbol DFA: (class id, target local state) pairs in
// ascending class order.
using SymbolClassRow = std::vector<std::pair<uint8_t, uint32_t>>;
using SymbolClassRows = std::vector<SymbolClassRow>;  // one row per local state

// Edges out of one node carrying one symbol: the union of their targets
// (ascending, no repeats) and the symbol.
struct ExpressionGraphGroup {
  std::vector<uint32_t> targets;
  uint32_t symbol = 0;
};

// One node of the graph as compute_node_closures reads it.
struct ExpressionGraphNode {
  std::vector<uint32_t> epsilons;  // epsilon successors
  bool accepting = false;
};

// One labelled edge as compute_node_closures reads it.
struct ExpressionGraphNodeEdge {
  std::span<const uint32_t> targets;
  uint32_t symbol = 0;
  uint32_t entry = 0;
};

// The entries that start from a node without consuming a byte (through
// epsilon edges and edges whose symbol matches the empty string), ascending
// and duplicate-free, and whether an accepting node is reached that way.
struct NodeClosure {
  std::vector<uint32_t> entries;
  bool accepting = false;

  friend bool operator==(const NodeClosure&, const NodeClosure&) = default;
};

// (symbol, local state, edge-set id). A canonical list is sorted by
// (symbol, local state) with one configuration per pair.
struct GraphConfiguration {
  uint32_t symbol = 0;
  uint32_t local_state = 0;
  uint32_t edge_set = 0;

  friend bool operator==(const GraphConfiguration&, const GraphConfiguration&) = default;
  friend auto operator<=>(const GraphConfiguration&, const GraphConfiguration&) = default;
};

// Interned edge sets (sorted, duplicate-free lists of group ids; id = order
// of creation) with a cache of unions keyed by the sorted list of two or
// more set ids.
class EdgeSetTable {
 public:
  EdgeSetTable();
  ~EdgeSetTable();
  EdgeSetTable(const EdgeSetTable&) = delete;
  EdgeSetTable& operator=(const EdgeSetTable&) = delete;

  // The id of the set `groups` (sorted, duplicate-free), created when new.
  uint32_t intern(std::vector<uint32_t> groups);
  // The id of the union of the sets `ids` (sorted, duplicate-free, two or
  // more), through the union cache.
  uint32_t union_of(std::span<const uint32_t> ids);

  const std::vector<uint32_t>& set(uint32_t id) const { return *sets_.at(id); }
  size_t size() const { return sets_.size(); }
  uint64_t union_cache_hits() const { return hits_; }
  uint64_t union_cache_misses() const { return misses_; }

 private:
  struct Maps;
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> sets_;
  std::unique_ptr<Maps> maps_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// The closure of every node, in node order: over the nodes reachable through
// epsilon edges and through edges whose symbol DFA accepts at local state 0,
// the entries of the edges whose symbol has a class transition out of local
// state 0; accepting when an accepting node is reached. `node_edges[j]` are
// the labelled edges of node j.
std::vector<NodeClosure> compute_node_closures(
    std::span<const ExpressionGraphNode> nodes,
    std::span<const std::vector<ExpressionGraphNodeEdge>> node_edges,
    std::span<const LexerDfa> symbol_dfas, std::span<const SymbolClassRows> rows);

// Canonical configurations of an entry list: entry k gives (symbol of its
// group, its local start state, its group); one configuration per (symbol,
// local state) with the interned set of the groups met with it.
std::vector<GraphConfiguration> seed_graph_configurations(
    std::span<const uint32_t> entries, std::span<const ExpressionGraphGroup> groups,
    std::span<const uint32_t> entry_group, std::span<const uint32_t> entry_local_start,
    EdgeSetTable& table);

// Sorts `bucket` and appends its canonical form to `out` (runs of one
// (symbol, local state) merged, their edge sets united through the table).
// `scratch` is reused between calls.
void canonicalize_configurations(std::vector<GraphConfiguration>& bucket, EdgeSetTable& table,
                                 std::vector<uint32_t>& scratch,
                                 std::vector<GraphConfiguration>& out);

// What follows the completion of a group's symbol: the canonical union of
// the seed configurations of its target nodes, and whether any target's
// closure accepts.
struct GroupContinuation {
  std::vector<GraphConfiguration> configs;
  bool accepting = false;
};
std::vector<GroupContinuation> build_group_continuations(
    std::span<const ExpressionGraphGroup> groups, std::span<const NodeClosure> closures,
    std::span<const std::vector<GraphConfiguration>> node_seeds, EdgeSetTable& table);

// Rewrites a DFA whose transitions carry class ids in the byte slot into
// byte transitions (every byte of each class). Fatal for a class id at or
// above class_count.
void expand_class_transitions(LexerDfa& dfa,
                              std::span<const std::vector<uint8_t>> class_members,
                              uint32_t class_count);

// The one-group DFA (group 0) of the graph: subset construction over class
// rows from the start entries, minimization at class level, expansion to
// bytes. With `profile`, writes the line "[quorvel/profile][tokenizer]
// grouped_expression_graph edge_sets=.. union_cache_hits=..
// union_cache_misses=.. pre_states=.. pre_class_transitions=.. post_states=..
// post_class_transitions=.. post_byte_transitions=.. avg_source_groups=..
// direct_group_contributions=.. continuation_group_contributions=..
// state_hits=.. state_misses=.. setup_ms=.. scan_ms=.. canonicalize_ms=..
// lookup_ms=.. determinize_ms=.. minimize_ms=.. expand_ms=..".
LexerDfa determinize_grouped_expression_graph(
    std::span<const ExpressionGraphGroup> groups, std::span<const uint32_t> entry_group,
    std::span<const uint32_t> entry_local_start, std::span<const NodeClosure> closures,
    bool start_accepting, std::span<const uint32_t> start_entries,
    std::span<const LexerDfa> symbol_dfas, std::span<const SymbolClassRows> rows,
    std::span<const std::vector<uint8_t>> class_members, uint32_t class_count, bool profile);

}  // namespace quorvel::lexer
