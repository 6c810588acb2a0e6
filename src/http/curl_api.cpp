// Run-time loading of libcurl.
#include "http/curl_api.h"

#include <string>

#include "base/dynlib.h"
#include "base/sprintf.h"

namespace kedo::http {
namespace {

// Resolves the libcurl functions into a CurlApi table and initialises the library, so that a
// caller gets either a table ready for use or an error. LoadCurl hands bindCurl to LoadOnce as the
// step that fills the table. The order matters: bind the symbols, check the library for an error,
// then call curl_global_init through the table.
Error bindCurl(DynLib& lib, CurlApi& api) {
  lib.Bind("curl_global_init", api.global_init);
  lib.Bind("curl_easy_init", api.easy_init);
  lib.Bind("curl_easy_setopt", api.easy_setopt);
  lib.Bind("curl_easy_getinfo", api.easy_getinfo);
  lib.Bind("curl_easy_perform", api.easy_perform);
  lib.Bind("curl_easy_cleanup", api.easy_cleanup);
  lib.Bind("curl_easy_reset", api.easy_reset);
  lib.Bind("curl_easy_strerror", api.easy_strerror);
  lib.Bind("curl_easy_pause", api.easy_pause);
  lib.Bind("curl_slist_append", api.slist_append);
  lib.Bind("curl_slist_free_all", api.slist_free_all);
  lib.Bind("curl_multi_init", api.multi_init);
  lib.Bind("curl_multi_setopt", api.multi_setopt);
  lib.Bind("curl_multi_add_handle", api.multi_add_handle);
  lib.Bind("curl_multi_remove_handle", api.multi_remove_handle);
  lib.Bind("curl_multi_perform", api.multi_perform);
  lib.Bind("curl_multi_poll", api.multi_poll);
  lib.Bind("curl_multi_socket_action", api.multi_socket_action);
  lib.Bind("curl_multi_info_read", api.multi_info_read);
  lib.Bind("curl_multi_cleanup", api.multi_cleanup);
  lib.Bind("curl_multi_strerror", api.multi_strerror);
  lib.Bind("curl_url", api.url);
  lib.Bind("curl_url_cleanup", api.url_cleanup);
  lib.Bind("curl_url_set", api.url_set);
  lib.Bind("curl_url_get", api.url_get);
  lib.Bind("curl_free", api.free);
  if (lib.error())
    return lib.error();
  // This is the first call through the table, so it must stay below the error check; libcurl wants
  // its global set-up done before its other functions are used.
  CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return Error(Sprintf("unable to load libcurl: %s", api.easy_strerror(code)));
  }
  return Error();
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  return LoadOnce<CurlApi>("libcurl.so.4", "libcurl", bindCurl);
}

}  // namespace kedo::http
