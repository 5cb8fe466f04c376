/*
 * Checks how LineReader splits lines, bounds their length and words its errors, and when UniqueFd
 * closes its descriptor. The line cases run from a table over in-memory text. Read errors come
 * from opening a folder, and the descriptor checks ask the kernel what is still open.
 */
#include "agent/common/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/memory_file_system.h"
#include "tests/support/temp_dir.h"

namespace telvar::base {
namespace {

using ::testing::ElementsAreArray;

// The bound at its edge in both modes, with the line end in the same read as
// the line and (for the longer bound) in a later one.
TEST(LineReader, BoundAndLineEnds) {
  // Must exceed the 16384 bytes that LineReader asks for at once: the 20001 bytes then come as
  // 16384 and 3617, with the line end in the second read.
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
  // In the first case "b\r\r\n" takes 4 bytes, just the bound, which is checked before a carriage
  // return is cut. One of the two is cut, leaving "b\r".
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
  const std::string path = "/etc/f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader reader(std::make_unique<StringReader>(c.text), c.maxLine, c.lineEnd, path);
    std::vector<std::string> got;
    // Keeps the result that ended the loop, so the checks below can tell an error from the plain
    // end.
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

// A failed read is named after the line reader's stream, whatever the source
// calls itself.
TEST(LineReader, ReadErrorsNameTheStream) {
  testsupport::MemoryFileSystem files;
  // Opening a folder succeeds and only the read fails, so the error passes through Next, which
  // puts its own prefix before the system text.
  LineReader named(files.OpenForRead("/tmp").value(), 16, LineReader::LineEnd::counted, "the list");
  auto line = named.Next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "read the list: is a directory");
  EXPECT_EQ(line.error().errnum(), EISDIR);
  EXPECT_FALSE(named.TooLong());

  testsupport::TempDir dir;
  LineReader unnamed(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC), 16, LineReader::LineEnd::counted);
  line = unnamed.Next();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "read: is a directory");
}

TEST(UniqueFd, ClosesOnceWhereverTheOwnerLetsGo) {
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    UniqueFd reading(raw[0]);
    UniqueFd moved = std::move(reading);
    // The move leaves the source without a descriptor, so only the new owner closes it.
    EXPECT_FALSE(reading.valid());
    EXPECT_TRUE(isOpen(raw[0]));
    UniqueFd writing(raw[1]);
    ASSERT_TRUE(writing.Close("the pipe"));
    EXPECT_FALSE(isOpen(raw[1]));
    EXPECT_TRUE(writing.Close("the pipe")) << "closing twice is a no-op";
  }
  EXPECT_FALSE(isOpen(raw[0]));

  // Relies on nothing having opened a descriptor since, as the system could have given the same
  // number out again.
  UniqueFd stale(raw[0]);  // already closed: close(2) says so
  auto closed = stale.Close("stale");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "close stale: bad file descriptor");
  // Even a failed Close lets go of the number, so the destructor doesn't close it again when it
  // may belong to another file.
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace telvar::base
