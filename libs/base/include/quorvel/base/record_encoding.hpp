// The compact record encoding: the one byte layout of every saved tree of
// records, lists, maps, optionals, tagged variants, strings and fixed-width
// numbers. Section formats wrap it in their own tags, versions and lengths;
// inside a section, structured values use it and nothing else.
//
// The bytes carry no type information (no field names or counts, no type
// tags, no padding, no header), so writer and reader agree only through the
// declared shape of each type, and changing a saved record's fields changes
// the saved format. All numbers are little-endian:
//
//   shape                              bytes
//   u8 u16 u32 u64 u128, signed ints   1/2/4/8/16, two's complement
//   double                             its 8 IEEE-754 bytes
//   bool                               1 byte, 0 or 1
//   std::optional<T>                   tag byte 0 (absent) or 1, then T
//   list (std::vector<T> and the like) u64 count, then the elements
//   byte string (std::vector<uint8_t>) u64 length, then the raw bytes
//   std::string (text)                 u64 byte length, then UTF-8 bytes
//                                      (not checked on write: hold UTF-8)
//   std::array<T, N>, tuple, pair      the elements in order, no count
//   record                             its saved fields in declaration order
//   std::variant<...>, enum            u32 alternative index, then its value
//   ordered map / set (std::map, ...)  u64 count, then entries ascending
//   hash map (tsl::ordered_map, ...)   u64 count, entries in iteration order
//                                      (keep that order deterministic: an
//                                      insertion-ordered or FxHash table)
//   std::shared_ptr, std::unique_ptr   the pointee itself; sharing is lost
//
// A record type is declared once and its writer, sizer and reader follow:
//
//   struct StackShift {
//     uint32_t pop;
//     std::vector<uint32_t> pushes;
//     static constexpr auto record_fields() {
//       return std::tuple{&StackShift::pop, &StackShift::pushes};
//     }
//   };
//   std::vector<uint8_t> bytes = QUORVEL_TRY(encode_record(shift));
//   StackShift back = QUORVEL_TRY(decode_record<StackShift>(bytes));
//
// Fields left out of record_fields() are not saved: the reader leaves them
// at their default value and the owner rebuilds them. Types whose bytes do
// not follow from a field list (one whose encoding depends on thread state,
// say) supply their own functions, found by argument-dependent lookup in the
// type's namespace (hidden friends work):
//
//   Result<void> write_record(RecordWriter&, const T&);  // appends the bytes
//   Result<void> write_record(RecordSizer&, const T&);   // counts them alike
//   Result<T> read_record(RecordReader&, RecordTag<T>);
//
// (one template over the sink can serve both writes, which keeps the two in
// step). Types that cannot be edited get a RecordCodec<T> specialization
// instead (see there).
// Enums are saved as the u32 index of their enumerator, the enumerators
// numbered 0..K-1 in order, once an ADL function
// `constexpr uint32_t record_variant_count(RecordTag<E>)` gives K.
//
// Cost: encode_record walks the value twice, sizing then writing, and
// allocates its output once; reading is one pass that copies fixed-width
// lists and arrays as blocks. Writers and readers are plain functions of
// their input: any number of threads may encode and decode different values
// at once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

// 128-bit integers are a GNU extension; __extension__ keeps -Wpedantic quiet
// for every file that names them through these aliases.
__extension__ using UInt128 = unsigned __int128;
__extension__ using Int128 = __int128;

// Fixed-width values and lists of them are copied between memory and bytes
// in place, which is only the little-endian encoding on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the record encoding copies numbers as little-endian bytes");

// A list, set or hash map reader reserves at most this many bytes of
// elements ahead of the data, so a hostile count in a short input costs a
// bounded reservation and then ends in the truncation failure.
inline constexpr std::size_t kRecordReserveBytes = std::size_t{1} << 20;

// Names T for read_record and record_variant_count lookups, which have no
// argument of type T to find them by.
template <typename T>
struct RecordTag {};

// The encoding of a type. The primary template covers every built-in shape,
// records with record_fields(), and types with write_record/read_record
// functions; specialize it only for types that cannot carry either. A
// specialization provides:
//   static Result<void> write(RecordWriter&, const T&);
//   static Result<void> write(RecordSizer&, const T&);
//   static Result<T> read(RecordReader&);
template <typename T>
struct RecordCodec;

namespace record_detail {

template <typename T>
inline constexpr bool kIsFixedWidth =
    (std::is_integral_v<T> && !std::is_same_v<T, bool> &&
     !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
     !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
     !std::is_same_v<T, char32_t>) ||
    std::is_same_v<T, double> || std::is_same_v<T, UInt128> ||
    std::is_same_v<T, Int128>;

// Numbers whose in-memory bytes are their encoding: integers of every width
// (not bool, whose byte is checked, nor character types, which are no saved
// shape) and double.
template <typename T>
concept FixedWidth = kIsFixedWidth<std::remove_cv_t<T>>;

}  // namespace record_detail

// Appends the encoding of values to a byte buffer it borrows (the buffer
// must outlive the writer). Writing to memory cannot fail: a write fails only
// when a type's own write_record reports an error, and that error ends the
// whole write, leaving a partial encoding in the buffer for the caller to
// discard. Grows the buffer as it goes; encode_record sizes it once ahead.
class RecordWriter {
 public:
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  // The encoding of `value`, appended.
  template <typename T>
  [[nodiscard]] Result<void> write(const T& value);

  // ---- Primitives, for write_record functions ---------------------------
  template <record_detail::FixedWidth T>
  void put_fixed(T value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out_->insert(out_->end(), bytes, bytes + sizeof(T));
  }
  void put_u8(std::uint8_t value) { out_->push_back(value); }
  void put_u16(std::uint16_t value) { put_fixed(value); }
  void put_u32(std::uint32_t value) { put_fixed(value); }
  void put_u64(std::uint64_t value) { put_fixed(value); }
  void put_u128(UInt128 value) { put_fixed(value); }
  void put_bool(bool value) { put_u8(value ? 1 : 0); }
  // Count and length prefixes, and variant indices.
  void put_count(std::uint64_t count) { put_u64(count); }
  void put_variant_index(std::uint32_t index) { put_u32(index); }
  // Raw bytes with no prefix.
  void put_bytes(std::span<const std::uint8_t> bytes) {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  }

  std::vector<std::uint8_t>& buffer() const { return *out_; }

 private:
  std::vector<std::uint8_t>* out_;  // borrowed
};

// Walks a value exactly as RecordWriter does, with the same calls, but only
// counts the bytes: 1 per bool, u8 and option tag, 2 per 16-bit, 4 per
// 32-bit integer and variant index, 8 per u64, double and count, 16 per
// u128, plus the bytes of every string. Used ahead of a write to size the
// buffer once, and alone to report a saved size.
class RecordSizer {
 public:
  // Adds the length of the encoding of `value`. Fails exactly when writing
  // the value would.
  template <typename T>
  [[nodiscard]] Result<void> write(const T& value);

  // ---- Primitives, mirroring RecordWriter's -------------------------------
  template <record_detail::FixedWidth T>
  void put_fixed(T) {
    size_ += sizeof(T);
  }
  void put_u8(std::uint8_t) { size_ += 1; }
  void put_u16(std::uint16_t) { size_ += 2; }
  void put_u32(std::uint32_t) { size_ += 4; }
  void put_u64(std::uint64_t) { size_ += 8; }
  void put_u128(UInt128) { size_ += 16; }
  void put_bool(bool) { size_ += 1; }
  void put_count(std::uint64_t) { size_ += 8; }
  void put_variant_index(std::uint32_t) { size_ += 4; }
  void put_bytes(std::span<const std::uint8_t> bytes) {
    size_ += bytes.size();
  }

  // Bytes counted so far.
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Reads values from the front of a byte range it borrows (the bytes must
// outlive the reader and any span it hands out); each read shortens the
// unread rest. Bytes left after a value are not the reader's concern: the
// caller reads its next value from them or checks that none are left.
//
// Every failure is a CoreError of kind Serialization with one of these
// messages (N, K, L, I in decimal):
//   "io error: unexpected end of file"  the input ends inside a number, a
//       count or length prefix, or a list element;
//   "io error: "  a text string's length exceeds the rest of the input;
//   "invalid u8 while decoding bool, expected 0 or 1, found N";
//   "tag for enum is not valid, found N"  an option tag other than 0 or 1;
//   "invalid value: integer `N`, expected variant index 0 <= i < K";
//   "string is not valid utf8: invalid utf-8 sequence of L bytes from index
//       I" or "... incomplete utf-8 byte sequence from index I", I being the
//       number of valid bytes before the fault;
//   "Allocation error: ..."  a bit-set word list that cannot be reserved;
// or the message of a type's own read_record, passed through unchanged. A
// failure ends the read at once; the partly read value is discarded and the
// reader's position is unspecified.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // Reads one value of type T.
  template <typename T>
  [[nodiscard]] Result<T> read();

  // The unread bytes.
  std::span<const std::uint8_t> remaining() const { return rest_; }
  bool empty() const { return rest_.empty(); }

  // ---- Primitives, for read_record functions ------------------------------

  // The next `num_bytes` bytes, or the truncation failure.
  [[nodiscard]] Result<std::span<const std::uint8_t>> take(
      std::uint64_t num_bytes) {
    if (num_bytes > rest_.size()) return truncated_error();
    const std::span<const std::uint8_t> head = rest_.first(num_bytes);
    rest_ = rest_.subspan(num_bytes);
    return head;
  }

  // The bytes of `count` elements of `width` bytes each, checked against the
  // input before anything is multiplied or reserved.
  [[nodiscard]] Result<std::span<const std::uint8_t>> take_elements(
      std::uint64_t count, std::size_t width) {
    if (count > rest_.size() / width) return truncated_error();
    return take(count * width);
  }

  template <record_detail::FixedWidth T>
  [[nodiscard]] Result<T> read_fixed() {
    if (rest_.size() < sizeof(T)) return truncated_error();
    T value;
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_ = rest_.subspan(sizeof(T));
    return value;
  }
  [[nodiscard]] Result<std::uint8_t> read_u8() {
    return read_fixed<std::uint8_t>();
  }
  [[nodiscard]] Result<std::uint16_t> read_u16() {
    return read_fixed<std::uint16_t>();
  }
  [[nodiscard]] Result<std::uint32_t> read_u32() {
    return read_fixed<std::uint32_t>();
  }
  [[nodiscard]] Result<std::uint64_t> read_u64() {
    return read_fixed<std::uint64_t>();
  }
  [[nodiscard]] Result<UInt128> read_u128() { return read_fixed<UInt128>(); }

  // A count or length prefix. Every u64 is accepted as a count; what it may
  // cost is bounded by the list rule, not here.
  [[nodiscard]] Result<std::uint64_t> read_count() { return read_u64(); }

  [[nodiscard]] Result<bool> read_bool() {
    const std::uint8_t byte = QUORVEL_TRY(read_u8());
    if (byte > 1) return invalid_bool_error(byte);
    return byte == 1;
  }

  // An option tag: true when a value follows.
  [[nodiscard]] Result<bool> read_option_tag() {
    const std::uint8_t byte = QUORVEL_TRY(read_u8());
    if (byte > 1) return invalid_option_tag_error(byte);
    return byte == 1;
  }

  // A u32 variant index, checked to be below `num_variants`.
  [[nodiscard]] Result<std::uint32_t> read_variant_index(
      std::uint32_t num_variants) {
    const std::uint32_t index = QUORVEL_TRY(read_u32());
    if (index >= num_variants) {
      return invalid_variant_index_error(index, num_variants);
    }
    return index;
  }

  // A text string: length prefix, then that many bytes of valid UTF-8. The
  // length is checked against the input before anything is copied.
  [[nodiscard]] Result<std::string> read_text();

  // The word list of a bit set: a u64 count, then that many u64 words, into
  // a container with one word inline. Unlike other lists it reserves the
  // whole count rounded up to a power of two when the count exceeds 1; when
  // that reservation cannot be made (the rounded count overflows, or exceeds
  // what the machine can back) the read fails with "Allocation error: " and
  // the refused request. A count the input cannot hold fails with the
  // truncation text before anything is reserved.
  // Words: a contiguous u64 container with reserve, resize and data.
  template <typename Words = std::vector<std::uint64_t>>
  [[nodiscard]] Result<Words> read_bitset_words();

  // ---- Failure values, for read_record functions ---------------------------
  [[gnu::cold]] static std::unexpected<CoreError> truncated_error();

 private:
  [[gnu::cold]] static std::unexpected<CoreError> invalid_bool_error(
      std::uint8_t byte);
  [[gnu::cold]] static std::unexpected<CoreError> invalid_option_tag_error(
      std::uint8_t byte);
  [[gnu::cold]] static std::unexpected<CoreError> invalid_variant_index_error(
      std::uint32_t index, std::uint32_t num_variants);
  [[gnu::cold]] static std::unexpected<CoreError> allocation_error(
      std::uint64_t num_words);

  // The capacity to reserve for a bit-set word list of `count` words (0 when
  // the inline word suffices), or the allocation or truncation failure.
  Result<std::uint64_t> bitset_word_capacity(std::uint64_t count) const;

  std::span<const std::uint8_t> rest_;  // borrowed; the unread bytes
};

namespace record_detail {

// Ordinary lookup from here finds these deleted functions and goes no
// further, so the hooks of a type are found by argument-dependent lookup in
// its own namespace only.
void write_record() = delete;
void read_record() = delete;
void record_variant_count() = delete;

template <typename T>
concept HasRecordHooks = requires(RecordWriter& writer, RecordSizer& sizer,
                                  RecordReader& reader, const T& value) {
  { write_record(writer, value) } -> std::same_as<Result<void>>;
  { write_record(sizer, value) } -> std::same_as<Result<void>>;
  { read_record(reader, RecordTag<T>{}) } -> std::same_as<Result<T>>;
};

template <typename T>
concept HasRecordFields = requires { T::record_fields(); };

template <typename T>
concept RecordEnum = std::is_enum_v<T> && requires {
  { record_variant_count(RecordTag<T>{}) } -> std::convertible_to<std::uint32_t>;
};

// Empty types (std::monostate, tag structs) are unit values: no bytes.
template <typename T>
concept UnitValue = std::is_empty_v<T> && std::is_default_constructible_v<T>;

template <typename T>
concept Sized = requires(const T& c) {
  c.begin();
  c.end();
  { c.size() } -> std::convertible_to<std::size_t>;
};

// Keyed containers: ordered maps iterate in ascending key order, hash maps in
// their table order, and either is written as iterated.
template <typename T>
concept MapLike = Sized<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <typename T>
concept SetLike = Sized<T> && !MapLike<T> && requires(T& c, typename T::key_type k) {
  requires std::same_as<typename T::key_type, typename T::value_type>;
  c.insert(std::move(k));
};

template <typename T>
concept ListLike = Sized<T> && !std::same_as<T, std::string> &&
                   requires(T& c, typename T::value_type v) {
                     c.push_back(std::move(v));
                   };

// Lists whose elements are copied as one block of bytes.
template <typename T>
concept BlockList = ListLike<T> && FixedWidth<typename T::value_type> &&
                    std::ranges::contiguous_range<T> &&
                    requires(T& c, std::size_t n) {
                      c.resize(n);
                      c.data();
                    };

template <typename Sink>
concept RecordSink =
    std::same_as<Sink, RecordWriter> || std::same_as<Sink, RecordSizer>;

template <typename>
inline constexpr bool kAlwaysFalse = false;

// The elements a list, set or hash map reader reserves ahead of the data.
template <typename Element>
std::size_t reserve_bound(std::uint64_t count) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(count, kRecordReserveBytes / sizeof(Element)));
}

// Calls f(integral_constant<I>) for each I in order, stopping at the first
// failure and returning it.
template <typename F, std::size_t... I>
Result<void> for_each_index(F&& f, std::index_sequence<I...>) {
  Result<void> status;
  (void)((status = f(std::integral_constant<std::size_t, I>{}),
          status.has_value()) &&
         ...);
  return status;
}

template <typename T, RecordSink Sink>
Result<void> write_value(Sink& sink, const T& value) {
  if constexpr (HasRecordHooks<T>) {
    return write_record(sink, value);
  } else if constexpr (HasRecordFields<T>) {
    static constexpr auto kFields = T::record_fields();
    constexpr std::size_t kNumFields = std::tuple_size_v<decltype(kFields)>;
    return for_each_index(
        [&](auto i) -> Result<void> {
          const auto& field = value.*std::get<decltype(i)::value>(kFields);
          return sink.template write<std::remove_cvref_t<decltype(field)>>(
              field);
        },
        std::make_index_sequence<kNumFields>{});
  } else if constexpr (FixedWidth<T>) {
    sink.put_fixed(value);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.put_bool(value);
    return {};
  } else if constexpr (RecordEnum<T>) {
    sink.put_variant_index(static_cast<std::uint32_t>(std::to_underlying(value)));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.put_count(value.size());
    sink.put_bytes({reinterpret_cast<const std::uint8_t*>(value.data()),
                    value.size()});
    return {};
  } else if constexpr (MapLike<T>) {
    sink.put_count(value.size());
    for (const auto& [key, mapped] : value) {
      QUORVEL_TRY_VOID(sink.template write<typename T::key_type>(key));
      QUORVEL_TRY_VOID(sink.template write<typename T::mapped_type>(mapped));
    }
    return {};
  } else if constexpr (SetLike<T> || ListLike<T>) {
    sink.put_count(value.size());
    if constexpr (BlockList<T>) {
      sink.put_bytes({reinterpret_cast<const std::uint8_t*>(value.data()),
                      value.size() * sizeof(typename T::value_type)});
    } else {
      for (const auto& element : value) {
        QUORVEL_TRY_VOID(
            sink.template write<typename T::value_type>(element));
      }
    }
    return {};
  } else if constexpr (UnitValue<T>) {
    return {};
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no record encoding for this type: give it record_fields(), "
                  "write_record/read_record functions or a RecordCodec");
  }
}

template <typename T>
Result<T> read_value(RecordReader& reader) {
  if constexpr (HasRecordHooks<T>) {
    return read_record(reader, RecordTag<T>{});
  } else if constexpr (HasRecordFields<T>) {
    static constexpr auto kFields = T::record_fields();
    constexpr std::size_t kNumFields = std::tuple_size_v<decltype(kFields)>;
    T value{};
    QUORVEL_TRY_VOID(for_each_index(
        [&](auto i) -> Result<void> {
          auto& field = value.*std::get<decltype(i)::value>(kFields);
          using Field = std::remove_cvref_t<decltype(field)>;
          Result<Field> got = reader.read<Field>();
          if (!got.has_value()) return std::unexpected(std::move(got).error());
          field = std::move(*got);
          return {};
        },
        std::make_index_sequence<kNumFields>{}));
    return value;
  } else if constexpr (FixedWidth<T>) {
    return reader.read_fixed<T>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return reader.read_bool();
  } else if constexpr (RecordEnum<T>) {
    const std::uint32_t index = QUORVEL_TRY(reader.read_variant_index(
        static_cast<std::uint32_t>(record_variant_count(RecordTag<T>{}))));
    return static_cast<T>(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return reader.read_text();
  } else if constexpr (MapLike<T>) {
    using Key = typename T::key_type;
    using Mapped = typename T::mapped_type;
    const std::uint64_t count = QUORVEL_TRY(reader.read_count());
    T map;
    // Hash maps reserve under the bound; ordered maps have nothing to reserve.
    if constexpr (requires(T& m, std::size_t n) { m.reserve(n); }) {
      map.reserve(reserve_bound<typename T::value_type>(count));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      Key key = QUORVEL_TRY(reader.read<Key>());
      Mapped mapped = QUORVEL_TRY(reader.read<Mapped>());
      // A repeated key: the later entry wins, keeping the key's position.
      map.insert_or_assign(std::move(key), std::move(mapped));
    }
    return map;
  } else if constexpr (SetLike<T>) {
    using Element = typename T::value_type;
    const std::uint64_t count = QUORVEL_TRY(reader.read_count());
    T set;
    if constexpr (requires(T& s, std::size_t n) { s.reserve(n); }) {
      set.reserve(reserve_bound<Element>(count));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      set.insert(QUORVEL_TRY(reader.read<Element>()));
    }
    return set;
  } else if constexpr (BlockList<T>) {
    using Element = typename T::value_type;
    const std::uint64_t count = QUORVEL_TRY(reader.read_count());
    // The input must hold every element before anything is allocated; the
    // failure is the one reading element by element would end in.
    const std::span<const std::uint8_t> bytes =
        QUORVEL_TRY(reader.take_elements(count, sizeof(Element)));
    T list;
    list.resize(static_cast<std::size_t>(count));
    if (!bytes.empty()) std::memcpy(list.data(), bytes.data(), bytes.size());
    return list;
  } else if constexpr (ListLike<T>) {
    using Element = typename T::value_type;
    const std::uint64_t count = QUORVEL_TRY(reader.read_count());
    T list;
    if constexpr (requires(T& l, std::size_t n) { l.reserve(n); }) {
      list.reserve(reserve_bound<Element>(count));
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      list.push_back(QUORVEL_TRY(reader.read<Element>()));
    }
    return list;
  } else if constexpr (UnitValue<T>) {
    return T{};
  } else {
    static_assert(kAlwaysFalse<T>,
                  "no record encoding for this type: give it record_fields(), "
                  "write_record/read_record functions or a RecordCodec");
  }
}

// Tuples and pairs: the elements in order, no count.
template <typename T>
struct TupleCodec {
  static constexpr std::size_t kSize = std::tuple_size_v<T>;

  template <RecordSink Sink>
  static Result<void> write(Sink& sink, const T& value) {
    return for_each_index(
        [&](auto i) -> Result<void> {
          using Element = std::tuple_element_t<decltype(i)::value, T>;
          return sink.template write<Element>(std::get<decltype(i)::value>(value));
        },
        std::make_index_sequence<kSize>{});
  }

  static Result<T> read(RecordReader& reader) {
    T value{};
    QUORVEL_TRY_VOID(for_each_index(
        [&](auto i) -> Result<void> {
          using Element = std::tuple_element_t<decltype(i)::value, T>;
          Result<Element> got = reader.read<Element>();
          if (!got.has_value()) return std::unexpected(std::move(got).error());
          std::get<decltype(i)::value>(value) = std::move(*got);
          return {};
        },
        std::make_index_sequence<kSize>{}));
    return value;
  }
};

// Shared and boxed values: the pointee alone. Reading makes a fresh holder
// with one owner, so values shared in memory come back as copies.
template <typename Pointer, typename Pointee>
struct PointerCodec {
  template <RecordSink Sink>
  static Result<void> write(Sink& sink, const Pointer& pointer) {
    if (pointer == nullptr) fatal("a null pointer has no record encoding");
    return sink.template write<std::remove_const_t<Pointee>>(*pointer);
  }
};

}  // namespace record_detail

// ---- Codecs ---------------------------------------------------------------

template <typename T>
struct RecordCodec {
  template <record_detail::RecordSink Sink>
  static Result<void> write(Sink& sink, const T& value) {
    return record_detail::write_value<T>(sink, value);
  }
  static Result<T> read(RecordReader& reader) {
    return record_detail::read_value<T>(reader);
  }
};

template <typename T>
struct RecordCodec<std::optional<T>> {
  template <record_detail::RecordSink Sink>
  static Result<void> write(Sink& sink, const std::optional<T>& value) {
    if (!value.has_value()) {
      sink.put_u8(0);
      return {};
    }
    sink.put_u8(1);
    return sink.template write<T>(*value);
  }
  static Result<std::optional<T>> read(RecordReader& reader) {
    if (!QUORVEL_TRY(reader.read_option_tag())) return std::optional<T>();
    return std::optional<T>(QUORVEL_TRY(reader.read<T>()));
  }
};

template <typename T, std::size_t N>
struct RecordCodec<std::array<T, N>> {
  template <record_detail::RecordSink Sink>
  static Result<void> write(Sink& sink, const std::array<T, N>& value) {
    if constexpr (record_detail::FixedWidth<T>) {
      sink.put_bytes(
          {reinterpret_cast<const std::uint8_t*>(value.data()), sizeof(value)});
      return {};
    } else {
      for (const T& element : value) {
        QUORVEL_TRY_VOID(sink.template write<T>(element));
      }
      return {};
    }
  }
  static Result<std::array<T, N>> read(RecordReader& reader) {
    std::array<T, N> value{};
    if constexpr (record_detail::FixedWidth<T>) {
      const std::span<const std::uint8_t> bytes =
          QUORVEL_TRY(reader.take(sizeof(value)));
      if constexpr (N > 0) std::memcpy(value.data(), bytes.data(), sizeof(value));
    } else {
      for (T& element : value) element = QUORVEL_TRY(reader.read<T>());
    }
    return value;
  }
};

template <typename... Ts>
struct RecordCodec<std::tuple<Ts...>>
    : record_detail::TupleCodec<std::tuple<Ts...>> {};

template <typename A, typename B>
struct RecordCodec<std::pair<A, B>> : record_detail::TupleCodec<std::pair<A, B>> {
};

template <typename... Ts>
struct RecordCodec<std::variant<Ts...>> {
  using Variant = std::variant<Ts...>;
  static constexpr std::uint32_t kNumVariants = sizeof...(Ts);

  template <record_detail::RecordSink Sink>
  static Result<void> write(Sink& sink, const Variant& value) {
    if (value.valueless_by_exception()) {
      fatal("a valueless variant has no record encoding");
    }
    sink.put_variant_index(static_cast<std::uint32_t>(value.index()));
    return std::visit(
        [&](const auto& alternative) -> Result<void> {
          using Alternative = std::remove_cvref_t<decltype(alternative)>;
          return sink.template write<Alternative>(alternative);
        },
        value);
  }

  static Result<Variant> read(RecordReader& reader) {
    const std::uint32_t index =
        QUORVEL_TRY(reader.read_variant_index(kNumVariants));
    return kReaders[index](reader);
  }

 private:
  template <std::size_t I>
  static Result<Variant> read_alternative(RecordReader& reader) {
    using Alternative = std::variant_alternative_t<I, Variant>;
    Alternative alternative = QUORVEL_TRY(reader.read<Alternative>());
    return Result<Variant>(std::in_place, std::in_place_index<I>,
                           std::move(alternative));
  }

  static constexpr auto kReaders =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Result<Variant> (*)(RecordReader&), sizeof...(I)>{
            &read_alternative<I>...};
      }(std::index_sequence_for<Ts...>{});
};

template <typename T>
struct RecordCodec<std::shared_ptr<T>>
    : record_detail::PointerCodec<std::shared_ptr<T>, T> {
  static Result<std::shared_ptr<T>> read(RecordReader& reader) {
    using Value = std::remove_const_t<T>;
    return std::shared_ptr<T>(
        std::make_shared<Value>(QUORVEL_TRY(reader.read<Value>())));
  }
};

template <typename T>
struct RecordCodec<std::unique_ptr<T>>
    : record_detail::PointerCodec<std::unique_ptr<T>, T> {
  static Result<std::unique_ptr<T>> read(RecordReader& reader) {
    using Value = std::remove_const_t<T>;
    return std::unique_ptr<T>(
        std::make_unique<Value>(QUORVEL_TRY(reader.read<Value>())));
  }
};

// ---- Member templates -----------------------------------------------------

template <typename T>
Result<void> RecordWriter::write(const T& value) {
  return RecordCodec<T>::write(*this, value);
}

template <typename T>
Result<void> RecordSizer::write(const T& value) {
  return RecordCodec<T>::write(*this, value);
}

template <typename T>
Result<T> RecordReader::read() {
  return RecordCodec<T>::read(*this);
}

template <typename Words>
Result<Words> RecordReader::read_bitset_words() {
  const std::uint64_t count = QUORVEL_TRY(read_count());
  const std::uint64_t capacity = QUORVEL_TRY(bitset_word_capacity(count));
  Words words;
  if (capacity > 0) {
    try {
      words.reserve(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
      return allocation_error(capacity);
    } catch (const std::length_error&) {
      return allocation_error(capacity);
    }
  }
  const std::span<const std::uint8_t> bytes =
      QUORVEL_TRY(take_elements(count, sizeof(std::uint64_t)));
  words.resize(static_cast<std::size_t>(count));
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// ---- Whole values ---------------------------------------------------------

// The length of the encoding of `value`. Fails when a type's own
// write_record fails.
template <typename T>
[[nodiscard]] Result<std::uint64_t> record_size(const T& value) {
  RecordSizer sizer;
  QUORVEL_TRY_VOID(sizer.write(value));
  return sizer.size();
}

// The encoding of `value` in a buffer allocated once at its exact length.
// Fails when a type's own write_record fails. A writer and sizer that
// disagree on the length are a bug: fatal.
template <typename T>
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_record(const T& value) {
  const std::uint64_t size = QUORVEL_TRY(record_size(value));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size));
  RecordWriter writer(out);
  QUORVEL_TRY_VOID(writer.write(value));
  if (out.size() != size) {
    fatal("record writer and sizer disagree on the length of an encoding");
  }
  return out;
}

// Appends the encoding of `value` to `out`, which grows geometrically as
// usual (no exact reservation, so appending many values stays linear). On
// failure `out` holds a partial encoding.
template <typename T>
[[nodiscard]] Result<void> append_record(std::vector<std::uint8_t>& out,
                                         const T& value) {
  RecordWriter writer(out);
  return writer.write(value);
}

// Reads one T from the front of `bytes`; bytes after it are left unread and
// are no error.
template <typename T>
[[nodiscard]] Result<T> decode_record(std::span<const std::uint8_t> bytes) {
  RecordReader reader(bytes);
  return reader.read<T>();
}

// Reads one T that must take all of `bytes`; leftover bytes fail with
// "Slice had bytes remaining after deserialization" (kind Serialization).
template <typename T>
[[nodiscard]] Result<T> decode_record_exact(
    std::span<const std::uint8_t> bytes) {
  RecordReader reader(bytes);
  T value = QUORVEL_TRY(reader.read<T>());
  if (!reader.empty()) {
    return SerializationError("Slice had bytes remaining after deserialization");
  }
  return value;
}

}  // namespace quorvel::base
