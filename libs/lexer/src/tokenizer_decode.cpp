// decode_tokenizer: the tag dispatch over every saved tokenizer layout, and
// the check that a section handed in with an artifact backing really is the
// backing's own bytes before any decoder keeps windows of it.
#include "quorvel/lexer/tokenizer_decode.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/record_encoding.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/lexer/giant_tokenizer.hpp"
#include "quorvel/lexer/packed_tokenizer.hpp"
#include "tokenizer_decode_internal.hpp"
#include "tokenizer_wire_internal.hpp"

namespace quorvel::lexer {

namespace {

using wire_detail::tag_value;
using wire_detail::wire_error;

constexpr uint32_t kTagTks3 = tag_value("TKS3");
constexpr uint32_t kTagTkp1 = tag_value("TKP1");
constexpr uint32_t kTagTks2 = tag_value("TKS2");
constexpr uint32_t kTagTkf1 = tag_value("TKF1");
constexpr uint32_t kTagTkf2 = tag_value("TKF2");
constexpr uint32_t kTagTkf3 = tag_value("TKF3");

constexpr uint64_t kCompressedMinLen = 36;
constexpr uint64_t kFastMinLen = 28;

// The three range checks of a backed section; none when it is sound.
std::optional<std::string_view> backing_mismatch(std::span<const uint8_t> bytes,
                                                 const SharedBytes& backing, uint64_t offset) {
  if (offset > std::numeric_limits<uint64_t>::max() - bytes.size()) {
    return "fast tokenizer backing range overflow";
  }
  if (backing == nullptr || offset + bytes.size() > backing->size()) {
    return "fast tokenizer section is outside artifact backing";
  }
  if (bytes.data() != backing->data() + offset) {
    return "fast tokenizer section does not match artifact backing";
  }
  return std::nullopt;
}

base::Result<Tokenizer> dispatch(std::span<const uint8_t> bytes, const SharedBytes* backing,
                                 uint64_t offset) {
  std::optional<base::Instant> profile_start;
  if (base::switches::read_now::profile_serialization()) profile_start = base::Instant::now();
  if (bytes.size() < 4) return wire_error("invalid fast tokenizer header");
  const uint32_t tag = wire_detail::load_u32(bytes.data());
  if (tag == kTagTks3) return decode_giant_tokenizer(bytes, backing, offset);
  if (tag == kTagTkp1) {
    base::RecordReader reader(bytes.subspan(4));
    base::Result<Tokenizer> tok = decode_packed_tokenizer_payload(reader);
    if (!tok.has_value()) return wire_error(tok.error().message());
    return tok;
  }
  if (tag == kTagTks2) {
    if (bytes.size() < kCompressedMinLen) return wire_error("invalid compressed tokenizer header");
    return wire_detail::decode_compressed_tokenizer(bytes);
  }
  if (bytes.size() < kFastMinLen || (tag != kTagTkf1 && tag != kTagTkf2 && tag != kTagTkf3)) {
    return wire_error("invalid fast tokenizer header");
  }
  return wire_detail::decode_fast_tokenizer(bytes, tag, {backing, offset}, profile_start);
}

}  // namespace

base::Result<Tokenizer> decode_tokenizer(std::span<const uint8_t> bytes, const SharedBytes& backing,
                                         uint64_t offset) {
  if (backing == nullptr) return dispatch(bytes, nullptr, 0);
  if (const auto mismatch = backing_mismatch(bytes, backing, offset)) return wire_error(*mismatch);
  return dispatch(bytes, &backing, offset);
}

base::Result<Tokenizer> decode_tokenizer_bytes(std::span<const uint8_t> bytes) {
  return dispatch(bytes, nullptr, 0);
}

base::Result<Tokenizer> decode_tokenizer_section(std::span<const uint8_t> bytes,
                                                 SharedBytes backing, uint64_t offset) {
  // The caller's reference is released when this returns, on either path;
  // decoded windows hold their own.
  if (const auto mismatch = backing_mismatch(bytes, backing, offset)) return wire_error(*mismatch);
  return dispatch(bytes, &backing, offset);
}

}  // namespace quorvel::lexer
