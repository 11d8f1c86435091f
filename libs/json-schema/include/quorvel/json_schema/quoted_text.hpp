// Quoted text in messages: a name or a pattern written between double quotes
// with backslash escapes, the form the JSON Schema lowering's messages and
// profile lines use when they quote user text:
//
//   quote_escaped("a\"b")   ->  "a\"b"      (with the surrounding quotes)
//   quote_escaped("x\ny")   ->  "x\ny"
//
// Escapes: \" and \\ for the quote and the backslash; \0 \t \n \r for those
// control characters; \u{h..} (lower-case hexadecimal, no leading zeros) for
// the other control characters (below U+0020 and U+007F to U+009F). Every
// other character is written as it is; bytes that are not well-formed UTF-8
// are written as \x followed by two lower-case hexadecimal digits each.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::json_schema {

std::string quote_escaped(std::string_view text);

}  // namespace quorvel::json_schema
