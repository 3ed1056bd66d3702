/*
 * Opens libcurl with dlopen and fills one process-wide table of function pointers through which it
 * is then called. load_curl runs the private loader once and gives later callers the same outcome.
 * g_api and g_error are written during that one run and just read afterwards, so they need no lock
 * of their own. curl() returns the table without checking it, so a successful load_curl has to
 * come first.
 */
#include "curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace oriel_http_client::detail {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

CurlApi g_api;
std::string g_error;

// F is the exact pointer type of the slot in CurlApi, so the untyped address from dlsym gets its
// signature from there.
template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (slot == nullptr) g_error = std::string(kLibrary) + ": missing symbol " + name;
  return slot != nullptr;
}

// The && chain stops at the first symbol that fails to bind, so g_error names that one.
bool load() {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    g_error = why ? why : std::string("cannot load ") + kLibrary;
    return false;
  }
  // The library stays loaded for the life of the process.
  const bool ok = bind(lib, "curl_global_init", g_api.global_init) &&
                  bind(lib, "curl_easy_init", g_api.easy_init) &&
                  bind(lib, "curl_easy_cleanup", g_api.easy_cleanup) &&
                  bind(lib, "curl_easy_setopt", g_api.easy_setopt) &&
                  bind(lib, "curl_easy_getinfo", g_api.easy_getinfo) &&
                  bind(lib, "curl_easy_perform", g_api.easy_perform) &&
                  bind(lib, "curl_easy_strerror", g_api.easy_strerror) &&
                  bind(lib, "curl_share_init", g_api.share_init) &&
                  bind(lib, "curl_share_cleanup", g_api.share_cleanup) &&
                  bind(lib, "curl_share_setopt", g_api.share_setopt) &&
                  bind(lib, "curl_slist_append", g_api.slist_append) &&
                  bind(lib, "curl_slist_free_all", g_api.slist_free_all);
  if (!ok) return false;
  if (const CURLcode rc = g_api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // easy_strerror was bound above, so it can explain the code even though global initialisation
    // failed.
    g_error = std::string(kLibrary) + ": initialisation failed: " + g_api.easy_strerror(rc);
    return false;
  }
  return true;
}

}  // namespace

const CurlApi* load_curl(std::string& error) {
  static std::once_flag once;
  static bool loaded = false;
  // A failed load is not tried again: call_once counts the normal return as done, and later
  // callers get the saved g_error.
  std::call_once(once, [] { loaded = load(); });
  if (!loaded) {
    error = g_error;
    return nullptr;
  }
  return &g_api;
}

const CurlApi& curl() { return g_api; }

}  // namespace oriel_http_client::detail
