// Fatal internal failures: broken invariants and exhausted resource guards
// that no caller input can reach (input errors are CoreError values). They
// are thrown as one exception type carrying a fixed descriptive text, so that
// the Python boundary can raise them as the internal-failure exception while
// the process goes on; nothing in the system calls abort().
//
//   if (offset > size) fatal("packed row offset past the end of the table");
//
// Only the binding layer catches FatalError. Code in between lets it unwind;
// locks held on the way are marked poisoned (poison_mutex.hpp) so that later
// users learn that the data they guard may be half-updated.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quorvel::base {

class FatalError final : public std::exception {
 public:
  explicit FatalError(std::string text,
                      std::source_location where = std::source_location::current())
      : text_(std::move(text)), where_(where) {}
  const char* what() const noexcept override { return text_.c_str(); }
  // The fixed text: what Python sees as the exception's argument.
  const std::string& text() const noexcept { return text_; }
  // Where the failure was raised, for the report written to stderr.
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string text_;
  std::source_location where_;
};

// Throws FatalError with `text`, recording the caller's source location.
// Cold and out of line so that the checks that call it stay small in hot code.
[[noreturn, gnu::cold, gnu::noinline]] void fatal(
    std::string_view text, std::source_location where = std::source_location::current());

// Checks a condition that only a bug can break; on failure throws FatalError
// with "assertion failed: " and the condition's text, the form in which
// invariant texts are quoted by callers and tests.
#define QUORVEL_CHECK(condition)                                        \
  do {                                                                  \
    if (!(condition)) [[unlikely]]                                      \
      ::quorvel::base::fatal("assertion failed: " #condition);          \
  } while (false)

}  // namespace quorvel::base
