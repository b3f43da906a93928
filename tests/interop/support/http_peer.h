// A real HTTP(S) server on loopback for the tests of the web client and its users: Python's
// http.server (with its ssl module for HTTPS) running http_peer.py, scripted per path and
// recording every request it gets. For HTTPS a CA and a server certificate are made per run
// with openssl; tests trust that CA by pointing SSL_CERT_FILE at CaFile() (a ScopedEnv).
// A peer that cannot be started fails its test: Start reports why.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace interop {

// How the peer answers one path, written as HttpReply().Status(404).Body("no").
struct HttpReply {
  int status = 200;
  std::string body;  // any bytes
  std::vector<std::pair<std::string, std::string>> headers;
  size_t size = 0;        // "x" bytes after the body
  double delay = 0;       // seconds before the answer starts
  double drip = 0;        // seconds before each byte of the body
  bool reset = false;     // the body, then a TCP reset although more was announced
  bool noLength = false;  // no Content-Length: the body ends when the connection closes
  std::string redirect;   // sent as Location (give a 3xx status)

  HttpReply& Status(int s) { return status = s, *this; }
  HttpReply& Body(std::string b) { return body = std::move(b), *this; }
  HttpReply& Header(std::string name, std::string value) {
    return headers.emplace_back(std::move(name), std::move(value)), *this;
  }
  HttpReply& Size(size_t n) { return size = n, *this; }
  HttpReply& Delay(double seconds) { return delay = seconds, *this; }
  HttpReply& Drip(double seconds) { return drip = seconds, *this; }
  HttpReply& Reset() { return reset = true, *this; }
  HttpReply& NoLength() { return noLength = true, *this; }
  HttpReply& Redirect(int s, std::string location) {
    return status = s, redirect = std::move(location), *this;
  }
};

// One request as the peer received it.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (any letter case); "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpPeer {
public:
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Plain HTTP.
  bool Start(std::string& error);
  // HTTPS with a certificate for the subject alternative names given (openssl's form), issued
  // by a CA of this peer's own.
  bool StartTls(std::string& error,
                const std::string& certificateNames = "DNS:localhost,IP:127.0.0.1");
  void Stop();

  // Sets how a path is answered, from the next request on.
  void Route(const std::string& path, const HttpReply& reply);

  // "http://127.0.0.1:<port>" (or https) followed by the target ("/path?query").
  std::string Url(const std::string& target) const;
  unsigned Port() const { return port_; }
  // The PEM file of this peer's CA (HTTPS only).
  std::string CaFile() const;

  // The requests received so far, oldest first.
  std::vector<HttpRequest> Requests() const;
  // Waits until at least count requests have arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
  bool Launch(std::string& error, const std::vector<std::string>& tlsFiles);
  bool MakeCertificates(std::string& error, const std::string& names);
  void WriteRoutes();

  talvox::test::TempDir dir_;
  PeerProcess process_;
  bool tls_ = false;
  unsigned port_ = 0;
  std::map<std::string, HttpReply> routes_;
};

// A loopback port on which an HTTP peer listened a moment ago and nothing listens now: a
// connection there is refused. 0 when no peer could be started.
unsigned RefusingPort();

}  // namespace interop
