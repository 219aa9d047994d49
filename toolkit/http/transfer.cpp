#include "toolkit/http/transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace tk::http::detail {

void Control::abort(ErrorKind kind) {
  int expected = -1;
  kind_.compare_exchange_strong(expected, static_cast<int>(kind));
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::optional<ErrorKind> Control::aborted() const {
  int k = kind_.load();
  if (k < 0) return std::nullopt;
  return static_cast<ErrorKind>(k);
}

void initCurl() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

namespace {

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return ErrorKind::connectionError;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CERTPROBLEM:
      return ErrorKind::badCertificate;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::badResponse;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::receiveTimeout;
    default:
      return ErrorKind::unknown;
  }
}

}  // namespace

struct TransferRun {
  TransferRun(const Prepared& r, Control& c, const Events& e) : req(r), control(c), events(e) {}
  const Prepared& req;
  Control& control;
  const Events& events;
  Outcome out;
  FILE* file = nullptr;
  int writeError = 0;  // the errno of the first refused write of the body to the file
  std::string tempPath;
  std::int64_t lastUp = -1, lastDown = -1;
  std::size_t received = 0;

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<TransferRun*>(p);
    const size_t len = size * n;
    // A body without a length (or longer than it said) is cut off at the limit; returning less
    // than was handed over makes libcurl end the transfer.
    if (self->req.maxBodySize && len > *self->req.maxBodySize - self->received) {
      self->out.bodyTooLarge = true;
      return 0;
    }
    self->received += len;
    if (self->file) {
      const size_t written = std::fwrite(data, 1, len, self->file);
      if (written < len && self->writeError == 0) self->writeError = errno;
      return written;
    }
    self->out.response.body.append(data, len);
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<TransferRun*>(p);
    std::string line(data, size * n);
    line.erase(base::trimEnd(line, "\r\n").size());
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect or an interim 1xx): its headers replace the old ones.
      self->out.response.headers = Headers();
      auto sp = line.find(' ');
      if (sp != std::string::npos) {
        self->out.response.status = std::atoi(line.c_str() + sp + 1);
        self->out.haveStatus = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value(
          base::trimStart(std::string_view(line).substr(colon + 1), base::kAsciiBlanks));
      self->out.response.headers.add(line.substr(0, colon), value);
    }
    return size * n;
  }

  static int onProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<TransferRun*>(p);
    if (self->control.aborted()) return 1;
    if (dlnow != self->lastDown || ulnow != self->lastUp) {
      self->lastDown = dlnow;
      self->lastUp = ulnow;
      if (self->events.progress) self->events.progress(ulnow, dlnow);
    }
    return 0;
  }

  static int onConnected(void* p, char*, char*, int, int) {
    auto* self = static_cast<TransferRun*>(p);
    if (self->events.connected) self->events.connected();
    return CURL_PREREQFUNC_OK;
  }

  bool openTempFile() {
    const auto& target = *req.downloadTo;
    auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    tempPath = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = mkstemp(tempPath.data());
    if (fd < 0) {
      out.kind = ErrorKind::unknown;
      out.message = "cannot create a file beside " + target.string() + ": " + std::strerror(errno);
      return false;
    }
    file = fdopen(fd, "wb");
    return file != nullptr;
  }

  void closeFile(bool keep) {
    if (!file) return;
    bool good = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    if (!good && writeError == 0) writeError = errno;
    good = std::fclose(file) == 0 && good;
    if (!good && writeError == 0) writeError = errno;
    file = nullptr;
    if (keep && good) {
      out.tempFile = tempPath;
    } else {
      unlink(tempPath.c_str());
      if (keep) {
        out.ok = false;
        out.kind = ErrorKind::unknown;
        // The disk's reason (a full disk, say) is what the user can act on.
        out.message = "cannot write " + req.downloadTo->string() +
                      (writeError != 0 ? ": " + std::string(std::strerror(writeError)) : "");
      }
    }
  }

  void run() {
    if (req.downloadTo && !openTempFile()) return;
    CURL* easy = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : req.headerLines) headers = curl_slist_append(headers, h.c_str());

    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    switch (req.route.kind) {
      case ProxyRoute::Kind::direct:
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // also shuts out proxy variables
        break;
      case ProxyRoute::Kind::proxy:
        curl_easy_setopt(easy, CURLOPT_PROXY, req.route.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // no_proxy of the environment ignored
        break;
      case ProxyRoute::Kind::environment:
        break;
    }
    if (req.maxBodySize) {
      // A larger announced length is refused before the body is read.
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.maxBodySize));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferRun::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferRun::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferRun::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferRun::onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);

    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    {
      std::lock_guard lock(control.mutex_);
      control.multi_ = multi;
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!control.aborted()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        finished = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
      std::lock_guard lock(control.mutex_);
      control.multi_ = nullptr;
    }
    if (auto aborted = control.aborted(); aborted && (!finished || result != CURLE_OK)) {
      out.ok = false;
      out.kind = *aborted;
      out.message = errorKindName(*aborted);
    } else if (result == CURLE_OK) {
      out.ok = true;
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      if (effective) out.response.effectiveUrl = effective;
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      out.response.status = static_cast<int>(status);
      out.haveStatus = true;
    } else {
      out.ok = false;
      out.kind = kindOf(result);
      out.message = errbuf[0] ? errbuf : curl_easy_strerror(result);
      if (result == CURLE_WRITE_ERROR && writeError != 0) {
        out.message = "cannot write " + req.downloadTo->string() + ": " + std::strerror(writeError);
      }
      if (result == CURLE_FILESIZE_EXCEEDED) out.bodyTooLarge = true;
      if (out.bodyTooLarge) out.kind = ErrorKind::badResponse;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    closeFile(out.ok);
  }
};

Outcome perform(const Prepared& request, Control& control, const Events& events) {
  TransferRun run(request, control, events);
  run.run();
  return std::move(run.out);
}

}  // namespace tk::http::detail
