// libcurl, loaded by the first request that needs it rather than with the core: only the command
// line's downloads use it, and the chain of libraries it links (LDAP, SASL, Kerberos, SSH, RTMP,
// PSL, zstd) would otherwise be mapped and bound by every process that loads the core. The library
// stays loaded for the rest of the process. Thread-safe.
#pragma once

#include <curl/curl.h>

#include <string>

#include "tarnwick-core/hcommon/error.h"

namespace tarnwick::hcommon {

// The libcurl functions the core calls.
struct CurlFunctions {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
};

// The process's libcurl (libcurl.so.4, curl_global_init done), loaded on the first call; a
// failure ("cannot load libcurl.so.4: <reason>") is given again to every later call.
Result<const CurlFunctions*> Curl();

// Loads `soname` and finds the functions, without the global initialisation (tests name a
// library that is not there).
Result<CurlFunctions> LoadCurlFunctions(const std::string& soname);

}  // namespace tarnwick::hcommon
