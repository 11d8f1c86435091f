#include "quorvel/json_schema/named_preparation.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "quorvel/base/diagnostics.hpp"
#include "quorvel/base/env_switch.hpp"
#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"
#include "quorvel/grammar/exact_subtraction_lowering.hpp"
#include "quorvel/json_schema/terminal_families.hpp"

namespace quorvel::json_schema {
namespace {

// The value trimmed and ASCII-lower-cased; nothing when unset or not UTF-8.
std::optional<std::string> folded_value(const char* name) {
  std::optional<std::string_view> raw = base::env_lookup(name);
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string out(base::trim_unicode_space(*raw));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (v == w) return true;
  }
  return false;
}

bool prepare_profiling_on() {
  return base::env_present(base::switches::kProfileCompile) ||
         base::env_present(base::switches::kProfileCompileSummary);
}

}  // namespace

bool json_pattern_singletons_enabled() {
  std::optional<std::string> v = folded_value(base::switches::kJsonPatternSingletons);
  if (!v.has_value()) return true;
  if (is_one_of(*v, {"1", "on", "yes", "true"})) return true;
  if (is_one_of(*v, {"0", "no", "off", "false"})) return false;
  base::fatal("invalid QUORVEL_JSON_PATTERN_SINGLETONS=" + *v +
              "; expected one of 1/0, true/false, yes/no, or on/off");
}

bool lower_exact_subtractions_enabled() {
  std::optional<std::string> v = folded_value(base::switches::kJsonSchemaLowerExactSubtractions);
  if (!v.has_value()) return false;
  return !is_one_of(*v, {"", "0", "no", "off", "false"});
}

bool share_ap_addback_enabled() {
  std::optional<std::string> v = folded_value(base::switches::kJsonSchemaShareApAddback);
  if (!v.has_value()) return true;
  return !is_one_of(*v, {"", "0", "no", "off", "false"});
}

bool reuse_imported_partitions_enabled() {
  std::optional<std::string> v = folded_value(base::switches::kJsonSchemaReuseImportedPartitions);
  if (!v.has_value()) return true;
  return is_one_of(*v, {"1", "on", "yes", "true"});
}

base::Result<std::map<std::string, lexer::Expr>> json_schema_prepare_named(
    grammar::NamedGrammar& grammar) {
  const bool profiling = prepare_profiling_on();
  const base::Instant start = base::Instant::now();
  double exact_ms = 0.0;
  if (lower_exact_subtractions_enabled()) {
    const base::Instant t = base::Instant::now();
    QUORVEL_TRY_VOID(grammar::lower_exact_subtractions(grammar));
    exact_ms = t.elapsed_ms();
  }
  const base::Instant finalize = base::Instant::now();
  std::map<std::string, lexer::Expr> resolved =
      QUORVEL_TRY(emit_json_terminal_families(grammar, json_pattern_singletons_enabled()));
  if (profiling) {
    base::DiagLine(base::DiagTag::kProfile, "json_schema_prepare_named")
        .kv_ms("simplify_ms", 0.0)
        .kv_ms("exact_subtractions_ms", exact_ms)
        .kv_ms("promote_literals_ms", 0.0)
        .kv_ms("finalize_partitions_ms", finalize)
        .kv_ms("total_ms", start)
        .emit();
  }
  return resolved;
}

base::Result<void> reuse_imported_partitions(grammar::NamedGrammar& grammar) {
  const bool reuse = reuse_imported_partitions_enabled();
  if (lower_exact_subtractions_enabled()) {
    QUORVEL_TRY_VOID(grammar::lower_exact_subtractions(grammar));
  }
  if (reuse && !lower_exact_subtractions_enabled()) {
    if (json_pattern_singletons_enabled() && !grammar.terminal_lexer_groups.empty()) {
      bool has_patterns_family = false;
      for (const auto& [name, family] : grammar.terminal_lexer_groups) {
        if (family == kJsonPatternsFamily) {
          has_patterns_family = true;
          break;
        }
      }
      if (!has_patterns_family) {
        grammar.literal_lexer_groups.clear();
        assign_lexer_group(grammar, kJsonLiteralsFamily, collect_rule_literals(grammar));
        return {};
      }
    }
  }
  QUORVEL_TRY_VOID(json_schema_prepare_named(grammar));
  return {};
}

base::Result<void> assign_json_terminal_families(grammar::NamedGrammar& grammar) {
  QUORVEL_TRY_VOID(emit_json_terminal_families(grammar, json_pattern_singletons_enabled()));
  return {};
}

}  // namespace quorvel::json_schema
