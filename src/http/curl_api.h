// CurlApi: the libcurl functions the HTTP client uses, resolved at run time on first use.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace kedo::http {

// Function pointers into libcurl. Loading the library lazily keeps its start-up cost (and the
// dozens of libraries it pulls in) out of every command that needs no network.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  void (*easy_reset)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_pause)(CURL* curl, int bitmask);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* curl);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeoutMs,
                          int* ready);
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t fd, int events, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags);
  CURLUcode (*url_get)(CURLU* handle, CURLUPart what, char** part, unsigned int flags);
  void (*free)(void* p);
};

// Loads libcurl once per process (later calls return the same table or the same failure) and
// initialises it. The first call must happen before other threads use libcurl. Most commands
// make their first request on the main thread; `kedo update` makes its first one on the
// download worker thread while the main thread only waits and draws the progress bar, so no
// other thread touches libcurl then either. Fails with "unable to load libcurl: ...".
Result<const CurlApi*> LoadCurl();

}  // namespace kedo::http
