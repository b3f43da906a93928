// HTTP(S) GET for the update check and the provider's web look-ups, over libcurl.
//
// The same rules hold for every request the program makes:
// - TLS: the server's certificate and host name are always checked, against the system's CA
//   bundle, or the file that SSL_CERT_FILE names (handed to libcurl, which does not read the
//   variable itself).
// - Limits: 10 s to connect, 30 s for the whole request including redirects, 1 MiB of body
//   (a longer body fails the request and nothing of it is kept). An abort check, asked at least
//   about once a second while a request runs, ends it early.
// - Redirects are followed here, at most 5, to http or https only and never from https to http.
//   A caller's Authorization header goes only to the scheme, host and port of the first URL.
// - HTTP/1.1, no compression asked for, no signals (the resolver runs on libcurl's own thread),
//   proxies from the environment as libcurl reads them (http_proxy, https_proxy, no_proxy).
// - Traces name a request by scheme, host and port only: web-service URLs carry passwords and
//   digests in their paths and queries. libcurl's own verbose output stays off.
//
// One client serves one thread at a time; it keeps its connection between requests unless a
// request asks not to persist.
#pragma once

#include <functional>

#include "ptlib/object.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/url.h"

class PHTTPClient : public PObject {
  PCLASSINFO(PHTTPClient, PObject);

public:
  static constexpr PINDEX DefaultMaxBodySize = 1024 * 1024;
  static constexpr int MaxRedirects = 5;

  // The product name goes out as the User-Agent header (none when empty).
  explicit PHTTPClient(const PString& product = PString());
  ~PHTTPClient() override;
  PHTTPClient(const PHTTPClient&) = delete;
  PHTTPClient& operator=(const PHTTPClient&) = delete;

  // GET of the URL: TRUE with the body in document for a 2xx answer; FALSE, with document
  // empty, for any other answer or a failed request. persist FALSE closes the connection after
  // the request.
  BOOL GetTextDocument(const PURL& url, PString& document, BOOL persist = TRUE);

  // GET with extra request headers (name -> value). TRUE when an answer arrived, whatever its
  // status, with the final status (after redirects) and its body; FALSE when the request failed
  // (status 0, body empty).
  BOOL GetDocument(const PURL& url, const PStringToString& headers, int& status, PString& body,
                   BOOL persist = TRUE);

  // Why the last request failed ("" after one that got an answer), naming no URL.
  const PString& GetLastError() const { return lastError_; }

  // The limits, for callers (and tests) that need them lower.
  void SetConnectTimeout(const PTimeInterval& timeout) { connectTimeout_ = timeout; }
  void SetRequestTimeout(const PTimeInterval& timeout) { requestTimeout_ = timeout; }
  void SetMaxBodySize(PINDEX size) { maxBodySize_ = size; }

  // Asked while a request runs; true ends it as a failure.
  void SetAbortCheck(std::function<bool()> check) { abortCheck_ = std::move(check); }

private:
  struct Transfer;
  bool Perform(const PURL& url, const PStringToString& headers, bool persist, long& status,
               PString& body);

  PString product_;
  void* curl_ = nullptr;  // the easy handle, kept for its connection
  PTimeInterval connectTimeout_{0, 10};
  PTimeInterval requestTimeout_{0, 30};
  PINDEX maxBodySize_ = DefaultMaxBodySize;
  std::function<bool()> abortCheck_;
  PString lastError_;
};
