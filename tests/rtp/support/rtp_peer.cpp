#include "rtp/support/rtp_peer.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ptlib/thread.h"
#include "support/wait.h"

namespace talvox::test {

RTP_DataFrame MakeFrame(unsigned fill, DWORD timestamp, PINDEX size,
                        RTP_DataFrame::PayloadTypes type) {
  RTP_DataFrame frame(size);
  if (size > 0)
    std::memset(frame.GetPayloadPtr(), int(fill & 0xff), size_t(size));
  frame.SetTimestamp(timestamp);
  frame.SetPayloadType(type);
  return frame;
}

std::unique_ptr<RTP_UDP> OpenLoopbackSession(unsigned id) {
  auto session = std::make_unique<RTP_UDP>(id);
  if (!session->Open(PIPSocket::Address(127, 0, 0, 1), 0, 0, 0))
    return nullptr;
  return session;
}

void Link(RTP_UDP& a, RTP_UDP& b) {
  a.SetRemoteSocketInfo(b.GetLocalAddress(), b.GetLocalDataPort(), TRUE);
  b.SetRemoteSocketInfo(a.GetLocalAddress(), a.GetLocalDataPort(), TRUE);
}

bool JoinReader(std::thread& reader, const std::atomic<bool>& done, RTP_Session& session,
                std::chrono::milliseconds limit) {
  const bool ended = WaitUntil([&] { return done.load(); }, limit);
  if (!ended) {
    session.Close(TRUE);
    // A reader that not even that ends would hang the program at the join: it ends here.
    if (!WaitUntil([&] { return done.load(); }, limit)) {
      std::fprintf(stderr, "A reader did not end once its session closed for reading\n");
      std::abort();
    }
  }
  reader.join();
  return ended;
}

UdpPeer::UdpPeer(const PIPSocket::Address& address, WORD port) : address_(address) {
  open_ = socket_.Listen(address, 5, port);
  if (!open_)
    return;
  reader_ = std::thread([this] {
    std::vector<BYTE> buffer(65536);
    for (;;) {
      PIPSocket::Address from;
      WORD fromPort;
      if (!socket_.ReadFrom(buffer.data(), PINDEX(buffer.size()), from, fromPort)) {
        if (!socket_.IsOpen())
          return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(
          {std::vector<BYTE>(buffer.begin(), buffer.begin() + socket_.GetLastReadCount()), from,
           fromPort, PClock::TickMilliseconds()});
    }
  });
}

UdpPeer::~UdpPeer() {
  socket_.Close();
  if (reader_.joinable())
    reader_.join();
}

bool UdpPeer::SendTo(const void* data, size_t size, const PIPSocket::Address& to, WORD port) {
  return socket_.WriteTo(data, PINDEX(size), to, port);
}

std::vector<UdpPeer::Datagram> UdpPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t UdpPeer::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

bool UdpPeer::WaitFor(size_t n) const {
  return WaitUntil([&] { return Count() >= n; });
}

LossyRelay::LossyRelay(unsigned dropEvery) : dropEvery_(dropEvery) {
  const PIPSocket::Address local(127, 0, 0, 1);
  // Even data ports with the control port next to each, as a session would have them.
  auto pair = [&](PUDPSocket& data, PUDPSocket& control) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (!data.Listen(local, 5, 0))
        continue;
      if ((data.GetPort() & 1) == 0 && control.Listen(local, 5, WORD(data.GetPort() + 1)))
        return true;
      data.Close();
    }
    return false;
  };
  open_ = pair(aData_, aControl_) && pair(bData_, bControl_);
  if (!open_)
    return;
  dataThread_ = std::thread([this] { Run(aData_, bData_, true); });
  controlThread_ = std::thread([this] { Run(aControl_, bControl_, false); });
}

LossyRelay::~LossyRelay() {
  for (PUDPSocket* s : {&aData_, &aControl_, &bData_, &bControl_})
    s->Close();
  if (dataThread_.joinable())
    dataThread_.join();
  if (controlThread_.joinable())
    controlThread_.join();
}

void LossyRelay::Connect(RTP_UDP& a, RTP_UDP& b) {
  aDataPort_ = a.GetLocalDataPort();
  bDataPort_ = b.GetLocalDataPort();
  connected_ = true;
  a.SetRemoteSocketInfo(PIPSocket::Address(127, 0, 0, 1), aData_.GetPort(), TRUE);
  b.SetRemoteSocketInfo(PIPSocket::Address(127, 0, 0, 1), bData_.GetPort(), TRUE);
}

void LossyRelay::Run(PUDPSocket& fromA, PUDPSocket& fromB, bool data) {
  std::vector<BYTE> buffer(65536);
  const PIPSocket::Address local(127, 0, 0, 1);
  for (;;) {
    BOOL readyA, readyB;
    PChannel::Errors result = PSocket::Select(fromA, fromB, readyA, readyB);
    if (result != PChannel::NoError)
      return;
    for (bool sideA : {true, false}) {
      if (!(sideA ? readyA : readyB))
        continue;
      PUDPSocket& in = sideA ? fromA : fromB;
      PUDPSocket& out = sideA ? fromB : fromA;
      PIPSocket::Address from;
      WORD port;
      if (!in.ReadFrom(buffer.data(), PINDEX(buffer.size()), from, port) || !connected_)
        continue;
      if (data && sideA && dropEvery_ != 0 && ++count_ % dropEvery_ == 0) {
        ++dropped_;
        continue;
      }
      WORD to = sideA ? bDataPort_ : aDataPort_;
      out.WriteTo(buffer.data(), in.GetLastReadCount(), local, data ? to : WORD(to + 1));
    }
  }
}

std::vector<BYTE> RtpPacket(DWORD ssrc, WORD sequence, DWORD timestamp, PINDEX payload,
                            BYTE payloadType) {
  RTP_DataFrame frame(payload);
  frame.SetSyncSource(ssrc);
  frame.SetSequenceNumber(sequence);
  frame.SetTimestamp(timestamp);
  frame.SetPayloadType(RTP_DataFrame::PayloadTypes(payloadType));
  return std::vector<BYTE>(frame.GetPointer(), frame.GetPointer() + frame.GetPacketSize());
}

std::vector<BYTE> RtcpReceiverReport(DWORD ssrc) {
  RTP_ControlFrame frame;
  frame.AddReceiverReport(ssrc, {});
  frame.AddSourceDescription(ssrc, "peer");
  return std::vector<BYTE>(frame.GetPointer(), frame.GetPointer() + frame.GetCompoundSize());
}

std::chrono::nanoseconds OwnCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

int LastProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
    return -1;
  int processor = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed))
      processor = i;
  return processor;
}

bool PinTo(int processor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

bool AsAMediaPatch() {
  PThread::Current()->SetPriority(PThread::HighestPriority);
  return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

}  // namespace talvox::test
