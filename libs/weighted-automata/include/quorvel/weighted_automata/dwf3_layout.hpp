// DWF3: the wide, fixed-width runtime DWA section that a loaded constraint
// reads in place. Its token sets are the fast wire's varint token chunks
// copied byte for byte and reached through one u32 location per set
// (chunk index << 24 | byte offset of the set inside its chunk); everything
// else is little-endian u32 tables with no padding:
//
//   0   "DWF3"            4          start state u32
//   8   chunk count C     12         token-set count T
//   16  C x (u32 byte length, u32 set count)
//   ..  T x u32 locations, T x u32 word spans, the chunk bodies back to back,
//   ..  the wide tables: geometries, weights, weight token ids, the label /
//       target / weight-id pools (values then spans), rows, states.
//
// parse_dwf3_section checks the layout and, beyond what the lookups would
// check one read at a time, every content of the section: each chunk is
// walked and must hold exactly its sets at exactly the recorded locations,
// every set decodes to ascending disjoint ranges with the stored word
// spans, and every index of the wide tables names an existing entry, with
// labels strictly ascending inside every label span. A section that loads
// therefore never answers a lookup with a wrong or unreadable value.
//
// write_dwf3_section is the writer the runtime section emitter uses; it
// declines (none) for an automaton that does not qualify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/weighted_automata/packed_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

// What an in-place section parser hands back: the section's start state and
// the view into the buffer (which holds one reference to the buffer).
struct ParsedRuntimeSection {
  StateId start_state = 0;
  BackedPackedRuntimeDwa backed;
};

// Parses the DWF3 section at [section_start, section_start + section_len)
// of `backing`. Serialization errors, first failing check wins: "overflowing
// DWF3 backing range", "DWF3 section is outside artifact backing", "invalid
// backed runtime DWA header", "truncated DWF3 <table>", "overflowing DWF3
// <table> range", "overflowing DWF3 token-set count", "DWF3 chunk offset
// exceeds u32", "truncated DWF3 chunk body", "DWF3 token-set count
// mismatch", "truncated DWF3 u32", "DWF3 geometry offset exceeds u32",
// "DWF3 row-pool span counts do not match", "trailing bytes in DWF3 runtime
// DWA", "invalid DWF3 start state", then the content checks ("DWF3 token
// chunk ...", "DWF3 token set ...", "DWF3 row names a span outside its
// pool", "DWF3 transition labels are not strictly increasing", ...).
[[nodiscard]] base::Result<ParsedRuntimeSection> parse_dwf3_section(ArtifactBuffer backing,
                                                                   std::size_t section_start,
                                                                   std::size_t section_len);

// The DWF3 bytes of `dwa`, or none when it does not qualify: it needs
// fast_wire_token_chunks (at most 255 chunks, each a well-formed chunk
// whose sets all begin below byte 2^24) and materialized_token_word_spans
// with one entry per recorded set and per token set of the automaton. The
// tables written are the owned wide lists. Sized exactly, allocated once.
std::optional<std::vector<std::uint8_t>> write_dwf3_section(const PackedRuntimeDwa& dwa);

}  // namespace quorvel::weighted_automata
