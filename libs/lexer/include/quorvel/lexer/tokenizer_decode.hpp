// Reading a saved tokenizer: one entry for every tokenizer layout.
//
// A saved tokenizer is one byte string whose first four bytes name its
// layout (compared as a little-endian u32):
//
//   tag     layout                                     minimum length
//   "TKS3"  giant layout (class-compressed segments)  -
//   "TKP1"  packed tokenizer artifact (packed_tokenizer.hpp)  -
//   "TKS2"  compressed layout (compressed_tokenizer.hpp)      36
//   "TKF1"  fast layout, 4-byte ids, no width bytes (read only)  28
//   "TKF2"  fast layout with id widths (fast_tokenizer.hpp)   28
//   "TKF3"  fast transition prefix + packed metadata record   28
//
//   Tokenizer tok = QUORVEL_TRY(decode_tokenizer_bytes(section_bytes));
//   // or, inside a loaded constraint whose whole buffer is `backing`:
//   Tokenizer tok = QUORVEL_TRY(decode_tokenizer_section(bytes, backing, offset));
//
// Inside an artifact backing (the shared, immutable buffer of a loaded
// constraint) the fast layouts do not copy their transition bytes and
// targets: the decoded tokenizer keeps windows of the backing, and with them
// a reference that keeps the backing alive. The compressed and packed
// layouts ignore the backing and copy. Without a backing every array is
// owned by the tokenizer.
//
// Saved bytes are untrusted. Every read is bounds-checked before it happens,
// counts are multiplied with overflow checks, nothing is reserved before the
// bytes that back it are known to be present, and every malformed input ends
// in a Serialization error with one of the fixed messages listed below;
// nothing of a partly decoded tokenizer survives a failure. Profile lines
// ("[quorvel/profile][tokenizer_fast_decode]" after TKF1/TKF2,
// "[quorvel/profile][tokenizer_tkf3_decode]" after TKF3) are printed while
// QUORVEL_PROFILE_SERIALIZATION is present, looked up on every call.
//
// The reader keeps no state between calls; any number of threads may decode
// at once. Decoded tokenizers start with every lazy cache empty, except that
// a TKF3 flag presets the scalar-dispatch property.
//
// Failure messages of the fast layouts (TKF1-3):
//   "invalid fast tokenizer header"      under 4 bytes; unknown tag; a fast
//                                        tag under 28 bytes
//   "fast tokenizer offset overflow"     a read position would pass 2^64 - 1
//   "fast tokenizer vector overflow"     a u32 array's byte length overflows
//   "fast tokenizer u16 vector overflow" a u16 array's byte length overflows
//   "fast tokenizer target vector overflow", "fast tokenizer target offset
//   overflow"                            the same for the target array
//   "truncated fast tokenizer"           a header u32 is missing
//   "truncated fast tokenizer state-id width" / "... terminal-id width" /
//   "... flags" / "... reserved byte"    byte 28 / 29 / 30 / 31 missing
//   "truncated fast tokenizer groups", "truncated fast tokenizer vector",
//   "truncated fast tokenizer u16 vector", "truncated fast tokenizer
//   transition bytes", "truncated fast tokenizer targets"
//   "fast tokenizer has no states"
//   "invalid fast tokenizer id widths or flags"  widths not 2 or 4, flags
//                                        not 0 (TKF2) or 0/1 (TKF3),
//                                        reserved byte not 0
//   "fast tokenizer u16 state ids cannot address all states"
//   "fast tokenizer u16 terminal ids cannot address all terminals"
//   "invalid fast tokenizer transition offsets"
//   "fast tokenizer transition target out of range"
//   "invalid fast tokenizer metadata offsets"    (TKF1, TKF2)
//   "trailing bytes in fast tokenizer"           (TKF1, TKF2)
//   "fast tokenizer epsilon target out of range" (TKF1, TKF2)
//   "fast tokenizer terminal id out of range"    (TKF1, TKF2)
//   "invalid TKF3 metadata: " + the record reader's message
//   "invalid TKF3 packed metadata"
// TKS2: see compressed_tokenizer.hpp; TKS3: see giant_tokenizer.hpp. TKP1:
// the packed payload reader's own messages, unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/base/core_error.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer {

// Decodes a saved tokenizer of any tag. With a backing, `bytes` must be the
// backing's own bytes at `offset` (checked as decode_tokenizer_section does,
// with its messages); `offset` is ignored without a backing. Errors: the
// messages in the header comment, kind Serialization.
[[nodiscard]] base::Result<Tokenizer> decode_tokenizer(std::span<const uint8_t> bytes,
                                                       const SharedBytes& backing,
                                                       uint64_t offset);

// decode_tokenizer without a backing: every array is copied.
[[nodiscard]] base::Result<Tokenizer> decode_tokenizer_bytes(std::span<const uint8_t> bytes);

// Decodes a tokenizer section that lies inside `backing` at `offset`, so that
// the decoded tables may keep windows of the backing. Errors before decoding:
//   "fast tokenizer backing range overflow"   offset + length overflows
//   "fast tokenizer section is outside artifact backing"   the range ends
//                                             past the backing (or there is
//                                             no backing)
//   "fast tokenizer section does not match artifact backing"   `bytes` does
//                                             not start at the backing's
//                                             data + offset
// then decode_tokenizer's.
[[nodiscard]] base::Result<Tokenizer> decode_tokenizer_section(std::span<const uint8_t> bytes,
                                                               SharedBytes backing,
                                                               uint64_t offset);

}  // namespace quorvel::lexer
