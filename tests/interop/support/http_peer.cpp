#include "interop/support/http_peer.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/run_program.h"
#include "support/wait.h"

namespace interop {

namespace {

// Debian's interpreter, whatever else PATH offers first.
constexpr const char* Python = "/usr/bin/python3";

bool CaselessEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// JSON text of any bytes: the script turns it back into the same bytes through Latin-1.
std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (CaselessEqual(n, name))
      return v;
  return std::string();
}

bool HttpRequest::HasHeader(const std::string& name) const {
  for (const auto& header : headers)
    if (CaselessEqual(header.first, name))
      return true;
  return false;
}

HttpPeer::HttpPeer() : dir_("http-peer") {}

HttpPeer::~HttpPeer() {
  Stop();
}

bool HttpPeer::Start(std::string& error) {
  tls_ = false;
  return Launch(error, {});
}

bool HttpPeer::StartTls(std::string& error, const std::string& certificateNames) {
  tls_ = true;
  if (!MakeCertificates(error, certificateNames))
    return false;
  return Launch(error, {dir_.File("server.pem"), dir_.File("server.key")});
}

bool HttpPeer::MakeCertificates(std::string& error, const std::string& names) {
  if (!talvox::test::WriteText(dir_.File("server.ext"),
                               "subjectAltName=" + names +
                                   "\nbasicConstraints=CA:FALSE\n"
                                   "keyUsage=digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\n")) {
    error = "cannot write the certificate extensions";
    return false;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       dir_.File("ca.key"),
       "-out",
       dir_.File("ca.pem"),
       "-days",
       "2",
       "-subj",
       "/CN=Talvox test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir_.File("server.key"), "-out", dir_.File("server.csr"), "-subj",
       "/CN=talvox test server"},
      {"openssl", "x509", "-req", "-in", dir_.File("server.csr"), "-CA", dir_.File("ca.pem"),
       "-CAkey", dir_.File("ca.key"), "-CAcreateserial", "-out", dir_.File("server.pem"), "-days",
       "2", "-extfile", dir_.File("server.ext")},
  };
  for (const auto& step : steps) {
    const talvox::test::ProgramResult r = talvox::test::RunProgram(step);
    if (!r.started || r.exitCode != 0) {
      error = "openssl " + step[1] + " failed: " + r.output;
      return false;
    }
  }
  return true;
}

bool HttpPeer::Launch(std::string& error, const std::vector<std::string>& tlsFiles) {
  if (dir_.Path().empty()) {
    error = "no temporary folder for the HTTP peer";
    return false;
  }
  WriteRoutes();
  std::vector<std::string> argv = {Python, TALVOX_SOURCE_DIR "/tests/interop/support/http_peer.py",
                                   dir_.Path()};
  argv.insert(argv.end(), tlsFiles.begin(), tlsFiles.end());
  if (!process_.Start(argv, dir_.File("peer.log"), error))
    return false;
  const std::string portFile = dir_.File("port");
  if (!talvox::test::WaitUntil([&] { return !talvox::test::ReadText(portFile).empty(); })) {
    error = "the HTTP peer did not start listening: " + process_.ReadLog();
    return false;
  }
  port_ = unsigned(std::strtoul(talvox::test::ReadText(portFile).c_str(), nullptr, 10));
  return port_ != 0;
}

void HttpPeer::Stop() {
  process_.Stop();
}

void HttpPeer::Route(const std::string& path, const HttpReply& reply) {
  routes_[path] = reply;
  WriteRoutes();
}

void HttpPeer::WriteRoutes() {
  std::ostringstream json;
  json << "{";
  bool first = true;
  for (const auto& [path, r] : routes_) {
    json << (first ? "" : ",") << JsonString(path) << ":{\"status\":" << r.status
         << ",\"body\":" << JsonString(r.body) << ",\"size\":" << r.size << ",\"delay\":" << r.delay
         << ",\"drip\":" << r.drip << ",\"reset\":" << (r.reset ? "true" : "false")
         << ",\"noLength\":" << (r.noLength ? "true" : "false")
         << ",\"redirect\":" << JsonString(r.redirect) << ",\"headers\":[";
    for (size_t i = 0; i < r.headers.size(); ++i)
      json << (i ? "," : "") << "[" << JsonString(r.headers[i].first) << ","
           << JsonString(r.headers[i].second) << "]";
    json << "]}";
    first = false;
  }
  json << "}";
  // Replaced whole, so the peer never reads half a file.
  const std::string file = dir_.File("routes.json");
  talvox::test::WriteText(file + ".tmp", json.str());
  std::rename((file + ".tmp").c_str(), file.c_str());
}

std::string HttpPeer::Url(const std::string& target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + target;
}

std::string HttpPeer::CaFile() const {
  return dir_.File("ca.pem");
}

std::vector<HttpRequest> HttpPeer::Requests() const {
  std::vector<HttpRequest> requests;
  std::istringstream log(talvox::test::ReadText(dir_.File("requests.log")));
  std::string line;
  HttpRequest current;
  bool inRequest = false;
  while (std::getline(log, line)) {
    if (line.empty()) {
      if (inRequest)
        requests.push_back(current);
      current = HttpRequest();
      inRequest = false;
      continue;
    }
    if (!inRequest) {
      std::istringstream words(line);
      words >> current.method >> current.target;
      const size_t q = current.target.find('?');
      current.path = current.target.substr(0, q);
      current.query = q == std::string::npos ? std::string() : current.target.substr(q + 1);
      inRequest = true;
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon != std::string::npos)
      current.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return requests;
}

bool HttpPeer::WaitForRequests(size_t count, std::chrono::milliseconds limit) {
  return talvox::test::WaitUntil([&] { return Requests().size() >= count; }, limit,
                                 std::chrono::milliseconds(10));
}

unsigned RefusingPort() {
  HttpPeer peer;
  std::string error;
  if (!peer.Start(error))
    return 0;
  const unsigned port = peer.Port();
  peer.Stop();
  return port;
}

}  // namespace interop
