// A SIP peer made of one raw UDP socket on loopback, for tests of the SIP endpoint and its
// transactions: it records every datagram with its sender and arrival time and lets a script
// answer each parsed message. Also a plain counting socket (an RTP port of the far end).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sip/sippdu.h"
#include "support/free_ports.h"
#include "support/wait.h"

namespace siptest {

// One UDP socket on loopback (or the given address) with a thread that hands every datagram to a
// handler. Declare it last in a class that uses it: it stops its thread before the members the
// handler touches go.
class LoopbackUdp {
public:
  using Handler = std::function<void(const char* data, size_t size, WORD fromPort)>;

  explicit LoopbackUdp(Handler handler, in_addr_t host = htonl(INADDR_LOOPBACK))
      : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    port_ = talvox::test::BindLoopback(fd_, host);  // 0, which no test can reach, if unbound
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackUdp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  WORD Port() const { return port_; }
  void SendTo(WORD port, const std::string& data, in_addr_t host = htonl(INADDR_LOOPBACK)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = host;
    to.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

private:
  void Run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        handler_(buf.data(), size_t(n), ntohs(from.sin_port));
    }
  }

  Handler handler_;
  int fd_;
  WORD port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RawSipPeer {
public:
  using Clock = std::chrono::steady_clock;
  struct Datagram {
    std::string data;
    WORD fromPort;
    Clock::time_point when;
  };
  // A datagram that parsed as SIP, with the time it came.
  struct Arrival {
    Clock::time_point when;
    SIP_PDU pdu;
  };
  // Runs on the peer's own thread for every datagram that parses; fromPort is its sender's.
  using Script = std::function<void(RawSipPeer&, const SIP_PDU&, WORD fromPort)>;

  // host: the address the peer listens on, in text form.
  explicit RawSipPeer(Script script = nullptr, const char* host = "127.0.0.1")
      : script_(std::move(script)), host_(host),
        socket_([this](const char* data, size_t size, WORD from) { OnDatagram(data, size, from); },
                ::inet_addr(host)) {}
  RawSipPeer(const RawSipPeer&) = delete;
  RawSipPeer& operator=(const RawSipPeer&) = delete;

  WORD Port() const { return socket_.Port(); }
  PString HostPort() const { return PString(host_.c_str()) + ":" + PString(Port()); }

  void SendTo(WORD port, const std::string& data) { socket_.SendTo(port, data); }
  // To another address than loopback (an interface of a host with several).
  void SendTo(const PString& host, WORD port, const std::string& data) {
    socket_.SendTo(port, data, ::inet_addr(host.str().c_str()));
  }
  // The answer to a request, with extra header lines ("Name: value\r\n" each).
  void Answer(const SIP_PDU& request, WORD toPort, int code,
              const std::string& extra = std::string()) {
    SIP_PDU response(request, code);
    if (!extra.empty()) {
      std::string text = response.Build().str();
      text.insert(text.find("\r\n") + 2, extra);
      SendTo(toPort, text);
      return;
    }
    SendTo(toPort, response.Build().str());
  }
  // The answer as the far end of a dialogue gives it: every answer past 100 tags the To header.
  void Reply(const SIP_PDU& request, WORD toPort, int code) {
    SIP_PDU response(request, code);
    if (code > 100)
      response.GetMIME().SetTo(request.GetMIME().GetTo() + ";tag=peer");
    std::string data;
    response.Build(data);
    SendTo(toPort, data);
  }

  // Every datagram, parsed or not, in order.
  std::vector<Datagram> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // The datagrams that parse, with the given method (SIP_PDU::NumMethods: responses), or all of
  // them for a negative method.
  std::vector<Arrival> Arrivals(int method = -1) {
    std::vector<Arrival> out;
    for (const Datagram& d : Received()) {
      SIP_PDU pdu;
      if (pdu.Parse(d.data.data(), d.data.size()) && (method < 0 || pdu.GetMethod() == method))
        out.push_back({d.when, pdu});
    }
    return out;
  }
  std::vector<SIP_PDU> Messages(int method) {
    std::vector<SIP_PDU> out;
    for (Arrival& a : Arrivals(method))
      out.push_back(a.pdu);
    return out;
  }
  size_t Count(int method) { return Arrivals(method).size(); }
  // The requests of the method in order, each once however often it was retransmitted.
  std::vector<SIP_PDU> DistinctRequests(int method) {
    std::set<std::string> seen;
    std::vector<SIP_PDU> out;
    for (const SIP_PDU& pdu : Messages(method))
      if (seen.insert(pdu.GetMIME().GetCallID().str() + " " + pdu.GetMIME().GetCSeq().str()).second)
        out.push_back(pdu);
    return out;
  }
  size_t Requests(int method) { return DistinctRequests(method).size(); }

private:
  void OnDatagram(const char* data, size_t size, WORD from) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({std::string(data, size), from, Clock::now()});
    }
    SIP_PDU pdu;
    if (script_ && pdu.Parse(data, size))
      script_(*this, pdu, from);
  }

  Script script_;
  std::mutex mutex_;
  std::vector<Datagram> received_;
  std::string host_;
  LoopbackUdp socket_;  // last: its thread ends before the members above go
};

// The descriptors this process has open.
inline size_t OpenDescriptorCount() {
  size_t n = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

// Whether a UDP socket of this process is bound to `port`: its socket's inode is among the
// descriptors of /proc/self/fd.
inline bool OwnUdpPort(WORD port) {
  std::set<unsigned long> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0)
      inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.find(':');
    if (colon != std::string::npos &&
        std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inodes.count(inode) != 0)
      return true;
  }
  return false;
}

// A UDP socket on loopback that only counts what reaches it (an RTP port of the far end).
class UdpCounter {
public:
  UdpCounter()
      : socket_([this](const char*, size_t, WORD from) {
          ++count_;
          // A sender keeps its port while it sends: it is looked up once.
          auto known = senders_.find(from);
          if (known == senders_.end())
            known = senders_.emplace(from, OwnUdpPort(from)).first;
          if (known->second)
            ++own_;
        }) {}
  WORD Port() const { return socket_.Port(); }
  unsigned Count() const { return count_.load(); }
  // Only the datagrams a socket of this process sent: other programs on the machine (tests run
  // side by side) may still send to a port that was theirs before this counter took it.
  unsigned OwnCount() const { return own_.load(); }

private:
  std::atomic<unsigned> count_{0};
  std::atomic<unsigned> own_{0};
  std::map<WORD, bool> senders_;  // the socket's thread only
  LoopbackUdp socket_;
};

}  // namespace siptest
