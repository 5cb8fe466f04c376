/*
 * Turns the file list from AgentFiles into .rpm and .deb packages by running the distributions'
 * own tools. Each build lays the files out in a Scratch folder, adds the package metadata, runs
 * the builder and leaves the finished package in outDir. EnsureSigningKey has to run before
 * signing, because the signing calls pass on its fingerprint and GnuPG home; StopSigningAgent
 * belongs after the last signature. The tamper functions work on a finished package and find the
 * byte to change from the file's layout. A failing tool comes back as an error that holds its
 * output.
 */
#include "tools/devcloud/system_package.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "agent/common/base/io.h"
#include "agent/common/base/process.h"
#include "agent/common/base/text.h"
#include "tools/devcloud/package.h"

namespace telvar::devcloud {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyUid = "Telvar devcloud package signing <packages@devcloud.invalid>";
constexpr const char* kSummary = "Telvar monitoring agent";

// Runs a tool to its end; a failure carries the tool's own output.
base::Result<std::string> run(const std::string& program, std::vector<std::string> args,
                              std::vector<std::string> env = {}) {
  base::Command cmd{program, std::move(args), std::move(env), base::Capture::Combined};
  auto outcome = base::SystemRunner().Run(cmd);
  if (!outcome.ok()) {
    return base::Failf("{} failed: {}: {}", cmd.Line(), outcome.error->message(), base::TrimSpace(outcome.output));
  }
  return outcome.output;
}

// A working folder removed with everything in it when it goes.
class Scratch {
 public:
  static base::Result<Scratch> Make() {
    std::string tmpl = (fs::temp_directory_path() / "telvar-pkg-XXXXXX").string();
    // mkdtemp replaces the six X in place, so tmpl holds the real path from here on.
    if (!mkdtemp(tmpl.data())) return base::Fail(base::ErrnoError("mkdtemp " + tmpl, errno));
    return Scratch(tmpl);
  }
  // Emptying the source leaves one owner of the folder; otherwise the temporary moved into the
  // Result would delete it on its way out. Declaring this constructor also rules out copies.
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~Scratch() {
    // With an error code remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Result<void> writeTree(const std::string& root, const std::vector<TarMember>& files) {
  for (const auto& f : files) {
    // Member paths must be relative: joining an absolute path would replace root and write outside
    // the tree.
    fs::path p = fs::path(root) / f.path;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return base::Failf("creating {}: {}", p.parent_path().string(), ec.message());
    if (auto r = base::WriteFile(p.string(), f.data, f.mode); !r) return r;
    // Sets the mode explicitly, since a mode given when a file is created is cut by the umask:
    // 0755 becomes 0750 under 027.
    fs::permissions(p, static_cast<fs::perms>(f.mode), ec);
  }
  return {};
}

// Reload systemd after the unit files change, as packaged services do.
constexpr const char* kReloadShell = "#!/bin/sh\nsystemctl daemon-reload >/dev/null 2>&1 || true\n";
// rpm scriptlets in Lua need no shell in the rpm database.
constexpr const char* kReloadLua = "pcall(rpm.execute, \"/bin/systemctl\", \"daemon-reload\")\n";

// The install script's line that leaves the marker, in Lua and in shell.
std::string markerLua(const SystemPackageSpec& spec) {
  if (spec.installMarker.empty()) return "";
  // The doubled backslash leaves \n for Lua to read, as a real line break inside a quoted Lua
  // string is a syntax error. io.open gives nil when it cannot create the file, and the test on m
  // then skips the write. The path goes in as it is, so it must hold no quotes or backslashes.
  return fmt::format(
      "local m = io.open(\"{}\", \"w\")\nif m then m:write(\"{} ran its install script\\n\") m:close() end\n",
      spec.installMarker, spec.name);
}
std::string markerShell(const SystemPackageSpec& spec) {
  if (spec.installMarker.empty()) return "";
  // id prints the user and groups it runs as, which is how the marker shows whom the script ran
  // as.
  return fmt::format("id >'{}'\n", spec.installMarker);
}

std::string rpmSpec(const SystemPackageSpec& spec, const std::vector<TarMember>& files) {
  std::string list;
  // Mode 0755 becomes %attr(0755,root,root), so the package records root as owner although an
  // ordinary user may build it.
  for (const auto& f : files) list += fmt::format("%attr({:04o},root,root) /{}\n", f.mode, f.path);
  // Doubled braces are fmt's escape, so %{{nil}} reaches rpmbuild as %{nil}. The two macros set to
  // nil turn off the debug package and the post-install processing, such as stripping, that would
  // alter the staged files. _telvar_stage is defined by BuildRpm on the command line. Argument 4,
  // the reload, serves both scriptlets, while 6, the marker, goes into %post alone.
  return fmt::format(
      "%global debug_package %{{nil}}\n"
      "%global __os_install_post %{{nil}}\n"
      "Name: {0}\nVersion: {1}\nRelease: 1\nSummary: {2}\nLicense: Proprietary\n"
      "AutoReqProv: no\nConflicts: {3}\n\n"
      "%description\n{2} {1}, a stand-in for rehearsals on real systems.\n\n"
      "%install\ncp -a %{{_telvar_stage}}/. %{{buildroot}}/\n\n"
      "%post -p <lua>\n{4}{6}\n"
      "%postun -p <lua>\n{4}\n"
      "%files\n{5}",
      spec.name, spec.version, kSummary, spec.conflicts, kReloadLua, list, markerLua(spec));
}

std::string debControl(const SystemPackageSpec& spec) {
  // Conflicts together with Replaces lets dpkg remove the other variant while it installs this
  // one. The leading space in the last line marks it as a continuation of Description.
  return fmt::format(
      "Package: {}\nVersion: {}\nArchitecture: amd64\nMaintainer: Telvar devcloud <packages@devcloud.invalid>\n"
      "Conflicts: {}\nReplaces: {}\nSection: admin\nPriority: optional\n"
      "Description: {} (stand-in)\n A stand-in for rehearsals on real systems.\n",
      spec.name, spec.version, spec.conflicts, spec.conflicts, kSummary);
}

// XOR with a non-zero value changes the byte whatever it was, and the file keeps its length, so
// offsets and recorded sizes still fit.
base::Result<void> flipByte(const std::string& path, size_t offset) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  if (offset >= data->size()) return base::Failf("{}: no byte at offset {}", path, offset);
  (*data)[offset] = static_cast<char>((*data)[offset] ^ 0x5a);
  return base::WriteFile(path, *data, 0644);
}

}  // namespace

base::Result<SigningKey> EnsureSigningKey(const std::string& pkiDir, const std::string& gpgProgram) {
  SigningKey key{(fs::path(pkiDir) / "gnupg").string(), "", (fs::path(pkiDir) / "package-signing.asc").string()};
  std::error_code ec;
  fs::create_directories(key.gnupgHome, ec);
  if (ec) return base::Failf("creating {}: {}", key.gnupgHome, ec.message());
  // gpg warns about a home that others can access, so it is limited to its owner.
  fs::permissions(key.gnupgHome, fs::perms::owner_all, ec);
  const std::vector<std::string> home = {"--homedir", key.gnupgHome, "--batch"};
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), home.begin(), home.end());
    return run(gpgProgram, std::move(args));
  };

  auto listing = gpg({"--with-colons", "--list-secret-keys"});
  if (!listing) return base::Fail(listing.error());
  // A home without a secret key lists no fpr line, which is what triggers generation; with a key
  // present this block is skipped and the same fingerprint comes back.
  if (listing->find("fpr:") == std::string::npos) {
    // Loopback mode takes the passphrase from the command line instead of a dialog, so this runs
    // unattended. The key can only sign and does not expire.
    auto made = gpg(
        {"--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", kKeyUid, "rsa3072", "sign", "never"});
    if (!made) return base::Fail(made.error());
    listing = gpg({"--with-colons", "--list-secret-keys"});
    if (!listing) return base::Fail(listing.error());
  }
  for (const auto& line : base::Split(*listing, "\n")) {
    if (!line.starts_with("fpr:")) continue;
    // In gpg's colon format the fingerprint is the tenth field, index 9. The first fpr line
    // belongs to the primary key and those of subkeys follow it, hence the break.
    auto fields = base::Split(line, ":");
    if (fields.size() > 9) key.fingerprint = fields[9];
    break;
  }
  if (key.fingerprint.empty()) return base::Failf("no key fingerprint in {}", key.gnupgHome);
  auto exported = gpg({"--armor", "--export", key.fingerprint});
  if (!exported) return base::Fail(exported.error());
  if (auto r = base::WriteFile(key.publicKeyFile, *exported, 0644); !r) return base::Fail(r.error());
  return key;
}

// The result is dropped because this is clean-up: a missing gpgconf or an agent that has already
// ended is no failure for the caller.
void StopSigningAgent(const SigningKey& key) {
  (void)run("gpgconf", {"--homedir", key.gnupgHome, "--kill", "gpg-agent"});
}

base::Result<std::string> BuildRpm(const SystemPackageSpec& spec, const SystemPackageTools& tools,
                                   const std::string& outDir) {
  auto scratch = Scratch::Make();
  if (!scratch) return base::Fail(scratch.error());
  const std::string top = scratch->path() + "/top", stage = scratch->path() + "/stage";
  auto files = AgentFiles(spec.version);
  if (auto r = writeTree(stage, files); !r) return base::Fail(r.error());
  std::error_code ec;
  fs::create_directories(top, ec);
  const std::string specFile = scratch->path() + "/agent.spec";
  if (auto r = base::WriteFile(specFile, rpmSpec(spec, files), 0644); !r) return base::Fail(r.error());

  // _topdir moves rpmbuild's working tree from the user's home into the scratch folder. Without
  // build-id links the package holds just the files listed in the spec.
  auto built = run(tools.rpmbuild, {"-bb", "--quiet", "--define", "_topdir " + top, "--define",
                                    "_telvar_stage " + stage, "--define", "_build_id_links none", specFile});
  if (!built) return base::Fail(built.error());
  // rpmbuild picks this path itself, so the 1 must match Release in rpmSpec. Version 1.1.0 of
  // telvar-agent gives telvar-agent-1.1.0-1.x86_64.rpm.
  std::string rpm = fmt::format("{}/RPMS/x86_64/{}-{}-1.x86_64.rpm", top, spec.name, spec.version);
  std::string out = fmt::format("{}/{}-{}-1.x86_64.rpm", outDir, spec.name, spec.version);
  // The copy has to happen before scratch goes out of scope and takes the built file with it.
  fs::copy_file(rpm, out, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Failf("copying {} to {}: {}", rpm, out, ec.message());
  return out;
}

// The fingerprint names one key exactly, and _gpg_path points rpmsign at the cloud's own GnuPG
// home instead of the user's.
base::Result<void> SignRpm(const std::string& path, const SigningKey& key, const SystemPackageTools& tools) {
  // rpm's own default names gpg2, which GnuPG 2.2 no longer installs.
  auto signedRpm = run(tools.rpmsign, {"--addsign", "--define", "__gpg " + tools.gpg, "--define",
                                       "_gpg_name " + key.fingerprint, "--define", "_gpg_path " + key.gnupgHome, path});
  if (!signedRpm) return base::Fail(signedRpm.error());
  return {};
}

base::Result<std::string> BuildSignedRpm(const SystemPackageSpec& spec, const SigningKey& key,
                                         const SystemPackageTools& tools, const std::string& outDir) {
  auto rpm = BuildRpm(spec, tools, outDir);
  if (!rpm) return rpm;
  // If signing fails the caller gets an error, but the unsigned package stays in outDir under its
  // final name.
  if (auto r = SignRpm(*rpm, key, tools); !r) return base::Fail(r.error());
  return rpm;
}

base::Result<std::string> BuildDeb(const SystemPackageSpec& spec, const SystemPackageTools& tools,
                                   const std::string& outDir) {
  auto scratch = Scratch::Make();
  if (!scratch) return base::Fail(scratch.error());
  const std::string tree = scratch->path() + "/tree";
  auto files = AgentFiles(spec.version);
  // dpkg-deb takes the DEBIAN folder as control data and does not install it with the other files.
  files.push_back({"DEBIAN/control", debControl(spec), 0644});
  // dpkg-deb refuses maintainer scripts that are not executable, hence 0755. The marker line must
  // come after the #! line that opens kReloadShell.
  files.push_back({"DEBIAN/postinst", kReloadShell + markerShell(spec), 0755});
  files.push_back({"DEBIAN/postrm", kReloadShell, 0755});
  if (auto r = writeTree(tree, files); !r) return base::Fail(r.error());

  std::string out = fmt::format("{}/{}_{}_amd64.deb", outDir, spec.name, spec.version);
  // --root-owner-group records root as the owner of every file, so the build needs neither root
  // nor fakeroot.
  auto built = run(tools.dpkgDeb, {"--root-owner-group", "--build", tree, out});
  if (!built) return base::Fail(built.error());
  return out;
}

base::Result<void> SignDeb(const std::string& path, const SigningKey& key, const SystemPackageTools& tools) {
  // dpkg-sig learns the key's home from GNUPGHOME. The role "builder" becomes part of the name of
  // the signature member it adds to the archive.
  auto signedDeb =
      run(tools.dpkgSig, {"-k", key.fingerprint, "--sign", "builder", path}, {"GNUPGHOME=" + key.gnupgHome});
  if (!signedDeb) return base::Fail(signedDeb.error());
  return {};
}

base::Result<std::string> BuildSignedDeb(const SystemPackageSpec& spec, const SigningKey& key,
                                         const SystemPackageTools& tools, const std::string& outDir) {
  auto deb = BuildDeb(spec, tools, outDir);
  if (!deb) return deb;
  if (auto r = SignDeb(*deb, key, tools); !r) return base::Fail(r.error());
  return deb;
}

base::Result<void> TamperRpm(const std::string& path) {
  // The compressed payload runs to the end of the file, after the header
  // that the signature covers.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The lower limit keeps size - 32 from wrapping below zero; a file of 10000 bytes is changed at
  // offset 9968.
  if (ec || size < 64) return base::Failf("{}: not an rpm package", path);
  return flipByte(path, size - 32);
}

base::Result<void> TamperDeb(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  // An ar archive: the magic line, then per member a 60-byte header (name in
  // the first 16 bytes, decimal size at 48) and the data padded to even length.
  constexpr std::string_view kMagic = "!<arch>\n";
  if (!data->starts_with(kMagic)) return base::Failf("{}: not a deb package", path);
  size_t pos = kMagic.size();
  while (pos + 60 <= data->size()) {
    std::string name = base::TrimSpace(data->substr(pos, 16));
    auto parsed = base::ParseInt(base::TrimSpace(data->substr(pos + 48, 10)));
    // A negative size would turn into a huge one in the cast below.
    if (!parsed || *parsed < 0) return base::Failf("{}: bad member size", path);
    size_t size = static_cast<size_t>(*parsed);
    // The prefix matches whatever compression suffix follows, and half the size always lands
    // inside the member's data.
    if (name.starts_with("data.tar") && size > 0) return flipByte(path, pos + 60 + size / 2);
    // Steps over header, data and padding: debian-binary at 8 with 4 bytes of data puts the next
    // header at 8 + 60 + 4 = 72.
    pos += 60 + size + (size % 2);
  }
  return base::Failf("{}: no data member", path);
}

}  // namespace telvar::devcloud
