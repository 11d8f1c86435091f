// Environment switches: the `QUORVEL_` variables that tune, validate and
// profile the compile and runtime code. This file holds the readers, one per
// kind of switch, and the parse rules behind them; switch_table.hpp lists the
// switches themselves and caches each one for the life of the process.
//
// A reader never fails. A variable that is missing, whose value is not valid
// UTF-8, or whose value the kind cannot use gives the switch's default,
// silently: a typo in a tuning knob must not stop a compile.
//
// The clean-up steps shared by the kinds:
//   - trimming (where the kind asks for it) removes Unicode white space at
//     both ends: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
//     U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; interior white
//     space stays;
//   - case folding (where the kind asks for it) maps only ASCII A..Z to a..z;
//     every other byte compares as it is.
//
// The boolean kinds:
//   lenient        env_flag                trimmed, folded; "", "0", "no",
//                                          "off", "false" are false, any other
//                                          value is true
//   tri-state      env_flag_opt            as lenient, missing gives none
//   strict         env_flag_truthy         trimmed, folded; only "1", "on",
//                                          "yes", "true" are true
//   exact          env_flag_exact          untrimmed, case-sensitive; only
//                                          "1" and "true" are true
//   zero-or-false  env_flag_false_or_zero  trimmed; only "0", "false" (any
//                                          case) and, when asked, "" are false
//   presence       env_present             true whenever the variable exists,
//                                          whatever its bytes
//
// Counts (env_u64 and friends) take an untrimmed unsigned decimal with one
// optional leading "+" that fits in 64 bits; anything else is unusable.
//
// Every env_* reader looks the variable up afresh on each call; the
// once-per-process cells live in switch_table.hpp. Each reader is split into
// a lookup and a pure parse_* function over the raw value (std::nullopt for a
// missing variable), so the rules can be tested without the environment.
//
// Thread-safety: the readers call getenv, which is safe against concurrent
// readers but not against a concurrent setenv; the system never sets its own
// switches, so only tests that call setenv need to care.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/utf8.hpp"

namespace quorvel::base {

// ---------------------------------------------------------------------------
// Value types of the special readers.

// How the mask engine orders its work queue (QUORVEL_MASK_QUEUE_MODE).
enum class MaskQueueMode : std::uint8_t {
  kTarget,
  kDepth,
  kDepthMerge,  // the default
  kDepthBatch4,
};

// The word that selects `mode` ("target", "depth", "depth-merge",
// "depth-batch4").
std::string_view mask_queue_mode_name(MaskQueueMode mode);

// How the dynamic mask engine prepares its vocabulary. The numeric values are
// fixed because the policy is printed and compared as a u8.
enum class PreparedMaskVocabularyPolicy : std::uint8_t {
  kEager = 0,
  kLazyOnly = 1,
  kDeadHeadPreflight = 2,  // the default
};

// "Eager", "LazyOnly" or "DeadHeadPreflight".
std::string_view prepared_mask_vocabulary_policy_name(
    PreparedMaskVocabularyPolicy policy);

// The result of QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET: whether
// scalar-conditioned configurations are used, and with which budget.
struct ScalarConditionedBudget {
  bool enabled;
  std::uint32_t budget;

  friend bool operator==(const ScalarConditionedBudget&,
                         const ScalarConditionedBudget&) = default;
};

// ---------------------------------------------------------------------------
// Lookup.

// The raw bytes of the variable `name` (NUL-terminated, normally a literal),
// or std::nullopt when it does not exist. The view points into the process
// environment and stays valid until that variable is next set or unset; parse
// it at once.
std::optional<std::string_view> env_lookup(const char* name);

// The value of `name` as text: std::nullopt when the variable is missing or
// its value is not valid UTF-8. Untrimmed; the empty value is kept.
std::optional<std::string> env_text(const char* name);

// ---------------------------------------------------------------------------
// Clean-up steps, exposed for the readers built on them elsewhere.

// is_valid_utf8 (the first step) lives in utf8.hpp, included above.

// `text` without the Unicode white space listed above at either end.
// REQUIRES: `text` is valid UTF-8 (otherwise a stray continuation byte can
// stop the trim early, never read out of bounds).
std::string_view trim_unicode_space(std::string_view text);

// True when `a` and `b` are equal after mapping ASCII A..Z to a..z.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Pure parse rules. `raw` is the variable's raw bytes, std::nullopt when it is
// missing; a value that is not valid UTF-8 counts as missing. Results that
// are std::nullopt mean "use the default".

// Lenient (and tri-state) kind: false for "", "0", "no", "off", "false" after
// trimming and folding, true for any other value.
std::optional<bool> parse_lenient_flag(std::optional<std::string_view> raw);

// Strict kind: true only for "1", "on", "yes", "true" after trimming and
// folding; any other value, the empty one included, is false.
std::optional<bool> parse_strict_flag(std::optional<std::string_view> raw);

// Exact kind: true only for exactly "1" or "true" (untrimmed, case-sensitive).
std::optional<bool> parse_exact_flag(std::optional<std::string_view> raw);

// Zero-or-false kind: false for "0" and for "false" in any ASCII case after
// trimming, and for the (trimmed) empty value when `empty_is_false`; any other
// value is true.
std::optional<bool> parse_false_or_zero_flag(
    std::optional<std::string_view> raw, bool empty_is_false);

// Count kind: an untrimmed unsigned decimal with one optional leading "+"
// that fits in 64 bits. Empty, "+", "-", a sign other than one leading "+",
// any non-digit byte (blanks included) and overflow are unusable.
std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> raw);

// As parse_u64 after trimming; for the one count switch whose text is trimmed.
std::optional<std::uint64_t> parse_u64_trimmed(
    std::optional<std::string_view> raw);

// Count list: the value split at every ","; each piece parsed by parse_u64,
// valid pieces kept in order, invalid or empty ones skipped. A missing value
// gives the empty list.
std::vector<std::uint64_t> parse_u64_list(std::optional<std::string_view> raw);

// The budget switch, on the trimmed value: missing gives (on, 4); "" and "0"
// give (off, 4); "1", "+", "-" and "true" (any case) give (on, 32); "false"
// (any case) gives (off, 4); otherwise an unsigned 32-bit decimal with one
// optional "+" gives (on, n), and an unusable text gives (on, 32).
ScalarConditionedBudget parse_scalar_conditioned_budget(
    std::optional<std::string_view> raw);

// The mask-queue mode: the trimmed value compared in any ASCII case with the
// four mode words; anything else, or a missing value, gives kDepthMerge.
MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> raw);

// The template-DFA switch: trimmed, case-sensitive; exactly "1", "on", "yes"
// or "true" turn the template DFA on (result false); any other value and a
// missing variable leave it off (result true).
bool parse_dynamic_template_dfa_off(std::optional<std::string_view> raw);

// ---------------------------------------------------------------------------
// Readers: look the variable up now and apply the parse rule of the kind.
// None of them caches; see switch_table.hpp for the cached accessors.

bool env_flag(const char* name, bool default_value);
std::optional<bool> env_flag_opt(const char* name);
bool env_flag_truthy(const char* name, bool default_value);
bool env_flag_exact(const char* name, bool default_value);
bool env_flag_false_or_zero(const char* name, bool default_value,
                            bool empty_is_false);
// True when the variable exists, even with an empty value, "0", "false" or
// bytes that are not valid UTF-8.
bool env_present(const char* name);
std::uint64_t env_u64(const char* name, std::uint64_t default_value);
std::uint64_t env_u64_trimmed(const char* name, std::uint64_t default_value);
std::optional<std::uint64_t> env_u64_opt(const char* name);
std::vector<std::uint64_t> env_u64_list(const char* name);

// The special readers of single switches.

// QUORVEL_EXPERIMENT_CONFIG_SCALAR_CONDITIONED_BUDGET.
ScalarConditionedBudget scalar_conditioned_budget();

// QUORVEL_MASK_QUEUE_MODE.
MaskQueueMode mask_queue_mode();

// QUORVEL_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT (lenient, default on) selects
// kDeadHeadPreflight; otherwise QUORVEL_PREPARED_VOCAB_DEFER_ONLY (lenient,
// default off) selects kLazyOnly; otherwise kEager. The second variable is
// read only when the first one is off.
PreparedMaskVocabularyPolicy prepared_vocab_policy();

// The DISABLE_/ENABLE_ pair of the language small queue: off when
// QUORVEL_DISABLE_LANGUAGE_SMALL_QUEUE is true (tri-state), otherwise as
// QUORVEL_ENABLE_LANGUAGE_SMALL_QUEUE says, on when that one is unset. Every
// DISABLE_/ENABLE_ pair follows this rule: the DISABLE_ switch wins.
bool language_small_queue_enabled();

// QUORVEL_DYNAMIC_TEMPLATE_DFA. Meant to be read at the start of every
// dynamic compile rather than cached, so that a change between two compiles
// takes effect.
bool dynamic_template_dfa_off();

}  // namespace quorvel::base
