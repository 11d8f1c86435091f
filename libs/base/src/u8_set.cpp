// The debug text of U8Set. Every set operation is constexpr in the header;
// only printing allocates, so it stays out of line. Small sets print their
// members so a failing test shows which bytes differ; large ones (typically
// complements and wide classes) print only their size, which keeps messages
// readable.
#include "quorvel/base/u8_set.hpp"

#include <ostream>
#include <string>

namespace quorvel::base {
namespace {

// Sets with more members than this print as a count.
constexpr uint32_t kMaxListedMembers = 16;

}  // namespace

std::string U8Set::debug_string() const {
  const uint32_t n = count();
  if (n > kMaxListedMembers) return "U8Set(" + std::to_string(n) + " bytes)";
  std::string out = "U8Set([";
  bool first = true;
  for (uint8_t b : *this) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += "])";
  return out;
}

void PrintTo(const U8Set& set, std::ostream* os) { *os << set.debug_string(); }

}  // namespace quorvel::base
