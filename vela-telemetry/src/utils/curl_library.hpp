#pragma once
// libcurl, loaded on first use. Most runs of the program never speak HTTP (--version, usage
// errors, local diagnostics), and linking libcurl would make every one of them load its thirty
// libraries at start. Code includes <curl/curl.h> for types and constants only and calls
// libcurl through the table below.

#include <curl/curl.h>

#include <string>

#include "utils/shared_library.hpp"

namespace vela::utils {

// The libcurl functions the program uses. The *_setopt and *_getinfo entries are the variadic
// C functions themselves: pass values of the type libcurl documents for each option.
struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// The soname the program is built against (libcurl's ABI has kept this name since 2006).
inline constexpr const char* CURL_LIBRARY_NAME = "libcurl.so.4";

// Loads libcurl once per process (thread-safe), resolves the table and runs curl_global_init;
// the library stays loaded until exit. Throws LibraryUnavailable, on every call, if it cannot.
const CurlLibrary& curl_library();

// The same for a library file of the caller's choice, without the process-wide caching:
// tests use it to see the failure texts.
CurlLibrary load_curl_library(const std::string& file);

}  // namespace vela::utils
