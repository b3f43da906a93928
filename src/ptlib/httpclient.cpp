#include "ptlib/httpclient.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ptlib/ptrace.h"

namespace {

// libcurl is opened (dlopen) by the first request, not linked: it and the libraries it needs
// (TLS, HTTP/2, IDN, LDAP, SSH ...) take some 7 MB in every process, which most runs never use.
// The file is that of the ABI the headers describe (libcurl.so.4 since 2006).
struct Curl {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_reset) easyReset;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
};

template <class F>
bool Bind(void* library, const char* symbol, F& function) {
  function = reinterpret_cast<F>(dlsym(library, symbol));
  return function != nullptr;
}

// Opened and started once per process, and kept to its end; nullptr every time when it cannot
// be (the reason in `error`).
const Curl* LoadCurl(PString& error) {
  static Curl curl{};
  static PString failure;
  static const bool loaded = [] {
    void* lib = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) {
      failure = dlerror();
      return false;
    }
    if (!Bind(lib, "curl_global_init", curl.globalInit) ||
        !Bind(lib, "curl_easy_init", curl.easyInit) ||
        !Bind(lib, "curl_easy_cleanup", curl.easyCleanup) ||
        !Bind(lib, "curl_easy_reset", curl.easyReset) ||
        !Bind(lib, "curl_easy_setopt", curl.easySetopt) ||
        !Bind(lib, "curl_easy_perform", curl.easyPerform) ||
        !Bind(lib, "curl_easy_getinfo", curl.easyGetinfo) ||
        !Bind(lib, "curl_easy_strerror", curl.easyStrerror) ||
        !Bind(lib, "curl_slist_append", curl.slistAppend) ||
        !Bind(lib, "curl_slist_free_all", curl.slistFreeAll)) {
      failure = "libcurl.so.4 lacks a function";
      return false;
    }
    // A look-up thread may still be in a transfer when the process ends (a window closing
    // leaves a slow look-up running rather than wait for it). OpenSSL's clean-up at exit would
    // free what that thread is using, so OpenSSL (started here, by libcurl, before anything
    // else of ours uses it) registers none: the end of the process frees it all.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "curl_global_init failed";
      return false;
    }
    return true;
  }();
  if (!loaded)
    error = failure;
  return loaded ? &curl : nullptr;
}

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

PHTTPClient::PHTTPClient(const PString& product) : product_(product) {}

PHTTPClient::~PHTTPClient() {
  PString unused;
  if (curl_ != nullptr)
    LoadCurl(unused)->easyCleanup(Handle(curl_));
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
  if (url.IsEmpty() || !IsWebScheme(url.GetScheme()) || url.GetHostName().IsEmpty()) {
    lastError_ = "not an http or https URL";
    return false;
  }
  PString loadError;
  const Curl* lib = LoadCurl(loadError);
  if (lib != nullptr && curl_ == nullptr)
    curl_ = lib->easyInit();
  if (curl_ == nullptr) {
    lastError_ = "libcurl could not be started";
    if (!loadError.IsEmpty())
      lastError_ += ": " + loadError;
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
      headerList = lib->slistAppend(headerList, (header.first + ": " + header.second).c_str());
    }

    // A reset keeps the connection cache and drops every option of the previous request.
    lib->easyReset(curl);
    lib->easySetopt(curl, CURLOPT_URL, current.AsString().c_str());
    lib->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    lib->easySetopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    lib->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easySetopt(curl, CURLOPT_VERBOSE, 0L);
    lib->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(connectTimeout_));
    lib->easySetopt(curl, CURLOPT_TIMEOUT_MS, long(left.count()));
    lib->easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    lib->easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (caFile != nullptr && *caFile != '\0')
      lib->easySetopt(curl, CURLOPT_CAINFO, caFile);
    lib->easySetopt(curl, CURLOPT_FORBID_REUSE, persist ? 0L : 1L);
    if (!product_.IsEmpty())
      lib->easySetopt(curl, CURLOPT_USERAGENT, product_.c_str());
    lib->easySetopt(curl, CURLOPT_HTTPHEADER, headerList);
    lib->easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(transfer.limit));
    lib->easySetopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::Write);
    lib->easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::Progress);
    lib->easySetopt(curl, CURLOPT_XFERINFODATA, &transfer);
    lib->easySetopt(curl, CURLOPT_ERRORBUFFER, errorText);

    PTRACE(4, "HTTP\tGET " << current.AsString(PURL::HostPortOnly));
    const CURLcode result = lib->easyPerform(curl);
    lib->easySetopt(curl, CURLOPT_HTTPHEADER, nullptr);
    lib->easySetopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    lib->slistFreeAll(headerList);

    if (result != CURLE_OK) {
      if (transfer.aborted)
        lastError_ = "aborted";
      else if (transfer.overLimit || result == CURLE_FILESIZE_EXCEEDED)
        lastError_ = psprintf("body longer than %d bytes", int(transfer.limit));
      else
        lastError_ = errorText[0] != '\0' ? PString(errorText) : PString(lib->easyStrerror(result));
      return false;
    }

    long code = 0;
    lib->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    char* location = nullptr;
    lib->easyGetinfo(curl, CURLINFO_REDIRECT_URL, &location);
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
