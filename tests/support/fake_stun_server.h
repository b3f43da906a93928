// A STUN server on loopback that plays a NAT between itself and the client (RFC 3489 tests):
// it listens on 127.0.0.1 and 127.0.0.2, each on two ports, and CHANGED-ADDRESS names the other
// address and port. The model says how the "NAT" maps and filters; tests of the STUN client and
// of anything that takes sockets from it use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ptlib/pstring.h"
#include "ptlib/stun.h"

namespace talvox::test {

typedef std::vector<BYTE> StunBytes;

inline void StunPut16(StunBytes& b, unsigned v) {
  b.push_back(BYTE(v >> 8));
  b.push_back(BYTE(v));
}

// An address attribute (family IPv4) of the type.
inline void StunPutAddress(StunBytes& b, unsigned type, const char* ip, unsigned port) {
  StunPut16(b, type);
  StunPut16(b, 8);
  b.push_back(0);
  b.push_back(1);
  StunPut16(b, port);
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  const BYTE* p = reinterpret_cast<const BYTE*>(&a.s_addr);
  b.insert(b.end(), p, p + 4);
}

struct NatModel {
  enum Mapping { Real, Fixed, PerDestination, Sequential };
  enum Filter { Open, AddressRestricted, PortRestricted };
  Mapping mapping = Real;
  Filter filter = Open;
  bool honourChange = true;  // answer from the address and port that was asked for
  bool includeMapped = true;
  bool includeChanged = true;
  bool alternateIPDown = false;  // requests to 127.0.0.2 are lost
  bool silent = false;           // every request is lost
  WORD replyType = PSTUNMessage::BindingResponse;
  int answerEvery = 1;       // answer only every n-th request
  int loseClientNumber = 0;  // requests of the n-th client socket (1-based) are lost
  WORD sequentialBase = 40001;
  WORD sequentialStep = 1;
  bool wrongId = false;
};

// The public address that the mapping models other than Real give.
inline const char* const kMappedIP = "198.51.100.7";

class FakeStunServer {
public:
  FakeStunServer() {
    for (int attempt = 0; attempt < 50 && !ok_; ++attempt)
      ok_ = Bind();
    if (ok_)
      thread_ = std::thread([this] { Run(); });
  }
  ~FakeStunServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    for (int fd : fds_)
      if (fd >= 0)
        close(fd);
  }
  bool Ok() const { return ok_; }
  WORD Port() const { return ports_[0]; }
  WORD AltPort() const { return ports_[1]; }
  PString Address() const { return psprintf("127.0.0.1:%u", unsigned(ports_[0])); }

  void SetModel(const NatModel& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = m;
    sentTo_.clear();
    clients_.clear();
    seen_ = 0;
  }
  int Requests() const { return requests_; }

private:
  static in_addr_t IP(int index) { return htonl(index < 2 ? 0x7f000001 : 0x7f000002); }
  WORD PortOf(int index) const { return ports_[index % 2]; }

  bool Bind() {
    for (int& fd : fds_) {
      if (fd >= 0)
        close(fd);
      fd = -1;
    }
    for (int portIdx = 0; portIdx < 2; ++portIdx) {
      for (int ipIdx = 0; ipIdx < 2; ++ipIdx) {
        int index = ipIdx * 2 + portIdx;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = IP(index);
        sa.sin_port = htons(ipIdx == 0 ? 0 : ports_[portIdx]);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
          close(fd);
          return false;
        }
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ports_[portIdx] = ntohs(sa.sin_port);
        fds_[index] = fd;
      }
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      pollfd pfd[4];
      for (int i = 0; i < 4; ++i)
        pfd[i] = {fds_[i], POLLIN, 0};
      if (poll(pfd, 4, 20) <= 0)
        continue;
      for (int i = 0; i < 4; ++i)
        if (pfd[i].revents & POLLIN)
          Handle(i);
    }
  }

  void Handle(int index) {
    BYTE buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        recvfrom(fds_[index], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Only a Binding Request counts, its length as its header says: the ports were the kernel's
    // to give, and a datagram meant for their last holder (another test's RTP, a SIP repeat) may
    // still come in.
    if (n < 20 || buf[0] != 0 || buf[1] != 1 || ((buf[2] << 8) | buf[3]) != n - 20)
      return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    WORD clientPort = ntohs(from.sin_port);
    if (model_.silent || (model_.alternateIPDown && index >= 2))
      return;
    int clientNumber = ClientNumber(clientPort);
    if (clientNumber == model_.loseClientNumber)
      return;
    sentTo_.insert({clientPort, index});
    if (++seen_ % model_.answerEvery != 0)
      return;

    bool changeIP = false, changePort = false;
    for (ssize_t off = 20; off + 4 <= n;) {
      unsigned type = (buf[off] << 8) | buf[off + 1], len = (buf[off + 2] << 8) | buf[off + 3];
      if (type == 3 && len == 4 && off + 8 <= n) {
        changeIP = buf[off + 7] & 4;
        changePort = buf[off + 7] & 2;
      }
      off += 4 + len;
    }
    int replyFrom = index;
    if (model_.honourChange) {
      if (changeIP)
        replyFrom ^= 2;
      if (changePort)
        replyFrom ^= 1;
    }
    if (!FilterPasses(clientPort, replyFrom))
      return;

    StunBytes reply;
    StunPut16(reply, model_.replyType);
    StunPut16(reply, 0);
    reply.insert(reply.end(), buf + 4, buf + 20);
    if (model_.wrongId)
      reply[4] ^= 0xff;
    if (model_.includeMapped) {
      WORD mappedPort = clientPort;
      const char* mappedIP = "127.0.0.1";
      switch (model_.mapping) {
        case NatModel::Real: break;
        case NatModel::Fixed:
          mappedIP = kMappedIP;
          mappedPort = 40000;
          break;
        case NatModel::PerDestination:
          mappedIP = kMappedIP;
          mappedPort = WORD(40000 + index);
          break;
        case NatModel::Sequential:
          mappedIP = kMappedIP;
          mappedPort = WORD(model_.sequentialBase + (clientNumber - 1) * model_.sequentialStep);
          break;
      }
      StunPutAddress(reply, 1, mappedIP, mappedPort);
    }
    if (model_.includeChanged)
      StunPutAddress(reply, 5, (index ^ 2) < 2 ? "127.0.0.1" : "127.0.0.2", PortOf(index ^ 1));
    reply[2] = BYTE((reply.size() - 20) >> 8);
    reply[3] = BYTE(reply.size() - 20);
    sendto(fds_[replyFrom], reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
           fromLen);
  }

  int ClientNumber(WORD clientPort) {
    for (size_t i = 0; i < clients_.size(); ++i)
      if (clients_[i] == clientPort)
        return int(i) + 1;
    clients_.push_back(clientPort);
    return int(clients_.size());
  }

  bool FilterPasses(WORD clientPort, int from) const {
    switch (model_.filter) {
      case NatModel::Open: return true;
      case NatModel::PortRestricted: return sentTo_.count({clientPort, from}) > 0;
      case NatModel::AddressRestricted:
        for (int i = 0; i < 4; ++i)
          if ((i >> 1) == (from >> 1) && sentTo_.count({clientPort, i}) > 0)
            return true;
        return false;
    }
    return false;
  }

  bool ok_ = false;
  std::atomic<bool> stop_{false};
  int fds_[4] = {-1, -1, -1, -1};
  WORD ports_[2] = {0, 0};
  std::thread thread_;
  mutable std::mutex mutex_;
  NatModel model_;
  std::set<std::pair<WORD, int>> sentTo_;
  std::vector<WORD> clients_;
  std::atomic<int> requests_{0};
  int seen_ = 0;
};

// A STUN client with short reply time-outs, so that silence costs little, whose NAT type a test
// can set.
class QuickStunClient : public PSTUNClient {
  PCLASSINFO(QuickStunClient, PSTUNClient);

public:
  explicit QuickStunClient(const PString& server, WORD portBase = 0, WORD portMax = 0,
                           WORD pairBase = 0, WORD pairMax = 0)
      : PSTUNClient(server, portBase, portMax, pairBase, pairMax) {
    replyTimeout = PTimeInterval(60);
  }
  void SetKnownType(NatTypes t) { RememberNatType(t); }
  BOOL Open(PUDPSocket& s) { return OpenSocket(s, singlePortInfo, PIPSocket::Address::GetAny()); }
  WORD ServerPort() const { return serverPort; }
};

}  // namespace talvox::test
