// The environment every test of this binary runs in. The compatibility flag
// would otherwise depend on the program's file name (which contains "test"),
// so it is pinned here, before main and so before any test reads it: the
// tests see the full-encoding mode unless they ask for the canonical one, and
// those that do run their lowering on a fresh thread after setting the
// variable to "1" (the flag is fixed per thread at its first use).
#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvel/json_schema/lower_options.hpp"

namespace quorvel::json_schema {
namespace {

const bool kCompatPinned = [] {
  ::setenv("QUORVEL_LLGUIDANCE_COMPAT", "0", /*overwrite=*/1);
  return true;
}();

TEST(TestEnvironment, CompatFlagIsOffOnTheMainThread) {
  ASSERT_TRUE(kCompatPinned);
  EXPECT_FALSE(json_schema_compat_flag());
  EXPECT_FALSE(JsonSchemaLowerOptions::from_env().compat);
}

}  // namespace
}  // namespace quorvel::json_schema
