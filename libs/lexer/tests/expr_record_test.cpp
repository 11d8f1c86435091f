// The Expr record: exact bytes of each variant, round trips, fresh shared
// nodes on reading, the encoding's error texts, and the depth and node
// limits that keep hostile or exponentially shared trees bounded.
#include "quorvel/lexer/expr_record.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/lexer/lexer_dfa.hpp"

namespace quorvel::lexer {
namespace {

using base::decode_record;
using base::decode_record_exact;
using base::encode_record;
using Bytes = std::vector<uint8_t>;

// Little-endian helpers for the expected byte strings.
void u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes tag(uint32_t t) {
  Bytes b;
  u32(b, t);
  return b;
}
Bytes word(uint64_t v) {
  Bytes b;
  u64(b, v);
  return b;
}

TEST(ExprRecord, BytesOfEachVariant) {
  struct Case {
    std::string name;
    Expr e;
    Bytes expected;
  };
  Bytes class_bytes = tag(1);
  // {0x00, 0x41, 0x80}: bit 0 and bit 65 of lo, bit 0 of hi.
  for (int i = 0; i < 16; ++i) class_bytes.push_back(i == 0 ? 0x01 : i == 8 ? 0x02 : 0x00);
  for (int i = 0; i < 16; ++i) class_bytes.push_back(i == 0 ? 0x01 : 0x00);
  std::vector<Case> cases;
  cases.push_back({"literal", Expr::bytes("ab"), cat({tag(0), word(2), {'a', 'b'}})});
  cases.push_back({"class", Expr::byte_class(U8Set::from_bytes(std::string_view("\x00\x41\x80", 3))),
                   class_bytes});
  cases.push_back({"intersect", Expr::intersect(Expr::epsilon(), Expr::bytes("")),
                   cat({tag(3), tag(9), tag(0), word(0)})});
  cases.push_back({"seq", Expr::raw_seq({Expr::epsilon(), Expr::epsilon()}),
                   cat({tag(4), word(2), tag(9), tag(9)})});
  cases.push_back({"empty choice", Expr::raw_choice({}), cat({tag(5), word(0)})});
  cases.push_back({"exclude", Expr::exclude(Expr::bytes("a"), Expr::epsilon()),
                   cat({tag(6), tag(0), word(1), {'a'}, tag(9)})});
  cases.push_back({"repeat unbounded", Expr::repeat(Expr::epsilon(), 3, std::nullopt),
                   cat({tag(7), tag(9), word(3), {0}})});
  cases.push_back({"repeat bounded", Expr::repeat(Expr::epsilon(), 0, 0),
                   cat({tag(7), tag(9), word(0), {1}, word(0)})});
  cases.push_back({"shared", Expr::share(Expr::epsilon()), cat({tag(8), tag(9)})});
  {
    // One state, no moves, no groups: states, then the state's empty row
    // and two empty BitSets (no words, domain 0), then no group sets.
    auto dfa = std::make_shared<LexerDfa>(1);
    dfa->set_transition(0, 'z', 0);
    cases.push_back({"dfa", Expr::dfa(dfa),
                     cat({tag(2), word(1), word(1), {'z'}, tag(0), word(0), word(0), word(0),
                          word(0), word(0)})});
  }
  cases.push_back({"epsilon", Expr::epsilon(), tag(9)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Bytes> bytes = encode_record(c.e);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(*bytes, c.expected);
    base::Result<Expr> back = decode_record_exact<Expr>(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->eq(c.e)) << back->debug_string();
  }
}

TEST(ExprRecord, SharedTargetsAreWrittenInFullAndReadFresh) {
  auto target = std::make_shared<const Expr>(Expr::bytes("xy"));
  const Expr e = Expr::raw_seq({Expr::shared(target), Expr::shared(target)});
  const Bytes bytes = *encode_record(e);
  const Bytes one = cat({tag(8), tag(0), word(2), {'x', 'y'}});
  EXPECT_EQ(bytes, cat({tag(4), word(2), one, one}));
  const Expr back = *decode_record_exact<Expr>(bytes);
  ASSERT_TRUE(back.eq(e));
  const auto& items = back.as<Expr::Seq>()->items;
  EXPECT_NE(items[0].as<Expr::Shared>()->target.get(), items[1].as<Expr::Shared>()->target.get());
}

TEST(ExprRecord, MalformedInputErrors) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  const std::string truncated = "io error: unexpected end of file";
  const std::vector<Case> cases = {
      {"tag 10", tag(10), "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"option byte 2", cat({tag(7), tag(9), word(1), {2}}), "tag for enum is not valid, found 2"},
      {"empty input", {}, truncated},
      {"short tag", {9, 0}, truncated},
      {"literal cut short", cat({tag(0), word(5), {'a'}}), truncated},
      {"huge list count", cat({tag(4), word(uint64_t{1} << 40), tag(9)}), truncated},
      {"huge literal count", cat({tag(0), word(~uint64_t{0})}), truncated},
      {"repeat without max byte", cat({tag(7), tag(9), word(1)}), truncated},
      {"class cut short", cat({tag(1), word(0)}), truncated},
      {"dfa cut short", tag(2), truncated},
      {"dfa without states", cat({tag(2), word(0), word(0)}),
       "Expr record holds a DFA without states"},
      {"dfa target out of range",
       cat({tag(2), word(1), word(1), {'a'}, tag(5), word(0), word(0), word(0), word(0), word(0)}),
       "lexer DFA transition target is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Expr> e = decode_record<Expr>(c.bytes);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), base::ErrorKind::kSerialization);
    EXPECT_EQ(e.error().message(), c.message);
  }
}

TEST(ExprRecord, DepthLimitOnReadAndWrite) {
  auto nested = [](uint32_t depth) {
    Bytes b;
    for (uint32_t i = 0; i < depth; ++i) u32(b, 8);
    u32(b, 9);
    return b;
  };
  EXPECT_TRUE(decode_record_exact<Expr>(nested(kMaxExprRecordDepth)).has_value());
  base::Result<Expr> deep = decode_record<Expr>(nested(kMaxExprRecordDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "Expr record nests deeper than 4096 levels");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(decode_record<Expr>(nested(2'000'000)).has_value());

  Expr e = Expr::epsilon();
  for (uint32_t i = 0; i <= kMaxExprRecordDepth; ++i) e = Expr::repeat(std::move(e), 0, 1);
  base::Result<Bytes> written = encode_record(e);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), base::ErrorKind::kSerialization);
}

TEST(ExprRecord, NodeBudgetStopsExponentialSharing) {
  // Each level shares the previous one twice: 2^40 nodes once written out.
  Expr e = Expr::epsilon();
  for (int i = 0; i < 40; ++i) {
    auto target = std::make_shared<const Expr>(std::move(e));
    e = Expr::raw_seq({Expr::shared(target), Expr::shared(target)});
  }
  base::Result<Bytes> written = encode_record(e);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), base::ErrorKind::kSerialization);
  EXPECT_EQ(written.error().message(), "Expr record expands to more than 16777216 nodes");
}

}  // namespace
}  // namespace quorvel::lexer
