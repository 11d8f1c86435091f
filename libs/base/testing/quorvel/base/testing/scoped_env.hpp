// Test support: environment variables set or unset for one scope.
//
// Switch readers read the process environment, so tests that vary a switch
// set it for the duration of a block and must leave the environment as they
// found it for the tests that follow, whatever the previous value was.
//
//   {
//     ScopedEnv env("QUORVEL_DETERMINIZE_MAX_STATES", "10");
//     ...reads see "10"...
//   }  // the previous value (or its absence) is back
//
//   ScopedEnv clean({{"QUORVEL_A", std::nullopt}, {"QUORVEL_B", "1"}});
//
// Not thread-safe: the environment is process-wide; use from one thread.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test_support {

class ScopedEnv {
 public:
  using Value = std::optional<std::string>;  // nullopt: the variable is unset

  ScopedEnv(const char* name, Value value) { apply(name, std::move(value)); }
  // A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value != nullptr ? Value(value) : std::nullopt) {}
  ScopedEnv(std::initializer_list<std::pair<const char*, Value>> vars) {
    for (const auto& [name, value] : vars) apply(name, value);
  }
  ~ScopedEnv() {
    // Restore in reverse so a name set twice ends at its first saved value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const Value& value) {
    if (value.has_value()) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void apply(const char* name, Value value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? Value(old) : std::nullopt);
    set(name, value);
  }

  std::vector<std::pair<std::string, Value>> saved_;
};

}  // namespace quorvel::test_support
