/*
 * Runs RotatingWriter on real files in a temporary directory and checks the names, contents and
 * modes it leaves. The writers use the default limits of 5 MiB, three rotated files and 31 days.
 * Removal and compression happen on another thread, so tests call WaitForCleanup before they look
 * at rotated files. The fake clock supplies the rotation times, which makes the expected names
 * exact.
 */
#include "agent/common/logger/rotating_writer.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace telvar::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// 2024-05-01 12:30:45.123 UTC
const base::TimePoint kStart = base::TimePoint(std::chrono::seconds(1714566645)) + 123ms;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, and ElementsAre compares in order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> rotatedIn(const std::string& dir) {
  std::vector<std::string> names = listDir(dir);
  // Everything but the live file stays in, so an unexpected leftover shows up in the checks too.
  std::erase_if(names, [](const std::string& n) { return n == "telvar.log"; });
  return names;
}

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // Returned as text, so the comparison in the test fails with a readable hint.
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  // A fixed umask makes the mode checks independent of the environment. It would cut 0662 down to
  // 0640, which the modes test relies on.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  std::unique_ptr<RotatingWriter> makeWriter(const std::string& file) {
    return std::make_unique<RotatingWriter>(RotationSettings{.filename = file}, clock_);
  }

  testsupport::TempDir tmp_;
  // Writers hold a reference to the clock. They are locals of the test bodies, so they are gone
  // before the fixture's members.
  testsupport::FakeClock clock_{kStart};
  mode_t oldUmask_ = 0;
};

TEST(RotationTimeTest, UtcLayoutWithMilliseconds) {
  EXPECT_EQ(FormatRotationTime(kStart), "2024-05-01T12-30-45.123");
  // Seven milliseconds must be padded to ".007", or the name would not have the fixed length the
  // parser expects.
  EXPECT_EQ(FormatRotationTime(base::TimePoint(std::chrono::seconds(0)) + 7ms), "1970-01-01T00-00-00.007");
}

TEST_F(RotatingWriterTest, RotatesOnlyWhenAWriteWouldPassTheMaximumSize) {
  std::string file = tmp_.File("telvar.log");
  auto w = makeWriter(file);
  // Five blocks of 1 MiB make exactly the maximum size.
  std::string block(1048576, 'a');
  for (int i = 0; i < 5; i++) ASSERT_TRUE(w->Write(block).has_value());
  // Exactly at the limit: still one file.
  EXPECT_EQ(std::filesystem::file_size(file), 5u * 1048576);
  EXPECT_TRUE(rotatedIn(tmp_.path()).empty());

  // Two bytes past the limit: the full file moves aside first and the new one holds only this
  // write.
  ASSERT_EQ(w->Write("b\n").value(), 2u);
  w->WaitForCleanup();
  EXPECT_EQ(tmp_.Read("telvar.log"), "b\n");
  ASSERT_THAT(rotatedIn(tmp_.path()), ElementsAre("telvar-2024-05-01T12-30-45.123.log.gz"));
  EXPECT_EQ(gunzip(tmp_.File("telvar-2024-05-01T12-30-45.123.log.gz")), std::string(5 * 1048576, 'a'));
}

TEST_F(RotatingWriterTest, KeepsAtMostThreeRotatedFiles) {
  auto w = makeWriter(tmp_.File("telvar.log"));
  // One chunk of 3 MiB fits in a file, two do not.
  std::string chunk(3 * 1048576, 'x');
  std::regex rotatedName(R"(telvar-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)");
  for (int i = 0; i < 7; i++) {
    // The first byte marks which write a file came from.
    chunk[0] = static_cast<char>('0' + i);
    ASSERT_TRUE(w->Write(chunk).has_value());  // every write after the first rotates
    // Advanced after the write, so write i rotates at i seconds past the start: write 4 moves
    // write 3 aside at 12-30-49.
    clock_.Advance(1s);
    w->WaitForCleanup();
    std::vector<std::string> rotated = rotatedIn(tmp_.path());
    // Write i has caused i rotations, so the counts run 0, 1, 2, 3, 3, 3, 3.
    EXPECT_EQ(rotated.size(), static_cast<size_t>(std::min(i, 3)));
    for (const auto& name : rotated) EXPECT_TRUE(std::regex_match(name, rotatedName)) << name;
  }
  // The newest three survive: writes 3, 4 and 5, rotated at +4s, +5s, +6s (6 is live).
  EXPECT_THAT(rotatedIn(tmp_.path()),
              ElementsAre("telvar-2024-05-01T12-30-49.123.log.gz", "telvar-2024-05-01T12-30-50.123.log.gz",
                          "telvar-2024-05-01T12-30-51.123.log.gz"));
  EXPECT_EQ(gunzip(tmp_.File("telvar-2024-05-01T12-30-49.123.log.gz"))[0], '3');
  EXPECT_EQ(tmp_.Read("telvar.log")[0], '6');
}

TEST_F(RotatingWriterTest, TwoRotationsInOneMillisecondKeepBothFiles) {
  auto w = makeWriter(tmp_.File("telvar.log"));
  std::string chunk(3 * 1048576, 'x');
  // The clock stands still. Write '2' moves '1' to .123; write '3' finds that name taken, plain or
  // compressed, and moves '2' to .124.
  for (char c : {'1', '2', '3'}) {
    chunk[0] = c;
    ASSERT_TRUE(w->Write(chunk).has_value());
  }
  w->WaitForCleanup();
  EXPECT_THAT(rotatedIn(tmp_.path()),
              ElementsAre("telvar-2024-05-01T12-30-45.123.log.gz", "telvar-2024-05-01T12-30-45.124.log.gz"));
  EXPECT_EQ(gunzip(tmp_.File("telvar-2024-05-01T12-30-45.124.log.gz"))[0], '2');
}

// The name of a file rotated that long before kStart; suffix is empty or ".gz".
std::string rotatedFileName(base::Duration ago, std::string_view suffix) {
  return fmt::format("telvar-{}.log{}", FormatRotationTime(kStart - ago), suffix);
}

TEST_F(RotatingWriterTest, CleanUpKeepsNewestThreeCountingTwinFilesOnce) {
  // A compression that was cut short left both forms of the newest file.
  tmp_.Write(rotatedFileName(1h, ""), "newest\n");
  // Placeholder content that must be gone afterwards, which shows that the twin was rewritten from
  // the plain file.
  std::string twinGz = tmp_.Write(rotatedFileName(1h, ".gz"), "partial");
  tmp_.Write(rotatedFileName(2h, ".gz"), "second");
  tmp_.Write(rotatedFileName(3h, ""), "third\n");
  tmp_.Write(rotatedFileName(4h, ".gz"), "fourth");
  // This has the right prefix but no readable time, and the next one has a foreign prefix. The
  // clean-up must leave both alone.
  tmp_.Write("telvar-notatime.log", "x");
  tmp_.Write("other-2024-05-01T12-30-45.123.log", "x");

  // Opening the file starts a clean-up.
  auto w = makeWriter(tmp_.File("telvar.log"));
  ASSERT_TRUE(w->Write("line\n").has_value());
  w->WaitForCleanup();

  // Five names went in for four rotated files. Counting the twins once keeps the 3h file and
  // removes only the 4h one.
  EXPECT_THAT(listDir(tmp_.path()),
              UnorderedElementsAre(rotatedFileName(1h, ".gz"), rotatedFileName(2h, ".gz"), rotatedFileName(3h, ".gz"),
                                   "telvar.log", "telvar-notatime.log", "other-2024-05-01T12-30-45.123.log"));
  EXPECT_EQ(gunzip(twinGz), "newest\n");
  EXPECT_EQ(gunzip(tmp_.File(rotatedFileName(3h, ".gz"))), "third\n");
}

TEST_F(RotatingWriterTest, CleanUpRemovesFilesOlderThan31Days) {
  // One second either side of the limit.
  tmp_.Write(rotatedFileName(31 * 24h + 1s, ".gz"), "too old");
  tmp_.Write(rotatedFileName(31 * 24h - 1s, ""), "old enough\n");
  auto w = makeWriter(tmp_.File("telvar.log"));
  ASSERT_TRUE(w->Write("x\n").has_value());
  w->WaitForCleanup();
  EXPECT_THAT(rotatedIn(tmp_.path()), ElementsAre(rotatedFileName(31 * 24h - 1s, ".gz")));

  // The age is measured on the writer's clock at each clean-up.
  clock_.Advance(2s);
  // The remaining file is now one second over the limit. Closing makes the next write go through
  // the opening path, which requests a clean-up.
  w->Close();
  ASSERT_TRUE(w->Write("y\n").has_value());  // reopening runs the clean-up again
  w->WaitForCleanup();
  EXPECT_TRUE(rotatedIn(tmp_.path()).empty());
}

TEST_F(RotatingWriterTest, OversizeWriteIsRefusedAndNothingIsWritten) {
  auto w = makeWriter(tmp_.File("telvar.log"));
  // One byte over the limit, refused before the file is opened.
  auto r = w->Write(std::string(5 * 1048576 + 1, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write length 5242881 exceeds maximum file size 5242880");
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("telvar.log")));
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndRotatesOneThatIsTooFull) {
  tmp_.Write("telvar.log", "earlier\n");
  {
    // The inner scope destroys this writer before the file is replaced below.
    auto w = makeWriter(tmp_.File("telvar.log"));
    ASSERT_TRUE(w->Write("later\n").has_value());
  }
  EXPECT_EQ(tmp_.Read("telvar.log"), "earlier\nlater\n");

  // Two bytes short of the limit, so "abc" would end one byte over. The new writer learns this
  // from the size on disk and rotates while opening.
  tmp_.Write("telvar.log", std::string(5 * 1048576 - 2, 'x'));
  auto w = makeWriter(tmp_.File("telvar.log"));
  ASSERT_TRUE(w->Write("abc").has_value());
  w->WaitForCleanup();
  EXPECT_EQ(tmp_.Read("telvar.log"), "abc");
  EXPECT_EQ(rotatedIn(tmp_.path()).size(), 1u);
}

TEST_F(RotatingWriterTest, ModesOfDirectoryNewFileAndReplacement) {
  // Neither directory exists, so both levels have to be created by the first write.
  std::string dir = tmp_.File("a/b");
  std::string file = dir + "/telvar.log";
  auto w = makeWriter(file);
  ASSERT_TRUE(w->Write("x\n").has_value());
  EXPECT_EQ(modeOf(tmp_.File("a")), 0744u);
  EXPECT_EQ(modeOf(dir), 0744u);
  EXPECT_EQ(modeOf(file), 0644u);

  // A replacement takes the rotated file's mode (even one the umask would
  // strip) and, where we may give it away, its owner.
  ASSERT_EQ(::chmod(file.c_str(), 0662), 0);
  // Changing a file's owner normally takes root, so the owner checks run only then.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  // The file already holds two bytes, so a write of the full maximum size forces a rotation.
  ASSERT_TRUE(w->Write(std::string(5 * 1048576, 'y')).has_value());
  w->WaitForCleanup();
  EXPECT_EQ(modeOf(file), 0662u);
  std::vector<std::string> rotated = rotatedIn(dir);
  ASSERT_EQ(rotated.size(), 1u);
  // The rotated file has been compressed by now, so this checks the mode carried over to the .gz
  // copy.
  EXPECT_EQ(modeOf(dir + "/" + rotated[0]), 0662u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(RotatingWriterTest, CloseThenWriteReopensAndAppends) {
  std::string file = tmp_.File("telvar.log");
  auto w = makeWriter(file);
  ASSERT_TRUE(w->Write("one\n").has_value());
  w->Close();
  // The reopened file must be appended to, not truncated.
  ASSERT_TRUE(w->Write("two\n").has_value());
  EXPECT_EQ(tmp_.Read("telvar.log"), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, UncreatableDirectoryIsAnErrorNotACrash) {
  tmp_.Write("blocker", "a file where the directory should be");
  auto w = makeWriter(tmp_.File("blocker/telvar.log"));
  // The path runs through a regular file, so stat fails with ENOTDIR rather than ENOENT and Write
  // returns that error without trying to create anything.
  EXPECT_FALSE(w->Write("x\n").has_value());
}

}  // namespace
}  // namespace telvar::logger
