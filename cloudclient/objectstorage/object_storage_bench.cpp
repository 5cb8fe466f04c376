// Download benchmark: a GET of a large object streamed to a file through the
// object storage client, beside `curl -o` from the same local server in the
// same run, and the peak resident memory of the downloading process for two
// object sizes (a streamed download should not grow with the object).
//
//   object_storage_bench [rounds]
//
// Each download runs in a child process of its own so that its peak
// resident set (from wait4) belongs to that download alone.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cloudclient/common/http_client.h"
#include "cloudclient/common/private_key.h"
#include "cloudclient/common/signer.h"
#include "cloudclient/objectstorage/object_storage_client.h"
#include "tests/support/fake_configuration_provider.h"
#include "tests/support/test_keys.h"

namespace {

// Converts between the MiB counts in object names such as obj-64 and bytes, and is also the size
// of the block the server repeats.
constexpr size_t MiB = 1024 * 1024;

// A user's credentials that sign with key.
std::shared_ptr<telvar::testsupport::FakeConfigurationProvider> keyProvider(telvar::cloudclient::PrivateKey key) {
  auto p = std::make_shared<telvar::testsupport::FakeConfigurationProvider>();
  p->key = std::move(key);
  // The handler in main looks at no header, so neither this id nor the key has to be known to the
  // server.
  p->keyId = "bench/user/fp";
  return p;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The child: download one object to a file with the client.
int download(const std::string& keyFile, const std::string& url, const std::string& object, const std::string& out) {
  std::ifstream in(keyFile);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = telvar::cloudclient::PrivateKeyFromBytes(pem, std::nullopt);
  // Each failure has its own exit code, which main prints as the child's status: 2 for setup, 3
  // for the call, 4 for a broken body.
  if (!key) return 2;
  auto base = telvar::cloudclient::NewClientWithConfig(keyProvider(*key), telvar::base::SystemClock());
  if (!base) return 2;
  telvar::objectstorage::ObjectStorageClient client(*base);
  // The client is built directly from the REST client, without the factory that derives a host
  // from the region, so the local server's address has to be set by hand.
  client.SetHost(url);

  telvar::objectstorage::GetObjectRequest request;
  request.namespaceName = "ns";
  request.bucketName = "bench";
  request.objectName = object;
  // Starts after the key is parsed and the client built. The seconds printed here are therefore
  // shorter than the wall time runChild measures around the whole process.
  auto started = std::chrono::steady_clock::now();
  auto got = client.GetObject(request);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().message().c_str());
    return 3;
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  // One buffer serves the whole download: 64 MiB takes at least 2048 reads of 32 KiB, and this
  // loop holds no more than one chunk at a time.
  std::vector<char> buf(32 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = got->content->Read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().message().c_str());
      return 4;
    }
    // A read of zero bytes is the end of the body; a broken transfer comes back as an error above.
    if (*n == 0) break;
    std::fwrite(buf.data(), 1, *n, f);
    total += *n;
  }
  got->content->Close();
  std::fclose(f);
  // runChild sends the child's stdout to /dev/null, so this line shows only when download mode is
  // started by hand.
  std::printf("%zu %.6f\n", total, seconds(std::chrono::steady_clock::now() - started));
  return 0;
}

struct Run {
  double wallSeconds = 0;
  long maxRssKiB = 0;
  // Stays -1 unless the child exits by itself, so a child killed by a signal can't pass for a
  // success.
  int status = -1;
};

// Runs argv as a new process and waits for it. argv[0] must be a path, since execv doesn't search
// PATH. The wall time includes process start, for the client and curl alike.
Run runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The array holds pointers into argv's strings and must end with a null pointer for execv.
  args.push_back(nullptr);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // The server thread is running at the fork, and only the forking thread lives on in the child.
  // The child therefore sticks to async-signal-safe calls, with args built beforehand.
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    // Only stdout is silenced, so a child's error message still reaches the terminal.
    dup2(devnull, 1);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and the flushing of stdio
    // buffers copied from the parent.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Reports the usage of this one child; getrusage with RUSAGE_CHILDREN would give the largest of
  // all children waited for so far.
  wait4(pid, &status, 0, &usage);
  Run r;
  r.wallSeconds = seconds(std::chrono::steady_clock::now() - started);
  r.maxRssKiB = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// An empty result makes main leave out the curl runs and their rows.
std::string findCurl() {
  for (const char* p : {"/usr/bin/curl", "/bin/curl"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode, tested first because atoi would otherwise read "download" as zero rounds.
  if (argc == 6 && std::string(argv[1]) == "download") return download(argv[2], argv[3], argv[4], argv[5]);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;

  // A writable array, because mkdtemp replaces the X characters in place.
  char dirTemplate[] = "/tmp/telvar-os-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  std::string keyFile = dir + "/key.pem";
  { std::ofstream(keyFile) << telvar::testsupport::Pkcs1Pem(telvar::testsupport::GenerateRsaKey().get()); }

  // The object bytes come from one 1 MiB block, so the server holds no copy
  // of the whole object.
  static std::string block(MiB, '\0');
  // Values wrap at 256, giving 7, 138, 13 for the first three bytes. As 131 is odd, the pattern
  // repeats only after 256 bytes.
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
  httplib::Server server;
  server.Get(R"(/n/ns/b/bench/o/obj-(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t size = std::stoull(req.matches[1]) * MiB;
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // A write never runs past the block's end: at offset 1.5 MiB, at is
                               // 524288 and at most 524288 bytes are sent. The library asks again
                               // for the rest.
                               size_t at = offset % MiB;
                               size_t n = std::min(length, MiB - at);
                               return sink.write(block.data() + at, n);
                             });
  });
  // Binding before the thread starts makes the port known here, for the URL given to the children.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string self = "/proc/self/exe";
  char exe[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t len = readlink(self.c_str(), exe, sizeof(exe) - 1);
  exe[len > 0 ? len : 0] = '\0';
  std::string curl = findCurl();

  std::printf("rounds: %d (best wall time and highest peak RSS of the rounds)\n", rounds);
  std::printf("%-28s %10s %12s %12s\n", "download", "seconds", "MiB/s", "peak RSS MiB");
  auto report = [](const std::string& name, size_t mib, double best, long rss) {
    std::printf("%-28s %10.3f %12.1f %12.1f\n", name.c_str(), best, static_cast<double>(mib) / best, rss / 1024.0);
  };

  for (size_t mib : {64, 256}) {
    std::string object = "obj-" + std::to_string(mib);
    std::string out = dir + "/" + object;
    // Starts above any real time, so the first round replaces it.
    double bestClient = 1e9, bestCurl = 1e9;
    long rssClient = 0, rssCurl = 0;
    for (int i = 0; i < rounds; i++) {
      // Client and curl take turns within a round, so a change in machine load tends to touch
      // both.
      Run c = runChild({exe, "download", keyFile, url, object, out});
      if (c.status != 0) {
        std::fprintf(stderr, "client download failed: status %d\n", c.status);
        return 1;
      }
      bestClient = std::min(bestClient, c.wallSeconds);
      rssClient = std::max(rssClient, c.maxRssKiB);
      if (!curl.empty()) {
        Run k = runChild({curl, "-s", "-o", out, url + "/n/ns/b/bench/o/" + object});
        if (k.status != 0) {
          std::fprintf(stderr, "curl failed: status %d\n", k.status);
          return 1;
        }
        bestCurl = std::min(bestCurl, k.wallSeconds);
        rssCurl = std::max(rssCurl, k.maxRssKiB);
      }
    }
    report("client " + std::to_string(mib) + " MiB", mib, bestClient, rssClient);
    if (!curl.empty()) {
      report("curl -o " + std::to_string(mib) + " MiB", mib, bestCurl, rssCurl);
      // Both moved the same number of bytes, so the throughput ratio is the inverse ratio of
      // times: curl at 0.30 s and the client at 0.40 s print 0.75x.
      std::printf("%-28s %10.2fx\n", "client/curl throughput", bestCurl / bestClient);
    }
    std::remove(out.c_str());
  }
  std::remove(keyFile.c_str());
  // rmdir removes only an empty directory, so the downloads and the key file go first.
  rmdir(dir.c_str());
  // Makes listen_after_bind return, without which the join would wait forever.
  server.stop();
  serving.join();
  return 0;
}
