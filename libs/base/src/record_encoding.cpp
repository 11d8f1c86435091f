// The out-of-line half of the record reader: failure texts, text strings with
// their UTF-8 check, and the reservation rule of bit-set word lists. The
// generic codecs live in the header because they are templates over every
// saved type.
//
// UTF-8 faults are reported the way readers of these bytes have always
// reported them: the index is the number of valid bytes before the faulty
// sequence, and the fault is either "invalid sequence of L bytes" (the bytes
// that can never start a valid character there) or "incomplete sequence"
// (the input ends inside a character that was valid so far).
#include "quorvel/base/record_encoding.hpp"

#include <sys/sysinfo.h>

#include <limits>

#include "quorvel/base/utf8.hpp"

namespace quorvel::base {
namespace {

struct Utf8Fault {
  std::size_t valid_up_to;  // bytes before the faulty sequence
  int error_len;            // 1..3 bytes that are invalid; 0 = incomplete
};

// The length of the character a leading byte announces; 0 for bytes that
// never lead one (continuations, the overlong C0/C1, and F5..FF beyond
// U+10FFFF).
int utf8_char_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  if (first < 0xC2) return 0;
  if (first < 0xE0) return 2;
  if (first < 0xF0) return 3;
  if (first < 0xF5) return 4;
  return 0;
}

// The first fault of `bytes`, or none when they are valid UTF-8. Checks the
// second byte of three- and four-byte sequences against the ranges that
// exclude overlong forms, surrogates and values past U+10FFFF, so that the
// reported length counts exactly the bytes that cannot belong to a
// character.
std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Saved texts are mostly ASCII: skip eight such bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, bytes.data() + i, 8);
      if ((block & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // True when the input ends before offset `k` of the sequence.
    const auto incomplete = [&](std::size_t k) { return start + k >= n; };
    switch (utf8_char_width(first)) {
      case 2:
        if (incomplete(1)) return Utf8Fault{start, 0};
        if (!is_utf8_continuation(bytes[start + 1])) return Utf8Fault{start, 1};
        i = start + 2;
        break;
      case 3: {
        if (incomplete(1)) return Utf8Fault{start, 0};
        const std::uint8_t second = bytes[start + 1];
        const bool second_ok =
            (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
            (first >= 0xE1 && first <= 0xEC && is_utf8_continuation(second)) ||
            (first == 0xED && second >= 0x80 && second <= 0x9F) ||
            (first >= 0xEE && is_utf8_continuation(second));
        if (!second_ok) return Utf8Fault{start, 1};
        if (incomplete(2)) return Utf8Fault{start, 0};
        if (!is_utf8_continuation(bytes[start + 2])) return Utf8Fault{start, 2};
        i = start + 3;
        break;
      }
      case 4: {
        if (incomplete(1)) return Utf8Fault{start, 0};
        const std::uint8_t second = bytes[start + 1];
        const bool second_ok =
            (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
            (first >= 0xF1 && first <= 0xF3 && is_utf8_continuation(second)) ||
            (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        if (!second_ok) return Utf8Fault{start, 1};
        if (incomplete(2)) return Utf8Fault{start, 0};
        if (!is_utf8_continuation(bytes[start + 2])) return Utf8Fault{start, 2};
        if (incomplete(3)) return Utf8Fault{start, 0};
        if (!is_utf8_continuation(bytes[start + 3])) return Utf8Fault{start, 3};
        i = start + 4;
        break;
      }
      default:
        return Utf8Fault{start, 1};
    }
  }
  return std::nullopt;
}

std::unexpected<CoreError> utf8_error(const Utf8Fault& fault) {
  std::string message = "string is not valid utf8: ";
  if (fault.error_len == 0) {
    message += "incomplete utf-8 byte sequence from index ";
  } else {
    message += "invalid utf-8 sequence of ";
    message += std::to_string(fault.error_len);
    message += " bytes from index ";
  }
  message += std::to_string(fault.valid_up_to);
  return SerializationError(std::move(message));
}

// The largest block the allocator can be expected to grant: no more than
// the machine's memory and swap together (Linux refuses a larger single
// mapping outright), and no more than an object may span. Judging this up
// front keeps a hostile count from reaching the allocator at all, where a
// sanitizer or a strict overcommit policy would end the process instead of
// returning a failure.
std::uint64_t max_reservation_bytes() {
  static const std::uint64_t limit = [] {
    constexpr std::uint64_t kMaxObjectBytes =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return kMaxObjectBytes;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const std::uint64_t total =
        (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit;
    return std::min(total, kMaxObjectBytes);
  }();
  return limit;
}

}  // namespace

std::unexpected<CoreError> RecordReader::truncated_error() {
  return SerializationError("io error: unexpected end of file");
}

std::unexpected<CoreError> RecordReader::invalid_bool_error(
    std::uint8_t byte) {
  return SerializationError(
      "invalid u8 while decoding bool, expected 0 or 1, found " +
      std::to_string(byte));
}

std::unexpected<CoreError> RecordReader::invalid_option_tag_error(
    std::uint8_t byte) {
  return SerializationError("tag for enum is not valid, found " +
                            std::to_string(byte));
}

std::unexpected<CoreError> RecordReader::invalid_variant_index_error(
    std::uint32_t index, std::uint32_t num_variants) {
  return SerializationError("invalid value: integer `" +
                            std::to_string(index) +
                            "`, expected variant index 0 <= i < " +
                            std::to_string(num_variants));
}

std::unexpected<CoreError> RecordReader::allocation_error(
    std::uint64_t num_words) {
  return SerializationError("Allocation error: cannot reserve " +
                            std::to_string(num_words) + " words of 8 bytes");
}

Result<std::string> RecordReader::read_text() {
  const std::uint64_t length = QUORVEL_TRY(read_count());
  // A length past the input is its own failure, distinct from a truncated
  // prefix: the text is never partly copied.
  if (length > rest_.size()) return SerializationError("io error: ");
  const std::span<const std::uint8_t> bytes = rest_.first(length);
  if (const std::optional<Utf8Fault> fault = find_utf8_fault(bytes)) {
    return utf8_error(*fault);
  }
  rest_ = rest_.subspan(length);
  return std::string(reinterpret_cast<const char*>(bytes.data()),
                     bytes.size());
}

Result<std::uint64_t> RecordReader::bitset_word_capacity(
    std::uint64_t count) const {
  // Up to one word lives inline: nothing to reserve.
  if (count <= 1) return std::uint64_t{0};
  // bit_ceil of a count above 2^63 does not fit in 64 bits.
  if (count > (std::uint64_t{1} << 63)) {
    return SerializationError("Allocation error: capacity overflow for " +
                              std::to_string(count) + " words");
  }
  const std::uint64_t capacity = std::bit_ceil(count);
  if (capacity > max_reservation_bytes() / sizeof(std::uint64_t)) {
    return allocation_error(capacity);
  }
  // A reservation that could be made would be followed by reading the words;
  // when the input cannot hold them that read ends in truncation, so report
  // it now and reserve nothing.
  if (count > rest_.size() / sizeof(std::uint64_t)) return truncated_error();
  return capacity;
}

}  // namespace quorvel::base
