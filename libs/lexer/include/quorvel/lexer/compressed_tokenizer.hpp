// The compressed tokenizer layout "TKS2": the saved form of a tokenizer whose
// large regular state runs are compressed transition segments (rows over a
// byte-class alphabet). States outside every segment keep explicit
// transition lists in flat arrays; every state keeps its epsilon, finalizer
// and future lists in flat arrays; the segments follow as one record.
//
// Layout (little-endian, no gaps; n states, T terminals, E_x transitions of
// the states outside every segment, E_e / E_f / E_u epsilon targets,
// finalizer ids and future ids over all states, L segment record length;
// sw = 2 when n <= 65,536 else 4, tw = 2 when T <= 65,536 else 4, neither
// stored):
//
//   0  "TKS2"   4 u32 T   8 u32 n   12 u32 E_x   16 u32 E_e   20 u32 E_f
//   24 u32 E_u  28 u64 L
//   36 T group byte sets (32 bytes each: lo, hi)
//      transition offsets 4 (n + 1) (0 for a covered state), bytes E_x,
//      targets sw E_x; epsilon offsets 4 (n + 1), targets sw E_e;
//      finalizer offsets 4 (n + 1), ids tw E_f; future offsets 4 (n + 1),
//      ids tw E_u; the segment list in the compact record encoding (L bytes)
//
// 52 + 16 n + 32 T + E_x + sw (E_x + E_e) + tw (E_f + E_u) + L bytes in all.
//
//   std::vector<uint8_t> bytes = encode_compressed_tokenizer(tokenizer);
//   Tokenizer back = QUORVEL_TRY(decode_tokenizer_bytes(bytes));
//
// The reader (entered through decode_tokenizer) rebuilds a full LexerDfa
// with one state per stored state and attaches the segments; the result
// holds no reference to an artifact backing. Its messages (kind
// Serialization):
//   "invalid compressed tokenizer header"  under 36 bytes
//   "compressed tokenizer offset overflow"
//   "truncated compressed tokenizer", "truncated compressed tokenizer
//   segment length", "truncated compressed tokenizer groups", "truncated
//   compressed tokenizer vector", "truncated compressed tokenizer ids",
//   "truncated compressed tokenizer transition bytes"
//   "compressed tokenizer has no states"
//   "invalid compressed tokenizer K offsets", K one of "transition",
//   "epsilon", "finalizer", "future"
//   "compressed tokenizer transition bytes are not ascending"  a stored row
//                               whose bytes are not strictly ascending
//   "compressed tokenizer transition target is out of range"
//   "compressed tokenizer epsilon target is out of range"
//   "compressed tokenizer terminal id is out of range"
//   "compressed tokenizer segment length overflow", "truncated compressed
//   tokenizer segments", "trailing bytes in compressed tokenizer"
//   the record reader's message, for a malformed segment record
//   "invalid compressed tokenizer segment state range"  segments out of
//                               order, overlapping, past n, or without
//                               state_count + 1 row offsets
//   "invalid compressed tokenizer segment rows"  a segment that is not
//                               well formed (compressed_segment_is_well_formed:
//                               byte classes, class members, row offsets,
//                               class order and local targets), so that no
//                               row query of the tokenizer can fail on it
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// The TKS2 bytes of `tokenizer`. A tokenizer holding packed forms (packed
// compressed segments, packed rows, row blocks, packed metadata or metadata
// segments) is first turned into its plain equivalent: packed segments back
// to compressed ones (stable-sorted by state_offset after the existing
// compressed segments), packed rows and metadata expanded into the DFA.
// Never fails; fatal errors: "compressed tokenizer segments should
// serialize", and a DFA with fewer groups than terminals.
std::vector<uint8_t> encode_compressed_tokenizer(const Tokenizer& tokenizer);

}  // namespace quorvel::lexer
