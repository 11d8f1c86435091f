// The readers of environment switches. Each reader is a lookup (getenv) and a
// pure parse function over the raw bytes; the parse functions share three
// steps: drop values that are not valid UTF-8, trim Unicode white space, and
// compare with ASCII-only case folding. Case folding never copies: the
// comparisons fold byte by byte, so only the readers whose result owns text or
// a list allocate.
//
// The special readers take their variable names from switch_table.hpp, so
// that every switch name is spelled in one place.
#include "quorvel/base/env_switch.hpp"

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "quorvel/base/switch_table.hpp"

namespace quorvel::base {
namespace {

// A value the parse rules may look at: std::nullopt for a missing variable or
// one whose bytes are not UTF-8 (such a value is dropped as if unset).
std::optional<std::string_view> usable(std::optional<std::string_view> raw) {
  if (!raw.has_value() || !is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

// The length of the white-space code point that `text` starts with, 0 if none.
std::size_t space_prefix_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
    return 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F.
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)
      return 3;
    return 0;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space code point that `text` ends with, 0 if none.
// In valid UTF-8 the lead bytes C2, E1, E2 and E3 never occur as continuation
// bytes, so matching the last two or three bytes finds exactly the code point
// that ends the text.
std::size_t space_suffix_length(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto last = static_cast<unsigned char>(text[n - 1]);
  if ((last >= 0x09 && last <= 0x0D) || last == 0x20) return 1;
  if (!is_utf8_continuation(last)) return 0;
  if (n >= 2 && space_prefix_length(text.substr(n - 2)) == 2) return 2;
  if (n >= 3 && space_prefix_length(text.substr(n - 3)) == 3) return 3;
  return 0;
}

bool equals_any_nocase(std::string_view text,
                       std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (equals_ascii_nocase(text, word)) return true;
  }
  return false;
}

bool equals_any(std::string_view text,
                std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// An unsigned decimal of type T with one optional leading "+"; the whole text
// must be digits after it. std::from_chars on an unsigned type takes no sign
// of its own, so "+-1", "++1" and "-1" all fail there.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Budgets of the scalar-conditioned configurations: 4 when the experiment is
// switched off, 32 when it is switched on without a number.
constexpr std::uint32_t kBudgetWhenOff = 4;
constexpr std::uint32_t kBudgetWhenOn = 32;

}  // namespace

std::string_view mask_queue_mode_name(MaskQueueMode mode) {
  switch (mode) {
    case MaskQueueMode::kTarget:
      return "target";
    case MaskQueueMode::kDepth:
      return "depth";
    case MaskQueueMode::kDepthMerge:
      return "depth-merge";
    case MaskQueueMode::kDepthBatch4:
      return "depth-batch4";
  }
  return "depth-merge";
}

std::string_view prepared_mask_vocabulary_policy_name(
    PreparedMaskVocabularyPolicy policy) {
  switch (policy) {
    case PreparedMaskVocabularyPolicy::kEager:
      return "Eager";
    case PreparedMaskVocabularyPolicy::kLazyOnly:
      return "LazyOnly";
    case PreparedMaskVocabularyPolicy::kDeadHeadPreflight:
      return "DeadHeadPreflight";
  }
  return "DeadHeadPreflight";
}

std::optional<std::string_view> env_lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> env_text(const char* name) {
  const auto value = usable(env_lookup(name));
  if (!value.has_value()) return std::nullopt;
  return std::string(*value);
}

std::string_view trim_unicode_space(std::string_view text) {
  for (std::size_t k = space_prefix_length(text); k != 0;
       k = space_prefix_length(text)) {
    text.remove_prefix(k);
  }
  for (std::size_t k = space_suffix_length(text); k != 0;
       k = space_suffix_length(text)) {
    text.remove_suffix(k);
  }
  return text;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<bool> parse_lenient_flag(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  const std::string_view text = trim_unicode_space(*value);
  return !(text.empty() || equals_any_nocase(text, {"0", "no", "off", "false"}));
}

std::optional<bool> parse_strict_flag(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  return equals_any_nocase(trim_unicode_space(*value),
                           {"1", "on", "yes", "true"});
}

std::optional<bool> parse_exact_flag(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  return equals_any(*value, {"1", "true"});
}

std::optional<bool> parse_false_or_zero_flag(
    std::optional<std::string_view> raw, bool empty_is_false) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  const std::string_view text = trim_unicode_space(*value);
  if (text.empty()) return !empty_is_false;
  return !(text == "0" || equals_ascii_nocase(text, "false"));
}

std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  return parse_unsigned<std::uint64_t>(*value);
}

std::optional<std::uint64_t> parse_u64_trimmed(
    std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return std::nullopt;
  return parse_unsigned<std::uint64_t>(trim_unicode_space(*value));
}

std::vector<std::uint64_t> parse_u64_list(std::optional<std::string_view> raw) {
  std::vector<std::uint64_t> values;
  const std::string_view text = usable(raw).value_or(std::string_view());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (const auto piece = parse_unsigned<std::uint64_t>(
            text.substr(start, comma - start))) {
      values.push_back(*piece);
    }
    start = comma + 1;
  }
  return values;
}

ScalarConditionedBudget parse_scalar_conditioned_budget(
    std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return {true, kBudgetWhenOff};
  const std::string_view text = trim_unicode_space(*value);
  if (text.empty() || text == "0" || equals_ascii_nocase(text, "false"))
    return {false, kBudgetWhenOff};
  if (text == "1" || text == "+" || text == "-" ||
      equals_ascii_nocase(text, "true"))
    return {true, kBudgetWhenOn};
  if (const auto budget = parse_unsigned<std::uint32_t>(text))
    return {true, *budget};
  return {true, kBudgetWhenOn};
}

MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return MaskQueueMode::kDepthMerge;
  const std::string_view text = trim_unicode_space(*value);
  for (MaskQueueMode mode :
       {MaskQueueMode::kTarget, MaskQueueMode::kDepth,
        MaskQueueMode::kDepthMerge, MaskQueueMode::kDepthBatch4}) {
    if (equals_ascii_nocase(text, mask_queue_mode_name(mode))) return mode;
  }
  return MaskQueueMode::kDepthMerge;
}

bool parse_dynamic_template_dfa_off(std::optional<std::string_view> raw) {
  const auto value = usable(raw);
  if (!value.has_value()) return true;
  return !equals_any(trim_unicode_space(*value), {"1", "on", "yes", "true"});
}

bool env_flag(const char* name, bool default_value) {
  return parse_lenient_flag(env_lookup(name)).value_or(default_value);
}

std::optional<bool> env_flag_opt(const char* name) {
  return parse_lenient_flag(env_lookup(name));
}

bool env_flag_truthy(const char* name, bool default_value) {
  return parse_strict_flag(env_lookup(name)).value_or(default_value);
}

bool env_flag_exact(const char* name, bool default_value) {
  return parse_exact_flag(env_lookup(name)).value_or(default_value);
}

bool env_flag_false_or_zero(const char* name, bool default_value,
                            bool empty_is_false) {
  return parse_false_or_zero_flag(env_lookup(name), empty_is_false)
      .value_or(default_value);
}

bool env_present(const char* name) { return env_lookup(name).has_value(); }

std::uint64_t env_u64(const char* name, std::uint64_t default_value) {
  return parse_u64(env_lookup(name)).value_or(default_value);
}

std::uint64_t env_u64_trimmed(const char* name, std::uint64_t default_value) {
  return parse_u64_trimmed(env_lookup(name)).value_or(default_value);
}

std::optional<std::uint64_t> env_u64_opt(const char* name) {
  return parse_u64(env_lookup(name));
}

std::vector<std::uint64_t> env_u64_list(const char* name) {
  return parse_u64_list(env_lookup(name));
}

ScalarConditionedBudget scalar_conditioned_budget() {
  return parse_scalar_conditioned_budget(
      env_lookup(switches::kExperimentConfigScalarConditionedBudget));
}

MaskQueueMode mask_queue_mode() {
  return parse_mask_queue_mode(env_lookup(switches::kMaskQueueMode));
}

PreparedMaskVocabularyPolicy prepared_vocab_policy() {
  if (env_flag(switches::kPreparedVocabDeadHeadPreflight, true))
    return PreparedMaskVocabularyPolicy::kDeadHeadPreflight;
  if (env_flag(switches::kPreparedVocabDeferOnly, false))
    return PreparedMaskVocabularyPolicy::kLazyOnly;
  return PreparedMaskVocabularyPolicy::kEager;
}

bool language_small_queue_enabled() {
  if (env_flag_opt(switches::kDisableLanguageSmallQueue) == true) return false;
  return env_flag_opt(switches::kEnableLanguageSmallQueue).value_or(true);
}

bool dynamic_template_dfa_off() {
  return parse_dynamic_template_dfa_off(env_lookup(switches::kDynamicTemplateDfa));
}

}  // namespace quorvel::base
