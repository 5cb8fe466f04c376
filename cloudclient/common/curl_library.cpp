#include "cloudclient/common/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace telvar::cloudclient {
namespace {

// The soname of the ABI the client is compiled against.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded : CurlLibrary {
  void* handle = nullptr;
  decltype(&::curl_global_cleanup) globalCleanup = nullptr;
};

std::mutex& loadMutex() {
  static std::mutex* mu = new std::mutex();  // used by detached passes, never destroyed
  return *mu;
}

// The library while anything holds it.
std::weak_ptr<const CurlLibrary>& current() {
  static auto* held = new std::weak_ptr<const CurlLibrary>();
  return *held;
}

std::string dlText() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

template <class F>
bool resolve(void* handle, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(handle, name));
  return into != nullptr;
}

// Runs with the load mutex held.
base::Result<std::shared_ptr<const CurlLibrary>> load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Failf("cannot load {}: {}", kSoname, dlText());
  auto lib = std::make_unique<Loaded>();
  lib->handle = handle;
  decltype(&::curl_global_init) globalInit = nullptr;
  bool ok = resolve(handle, "curl_global_init", globalInit) && resolve(handle, "curl_global_cleanup", lib->globalCleanup);
#define TELVAR_CURL_RESOLVE(name) ok = ok && resolve(handle, "curl_" #name, lib->name);
  TELVAR_CURL_ENTRY_POINTS(TELVAR_CURL_RESOLVE)
#undef TELVAR_CURL_RESOLVE
  if (!ok) {
    std::string why = dlText();
    ::dlclose(handle);
    return base::Failf("cannot load {}: {}", kSoname, why);
  }
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    ::dlclose(handle);
    return base::Failf("cannot initialise {}: error {}", kSoname, static_cast<int>(rc));
  }
  // The last holder's release cleans up and unloads. A load that races it
  // finds the library still mapped and counted twice, so the unload then only
  // drops a count.
  std::shared_ptr<const CurlLibrary> shared(lib.release(), [](const CurlLibrary* p) {
    auto* loaded = static_cast<const Loaded*>(p);
    {
      std::lock_guard lock(loadMutex());
      loaded->globalCleanup();
      ::dlclose(loaded->handle);
    }
    delete loaded;
  });
  current() = shared;
  return shared;
}

}  // namespace

base::Result<std::shared_ptr<const CurlLibrary>> HoldCurl() {
  std::lock_guard lock(loadMutex());
  if (auto held = current().lock()) return held;
  return load();
}

}  // namespace telvar::cloudclient
