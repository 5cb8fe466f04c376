/*
 * Exercises an agent install from the two request words to the package tool's exit status, without
 * starting a real package tool. The first tests feed tables of text to the functions that judge
 * arguments, signature output and architectures. The later ones build a Machine, which keeps a
 * staging root and a key folder in a temporary directory and lets a fake runner answer the
 * commands. Such a test changes Machine's fields, calls run, then looks at the outcome, the
 * recorded command lines and what is left in the staging root. Stale folders are tested with real
 * file locks, signals with scripted child processes.
 */
#include "plugins/telvar/installagent/install_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/base/io.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/temp_dir.h"

namespace telvar::installagent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Fake = testsupport::FakeProcessRunner;

TEST(ParseRequest, OnlyThePackageToolsAndTheirOperations) {
  for (const std::vector<std::string>& ok : {std::vector<std::string>{"dnf", "install"},
                                             {"dnf", "downgrade"},
                                             {"yum", "install"},
                                             {"yum", "downgrade"},
                                             {"apt", "install"}}) {
    auto r = ParseRequest(ok);
    ASSERT_TRUE(r) << ok[0] << " " << ok[1];
    EXPECT_EQ(r->family, ok[0] == "apt" ? Family::deb : Family::rpm);
  }
  // The two words must come as separate arguments, with the tool by its bare name. A third
  // argument spoils an otherwise good request: a path such as /tmp/other.rpm is refused instead of
  // being ignored, so a caller cannot believe that file was installed.
  for (const std::vector<std::string>& refused : {std::vector<std::string>{},
                                                  {"dnf"},
                                                  {"apt", "downgrade"},
                                                  {"dnf", "remove"},
                                                  {"rpm", "install"},
                                                  {"dnf", "install", "/tmp/other.rpm"},
                                                  {"dnf install"},
                                                  {"/usr/bin/dnf", "install"}}) {
    auto r = ParseRequest(refused);
    ASSERT_FALSE(r);
    // The same fixed text answers every refused form, so nothing of the caller's input is echoed
    // back.
    EXPECT_EQ(r.error().message(), kUsage);
  }
}

TEST(CheckSignatures, RpmkeysOutput) {
  const std::vector<std::string> ours = {"1a2b3c4d"};
  struct Case {
    std::string label, output, error;  // error empty: good
  };
  // An expected error is the deciding line without its indentation, or a fixed text when no
  // signature line was found. Good digests alone do not make a package signed, and one BAD digest
  // outweighs the good signature above it. Key IDs compare without regard to case: 1A2B3C4D in the
  // second case has to match the 1a2b3c4d in ours.
  const std::vector<Case> cases = {
      {"signed by the agent key",
       "/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK\n"
       "    Header SHA256 digest: OK\n    Header SHA1 digest: OK\n    Payload SHA256 digest: OK\n"
       "    MD5 digest: OK\n",
       ""},
      {"rpm 4.11 of version-7 systems: header and payload signatures, digests with their values",
       "/s/agent.rpm:\n    Header V4 RSA/SHA1 Signature, key ID 1A2B3C4D: OK\n    Header SHA1 digest: OK (abc)\n"
       "    V4 RSA/SHA1 Signature, key ID 1a2b3c4d: OK\n    MD5 digest: OK (def)\n",
       ""},
      {"unsigned", "/s/agent.rpm:\n    Header SHA256 digest: OK\n    Payload SHA256 digest: OK\n",
       "the package carries no signature"},
      {"a warning of the tool's own decides nothing",
       "warning: something: else\n/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK\n", ""},
      {"another key", "/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 99887766: NOKEY\n",
       "Header V4 RSA/SHA256 Signature, key ID 99887766: NOKEY"},
      {"changed after signing",
       "/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK\n"
       "    Payload SHA256 digest: BAD (Expected a != b)\n",
       "Payload SHA256 digest: BAD (Expected a != b)"},
      {"a good signature by a key that is not the agent's",
       "/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 99887766: OK\n",
       "Header V4 RSA/SHA256 Signature, key ID 99887766: OK (not the agent's key)"},
  };
  for (const auto& c : cases) {
    auto r = CheckRpmSignatures(c.output, ours);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, which is when there
      // is an error to read.
      EXPECT_TRUE(r) << c.label << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT: a good result holds no error, so the test has to end before the
      // next line reads one.
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

TEST(CheckSignatures, DpkgSigOutput) {
  const std::vector<std::string> ours = {"AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555"};
  struct Case {
    std::string label, output, error;
  };
  // In the mixed case the GOODSIG line comes first and the BADSIG after it still decides, so a
  // reading cannot stop at the first good line. NOSIG is a verdict and is quoted as the error;
  // output with no verdict word gives the fixed text instead.
  const std::vector<Case> cases = {
      {"signed by the agent key",
       "Processing /s/agent.deb...\nGOODSIG _gpgbuilder AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555 1700000000\n", ""},
      {"unsigned", "Processing /s/agent.deb...\nNOSIG\n", "NOSIG"},
      {"changed after signing", "Processing /s/agent.deb...\nBADSIG _gpgbuilder\n", "BADSIG _gpgbuilder"},
      {"a key the keyring lacks", "Processing /s/agent.deb...\nUNKNOWNSIG _gpgbuilder 99887766\n",
       "UNKNOWNSIG _gpgbuilder 99887766"},
      {"one good signature does not excuse a bad one",
       "GOODSIG _gpgbuilder AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555 1\nBADSIG _gpgmaint\n", "BADSIG _gpgmaint"},
      {"good by another key", "GOODSIG _gpgbuilder 0000111122223333444455556666777788889999 1\n",
       "GOODSIG _gpgbuilder 0000111122223333444455556666777788889999 1 (not the agent's key)"},
      {"no verdict at all", "Processing /s/agent.deb...\n", "the package carries no signature"},
  };
  for (const auto& c : cases) {
    auto r = CheckDebSignatures(c.output, ours);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

TEST(ArchitectureFits, TheMachinesOwnOrEveryArchitecture) {
  struct Case {
    Family family;
    std::string arch, machine;
    bool fits;
  };
  // Package names follow the family and machine names follow the build, so the two may differ for
  // one processor: rpm's x86_64 fits amd64, while an rpm marked amd64 fits nothing. The match is
  // exact, which refuses X86_64 and the empty name. The last row shows that a package for every
  // architecture fits even a machine name that has no package name of its own.
  const std::vector<Case> cases = {
      {Family::rpm, "x86_64", "amd64", true},     {Family::rpm, "noarch", "amd64", true},
      {Family::rpm, "aarch64", "amd64", false},   {Family::rpm, "i686", "amd64", false},
      {Family::rpm, "amd64", "amd64", false},     {Family::rpm, "aarch64", "arm64", true},
      {Family::rpm, "noarch", "arm64", true},     {Family::rpm, "x86_64", "arm64", false},
      {Family::rpm, "arm64", "arm64", false},     {Family::rpm, "", "amd64", false},
      {Family::rpm, "X86_64", "amd64", false},    {Family::deb, "amd64", "amd64", true},
      {Family::deb, "all", "amd64", true},        {Family::deb, "arm64", "amd64", false},
      {Family::deb, "x86_64", "amd64", false},    {Family::deb, "noarch", "amd64", false},
      {Family::deb, "arm64", "arm64", true},      {Family::deb, "all", "arm64", true},
      {Family::deb, "amd64", "arm64", false},     {Family::deb, "aarch64", "arm64", false},
      {Family::deb, "riscv64", "riscv64", false}, {Family::deb, "all", "riscv64", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ArchitectureFits(c.family, c.arch, c.machine), c.fits)
        << (c.family == Family::rpm ? "rpm " : "deb ") << c.arch << " on " << c.machine;
  }
}

// A run over a temporary staging root and key folder, the package on a
// file descriptor, and package tools that answer as the real ones do for a
// package the agent key signed.
struct Machine {
  // Has to stay the first member: the initializers of keys and staging below call dir.File, and
  // members are initialized in the order they are declared.
  testsupport::TempDir dir;
  Fake runner;
  std::string keys = dir.File("etc");
  std::string staging = dir.File("staging");
  std::string rpmVerify =
      "/s/agent.rpm:\n    Header V4 RSA/SHA256 Signature, key ID 1a2b3c4d: OK\n"
      "    Payload SHA256 digest: OK\n";
  // Returned together with the text in rpmVerify, so a test can pair a good verdict with a failed
  // tool, or a failed tool with no text at all.
  int rpmVerifyStatus = 0;
  std::string name = "telvar-agent";
  // The machine's own architecture by default.
  std::string rpmArch = MachineArchitecture() == "arm64" ? "aarch64" : "x86_64";
  std::string debArch = std::string(MachineArchitecture());
  std::string stagedAtInstall;  // the staged package's bytes when the tool ran
  // The extra environment of each answered command, in the order the commands came; index 0 is the
  // first command of the run.
  std::vector<std::vector<std::string>> envs;

  Machine() {
    fs::create_directories(keys);
    fs::create_directories(staging);
    // Set outright because the mode from create_directories depends on the umask. A key folder
    // that group or others can write to is refused, so a loose umask would otherwise fail the
    // tests that expect an install.
    fs::permissions(keys, fs::perms(0755));
    dir.Write("etc/key-newer", "NEWER KEY");
    dir.Write("etc/key-older", "OLDER KEY");
    // The handler keeps this pointer and reads the fields when a command arrives, so a test may
    // change name or rpmVerify after construction. A copied Machine would still answer from the
    // original's fields; the tests use each one in place.
    answer = [this](const base::Command& cmd) {
      envs.push_back(cmd.extraEnv);
      const std::string& last = cmd.args.empty() ? "" : cmd.args.back();
      // The first two arguments are --dbpath and its folder, which puts the operation at index 2.
      // This answer is the key ID that the signature line in rpmVerify has to name.
      if (cmd.program == "/usr/bin/rpm" && cmd.args.size() > 2 && cmd.args[2] == "-q") return Fake::Ok("1a2b3c4d\n");
      if (cmd.program == "/usr/bin/rpm" && cmd.args.size() > 2 && cmd.args[2] == "-qp") {
        // The arguments run --dbpath, folder, -qp, --qf, format, file, so index 4 is the format.
        // Anything but %{ARCH} is taken as the question for the name.
        return Fake::Ok(cmd.args[4] == "%{ARCH}" ? rpmArch : name);
      }
      if (cmd.program == "/usr/bin/rpmkeys" && cmd.args[2] == "-Kv") {
        return rpmVerifyStatus ? Fake::ExitStatus(rpmVerifyStatus, rpmVerify) : Fake::Ok(rpmVerify);
      }
      // Index 0 is --batch. The import has --import at index 1 instead and falls through to the
      // plain success at the end, as do rpm's --initdb and rpmkeys --import.
      if (cmd.program == "/usr/bin/gpg" && cmd.args[1] == "--with-colons") {
        return Fake::Ok(
            "pub:-:3072:1:0011223344556677:1700000000:::-:::scSC::::::23::0:\n"
            "fpr:::::::::AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555:\n");
      }
      if (cmd.program == "/usr/bin/dpkg-sig") {
        return Fake::Ok("Processing " + last + "...\nGOODSIG _gpgbuilder AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555 1\n");
      }
      // The field asked for is the last argument here, not the file. The answer ends in a newline,
      // unlike rpm's, so the name and architecture have to be compared without it.
      if (cmd.program == "/usr/bin/dpkg-deb") return Fake::Ok((last == "Architecture" ? debArch : name) + "\n");
      // An inherited output marks the package tool, the one program whose output is not captured.
      // The staged copy has to be read now, since it is gone by the time Run returns; <unreadable>
      // in a failed comparison means that the file was already missing at this point.
      if (cmd.capture == base::Capture::Inherit) stagedAtInstall = base::ReadFile(last).value_or("<unreadable>");
      return Fake::Ok();
    };
    // The general answer; a test may still give one program an answer of its own with On, as the
    // yum test does to make the tool fail.
    runner.OnAny(answer);
  }
  Fake::Handler answer;

  Outcome run(const std::string& tool, const std::string& op, const std::string& package, uint64_t maxBytes = 1 << 20,
              Interruption* interruption = nullptr) {
    // The input lies beside the staging root, not in it, so stagingEmpty speaks of the helper's
    // own files alone.
    std::string file = dir.Write("input", package);
    int fd = ::open(file.c_str(), O_RDONLY);
    // The request is dereferenced unchecked, so tool and op must be a pair that ParseRequest
    // accepts. The descriptor remains the test's and is closed after Run.
    Outcome out = installagent::Run(*ParseRequest({tool, op}), {.runner = &runner,
                                                                .interruption = interruption,
                                                                .keyNewer = keys + "/key-newer",
                                                                .keyOlder = keys + "/key-older",
                                                                .stagingRoot = staging,
                                                                .packageFd = fd,
                                                                .maxPackageBytes = maxBytes});
    ::close(fd);
    return out;
  }

  // The command lines with the run's own staging folder written as /s.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string line : runner.Lines()) {
      for (size_t at; (at = line.find(staging + "/telvar-install-agent.")) != std::string::npos;) {
        // The 28 is the 22 characters of "/telvar-install-agent." plus the six that differ from
        // run to run. With a staging path of 12 characters, 40 are replaced by "/s". Each pass
        // removes one match and adds none, so the loop ends.
        line.replace(at, staging.size() + 28, "/s");
      }
      out.push_back(line);
    }
    return out;
  }
  bool stagingEmpty() const { return fs::is_empty(staging); }
};

TEST(InstallAgent, RpmFamilyChecksItsOwnCopyThenInstallsIt) {
  Machine m;
  Outcome out = m.run("dnf", "downgrade", "signed package bytes");
  EXPECT_EQ(out.exitStatus, 0) << out.refusal;
  EXPECT_EQ(out.refusal, "");
  // ElementsAre fixes the order and allows no further command. The key goes into a database inside
  // the staging folder before the signature is checked against it, and the signature is checked
  // before the name and architecture are read. The tool comes last and gets the same file that the
  // checks read.
  EXPECT_THAT(
      m.lines(),
      ElementsAre("/usr/bin/rpm --dbpath /s/rpmdb --initdb",
                  "/usr/bin/rpmkeys --dbpath /s/rpmdb --import /s/agent-key.asc",
                  "/usr/bin/rpm --dbpath /s/rpmdb -q gpg-pubkey --qf %{VERSION}\\n",
                  "/usr/bin/rpmkeys --dbpath /s/rpmdb -Kv /s/agent.rpm",
                  "/usr/bin/rpm --dbpath /s/rpmdb -qp --qf %{NAME} /s/agent.rpm",
                  "/usr/bin/rpm --dbpath /s/rpmdb -qp --qf %{ARCH} /s/agent.rpm",
                  "/usr/bin/dnf --disablerepo=* --setopt=localpkg_gpgcheck=1 --setopt=exit_on_lock=1 downgrade -y "
                  "/s/agent.rpm"));
  EXPECT_EQ(m.stagedAtInstall, "signed package bytes");
  EXPECT_TRUE(m.stagingEmpty());
}

TEST(InstallAgent, DebFamilyUsesAKeyringOfItsOwn) {
  Machine m;
  // The second name an agent package may carry, so this test covers it along with the apt path.
  m.name = "telvar-agent-fips";
  Outcome out = m.run("apt", "install", "deb bytes");
  EXPECT_EQ(out.exitStatus, 0) << out.refusal;
  EXPECT_THAT(m.lines(),
              ElementsAre("/usr/bin/gpg --batch --import /s/agent-key.asc",
                          "/usr/bin/gpg --batch --with-colons --with-subkey-fingerprint --list-keys",
                          "/usr/bin/dpkg-sig --verify /s/agent.deb", "/usr/bin/dpkg-deb -f /s/agent.deb Package",
                          "/usr/bin/dpkg-deb -f /s/agent.deb Architecture",
                          "/usr/bin/apt --allow-downgrades install -o Dpkg::Options::=--force-confold -o "
                          "DPkg::Lock::Timeout=60 -y "
                          "/s/agent.deb"));
  // The first three commands are the key import, the key listing and the signature check. They
  // must share the keyring below the staging folder; without GNUPGHOME, gpg would turn to the
  // user's own. The dpkg-deb queries after them need no keyring.
  for (size_t i = 0; i < 3; i++)
    EXPECT_THAT(m.envs[i].at(0), HasSubstr("GNUPGHOME=" + m.staging + "/telvar-install-agent."));
  EXPECT_THAT(m.envs.back(), ElementsAre("DEBIAN_FRONTEND=noninteractive"));
  EXPECT_EQ(m.stagedAtInstall, "deb bytes");
  EXPECT_TRUE(m.stagingEmpty());
}

TEST(InstallAgent, TheToolsExitStatusIsTheHelpers) {
  Machine m;
  // A failure of the tool is not a refusal by the helper: status 100 is passed through as it is
  // and the refusal stays empty, yet the staged copy still has to go.
  m.runner.On({"/usr/bin/yum"}, Fake::ExitStatus(100, "Error: nothing"));
  Outcome out = m.run("yum", "install", "pkg");
  EXPECT_EQ(out.exitStatus, 100);
  EXPECT_EQ(out.refusal, "");
  EXPECT_TRUE(m.stagingEmpty());
}

// Every refusal: one line, nothing installed, nothing staged left behind.
TEST(InstallAgent, Refusals) {
  struct Case {
    std::string label;
    std::function<void(Machine&)> arrange;
    std::string package;
    std::string refusal;  // the start of the line; {keys} is the key folder
  };
  // The cases follow the order of a package's way through the checks only loosely; what they share
  // is that one thing is wrong in each. The good verdict with a failed exit status shows that text
  // and status must both be good, and telvar-agent-extra that the name is compared whole, not by
  // its beginning.
  const std::vector<Case> cases = {
      {"nothing on standard input", [](Machine&) {}, "", "no package on standard input"},
      {"larger than allowed", [](Machine&) {}, std::string(2000, 'x'), "the package is larger than 1024 bytes"},
      {"unsigned", [](Machine& f) { f.rpmVerify = "/s/agent.rpm:\n    Header SHA256 digest: OK\n"; }, "pkg",
       "package signature is not valid for the agent key: the package carries no signature"},
      {"signed by a key root's own keyring may hold, not the agent's",
       [](Machine& f) {
         f.rpmVerify = "    Header V4 RSA/SHA256 Signature, key ID 99887766: NOKEY\n";
         f.rpmVerifyStatus = 1;
       },
       "pkg",
       "package signature is not valid for the agent key: Header V4 RSA/SHA256 Signature, key ID 99887766: NOKEY"},
      {"a verification tool that fails without saying why",
       [](Machine& f) {
         f.rpmVerify = "";
         f.rpmVerifyStatus = 1;
       },
       "pkg", "package signature is not valid for the agent key: the package carries no signature"},
      {"a good verdict with a failed exit status", [](Machine& f) { f.rpmVerifyStatus = 1; }, "pkg",
       "package signature is not valid for the agent key: /usr/bin/rpmkeys --dbpath"},
      {"signed by the agent key, named otherwise", [](Machine& f) { f.name = "not-the-agent"; }, "pkg",
       "package name \"not-the-agent\" is not an agent package"},
      {"a prefix of the agent's name", [](Machine& f) { f.name = "telvar-agent-extra"; }, "pkg",
       "package name \"telvar-agent-extra\" is not an agent package"},
      {"another machine's package",
       [](Machine& f) { f.rpmArch = MachineArchitecture() == "arm64" ? "x86_64" : "aarch64"; }, "pkg",
       "package architecture \"" + std::string(MachineArchitecture() == "arm64" ? "x86_64" : "aarch64") +
           "\" is neither this machine's"},
      {"no key file", [](Machine& f) { fs::remove(f.keys + "/key-newer"); }, "pkg",
       "agent signing key: open {keys}/key-newer: no such file or directory"},
      {"a link in place of the key",
       [](Machine& f) {
         fs::remove(f.keys + "/key-newer");
         // The link leads to a perfectly good key in the same folder, so the refusal can come from
         // the link alone.
         fs::create_symlink(f.keys + "/key-older", f.keys + "/key-newer");
       },
       "pkg", "agent signing key: open {keys}/key-newer: too many levels of symbolic links"},
      {"a key others may change", [](Machine& f) { fs::permissions(f.keys + "/key-newer", fs::perms(0664)); }, "pkg",
       "agent signing key: {keys}/key-newer is writable by others than root"},
      {"a key folder others may change", [](Machine& f) { fs::permissions(f.keys, fs::perms(0777)); }, "pkg",
       "agent signing key: {keys} is writable by others than root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Machine f;
    c.arrange(f);
    // With a limit of 1024, the case of 2000 bytes is too large and the short packages of the
    // other cases pass the size check.
    Outcome out = f.run("dnf", "install", c.package, 1024);
    std::string want = c.refusal;
    if (size_t at = want.find("{keys}"); at != std::string::npos) want.replace(at, 6, f.keys);
    EXPECT_EQ(out.exitStatus, 1);
    // Compared by its beginning, because some refusals go on with text that changes from run to
    // run, such as the staging path in the command that failed.
    EXPECT_TRUE(out.refusal.starts_with(want)) << out.refusal;
    EXPECT_EQ(out.refusal.find('\n'), std::string::npos) << out.refusal;
    // The checks may have run; what must be absent is the package tool. An empty list passes too,
    // as when the input is refused before any command.
    for (const auto& line : f.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("/usr/bin/dnf")));
    EXPECT_TRUE(f.stagingEmpty());
  }
}

// What earlier runs left below the staging root: only the folders of the
// runs' own name, owned by root (or this user), that nobody holds locked.
TEST(RemoveStaleStaging, OnlyUnheldFoldersOfEarlierRuns) {
  testsupport::TempDir dir;
  const std::string root = dir.File("staging");
  // A suffix of six characters, as the runs' own folders have. The nested folder and the file
  // below make the removal prove that it handles a folder with contents.
  fs::create_directories(root + "/telvar-install-agent.dead01/gnupg");
  dir.Write("staging/telvar-install-agent.dead01/agent.rpm", "copy");
  fs::create_directories(root + "/telvar-install-agent.live01");
  fs::create_directories(root + "/telvar-install-agent.toolong1");
  fs::create_directories(root + "/other-program.abcdef");
  dir.Write("target/keep", "not to be removed");
  // The link's name fits the pattern and it leads to a real folder, so only its being a link keeps
  // it. The file in the target shows that nothing was deleted through it.
  fs::create_directory_symlink(dir.File("target"), root + "/telvar-install-agent.link01");
  // Giving a folder to another owner takes root, so this part is left out when the tests run as an
  // ordinary user.
  if (geteuid() == 0) {
    fs::create_directories(root + "/telvar-install-agent.other1");
    ASSERT_EQ(::chown((root + "/telvar-install-agent.other1").c_str(), 65534, 65534), 0);
  }
  // A live run holds its folder's lock (a lock of another open of the
  // folder, as another process's would be).
  const std::string live = root + "/telvar-install-agent.live01";
  int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // LOCK_NB makes an unexpected holder fail the test at once instead of hanging it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  EXPECT_THAT(RemoveStaleStaging(root), ElementsAre(root + "/telvar-install-agent.dead01"));
  EXPECT_FALSE(fs::exists(root + "/telvar-install-agent.dead01"));
  for (const char* kept : {"telvar-install-agent.live01", "telvar-install-agent.toolong1", "other-program.abcdef",
                           "telvar-install-agent.link01"}) {
    // symlink_status looks at the link itself; fs::exists on the path would follow it and report
    // on the target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(root + "/" + kept))) << kept;
  }
  if (geteuid() == 0) {
    EXPECT_TRUE(fs::exists(root + "/telvar-install-agent.other1"));
  }
  EXPECT_EQ(dir.Read("target/keep"), "not to be removed");
  // Released, the live run's folder is an earlier run's now.
  ::close(held);
  // Closing the last descriptor of that open drops the lock. The result names live alone, since
  // dead01 is gone already and the others are still not candidates.
  EXPECT_THAT(RemoveStaleStaging(root), ElementsAre(live));
}

TEST(InstallAgent, ARunClearsWhatAnEarlierRunLeftAndSaysSo) {
  Machine m;
  fs::create_directories(m.staging + "/telvar-install-agent.dead01");
  Outcome out = m.run("dnf", "install", "pkg");
  EXPECT_EQ(out.exitStatus, 0) << out.refusal;
  // Cleaning up is reported as a notice beside a successful outcome, not as a refusal.
  EXPECT_THAT(out.notices, ElementsAre("removed " + m.staging +
                                       "/telvar-install-agent.dead01, left by an earlier run that did not finish"));
  EXPECT_TRUE(m.stagingEmpty());
}

// A signal before the tool runs refuses with the signal's name, whatever
// step it met; during the tool's run it goes to the tool, which decides.
TEST(InstallAgent, ASignalStopsTheRunBeforeTheToolAndGoesToTheToolAfter) {
  {
    Machine m;
    Interruption stop(m.runner);
    // Delivered before Run starts, so the signal has to be remembered. The empty command list
    // below shows that not even the first check is begun.
    stop.Deliver(SIGHUP);
    Outcome out = m.run("dnf", "install", "pkg", 1 << 20, &stop);
    EXPECT_EQ(out.exitStatus, 1);
    EXPECT_EQ(out.refusal, "interrupted by SIGHUP before the package tool ran; nothing was installed");
    EXPECT_THAT(m.lines(), IsEmpty());
    EXPECT_TRUE(m.stagingEmpty());
  }
  {
    Machine m;
    Interruption stop(m.runner);
    // The tool hears the signal while it runs, once, and ends with status 1.
    struct Tool : base::Child {
      Interruption& stop;
      explicit Tool(Interruption& s) : stop(s) {}
      int Pid() const override { return 4321; }
      // Deliver is called from inside Wait, on the thread that waits for the tool, so Wait must be
      // entered without holding a lock that Deliver takes.
      base::Outcome Wait() override {
        // Once from the caller's group, once more through sudo.
        stop.Deliver(SIGTERM);
        stop.Deliver(SIGTERM);
        return Fake::ExitStatus(1);
      }
    };
    // A check whose outcome is settled before it starts. Its process number differs from the
    // tool's, so the kill recorded at the end tells the two apart.
    struct Answered : base::Child {
      base::Outcome out;
      int Pid() const override { return 4000; }
      base::Outcome Wait() override { return out; }
    };
    m.runner.OnStart([&](const base::Command& cmd) -> base::Result<std::unique_ptr<base::Child>> {
      if (cmd.program == "/usr/bin/dnf") return std::make_unique<Tool>(stop);
      auto child = std::make_unique<Answered>();
      // The checks get Machine's usual answers and pass, which is what lets the run reach the
      // tool.
      child->out = m.answer(cmd);
      return child;
    });
    Outcome out = m.run("dnf", "install", "pkg", 1 << 20, &stop);
    EXPECT_EQ(out.exitStatus, 1);
    // The run ends with the tool's own status 1 and no refusal, although a signal came: once the
    // tool has started, its result counts.
    EXPECT_EQ(out.refusal, "");
    // SIGTERM was delivered twice and passed on once. A second one could make the tool give up on
    // the orderly end it has begun.
    ASSERT_EQ(m.runner.Kills().size(), 1u);
    EXPECT_EQ(m.runner.Kills()[0].second, SIGTERM);
    EXPECT_EQ(m.runner.Kills()[0].first, 4321) << "the tool itself";
    EXPECT_TRUE(m.stagingEmpty());
  }
}

}  // namespace
}  // namespace telvar::installagent
