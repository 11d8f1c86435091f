// decode_tokenizer: the tag dispatch, every failure message of the fast
// layouts through a case table of patched bytes, the backed-section checks,
// a truncation sweep over every layout and a byte-flip fuzz loop whose
// survivors must answer every state query.
#include "quorvel/lexer/tokenizer_decode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/lexer/compressed_tokenizer.hpp"
#include "quorvel/lexer/fast_tokenizer.hpp"
#include "quorvel/lexer/packed_tokenizer.hpp"
#include "quorvel/lexer/testing/tokenizer_wire_test_support.hpp"

namespace quorvel::lexer {
namespace {

using testing::Bytes;
using testing::decode_error;
using testing::make_dfa;
using testing::prefix;
using testing::put_u32_at;
using testing::view_of_dfa;
using testing::view_of_tokenizer;

// A small tokenizer with every kind of per-state data: 3 states, 2 terminals.
Tokenizer sample_tokenizer() {
  LexerDfa dfa = make_dfa(3, 2, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}}, {{2, 0}, {2, 1}},
                          {{0, 2}});
  dfa.set_future_groups(1, BitSet::from_indices(2, {1}));
  return Tokenizer::from_dfa(std::move(dfa), 2);
}

// Offsets inside sample_tokenizer's TKF2 bytes (n = 3, T = 2, E_t = 3,
// E_e = 1, E_f = 2, E_u = 1, 2-byte ids).
constexpr size_t kGroups = 32;
constexpr size_t kTrOffsets = kGroups + 64;
constexpr size_t kTrBytes = kTrOffsets + 16;
constexpr size_t kTrTargets = kTrBytes + 3;
constexpr size_t kEpsOffsets = kTrTargets + 6;
constexpr size_t kEpsTargets = kEpsOffsets + 16;
constexpr size_t kFinOffsets = kEpsTargets + 2;
constexpr size_t kFinIds = kFinOffsets + 16;
constexpr size_t kFutOffsets = kFinIds + 4;
constexpr size_t kFutIds = kFutOffsets + 16;
constexpr size_t kEnd = kFutIds + 2;

Bytes header(const char* tag, uint32_t t, uint32_t n, size_t total_len) {
  Bytes b(total_len, 0);
  std::memcpy(b.data(), tag, 4);
  put_u32_at(b, 4, t);
  put_u32_at(b, 8, n);
  return b;
}

struct Case {
  const char* name;
  std::function<Bytes()> bytes;
  std::string message;
};

Bytes tkf2() { return encode_fast_tokenizer(sample_tokenizer()); }
Bytes patched(Bytes b, size_t pos, uint8_t v) {
  b.at(pos) = v;
  return b;
}
Bytes patched32(Bytes b, size_t pos, uint32_t v) {
  put_u32_at(b, pos, v);
  return b;
}

TEST(TokenizerDecodeTest, SampleLayoutOffsets) {
  ASSERT_EQ(tkf2().size(), kEnd);
}

TEST(TokenizerDecodeTest, FastLayoutFailureTable) {
  const std::vector<Case> cases = {
      // Dispatch and header.
      {"three bytes", [] { return Bytes{'T', 'K', 'F'}; }, "invalid fast tokenizer header"},
      {"empty", [] { return Bytes{}; }, "invalid fast tokenizer header"},
      {"TKF2 27 bytes", [] { return header("TKF2", 0, 1, 27); }, "invalid fast tokenizer header"},
      {"fast tag digit 4", [] { return header("TKF4", 0, 1, 40); },
       "invalid fast tokenizer header"},
      {"compressed tag digit 1", [] { return header("TKS1", 0, 1, 40); },
       "invalid fast tokenizer header"},
      {"TKF2 28 bytes", [] { return header("TKF2", 0, 1, 28); },
       "truncated fast tokenizer state-id width"},
      {"TKF2 no states", [] { return header("TKF2", 0, 0, 28); }, "fast tokenizer has no states"},
      {"TKF2 29 bytes", [] { return patched(header("TKF2", 0, 1, 29), 28, 2); },
       "truncated fast tokenizer terminal-id width"},
      {"TKF2 30 bytes", [] { return header("TKF2", 0, 1, 30); }, "truncated fast tokenizer flags"},
      {"TKF2 31 bytes", [] { return header("TKF2", 0, 1, 31); },
       "truncated fast tokenizer reserved byte"},
      {"TKF1 no groups", [] { return header("TKF1", 0, 1, 28); }, "truncated fast tokenizer vector"},
      {"TKF1 no states", [] { return header("TKF1", 0, 0, 28); }, "fast tokenizer has no states"},
      {"TKS3 51 bytes", [] { return header("TKS3", 0, 1, 51); },
       "invalid giant tokenizer header"},
      // Widths and flags.
      {"TKF2 flags 1", [] { return patched(tkf2(), 30, 1); },
       "invalid fast tokenizer id widths or flags"},
      {"state width 3", [] { return patched(tkf2(), 28, 3); },
       "invalid fast tokenizer id widths or flags"},
      {"terminal width 1", [] { return patched(tkf2(), 29, 1); },
       "invalid fast tokenizer id widths or flags"},
      {"reserved 1", [] { return patched(tkf2(), 31, 1); },
       "invalid fast tokenizer id widths or flags"},
      {"TKF3 flags 2",
       [] {
         Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
         b[30] = 2;
         return b;
       },
       "invalid fast tokenizer id widths or flags"},
      {"u16 states 65537", [] { return patched32(tkf2(), 8, 65537); },
       "fast tokenizer u16 state ids cannot address all states"},
      {"u16 terminals 65537", [] { return patched32(tkf2(), 4, 65537); },
       "fast tokenizer u16 terminal ids cannot address all terminals"},
      // Arrays.
      {"groups cut", [] { return prefix(tkf2(), kGroups + 40); },
       "truncated fast tokenizer groups"},
      {"offsets cut", [] { return prefix(tkf2(), kTrOffsets + 10); },
       "truncated fast tokenizer vector"},
      {"offsets not from 0", [] { return patched32(tkf2(), kTrOffsets, 1); },
       "invalid fast tokenizer transition offsets"},
      {"offsets decrease", [] { return patched32(tkf2(), kTrOffsets + 8, 1); },
       "invalid fast tokenizer transition offsets"},
      {"offsets end short", [] { return patched32(tkf2(), kTrOffsets + 12, 2); },
       "invalid fast tokenizer transition offsets"},
      {"transition bytes cut", [] { return prefix(tkf2(), kTrBytes + 2); },
       "truncated fast tokenizer transition bytes"},
      {"targets cut", [] { return prefix(tkf2(), kTrTargets + 5); },
       "truncated fast tokenizer targets"},
      {"target equals n", [] { return patched(tkf2(), kTrTargets, 3); },
       "fast tokenizer transition target out of range"},
      {"metadata offsets", [] { return patched32(tkf2(), kFinOffsets + 12, 3); },
       "invalid fast tokenizer metadata offsets"},
      {"u16 ids cut", [] { return prefix(tkf2(), kFinIds + 3); },
       "truncated fast tokenizer u16 vector"},
      {"trailing byte", [] { Bytes b = tkf2(); b.push_back(0); return b; },
       "trailing bytes in fast tokenizer"},
      {"epsilon target n", [] { return patched(tkf2(), kEpsTargets, 3); },
       "fast tokenizer epsilon target out of range"},
      {"finalizer id T", [] { return patched(tkf2(), kFinIds, 2); },
       "fast tokenizer terminal id out of range"},
      {"future id T", [] { return patched(tkf2(), kFutIds, 2); },
       "fast tokenizer terminal id out of range"},
      // TKF3 metadata.
      {"TKF3 record cut",
       [] {
         Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
         b.pop_back();
         return b;
       },
       "invalid TKF3 metadata: io error: unexpected end of file"},
      {"TKF3 row id out of range",
       [] {
         FastPackedMetadataArtifact m = build_fast_packed_metadata(sample_tokenizer().dfa.states());
         m.finalizer_row_ids[1] = static_cast<uint32_t>(m.finalizer_rows.size());
         Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
         b.resize(kTrTargets + 6);
         EXPECT_TRUE(base::append_record(b, m).has_value());
         return b;
       },
       "invalid TKF3 packed metadata"},
      {"TKF3 row not ascending",
       [] {
         FastPackedMetadataArtifact m = build_fast_packed_metadata(sample_tokenizer().dfa.states());
         m.finalizer_rows.back() = {1, 0};
         Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
         b.resize(kTrTargets + 6);
         EXPECT_TRUE(base::append_record(b, m).has_value());
         return b;
       },
       "invalid TKF3 packed metadata"},
      {"TKF3 epsilon state n",
       [] {
         FastPackedMetadataArtifact m = build_fast_packed_metadata(sample_tokenizer().dfa.states());
         m.epsilon_states = {3};
         Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
         b.resize(kTrTargets + 6);
         EXPECT_TRUE(base::append_record(b, m).has_value());
         return b;
       },
       "invalid TKF3 packed metadata"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.bytes()), c.message) << c.name;
  }
}

TEST(TokenizerDecodeTest, TargetBelowStateCountIsAccepted) {
  EXPECT_EQ(decode_error(patched(tkf2(), kTrTargets, 2)), "<decoded>");
}

TEST(TokenizerDecodeTest, Tkf3IgnoresBytesAfterRecord) {
  Bytes b = encode_tkf3_tokenizer(sample_tokenizer());
  b.push_back(0x55);
  const auto back = decode_tokenizer_bytes(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(view_of_tokenizer(*back), view_of_dfa(sample_tokenizer().dfa));
}

TEST(TokenizerDecodeTest, PackedTagGoesToPackedReader) {
  const Tokenizer tok = sample_tokenizer();
  const Bytes b = encode_packed_tokenizer(tok);
  const auto back = decode_tokenizer_bytes(b);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(view_of_tokenizer(*back), view_of_dfa(tok.dfa));
  // Its own reader's failures come back unchanged.
  Bytes cut(b.begin(), b.begin() + 12);
  base::RecordReader reader(std::span<const uint8_t>(cut).subspan(4));
  const auto expected = decode_packed_tokenizer_payload(reader);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(decode_error(cut), expected.error().message());
}

TEST(TokenizerDecodeTest, SectionChecks) {
  const Bytes b = tkf2();
  auto buffer = std::make_shared<std::vector<uint8_t>>(b);
  const SharedBytes backing = buffer;
  const std::span<const uint8_t> inside(backing->data(), backing->size());
  auto error_of = [](base::Result<Tokenizer> r) {
    return r.has_value() ? std::string("<decoded>") : r.error().message();
  };
  EXPECT_EQ(error_of(decode_tokenizer_section(inside, backing, UINT64_MAX - 3)),
            "fast tokenizer backing range overflow");
  EXPECT_EQ(error_of(decode_tokenizer_section(inside, backing, 1)),
            "fast tokenizer section is outside artifact backing");
  EXPECT_EQ(error_of(decode_tokenizer_section(b, backing, 0)),
            "fast tokenizer section does not match artifact backing");
  EXPECT_EQ(error_of(decode_tokenizer_section(inside, nullptr, 0)),
            "fast tokenizer section is outside artifact backing");
  const long before = backing.use_count();
  {
    const auto ok = decode_tokenizer_section(inside, backing, 0);
    ASSERT_TRUE(ok.has_value());
    EXPECT_GT(backing.use_count(), before) << "decoded windows hold the backing";
    EXPECT_EQ(view_of_tokenizer(*ok), view_of_dfa(sample_tokenizer().dfa));
  }
  EXPECT_EQ(backing.use_count(), before);
}

TEST(TokenizerDecodeTest, ProfileLinesWithEmptySwitchValue) {
  ::setenv("QUORVEL_PROFILE_SERIALIZATION", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(decode_tokenizer_bytes(tkf2()).has_value());
  ASSERT_TRUE(decode_tokenizer_bytes(encode_tkf3_tokenizer(sample_tokenizer())).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_PROFILE_SERIALIZATION");
  EXPECT_NE(err.find("[quorvel/profile][tokenizer_fast_decode] states=3 transitions=3 epsilon=1 "
                     "epsilon_rows=1 finalizers=2 finalizer_rows=1 futures=1 future_rows=1 "
                     "dfa_groups_ms="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[quorvel/profile][tokenizer_tkf3_decode] states=3 transitions=3 "
                     "final_rows=2 future_rows=2 metadata_ms="),
            std::string::npos)
      << err;
}

// Every proper prefix of a valid encoding fails with a message; none crash.
TEST(TokenizerDecodeTest, EveryTruncationFails) {
  std::mt19937_64 rng(5);
  LexerDfa dfa = testing::random_tokenizer_dfa(rng, 9, 3);
  const Tokenizer tok = Tokenizer::from_dfa(std::move(dfa), 3);
  for (const Bytes& full :
       {encode_fast_tokenizer(tok), encode_tkf3_tokenizer(tok), encode_compressed_tokenizer(tok)}) {
    ASSERT_TRUE(decode_tokenizer_bytes(full).has_value());
    for (size_t len = 0; len < full.size(); ++len) {
      const Bytes cut(full.begin(), full.begin() + len);
      EXPECT_FALSE(decode_tokenizer_bytes(cut).has_value()) << len << " of " << full.size();
    }
  }
}

// Random byte flips: decoding either fails with a message or yields a
// tokenizer whose every state query answers without a fatal error.
TEST(TokenizerDecodeTest, ByteFlipFuzz) {
  std::mt19937_64 rng(0xf00d);
  std::vector<Bytes> seeds;
  for (int i = 0; i < 4; ++i) {
    const uint32_t g = static_cast<uint32_t>(rng() % 4);
    const Tokenizer tok = Tokenizer::from_dfa(testing::random_tokenizer_dfa(rng, 6 + i, g), g);
    seeds.push_back(encode_fast_tokenizer(tok));
    seeds.push_back(encode_tkf3_tokenizer(tok));
    seeds.push_back(encode_compressed_tokenizer(tok));
  }
  int decoded = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    Bytes b = seeds[rng() % seeds.size()];
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      const size_t pos = rng() % b.size();
      b[pos] = static_cast<uint8_t>(rng() % 4 == 0 ? 0xFF : b[pos] ^ (1u << (rng() % 8)));
    }
    const auto r = decode_tokenizer_bytes(b);
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    ++decoded;
    EXPECT_NO_THROW(view_of_tokenizer(*r)) << "iteration " << iter;
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace quorvel::lexer
