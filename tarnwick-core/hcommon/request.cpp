#include "tarnwick-core/hcommon/request.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/text.h"
#include "tarnwick-core/hcommon/bounded_read.h"
#include "tarnwick-core/hcommon/curl_library.h"

namespace tarnwick::hcommon::request {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

struct Exchange {
  Response response;
  bool tooLarge = false;
};

// Bodies are held to the document limit (after any decompression): a larger one ends the
// transfer, as returning less than was handed over makes the library stop.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->response.Body.size() + size * count > kMaxDocumentSize) {
    ex->tooLarge = true;
    return 0;
  }
  ex->response.Body.append(data, size * count);
  return size * count;
}

// Header lines of every response in a redirect chain arrive here; each status line starts a
// new set, so the record keeps the final response's headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  line = base::trim(line);
  if (startsWithNoCase(line, "http/")) {
    ex->response.Header.clear();
    size_t space = line.find(' ');
    ex->response.Status = space == std::string_view::npos
                              ? std::string()
                              : std::string(base::trim(line.substr(space)));
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  ex->response.Header[CanonicalHeaderKey(base::trim(line.substr(0, colon)))].emplace_back(
      base::trim(line.substr(colon + 1)));
  return size * count;
}

std::string BodyTooLarge() { return DocumentTooLargeMessage("the body"); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string FirstHeader(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

bool IsBodyTooLarge(const Error& error) {
  const std::string tail = BodyTooLarge();
  return error.message.size() >= tail.size() &&
         error.message.compare(error.message.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsHttpUrl(std::string_view url) {
  return startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://");
}

Result<Response> Send(const std::string& method, const std::string& url, const Options& options) {
  if (method.empty()) return fail("empty method");
  if (url.empty()) return fail("empty url");
  if (!IsHttpUrl(url)) {
    size_t colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    return fail("unsupported protocol scheme \"" + scheme + "\": only http and https are fetched");
  }
  if (options.limit.count() <= 0) return fail("a request needs a positive time limit");
  auto loaded = Curl();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlFunctions& c = **loaded;
  std::unique_ptr<CURL, decltype(c.easy_cleanup)> curl(c.easy_init(), c.easy_cleanup);
  if (!curl) return fail("cannot create an HTTP request");
  CURL* h = curl.get();
  Exchange ex;
  char errorText[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!options.userAgent.empty()) c.easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  std::string proxy;
  if (options.proxyPort != 0) {
    // socks5h: the proxy resolves the host name, as a SOCKS5 dialer hands it over.
    proxy = "socks5h://127.0.0.1:" + std::to_string(options.proxyPort);
  }
  // The empty text switches proxies off, environment variables included.
  c.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = c.easy_perform(h);
  if (ex.tooLarge) return fail(method + " request failed: " + BodyTooLarge());
  if (rc != CURLE_OK) {
    std::string detail = errorText[0] != '\0' ? std::string(errorText) : c.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return fail(method + " request timed out after " + std::to_string(options.limit.count()) +
                  " ms");
    }
    return fail(method + " request failed: " + detail);
  }
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.StatusCode = static_cast<int>(status);
  if (ex.response.Status.empty()) ex.response.Status = std::to_string(status);
  return std::move(ex.response);
}

std::string MaskUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return MaskSecret(url);
  std::string_view rest = url.substr(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  bool hidden = authorityEnd != std::string_view::npos && authorityEnd + 1 < rest.size();
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
    hidden = true;
  }
  std::string out(url.substr(0, schemeEnd + 3));
  out += authority;
  if (hidden) out += "/***";
  return out;
}

std::string MaskSecret(std::string_view secret) {
  // A fixed number of asterisks, so the mask does not tell the secret's length either.
  if (secret.size() < 8) return "******";
  return std::string(secret.substr(0, 2)) + "******";
}

}  // namespace tarnwick::hcommon::request
