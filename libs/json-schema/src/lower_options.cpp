#include "quorvel/json_schema/lower_options.hpp"

#include <unistd.h>

#include <array>
#include <limits>
#include <string>

#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::json_schema {

namespace sw = base::switches;

std::optional<bool> parse_json_schema_bool(std::optional<std::string_view> raw) {
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = base::trim_unicode_space(*raw);
  for (std::string_view word : {"1", "on", "yes", "true"}) {
    if (base::equals_ascii_nocase(text, word)) return true;
  }
  for (std::string_view word : {"0", "no", "off", "false"}) {
    if (base::equals_ascii_nocase(text, word)) return false;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_json_schema_usize(std::optional<std::string_view> raw) {
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = base::trim_unicode_space(*raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<bool> json_schema_env_bool(const char* name) {
  return parse_json_schema_bool(base::env_lookup(name));
}

std::optional<std::uint64_t> json_schema_env_usize(const char* name) {
  return parse_json_schema_usize(base::env_lookup(name));
}

JsonSchemaLowerOptions JsonSchemaLowerOptions::from_env() {
  JsonSchemaLowerOptions o;  // defaults; the entry flags false
  o.compat = json_schema_compat_flag();
  auto flag = [](const char* name, bool fallback) {
    return json_schema_env_bool(name).value_or(fallback);
  };
  auto count = [](const char* name, std::uint64_t fallback) {
    return json_schema_env_usize(name).value_or(fallback);
  };
  o.coerce_one_of_to_any_of = flag(sw::kJsonSchemaCoerceOneOfToAnyOf, true);
  o.repeat_chunk = count(sw::kJsonSchemaRepeatChunk, 50);
  if (o.repeat_chunk == 0) o.repeat_chunk = 1;
  o.string_repeat_chunk = count(sw::kJsonSchemaStringRepeatChunk, 64);
  if (o.string_repeat_chunk == 0) o.string_repeat_chunk = 1;
  o.terminalize_bounded_string_max = count(sw::kJsonSchemaTerminalizeBoundedStringMax, 50);
  o.pattern_max_length_complexity_limit =
      count(sw::kJsonSchemaPatternMaxLengthComplexityLimit, 8000);
  o.pattern_max_length_hard_complexity_limit =
      count(sw::kJsonSchemaPatternMaxLengthHardComplexityLimit, 1000000);
  o.split_complex_patterns = flag(sw::kJsonSchemaSplitComplexPatterns, false);
  o.value_merge_open = flag(sw::kJsonSchemaValueMergeOpen, false);
  o.value_merge_close = flag(sw::kJsonSchemaValueMergeClose, true);
  o.literal_value_merge_open = flag(sw::kJsonSchemaLiteralValueMergeOpen, true);
  o.literal_value_merge_close = flag(sw::kJsonSchemaLiteralValueMergeClose, true);
  o.literal_key_merge_open = flag(sw::kJsonSchemaLiteralKeyMergeOpen, true);
  o.literal_key_merge_close = flag(sw::kJsonSchemaLiteralKeyMergeClose, true);
  return o;
}

bool compat_switch_value(std::string_view raw) { return !(raw.empty() || raw == "0"); }

bool program_name_disables_compat(std::string_view file_name) {
  std::string lower(file_name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("test") != std::string::npos ||
         lower.find("integration") != std::string::npos;
}

namespace {

// The file name of the running program, or none when it cannot be found.
std::optional<std::string> program_file_name() {
  std::array<char, 4096> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  std::string_view path(buf.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool compute_thread_compat() {
  if (auto raw = base::env_lookup(sw::kLlguidanceCompat)) return compat_switch_value(*raw);
  if (auto name = program_file_name(); name && program_name_disables_compat(*name)) return false;
  // The process-wide default, read once: the switch rule with unset meaning on.
  static const bool process_default = [] {
    auto raw = base::env_lookup(sw::kLlguidanceCompat);
    return raw ? compat_switch_value(*raw) : true;
  }();
  return process_default;
}

}  // namespace

bool json_schema_compat_flag() {
  // A trivially destructible cell: it stays readable while the thread's other
  // per-thread objects are being destroyed.
  thread_local const bool flag = compute_thread_compat();
  return flag;
}

bool json_schema_split_literal_terminals() { return sw::json_schema_split_literal_terminals(); }

}  // namespace quorvel::json_schema
