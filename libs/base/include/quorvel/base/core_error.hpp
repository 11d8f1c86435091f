// CoreError is the one error value of the system: every failure that a
// caller can provoke (a bad grammar, a grammar that cannot be compiled, bad
// saved bytes, a misuse of a constraint state, a broken compiler invariant
// that input can reach) comes back as a CoreError inside a Result, never as
// an exception. Broken invariants that no input can reach are fatal failures
// instead (fatal_error.hpp).
//
//   Result<Grammar> parse(std::string_view text) {
//     if (text.empty()) return Err(ErrorKind::kGrammarParse, "empty grammar");
//     ...
//   }
//
// The display form (CoreError::display) is the kind's fixed prefix followed
// by the message; it is the text that reaches Python as a ValueError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::base {

// The five kinds, in their fixed order. The order is part of saved forms that
// carry an error kind, so new kinds go at the end.
enum class ErrorKind : std::uint8_t {
  kGrammarParse,       // the grammar text or object is malformed
  kCompilation,        // a well-formed grammar that cannot be compiled
  kInternalInvariant,  // a compiler invariant failed on this input
  kSerialization,      // saved bytes are truncated, malformed or mismatched
  kState,              // a constraint state was used in a way it refuses
};

// The fixed display prefix of a kind, e.g. "Grammar parse error: ".
std::string_view error_kind_prefix(ErrorKind kind);

// An error kind with its message. A plain value: copy and compare freely.
class [[nodiscard]] CoreError {
 public:
  CoreError(ErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The prefix of the kind followed by the message.
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

// The result of every operation that callers can make fail.
template <typename T>
using Result = std::expected<T, CoreError>;

// An unexpected CoreError, ready to return from a function returning any
// Result<T>: `return Err(ErrorKind::kSerialization, "truncated header");`.
inline std::unexpected<CoreError> Err(ErrorKind kind, std::string message) {
  return std::unexpected<CoreError>(std::in_place, kind, std::move(message));
}

// Shorthands for the five kinds.
inline std::unexpected<CoreError> GrammarParseError(std::string message) {
  return Err(ErrorKind::kGrammarParse, std::move(message));
}
inline std::unexpected<CoreError> CompilationError(std::string message) {
  return Err(ErrorKind::kCompilation, std::move(message));
}
inline std::unexpected<CoreError> InternalInvariantError(std::string message) {
  return Err(ErrorKind::kInternalInvariant, std::move(message));
}
inline std::unexpected<CoreError> SerializationError(std::string message) {
  return Err(ErrorKind::kSerialization, std::move(message));
}
inline std::unexpected<CoreError> StateError(std::string message) {
  return Err(ErrorKind::kState, std::move(message));
}

}  // namespace quorvel::base

// Propagates the error of a Result expression, otherwise yields its value:
//   auto header = QUORVEL_TRY(read_header(bytes));
// GCC 12's std::expected has no and_then, so this keeps the early-return
// chains of readers and compilers flat. The statement expression is a GNU
// extension that both GCC and Clang accept.
#define QUORVEL_TRY(expr)                                              \
  __extension__({                                                      \
    auto&& quorvel_try_result_ = (expr);                               \
    if (!quorvel_try_result_.has_value()) [[unlikely]]                 \
      return std::unexpected(std::move(quorvel_try_result_).error());  \
    std::move(quorvel_try_result_).value();                            \
  })

// As QUORVEL_TRY for a Result<void> (or any Result whose value is unused).
#define QUORVEL_TRY_VOID(expr)                                         \
  do {                                                                 \
    auto&& quorvel_try_result_ = (expr);                               \
    if (!quorvel_try_result_.has_value()) [[unlikely]]                 \
      return std::unexpected(std::move(quorvel_try_result_).error());  \
  } while (false)
