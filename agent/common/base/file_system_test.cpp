/*
 * Checks the FileSystem interface on real folders: whole-file and streamed access, folder
 * creation, the choice of the temporary folder and recursive removal. A wrapper test then shows
 * that replacing one call leaves the others working. The last test runs one ordered list of steps
 * on the in-memory file system and on the real one and compares the texts they give. Within a
 * test, later steps use the files that earlier ones left, so their order matters.
 */
#include "agent/common/base/file_system.h"

#include <cerrno>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/memory_file_system.h"
#include "tests/support/temp_dir.h"

namespace telvar::base {
namespace {

TEST(SystemFileSystem, WholeFilesStreamsRenameAndRemove) {
  testsupport::TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string a = dir.File("a"), b = dir.File("b");

  ASSERT_TRUE(fs.WriteFile(a, "first", 0640));
  auto info = fs.Stat(a);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->isRegular);
  EXPECT_FALSE(info->isDirectory);
  EXPECT_EQ(info->size, 5u);
  // Only the owner's read and write bits are compared, as the umask may clear others: 0640 & 0600
  // is 0600.
  EXPECT_EQ(info->mode & 0600, 0600u);

  // A streamed write truncates what was there.
  auto out = fs.OpenForWrite(a, 0600);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE((*out)->Append("two "));
  ASSERT_TRUE((*out)->Append("parts"));
  ASSERT_TRUE((*out)->Close());
  // Append after Close must report an error rather than drop the data silently. The read below
  // then finds only the two chunks that came before.
  EXPECT_FALSE((*out)->Append("late"));
  auto in = fs.OpenForRead(a);
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(**in).value(), "two parts");

  ASSERT_TRUE(fs.Rename(a, b));
  EXPECT_FALSE(fs.Exists(a));
  EXPECT_EQ(fs.ReadFile(b).value(), "two parts");
  // With a renamed away and b removed, neither path exists, so the five calls below fail for the
  // same reason.
  ASSERT_TRUE(fs.Remove(b));

  // Every failure keeps its errno, so a missing file is told apart.
  for (auto failure : {fs.Stat(b).error(), fs.ReadFile(b).error(), fs.OpenForRead(b).error(), fs.Remove(b).error(),
                       fs.Rename(b, a).error()}) {
    EXPECT_TRUE(failure.IsNotExist()) << failure.message();
  }
  // A whole-file read of a missing file fails at its open step, so the message names "open" and
  // not "read".
  EXPECT_EQ(fs.ReadFile(b).error().message(), "open " + b + ": no such file or directory");
}

TEST(SystemFileSystem, MakeDirectoriesLikeMkdirP) {
  testsupport::TempDir dir;
  FileSystem& fs = SystemFileSystem();
  std::string deep = dir.File("x/y/z");
  ASSERT_TRUE(fs.MakeDirectories(deep, 0750));
  EXPECT_TRUE(fs.Stat(deep)->isDirectory);
  EXPECT_TRUE(fs.MakeDirectories(deep, 0750)) << "an existing folder is not an error";
  ASSERT_TRUE(fs.WriteFile(dir.File("file"), "", 0600));
  auto underFile = fs.MakeDirectories(dir.File("file/sub"), 0750);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + dir.File("file") + ": not a directory") << "names the blocker";
  // A regular file at the very path asked for fails too, unlike an existing folder, and gives
  // ENOTDIR rather than EEXIST.
  auto onFile = fs.MakeDirectories(dir.File("file"), 0750);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().errnum(), ENOTDIR);
}

TEST(SystemFileSystem, TempDirFollowsTmpdirAtEachCall) {
  const char* saved = std::getenv("TMPDIR");
  // Copied before the first setenv, as a change to the variable may invalidate the pointer from
  // getenv. After that, saved serves only as a flag that the variable was set.
  std::string previous = saved ? saved : "";
  FileSystem& fs = SystemFileSystem();
  ::setenv("TMPDIR", "/var/lib/corvane/tmp", 1);
  EXPECT_EQ(fs.TempDir(), "/var/lib/corvane/tmp");
  ::setenv("TMPDIR", "", 1);
  // An empty value counts as unset, so both give the fallback.
  EXPECT_EQ(fs.TempDir(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fs.TempDir(), "/tmp");
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
}

TEST(SystemFileSystem, TemporaryFolderIsPrivateAndRemovedWhole) {
  testsupport::TempDir root;
  FileSystem& fs = SystemFileSystem();
  auto made = fs.MakeTempDirectory(root.path(), "telvar-x-");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->starts_with(root.File("telvar-x-"))) << *made;
  // Six characters follow the prefix, as mkdtemp fills in six of them.
  EXPECT_EQ(made->size(), root.File("telvar-x-").size() + 6);
  // The comparison is exact, so mode must hold the permission bits alone, without the file type
  // bits that st_mode carries.
  EXPECT_EQ(fs.Stat(*made)->mode, 0700u);
  // A second call must find a new name. If it fails, value_or yields the first name and the check
  // fails as well.
  EXPECT_NE(fs.MakeTempDirectory(root.path(), "telvar-x-").value_or(*made), *made);

  ASSERT_TRUE(fs.MakeDirectories(*made + "/a/b", 0755));
  ASSERT_TRUE(fs.WriteFile(*made + "/a/b/f", "x", 0600));
  ASSERT_TRUE(fs.RemoveAll(*made));
  EXPECT_FALSE(fs.Exists(*made));
  EXPECT_TRUE(fs.RemoveAll(*made)) << "a missing folder is not an error";

  // The parent must exist already; it isn't created on the way.
  EXPECT_TRUE(fs.MakeTempDirectory(root.File("missing"), "telvar-x-").error().IsNotExist());
}

// A test overrides one call and keeps the rest real.
TEST(FileSystemWrapper, OverridesOneCallAndForwardsTheRest) {
  struct FullDisk : FileSystemWrapper {
    FullDisk() : FileSystemWrapper(SystemFileSystem()) {}
    // Fails without touching the disk, so a caller sees ENOSPC while the file keeps its old
    // content.
    Result<void> WriteFile(const std::string& path, std::string_view, unsigned) override {
      return Fail(ErrnoError("write " + path, ENOSPC));
    }
  } fs;
  testsupport::TempDir dir;
  // Written through the folder helper, since a write through fs can only fail.
  std::string path = dir.Write("kept", "old");
  auto w = fs.WriteFile(path, "new", 0600);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().errnum(), ENOSPC);
  EXPECT_EQ(fs.ReadFile(path).value(), "old");
  EXPECT_TRUE(fs.Rename(path, dir.File("moved")));
  EXPECT_TRUE(fs.Exists(dir.File("moved")));
}

// The in-memory file system of the tests answers as the machine's does: each
// step runs on both, under a folder of its own, and must give the same
// result, error texts and errno values included.
TEST(MemoryFileSystem, AnswersLikeTheSystem) {
  using Step = std::function<std::string(FileSystem&, const std::string& root)>;
  // Turns a result into a text that can be compared across the two roots: "ok", or the message and
  // errno with the root replaced. Under /work/test, "open /work/test/a/missing: no such file or
  // directory" becomes "open <root>/a/missing: no such file or directory (errno 2)".
  auto said = [](const auto& result, const std::string& root) -> std::string {
    if (result) return "ok";
    std::string text = result.error().message();
    // A message may name more than one path, so each occurrence goes. The search restarts from the
    // front and ends because "<root>" doesn't contain the root itself.
    for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
    return text + " (errno " + std::to_string(result.error().errnum()) + ")";
  };
  // Gives the content on success, where said would give only "ok" and hide a difference in the
  // text.
  auto read = [&](FileSystem& fs, const std::string& path, const std::string& root) {
    auto text = fs.ReadFile(path);
    return text ? "text " + *text : said(text, root);
  };
  // The steps share one tree and build on each other: the file written at /a/b/f is renamed to
  // /a/g, moves along when /a becomes /c, and is read at /c/g. Adding or moving a step changes
  // what the later ones find.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"folders", [&](FileSystem& fs, auto& r) { return said(fs.MakeDirectories(r + "/a/b", 0755), r); }},
      {"write", [&](FileSystem& fs, auto& r) { return said(fs.WriteFile(r + "/a/b/f", "text", 0600), r); }},
      {"read", [&](FileSystem& fs, auto& r) { return read(fs, r + "/a/b/f", r); }},
      {"read missing", [&](FileSystem& fs, auto& r) { return read(fs, r + "/a/missing", r); }},
      {"read a folder", [&](FileSystem& fs, auto& r) { return read(fs, r + "/a/b", r); }},
      {"stat below a file", [&](FileSystem& fs, auto& r) { return said(fs.Stat(r + "/a/b/f/x"), r); }},
      {"write a folder", [&](FileSystem& fs, auto& r) { return said(fs.WriteFile(r + "/a/b", "", 0600), r); }},
      {"write, no folder", [&](FileSystem& fs, auto& r) { return said(fs.WriteFile(r + "/no/f", "", 0600), r); }},
      {"folder below a file",
       [&](FileSystem& fs, auto& r) { return said(fs.MakeDirectories(r + "/a/b/f/g", 0755), r); }},
      {"remove a full folder", [&](FileSystem& fs, auto& r) { return said(fs.Remove(r + "/a"), r); }},
      {"rename a file", [&](FileSystem& fs, auto& r) { return said(fs.Rename(r + "/a/b/f", r + "/a/g"), r); }},
      {"renamed", [&](FileSystem& fs, auto& r) { return read(fs, r + "/a/g", r) + ", " + read(fs, r + "/a/b/f", r); }},
      {"rename missing", [&](FileSystem& fs, auto& r) { return said(fs.Rename(r + "/a/x", r + "/a/y"), r); }},
      {"rename a folder", [&](FileSystem& fs, auto& r) { return said(fs.Rename(r + "/a", r + "/c"), r); }},
      {"moved along", [&](FileSystem& fs, auto& r) { return read(fs, r + "/c/g", r); }},
      {"file over a folder", [&](FileSystem& fs, auto& r) { return said(fs.Rename(r + "/c/g", r + "/c/b"), r); }},
      {"writer follows a rename",
       [&](FileSystem& fs, auto& r) {
         // An open writer belongs to the file and not to its name, so the "2" appended after the
         // rename lands in /c/v. The step ends with "text 12", after the error for the "3"
         // appended once the writer is closed.
         auto w = fs.OpenForWrite(r + "/c/w", 0600);
         if (!w) return said(w, r);
         std::string out = said((*w)->Append("1"), r) + said(fs.Rename(r + "/c/w", r + "/c/v"), r) +
                           said((*w)->Append("2"), r) + said((*w)->Close(), r) + said((*w)->Append("3"), r);
         return out + ", " + read(fs, r + "/c/v", r);
       }},
      {"size", [&](FileSystem& fs, auto& r) { return std::to_string(fs.Stat(r + "/c/v").value().size); }},
      {"remove all",
       [&](FileSystem& fs, auto& r) { return said(fs.RemoveAll(r + "/c"), r) + said(fs.Stat(r + "/c"), r); }},
      {"remove all, gone", [&](FileSystem& fs, auto& r) { return said(fs.RemoveAll(r + "/c"), r); }},
      {"temporary folder",
       [&](FileSystem& fs, auto& r) {
         // The random letters differ between the two sides, so only the length past the root is
         // compared: "/t-" and six letters make 9, giving "9 folder".
         auto made = fs.MakeTempDirectory(r, "t-");
         return made ? std::to_string(made->size() - r.size()) + (fs.Stat(*made)->isDirectory ? " folder" : "")
                     : said(made, r);
       }},
      // The system's text names the pattern as mkdtemp left it, random letters filled in.
      {"temporary folder, no parent",
       [&](FileSystem& fs, auto& r) { return std::to_string(fs.MakeTempDirectory(r + "/no", "t-").error().errnum()); }},
  };
  testsupport::TempDir dir;
  testsupport::MemoryFileSystem memory;
  ASSERT_TRUE(memory.MakeDirectories("/work/test", 0755));
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    // Each step runs once on each side, which keeps both trees in the same state for the next one.
    // A mismatch doesn't stop the loop, and the trace names the step.
    EXPECT_EQ(step(memory, "/work/test"), step(SystemFileSystem(), dir.path()));
  }
}

}  // namespace
}  // namespace telvar::base
