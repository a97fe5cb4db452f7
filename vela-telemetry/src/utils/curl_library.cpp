/*
 * Builds the table of libcurl entry points from a shared library file and keeps one initialised
 * copy for the whole process. load_curl_library resolves every symbol by name into the CurlLibrary
 * fields. curl_library runs that once for the default soname inside load_once, then runs libcurl's
 * global initialisation.
 */
#include "utils/curl_library.hpp"

#include <mutex>
#include <optional>

namespace vela::utils {

CurlLibrary load_curl_library(const std::string& file) {
  SharedLibrary library(file, "the HTTP client library");
  CurlLibrary lib{};
  library.resolve("curl_global_init", lib.global_init);
  library.resolve("curl_easy_init", lib.easy_init);
  library.resolve("curl_easy_cleanup", lib.easy_cleanup);
  library.resolve("curl_easy_reset", lib.easy_reset);
  library.resolve("curl_easy_setopt", lib.easy_setopt);
  library.resolve("curl_easy_getinfo", lib.easy_getinfo);
  library.resolve("curl_easy_perform", lib.easy_perform);
  library.resolve("curl_easy_strerror", lib.easy_strerror);
  library.resolve("curl_share_init", lib.share_init);
  library.resolve("curl_share_setopt", lib.share_setopt);
  library.resolve("curl_share_cleanup", lib.share_cleanup);
  library.resolve("curl_slist_append", lib.slist_append);
  library.resolve("curl_slist_free_all", lib.slist_free_all);
  library.resolve("curl_url", lib.url);
  library.resolve("curl_url_cleanup", lib.url_cleanup);
  library.resolve("curl_url_set", lib.url_set);
  library.resolve("curl_url_get", lib.url_get);
  library.resolve("curl_free", lib.free);
  // The returned table holds bare function pointers into this library, so they stay callable only
  // while the library remains loaded after `library` goes out of scope.
  library.keep_loaded();
  return lib;
}

const CurlLibrary& curl_library() {
  return load_once<CurlLibrary>([] {
    CurlLibrary lib = load_curl_library(CURL_LIBRARY_NAME);
    // A non-OK code throws from the load callback with libcurl's own text, instead of returning
    // the table.
    if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      throw LibraryUnavailable(std::string("cannot initialise the HTTP client library: ") + lib.easy_strerror(rc));
    return lib;
  });
}

}  // namespace vela::utils
