// An exact matcher that walks the syntax tree itself: for a node and a start
// position it computes the set of end positions (memoized per node and
// position), so its cost is polynomial in the text length whatever the
// pattern. It serves the assertions the RE2 back end cannot express and is
// the reference the tests compare the engines against.
//
// Not for long texts: the memo holds up to (nodes x positions) sets.
#pragma once

#include <string_view>

#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::regex::internal {

// Whether `tree` matches `text` exactly (from byte 0 to the end).
bool tree_full_match(const SyntaxTree& tree, std::string_view text);

// Whether `tree` matches somewhere in `text`; starts are tried at every
// character boundary of valid UTF-8 (every byte otherwise) and at the end.
bool tree_search(const SyntaxTree& tree, std::string_view text);

// Whether the assertion holds at byte position `pos` of `text`.
bool look_holds(LookKind kind, std::string_view text, size_t pos);

}  // namespace quorvel::regex::internal
