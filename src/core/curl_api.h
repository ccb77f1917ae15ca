// libcurl, loaded on first use. Only the commands that talk HTTP need it, and its dependency
// tree (TLS, Kerberos, LDAP, ...) would otherwise cost the daemon its start-up time and memory.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tl::cli {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The loaded library with curl_global_init done, or nullptr with `error` set.
const CurlApi* curlApi(std::string& error);

}  // namespace tl::cli
