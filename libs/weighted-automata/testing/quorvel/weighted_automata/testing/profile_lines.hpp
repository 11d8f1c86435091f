// Test support: the profile lines a call writes to standard error, and a
// check of one line's exact shape.
//
// Profile lines carry times that differ from run to run, so a test pins
// everything else literally and lets each time stand as "<ms>": a number
// with exactly three decimals, the format every `_ms` key prints.
//
//   const auto lines = stderr_lines([&] { (void)dwa_packed_load(bytes); });
//   ASSERT_EQ(lines.size(), 1u);
//   EXPECT_TRUE(has_shape(lines[0], "[quorvel/profile][dwa_packed_load] bytes=39 token_sets_ms=<ms> ..."));
//
// Capturing goes through GoogleTest's stderr redirection (a dup2 of file
// descriptor 2), which the diagnostics' single write(2) per line reaches.
// One capture at a time; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::weighted_automata::testing_support {

// What `f` writes to standard error.
template <typename F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  std::forward<F>(f)();
  return ::testing::internal::GetCapturedStderr();
}

// The lines of `text`, without their line ends; a text that does not end in
// a line end fails the calling test.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    out.push_back(text.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, text.size()) << "output does not end in a line end: " << text;
  return out;
}

// The lines `f` writes to standard error.
template <typename F>
std::vector<std::string> stderr_lines(F&& f) {
  return lines_of(stderr_of(std::forward<F>(f)));
}

// Whether `line` reads `shape`, in which every "<ms>" stands for a time in
// milliseconds with exactly three decimals and everything else is literal.
inline bool has_shape(const std::string& line, std::string_view shape) {
  std::string pattern;
  for (std::size_t i = 0; i < shape.size();) {
    if (shape.substr(i, 4) == "<ms>") {
      pattern += "[0-9]+\\.[0-9]{3}";
      i += 4;
      continue;
    }
    if (std::string_view("[]\\.^$|()*+?{}").find(shape[i]) != std::string_view::npos) pattern += '\\';
    pattern += shape[i++];
  }
  return std::regex_match(line, std::regex(pattern));
}

}  // namespace quorvel::weighted_automata::testing_support
