/*
 * Runs the client against local servers and checks what a caller sees: the response that Do
 * returns, then the body taken with Read, ReadAll or WriteTo. Most tests register a handler before
 * starting the server, and several hold that handler on a gate, so that the order of client and
 * server steps is fixed rather than left to timing. Answers cut off at a chosen byte come from a
 * raw socket server, and the TLS tests share a fixture with a self-signed certificate. Handlers
 * capture test locals by reference, so those locals are declared before the server and outlive it.
 */
#include "cloudclient/common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "agent/common/base/io.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

namespace telvar::cloudclient {
namespace {

using namespace std::chrono_literals;

// Holds a server handler until the test lets it go (or a few seconds pass).
class Gate {
 public:
  // Opens the gate for good: a Wait that starts later returns at once, so it does not matter which
  // side arrives first.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once the gate is open and false if the limit passes first. The predicate is
  // checked before blocking and after each wake-up, so a spurious wake-up changes nothing. The
  // limit matters when an assertion ends a test before Open: the handler still returns and the
  // server can stop.
  bool Wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  // Guards open_, which the thread calling Open sets while a server thread waits on it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Sets an environment variable for the life of the object and then restores the earlier state,
// telling a variable that was unset from one that was empty. The whole process sees the change
// while the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Holds no value when the variable was not set, and the destructor then removes it instead of
  // setting it to an empty text.
  std::optional<std::string> old_;
};

// Builds a bare GET; some tests change its method or add headers and a body. The result of
// ParseURL is used without a check, so the URL must be one that parses.
HTTPRequest get(const std::string& url) {
  HTTPRequest r;
  r.method = "GET";
  r.url = *ParseURL(url);
  return r;
}

// Do has to return once the headers are in, and Read has to hand over what has arrived so far. The
// handler stops on the gate after six bytes, so a client that collected the whole body first could
// not return "first-" alone.
TEST(HTTPClientTest, BodyIsReadFromTheLiveTransfer) {
  Gate rest;
  testsupport::HttpServer srv;
  srv.server().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("kvx-request-id", "req-1");
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again with the number of bytes written so far: offset 0 sends the
      // first part, and the next call, at offset 6, waits on the gate.
      if (offset == 0) {
        sink.write("first-", 6);
        return true;
      }
      // The rest only after the client has already read the first part.
      rest.Wait();
      sink.write("second", 6);
      // Ends the chunked body; without it the provider would be called again for more.
      sink.done();
      return true;
    });
  });
  srv.Start();

  HTTPClient client(5s);
  auto resp = client.Do(get(srv.url() + "/stream"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 200);
  EXPECT_EQ((*resp)->status, "200 OK");
  // The server sent the name in lower case, so this also checks that header lookup ignores case.
  EXPECT_EQ((*resp)->header.Get("KVX-Request-Id"), "req-1");
  char buf[64];
  auto n = (*resp)->body->Read(buf, sizeof(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first-");
  rest.Open();
  auto all = base::ReadAll(*(*resp)->body);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, "second");
}

TEST(HTTPClientTest, LargeBodyArrivesWholeThroughSmallReadsOrASink) {
  std::string payload(6 * 1024 * 1024 + 123, '\0');
  // The letters shift by one more step every 4096 bytes, so neighbouring blocks start differently
  // and a misplaced one shows. Index 0 gives 'a'; index 4096 gives (28672 + 1) % 26 = 21, which is
  // 'v'.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  testsupport::HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  srv.Start();

  // Read a little at a time, the transfer pausing and resuming many times
  // underneath; or a few small reads, so that bytes are held and the
  // transfer is paused, and then a sink for the rest.
  for (bool sink : {false, true}) {
    HTTPClient client(30s);
    auto resp = client.Do(get(srv.url() + "/big"));
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)->contentLength, static_cast<int64_t>(payload.size()));
    std::string got;
    char buf[1000];
    // Without a sink the loop runs until Read returns 0, the end of the body. With one it stops
    // after three reads, at most 3000 bytes, and WriteTo has to carry on exactly where they left
    // off.
    for (int reads = 0; !sink || reads < 3; reads++) {
      auto n = (*resp)->body->Read(buf, sizeof(buf));
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    size_t largest = 0;
    if (sink) {
      auto streamed = (*resp)->body->WriteTo([&](std::string_view chunk) -> base::Result<void> {
        largest = std::max(largest, chunk.size());
        got.append(chunk);
        return {};
      });
      ASSERT_TRUE(streamed) << streamed.error().message();
    }
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(got == payload) << sink << ": got " << got.size() << " bytes";
    // In the pass without a sink largest is still 0, so this bounds only the pieces given to
    // WriteTo.
    EXPECT_LE(largest, 1024u * 1024u);  // never the whole body at once
  }
}

// The sink gets pieces larger than libcurl's 16 KiB slices, so a file is
// written in few calls; and it gets what has arrived before the rest is even
// sent, so a body still streams.
TEST(HTTPClientTest, SinkGetsLargePiecesAndWhatHasArrivedWithoutWaitingForTheRest) {
  const std::string first(3 * 1024 * 1024, 'a');
  const std::string second(1024 * 1024, 'b');
  Gate firstSeen;
  // Written on the server thread before the second part is sent, and read by the test only after
  // WriteTo has received that part.
  bool sentAfterFirstSeen = false;
  testsupport::HttpServer srv;
  srv.server().Get("/parts", [&](const httplib::Request&, httplib::Response& res) {
    // The total length is given up front, so the provider is called until 4 MiB are written: at
    // offset 0 for the first part, then at 3 MiB, where it waits until the sink has seen
    // everything sent before.
    res.set_content_provider(first.size() + second.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(first.data(), first.size());
                               sentAfterFirstSeen = firstSeen.Wait();
                               return sink.write(second.data(), second.size());
                             });
  });
  srv.Start();

  HTTPClient client(30s);
  auto resp = client.Do(get(srv.url() + "/parts"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  std::vector<size_t> pieces;
  auto streamed = (*resp)->body->WriteTo([&](std::string_view chunk) -> base::Result<void> {
    pieces.push_back(chunk.size());
    got.append(chunk);
    // The sizes meet exactly because nothing beyond the first 3 MiB is sent before the gate opens,
    // so no chunk can run across the boundary.
    if (got.size() == first.size()) firstSeen.Open();
    return {};
  });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(got == first + second) << got.size() << " bytes";
  EXPECT_TRUE(sentAfterFirstSeen) << "the first part reached the sink only with the rest";
  // The first piece is what was held while the headers were awaited; the
  // others come from the live transfer, one receive buffer at most.
  ASSERT_GT(pieces.size(), 2u);
  // The size check above is what makes begin() + 1 the start of a range that is not empty; on an
  // empty one max_element returns end(), which must not be dereferenced.
  size_t largest = *std::max_element(pieces.begin() + 1, pieces.end());
  EXPECT_GT(largest, 16u * 1024u);
  EXPECT_LE(largest, 128u * 1024u);
}

// The sink takes the first piece and fails on the next. WriteTo must then stop and return the
// sink's error, which is built as a timeout so that losing its kind would show.
TEST(HTTPClientTest, SinkErrorEndsTheTransferAsItIs) {
  testsupport::HttpServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(4 * 1024 * 1024, 'x'), "application/octet-stream");
  });
  srv.Start();

  HTTPClient client(30s);
  auto resp = client.Do(get(srv.url() + "/big"));
  ASSERT_TRUE(resp);
  size_t taken = 0;
  auto streamed = (*resp)->body->WriteTo([&](std::string_view chunk) -> base::Result<void> {
    if (taken > 0) return base::Fail(base::Error::Timeout("write /pkg: disk full"));
    taken += chunk.size();
    return {};
  });
  ASSERT_FALSE(streamed);
  // Compared whole: the sink's error gets no "Get" and URL in front, unlike the errors of the
  // transfer itself.
  EXPECT_EQ(streamed.error().message(), "write /pkg: disk full");
  EXPECT_TRUE(streamed.error().IsTimeout());  // the sink's own error, kind and all
  // Only the first piece was counted, so this also shows that the body was not handed over in a
  // single piece.
  EXPECT_LT(taken, 4u * 1024 * 1024);
}

// The headers and one byte arrive at once and then the handler stalls, so Do succeeds and the 400
// ms run out while the body is being read.
TEST(HTTPClientTest, TimeLimitCoversReadingTheBody) {
  Gate release;
  testsupport::HttpServer srv;
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("x", 1);
        return true;
      }
      release.Wait();
      sink.done();
      return true;
    });
  });
  srv.Start();

  // Read in chunks and streamed to a sink alike.
  for (bool streamed : {false, true}) {
    HTTPClient client(400ms);
    auto resp = client.Do(get(srv.url() + "/stall"));
    ASSERT_TRUE(resp) << resp.error().message();
    // Both ways of reading end in this one result, so the checks below serve both passes.
    base::Result<void> all;
    if (streamed) {
      all = (*resp)->body->WriteTo([](std::string_view) -> base::Result<void> { return {}; });
    } else if (auto read = base::ReadAll(*(*resp)->body); !read) {
      all = base::Fail(read.error());
    }
    ASSERT_FALSE(all) << streamed;
    EXPECT_TRUE(all.error().IsTimeout()) << all.error().message();
    // A failure met in the body must still name the method and URL of its request.
    EXPECT_NE(all.error().message().find("Get \"" + srv.url() + "/stall\""), std::string::npos)
        << all.error().message();
  }
  // Lets handlers that are still waiting finish now instead of after the gate's own limit.
  release.Open();
}

// Answers one connection with exactly the given bytes, after reading the
// request, and closes it: answers that no well-behaved server gives.
class CannedServer {
 public:
  // Port 0 lets the system pick a free port, and getsockname reads the choice back for url(). The
  // socket is already listening when the constructor returns, so a client may connect before the
  // thread reaches accept.
  explicit CannedServer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << errno;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers; the requests sent here have no body.
      // Closing a socket with unread input can reset the connection, and the client could then
      // lose the answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // One write, so that the whole answer and the end of it can arrive together.
      (void)!write(c, answer.data(), answer.size());
      // This close is what cuts the short answers off: the client meets the end of the stream
      // where it was promised more.
      close(c);
    });
  }
  // The order matters: shutdown wakes the thread, join waits for it, and only then is the
  // descriptor closed, so the thread never uses a number that has been given to something else.
  ~CannedServer() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept that nobody connected to
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Once the status and the headers are in, whatever goes wrong after them is
// the body's failure, met where the body is read (in chunks or into a sink);
// before them, it is the request's.
TEST(HTTPClientTest, FailuresAfterTheHeadersAreTheBodysFailures) {
  // The two error texts leave out the leading method and URL, which the checks add. A case sets at
  // most one of them, since a request that failed has no body to read.
  struct Case {
    std::string name, answer;
    std::string requestError;  // empty: the response stands
    std::string bodyError;     // empty: the body reads whole
    std::string body;          // what arrives before the failure
  };
  // The byte counts are the announced length less what came: 10 - 5 = 5 for the short body, and 40
  // - 8 = 32 for the refusal, whose text is eight bytes long. The chunked case lacks the zero-size
  // chunk that would end it. The cut headers lack their blank line, so no body has begun: all 10
  // bytes are missing and Do itself fails. The wording after "reading body: " is libcurl's, so
  // these texts depend on the library.
  const std::vector<Case> cases = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "", "hello"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "",
       "reading body: transfer closed with 5 bytes remaining to read", "hello"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "",
       "reading body: transfer closed with outstanding read data remaining", "hello"},
      {"refusal cut short", "HTTP/1.1 404 Not Found\r\nContent-Length: 40\r\n\r\n{\"code\":", "",
       "reading body: transfer closed with 32 bytes remaining to read", "{\"code\":"},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
       "transfer closed with 10 bytes remaining to read", "", ""},
      {"no answer", "", "Empty reply from server", "", ""},
  };
  for (const auto& c : cases) {
    for (bool sink : {false, true}) {
      SCOPED_TRACE(c.name + (sink ? ", into a sink" : ", in chunks"));
      // Made anew for each pass, because it answers one connection only.
      CannedServer srv(c.answer);
      // The client is a temporary and is gone before the body is read, so the response must keep
      // the transfer alive without it.
      auto resp = HTTPClient(5s).Do(get(srv.url()));
      if (!c.requestError.empty()) {
        ASSERT_FALSE(resp);
        EXPECT_EQ(resp.error().message(), "Get \"" + srv.url() + "\": " + c.requestError);
        continue;
      }
      ASSERT_TRUE(resp) << resp.error().message();
      std::string got;
      base::Result<void> read;
      if (sink) {
        read = (*resp)->body->WriteTo([&](std::string_view chunk) -> base::Result<void> {
          got.append(chunk);
          return {};
        });
      } else {
        char buf[3];  // several reads, the last one meeting the failure
        for (;;) {
          auto n = (*resp)->body->Read(buf, sizeof buf);
          if (!n) {
            read = base::Fail(n.error());
            break;
          }
          if (*n == 0) break;
          got.append(buf, *n);
        }
      }
      // Bytes that came before the failure must reach the reader ahead of the error, not be
      // dropped with it.
      EXPECT_EQ(got, c.body);
      if (c.bodyError.empty()) {
        EXPECT_TRUE(read) << read.error().message();
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "Get \"" + srv.url() + "\": " + c.bodyError);
      }
    }
  }
}

// The handler sends nothing before the gate opens, so the 300 ms run out inside Do, which returns
// the timeout itself.
TEST(HTTPClientTest, TimeLimitCoversWaitingForHeaders) {
  Gate release;
  testsupport::HttpServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait();
    res.set_content("late", "text/plain");
  });
  srv.Start();

  HTTPClient client(300ms);
  auto resp = client.Do(get(srv.url() + "/slow"));
  // Opened before the assertions, so that a failing one does not leave the handler waiting.
  release.Open();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().IsTimeout()) << resp.error().message();
}

TEST(HTTPClientTest, SendsHeadersInOrderAndTheBody) {
  // Carries the request from the server thread to the test. A promise can be set only once, so the
  // handler must run exactly once.
  std::promise<httplib::Request> seen;
  testsupport::HttpServer srv;
  srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    seen.set_value(req);
    res.status = 201;
    res.set_content("{}", "application/json");
  });
  srv.Start();

  HTTPRequest r;
  r.method = "POST";
  r.url = *ParseURL(srv.url() + "/echo");
  r.header.Set("X-First", "1");
  // Wrong on purpose: the server must see 10, the size of "hello body".
  r.header.Set("Content-Length", "999");  // the body decides
  r.header.Set("X-Second", "2");
  r.SetBody("hello body");
  HTTPClient client(5s);
  auto resp = client.Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 201);
  EXPECT_EQ((*resp)->status, "201 Created");
  auto req = seen.get_future().get();
  EXPECT_EQ(req.body, "hello body");
  EXPECT_EQ(req.get_header_value("Content-Length"), "10");
  EXPECT_EQ(req.get_header_value("X-First"), "1");
  EXPECT_EQ(req.get_header_value("X-Second"), "2");
  // libcurl can add "Expect: 100-continue" to an upload by itself, and it must not go out here.
  EXPECT_FALSE(req.has_header("Expect"));
}

TEST(HTTPClientTest, StreamedRequestBodiesAreSent) {
  std::vector<httplib::Request> seen;
  std::mutex mu;
  testsupport::HttpServer srv;
  srv.server().Put("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard l(mu);
    seen.push_back(req);
    res.status = 200;
  });
  srv.Start();
  const std::string payload(200000, 'z');
  // Sends the same payload with its length known and then with -1, for unknown, which has to go
  // out chunked.
  for (int64_t length : {static_cast<int64_t>(payload.size()), int64_t{-1}}) {
    HTTPRequest r = get(srv.url() + "/upload");
    r.method = "PUT";
    r.body = std::make_shared<base::StringReader>(payload);
    r.contentLength = length;
    auto resp = HTTPClient(5s).Do(r);
    ASSERT_TRUE(resp) << resp.error().message();
  }
  // Read without the lock: each Do returned only after its handler had stored the request and
  // answered.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, payload);
  EXPECT_EQ(seen[0].get_header_value("Content-Length"), "200000");
  EXPECT_EQ(seen[1].body, payload);
  EXPECT_EQ(seen[1].get_header_value("Transfer-Encoding"), "chunked");
}

// A POST without a body must still state a length of zero, so that the server knows nothing
// follows.
TEST(HTTPClientTest, EmptyPostSendsZeroLength) {
  std::promise<httplib::Request> seen;
  testsupport::HttpServer srv;
  srv.server().Post("/empty", [&](const httplib::Request& req, httplib::Response& res) {
    seen.set_value(req);
    res.status = 204;
  });
  srv.Start();
  HTTPRequest r = get(srv.url() + "/empty");
  r.method = "POST";
  auto resp = HTTPClient(5s).Do(r);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->statusCode, 204);
  auto req = seen.get_future().get();
  EXPECT_EQ(req.get_header_value("Content-Length"), "0");
  EXPECT_EQ(req.body, "");
}

// With the line break let through, X-Injected would become a header of its own. The check on the
// message tells this refusal from a failure to connect to the port.
TEST(HTTPClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  HTTPRequest r = get("http://127.0.0.1:1/x");
  r.header.Set("X-Token", "abc\r\nX-Injected: 1");
  auto resp = HTTPClient(1s).Do(r);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().message().find("invalid header field value for \"X-Token\""), std::string::npos);
}

TEST(HTTPClientTest, ProxyComesFromTheEnvironmentUnlessTurnedOff) {
  std::promise<std::string> target;
  testsupport::HttpServer proxy;
  // A client sends an HTTP proxy the absolute URL as the request target. The handler therefore
  // matches everything and records the target, which proves the route taken.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target.set_value(req.target);
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  // Both spellings are set and both NO_PROXY forms emptied, so the settings of the machine running
  // the test cannot change the result.
  ScopedEnv http("HTTP_PROXY", proxy.url());
  ScopedEnv lower("http_proxy", proxy.url());
  ScopedEnv none("NO_PROXY", "");
  ScopedEnv noneLower("no_proxy", "");

  // Names under .invalid are reserved and never resolve, so an answer can only have come through
  // the proxy.
  auto viaProxy = HTTPClient(5s).Do(get("http://objects.telvar-test.invalid/n/ns"));
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  EXPECT_EQ(*ReadBody(**viaProxy), "via proxy");
  EXPECT_EQ(target.get_future().get(), "http://objects.telvar-test.invalid/n/ns");

  // Without proxy the made-up host cannot be reached at all.
  auto direct = HTTPClient(5s, Transport{.proxy = ProxyMode::None}).Do(get("http://objects.telvar-test.invalid/n/ns"));
  EXPECT_FALSE(direct);
}

// Both variables point to a port where no proxy is expected, so a client that used it would fail
// instead of reading "direct".
TEST(HTTPClientTest, LoopbackPeersAreNeverProxied) {
  testsupport::HttpServer srv;
  srv.server().Get("/direct",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.Start();
  ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:1");
  ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
  auto resp = HTTPClient(5s).Do(get(srv.url() + "/direct"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*ReadBody(**resp), "direct");
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testsupport::SharedRsaKey();
    cert_ = testsupport::SelfSignedCertPem(key_.get(), "127.0.0.1", "IP:127.0.0.1");
    certFile_ = dir_.Write("cert.pem", cert_);
    keyFile_ = dir_.Write("key.pem", testsupport::Pkcs8Pem(key_.get()));
  }

  // Returns the server before it is started, so that a test can still add handlers or change the
  // TLS context.
  std::unique_ptr<testsupport::HttpServer> server() {
    auto s = std::make_unique<testsupport::HttpServer>(certFile_, keyFile_);
    s->server().Get("/ok",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    return s;
  }

  testsupport::TempDir dir_;
  testsupport::PKey key_;
  std::string cert_, certFile_, keyFile_;
};

TEST_F(TlsTest, PoolTrustsExactlyTheGivenBundle) {
  auto srv = server();
  srv->Start();

  auto trusted = HTTPClient(5s, Transport{.proxy = ProxyMode::None, .caPool = cert_}).Do(get(srv->url() + "/ok"));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*ReadBody(**trusted), "secure");

  // The system store does not know the test certificate.
  auto system = HTTPClient(5s).Do(get(srv->url() + "/ok"));
  EXPECT_FALSE(system);

  // Nor does a pool holding only another certificate.
  auto other = testsupport::SelfSignedCertPem(testsupport::GenerateRsaKey(1024).get(), "127.0.0.1", "IP:127.0.0.1");
  // The other certificate names the same address, so it is the missing trust that must make this
  // fail, not the name.
  auto wrong = HTTPClient(5s, Transport{.caPool = other}).Do(get(srv->url() + "/ok"));
  EXPECT_FALSE(wrong);
}

// Records read ahead of the reader: the last ones sit in the TLS layer with
// the socket already drained, and must still reach the reader.
TEST_F(TlsTest, LargeBodyArrivesWholeThroughSmallReadsOrASink) {
  // The odd 77 bytes keep the size off a multiple of 16 KiB, the most plaintext a TLS record can
  // hold.
  std::string payload(5 * 1024 * 1024 + 77, '\0');
  // Letters alternate 13 apart and move on by one every 1000 bytes, the size of the read buffer
  // below: index 0 is 'a', 1 is 'n' and 1000 is 'b'.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + (i * 13 + i / 1000) % 26);
  auto srv = server();
  srv->server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  srv->Start();
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "into a sink" : "in reads");
    auto resp = HTTPClient(30s, Transport{.proxy = ProxyMode::None, .caPool = cert_}).Do(get(srv->url() + "/big"));
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    if (sink) {
      auto streamed = (*resp)->body->WriteTo([&](std::string_view chunk) -> base::Result<void> {
        got.append(chunk);
        return {};
      });
      ASSERT_TRUE(streamed) << streamed.error().message();
    } else {
      // Small reads: the transfer pauses and resumes many times with
      // records held in the TLS layer.
      char buf[1000];
      for (;;) {
        auto n = (*resp)->body->Read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf, *n);
      }
    }
    EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
  }
}

TEST_F(TlsTest, ServerOfferingOnlyNonApprovedSuitesIsRefused) {
  auto srv = server();
  // The cast relies on the fixture having built the server with a certificate and key, which makes
  // it an SSLServer.
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(srv->server()).ssl_context();
  // The cipher list below does not govern TLS 1.3 suites. Without this cap both sides could agree
  // on one of those and the handshake would succeed.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "AES128-SHA"), 1);
  srv->Start();
  // The certificate is trusted here, so that it cannot be the reason for the refusal.
  auto resp = HTTPClient(5s, Transport{.caPool = cert_}).Do(get(srv->url() + "/ok"));
  ASSERT_FALSE(resp);
}

}  // namespace
}  // namespace telvar::cloudclient
