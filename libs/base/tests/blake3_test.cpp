// The BLAKE3 wrapper must agree with the reference command-line tool in all
// three modes, across the chunk (1 KiB) and tree boundaries of the hash.
#include "quorvel/base/blake3.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quorvel::base {
namespace {

std::string pattern_bytes(std::size_t n) {
  // The pattern the reference test vectors use: byte i is i mod 251.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Runs b3sum over `input` (written to a temporary file) with `flags` and
// returns its hex output, or "" when the tool cannot run.
std::string reference_b3sum(const std::string& input, const std::string& flags,
                            const std::string* stdin_bytes = nullptr) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / ("quorvel_b3_" + std::to_string(::getpid()) + ".bin");
  std::ofstream(path, std::ios::binary).write(input.data(), std::streamsize(input.size()));
  std::string command = "b3sum --no-names " + flags + " '" + path.string() + "'";
  std::string key_path;
  if (stdin_bytes != nullptr) {
    key_path = (dir / ("quorvel_b3_key_" + std::to_string(::getpid()))).string();
    std::ofstream(key_path, std::ios::binary)
        .write(stdin_bytes->data(), std::streamsize(stdin_bytes->size()));
    command += " < '" + key_path + "'";
  }
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
  }
  std::filesystem::remove(path);
  if (!key_path.empty()) std::filesystem::remove(key_path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

const std::size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049,
                                3072, 8193, 31744, 102400};

TEST(Blake3, HashMatchesReferenceTool) {
  for (std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string input = pattern_bytes(n);
    const std::string expected = reference_b3sum(input, "");
    ASSERT_EQ(expected.size(), 64u) << "b3sum (Debian package b3sum) must be installed";
    EXPECT_EQ(to_hex(blake3_hash(input)), expected);
  }
}

TEST(Blake3, IncrementalUpdatesEqualOneShot) {
  const std::string input = pattern_bytes(5000);
  Blake3Hasher h;
  for (std::size_t i = 0; i < input.size(); i += 777) {
    h.update(std::string_view(input).substr(i, 777));
  }
  EXPECT_EQ(h.finalize(), blake3_hash(input));
}

TEST(Blake3, DeriveKeyMatchesReferenceTool) {
  const std::string context = "quorvel 2026-12-17 test context";
  for (std::size_t n : {std::size_t{0}, std::size_t{1025}}) {
    SCOPED_TRACE(n);
    const std::string input = pattern_bytes(n);
    const std::string expected = reference_b3sum(input, "--derive-key '" + context + "'");
    ASSERT_EQ(expected.size(), 64u);
    const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
    EXPECT_EQ(to_hex(blake3_derive_key(context, {data, input.size()})), expected);
  }
}

TEST(Blake3, KeyedHashAndExtendedOutputMatchReferenceTool) {
  Blake3Digest key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string key_bytes(key.begin(), key.end());
  const std::string input = pattern_bytes(4097);
  const std::string expected = reference_b3sum(input, "--keyed", &key_bytes);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(to_hex(Blake3Hasher::keyed(key).update(input).finalize()), expected);

  const std::string expected_long = reference_b3sum(input, "--length 100");
  std::vector<std::uint8_t> out(100);
  Blake3Hasher().update(input).finalize_into(out);
  std::string hex;
  for (std::uint8_t b : out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  EXPECT_EQ(hex, expected_long);
}

}  // namespace
}  // namespace quorvel::base
