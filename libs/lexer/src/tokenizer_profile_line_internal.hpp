// One "[quorvel/profile][tokenizer] <topic> key=value ..." line of the direct
// structural builders, built in a buffer and written in one piece. The topic
// is a bare word (not a key), which base::DiagLine has no form for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quorvel/base/diagnostics.hpp"

namespace quorvel::lexer {

class TokenizerProfileLine {
 public:
  explicit TokenizerProfileLine(std::string_view topic)
      : text_("[quorvel/profile][tokenizer] ") {
    text_ += topic;
  }

  TokenizerProfileLine& kv(std::string_view key, uint64_t value) {
    key_(key);
    text_ += std::to_string(value);
    return *this;
  }
  TokenizerProfileLine& kv_bool(std::string_view key, bool value) {
    key_(key);
    text_ += value ? "true" : "false";
    return *this;
  }
  // Milliseconds with exactly three decimals.
  TokenizerProfileLine& kv_ms(std::string_view key, double ms) {
    key_(key);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f", ms);
    text_ += buf;
    return *this;
  }

  const std::string& text() const { return text_; }
  void emit() const { base::write_stderr_line(text_ + "\n"); }

 private:
  void key_(std::string_view key) {
    text_ += ' ';
    text_ += key;
    text_ += '=';
  }

  std::string text_;
};

}  // namespace quorvel::lexer
