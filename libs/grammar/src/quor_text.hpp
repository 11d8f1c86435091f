// Message and name building for the quor lowering sources: concatenation of
// text pieces and decimal numbers. Private to the quor lowering sources.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::grammar::quor_detail {

inline void append_piece(std::string& out, std::string_view text) { out.append(text); }
inline void append_piece(std::string& out, const char* text) { out.append(text); }
inline void append_piece(std::string& out, const std::string& text) { out.append(text); }
template <std::unsigned_integral N>
void append_piece(std::string& out, N value) {
  out.append(std::to_string(value));
}

// The pieces one after the other: texts as they are, unsigned numbers in
// decimal.
template <typename... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

}  // namespace quorvel::grammar::quor_detail
