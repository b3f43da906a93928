#include "ptlib/httpclient.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ptlib/ptrace.h"

namespace {

CURL* Handle(void* curl) {
  return static_cast<CURL*>(curl);
}

bool IsWebScheme(const PString& scheme) {
  return scheme == "http" || scheme == "https";
}

bool SameOrigin(const PURL& a, const PURL& b) {
  return a.GetScheme() == b.GetScheme() && (a.GetHostName() *= b.GetHostName()) &&
         a.GetPort() == b.GetPort();
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long Milliseconds(const PTimeInterval& interval) {
  PInt64 ms = interval.GetMilliSeconds();
  return ms < 1 ? 1 : (ms > 0x7fffffff ? 0x7fffffff : long(ms));
}

}  // namespace

// What one request's callbacks share with it.
struct PHTTPClient::Transfer {
  std::string body;
  size_t limit = 0;
  bool overLimit = false;
  const std::function<bool()>* abortCheck = nullptr;
  bool aborted = false;

  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->limit - t->body.size()) {
      t->overLimit = true;
      t->body.clear();
      return 0;  // anything but n fails the transfer
    }
    t->body.append(data, n);
    return n;
  }

  static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->abortCheck != nullptr && *t->abortCheck && (*t->abortCheck)()) {
      t->aborted = true;
      return 1;
    }
    return 0;
  }
};

PHTTPClient::PHTTPClient(const PString& product) : product_(product) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

PHTTPClient::~PHTTPClient() {
  if (curl_ != nullptr)
    curl_easy_cleanup(Handle(curl_));
}

BOOL PHTTPClient::GetTextDocument(const PURL& url, PString& document, BOOL persist) {
  int status = 0;
  PString body;
  document.MakeEmpty();
  if (!GetDocument(url, PStringToString(), status, body, persist))
    return FALSE;
  if (status / 100 != 2) {
    lastError_ = psprintf("answered %d", status);
    return FALSE;
  }
  document = body;
  return TRUE;
}

BOOL PHTTPClient::GetDocument(const PURL& url, const PStringToString& headers, int& status,
                              PString& body, BOOL persist) {
  long code = 0;
  status = 0;
  body.MakeEmpty();
  if (!Perform(url, headers, persist != FALSE, code, body)) {
    PTRACE(3, "HTTP\tGET " << url.AsString(PURL::HostPortOnly) << " failed: " << lastError_);
    body.MakeEmpty();
    return FALSE;
  }
  status = int(code);
  return TRUE;
}

bool PHTTPClient::Perform(const PURL& url, const PStringToString& headers, bool persist,
                          long& status, PString& body) {
  lastError_.MakeEmpty();
  if (curl_ == nullptr) {
    lastError_ = "libcurl could not be started";
    return false;
  }
  if (url.IsEmpty() || !IsWebScheme(url.GetScheme()) || url.GetHostName().IsEmpty()) {
    lastError_ = "not an http or https URL";
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(requestTimeout_.GetMilliSeconds());
  CURL* curl = Handle(curl_);
  PURL current = url;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      lastError_ = "timed out";
      return false;
    }

    Transfer transfer;
    transfer.limit = maxBodySize_ > 0 ? size_t(maxBodySize_) : 0;
    transfer.abortCheck = &abortCheck_;
    char errorText[CURL_ERROR_SIZE] = {0};

    curl_slist* headerList = nullptr;
    const bool sameOrigin = SameOrigin(url, current);
    for (const auto& header : headers) {
      if (!sameOrigin && (header.first *= "Authorization"))
        continue;
      headerList = curl_slist_append(headerList, (header.first + ": " + header.second).c_str());
    }

    // A reset keeps the connection cache and drops every option of the previous request.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, current.AsString().c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(connectTimeout_));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(left.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (caFile != nullptr && *caFile != '\0')
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, persist ? 0L : 1L);
    if (!product_.IsEmpty())
      curl_easy_setopt(curl, CURLOPT_USERAGENT, product_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.limit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    PTRACE(4, "HTTP\tGET " << current.AsString(PURL::HostPortOnly));
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headerList);

    if (result != CURLE_OK) {
      if (transfer.aborted)
        lastError_ = "aborted";
      else if (transfer.overLimit || result == CURLE_FILESIZE_EXCEEDED)
        lastError_ = psprintf("body longer than %d bytes", int(transfer.limit));
      else
        lastError_ =
            errorText[0] != '\0' ? PString(errorText) : PString(curl_easy_strerror(result));
      return false;
    }

    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(code) || location == nullptr || *location == '\0') {
      PTRACE(4, "HTTP\t" << current.AsString(PURL::HostPortOnly) << " answered " << code);
      status = code;
      body = PString(std::move(transfer.body));
      return true;
    }

    PURL next(location);
    if (redirects >= MaxRedirects) {
      lastError_ = psprintf("more than %d redirects", MaxRedirects);
      return false;
    }
    if (next.IsEmpty() || !IsWebScheme(next.GetScheme()) || next.GetHostName().IsEmpty()) {
      lastError_ = "redirect to something other than an http or https URL";
      return false;
    }
    if (current.GetScheme() == "https" && next.GetScheme() == "http") {
      lastError_ = "redirect from https to http";
      return false;
    }
    PTRACE(4, "HTTP\t" << current.AsString(PURL::HostPortOnly) << " answered " << code
                       << ", redirect to " << next.AsString(PURL::HostPortOnly));
    current = next;
  }
}
