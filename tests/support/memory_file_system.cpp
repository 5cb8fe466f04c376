/*
 * Keeps the whole tree in one flat map from normalized path to shared node, folders included, so
 * what lies inside what is read from the path strings alone. Calls that touch the map normalize
 * their path, take mu_ and then go through find or createFile, which use checkParent to report a
 * broken way. mu_ cannot be locked twice by one thread, so the private helpers expect it held, and
 * a public call that uses another one must not hold it. Readers work on a copy of the bytes made
 * at open, while writers share the node and lock again for each append.
 */
#include "tests/support/memory_file_system.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace telvar::testsupport {
namespace {

// "a//b/" -> "a/b"; the root stays "/".
std::string normalize(std::string_view path) {
  // Only slashes are tidied: "." and ".." stay as they are, and a relative path stays relative.
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // Runs of slashes are already one slash, so a single pop is enough; the size test keeps "/" from
  // becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The folder that holds path; "" for a bare name.
std::string parentOf(const std::string& path) {
  // "/a" gives "/", and so does "/" itself, so a loop that walks upwards has to stop at the root
  // on its own.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path is not below itself. The slash test keeps "/ab" from counting as below "/a"; the root
// needs its own case because it already ends in the slash.
bool isBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The file stream of a folder fails at its first read, as read(2) does.
class NodeReader : public base::Reader {
 public:
  NodeReader(std::string data, bool isDirectory, std::string path)
      : data_(std::move(data)), isDirectory_(isDirectory), path_(std::move(path)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return base::Fail("read " + path_ + ": file already closed");
    if (isDirectory_) return base::Fail(base::ErrnoError("read " + path_, EISDIR));
    // pos_ never passes the size, so the difference cannot wrap; once all is read, k is 0.
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void Close() override { closed_ = true; }

 private:
  // The file's bytes as they were at open: later writes do not show here, and reading needs no
  // lock.
  std::string data_;
  bool isDirectory_;
  std::string path_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

// Holds the node and not the map entry, so appends still succeed after the file is removed, into a
// node that no path leads to. It locks the file system's mutex, so it must not outlive the
// MemoryFileSystem.
class MemoryFileSystem::Writer : public base::WritableFile {
 public:
  Writer(MemoryFileSystem& files, NodePtr node, std::string path)
      : files_(files), node_(std::move(node)), path_(std::move(path)) {}

  base::Result<void> Append(std::string_view data) override {
    if (!node_) return base::Fail("write " + path_ + ": file already closed");
    std::lock_guard lock(files_.mu_);
    node_->data.append(data);
    return {};
  }
  base::Result<void> Close() override {
    // Gives up this writer's share, which is also the mark of being closed; a second Close
    // succeeds too.
    node_.reset();
    return {};
  }

 private:
  MemoryFileSystem& files_;
  NodePtr node_;
  std::string path_;
};

MemoryFileSystem::MemoryFileSystem(std::string tempDir) : tempDir_(normalize(tempDir)) {
  // MakeDirectories does not create "/" on the way to a longer path. Without this node checkParent
  // would answer ENOENT for every absolute path.
  nodes_["/"] = std::make_shared<Node>(Node{.isDirectory = true, .mode = 0755, .data = {}});
  (void)MakeDirectories(tempDir_, 01777);
}

// path must be normalized, as the keys are. The parents are checked first so that "/a/b" gives
// ENOTDIR, not ENOENT, when "/a" is a file.
base::Result<MemoryFileSystem::NodePtr> MemoryFileSystem::find(const std::string& op, const std::string& path) {
  if (auto err = checkParent(op, path)) return base::Fail(*err);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return base::Fail(base::ErrnoError(op + " " + path, ENOENT));
  return it->second;
}

std::optional<base::Error> MemoryFileSystem::checkParent(const std::string& op, const std::string& path) {
  // Every folder on the way must exist and be a folder.
  std::vector<std::string> chain;
  // For "/a/b/c" this collects "/a/b", "/a" and "/". A bare name has no parent and passes
  // unchecked.
  for (std::string p = parentOf(path); !p.empty(); p = p == "/" ? "" : parentOf(p)) chain.push_back(p);
  // Checked from the top down, so the first broken step decides the error: with a file at "/a",
  // "/a/b/c" gives ENOTDIR, where the missing "/a/b" would have given ENOENT.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto node = nodes_.find(*it);
    if (node == nodes_.end()) return base::ErrnoError(op + " " + path, ENOENT);
    if (!node->second->isDirectory) return base::ErrnoError(op + " " + path, ENOTDIR);
  }
  return std::nullopt;
}

base::Result<MemoryFileSystem::NodePtr> MemoryFileSystem::createFile(const std::string& op, const std::string& path,
                                                                     unsigned mode) {
  if (auto err = checkParent(op, path)) return base::Fail(*err);
  // operator[] adds an empty entry for a new path, which the next line must fill. An existing file
  // keeps its mode; the mode passed in counts for new files only.
  NodePtr& node = nodes_[path];
  if (!node) node = std::make_shared<Node>(Node{.isDirectory = false, .mode = mode & 07777, .data = {}});
  if (node->isDirectory) return base::Fail(base::ErrnoError(op + " " + path, EISDIR));
  // Empties the node in place instead of replacing it, so writers already open on the file go on
  // in the same one.
  node->data.clear();
  return node;
}

bool MemoryFileSystem::hasChildren(const std::string& path) const {
  auto it = nodes_.upper_bound(path);
  return it != nodes_.end() && isBelow(it->first, path);
}

base::Result<base::FileInfo> MemoryFileSystem::Stat(const std::string& path) {
  std::lock_guard lock(mu_);
  auto node = find("stat", normalize(path));
  if (!node) return base::Fail(node.error());
  base::FileInfo info;
  info.isDirectory = (*node)->isDirectory;
  info.isRegular = !(*node)->isDirectory;
  // A folder's data stays empty, so its size is 0.
  info.size = (*node)->data.size();
  info.mode = (*node)->mode;
  return info;
}

base::Result<std::string> MemoryFileSystem::ReadFile(const std::string& path) {
  // No lock here, because OpenForRead takes it. A folder opens without error and fails in the read
  // that follows.
  auto reader = OpenForRead(path);
  if (!reader) return base::Fail(reader.error());
  return base::ReadAll(**reader);
}

base::Result<void> MemoryFileSystem::WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  // Emptying and filling happen under one lock, so no other thread can open the file in between
  // and find it empty.
  auto node = createFile("open", p, mode);
  if (!node) return base::Fail(node.error());
  (*node)->data = data;
  return {};
}

base::Result<std::unique_ptr<base::Reader>> MemoryFileSystem::OpenForRead(const std::string& path) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  auto node = find("open", p);
  if (!node) return base::Fail(node.error());
  // The reader gets the path as the caller wrote it, for its error texts.
  return std::unique_ptr<base::Reader>(std::make_unique<NodeReader>((*node)->data, (*node)->isDirectory, path));
}

base::Result<std::unique_ptr<base::WritableFile>> MemoryFileSystem::OpenForWrite(const std::string& path,
                                                                                 unsigned mode) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  auto node = createFile("open", p, mode);
  if (!node) return base::Fail(node.error());
  return std::unique_ptr<base::WritableFile>(std::make_unique<Writer>(*this, std::move(*node), path));
}

base::Result<void> MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::string f = normalize(from), t = normalize(to);
  const std::string op = "rename " + from + " " + to;
  std::lock_guard lock(mu_);
  auto source = find(op, f);
  // find and checkParent put a single path at the end of their texts; only their errno is kept, so
  // that the message names both paths as given.
  if (!source) return base::Fail(base::ErrnoError(op, source.error().errnum()));
  if (auto err = checkParent(op, t)) return base::Fail(base::ErrnoError(op, err->errnum()));
  // Stands after the lookup, so a missing file renamed onto itself still fails with ENOENT.
  if (f == t) return {};
  // Moving "/a" to "/a/b" would cut the folder off from the root.
  if (isBelow(t, f)) return base::Fail(base::ErrnoError(op, EINVAL));
  if (auto target = nodes_.find(t); target != nodes_.end()) {
    bool fromDir = (*source)->isDirectory, toDir = target->second->isDirectory;
    if (fromDir && !toDir) return base::Fail(base::ErrnoError(op, ENOTDIR));
    if (!fromDir && toDir) return base::Fail(base::ErrnoError(op, EISDIR));
    if (toDir && hasChildren(t)) return base::Fail(base::ErrnoError(op, ENOTEMPTY));
  }
  // A folder takes everything below it along.
  std::vector<std::pair<std::string, NodePtr>> moved;
  // Entries are taken out first and put back after the loop, so the walk cannot meet a key it has
  // just moved.
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == f || isBelow(it->first, f)) {
      // Moving "/a" to "/x" turns "/a/f" into "/x" + "/f"; for "/a" itself the rest is empty.
      moved.emplace_back(t + it->first.substr(f.size()), it->second);
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  // Replaces a node already at the target; writers open on the old one keep it alive.
  for (auto& [path, node] : moved) nodes_[path] = std::move(node);
  return {};
}

base::Result<void> MemoryFileSystem::Remove(const std::string& path) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  auto node = find("remove", p);
  if (!node) return base::Fail(node.error());
  if ((*node)->isDirectory && hasChildren(p)) return base::Fail(base::ErrnoError("remove " + path, ENOTEMPTY));
  nodes_.erase(p);
  return {};
}

base::Result<void> MemoryFileSystem::MakeDirectories(const std::string& path, unsigned mode) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  // For "/a/b" the prefixes are "/a" and then the whole path, when cut is npos. The search starts
  // at 1 to pass over the leading slash. Folders that exist keep their mode.
  for (size_t cut = p.find('/', 1);; cut = p.find('/', cut + 1)) {
    std::string prefix = p.substr(0, cut);
    // Empty only when the path is empty; that call succeeds and makes nothing.
    if (!prefix.empty()) {
      NodePtr& node = nodes_[prefix];
      if (!node) node = std::make_shared<Node>(Node{.isDirectory = true, .mode = mode & 07777, .data = {}});
      if (!node->isDirectory) return base::Fail(base::ErrnoError("mkdir " + prefix, ENOTDIR));
    }
    // Must come before the loop's step, since npos + 1 wraps to 0 and the search would start over.
    if (cut == std::string::npos) break;
  }
  return {};
}

base::Result<void> MemoryFileSystem::RemoveAll(const std::string& path) {
  std::string p = normalize(path);
  std::lock_guard lock(mu_);
  // A missing folder or a file on the way means there is nothing to remove, which counts as
  // success, as does a missing path.
  if (checkParent("remove", p)) return {};
  std::erase_if(nodes_, [&](const auto& entry) { return entry.first == p || isBelow(entry.first, p); });
  return {};
}

base::Result<std::string> MemoryFileSystem::MakeTempDirectory(const std::string& dir, const std::string& prefix) {
  std::string pattern = dir + "/" + prefix + "XXXXXX";
  std::string made;
  {
    // The block ends the lock before MakeDirectories takes it again.
    std::lock_guard lock(mu_);
    auto folder = find("mkdtemp " + pattern, normalize(dir));
    if (!folder) return base::Fail(base::ErrnoError("mkdtemp " + pattern, folder.error().errnum()));
    if (!(*folder)->isDirectory) return base::Fail(base::ErrnoError("mkdtemp " + pattern, ENOTDIR));
    // With dir "/tmp" and prefix "x-" the first call gives "/tmp/x-000001". One counter, raised
    // under the lock, serves all folders and prefixes.
    made = fmt::format("{}/{}{:06d}", dir, prefix, ++tempCount_);
  }
  if (auto r = MakeDirectories(made, 0700); !r) return base::Fail(r.error());
  return made;
}

std::string MemoryFileSystem::Put(const std::string& path, std::string_view text, unsigned mode) {
  std::string parent = parentOf(normalize(path));
  // Results are dropped here and for the write, so a failed set-up shows only when the file is
  // used.
  if (!parent.empty()) (void)MakeDirectories(parent, 0755);
  (void)WriteFile(path, text, mode);
  return path;
}

// An empty file, a missing one and a folder all give ""; Stat tells them apart.
std::string MemoryFileSystem::Get(const std::string& path) { return ReadFile(path).value_or(""); }

}  // namespace telvar::testsupport
