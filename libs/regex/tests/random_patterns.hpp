// Seeded random patterns and texts for the differential tests: small
// alphabets so that short texts hit the interesting cases (word and
// non-word bytes, a newline, a two-byte character).
#pragma once

#include <random>
#include <string>
#include <vector>

namespace quorvel::regex::testing {

class RandomPatterns {
 public:
  // `unicode_words`: allow the Unicode word boundaries \b \B.
  RandomPatterns(uint32_t seed, bool unicode_words) : rng_(seed), unicode_words_(unicode_words) {}

  std::string pattern(int depth = 3) {
    int pick = static_cast<int>(rng_() % (depth > 0 ? 10 : 5));
    switch (pick) {
      case 0: case 1: case 2: case 3: case 4:
        return atom();
      case 5: case 6:
        return pattern(depth - 1) + pattern(depth - 1);
      case 7:
        return "(?:" + pattern(depth - 1) + "|" + pattern(depth - 1) + ")";
      case 8:
        return "(" + pattern(depth - 1) + ")";
      default: {
        static const char* kReps[] = {"*", "+", "?", "{2}", "{0,2}", "{1,3}", "*?", "{2,}"};
        return "(?:" + pattern(depth - 1) + ")" + kReps[rng_() % 8];
      }
    }
  }

  std::string text(size_t max_len = 5) {
    static const char* kPieces[] = {"a", "b", "\xC3\xA9", "\n", " ", "1", "_", "A"};
    size_t len = rng_() % (max_len + 1);
    std::string s;
    for (size_t i = 0; i < len; ++i) s += kPieces[rng_() % 8];
    return s;
  }

 private:
  std::string atom() {
    std::vector<std::string> atoms = {
        "a", "b", "\xC3\xA9", "\\n", "[ab]", "[^a]", ".", "(?s:.)", "\\w", "\\d", "\\s",
        "^", "$", "(?m:^)", "(?m:$)", "(?i:a)", "[a-b\xC3\xA9]", "\\W", "(?-u:\\b)",
        "\\pL", "[a-z&&[^b]]", "A", "",
    };
    if (unicode_words_) {
      atoms.push_back("\\b");
      atoms.push_back("\\B");
    }
    return atoms[rng_() % atoms.size()];
  }

  std::mt19937 rng_;
  bool unicode_words_;
};

}  // namespace quorvel::regex::testing
