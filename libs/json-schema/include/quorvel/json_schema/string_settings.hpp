// Process-wide settings of the string pattern lowering.
//
// Two switches shape how an unanchored pattern alternative becomes grammar
// (pattern_alternative_rules.hpp): the layout of the free characters before
// the match, and the chunk size of the chunked layout. Both are read from the
// environment once per process, on first use, and never change afterwards;
// the accessors may be called from any thread. The pure parsers below are the
// rules the accessors apply, exposed for tests.
//
//   if (unanchored_split_mode() == UnanchoredSplitMode::kChunkedPrefixMiddle) {
//     const std::uint64_t n = unanchored_prefix_chunk_size();  // >= 1
//   }
//
// The third setting of the string lowering, the split-literal mode, is
// json_schema_split_literal_terminals() of the lowering options.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::json_schema {

// How the characters before the match of an unanchored alternative are
// spelled: one free repetition in front of the match (open middle), or whole
// chunks of N characters followed by at most N - 1 single characters.
enum class UnanchoredSplitMode : std::uint8_t {
  kOpenMiddle = 0,
  kChunkedPrefixMiddle = 1,
};

// QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE, falling back to
// QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE; open middle by
// default. Cached for the process.
UnanchoredSplitMode unanchored_split_mode();

// QUORVEL_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE; 8 by default,
// never 0. Cached for the process.
std::uint64_t unanchored_prefix_chunk_size();

// The rule of unanchored_split_mode over the raw values of the two variables
// (nullopt when unset). A value that is not valid UTF-8 counts as unset;
// values are trimmed and ASCII-lower-cased. The split mode "chunk",
// "chunked", "chunked_prefix_middle" or "chunked-prefix-middle" selects the
// chunked layout; "legacy", "openmiddle", "open_middle" or "open-middle" the
// open middle; any other split mode (or none) defers to the fallback, read as
// a strict boolean: "1", "true", "yes", "on" give the chunked layout, every
// other value or none the open middle.
UnanchoredSplitMode parse_unanchored_split_mode(std::optional<std::string_view> split_mode,
                                                std::optional<std::string_view> chunk_prefix_middle);

// The rule of unanchored_prefix_chunk_size over the raw value: a trimmed
// unsigned decimal with an optional leading "+"; unset, invalid UTF-8, a lone
// sign, any other character, an overflow or 0 give 8.
std::uint64_t parse_unanchored_prefix_chunk_size(std::optional<std::string_view> raw);

}  // namespace quorvel::json_schema
