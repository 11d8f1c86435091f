// Out-of-line thrower of FatalError; see fatal_error.hpp.
#include "quorvel/base/fatal_error.hpp"

namespace quorvel::base {

void fatal(std::string_view text, std::source_location where) {
  throw FatalError(std::string(text), where);
}

}  // namespace quorvel::base
