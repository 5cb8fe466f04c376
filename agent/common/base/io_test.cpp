#include "agent/common/base/io.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::base {
namespace {

using ::testing::ElementsAreArray;

// The bound at its edge in both modes, with the line end in the same read as
// the line and (for the longer bound) in a later one.
TEST(LineReader, BoundAndLineEnds) {
  constexpr size_t kBeyondOneRead = 20000;
  const std::string full(kBeyondOneRead, 'a');
  struct Case {
    const char* name;
    std::string text;
    size_t maxLine;
    LineReader::LineEnd lineEnd;
    std::vector<std::string> lines;  // read before the end or the error
    bool tooLong;
  };
  using enum LineReader::LineEnd;
  const Case cases[] = {
      {"line ends", "a\r\nb\r\r\n\nlast", 4, counted, {"a", "b\r", "", "last"}, false},
      {"counted: line and end fill the bound", "x\nabc\n", 4, counted, {"x", "abc"}, false},
      {"counted: the end overflows", "x\nabcd\ny\n", 4, counted, {"x"}, true},
      {"counted: a last line may use it all", "abcd", 4, counted, {"abcd"}, false},
      {"counted: a last line over it", "abcde", 4, counted, {}, true},
      {"counted: end in a later read", full + "\n", kBeyondOneRead, counted, {}, true},
      {"not counted: the end is free", "abcd\n", 4, notCounted, {"abcd"}, false},
      {"not counted: over the bound", "abcde\nx\n", 4, notCounted, {}, true},
      {"not counted: end in a later read", full + "\n", kBeyondOneRead, notCounted, {full}, false},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Write("f", c.text);
    LineReader reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC), c.maxLine, c.lineEnd, path);
    std::vector<std::string> got;
    Result<std::optional<std::string>> line;
    while ((line = reader.Next()) && *line) got.push_back(**line);
    EXPECT_THAT(got, ElementsAreArray(c.lines));
    EXPECT_EQ(reader.TooLong(), c.tooLong);
    if (c.tooLong) {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message(), "read " + path + ": line longer than " + std::to_string(c.maxLine) + " bytes");
    } else {
      EXPECT_TRUE(line);
    }
  }
}

TEST(LineReader, ReadErrorsNameTheStream) {
  testsupport::TempDir dir;
  LineReader named(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC), 16, LineReader::LineEnd::counted, dir.path());
  auto line = named.Next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(named.TooLong());

  LineReader unnamed(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC), 16, LineReader::LineEnd::counted);
  line = unnamed.Next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "read: is a directory");
}

}  // namespace
}  // namespace telvar::base
