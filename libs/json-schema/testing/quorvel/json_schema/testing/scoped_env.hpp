// ScopedEnv: sets or unsets one environment variable for the life of the
// guard and restores the previous state afterwards. For tests of switches
// that are read at every call; not for switches cached once per process.
//
// The json-schema tests use the one guard of the base test support (a
// std::optional<std::string> value, none unsets; or a const char* value,
// null unsets); this name keeps their spelling `testing::ScopedEnv`.
#pragma once

#include "quorvel/base/testing/scoped_env.hpp"

namespace quorvel::json_schema::testing {

using ScopedEnv = ::quorvel::test_support::ScopedEnv;

}  // namespace quorvel::json_schema::testing
