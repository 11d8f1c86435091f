// Lexer groups of quor scopes turned into partitions, and the merging of
// partitions the lexer cannot keep apart. See quor_lexer_groups.hpp.
#include "quorvel/grammar/quor_lexer_groups.hpp"

#include <algorithm>
#include <utility>

#include "quor_text.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::grammar {

void add_partition_edge(QuorPartitionGraph& graph, const std::string& a, const std::string& b) {
  if (a == b) {
    graph[a];  // a self edge only registers the node
    return;
  }
  graph[a].insert(b);
  graph[b].insert(a);
}

base::Result<void> lower_quor_lexer_groups(const QuorBlock& block, const NamedGrammar& flat,
                                           const QuorKindMap& kinds,
                                           const std::vector<std::string>& emitting_terminals,
                                           const std::map<std::string, std::string>& atom_groups,
                                           const base::FxHashMap<std::string, std::string>& rename,
                                           bool top_scope, std::uint64_t scope_number,
                                           std::string_view label, QuorLoweringContext& context) {
  // Every group the scope names, in byte order.
  std::set<std::string> groups;
  for (const auto& [terminal, group] : block.terminal_groups) groups.insert(group);
  for (const auto& [literal, group] : flat.literal_lexer_groups) groups.insert(group);
  if (block.catch_all_group) groups.insert(*block.catch_all_group);
  for (const auto& [atom, group] : atom_groups) groups.insert(group);

  // A globally unique partition per group; the top scope, lowered first,
  // keeps the group names themselves.
  std::map<std::string, std::string> partition_of;
  for (const std::string& group : groups) {
    const std::string candidate =
        top_scope ? group : quor_detail::cat("__quor_subgrammar_", scope_number, "_lexer_", group);
    std::string name = candidate;
    for (std::uint64_t n = 1; context.used_partition_names.contains(name); ++n) {
      name = quor_detail::cat(candidate, "_", n);
    }
    context.used_partition_names.insert(name);
    partition_of.emplace(group, std::move(name));
  }

  // Emitting terminals (lexer atoms included) to their partitions.
  for (const std::string& terminal : emitting_terminals) {
    const std::string* group = nullptr;
    if (auto it = block.terminal_groups.find(terminal); it != block.terminal_groups.end()) {
      group = &it->second;
    } else if (auto at = atom_groups.find(terminal); at != atom_groups.end()) {
      group = &at->second;
    } else if (block.catch_all_group) {
      group = &*block.catch_all_group;
    }
    if (group == nullptr) continue;
    auto final_name = rename.find(terminal);
    if (final_name == rename.end()) base::fatal("local emitting terminal must be mapped");
    auto partition = partition_of.find(*group);
    if (partition == partition_of.end()) base::fatal("scope-local partition must be allocated");
    context.terminal_partitions[final_name->second] = partition->second;
  }

  // A group may only list the scope's own emitting terminals.
  for (const auto& [terminal, group] : block.terminal_groups) {
    auto kind = kinds.find(terminal);
    if (kind == kinds.end() || kind->second != QuorDefinitionKind::Terminal) {
      return base::GrammarParseError(
          quor_detail::cat("lexer group in ", label,
                           " references non-local or non-emitting terminal '", terminal, "'"));
    }
  }

  // Grouped literals, unless a default group turned every literal of the
  // parser rules into a lexer atom (assigned with the terminals above).
  if (!block.catch_all_group) {
    for (const auto& [literal, group] : flat.literal_lexer_groups) {
      auto partition = partition_of.find(group);
      if (partition == partition_of.end()) base::fatal("scope-local partition must be allocated");
      context.literal_partition_pairs.emplace_back(literal, partition->second);
    }
  }
  return {};
}

QuorPartitionMaps merge_quor_partitions(const QuorLoweringContext& context,
                                        const std::map<std::string, lexer::Expr>& resolved) {
  QuorPartitionGraph graph;

  // Terminals with equal lexer expressions join their partitions.
  base::FxHashMap<lexer::Expr, std::string> partition_by_expr;
  for (const auto& [terminal, partition] : context.terminal_partitions) {
    add_partition_edge(graph, partition, partition);
    auto expr = resolved.find(terminal);
    if (expr == resolved.end()) continue;
    auto [it, inserted] = partition_by_expr.try_emplace(expr->second, partition);
    if (!inserted) add_partition_edge(graph, it->second, partition);
  }

  // One literal assigned to two partitions joins them.
  std::map<std::string, std::string> partition_by_literal;
  for (const auto& [literal, partition] : context.literal_partition_pairs) {
    add_partition_edge(graph, partition, partition);
    auto [it, inserted] = partition_by_literal.try_emplace(literal, partition);
    if (!inserted) add_partition_edge(graph, it->second, partition);
  }

  // Connected components, each named by its smallest member.
  std::map<std::string, std::string> representative;
  for (const auto& [node, neighbours] : graph) {
    if (representative.contains(node)) continue;
    std::vector<std::string> component;
    std::vector<const std::string*> stack{&node};
    std::set<std::string> seen{node};
    while (!stack.empty()) {
      const std::string* current = stack.back();
      stack.pop_back();
      component.push_back(*current);
      for (const std::string& next : graph.at(*current)) {
        if (seen.insert(next).second) stack.push_back(&next);
      }
    }
    if (component.empty()) base::fatal("partition component must be non-empty");
    const std::string smallest = *std::min_element(component.begin(), component.end());
    for (const std::string& member : component) representative[member] = smallest;
  }

  // The result maps.
  QuorPartitionMaps maps;
  for (const auto& [terminal, partition] : context.terminal_partitions) {
    maps.terminal_partitions[terminal] = representative.at(partition);
  }
  for (const auto& [literal, partition] : context.literal_partition_pairs) {
    maps.literal_partitions[literal] = representative.at(partition);
  }
  return maps;
}

}  // namespace quorvel::grammar
