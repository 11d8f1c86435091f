// Layout decoders behind decode_tokenizer (tokenizer_decode.cpp), one per
// layout family. Each receives the whole byte string (tag included) after
// the dispatcher has checked the tag and the layout's minimum length.
#pragma once

#include <cstdint>
#include <span>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/diagnostics.hpp"
#include "quorvel/lexer/packed_runtime.hpp"
#include "quorvel/lexer/tokenizer.hpp"

namespace quorvel::lexer::wire_detail {

// Where the decoded bytes sit inside an artifact backing, when they do: the
// fast decoder keeps windows at backing offset + cursor position.
struct BackingPlace {
  const SharedBytes* backing = nullptr;  // null: copy everything
  uint64_t offset = 0;                   // of byte 0 of the decoded bytes
};

// TKF1, TKF2, TKF3 (`tag` is the first four bytes). `profile_start` is set
// when profile lines are on.
base::Result<Tokenizer> decode_fast_tokenizer(std::span<const uint8_t> bytes, uint32_t tag,
                                              BackingPlace place,
                                              const std::optional<base::Instant>& profile_start);

// TKS2 (at least 36 bytes).
base::Result<Tokenizer> decode_compressed_tokenizer(std::span<const uint8_t> bytes);

}  // namespace quorvel::lexer::wire_detail
