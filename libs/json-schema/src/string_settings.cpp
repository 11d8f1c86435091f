#include "quorvel/json_schema/string_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::json_schema {

namespace {

constexpr std::uint64_t kDefaultPrefixChunkSize = 8;

// The trimmed, ASCII-lower-cased value; none when unset or not UTF-8.
std::optional<std::string> cleaned(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string out(base::trim_unicode_space(*raw));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

UnanchoredSplitMode parse_unanchored_split_mode(std::optional<std::string_view> split_mode,
                                                std::optional<std::string_view> chunk_prefix_middle) {
  if (const auto mode = cleaned(split_mode)) {
    if (*mode == "chunk" || *mode == "chunked" || *mode == "chunked_prefix_middle" ||
        *mode == "chunked-prefix-middle") {
      return UnanchoredSplitMode::kChunkedPrefixMiddle;
    }
    if (*mode == "legacy" || *mode == "openmiddle" || *mode == "open_middle" ||
        *mode == "open-middle") {
      return UnanchoredSplitMode::kOpenMiddle;
    }
  }
  if (const auto flag = cleaned(chunk_prefix_middle)) {
    if (*flag == "1" || *flag == "true" || *flag == "yes" || *flag == "on") {
      return UnanchoredSplitMode::kChunkedPrefixMiddle;
    }
  }
  return UnanchoredSplitMode::kOpenMiddle;
}

std::uint64_t parse_unanchored_prefix_chunk_size(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return kDefaultPrefixChunkSize;
  const std::optional<std::uint64_t> parsed = base::parse_u64_trimmed(raw);
  if (!parsed.has_value() || *parsed == 0) return kDefaultPrefixChunkSize;
  return *parsed;
}

UnanchoredSplitMode unanchored_split_mode() {
  static const UnanchoredSplitMode mode = [] {
    const std::optional<std::string_view> split =
        base::env_lookup(base::switches::kJsonSchemaUnanchoredPatternSplitMode);
    // Parse the first value before the second lookup: a view into the
    // environment is only good until the next change of it.
    std::optional<std::string> split_copy;
    if (split) split_copy.emplace(*split);
    const std::optional<std::string_view> fallback = base::env_lookup(base::switches::kJsonSchemaUnanchoredPatternChunkPrefixMiddle);
    std::optional<std::string> fallback_copy;
    if (fallback) fallback_copy.emplace(*fallback);
    return parse_unanchored_split_mode(
        split_copy ? std::optional<std::string_view>(*split_copy) : std::nullopt,
        fallback_copy ? std::optional<std::string_view>(*fallback_copy) : std::nullopt);
  }();
  return mode;
}

std::uint64_t unanchored_prefix_chunk_size() {
  static const std::uint64_t size = [] {
    const std::optional<std::string_view> raw = base::env_lookup(base::switches::kJsonSchemaUnanchoredPatternPrefixChunkSize);
    std::optional<std::string> copy;
    if (raw) copy.emplace(*raw);
    return parse_unanchored_prefix_chunk_size(copy ? std::optional<std::string_view>(*copy)
                                                   : std::nullopt);
  }();
  return size;
}

}  // namespace quorvel::json_schema
