// telvar-devcloud: a local stand-in for the cloud services the plugin talks
// to, for rehearsals on a laptop. See tools/devcloud/server.h.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/common/base/duration.h"
#include "agent/common/base/io.h"
#include "agent/common/ensurefips/tls_policy.h"
#include "tools/devcloud/pki.h"
#include "tools/devcloud/sample.h"
#include "tools/devcloud/server.h"

namespace {

constexpr const char* kUsage = R"(usage:
  telvar-devcloud generate --state DIR [--tag KEY=VALUE]... [--namespace NS]
                           [--system-packages [--dpkg-sig PROGRAM]]
      Writes key material (kept when present), the instance document, the
      rollout documents and signed sample packages into DIR. With
      --system-packages the packages are real .rpm and .deb files of both
      variants, built and signed with rpmbuild, rpmsign, dpkg-deb, dpkg-sig
      and gpg; the signing key's public half is DIR/pki/package-signing.asc.
  telvar-devcloud serve --state DIR [--port N] [--env-file FILE] [--token-ttl DURATION]
                        [--imds v1,v2] [--log FILE] [--tls-port N]
      Serves metadata, federation and object storage on 127.0.0.1 (port 0:
      any free port). --env-file receives the plugin's settings
      (TELVAR_IMDS_BASE_URL, TELVAR_OBJECTSTORAGE_ENDPOINT,
      QELM_SDK_AUTH_CLIENT_REGION_URL) once the port is bound. With
      --tls-port (0: any free port) the same services are served over TLS
      too, with a certificate for 127.0.0.1 issued by DIR/pki/root-ca.pem
      under the plugin's own TLS policy; the env file then also names that
      base as TELVAR_DEVCLOUD_TLS_URL (point TELVAR_OBJECTSTORAGE_ENDPOINT
      at it to download over TLS).
)";

struct Args {
  std::string command;
  std::string state;
  int port = 0;
  std::string envFile;
  std::string logFile;
  std::string tokenTtl = "15m";
  std::string imds = "v1,v2";
  std::string ns;
  std::vector<std::string> tags;
  bool systemPackages = false;
  std::string dpkgSig;
  int tlsPort = -1;  // no TLS
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "telvar-devcloud: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) usage("");
  a.command = argv[1];
  if (a.command == "-h" || a.command == "--help" || a.command == "help") {
    std::cout << kUsage;
    std::exit(0);
  }
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--state")
      a.state = value();
    else if (flag == "--port")
      a.port = std::atoi(value().c_str());
    else if (flag == "--env-file")
      a.envFile = value();
    else if (flag == "--log")
      a.logFile = value();
    else if (flag == "--token-ttl")
      a.tokenTtl = value();
    else if (flag == "--imds")
      a.imds = value();
    else if (flag == "--namespace")
      a.ns = value();
    else if (flag == "--tag")
      a.tags.push_back(value());
    else if (flag == "--system-packages")
      a.systemPackages = true;
    else if (flag == "--dpkg-sig")
      a.dpkgSig = value();
    else if (flag == "--tls-port")
      a.tlsPort = std::atoi(value().c_str());
    else
      usage("unknown flag " + flag);
  }
  if (a.state.empty()) usage("--state is required");
  return a;
}

int generate(const Args& a) {
  telvar::devcloud::SampleOptions options;
  options.namespaceName = a.ns;
  options.systemPackages = a.systemPackages;
  if (!a.dpkgSig.empty()) options.tools.dpkgSig = a.dpkgSig;
  if (!a.tags.empty()) options.tags.clear();
  for (const auto& tag : a.tags) {
    auto eq = tag.find('=');
    if (eq == std::string::npos) usage("--tag wants KEY=VALUE");
    options.tags[tag.substr(0, eq)] = tag.substr(eq + 1);
  }
  if (auto r = telvar::devcloud::GenerateSamples(a.state, options); !r) {
    std::cerr << "telvar-devcloud: " << r.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format(
      "sample cloud written to {}\n"
      "  instance    {}\n  tenancy     {}\n"
      "  packages    {}, {} and {} (the last fails verification){}\n"
      "  rollouts    {}/rollouts/{{stable,canary,broken}}.yml\n",
      a.state, options.identity.instance, options.identity.tenancy, telvar::devcloud::kStableVersion,
      telvar::devcloud::kCanaryVersion, telvar::devcloud::kBrokenVersion,
      a.systemPackages ? ", .rpm and .deb, signed by pki/package-signing.asc" : "", a.state);
  return 0;
}

int serve(const Args& a) {
  auto ttl = telvar::base::ParseDuration(a.tokenTtl);
  if (!ttl || *ttl < std::chrono::seconds(1)) usage("--token-ttl wants a duration such as 15m");

  std::FILE* logOut = stderr;
  if (!a.logFile.empty()) {
    logOut = std::fopen(a.logFile.c_str(), "a");
    if (!logOut) {
      std::cerr << "telvar-devcloud: cannot open " << a.logFile << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  auto logMutex = std::make_shared<std::mutex>();
  telvar::devcloud::ServerOptions options;
  options.stateDir = a.state;
  options.tokenTtlSeconds = std::chrono::duration_cast<std::chrono::seconds>(*ttl).count();
  options.imdsV1 = a.imds.find("v1") != std::string::npos;
  options.imdsV2 = a.imds.find("v2") != std::string::npos;
  options.log = [logOut, logMutex](const std::string& line) {
    std::lock_guard lock(*logMutex);
    std::fprintf(logOut, "%s\n", line.c_str());
    std::fflush(logOut);
  };
  auto cloud = telvar::devcloud::DevCloud::Open(options);
  if (!cloud) {
    std::cerr << "telvar-devcloud: " << cloud.error().message();
    if (cloud.error().cause()) std::cerr << ": " << cloud.error().cause()->message();
    std::cerr << "\n";
    return 1;
  }

  // Signals are taken by a thread of their own so the server can be stopped
  // from outside its handler threads.
  // A background job of a script starts with SIGINT ignored; reset it so
  // the signal thread receives it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  (*cloud)->Register(server);
  int port =
      a.port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", a.port) ? a.port : -1);
  if (port <= 0) {
    std::cerr << "telvar-devcloud: cannot listen on 127.0.0.1:" << a.port << "\n";
    return 1;
  }
  std::string base = fmt::format("http://127.0.0.1:{}", port);

  // The TLS twin: the same handlers, so a client can take any one service
  // over TLS. The server picks the suite, so every client (the plugin, curl,
  // a bare copy) gets the same one.
  std::unique_ptr<httplib::SSLServer> tlsServer;
  std::string tlsBase;
  if (a.tlsPort >= 0) {
    auto pki = telvar::devcloud::LoadPki(a.state + "/pki");
    auto identity = pki ? telvar::devcloud::IssueLoopbackServerCert(*pki)
                        : telvar::base::Result<telvar::devcloud::ServerIdentity>(std::unexpected(pki.error()));
    if (!identity) {
      std::cerr << "telvar-devcloud: TLS certificate: " << identity.error().message() << "\n";
      return 1;
    }
    tlsServer = std::make_unique<httplib::SSLServer>(identity->cert.get(), identity->key.get());
    SSL_CTX* ctx = tlsServer->ssl_context();
    if (!tlsServer->is_valid() || ctx == nullptr || !telvar::ensurefips::ApplyTlsPolicy(ctx)) {
      std::cerr << "telvar-devcloud: cannot set up the TLS server\n";
      return 1;
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    (*cloud)->Register(*tlsServer);
    int tp = a.tlsPort == 0 ? tlsServer->bind_to_any_port("127.0.0.1")
                            : (tlsServer->bind_to_port("127.0.0.1", a.tlsPort) ? a.tlsPort : -1);
    if (tp <= 0) {
      std::cerr << "telvar-devcloud: cannot listen on 127.0.0.1:" << a.tlsPort << "\n";
      return 1;
    }
    tlsBase = fmt::format("https://127.0.0.1:{}", tp);
  }

  if (!a.envFile.empty()) {
    std::string env = fmt::format(
        "TELVAR_IMDS_BASE_URL={0}\nTELVAR_OBJECTSTORAGE_ENDPOINT={0}\nQELM_SDK_AUTH_CLIENT_REGION_URL={0}\n", base);
    if (!tlsBase.empty()) env += "TELVAR_DEVCLOUD_TLS_URL=" + tlsBase + "\n";
    std::string tmp = a.envFile + ".tmp";
    if (auto r = telvar::base::WriteFile(tmp, env, 0644); !r || std::rename(tmp.c_str(), a.envFile.c_str()) != 0) {
      std::cerr << "telvar-devcloud: cannot write " << a.envFile << "\n";
      return 1;
    }
  }
  options.log(fmt::format("serving {} on {}{} (tenancy {})", a.state, base, tlsBase.empty() ? "" : " and " + tlsBase,
                          (*cloud)->Tenancy()));

  std::thread signals([&server, &tlsServer, set]() {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    if (tlsServer) tlsServer->stop();
  });
  signals.detach();
  std::thread tlsListener;
  if (tlsServer) tlsListener = std::thread([&tlsServer] { tlsServer->listen_after_bind(); });
  server.listen_after_bind();
  if (tlsListener.joinable()) tlsListener.join();
  options.log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  if (a.command == "generate") return generate(a);
  if (a.command == "serve") return serve(a);
  usage("unknown command " + a.command);
}
