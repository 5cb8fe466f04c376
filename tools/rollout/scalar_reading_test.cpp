/*
 * Feeds a table of plain scalars to typedReadingThatDiffers and checks the schema and printed
 * value it reports, or that it reports nothing.
 */
#include "tools/rollout/scalar_reading.h"

#include <gtest/gtest.h>

namespace telvar::rollout {
namespace {

TEST(TypedReading, ScalarsWhoseTypedValuePrintsDifferently) {
  struct Case {
    const char* written;
    const char* schema;  // "" when no reader changes it
    const char* value;
  };
  // Where both rule sets change a scalar, the 1.2 answer is expected: "010" is 10 here, not the
  // octal 8. "1_000", "1:30" and "0b101" are text under 1.2 and so reach the 1.1 rules.
  const Case cases[] = {
      {"1.10", "YAML 1.2", "1.1"},
      {"2.50", "YAML 1.2", "2.5"},
      {"08", "YAML 1.2", "8"},
      {"010", "YAML 1.2", "10"},
      {"+7", "YAML 1.2", "7"},
      {"0x1F", "YAML 1.2", "31"},
      {"1e3", "YAML 1.2", "1000"},
      {"True", "YAML 1.2", "true"},
      {"yes", "YAML 1.1", "true"},
      {"off", "YAML 1.1", "false"},
      {"1_000", "YAML 1.1", "1000"},
      {"1:30", "YAML 1.1", "90"},
      {"0b101", "YAML 1.1", "5"},
      // Read back unchanged, or text for every reader.
      {"1.0", "", ""},
      {"1.5", "", ""},
      {"8", "", ""},
      {"0", "", ""},
      {"true", "", ""},
      {"1.2.3", "", ""},
      {"1.2.3-rc.1", "", ""},
      {"default", "", ""},
      {"qx1", "", ""},
      {".", "", ""},
      {"1e", "", ""},
      {"12:", "", ""},
      {"0x", "", ""},
      {"-", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto got = typedReadingThatDiffers(c.written);
    if (*c.schema == '\0') {
      EXPECT_FALSE(got) << got->schema << " " << got->value;
      continue;
    }
    // Stops the test before got is dereferenced; cases after a failing one are then not run.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->schema, c.schema);
    EXPECT_EQ(got->value, c.value);
  }
}

}  // namespace
}  // namespace telvar::rollout
