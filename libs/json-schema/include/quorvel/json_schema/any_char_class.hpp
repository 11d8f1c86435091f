// Recognising the class that the pattern dot denotes.
//
// The pattern splitting of the string lowering treats "." (any character but
// a line feed) specially; after parsing, the dot is a Unicode class of the
// two ranges 0x0-0x9 and 0xB-0x10FFFF, in that order.
#pragma once

#include "quorvel/regex/regex_syntax.hpp"

namespace quorvel::json_schema {

// True exactly when `node` is a class over Unicode scalar values (not a byte
// class) with exactly the two ranges 0x0-0x9 and 0xB-0x10FFFF, in that order.
// A byte class with the same ranges, a class that also admits the line feed
// and a class that leaves out more (e.g. the carriage return) give false.
bool is_any_char_except_newline(const regex::SyntaxTree& node);

}  // namespace quorvel::json_schema
