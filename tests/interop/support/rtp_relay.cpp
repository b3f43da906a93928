#include "interop/support/rtp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/free_ports.h"
#include "support/real_time.h"

namespace interop {

namespace {

sockaddr_in Loopback(unsigned port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  return addr;
}

int Bind(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = Loopback(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

// The payload of an RTP packet (RFC 3550 5.1): after the fixed header, the CSRC list and any
// header extension, without the padding. False when the datagram is not RTP.
bool Payload(const uint8_t* data, size_t size, size_t& from, size_t& to) {
  if (size < 12 || (data[0] >> 6) != 2)
    return false;
  from = 12 + 4 * size_t(data[0] & 0x0F);
  if ((data[0] & 0x10) != 0) {
    if (from + 4 > size)
      return false;
    from += 4 + 4 * size_t((data[from + 2] << 8) | data[from + 3]);
  }
  to = size;
  if ((data[0] & 0x20) != 0 && size > 0)
    to -= data[size - 1];
  return from <= to && to <= size;
}

}  // namespace

RtpRelay::RtpRelay() {
  for (int attempt = 0; attempt < 10 && !ready_; ++attempt) {
    for (int pair = 0; pair < 2; ++pair) {
      const unsigned base = talvox::test::FreeUdpRange(2, true);
      ports_[2 * pair] = base;
      ports_[2 * pair + 1] = base + 1;
      sockets_[2 * pair] = base == 0 ? -1 : Bind(base);
      sockets_[2 * pair + 1] = base == 0 ? -1 : Bind(base + 1);
    }
    ready_ = true;
    for (int fd : sockets_)
      ready_ = ready_ && fd >= 0;
    if (!ready_) {
      for (int& fd : sockets_) {
        if (fd >= 0)
          ::close(fd);
        fd = -1;
      }
    }
  }
}

RtpRelay::~RtpRelay() {
  Stop();
  for (int fd : sockets_)
    if (fd >= 0)
      ::close(fd);
}

void RtpRelay::SetRewrite(Direction direction, Rewrite rewrite) {
  rewrites_[direction] = std::move(rewrite);
}

bool RtpRelay::Start(unsigned sideARtpPort, unsigned sideBRtpPort) {
  if (!ready_ || running_)
    return false;
  // What A sends goes on to B, and the other way round.
  targets_[0] = sideBRtpPort;
  targets_[1] = sideBRtpPort + 1;
  targets_[2] = sideARtpPort;
  targets_[3] = sideARtpPort + 1;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RtpRelay::Stop() {
  running_ = false;
  if (thread_.joinable())
    thread_.join();
}

std::vector<RtpRelay::Packet> RtpRelay::Packets(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_[direction];
}

void RtpRelay::Run() {
  // A hop of the media path: held back by a busy machine, it would hand on bursts of late
  // packets, and the audio checks would measure the relay, not the user agents.
  talvox::test::RunInRealTime();
  pollfd polls[4];
  for (int i = 0; i < 4; ++i)
    polls[i] = {sockets_[i], POLLIN, 0};
  while (running_) {
    if (::poll(polls, 4, 50) <= 0)
      continue;
    for (int i = 0; i < 4; ++i)
      if ((polls[i].revents & POLLIN) != 0)
        Forward(i);
  }
}

void RtpRelay::Forward(int index) {
  uint8_t buffer[2048];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t got = ::recvfrom(sockets_[index], buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (got <= 0)
    return;
  // Where this side sends from is where it listens (symmetric RTP, RFC 4961).
  latched_[index] = ntohs(from.sin_port);
  std::vector<uint8_t> datagram(buffer, buffer + got);
  const bool rtp = index % 2 == 0;
  const Direction direction = index < 2 ? kAToB : kBToA;
  if (rtp) {
    size_t from = 0, to = 0;
    if (!Payload(datagram.data(), datagram.size(), from, to)) {
      ++dropped_;
      return;
    }
    Packet packet;
    packet.payloadType = datagram[1] & 0x7F;
    packet.sequence = uint16_t((datagram[2] << 8) | datagram[3]);
    packet.payload.assign(datagram.begin() + long(from), datagram.begin() + long(to));
    if (rewrites_[direction]) {
      std::vector<uint8_t> changed = packet.payload;
      rewrites_[direction](changed);
      datagram.resize(from);
      datagram.insert(datagram.end(), changed.begin(), changed.end());
      datagram[0] &= uint8_t(~0x20);  // the padding, if any, is gone
    }
    std::lock_guard<std::mutex> lock(mutex_);
    packets_[direction].push_back(std::move(packet));
  }
  // Out through the pair facing the other side, so that side sees one address for the relay.
  const int out = index < 2 ? index + 2 : index - 2;
  const sockaddr_in to = Loopback(latched_[out] != 0 ? latched_[out] : targets_[index]);
  ::sendto(sockets_[out], datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void SwapG726Nibbles(std::vector<uint8_t>& payload) {
  for (uint8_t& octet : payload)
    octet = uint8_t((octet << 4) | (octet >> 4));
}

}  // namespace interop
