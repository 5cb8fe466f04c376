/*
 * Checks how objects are located, fetched, retried under a second name and copied to disk. The
 * fetcher tests drive a fixture with a fake store, fake metadata and a fake clock, so waits can be
 * inspected without passing real time, and they read results from the shared status, the recorded
 * requests and the cache files. Tests that need other waits change the config and build their own
 * fetcher from the fixture's options. The copy tests call the free function on real temporary
 * directories. Many assertions compare whole log lines, so rewording a message in the code under
 * test breaks them.
 */
#include "plugins/telvar/objectstorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "agent/common/logger/logger.h"
#include "plugins/telvar/installer_fixture_test.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud_clients.h"
#include "tests/support/fake_random.h"

namespace telvar {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testsupport::FakeObjectStore;

class RetrievalTest : public InstallerFixture {
 protected:
  // Must stay identical to the text that downloadFromObjectStorage builds, since tests compare it
  // with both the log and the last error. The err argument is the bare message, without brackets.
  std::string FailureLine(const std::string& ns, const std::string& bucket, const std::string& name,
                          const std::string& err) {
    return fmt::format("failed to download file from object storage, namespace {}, bucket {}, objectName {}, err: [{}]",
                       ns, bucket, name, err);
  }
};

TEST_F(RetrievalTest, NamespaceForRegionAndRealm) {
  struct Case {
    const char* name;
    std::string region;
    std::optional<std::string> realm;  // none: no region information
    bool metadataFails;
    std::string want;
    // Counts the reads made by one lookup. Zero shows that the region alone decided the answer.
    int metadataReads;
    std::string line;  // the deciding line
  };
  // The development rows also make metadata fail, so their namespace cannot have come from it. The
  // empty realm key row expects two spaces before "realm" because the key is printed between them.
  std::vector<Case> cases = {
      {"development region, no metadata read", kDevRegion, "qx1", true, kDevNs, 0,
       std::string("using the ") + kDevRegion + " region namespace"},
      {"development region in other letter case", "US-DEVTEST-1", "qx1", true, kDevNs, 0,
       "using the US-DEVTEST-1 region namespace"},
      {"commercial realm", "us-test-1", "qx1", false, kCommercialNs, 1,
       std::string("using the namespace ") + kCommercialNs + " in qx1 realm "},
      {"commercial realm in capitals", "us-test-1", "QX1", false, kCommercialNs, 1,
       std::string("using the namespace ") + kCommercialNs + " in QX1 realm "},
      {"other realm", "us-gov-1", "qx2", false, kOtherRealmNs, 1,
       std::string("using default namespace ") + kOtherRealmNs + " in qx2 realm"},
      {"empty realm key", "us-test-1", "", false, kOtherRealmNs, 1,
       std::string("using default namespace ") + kOtherRealmNs + " in  realm"},
      {"no region information", "us-test-1", std::nullopt, false, kCommercialNs, 1,
       "WARNING - instance metadata regionInfo is not available, use qx1 realm"},
      {"metadata unreadable", "us-test-1", "qx1", true, "", 1,
       "failed to get metadata from instance metadata, err: [metadata down]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by the whole table, so its counter, failure and region information are
    // set again for each row; otherwise one row would leak into the next.
    metadata->calls = 0;
    metadata->failure = c.metadataFails ? std::optional<base::Error>(base::Error("metadata down")) : std::nullopt;
    if (c.realm) {
      metadata->doc.regionInfo = instancemetadata::RegionInfo{*c.realm, "", "", ""};
    } else {
      metadata->doc.regionInfo.reset();
    }
    logger::Capture log;
    EXPECT_EQ(fetcher->getObjectStorageNamespace(c.region), c.want);
    EXPECT_EQ(metadata->calls, c.metadataReads);
    // Each path through the lookup logs its decision immediately before returning, which is why
    // the last message is the one to compare.
    EXPECT_EQ(log.Messages().back(), c.line);
  }
}

TEST_F(RetrievalTest, RefusedObjectLogsStatusAndLeavesLastError) {
  logger::Capture log;
  // Nothing was put in the store, so the fake answers 404 for this name.
  auto got = fetcher->downloadFromObjectStorage("ns", "bkt", "missing.rpm", files.cachePackageFile);
  ASSERT_FALSE(got);
  // The operation's own error comes back, with what the service said.
  ASSERT_TRUE(got.error().service());
  EXPECT_EQ(got.error().service()->statusCode, 404);
  const std::string line = FailureLine("ns", "bkt", "missing.rpm", got.error().message());
  // ElementsAre fixes the complete sequence: the jitter comes before the request, and the status
  // line before the failure line.
  EXPECT_THAT(log.Messages(),
              ElementsAre("start downloading from object storage with namespace ns, bucket bkt, "
                          "objectName missing.rpm",
                          "sleeping 0 seconds before downloading", "Response Code: 404, kvx-request-id: req-1", line));
  ASSERT_TRUE(status.LastError());
  EXPECT_EQ(status.LastError()->message(), line);
  // A nonzero result from access means that the file does not exist: a refused request must not
  // leave an empty cache file behind.
  EXPECT_NE(::access(files.cachePackageFile.c_str(), F_OK), 0);
}

TEST_F(RetrievalTest, TransportFailureHasNoStatusLine) {
  // This error carries no service part, unlike a 404 from the store, so the download has no status
  // code or request id to log.
  store->transportFailure = base::Error("dial tcp: connection refused");
  logger::Capture log;
  auto got = fetcher->downloadFromObjectStorage("ns", "bkt", "a.rpm", files.cachePackageFile);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial tcp: connection refused");
  EXPECT_EQ(log.Count("Response Code"), 0);
  EXPECT_EQ(status.Message(), FailureLine("ns", "bkt", "a.rpm", "dial tcp: connection refused"));
}

TEST_F(RetrievalTest, RedirectAnswerIsLoggedAndStillWritten) {
  // The last argument is the status. The fake hands 304 back as a response and not as an error,
  // which takes the download past the refusal branch and on to the write.
  store->Put("ns", "bkt", "a.rpm", "body", 304);
  logger::Capture log;
  ASSERT_TRUE(fetcher->downloadFromObjectStorage("ns", "bkt", "a.rpm", files.cachePackageFile));
  EXPECT_THAT(log.Messages(), Contains("Response Code: 304, kvx-request-id: req-1"));
  EXPECT_EQ(log.Messages().back(), "finish writing file a.rpm to cache " + files.cachePackageFile);
  EXPECT_EQ(dir.Read("temp-telvar.rpm"), "body");
  EXPECT_FALSE(status.LastError());
}

TEST_F(RetrievalTest, FallbackNameWhenThePackageIsMissing) {
  // Only the fallback name is stored, so the first attempt is refused and the second succeeds.
  store->Put(kCommercialNs, "vx-bucket", "vx-8-1.0.noaarch.rpm", "fallback package");
  logger::Capture log;
  auto got = fetcher->downloadTelvarAgent("vx-bucket", "vx-8-1.0.rpm", "vx-8-1.0.noaarch.rpm");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(dir.Read("temp-telvar.rpm"), "fallback package");
  EXPECT_THAT(store->requests, ElementsAre(FakeObjectStore::Key{kCommercialNs, "vx-bucket", "vx-8-1.0.rpm"},
                                           FakeObjectStore::Key{kCommercialNs, "vx-bucket", "vx-8-1.0.noaarch.rpm"}));
  // One metadata read for the region, one namespace lookup per attempt.
  EXPECT_EQ(metadata->calls, 3);
  EXPECT_EQ(clock.Sleeps().size(), 2u);  // a jitter before each attempt
  EXPECT_THAT(log.Messages(), Contains("Response Code: 404, kvx-request-id: req-1"));
  bool fallbackLine = false;
  for (const auto& m : log.Messages()) {
    // Only the start of the line is compared, up to the service error's code; the rest of that
    // error's text is left open.
    fallbackLine = fallbackLine || m.starts_with(
                                       "failed to download [vx-8-1.0.rpm],attempting to fallback to noarch since it is "
                                       "not working with [" +
                                       std::string(buildArchName()) + "], err: [Service error:ObjectNotFound");
  }
  EXPECT_TRUE(fallbackLine);
  EXPECT_EQ(log.Messages().back(),
            "finish downloading and writing Telvar agent to temp file " + files.cachePackageFile);
  // The primary's failure stays visible to Status.
  ASSERT_TRUE(status.LastError());
  EXPECT_THAT(status.LastError()->message(), ::testing::HasSubstr("objectName vx-8-1.0.rpm"));
}

TEST_F(RetrievalTest, BothNamesMissing) {
  logger::Capture log;
  auto got = fetcher->downloadTelvarAgent("vx-bucket", "p.rpm", "p.noaarch.rpm");
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().service());
  // The store numbers its requests, so req-2 can only belong to the second attempt.
  EXPECT_EQ(got.error().service()->requestId, "req-2");  // the fallback's error
  EXPECT_EQ(log.Messages().back(),
            "failed to download [p.rpm] and [p.noaarch.rpm] and write Telvar agent to temp "
            "file " +
                files.cachePackageFile + ", err: [" + got.error().message() + "]");
  // The second refusal has replaced the first as the last error, so Status would show the fallback
  // name here.
  EXPECT_EQ(status.LastError()->message(),
            FailureLine(kCommercialNs, "vx-bucket", "p.noaarch.rpm", got.error().message()));
  EXPECT_NE(::access(files.cachePackageFile.c_str(), F_OK), 0);
}

TEST_F(RetrievalTest, MetadataFailureStopsBeforeAnyRequest) {
  metadata->failure = base::Error("metadata down");
  logger::Capture log;
  // The failure hits the first metadata read, ahead of any namespace lookup or jitter, so the
  // message about the region is the last one logged.
  auto got = fetcher->downloadTelvarAgent("b", "p.rpm", "p.noaarch.rpm");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "metadata down");
  EXPECT_EQ(log.Messages().back(), "failed to get region from instance metadata, err: [metadata down]");
  EXPECT_TRUE(store->requests.empty());
}

// A Stop raised while the first jitter runs fails that attempt without a
// request; the fallback's own wait lowers the flag again and goes ahead.
TEST_F(RetrievalTest, StopDuringTheFirstJitterWait) {
  // Both names are available, so using the fallback can only be the result of the stopped wait and
  // not of a missing package.
  store->Put(kCommercialNs, "b", "p.rpm", "primary");
  store->Put(kCommercialNs, "b", "p.noaarch.rpm", "fallback");
  // The index counts sleeps from 0. Raising the flag only on the first one lets the fallback's
  // wait end normally.
  clock.onSleep = [&](int index) {
    if (index == 0) status.stopInProgress = true;
  };
  logger::Capture log;
  ASSERT_TRUE(fetcher->downloadTelvarAgent("b", "p.rpm", "p.noaarch.rpm"));
  EXPECT_THAT(store->requests, ElementsAre(FakeObjectStore::Key{kCommercialNs, "b", "p.noaarch.rpm"}));
  EXPECT_EQ(dir.Read("temp-telvar.rpm"), "fallback");
  // The second wait lowered the flag when it began, and nothing raised it afterwards.
  EXPECT_FALSE(status.stopInProgress);
  EXPECT_THAT(log.Messages(), Contains("plugin receives stop signal, quit downloading"));
  EXPECT_THAT(log.Messages(), Contains("quit download, err: [plugin receives stop signal, quit downloading]"));
  EXPECT_THAT(log.Messages(),
              Contains("failed to download [p.rpm],attempting to fallback to noarch since it is not "
                       "working with [" +
                       std::string(buildArchName()) + "], err: [plugin receives stop signal, quit downloading]"));
}

TEST_F(RetrievalTest, StopRaisedBeforeAWaitIsNotSeenByIt) {
  store->Put("ns", "b", "o", "x");
  // The jitter wait lowers this flag before it sleeps, so the download goes ahead as if no Stop
  // had been raised.
  status.stopInProgress = true;
  EXPECT_TRUE(fetcher->downloadFromObjectStorage("ns", "b", "o", files.cachePackageFile));
}

TEST_F(RetrievalTest, InitialDelay) {
  struct Case {
    std::string setting;
    base::Duration slept;
    std::string line;
  };
  using std::chrono::seconds;
  // Blank and unreadable settings both give the default of 120 seconds. Unlike the jitter, this
  // delay keeps fractions of a second, and a negative value reaches the clock unchanged.
  std::vector<Case> cases = {
      {"", seconds(120), "sleeping 2m0s for initial delay"},
      {"not a duration", seconds(120), "sleeping 2m0s for initial delay"},
      {"90s", seconds(90), "sleeping 1m30s for initial delay"},
      {"1h", seconds(3600), "sleeping 1h0m0s for initial delay"},
      {"500ms", std::chrono::milliseconds(500), "sleeping 500ms for initial delay"},
      {"0s", seconds(0), "sleeping 0s for initial delay"},
      {"-1m", seconds(-60), "sleeping -1m0s for initial delay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    config.downloadInitialDelay = c.setting;
    // A new clock for each row keeps its list of sleeps to one entry and lets the elapsed time be
    // measured against another newly built clock.
    testsupport::FakeClock fresh;
    FetcherOptions options = fetcherOptions();
    options.env.clock = &fresh;
    PackageFetcher waits(options);
    logger::Capture log;
    ASSERT_TRUE(waits.initialDelay());
    EXPECT_THAT(fresh.Sleeps(), ElementsAre(c.slept));
    // Zero and negative delays take no time at all.
    EXPECT_EQ(fresh.Now() - testsupport::FakeClock().Now(), std::max(c.slept, base::Duration(0)));
    EXPECT_THAT(log.Messages(), Contains(c.line));
  }
}

TEST_F(RetrievalTest, StopDuringTheInitialDelay) {
  // Changing the setting after the fixture has built its fetcher works because the fetcher holds a
  // pointer to the config and reads it when the wait begins.
  config.downloadInitialDelay = "10s";
  status.stopInProgress = true;  // raised before the wait: lowered when it begins
  // Raises the flag again inside the sleep, after the wait has lowered it, so this is the Stop
  // that the check at the end finds.
  clock.onSleep = [&](int) { status.stopInProgress = true; };
  logger::Capture log;
  auto got = fetcher->initialDelay();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kStopDownloadMessage);
  EXPECT_EQ(log.Messages().back(), "plugin receives stop signal, quit downloading");
}

TEST_F(RetrievalTest, JitterDrawsWholeSecondsBelowTheSetting) {
  struct Case {
    std::string setting;
    int64_t maxSeconds;  // inclusive
  };
  // The largest draw is one less than the whole seconds in the setting. "2s" and "2.9s" both have
  // a bound of 2 and so a maximum of 1, while "1s" can only draw 0.
  std::vector<Case> cases = {{"2s", 1}, {"", 119}, {"2.9s", 1}, {"1s", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    config.downloadJitter = c.setting;
    testsupport::FakeClock fresh;
    FetcherOptions options = fetcherOptions();
    options.env.clock = &fresh;
    options.env.random = &base::SystemRandom();  // draws that really vary
    PackageFetcher waits(options);
    logger::Capture log;
    // All 40 waits use one fetcher and one clock, so the sleeps collect in a single list that is
    // checked below.
    for (int i = 0; i < 40; i++) ASSERT_TRUE(waits.downloadJitter());
    std::set<int64_t> seen;
    for (auto d : fresh.Sleeps()) {
      auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
      EXPECT_EQ(d, s) << "whole seconds only";
      EXPECT_GE(s.count(), 0);
      EXPECT_LE(s.count(), c.maxSeconds);
      seen.insert(s.count());
      EXPECT_THAT(log.Messages(), Contains(fmt::format("sleeping {} seconds before downloading", s.count())));
    }
    EXPECT_EQ(fresh.Sleeps().size(), 40u);
    // The draw really varies where it can.
    if (c.maxSeconds > 0) {
      // With two equally likely values, 40 equal draws have a chance of 2 in 2^40, about 2 in a
      // million million, so this does not make the test unreliable.
      EXPECT_GT(seen.size(), 1u);
    }

    // The draw comes from the random seam, bounded by the whole seconds.
    testsupport::ScriptedRandom edges({c.maxSeconds});
    testsupport::FakeClock scripted;
    // The fetcher built earlier has its own copy of the options, so pointing these at the scripted
    // clock and random source affects only the one created below.
    options.env.clock = &scripted;
    options.env.random = &edges;
    ASSERT_TRUE(PackageFetcher(options).downloadJitter());
    EXPECT_THAT(scripted.Sleeps(), ElementsAre(std::chrono::seconds(c.maxSeconds)));
    // The bound passed to the draw is exclusive: for "2s" the script returns 1 and the recorded
    // bound must be 2.
    EXPECT_THAT(edges.Bounds(), ElementsAre(c.maxSeconds + 1));
  }
}

// No draw has a bound under one second: such a jitter means no wait.
TEST_F(RetrievalTest, JitterUnderOneSecondDoesNotWait) {
  // 999ms is cut to 0 whole seconds and -5s gives a bound of -5. Both are below 1, so the draw is
  // skipped.
  for (std::string setting : {"999ms", "0s", "0", "-5s"}) {
    SCOPED_TRACE(setting);
    config.downloadJitter = setting;
    testsupport::FakeClock fresh;
    testsupport::ScriptedRandom random;
    FetcherOptions options = fetcherOptions();
    options.env.clock = &fresh;
    options.env.random = &random;
    PackageFetcher waits(options);
    logger::Capture log;
    ASSERT_TRUE(waits.downloadJitter());
    // The clock is still called once, with zero, so the stop check runs after a sleep here too.
    EXPECT_THAT(fresh.Sleeps(), ElementsAre(base::Duration(0)));
    EXPECT_THAT(random.Bounds(), ::testing::IsEmpty());
    EXPECT_THAT(log.Messages(), ElementsAre("sleeping 0 seconds before downloading"));
  }
}

TEST_F(RetrievalTest, CleanupRemovesBothFilesAndToleratesMissingOnes) {
  // These are the names the fixture gives the two cache files, as the path checks after the first
  // cleanup rely on.
  dir.Write("temp-telvar.rpm", "pkg");
  dir.Write("temp-version-info.yml", "doc");
  fetcher->cleanupTempFile();
  EXPECT_NE(::access(files.cachePackageFile.c_str(), F_OK), 0);
  EXPECT_NE(::access(files.cacheVersionInfoFile.c_str(), F_OK), 0);
  logger::Capture log;
  // The second run finds neither file. It must log the same two lines, with no word about the
  // failed removals.
  fetcher->cleanupTempFile();
  EXPECT_THAT(log.Messages(), ElementsAre("start cleaning up temp files", "finish cleaning up temp files"));
}

// A stream that makes its bytes as it is read and remembers the largest
// request, so a large object can be copied without ever existing whole.
class GeneratedReader : public base::Reader {
 public:
  // With failAt set, exactly that many bytes are delivered before reads begin to fail; without it
  // the stream ends normally after total bytes.
  GeneratedReader(size_t total, std::optional<size_t> failAt = std::nullopt) : total_(total), failAt_(failAt) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Recorded before any early return, so a request that fails is counted too.
    largestRequest = std::max(largestRequest, n);
    if (failAt_ && pos_ >= *failAt_) return base::Fail(base::Error::Timeout("context deadline exceeded"));
    // At the end of the data this becomes 0, and a read of 0 bytes tells the copier that the
    // stream is finished.
    size_t k = std::min(n, total_ - pos_);
    // Shortens the read that would cross the failure point, so the bytes before it are still
    // handed over. The next read finds the position at failAt and fails.
    if (failAt_) k = std::min(k, *failAt_ - pos_);
    // The letter depends on the position in the whole stream, not in the buffer, so the pattern
    // runs on across reads: position 27 is always 'b', whatever the chunk size.
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += k;
    return k;
  }
  size_t largestRequest = 0;

 private:
  size_t total_;
  std::optional<size_t> failAt_;
  size_t pos_ = 0;
};

TEST(WriteToFile, TruncatesALongerFile) {
  testsupport::TempDir dir;
  // The old content is longer on purpose. Without truncation, 9,995 of its bytes would remain
  // after "short".
  std::string path = dir.Write("pkg", std::string(10000, 'x'));
  base::StringReader body("short");
  ASSERT_TRUE(writeToFile(base::SystemFileSystem(), path, body));
  EXPECT_EQ(dir.Read("pkg"), "short");
}

TEST(WriteToFile, NewFileHonoursTheUmask) {
  testsupport::TempDir dir;
  // The umask belongs to the whole process. It is restored before the first assertion because a
  // failing ASSERT returns from the test at once and would leave it changed for later tests.
  mode_t old = ::umask(027);
  base::StringReader body("x");
  auto got = writeToFile(base::SystemFileSystem(), dir.File("new"), body);
  ::umask(old);
  ASSERT_TRUE(got);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("new").c_str(), &st), 0);
  // 0666 with the bits of 027 removed leaves 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriteToFile, CopiesLargeStreamsInChunks) {
  testsupport::TempDir dir;
  // 6 MiB plus 7 bytes is 6,291,463, so the copy needs several chunks and cannot end on an even
  // boundary.
  const size_t total = 6 * 1024 * 1024 + 7;
  GeneratedReader body(total);
  ASSERT_TRUE(writeToFile(base::SystemFileSystem(), dir.File("big"), body));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), total);
  // Limits a single read to 1 MiB, which fails if the copier ever asks for the whole object at
  // once.
  EXPECT_LE(body.largestRequest, 1024u * 1024u);
  std::string text = dir.Read("big");
  // Samples the first, middle and last bytes to catch lost or reordered chunks. The last index,
  // 6,291,462, leaves 8 when divided by 26, so that byte must be 'i'.
  for (size_t i : {size_t{0}, total / 2, total - 1}) EXPECT_EQ(text[i], static_cast<char>('a' + i % 26)) << i;
}

TEST(WriteToFile, StreamFailureKeepsWhatWasWritten) {
  testsupport::TempDir dir;
  // The stream would hold 1,000,000 bytes but times out after 300,000, so the file must end up
  // with exactly that many.
  GeneratedReader body(1000000, 300000);
  logger::Capture log;
  auto got = writeToFile(base::SystemFileSystem(), dir.File("part"), body);
  ASSERT_FALSE(got);
  // The reader's error has to come through with its kind intact, so that callers can still
  // recognise a timeout.
  EXPECT_TRUE(got.error().IsTimeout());
  EXPECT_EQ(dir.Read("part").size(), 300000u);
  EXPECT_EQ(log.Messages().back(),
            "failed to write content into cache file " + dir.File("part") + ", err: [context deadline exceeded]");
}

TEST(WriteToFile, MissingFolderFailsToCreate) {
  testsupport::TempDir dir;
  // Opening for write creates the file but not its parent folder, so the call fails before reading
  // the stream.
  std::string path = dir.File("absent/pkg");
  base::StringReader body("x");
  logger::Capture log;
  auto got = writeToFile(base::SystemFileSystem(), path, body);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsNotExist());
  EXPECT_EQ(log.Messages().back(),
            "failed to create cache file " + path + ", err: [open " + path + ": no such file or directory]");
}

TEST_F(RetrievalTest, WriteFailureIsReportedWithTheObjectName) {
  store->Put("ns", "b", "o.rpm", "x");
  // The object exists and the request succeeds; only the local write can fail, because the folder
  // is missing.
  const std::string absent = dir.File("absent/pkg");
  logger::Capture log;
  auto got = fetcher->downloadFromObjectStorage("ns", "b", "o.rpm", absent);
  ASSERT_FALSE(got);
  // writeToFile logs the path first, and the download then adds this line, which also names the
  // object.
  EXPECT_EQ(log.Messages().back(),
            "failed to write file o.rpm to cache " + absent + ", err: [" + got.error().message() + "]");
  EXPECT_FALSE(status.LastError());  // only refused requests are left for Status
}

}  // namespace
}  // namespace telvar
