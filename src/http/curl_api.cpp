// Run-time loading of libcurl.
#include "http/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/sprintf.h"

namespace kedo::http {
namespace {

template <class F>
bool resolve(void* lib, const char* name, F*& out, std::string& missing) {
  out = reinterpret_cast<F*>(dlsym(lib, name));
  if (out == nullptr && missing.empty())
    missing = name;
  return out != nullptr;
}

Result<const CurlApi*> load() {
  static CurlApi api;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(Sprintf("unable to load libcurl: %s", why ? why : "unknown error"));
  }
  std::string missing;
  resolve(lib, "curl_global_init", api.global_init, missing);
  resolve(lib, "curl_easy_init", api.easy_init, missing);
  resolve(lib, "curl_easy_setopt", api.easy_setopt, missing);
  resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing);
  resolve(lib, "curl_easy_perform", api.easy_perform, missing);
  resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing);
  resolve(lib, "curl_easy_reset", api.easy_reset, missing);
  resolve(lib, "curl_easy_strerror", api.easy_strerror, missing);
  resolve(lib, "curl_slist_append", api.slist_append, missing);
  resolve(lib, "curl_slist_free_all", api.slist_free_all, missing);
  resolve(lib, "curl_multi_init", api.multi_init, missing);
  resolve(lib, "curl_multi_setopt", api.multi_setopt, missing);
  resolve(lib, "curl_multi_add_handle", api.multi_add_handle, missing);
  resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing);
  resolve(lib, "curl_multi_socket_action", api.multi_socket_action, missing);
  resolve(lib, "curl_multi_info_read", api.multi_info_read, missing);
  resolve(lib, "curl_multi_cleanup", api.multi_cleanup, missing);
  resolve(lib, "curl_multi_strerror", api.multi_strerror, missing);
  if (!missing.empty()) {
    return Error(Sprintf("unable to load libcurl: missing symbol %s", missing));
  }
  CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return Error(Sprintf("unable to load libcurl: %s", api.easy_strerror(code)));
  }
  // The library stays loaded for the rest of the process.
  return static_cast<const CurlApi*>(&api);
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static std::once_flag once;
  static Result<const CurlApi*> loaded = Error("unable to load libcurl: not loaded");
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace kedo::http
