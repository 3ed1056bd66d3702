#pragma once

// libcurl, loaded when the first HTTP client is made rather than when the program starts:
// the library and the dozens it pulls in cost most of a short command's start-up, and most
// commands never speak HTTP.

#include <curl/curl.h>

#include <string>

namespace oriel_http_client::detail {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded and globally initialised library, or null with `error` set to why it could
// not be loaded. Loads once per process; safe from any thread.
const CurlApi* load_curl(std::string& error);

// The loaded library; only valid after load_curl succeeded.
const CurlApi& curl();

}  // namespace oriel_http_client::detail
