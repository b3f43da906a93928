#include "interop/support/sipp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace interop {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something holds the UDP port on 127.0.0.1 (a bind of our own fails).
bool PortTaken(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
  ::close(fd);
  return taken;
}

}  // namespace

SippPeer::SippPeer() : port(FreeUdpPort()) {}

bool SippPeer::Start(const std::string& scenario, const std::map<std::string, std::string>& keys,
                     const std::vector<std::string>& extra, std::string& error) {
  std::string text = scenario;
  for (const auto& [name, value] : keys) {
    const std::string mark = "[" + name + "]";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  // Variables a scenario only assigns (for check_it) count as used, or sipp refuses it.
  std::string names;
  const std::string assign = "assign_to=\"";
  for (size_t at = text.find(assign); at != std::string::npos; at = text.find(assign, at + 1)) {
    size_t start = at + assign.size();
    names += (names.empty() ? "" : ",") + text.substr(start, text.find('"', start) - start);
  }
  const size_t end = text.rfind("</scenario>");
  if (!names.empty() && end != std::string::npos)
    text.insert(end, "  <Reference variables=\"" + names + "\"/>\n");
  if (!WriteFile(dir.File("scenario.xml"), text)) {
    error = "cannot write the scenario";
    return false;
  }
  std::vector<std::string> argv = {"sipp",
                                   "-sf",
                                   dir.File("scenario.xml"),
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-m",
                                   std::to_string(calls),
                                   "-r",
                                   std::to_string(rate),
                                   "-nostdin",
                                   "-trace_msg",
                                   "-message_file",
                                   dir.File("messages.log"),
                                   "-trace_err",
                                   "-error_file",
                                   dir.File("errors.log")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return process.Start(argv, dir.File("sipp.log"), error);
}

bool SippPeer::StartCallee(const std::string& scenario,
                           const std::map<std::string, std::string>& keys, std::string& error) {
  if (!Start(scenario, keys, {}, error))
    return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!PortTaken(port)) {
    if (!process.IsRunning()) {
      error = "sipp ended at once: " + Errors();
      return false;
    }
    if (std::chrono::steady_clock::now() > end) {
      error = "sipp did not bind its port: " + Errors();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SippPeer::StartCaller(const std::string& scenario,
                           const std::map<std::string, std::string>& keys,
                           const std::string& target, std::string& error) {
  return Start(scenario, keys, {target}, error);
}

std::string SippPeer::Errors() const {
  return ReadFile(dir.File("errors.log")) + process.ReadLog();
}

std::string SippPeer::Messages() const {
  return ReadFile(dir.File("messages.log"));
}

}  // namespace interop
