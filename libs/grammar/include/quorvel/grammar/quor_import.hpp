// quor import: source text -> QuorBlock -> NamedGrammar, with the extern
// tokens of the source bound to exact model token ids.
//
//   NamedGrammar g = QUORVEL_TRY(import_quor("quor 1; start s; nt s = 'x';"));
//   GrammarDef def = QUORVEL_TRY(lower_named_grammar_ast(g));
//
//   // A versioned source may declare extern tokens; each must be bound once:
//   NamedGrammar h = QUORVEL_TRY(import_quor_with_token_bindings(
//       "quor 1; start s; extern token EOS; nt s = 'x' EOS;",
//       {ExactTokenBinding{"EOS", {2}}}));
//
// Extern tokens are named by extern key: their own name in the top block,
// "<subgrammar key>::<name>" inside a subgrammar. The plain import refuses
// external grammars ("extern grammar NAME;"), which are bound elsewhere.
//
// Errors are GrammarParse errors with the parser's, the lowering's, or these
// messages:
//   "external subgrammars require from_quor_with_external_subgrammars and
//    explicit bindings"
//   "external terminal {} is declared more than once"
//   "external terminal binding {} was supplied more than once"
//   "external terminal binding {} must contain at least one token ID"
//   "external terminal binding {} contains a duplicate token ID"
//   "exact-token binding was supplied for unknown external terminal {}"
//   "QUOR declares external terminal {}, but no exact-token binding was supplied"
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/grammar/grammar_expr.hpp"
#include "quorvel/grammar/quor_syntax.hpp"

namespace quorvel::grammar {

// The model token ids that an extern token stands for, by extern key.
struct ExactTokenBinding {
  std::string key;
  std::vector<std::uint32_t> token_ids;
};

// tokenize_quor, QuorParser::create (version header) and parse_quor: the top
// block of `source`, or the first tokenizer or parser message. No other check.
base::Result<QuorBlock> parse_quor_source(std::string_view source);

// The extern keys of all extern tokens below `block`, in tree order: the
// block's own extern tokens in source order, then those of each inline
// subgrammar body in source order, walked the same way. `key_prefix` is the
// block's extern key (empty for the top block). Appends to `keys`. Fails only
// on block trees nested past kMaxGrammarNesting.
base::Result<void> collect_extern_token_names(const QuorBlock& block, std::string_view key_prefix,
                                              std::vector<std::string>& keys);

// Checks `bindings` against the extern tokens of the tree and writes the
// ids, sorted ascending, into every extern token. In order:
//   1. two extern tokens with one key: the first repeated key in tree order,
//      "external terminal {} is declared more than once";
//   2. bindings in the order given: a key seen before, "external terminal
//      binding {} was supplied more than once"; no ids, "... must contain at
//      least one token ID"; an id twice, "... contains a duplicate token ID";
//   3. the first bound key (ascending) that is no extern token:
//      "exact-token binding was supplied for unknown external terminal {}";
//   4. the first extern token key (ascending) without binding: "QUOR declares
//      external terminal {}, but no exact-token binding was supplied".
// On failure the tree is left unchanged.
base::Result<void> apply_exact_token_bindings(QuorBlock& block,
                                              const std::vector<ExactTokenBinding>& bindings);

// parse_quor_source; refuses a source with an external grammar at any depth;
// apply_exact_token_bindings with no bindings; lower_quor_block with no
// placeholders. The lowered NamedGrammar.
base::Result<NamedGrammar> import_quor(std::string_view source);

// As import_quor, with the caller's exact-token bindings.
base::Result<NamedGrammar> import_quor_with_token_bindings(
    std::string_view source, const std::vector<ExactTokenBinding>& bindings);

}  // namespace quorvel::grammar
