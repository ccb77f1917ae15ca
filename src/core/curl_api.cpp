// dlopen of libcurl with every symbol the HTTP client uses resolved up front.
#include "core/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace tl::cli {

const CurlApi* curlApi(std::string& error) {
  static std::once_flag once;
  static CurlApi api{};
  static const CurlApi* loaded = nullptr;
  static std::string loadError;
  // The load runs once per process, and threads arriving meanwhile wait for it. A failure is
  // remembered too: later calls get the same text without another dlopen.
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved symbol fail here, not at some later call. The handle is never
    // closed, because the pointers in `api` lead into the library.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      loadError = std::string("libcurl is not available: ") + (why ? why : "dlopen failed");
      return;
    }
    bool complete = true;
    // The cast takes its type from the field passed in, so each pointer gets the signature the
    // curl header declares.
    auto resolve = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn) complete = false;
    };
    resolve(api.global_init, "curl_global_init");
    resolve(api.easy_init, "curl_easy_init");
    resolve(api.easy_cleanup, "curl_easy_cleanup");
    resolve(api.easy_setopt, "curl_easy_setopt");
    resolve(api.easy_getinfo, "curl_easy_getinfo");
    resolve(api.easy_perform, "curl_easy_perform");
    resolve(api.easy_strerror, "curl_easy_strerror");
    resolve(api.slist_append, "curl_slist_append");
    resolve(api.slist_free_all, "curl_slist_free_all");
    resolve(api.url, "curl_url");
    resolve(api.url_set, "curl_url_set");
    resolve(api.url_get, "curl_url_get");
    resolve(api.url_cleanup, "curl_url_cleanup");
    resolve(api.free, "curl_free");
    if (!complete) {
      loadError = "libcurl is not available: a required symbol is missing";
      return;
    }
    // Reached only with a full table; `loaded` is set last, so no caller gets a partly filled one.
    api.global_init(CURL_GLOBAL_DEFAULT);
    loaded = &api;
  });
  if (!loaded) error = loadError;
  return loaded;
}

}  // namespace tl::cli
