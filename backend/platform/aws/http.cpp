/*
 * Sends one HTTP request per Send call through libcurl, which is loaded on first use, and gathers
 * status, headers and body into an HttpResponse. Each call builds its own easy and multi handles,
 * drives them in a poll loop that the context's AfterDone callback can wake, and maps curl's
 * outcome to an error kind and tag. The file also holds the header lookup and the parsing of
 * endpoint URLs.
 */
#include "backend/platform/aws/http.h"

#include <algorithm>

#include "backend/platform/text.h"

#include "backend/platform/aws/curl_api.h"

namespace vex::aws {
namespace {

// Returning size*n tells curl the whole chunk was taken; a smaller count would abort the transfer.
size_t OnBody(char *data, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(data, size * n);
  return size * n;
}

// Splits a line at its first colon, lowercases the name and trims the value; e.g. "Content-Type:
// text/xml\r\n" gives ("content-type", "text/xml"). Other lines, such as the blank end line, are
// dropped.
size_t OnHeader(char *data, size_t size, size_t n, void *user) {
  std::string_view line(data, size * n);
  auto *headers = static_cast<HeaderList *>(user);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    headers->emplace_back(AsciiLower(line.substr(0, colon)), std::string(value));
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear(); // a new response (after a 100 Continue) starts afresh
  }
  return size * n;
}

using Easy = std::unique_ptr<CURL, decltype(curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(curl_multi_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(curl_slist_free_all)>;

class CurlTransport final : public HttpTransport {
public:
  explicit CurlTransport(CurlTransportOptions opts) : opts_(std::move(opts)) {}

  Result<HttpResponse> Send(const ContextPtr &ctx, const HttpRequest &req) override {
    if (auto err = ctx->Err()) {
      return *err;
    }
    // libcurl is opened by the first Send, so a missing library fails each request rather than the
    // transport's construction.
    if (Status loaded = LoadLibcurl(); !loaded.ok()) {
      return loaded.error();
    }
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    Multi multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi) {
      return Error(ErrorKind::kBrokenConnection, "could not start an HTTP transfer",
                   kTransportFailed);
    }
    CURL *e = easy.get();
    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Slist headers(nullptr, curl_slist_free_all);
    for (const auto &[name, value] : req.headers) {
      const std::string line = name + ": " + value;
      curl_slist *next = curl_slist_append(headers.get(), line.c_str());
      if (next == nullptr) {
        return Error(ErrorKind::kBrokenConnection, "could not build the request headers",
                     kTransportFailed);
      }
      // Released before reset: append returns the same head when the list is not empty, and
      // resetting to that pointer would free the list it just grew.
      headers.release();
      headers.reset(next);
    }
    // An empty Expect header keeps curl from waiting for 100 Continue.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Only http and https, no redirects, peer and host checks on; NOSIGNAL keeps curl from using
    // signals, which matters in a threaded process.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.caBundle.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caBundle.c_str());
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // curl reads POSTFIELDS from req.body without a copy, which holds because the transfer ends
    // inside Send; a method other than POST keeps the body and swaps the verb.
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp.headers);
    if (auto deadline = ctx->Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The remaining time becomes curl's total limit, at least 1 ms, since 0 means no limit to
      // curl; a deadline already past gives 1.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    curl_multi_add_handle(multi.get(), e);

    // The wake-up must be stopped before the multi handle goes away; Stop
    // waits for a callback that already runs.
    struct Waker {
      AfterDoneHandle h;
      ~Waker() { h.Stop(); }
    } waker{ctx->AfterDone([m = multi.get()] { curl_multi_wakeup(m); })};

    // Each turn lets curl work, then polls up to 1 s; the waker cuts the poll short when the
    // context ends, and the loop stops on that, on a perform failure or on completion.
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        break;
      }
      if (ctx->Done()) {
        break;
      }
      if (running > 0) {
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      }
    }
    waker.h.Stop();
    CURLcode rc = CURLE_OK;
    int left = 0;
    bool finished = false;
    // Only a DONE message carries a result; none means the loop left early.
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    curl_multi_remove_handle(multi.get(), e);
    // An ended context takes precedence over curl's result, so cancellation and deadline come back
    // as the context's own error.
    if (auto err = ctx->Err()) {
      return *err;
    }
    if (!finished) {
      return Error(ErrorKind::kBrokenConnection, "the HTTP transfer stopped unexpectedly",
                   kTransportFailed);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // curl's clock may run out a moment before the context's timer: the
      // call still ended by its deadline, and must not be taken for a
      // time-out of the service that a retry could mend.
      if (auto deadline = ctx->Deadline();
          deadline && Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
        // This gives the context's timer a moment to fire, so that its own error can be returned.
        ctx->WaitFor(std::chrono::milliseconds(100));
        if (auto err = ctx->Err()) {
          return *err;
        }
        return Error(ErrorKind::kDeadline, std::string(kDeadlineExceeded));
      }
    }
    if (rc != CURLE_OK) {
      std::string text = "send request failed: ";
      text += errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      // Failures before any connection are tagged apart from time-outs and other failures; e.g. an
      // unknown host gets kTransportConnectFailed.
      const bool nothingSent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                               rc == CURLE_COULDNT_RESOLVE_PROXY;
      const char *what = nothingSent                      ? kTransportConnectFailed
                         : rc == CURLE_OPERATION_TIMEDOUT ? kTransportTimedOut
                                                          : kTransportFailed;
      return Error(ErrorKind::kBrokenConnection, std::move(text), what);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
  }

private:
  CurlTransportOptions opts_;
};

} // namespace

// Exact match, so callers pass a lowercase name as OnHeader stores them; the first match wins and
// an absent header gives an empty string.
std::string HttpResponse::Header(std::string_view lowerName) const {
  for (const auto &[k, v] : headers) {
    if (k == lowerName) {
      return v;
    }
  }
  return {};
}

std::shared_ptr<HttpTransport> NewCurlTransport(CurlTransportOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

Result<UrlParts> ParseEndpointUrl(std::string_view url) {
  UrlParts p;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return Error("invalid endpoint URL " + std::string(url) + ": it needs http:// or https://");
  }
  p.scheme = AsciiLower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") {
    return Error("invalid endpoint URL " + std::string(url) + ": it needs http:// or https://");
  }
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  p.hostPort = std::string(rest.substr(0, slash));
  p.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An "@", space, "?" or "#" in the host part is rejected, which keeps user info and queries out
  // of it.
  if (p.hostPort.empty() || p.hostPort.find_first_of("@ ?#") != std::string::npos) {
    return Error("invalid endpoint URL " + std::string(url));
  }
  if (const auto q = p.path.find_first_of("?#"); q != std::string::npos) {
    p.path.resize(q);
  }
  return p;
}

} // namespace vex::aws
