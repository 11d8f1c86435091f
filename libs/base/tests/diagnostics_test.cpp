// Tests of the diagnostic lines: exact line texts, the millisecond formula of
// the monotonic clock, whole-line writes to standard error and trace files,
// and the fallback of a trace file that cannot be opened.
#include "quorvel/base/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

// Sends file descriptor 2 to a temporary file until finish().
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    if (file_ != nullptr) finish();
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written to it.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
      text.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string temp_path(std::string_view stem) {
  return testing::TempDir() + "quorvel_" + std::string(stem) + "_" +
         std::to_string(::getpid()) + ".log";
}

// ---------------------------------------------------------------------------
// Line text.

TEST(DiagnosticsTest, TagTexts) {
  struct Case {
    DiagTag tag;
    std::string_view text;
  };
  const Case cases[] = {
      {DiagTag::kProfile, "[quorvel/profile]"},
      {DiagTag::kDebug, "[quorvel/debug]"},
      {DiagTag::kValidate, "[quorvel/validate]"},
      {DiagTag::kDump, "[quorvel/dump]"},
      {DiagTag::kWarn, "[quorvel/warn]"},
      {DiagTag::kExperiment, "[quorvel/experiment]"},
      {DiagTag::kLegacyProfile, "[quorvel-profile]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(diag_tag_text(c.tag), c.text);
  }
}

TEST(DiagnosticsTest, LineTexts) {
  struct Case {
    std::string_view name;
    std::string line;
    std::string_view expected;
  };
  const Case cases[] = {
      // Shape.
      {"topic_only", DiagLine(DiagTag::kDump, "rows").text(),
       "[quorvel/dump][rows]"},
      {"profile_pairs",
       DiagLine(DiagTag::kProfile, "dynamic_mask")
           .kv("states", 12)
           .kv_ms("build_ms", 3.25)
           .text(),
       "[quorvel/profile][dynamic_mask] states=12 build_ms=3.250"},
      {"legacy_pass_name_unbracketed",
       DiagLine(DiagTag::kLegacyProfile, "normalize_grammar")
           .kv("stage", "inline_nulls")
           .kv("rules", 40u)
           .text(),
       "[quorvel-profile] normalize_grammar stage=inline_nulls rules=40"},
      {"experiment_string_value",
       DiagLine(DiagTag::kExperiment, "route")
           .kv("choice", std::string("direct"))
           .text(),
       "[quorvel/experiment][route] choice=direct"},
      // Integers print as numbers, whatever their width.
      {"negative", DiagLine(DiagTag::kDebug, "n").kv("delta", -3).text(),
       "[quorvel/debug][n] delta=-3"},
      {"u8_is_a_number",
       DiagLine(DiagTag::kDebug, "n").kv("byte", std::uint8_t{200}).text(),
       "[quorvel/debug][n] byte=200"},
      {"u64_max",
       DiagLine(DiagTag::kDebug, "n")
           .kv("x", std::numeric_limits<std::uint64_t>::max())
           .text(),
       "[quorvel/debug][n] x=18446744073709551615"},
      {"i64_min",
       DiagLine(DiagTag::kDebug, "n")
           .kv("x", std::numeric_limits<std::int64_t>::min())
           .text(),
       "[quorvel/debug][n] x=-9223372036854775808"},
      {"bools",
       DiagLine(DiagTag::kValidate, "check").kv("ok", true).kv("bad", false).text(),
       "[quorvel/validate][check] ok=true bad=false"},
      // Doubles: shortest round-trip text.
      {"double_tenth", DiagLine(DiagTag::kProfile, "d").kv("r", 0.1).text(),
       "[quorvel/profile][d] r=0.1"},
      {"double_whole", DiagLine(DiagTag::kProfile, "d").kv("r", 1.0).text(),
       "[quorvel/profile][d] r=1"},
      {"double_tiny", DiagLine(DiagTag::kProfile, "d").kv("r", 2.5e-7).text(),
       "[quorvel/profile][d] r=2.5e-07"},
      // Milliseconds: fixed, three decimals.
      {"ms_zero", DiagLine(DiagTag::kProfile, "t").kv_ms("wait_ms", 0.0).text(),
       "[quorvel/profile][t] wait_ms=0.000"},
      {"ms_rounded",
       DiagLine(DiagTag::kProfile, "t").kv_ms("wait_ms", 1234.5678).text(),
       "[quorvel/profile][t] wait_ms=1234.568"},
      {"ms_large_no_exponent",
       DiagLine(DiagTag::kProfile, "t").kv_ms("wait_ms", 1e9).text(),
       "[quorvel/profile][t] wait_ms=1000000000.000"},
      {"warn", DiagLine(DiagTag::kWarn, "cache").kv("full", true).text(),
       "[quorvel/warn][cache] full=true"},
      // Event word after the topic, optional numbers in debug notation.
      {"word_then_pairs",
       DiagLine(DiagTag::kProfile, "tokenizer")
           .word("partition_compile")
           .kv("partition", 3u)
           .text(),
       "[quorvel/profile][tokenizer] partition_compile partition=3"},
      {"optional_none",
       DiagLine(DiagTag::kProfile, "t").kv_opt("max", std::optional<std::uint64_t>()).text(),
       "[quorvel/profile][t] max=None"},
      {"optional_some",
       DiagLine(DiagTag::kProfile, "t").kv_opt("max", std::optional<std::uint32_t>(7)).text(),
       "[quorvel/profile][t] max=Some(7)"},
      {"optional_negative",
       DiagLine(DiagTag::kProfile, "t").kv_opt("d", std::optional<int>(-2)).text(),
       "[quorvel/profile][t] d=Some(-2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(DiagnosticsTest, ElapsedSinceInstantIsFixedMilliseconds) {
  const Instant start = Instant::now();
  const std::string line =
      DiagLine(DiagTag::kProfile, "t").kv_ms("build_ms", start).text();
  EXPECT_THAT(line, testing::MatchesRegex(
                        R"(\[quorvel/profile\]\[t\] build_ms=[0-9]+\.[0-9][0-9][0-9])"));
}

// ---------------------------------------------------------------------------
// Clock.

TEST(DiagnosticsTest, ElapsedMilliseconds) {
  struct Case {
    std::string_view name;
    Instant start;
    Instant end;
    double expected_ms;
  };
  const Case cases[] = {
      {"whole_and_half_second", Instant::from_parts(1, 0),
       Instant::from_parts(2, 500'000'000), 1500.0},
      {"nanosecond_borrow", Instant::from_parts(1, 900'000'000),
       Instant::from_parts(3, 100'000'000), 1200.0},
      {"sub_millisecond", Instant::from_parts(7, 0),
       Instant::from_parts(7, 250'000), 0.25},
      {"one_nanosecond", Instant::from_parts(7, 999'999'999),
       Instant::from_parts(8, 0), 1e-6},
      {"equal_is_zero", Instant::from_parts(4, 5), Instant::from_parts(4, 5), 0.0},
      {"reversed_is_zero_not_negative", Instant::from_parts(9, 0),
       Instant::from_parts(8, 0), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(elapsed_ms(c.start, c.end), c.expected_ms);
  }
}

TEST(DiagnosticsTest, InstantParts) {
  // Nanoseconds past one second carry into the seconds.
  EXPECT_EQ(Instant::from_parts(1, 1'500'000'000), Instant::from_parts(2, 500'000'000));
  EXPECT_EQ(Instant::from_parts(1, 1'500'000'000).nanoseconds(), 500'000'000u);
  EXPECT_EQ(Instant::from_parts(2, 5).total_nanoseconds(), 2'000'000'005u);
  EXPECT_EQ(Instant::from_parts(-1, 0).total_nanoseconds(), 0u);
  EXPECT_LT(Instant::from_parts(1, 999'999'999), Instant::from_parts(2, 0));
}

TEST(DiagnosticsTest, ClockNeverGoesBack) {
  const Instant a = Instant::now();
  const std::uint64_t a_ns = a.total_nanoseconds();
  const Instant b = Instant::now();
  const std::uint64_t c_ns = monotonic_nanoseconds();
  EXPECT_LE(a, b);
  EXPECT_LE(a_ns, b.total_nanoseconds());
  EXPECT_LE(b.total_nanoseconds(), c_ns);
  EXPECT_GE(elapsed_ms(a, b), 0.0);
  EXPECT_LT(a.nanoseconds(), 1'000'000'000u);
}

// ---------------------------------------------------------------------------
// Standard error and trace files.

TEST(DiagnosticsTest, EmitWritesWholeLinesToStderr) {
  StderrCapture capture;
  DiagLine(DiagTag::kProfile, "fill").kv("tokens", 7).emit();
  DiagLine(DiagTag::kLegacyProfile, "inline_units").kv("stage", "done").emit();
  EXPECT_EQ(capture.finish(),
            "[quorvel/profile][fill] tokens=7\n"
            "[quorvel-profile] inline_units stage=done\n");
}

TEST(DiagnosticsTest, TraceSinkTruncatesAndWritesItsFile) {
  const std::string path = temp_path("trace_sink");
  {
    std::ofstream old(path);
    old << "left over from an earlier run\n";
  }
  StderrCapture capture;
  {
    TraceSink sink("QUORVEL_PROFILE_MASK_INNER_FILE", path);
    EXPECT_TRUE(sink.is_file());
    DiagLine(DiagTag::kProfile, "mask_inner").kv("rows", 3).emit(sink);
    DiagLine(DiagTag::kProfile, "mask_inner").kv("rows", 4).emit(sink);
  }
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(read_file(path),
            "[quorvel/profile][mask_inner] rows=3\n"
            "[quorvel/profile][mask_inner] rows=4\n");
  std::remove(path.c_str());
}

TEST(DiagnosticsTest, ConcurrentLinesLandWhole) {
  const std::string path = temp_path("concurrent");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Long enough that a line written in pieces would show up as torn.
  const std::string pad(300, 'x');
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back(DiagLine(DiagTag::kDebug, "mask_queue")
                             .kv("thread", t)
                             .kv("seq", i)
                             .kv("pad", pad)
                             .text());
    }
  }
  {
    TraceSink sink("QUORVEL_DEBUG_MASK_QUEUE_FILE", path);
    ASSERT_TRUE(sink.is_file());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, &pad, t] {
        for (int i = 0; i < kLines; ++i) {
          DiagLine(DiagTag::kDebug, "mask_queue")
              .kv("thread", t)
              .kv("seq", i)
              .kv("pad", pad)
              .emit(sink);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(lines == expected) << "got " << lines.size() << " lines";
  std::remove(path.c_str());
}

TEST(DiagnosticsTest, UnopenableTraceFileFallsBackToStderrWithOneWarning) {
  const std::string path = "/nonexistent-quorvel-dir/trace.log";
  StderrCapture capture;
  TraceSink sink("QUORVEL_PROFILE_MASK_INNER_FILE", path);
  EXPECT_FALSE(sink.is_file());
  DiagLine(DiagTag::kProfile, "mask_inner").kv("n", 1).emit(sink);
  DiagLine(DiagTag::kProfile, "mask_inner").kv("n", 2).emit(sink);
  EXPECT_EQ(capture.finish(),
            "[quorvel/warn][trace_file] switch=QUORVEL_PROFILE_MASK_INNER_FILE "
            "path=/nonexistent-quorvel-dir/trace.log errno=" +
                std::to_string(ENOENT) +
                " fallback=stderr\n"
                "[quorvel/profile][mask_inner] n=1\n"
                "[quorvel/profile][mask_inner] n=2\n");
}

TEST(DiagnosticsTest, MissingOrEmptyTracePathIsStderrWithoutWarning) {
  for (std::optional<std::string_view> path :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    SCOPED_TRACE(path.has_value() ? "empty" : "missing");
    StderrCapture capture;
    TraceSink sink("QUORVEL_DEBUG_MASK_QUEUE_FILE", path);
    EXPECT_FALSE(sink.is_file());
    DiagLine(DiagTag::kDebug, "mask_queue").kv("n", 1).emit(sink);
    EXPECT_EQ(capture.finish(), "[quorvel/debug][mask_queue] n=1\n");
  }
}

TEST(DiagnosticsTest, FreshProcessTraceFilesFollowTheirSwitches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = temp_path("process_sink");
  auto child = [&] {
    int failures = 0;
    auto check = [&failures](bool ok, const char* what) {
      if (!ok) {
        ++failures;
        std::fprintf(stderr, "check failed: %s\n", what);
      }
    };
    ::setenv("QUORVEL_PROFILE_MASK_QUEUE_MERGE_FILE", path.c_str(), 1);
    ::setenv("QUORVEL_PROFILE_MASK_FAST_CONVERSION_FILE",
             "/nonexistent-quorvel-dir/x.log", 1);
    ::unsetenv("QUORVEL_DEBUG_MASK_QUEUE_FILE");

    StderrCapture capture;
    DiagLine(DiagTag::kProfile, "queue_merge").kv("n", 1).emit(
        TraceFile::kProfileMaskQueueMerge);
    // Changing the switch after first use changes nothing.
    ::unsetenv("QUORVEL_PROFILE_MASK_QUEUE_MERGE_FILE");
    DiagLine(DiagTag::kProfile, "queue_merge").kv("n", 2).emit(
        TraceFile::kProfileMaskQueueMerge);
    DiagLine(DiagTag::kProfile, "fast_conversion").kv("n", 1).emit(
        TraceFile::kProfileMaskFastConversion);
    DiagLine(DiagTag::kProfile, "fast_conversion").kv("n", 2).emit(
        TraceFile::kProfileMaskFastConversion);
    DiagLine(DiagTag::kDebug, "mask_queue").kv("n", 1).emit(
        TraceFile::kDebugMaskQueue);
    const std::string err = capture.finish();

    check(&trace_sink(TraceFile::kProfileMaskQueueMerge) ==
              &trace_sink(TraceFile::kProfileMaskQueueMerge),
          "one sink per trace");
    check(read_file(path) ==
              "[quorvel/profile][queue_merge] n=1\n"
              "[quorvel/profile][queue_merge] n=2\n",
          "file lines");
    check(err ==
              "[quorvel/warn][trace_file] "
              "switch=QUORVEL_PROFILE_MASK_FAST_CONVERSION_FILE "
              "path=/nonexistent-quorvel-dir/x.log errno=" +
                  std::to_string(ENOENT) +
                  " fallback=stderr\n"
                  "[quorvel/profile][fast_conversion] n=1\n"
                  "[quorvel/profile][fast_conversion] n=2\n"
                  "[quorvel/debug][mask_queue] n=1\n",
          "stderr lines");
    std::remove(path.c_str());
    std::_Exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::base
