/*
 * Runs SocketPath against real files in a temporary directory, with a plain bind standing in for
 * gRPC. The tests follow the reserve, bind, publish, remove order and count directory entries to
 * show that nothing is left behind. They also cover a name taken before publishing and a missing
 * parent directory.
 */
#include "agent/shared/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace telvar::shared {
namespace {

// Binds a socket where gRPC would, as gRPC does.
int bindAt(const std::string& target) {
  std::string path = target.substr(std::string("unix:").size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and its last byte is left alone, so the path stays NUL-terminated.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  return fd;
}

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(SocketPath, PublishesWithModeOwnerAndGroupOnlyAndRemovesEverything) {
  testsupport::TempDir dir;
  auto socket = SocketPath::Reserve(dir.path());
  ASSERT_TRUE(socket.has_value()) << socket.error().message();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(socket->path().rfind(dir.path() + "/plugin", 0), 0u);
  struct stat st {};
  EXPECT_NE(stat(socket->path().c_str(), &st), 0);  // the reserved name is free again

  int fd = bindAt(socket->BindTarget());
  ASSERT_TRUE(socket->Publish().has_value());
  ASSERT_EQ(stat(socket->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770);
  // Only the socket is left: Publish has removed the staging directory too.
  EXPECT_EQ(entries(dir.path()), 1u);

  socket->Remove();
  close(fd);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(SocketPath, NeverReplacesWhatAppearedAtThePublishedName) {
  testsupport::TempDir dir;
  auto socket = SocketPath::Reserve(dir.path());
  ASSERT_TRUE(socket.has_value());
  int fd = bindAt(socket->BindTarget());
  std::string path = socket->path();
  dir.Write(path.substr(path.rfind('/') + 1), "someone else's");

  EXPECT_FALSE(socket->Publish().has_value());
  socket->Remove();
  close(fd);
  EXPECT_EQ(dir.Read(path.substr(path.rfind('/') + 1)), "someone else's");
  // The one entry is the foreign file; the staged socket and its directory are gone.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(SocketPath, MissingDirectoryFailsToReserve) {
  testsupport::TempDir dir;
  // mkstemp cannot create a file in a missing directory, so Reserve fails before its mkdir.
  EXPECT_FALSE(SocketPath::Reserve(dir.File("missing")).has_value());
}

}  // namespace
}  // namespace telvar::shared
