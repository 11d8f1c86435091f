// The out-of-line parts of the switch table: the readers of the group cells,
// the build trace, the catalogue lookup and the forcing of the switches that
// the mask and commit paths must see settled before their first call.
#include "quorvel/base/switch_table.hpp"

namespace quorvel::base::switches {

std::uint64_t read_count(const char* name, std::uint64_t default_value,
                         CountRule rule) {
  const std::optional<std::string_view> raw = env_lookup(name);
  return rule.apply(rule.trimmed ? parse_u64_trimmed(raw) : parse_u64(raw),
                    default_value);
}

std::string_view switch_kind_name(SwitchKind kind) {
  switch (kind) {
    case SwitchKind::kLenientFlag:
      return "lenient";
    case SwitchKind::kTriStateFlag:
      return "tri-state";
    case SwitchKind::kStrictFlag:
      return "strict";
    case SwitchKind::kExactFlag:
      return "exact";
    case SwitchKind::kFalseOrZeroFlag:
      return "zero-or-false";
    case SwitchKind::kPresence:
      return "presence";
    case SwitchKind::kCount:
      return "count";
    case SwitchKind::kOptionalCount:
      return "optional count";
    case SwitchKind::kCountList:
      return "count list";
    case SwitchKind::kText:
      return "text";
    case SwitchKind::kScalarBudget:
      return "budget";
    case SwitchKind::kMaskQueueMode:
      return "mode";
    case SwitchKind::kTemplateDfa:
      return "template-dfa";
    case SwitchKind::kOwnRule:
      return "own rule";
  }
  return "unknown";
}

const SwitchInfo* find_switch(std::string_view name) {
  // A linear scan: the catalogue serves documentation and tests, never a hot
  // path, and a hundred rows of string compares cost less than building an
  // index at start-up.
  for (const SwitchInfo& info : kSwitchTable) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

namespace read_now {

DynamicMaskProfileConfig dynamic_mask_profile_config() {
  DynamicMaskProfileConfig config;
  config.enabled = env_present(kProfileDynamicMask);
  config.generation = env_u64_opt(kProfileDynamicMaskGeneration);
  return config;
}

std::uint8_t commit_equivalence_asserts() {
  std::uint8_t bits = 0;
  if (env_flag_truthy(kAssertCommitTokenMaskEquivalence, false))
    bits |= kAssertCommitTokenMaskEquivalenceBit;
  if (env_flag_truthy(kAssertCommitFastPathEquivalence, false))
    bits |= kAssertCommitFastPathEquivalenceBit;
  return bits;
}

std::optional<Instant> build_trace_start() {
  if (!env_flag_truthy(kTraceBuildRemainder, false))
    return std::nullopt;
  return Instant::now();
}

}  // namespace read_now

void BuildTrace::record(std::string_view label) {
  if (!start_.has_value()) return;
  record_at(label, Instant::now());
}

void BuildTrace::record_at(std::string_view label, Instant at) {
  if (!start_.has_value()) return;
  Entry entry{std::string(label), elapsed_ms(*start_, at)};
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<BuildTrace::Entry> BuildTrace::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

BuildTrace& build_trace() {
  // Never destroyed: pool threads may still record while statics are torn
  // down at exit.
  static BuildTrace* trace = new BuildTrace(read_now::build_trace_start());
  return *trace;
}

void force_runtime_switches() {
#define QUORVEL_FORCE_FLAG(accessor, constant, name, default_value, forced, \
                           ...)                                            \
  if constexpr (forced) static_cast<void>(accessor());
#define QUORVEL_FORCE_PRESENCE(accessor, constant, name, forced, ...) \
  if constexpr (forced) static_cast<void>(accessor());
  QUORVEL_LENIENT_FLAG_SWITCHES(QUORVEL_FORCE_FLAG)
  QUORVEL_STRICT_FLAG_SWITCHES(QUORVEL_FORCE_FLAG)
  QUORVEL_EXACT_FLAG_SWITCHES(QUORVEL_FORCE_FLAG)
  QUORVEL_PRESENCE_SWITCHES(QUORVEL_FORCE_PRESENCE)
#undef QUORVEL_FORCE_FLAG
#undef QUORVEL_FORCE_PRESENCE
  // The forced rows of the custom list; a test checks that this list and the
  // rows marked kForced agree.
  static_cast<void>(mask_queue_mode());
  static_cast<void>(commit_equivalence_asserts());
}

}  // namespace quorvel::base::switches
