// Diagnostic lines: the one text format in which profiling, debugging,
// validation, dump, warning and experiment output leaves the library.
//
// A line is a tag, a topic in square brackets and space-separated key=value
// pairs, one line per event:
//
//   [quorvel/profile][dynamic_mask] states=12 build_ms=3.250
//
// The grammar-transform passes keep an older form whose tag is followed by
// the pass name without brackets:
//
//   [quorvel-profile] normalize_grammar stage=inline_nulls rules=40
//
// Lines are built in a buffer and written with a single write(2) call, so
// lines from concurrent threads never interleave inside a line:
//
//   const Instant start = Instant::now();
//   ...
//   DiagLine(DiagTag::kProfile, "dynamic_mask")
//       .kv("states", num_states)
//       .kv_ms("build_ms", start)
//       .emit();
//
// Lines go to standard error, except the lines of four traces that can be
// sent to a file of their own by a switch naming the file (TraceFile).
//
// Times come from the monotonic clock (CLOCK_MONOTONIC) as seconds and
// nanoseconds. A duration in milliseconds is (seconds + nanoseconds / 1e9) *
// 1000, printed in keys that end in `_ms`.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvel::base {

// ---------------------------------------------------------------------------
// Monotonic clock.

// A reading of the monotonic clock: whole seconds and the nanoseconds past
// them (always below 1e9). A plain value; copy and compare freely.
class Instant {
 public:
  // The clock now.
  static Instant now();

  // An instant from its parts; `nanoseconds` at or above 1e9 carry into the
  // seconds. Meant for tests and for converting stored readings.
  static Instant from_parts(std::int64_t seconds, std::uint64_t nanoseconds);

  std::int64_t seconds() const { return seconds_; }
  std::uint32_t nanoseconds() const { return nanoseconds_; }

  // seconds * 1e9 + nanoseconds, as an unsigned count; 0 for an instant
  // before the clock's origin (which the monotonic clock never reports), so
  // the value is never negative.
  std::uint64_t total_nanoseconds() const;

  // Milliseconds from this instant to now (see elapsed_ms).
  double elapsed_ms() const;

  friend auto operator<=>(const Instant&, const Instant&) = default;

 private:
  Instant(std::int64_t seconds, std::uint32_t nanoseconds)
      : seconds_(seconds), nanoseconds_(nanoseconds) {}

  std::int64_t seconds_;
  std::uint32_t nanoseconds_;  // below 1e9
};

// Milliseconds from `start` to `end`, as (seconds + nanoseconds / 1e9) * 1000
// of their difference; 0 when `end` is not after `start`.
double elapsed_ms(Instant start, Instant end);

// The monotonic clock now in nanoseconds (Instant::now().total_nanoseconds()):
// the unsigned tooling time that is returned to callers instead of printed.
std::uint64_t monotonic_nanoseconds();

// ---------------------------------------------------------------------------
// Tags.

enum class DiagTag : std::uint8_t {
  kProfile,        // "[quorvel/profile]": timings and counters
  kDebug,          // "[quorvel/debug]": traces of internal decisions
  kValidate,       // "[quorvel/validate]": results of self-checks
  kDump,           // "[quorvel/dump]": dumps of internal structures
  kWarn,           // "[quorvel/warn]": something went wrong but was handled
  kExperiment,     // "[quorvel/experiment]": output of experimental paths
  kLegacyProfile,  // "[quorvel-profile]": the grammar-transform passes
};

// The bracketed tag text, e.g. "[quorvel/profile]".
std::string_view diag_tag_text(DiagTag tag);

// ---------------------------------------------------------------------------
// Trace files.

// The four traces that may be written to a file of their own. Each is named
// by a switch whose value is the file's path (switch_table.hpp).
enum class TraceFile : std::uint8_t {
  kDebugMaskQueue,             // QUORVEL_DEBUG_MASK_QUEUE_FILE
  kProfileMaskInner,           // QUORVEL_PROFILE_MASK_INNER_FILE
  kProfileMaskQueueMerge,      // QUORVEL_PROFILE_MASK_QUEUE_MERGE_FILE
  kProfileMaskFastConversion,  // QUORVEL_PROFILE_MASK_FAST_CONVERSION_FILE
};

// Where the lines of one trace go: a file opened once, or standard error.
//
// The file is created, or truncated if it exists, when the sink is built, so
// a run's trace holds only that process's lines (a second process naming the
// same file starts it over). A path that cannot be opened sends the lines to
// standard error instead, after one "[quorvel/warn][trace_file]" line that
// names the switch, the path and the errno. A missing or empty path means
// standard error without a warning.
//
// Thread-safe: every line is one write(2) call on the descriptor, which the
// kernel applies atomically to the file offset. Not copyable (owns the fd).
class TraceSink {
 public:
  // `switch_name` is only used in the warning line.
  TraceSink(std::string_view switch_name,
            std::optional<std::string_view> path);
  ~TraceSink();
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;

  // True when lines go to the named file rather than to standard error.
  bool is_file() const { return fd_ != kStderr; }

  // Writes `line`, which must end in '\n', with one write(2) call (retried
  // only for the part a short write left). Errors are ignored: diagnostics
  // never fail the work they describe.
  void write_line(std::string_view line) const;

 private:
  static constexpr int kStderr = 2;
  int fd_ = kStderr;
};

// The process-wide sink of `file`, built on first use from its switch (read
// once, like every switch) and kept until the process ends. Thread-safe.
TraceSink& trace_sink(TraceFile file);

// Writes one finished line (ending in '\n') to standard error with a single
// write(2) call.
void write_stderr_line(std::string_view line);

// ---------------------------------------------------------------------------
// Line builder.

// One diagnostic line under construction. The text is kept in a buffer and
// written by emit() in one piece; nothing is written before emit(). Values
// are written verbatim, so a value holding a blank reads as two fields;
// callers pass names and numbers.
//
// Number formats are fixed and independent of the locale:
//   integers       decimal ("-3", "18446744073709551615")
//   bool           "true" / "false"
//   double (kv)    the shortest text that reads back to the same double
//                  (std::to_chars), e.g. "0.1", "2.5e-07"
//   milliseconds   (kv_ms) fixed notation with three decimals, i.e. to the
//                  microsecond, e.g. "3.250", "0.000"
//
// Not thread-safe; build a line on one thread (emitting is thread-safe).
class DiagLine {
 public:
  // Starts "<tag> [<topic>]"; for DiagTag::kLegacyProfile, `topic` is the
  // pass name and is written without brackets: "[quorvel-profile] <pass>".
  DiagLine(DiagTag tag, std::string_view topic);

  DiagLine& kv(std::string_view key, std::string_view value);
  DiagLine& kv(std::string_view key, const char* value) {
    return kv(key, std::string_view(value));
  }
  DiagLine& kv(std::string_view key, const std::string& value) {
    return kv(key, std::string_view(value));
  }
  DiagLine& kv(std::string_view key, bool value) {
    return kv(key, std::string_view(value ? "true" : "false"));
  }
  DiagLine& kv(std::string_view key, double value);
  template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>)
  DiagLine& kv(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) {
      return kv_signed(key, static_cast<std::int64_t>(value));
    } else {
      return kv_unsigned(key, static_cast<std::uint64_t>(value));
    }
  }

  // A bare word after the topic, for lines whose first field names an event
  // rather than a value: "[quorvel/profile][tokenizer] partition_compile
  // partition=3 ...".
  DiagLine& word(std::string_view text);

  // An optional number in the debug notation the profile lines use: "None",
  // or "Some(" number ")".
  template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>)
  DiagLine& kv_opt(std::string_view key, std::optional<T> value) {
    if (!value) return kv(key, std::string_view("None"));
    if constexpr (std::is_signed_v<T>) {
      return kv(key, "Some(" + std::to_string(static_cast<std::int64_t>(*value)) + ")");
    } else {
      return kv(key, "Some(" + std::to_string(static_cast<std::uint64_t>(*value)) + ")");
    }
  }

  // A duration in milliseconds; `key` should end in "_ms".
  DiagLine& kv_ms(std::string_view key, double milliseconds);
  // The milliseconds from `start` to now.
  DiagLine& kv_ms(std::string_view key, Instant start) {
    return kv_ms(key, start.elapsed_ms());
  }

  // The line so far, without the final newline.
  const std::string& text() const { return text_; }

  // Writes the line and a newline to standard error.
  void emit() const;
  // Writes the line and a newline to `sink`.
  void emit(const TraceSink& sink) const;
  // Writes the line and a newline to the process-wide sink of `file`.
  void emit(TraceFile file) const { emit(trace_sink(file)); }

 private:
  DiagLine& kv_signed(std::string_view key, std::int64_t value);
  DiagLine& kv_unsigned(std::string_view key, std::uint64_t value);
  // The line followed by '\n'.
  std::string finished() const;

  std::string text_;
};

}  // namespace quorvel::base
