// quor import entries: parse, bind extern tokens, lower. See quor_import.hpp.
#include "quorvel/grammar/quor_import.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "quor_text.hpp"
#include "quorvel/grammar/nesting_limit.hpp"
#include "quorvel/grammar/quor_lowering.hpp"
#include "quorvel/grammar/quor_parser.hpp"
#include "quorvel/grammar/quor_scope.hpp"
#include "quorvel/grammar/quor_tokenizer.hpp"

namespace quorvel::grammar {
namespace {

base::Result<void> collect_token_keys_at(const QuorBlock& block, std::string_view key_prefix,
                                         std::vector<std::string>& keys, std::uint32_t depth) {
  QUORVEL_TRY_VOID(check_nesting(depth));
  for (const QuorExternToken& token : block.extern_tokens) {
    keys.push_back(quor_child_key(key_prefix, token.name));
  }
  for (const QuorSubgrammar& sub : block.subgrammars) {
    if (const QuorBlock* body = quor_subgrammar_body(sub)) {
      QUORVEL_TRY_VOID(
          collect_token_keys_at(*body, quor_child_key(key_prefix, sub.name), keys, depth + 1));
    }
  }
  return {};
}

// Writes the recorded ids into every extern token of the tree. The tree was
// walked once already by collect_token_keys_at, so its depth is known to be
// within the limit.
void assign_extern_token_ids(QuorBlock& block, std::string_view key_prefix,
                             const std::map<std::string, std::vector<std::uint32_t>>& ids) {
  for (QuorExternToken& token : block.extern_tokens) {
    auto it = ids.find(quor_child_key(key_prefix, token.name));
    if (it != ids.end()) token.token_ids = it->second;
  }
  for (QuorSubgrammar& sub : block.subgrammars) {
    if (sub.body) assign_extern_token_ids(**sub.body, quor_child_key(key_prefix, sub.name), ids);
  }
}

base::Result<QuorBlock> parse_and_bind(std::string_view source,
                                       const std::vector<ExactTokenBinding>& bindings) {
  QuorBlock block = QUORVEL_TRY(parse_quor_source(source));
  for (const QuorSubgrammar& sub : block.subgrammars) {
    if (has_extern_subgrammar(sub)) {
      return base::GrammarParseError(
          "external subgrammars require from_quor_with_external_subgrammars and explicit "
          "bindings");
    }
  }
  QUORVEL_TRY_VOID(apply_exact_token_bindings(block, bindings));
  return block;
}

}  // namespace

base::Result<QuorBlock> parse_quor_source(std::string_view source) {
  std::vector<QuorToken> tokens = QUORVEL_TRY(tokenize_quor(source));
  QuorParser parser = QUORVEL_TRY(QuorParser::create(std::move(tokens)));
  return parse_quor(parser);
}

base::Result<void> collect_extern_token_names(const QuorBlock& block, std::string_view key_prefix,
                                              std::vector<std::string>& keys) {
  return collect_token_keys_at(block, key_prefix, keys, 0);
}

base::Result<void> apply_exact_token_bindings(QuorBlock& block,
                                              const std::vector<ExactTokenBinding>& bindings) {
  // Declared keys, each once.
  std::vector<std::string> declared_list;
  QUORVEL_TRY_VOID(collect_extern_token_names(block, "", declared_list));
  std::set<std::string> declared;
  for (const std::string& key : declared_list) {
    if (!declared.insert(key).second) {
      return base::GrammarParseError(
          quor_detail::cat("external terminal ", key, " is declared more than once"));
    }
  }

  // Bindings, each once, non-empty, without repeated ids.
  std::map<std::string, std::vector<std::uint32_t>> bound;
  for (const ExactTokenBinding& binding : bindings) {
    if (bound.contains(binding.key)) {
      return base::GrammarParseError(quor_detail::cat("external terminal binding ", binding.key,
                                                      " was supplied more than once"));
    }
    if (binding.token_ids.empty()) {
      return base::GrammarParseError(quor_detail::cat("external terminal binding ", binding.key,
                                                      " must contain at least one token ID"));
    }
    std::vector<std::uint32_t> ids = binding.token_ids;
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
      return base::GrammarParseError(quor_detail::cat("external terminal binding ", binding.key,
                                                      " contains a duplicate token ID"));
    }
    bound.emplace(binding.key, std::move(ids));
  }

  // Bindings without declaration, then declarations without binding,
  // both in ascending key order.
  for (const auto& [key, ids] : bound) {
    if (!declared.contains(key)) {
      return base::GrammarParseError(
          quor_detail::cat("exact-token binding was supplied for unknown external terminal ", key));
    }
  }
  for (const std::string& key : declared) {
    if (!bound.contains(key)) {
      return base::GrammarParseError(quor_detail::cat("QUOR declares external terminal ", key,
                                                      ", but no exact-token binding was supplied"));
    }
  }

  // All checks passed: write the ids.
  assign_extern_token_ids(block, "", bound);
  return {};
}

base::Result<NamedGrammar> import_quor(std::string_view source) {
  return import_quor_with_token_bindings(source, {});
}

base::Result<NamedGrammar> import_quor_with_token_bindings(
    std::string_view source, const std::vector<ExactTokenBinding>& bindings) {
  QuorBlock block = QUORVEL_TRY(parse_and_bind(source, bindings));
  QuorLoweringResult lowered = QUORVEL_TRY(lower_quor_block(block, {}));
  return std::move(lowered.grammar);
}

}  // namespace quorvel::grammar
