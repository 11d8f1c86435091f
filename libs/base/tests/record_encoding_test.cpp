// The compact record encoding: exact bytes of each shape, every reader
// failure text, the bound on what a hostile count may reserve, round trips
// of nested records, and the hooks through which a type encodes itself.
#include "quorvel/base/record_encoding.hpp"

#include <absl/container/inlined_vector.h>
#include <gtest/gtest.h>
#include <tsl/ordered_map.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Types under test ------------------------------------------------------

struct StackShift {
  std::uint32_t pop = 0;
  std::vector<std::uint32_t> pushes;

  static constexpr auto record_fields() {
    return std::tuple{&StackShift::pop, &StackShift::pushes};
  }
  friend bool operator==(const StackShift&, const StackShift&) = default;
};

// Field order is declaration order in record_fields, not memory order.
struct Swapped {
  std::uint32_t wide = 0;
  std::uint8_t narrow = 0;

  static constexpr auto record_fields() {
    return std::tuple{&Swapped::narrow, &Swapped::wide};
  }
  friend bool operator==(const Swapped&, const Swapped&) = default;
};

struct Eof {
  friend bool operator==(const Eof&, const Eof&) = default;
};

using Symbol = std::variant<Eof, std::uint32_t, std::string>;

enum class Mode : std::uint8_t { kFast, kBalanced, kSmall };
constexpr std::uint32_t record_variant_count(RecordTag<Mode>) { return 3; }

struct Triple {
  std::uint32_t a = 0, b = 0, c = 0;  // 12 bytes in memory
  static constexpr auto record_fields() {
    return std::tuple{&Triple::a, &Triple::b, &Triple::c};
  }
  friend bool operator==(const Triple&, const Triple&) = default;
};

struct Everything {
  std::optional<std::array<std::uint8_t, 4>> digest;
  std::vector<Symbol> symbols;
  std::map<std::string, std::int64_t> ordered;
  std::set<std::uint16_t> members;
  tsl::ordered_map<std::uint32_t, std::string> by_insertion;
  std::string name;
  std::array<Triple, 2> pair_of_triples;
  std::tuple<bool, double, std::int8_t> mixed;
  std::pair<Mode, UInt128> mode_and_wide;
  std::shared_ptr<const StackShift> shared;
  std::unique_ptr<Int128> boxed;
  std::vector<bool> flags;
  Bytes raw;
  std::vector<std::vector<std::uint64_t>> nested;
  std::uint32_t cache = 0;  // not saved: rebuilt by the owner

  static constexpr auto record_fields() {
    return std::tuple{
        &Everything::digest,          &Everything::symbols,
        &Everything::ordered,         &Everything::members,
        &Everything::by_insertion,    &Everything::name,
        &Everything::pair_of_triples, &Everything::mixed,
        &Everything::mode_and_wide,   &Everything::shared,
        &Everything::boxed,           &Everything::flags,
        &Everything::raw,             &Everything::nested};
  }
};

// Encodes itself by hand with the sink primitives: a u8 in "compact" mode, a
// u64 otherwise, the way a field whose bytes depend on thread state does.
// Values above 1000 cannot be written compactly and fail.
thread_local bool g_compact_mode = false;

struct Handle {
  std::uint64_t id = 0;

  template <typename Sink>
  friend Result<void> write_record(Sink& sink, const Handle& handle) {
    if (!g_compact_mode) {
      sink.put_u64(handle.id);
      return {};
    }
    if (handle.id > 1000) return SerializationError("handle not in table");
    sink.put_u8(static_cast<std::uint8_t>(handle.id % 256));
    return {};
  }
  friend Result<Handle> read_record(RecordReader& reader, RecordTag<Handle>) {
    if (!g_compact_mode) return Handle{QUORVEL_TRY(reader.read_u64())};
    const std::uint8_t id = QUORVEL_TRY(reader.read_u8());
    if (id == 0xFF) return SerializationError("invalid handle index");
    return Handle{id};
  }
  friend bool operator==(const Handle&, const Handle&) = default;
};

// A writer and sizer that disagree: only a bug produces this.
struct Liar {
  friend Result<void> write_record(RecordWriter& writer, const Liar&) {
    writer.put_u32(7);
    return {};
  }
  friend Result<void> write_record(RecordSizer& sizer, const Liar&) {
    sizer.put_u8(7);
    return {};
  }
  friend Result<Liar> read_record(RecordReader&, RecordTag<Liar>) {
    return Liar{};
  }
};

// A list that records how much its reader asked to reserve.
template <typename T>
struct ReserveProbe {
  using value_type = T;
  static inline std::size_t last_reserve = 0;

  std::vector<T> items;
  void reserve(std::size_t n) { last_reserve = n; }
  void push_back(T value) { items.push_back(std::move(value)); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

// ---- Helpers ---------------------------------------------------------------

Bytes u64_le(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a value encodes to, by three independent routes that must agree.
struct Encoded {
  Bytes bytes;               // encode_record
  std::uint64_t sized = 0;   // record_size
  Bytes appended;            // append_record after a one-byte prefix
};

template <typename T>
Encoded encode_all(const T& value) {
  Encoded e;
  Result<Bytes> bytes = encode_record(value);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  if (bytes.has_value()) e.bytes = *bytes;
  Result<std::uint64_t> sized = record_size(value);
  EXPECT_TRUE(sized.has_value());
  if (sized.has_value()) e.sized = *sized;
  e.appended = {0xAA};
  EXPECT_TRUE(append_record(e.appended, value).has_value());
  e.appended.erase(e.appended.begin());
  return e;
}

template <typename T>
std::optional<CoreError> decode_error(std::span<const std::uint8_t> bytes) {
  Result<T> value = decode_record<T>(bytes);
  if (value.has_value()) return std::nullopt;
  return value.error();
}

// ---- Exact bytes -----------------------------------------------------------

struct ExactCase {
  std::string name;
  Encoded encoded;
  Bytes expected;
  bool round_trips;  // decoding the expected bytes gives the value back
};

template <typename T>
ExactCase exact(std::string name, const T& value, Bytes expected) {
  const Encoded encoded = encode_all(value);
  Result<T> back = decode_record_exact<T>(expected);
  const bool round_trips = back.has_value() && *back == value;
  return {std::move(name), encoded, std::move(expected), round_trips};
}

TEST(RecordEncodingTest, WritesExactBytes) {
  std::array<std::uint8_t, 32> digest;
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = 0xA0 + i;
  Bytes present_digest = {0x01};
  present_digest.insert(present_digest.end(), digest.begin(), digest.end());

  const ExactCase cases[] = {
      // The worked examples every reader of saved data relies on.
      exact("present_optional_digest_is_33_bytes",
            std::optional<std::array<std::uint8_t, 32>>(digest),
            present_digest),
      exact("absent_optional_digest_is_one_zero",
            std::optional<std::array<std::uint8_t, 32>>(), Bytes{0x00}),
      exact("stack_shift_is_16_bytes", StackShift{3, {4}},
            {0x03, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}),
      exact("variant_1_wrapping_u32_5", Symbol(std::uint32_t{5}),
            {0x01, 0, 0, 0, 0x05, 0, 0, 0}),
      exact("empty_list_is_eight_zeros", std::vector<Symbol>{}, Bytes(8, 0)),
      exact("empty_map_is_eight_zeros",
            std::map<std::uint32_t, std::string>{}, Bytes(8, 0)),
      exact("text_ab", std::string("ab"),
            {0x02, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62}),
      // Widths and byte order of numbers.
      exact("u16_little_endian", std::uint16_t{0x0102}, {0x02, 0x01}),
      exact("i16_twos_complement", std::int16_t{-2}, {0xFE, 0xFF}),
      exact("i64_minus_one", std::int64_t{-1}, Bytes(8, 0xFF)),
      exact("u128_high_bit", UInt128{1} << 127,
            concat({Bytes(15, 0), Bytes{0x80}})),
      exact("f64_one", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
      exact("bool_true", true, {0x01}),
      // Unit variants are the index alone; enums are variant indices.
      exact("unit_variant", Symbol(Eof{}), {0, 0, 0, 0}),
      exact("enum_as_u32_index", Mode::kSmall, {0x02, 0, 0, 0}),
      // Records follow record_fields order, without padding.
      exact("fields_in_declared_order", Swapped{0x0A0B0C0D, 0x07},
            {0x07, 0x0D, 0x0C, 0x0B, 0x0A}),
      // Tuples and arrays have no count; lists do.
      exact("tuple_without_count",
            std::tuple<std::uint8_t, std::uint16_t>{1, 2}, {0x01, 0x02, 0x00}),
      exact("array_of_u64_is_32_bytes", std::array<std::uint64_t, 4>{1, 2, 3, 4},
            concat({u64_le(1), u64_le(2), u64_le(3), u64_le(4)})),
      exact("byte_string", Bytes{0xDE, 0xAD},
            concat({u64_le(2), Bytes{0xDE, 0xAD}})),
      exact("list_of_bools", std::vector<bool>{true, false, true},
            concat({u64_le(3), Bytes{1, 0, 1}})),
      // Ordered containers write ascending whatever the insertion order.
      exact("ordered_set_ascending", std::set<std::uint8_t>{9, 3, 5},
            concat({u64_le(3), Bytes{3, 5, 9}})),
      exact("ordered_map_ascending",
            std::map<std::uint8_t, bool>{{2, true}, {1, false}},
            concat({u64_le(2), Bytes{1, 0, 2, 1}})),
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded.bytes, c.expected);
    EXPECT_EQ(c.encoded.sized, c.expected.size());
    EXPECT_EQ(c.encoded.appended, c.expected);
    EXPECT_TRUE(c.round_trips);
  }
}

TEST(RecordEncodingTest, HashMapWritesInIterationOrder) {
  tsl::ordered_map<std::uint8_t, std::uint8_t> map;
  map.insert({5, 50});
  map.insert({1, 10});
  const Encoded e = encode_all(map);
  EXPECT_EQ(e.bytes, concat({u64_le(2), Bytes{5, 50, 1, 10}}));
  EXPECT_EQ(e.sized, e.bytes.size());
}

TEST(RecordEncodingTest, SharedPointerEncodesItsPointee) {
  const auto shared = std::make_shared<const StackShift>(StackShift{3, {4}});
  const Encoded via_pointer = encode_all(shared);
  const Encoded via_value = encode_all(*shared);
  EXPECT_EQ(via_pointer.bytes, via_value.bytes);
}

// ---- Failures --------------------------------------------------------------

using DecodeErrorFn = std::optional<CoreError> (*)(std::span<const std::uint8_t>);

struct FailureCase {
  std::string_view name;
  DecodeErrorFn decode;
  Bytes bytes;
  std::string_view message;
};

const Bytes kTwoToThe40 = u64_le(std::uint64_t{1} << 40);

const FailureCase kFailureCases[] = {
    // Truncation inside fixed-width values and prefixes.
    {"empty_input_u8", &decode_error<std::uint8_t>, {},
     "io error: unexpected end of file"},
    {"short_u32", &decode_error<std::uint32_t>, {1, 2, 3},
     "io error: unexpected end of file"},
    {"short_u128", &decode_error<UInt128>, Bytes(15, 0),
     "io error: unexpected end of file"},
    {"short_count", &decode_error<std::vector<std::uint32_t>>, {2, 0, 0},
     "io error: unexpected end of file"},
    {"missing_option_value", &decode_error<std::optional<std::uint16_t>>,
     {1, 7}, "io error: unexpected end of file"},
    {"record_missing_last_field", &decode_error<StackShift>,
     {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0},
     "io error: unexpected end of file"},
    // Lists whose elements run out, on the block and per-element paths.
    {"list_of_u32_short_by_two_bytes",
     &decode_error<std::vector<std::uint32_t>>,
     concat({u64_le(2), Bytes(6, 0)}), "io error: unexpected end of file"},
    {"list_of_strings_short", &decode_error<std::vector<std::string>>,
     concat({u64_le(2), u64_le(0)}), "io error: unexpected end of file"},
    {"huge_list_of_u32", &decode_error<std::vector<std::uint32_t>>,
     concat({kTwoToThe40, Bytes(12, 0)}), "io error: unexpected end of file"},
    {"huge_list_of_records", &decode_error<std::vector<Triple>>,
     concat({kTwoToThe40, Bytes(12, 0)}), "io error: unexpected end of file"},
    {"huge_map", &decode_error<std::map<std::uint32_t, std::uint32_t>>,
     concat({kTwoToThe40, Bytes(12, 0)}), "io error: unexpected end of file"},
    {"huge_hash_map",
     &decode_error<tsl::ordered_map<std::uint32_t, std::uint32_t>>,
     concat({kTwoToThe40, Bytes(12, 0)}), "io error: unexpected end of file"},
    {"array_short", &decode_error<std::array<std::uint64_t, 2>>, Bytes(15, 0),
     "io error: unexpected end of file"},
    // A text string past the end stops before copying; a byte string is a
    // list of u8 and ends in the ordinary truncation.
    {"text_length_past_end", &decode_error<std::string>,
     concat({u64_le(10), Bytes{'a', 'b', 'c', 'd'}}), "io error: "},
    {"byte_string_length_past_end", &decode_error<Bytes>,
     concat({u64_le(10), Bytes{'a', 'b', 'c', 'd'}}),
     "io error: unexpected end of file"},
    // Bytes that fixed-width values reject.
    {"bool_two", &decode_error<bool>, {2},
     "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    {"bool_in_list", &decode_error<std::vector<bool>>,
     concat({u64_le(2), Bytes{1, 255}}),
     "invalid u8 while decoding bool, expected 0 or 1, found 255"},
    {"option_tag_seven", &decode_error<std::optional<std::uint8_t>>, {7, 0},
     "tag for enum is not valid, found 7"},
    {"variant_index_three_of_three", &decode_error<Symbol>, {3, 0, 0, 0},
     "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {"variant_index_huge", &decode_error<Symbol>, {0xFF, 0xFF, 0xFF, 0xFF},
     "invalid value: integer `4294967295`, expected variant index 0 <= i < 3"},
    {"enum_index_three", &decode_error<Mode>, {3, 0, 0, 0},
     "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {"bad_variant_deep_in_a_record", &decode_error<std::vector<Symbol>>,
     concat({u64_le(2), Bytes{1, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0}}),
     "invalid value: integer `5`, expected variant index 0 <= i < 3"},
    // UTF-8: the index counts the valid bytes before the fault.
    {"utf8_c3_28", &decode_error<std::string>,
     concat({u64_le(2), Bytes{0xC3, 0x28}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_lone_c3", &decode_error<std::string>,
     concat({u64_le(1), Bytes{0xC3}}),
     "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
    {"utf8_fault_after_ascii_block", &decode_error<std::string>,
     concat({u64_le(10), Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8',
                               0x80}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 9"},
    {"utf8_overlong_c0", &decode_error<std::string>,
     concat({u64_le(2), Bytes{0xC0, 0x80}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_overlong_e0", &decode_error<std::string>,
     concat({u64_le(4), Bytes{'a', 0xE0, 0x80, 0x80}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
    {"utf8_surrogate", &decode_error<std::string>,
     concat({u64_le(3), Bytes{0xED, 0xA0, 0x80}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_third_byte_bad", &decode_error<std::string>,
     concat({u64_le(3), Bytes{0xE2, 0x82, 0x28}}),
     "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
    {"utf8_fourth_byte_bad", &decode_error<std::string>,
     concat({u64_le(6), Bytes{0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x28}}),
     "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 2"},
    {"utf8_past_max_code_point", &decode_error<std::string>,
     concat({u64_le(4), Bytes{0xF4, 0x90, 0x80, 0x80}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_f5", &decode_error<std::string>, concat({u64_le(1), Bytes{0xF5}}),
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"utf8_cut_three_byte", &decode_error<std::string>,
     concat({u64_le(4), Bytes{'a', 'b', 0xE2, 0x82}}),
     "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
    {"utf8_cut_four_byte", &decode_error<std::string>,
     concat({u64_le(4), Bytes{'x', 0xF0, 0x9F, 0x98}}),
     "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
    // A type's own reader runs out like any other.
    {"hook_reader_truncated", &decode_error<std::vector<Handle>>,
     concat({u64_le(1), Bytes(3, 0)}), "io error: unexpected end of file"},
};

TEST(RecordEncodingTest, ReportsEveryFailureText) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    const std::optional<CoreError> error = c.decode(c.bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::kSerialization);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(error->display(), "Serialization error: " + std::string(c.message));
  }
}

TEST(RecordEncodingTest, ValidUtf8TextsReadBack) {
  const std::string_view texts[] = {
      "", "plain ascii longer than eight bytes", "caf\xC3\xA9",
      "\xE2\x82\xAC euro", "\xF0\x9F\x98\x80 emoji", "\xF4\x8F\xBF\xBF",
      "\xEE\x80\x80", "\xED\x9F\xBF"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const Encoded e = encode_all(std::string(text));
    Result<std::string> back = decode_record_exact<std::string>(e.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, text);
  }
}

// Decodes a list of T from `bytes`, which must fail, and reports the
// reservation the reader asked for on the way.
template <typename T>
std::size_t reserve_before_failure(std::span<const std::uint8_t> bytes) {
  ReserveProbe<T>::last_reserve = 0;
  EXPECT_FALSE(decode_record<ReserveProbe<T>>(bytes).has_value());
  return ReserveProbe<T>::last_reserve;
}

TEST(RecordEncodingTest, HostileCountsReserveAtMostOneMebibyte) {
  struct Case {
    std::string_view name;
    std::size_t (*reserve_before_failure)(std::span<const std::uint8_t>);
    std::size_t expected_reserve;  // floor(1 MiB / element size)
  };
  const Case cases[] = {
      {"u8_elements", &reserve_before_failure<std::uint8_t>, 1048576},
      {"u32_elements", &reserve_before_failure<std::uint32_t>, 262144},
      {"12_byte_records", &reserve_before_failure<Triple>, 87381},
      {"32_byte_strings", &reserve_before_failure<std::string>, 32768},
  };
  const Bytes input = concat({kTwoToThe40, Bytes(12, 0)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reserve_before_failure(input), c.expected_reserve);
  }
  // A small honest count reserves just that.
  ReserveProbe<std::uint32_t>::last_reserve = 0;
  const Result<ReserveProbe<std::uint32_t>> small =
      decode_record<ReserveProbe<std::uint32_t>>(
          concat({u64_le(2), Bytes{1, 0, 0, 0, 2, 0, 0, 0}}));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(ReserveProbe<std::uint32_t>::last_reserve, 2u);
  EXPECT_EQ(small->items, (std::vector<std::uint32_t>{1, 2}));
}

// ---- Reader position and repeated keys -----------------------------------

TEST(RecordEncodingTest, TrailingBytesStayWithTheCaller) {
  const Bytes bytes = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xFF};
  RecordReader reader(bytes);
  Result<StackShift> shift = reader.read<StackShift>();
  ASSERT_TRUE(shift.has_value()) << shift.error().message();
  EXPECT_EQ(*shift, (StackShift{3, {}}));
  EXPECT_EQ(Bytes(reader.remaining().begin(), reader.remaining().end()),
            (Bytes{0xEE, 0xFF}));

  EXPECT_TRUE(decode_record<StackShift>(bytes).has_value());
  Result<StackShift> exact = decode_record_exact<StackShift>(bytes);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().kind(), ErrorKind::kSerialization);
  EXPECT_EQ(exact.error().message(),
            "Slice had bytes remaining after deserialization");
}

TEST(RecordEncodingTest, RepeatedKeyKeepsTheLaterValue) {
  const Bytes two_entries_same_key =
      concat({u64_le(3), Bytes{7, 1, 8, 2, 7, 3}});

  Result<std::map<std::uint8_t, std::uint8_t>> ordered =
      decode_record<std::map<std::uint8_t, std::uint8_t>>(two_entries_same_key);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(*ordered, (std::map<std::uint8_t, std::uint8_t>{{7, 3}, {8, 2}}));

  // In a hash map the key also keeps its first position.
  Result<tsl::ordered_map<std::uint8_t, std::uint8_t>> hashed =
      decode_record<tsl::ordered_map<std::uint8_t, std::uint8_t>>(
          two_entries_same_key);
  ASSERT_TRUE(hashed.has_value());
  ASSERT_EQ(hashed->size(), 2u);
  EXPECT_EQ(hashed->nth(0)->first, 7);
  EXPECT_EQ(hashed->nth(0)->second, 3);
  EXPECT_EQ(hashed->nth(1)->first, 8);

  Result<std::set<std::uint8_t>> set = decode_record<std::set<std::uint8_t>>(
      concat({u64_le(3), Bytes{4, 4, 1}}));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (std::set<std::uint8_t>{1, 4}));
}

// ---- Round trips -----------------------------------------------------------

Everything make_everything() {
  Everything e;
  e.digest = std::array<std::uint8_t, 4>{1, 2, 3, 4};
  e.symbols = {Symbol(Eof{}), Symbol(std::uint32_t{42}),
               Symbol(std::string("id\xC3\xA9"))};
  e.ordered = {{"b", -5}, {"a", std::int64_t{1} << 40}};
  e.members = {65535, 0, 17};
  e.by_insertion.insert({9, "nine"});
  e.by_insertion.insert({2, ""});
  e.name = "everything";
  e.pair_of_triples = {Triple{1, 2, 3}, Triple{4, 5, 6}};
  e.mixed = {true, -0.25, std::int8_t{-128}};
  e.mode_and_wide = {Mode::kBalanced, (UInt128{1} << 100) + 7};
  e.shared = std::make_shared<const StackShift>(StackShift{2, {1, 2, 3}});
  e.boxed = std::make_unique<Int128>(-(Int128{1} << 90));
  e.flags = {false, true, true};
  e.raw = {0x00, 0xFF, 0x10};
  e.nested = {{}, {1}, {2, 3}};
  e.cache = 99;
  return e;
}

void expect_same_saved_fields(const Everything& a, const Everything& b) {
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_EQ(a.symbols, b.symbols);
  EXPECT_EQ(a.ordered, b.ordered);
  EXPECT_EQ(a.members, b.members);
  // Equal contents in equal order: the table order is part of the value.
  EXPECT_EQ(std::vector(a.by_insertion.values_container().begin(),
                        a.by_insertion.values_container().end()),
            std::vector(b.by_insertion.values_container().begin(),
                        b.by_insertion.values_container().end()));
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.pair_of_triples, b.pair_of_triples);
  EXPECT_EQ(a.mixed, b.mixed);
  EXPECT_TRUE(a.mode_and_wide == b.mode_and_wide);
  ASSERT_NE(b.shared, nullptr);
  EXPECT_EQ(*a.shared, *b.shared);
  ASSERT_NE(b.boxed, nullptr);
  EXPECT_TRUE(*a.boxed == *b.boxed);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.raw, b.raw);
  EXPECT_EQ(a.nested, b.nested);
}

TEST(RecordEncodingTest, NestedRecordRoundTrips) {
  const Everything original = make_everything();
  const Encoded e = encode_all(original);
  EXPECT_EQ(e.sized, e.bytes.size());
  EXPECT_EQ(e.appended, e.bytes);

  Result<Everything> back = decode_record_exact<Everything>(e.bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  expect_same_saved_fields(original, *back);
  // Unsaved fields come back empty; shared parts come back as copies.
  EXPECT_EQ(back->cache, 0u);
  EXPECT_NE(back->shared.get(), original.shared.get());
  EXPECT_EQ(back->shared.use_count(), 1);

  // Encoding is a function of the value: the copy re-encodes identically.
  EXPECT_EQ(encode_all(*back).bytes, e.bytes);

  // Every strict prefix is a truncated input, never a crash or a value.
  for (std::size_t n = 0; n < e.bytes.size(); ++n) {
    SCOPED_TRACE(n);
    Result<Everything> cut = decode_record<Everything>(
        std::span<const std::uint8_t>(e.bytes).first(n));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::kSerialization);
  }
}

TEST(RecordEncodingTest, EmptyValuesRoundTrip) {
  Everything empty;
  empty.shared = std::make_shared<const StackShift>();
  empty.boxed = std::make_unique<Int128>(0);
  const Encoded e = encode_all(empty);
  EXPECT_EQ(e.sized, e.bytes.size());
  Result<Everything> back = decode_record_exact<Everything>(e.bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  expect_same_saved_fields(empty, *back);
}

// ---- Types that encode themselves -----------------------------------------

TEST(RecordEncodingTest, HooksFollowThreadStateAndTheirErrorsEndTheWrite) {
  const std::vector<Handle> handles = {{5}, {700}};

  g_compact_mode = false;
  const Encoded wide = encode_all(handles);
  EXPECT_EQ(wide.bytes, concat({u64_le(2), u64_le(5), u64_le(700)}));

  g_compact_mode = true;
  const Encoded compact = encode_all(handles);
  EXPECT_EQ(compact.bytes, concat({u64_le(2), Bytes{5, 700 % 256}}));
  EXPECT_EQ(compact.sized, compact.bytes.size());

  const std::vector<Handle> unwritable = {{1}, {5000}};
  Result<Bytes> failed = encode_record(unwritable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "handle not in table");
  EXPECT_FALSE(record_size(unwritable).has_value());

  Result<std::vector<Handle>> bad_index =
      decode_record<std::vector<Handle>>(concat({u64_le(2), Bytes{1, 0xFF}}));
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error().message(), "invalid handle index");
  g_compact_mode = false;
}

TEST(RecordEncodingTest, BrokenInvariantsAreFatal) {
  // A sizer that disagrees with its writer would hand out a wrong length.
  EXPECT_THROW((void)encode_record(Liar{}), FatalError);
  // A null shared value has no bytes to stand for it.
  EXPECT_THROW((void)encode_record(std::shared_ptr<const StackShift>()),
               FatalError);
}

// ---- Bit-set word lists ---------------------------------------------------

using Words = absl::InlinedVector<std::uint64_t, 1>;

TEST(RecordEncodingTest, BitSetWordsReadBack) {
  const std::vector<std::vector<std::uint64_t>> lists = {
      {}, {0x8000000000000001ull}, {1, 2, 3}, {5, 6, 7, 8, 9}};
  for (const std::vector<std::uint64_t>& list : lists) {
    SCOPED_TRACE(list.size());
    const Encoded e = encode_all(list);
    RecordReader reader(e.bytes);
    Result<Words> words = reader.read_bitset_words<Words>();
    ASSERT_TRUE(words.has_value()) << words.error().message();
    EXPECT_EQ(std::vector<std::uint64_t>(words->begin(), words->end()), list);
    EXPECT_TRUE(reader.empty());
    // The whole count rounded up to a power of two is reserved at once.
    if (list.size() > 1) {
      EXPECT_GE(words->capacity(), std::bit_ceil(list.size()));
    }
  }
}

TEST(RecordEncodingTest, BitSetWordsFailures) {
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view message_prefix;
  };
  const Case cases[] = {
      {"truncated_count", {1, 0, 0}, "io error: unexpected end of file"},
      {"words_short", concat({u64_le(3), u64_le(1), u64_le(2)}),
       "io error: unexpected end of file"},
      {"one_word_missing", u64_le(1), "io error: unexpected end of file"},
      // The rounded count overflows 64 bits.
      {"count_overflows", u64_le(~std::uint64_t{0}), "Allocation error: "},
      // 2^61 words are 16 EiB: more than any machine can back.
      {"count_past_memory", u64_le(std::uint64_t{1} << 61),
       "Allocation error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader(c.bytes);
    Result<Words> words = reader.read_bitset_words<Words>();
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error().kind(), ErrorKind::kSerialization);
    EXPECT_TRUE(words.error().message().starts_with(c.message_prefix))
        << words.error().message();
  }
}

}  // namespace
}  // namespace quorvel::base
