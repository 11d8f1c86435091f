// Diagnostic lines, the monotonic clock and the trace-file sinks.
//
// Atomicity: a line is written with one write(2) call. On a pipe a write of
// at most PIPE_BUF (4096) bytes is atomic; on a regular file Linux serialises
// writes that share an open file description, so concurrent lines land whole
// and in some order. Longer lines to a pipe may in principle be split by the
// kernel, which diagnostic lines never approach.
#include "quorvel/base/diagnostics.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/switch_table.hpp"

namespace quorvel::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Writes all of `bytes` to `fd`, retrying after signals and short writes.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // diagnostics never fail the caller
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Longest text std::to_chars makes for a 64-bit integer or a double in the
// formats used here (shortest double: 24 bytes; fixed with three decimals of
// the largest double: 309 digits + point + 3 + sign).
constexpr std::size_t kNumberBuffer = 320;

}  // namespace

// ---------------------------------------------------------------------------
// Clock.

Instant Instant::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant(static_cast<std::int64_t>(ts.tv_sec),
                 static_cast<std::uint32_t>(ts.tv_nsec));
}

Instant Instant::from_parts(std::int64_t seconds, std::uint64_t nanoseconds) {
  const auto carry = static_cast<std::int64_t>(nanoseconds / kNanosPerSecond);
  return Instant(seconds + carry,
                 static_cast<std::uint32_t>(nanoseconds % kNanosPerSecond));
}

std::uint64_t Instant::total_nanoseconds() const {
  if (seconds_ < 0) return 0;
  return static_cast<std::uint64_t>(seconds_) * kNanosPerSecond + nanoseconds_;
}

double Instant::elapsed_ms() const { return base::elapsed_ms(*this, now()); }

double elapsed_ms(Instant start, Instant end) {
  if (end <= start) return 0.0;
  std::int64_t seconds = end.seconds() - start.seconds();
  std::int64_t nanos = static_cast<std::int64_t>(end.nanoseconds()) -
                       static_cast<std::int64_t>(start.nanoseconds());
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanosPerSecond;
  }
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) *
         1000.0;
}

std::uint64_t monotonic_nanoseconds() {
  return Instant::now().total_nanoseconds();
}

// ---------------------------------------------------------------------------
// Tags and sinks.

std::string_view diag_tag_text(DiagTag tag) {
  switch (tag) {
    case DiagTag::kProfile:
      return "[quorvel/profile]";
    case DiagTag::kDebug:
      return "[quorvel/debug]";
    case DiagTag::kValidate:
      return "[quorvel/validate]";
    case DiagTag::kDump:
      return "[quorvel/dump]";
    case DiagTag::kWarn:
      return "[quorvel/warn]";
    case DiagTag::kExperiment:
      return "[quorvel/experiment]";
    case DiagTag::kLegacyProfile:
      return "[quorvel-profile]";
  }
  return "[quorvel/debug]";
}

void write_stderr_line(std::string_view line) { write_all(2, line); }

TraceSink::TraceSink(std::string_view switch_name,
                     std::optional<std::string_view> path) {
  if (!path.has_value() || path->empty()) return;
  const std::string path_text(*path);
  const int fd = ::open(path_text.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    DiagLine(DiagTag::kWarn, "trace_file")
        .kv("switch", switch_name)
        .kv("path", path_text)
        .kv("errno", error)
        .kv("fallback", "stderr")
        .emit();
    return;
  }
  fd_ = fd;
}

TraceSink::~TraceSink() {
  if (fd_ != kStderr) ::close(fd_);
}

void TraceSink::write_line(std::string_view line) const { write_all(fd_, line); }

TraceSink& trace_sink(TraceFile file) {
  // Built on first use and never destroyed: threads may still write traces
  // while static destructors run at exit.
  auto make = [](const char* name, const std::optional<std::string>& path) {
    return new TraceSink(name, path.has_value()
                                   ? std::optional<std::string_view>(*path)
                                   : std::nullopt);
  };
  switch (file) {
    case TraceFile::kDebugMaskQueue: {
      static TraceSink* sink = make(switches::kDebugMaskQueueFile,
                                    switches::debug_mask_queue_file());
      return *sink;
    }
    case TraceFile::kProfileMaskInner: {
      static TraceSink* sink = make(switches::kProfileMaskInnerFile,
                                    switches::profile_mask_inner_file());
      return *sink;
    }
    case TraceFile::kProfileMaskQueueMerge: {
      static TraceSink* sink =
          make(switches::kProfileMaskQueueMergeFile,
               switches::profile_mask_queue_merge_file());
      return *sink;
    }
    case TraceFile::kProfileMaskFastConversion: {
      static TraceSink* sink =
          make(switches::kProfileMaskFastConversionFile,
               switches::profile_mask_fast_conversion_file());
      return *sink;
    }
  }
  fatal("trace_sink: unknown trace file");
}

// ---------------------------------------------------------------------------
// Line builder.

DiagLine::DiagLine(DiagTag tag, std::string_view topic) {
  text_.reserve(96);  // a typical profile line fits without regrowth
  text_.append(diag_tag_text(tag));
  if (tag == DiagTag::kLegacyProfile) {
    // The older tag is followed by the pass name as a word of its own.
    text_.push_back(' ');
    text_.append(topic);
  } else {
    // The bracketed topic follows the tag directly: "[quorvel/profile][topic]".
    text_.push_back('[');
    text_.append(topic);
    text_.push_back(']');
  }
}

DiagLine& DiagLine::word(std::string_view text) {
  text_.push_back(' ');
  text_.append(text);
  return *this;
}

DiagLine& DiagLine::kv(std::string_view key, std::string_view value) {
  text_.push_back(' ');
  text_.append(key);
  text_.push_back('=');
  text_.append(value);
  return *this;
}

DiagLine& DiagLine::kv(std::string_view key, double value) {
  std::array<char, kNumberBuffer> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return kv(key, std::string_view(buffer.data(), result.ptr));
}

DiagLine& DiagLine::kv_ms(std::string_view key, double milliseconds) {
  std::array<char, kNumberBuffer> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), milliseconds,
                    std::chars_format::fixed, 3);
  return kv(key, std::string_view(buffer.data(), result.ptr));
}

DiagLine& DiagLine::kv_signed(std::string_view key, std::int64_t value) {
  std::array<char, kNumberBuffer> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return kv(key, std::string_view(buffer.data(), result.ptr));
}

DiagLine& DiagLine::kv_unsigned(std::string_view key, std::uint64_t value) {
  std::array<char, kNumberBuffer> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return kv(key, std::string_view(buffer.data(), result.ptr));
}

std::string DiagLine::finished() const {
  std::string line;
  line.reserve(text_.size() + 1);
  line.append(text_);
  line.push_back('\n');
  return line;
}

void DiagLine::emit() const { write_stderr_line(finished()); }

void DiagLine::emit(const TraceSink& sink) const {
  sink.write_line(finished());
}

}  // namespace quorvel::base
