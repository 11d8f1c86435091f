// Display texts of CoreError. The prefixes are part of the Python surface:
// callers match on them, so they never change.
#include "quorvel/base/core_error.hpp"

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

std::string_view error_kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGrammarParse:
      return "Grammar parse error: ";
    case ErrorKind::kCompilation:
      return "Compilation error: ";
    case ErrorKind::kInternalInvariant:
      return "Internal compiler invariant violated: ";
    case ErrorKind::kSerialization:
      return "Serialization error: ";
    case ErrorKind::kState:
      return "Constraint state error: ";
  }
  fatal("CoreError has an unknown kind");
}

std::string CoreError::display() const {
  std::string out(error_kind_prefix(kind_));
  out += message_;
  return out;
}

}  // namespace quorvel::base
