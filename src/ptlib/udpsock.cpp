// UDP: an unconnected socket that records where each datagram came from and on which local
// address it arrived, and that can send from a chosen local address.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "ptlib/sockaddr.h"
#include "ptlib/socket.h"

namespace {

// One datagram that leaves from the given local address (IP_PKTINFO).
ssize_t SendFrom(int fd, const void* buf, size_t size, const sockaddr_in& to,
                 const PIPSocket::Address& from) {
  iovec iov{const_cast<void*>(buf), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = from.GetNetworkOrder();
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Room for one datagram's arrival time (SO_TIMESTAMPNS).
struct ArrivalControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
};

}  // namespace

PUDPSocket::PUDPSocket(WORD newPort) {
  port = newPort;
}

PUDPSocket::~PUDPSocket() = default;

BOOL PUDPSocket::Listen(const Address& bind, unsigned, WORD newPort, Reusability reuse) {
  if (!BindSocket(SOCK_DGRAM, bind, newPort, reuse))
    return FALSE;
  // Ask for the local address of every datagram (the reply leaves from it).
  int on = 1;
  return ConvertOSError(::setsockopt(os_handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof on));
}

BOOL PUDPSocket::ReadFrom(void* buf, PINDEX len, Address& addr, WORD& fromPort) {
  lastReadCount = 0;
  int fd = PXBeginIo(LastReadError);
  if (fd < 0)
    return FALSE;
  BOOL ok = FALSE;
  // The datagram is usually there already (the caller waited for it): try before waiting.
  for (bool tried = false;; tried = true) {
    if (tried && readTimeoutMs == 0) {
      // Nothing there and no time to wait: no poll for what the read just found missing.
      SetErrorValues(Timeout, ETIMEDOUT, LastReadError);
      break;
    }
    if (tried && !PXWaitIo(fd, ReadBlocked, readTimeoutMs, LastReadError))
      break;
    sockaddr_in from{};
    iovec iov{buf, size_t(len > 0 ? len : 0)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (!ConvertOSError(n < 0 ? -1 : 0, LastReadError))
      break;

    Address local;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local = Address::FromNetworkOrder(info.ipi_spec_dst.s_addr);
      }
    addr = Address::FromNetworkOrder(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    {
      std::lock_guard<std::mutex> lock(addressMutex);
      lastReceiveAddress = addr;
      lastReceivePort = fromPort;
      lastReceiveLocalAddress = local;
    }
    lastReadCount = PINDEX(n);
    if (msg.msg_flags & MSG_TRUNC)
      SetErrorValues(BufferTooSmall, EMSGSIZE, LastReadError);
    else
      ok = TRUE;  // an empty datagram is a datagram
    break;
  }
  PXEndIo();
  return ok;
}

PINDEX PUDPSocket::ReadQueued(Datagram* slots, PINDEX count) {
  lastReadCount = 0;
  if (count <= 0)
    return 0;
  int fd = PXBeginIo(LastReadError);
  if (fd < 0)
    return 0;
  // On the stack for a receive thread's usual burst.
  const PINDEX kOnStack = 16;
  mmsghdr fewHeaders[kOnStack];
  iovec fewVectors[kOnStack];
  sockaddr_in fewSenders[kOnStack];
  ArrivalControl fewControls[kOnStack];
  std::vector<mmsghdr> manyHeaders;
  std::vector<iovec> manyVectors;
  std::vector<sockaddr_in> manySenders;
  std::vector<ArrivalControl> manyControls;
  if (count > kOnStack) {
    manyHeaders.resize(size_t(count));
    manyVectors.resize(size_t(count));
    manySenders.resize(size_t(count));
    manyControls.resize(size_t(count));
  }
  mmsghdr* headers = count > kOnStack ? manyHeaders.data() : fewHeaders;
  iovec* vectors = count > kOnStack ? manyVectors.data() : fewVectors;
  sockaddr_in* senders = count > kOnStack ? manySenders.data() : fewSenders;
  ArrivalControl* controls = count > kOnStack ? manyControls.data() : fewControls;
  for (PINDEX i = 0; i < count; ++i) {
    vectors[i] = {slots[i].buffer, size_t(slots[i].capacity > 0 ? slots[i].capacity : 0)};
    senders[i] = sockaddr_in{};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof senders[i];
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_control = controls[i].bytes;
    headers[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
  }
  int n;
  do
    n = ::recvmmsg(fd, headers, unsigned(count), MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  PXEndIo();
  if (n <= 0) {
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      ConvertOSError(-1, LastReadError);
    else
      SetErrorValues(Timeout, ETIMEDOUT, LastReadError);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    Datagram& slot = slots[i];
    slot.size = PINDEX(headers[i].msg_len);
    slot.from = Address::FromNetworkOrder(senders[i].sin_addr.s_addr);
    slot.port = ntohs(senders[i].sin_port);
    slot.truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    slot.arrivalNs = 0;
    msghdr& msg = headers[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
          c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        slot.arrivalNs = PInt64(at.tv_sec) * 1000000000 + at.tv_nsec;
      }
  }
  {
    std::lock_guard<std::mutex> lock(addressMutex);
    lastReceiveAddress = slots[n - 1].from;
    lastReceivePort = slots[n - 1].port;
    lastReceiveLocalAddress = Address();
  }
  lastReadCount = slots[n - 1].size;
  SetErrorValues(NoError, 0, LastReadError);
  return PINDEX(n);
}

PChannel::Errors PUDPSocket::WaitQueued(PInt64 timeoutMs, int alsoWake) {
  int fd = PXBeginIo(LastReadError);
  if (fd < 0)
    return NotOpen;
  const Errors result = PXWaitReady(fd, ReadBlocked, timeoutMs, alsoWake);
  PXEndIo();
  return result;
}

BOOL PUDPSocket::WriteTo(const void* buf, PINDEX len, const Address& addr, WORD toPort,
                         const Address& from) {
  lastWriteCount = 0;
  int fd = PXBeginIo(LastWriteError);
  if (fd < 0)
    return FALSE;
  const sockaddr_in to = ptlib_detail::MakeSockAddr(addr, toPort);
  const size_t size = size_t(len > 0 ? len : 0);
  BOOL ok = FALSE;
  // A datagram socket almost always has room: try before waiting.
  for (bool tried = false;; tried = true) {
    if (tried && !PXWaitIo(fd, WriteBlocked, writeTimeoutMs, LastWriteError))
      break;
    ssize_t n = from.IsValid()
                    ? SendFrom(fd, buf, size, to, from)
                    // The plain call copies in no message header: most datagrams go this way.
                    : ::sendto(fd, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (ConvertOSError(n < 0 ? -1 : 0, LastWriteError)) {
      lastWriteCount = PINDEX(n);
      ok = TRUE;
    }
    break;
  }
  PXEndIo();
  return ok;
}

BOOL PUDPSocket::Read(void* buf, PINDEX len) {
  Address addr;
  WORD fromPort;
  return ReadFrom(buf, len, addr, fromPort);
}

BOOL PUDPSocket::Write(const void* buf, PINDEX len) {
  Address to, from;
  WORD toPort;
  {
    std::lock_guard<std::mutex> lock(addressMutex);
    to = sendAddress;
    toPort = sendPort;
    from = sendFrom;
  }
  if (to.IsAny() || toPort == 0) {
    lastWriteCount = 0;
    return SetErrorValues(BadParameter, EDESTADDRREQ, LastWriteError);
  }
  return WriteTo(buf, len, to, toPort, from);
}

void PUDPSocket::SetSendAddress(const Address& addr, WORD toPort) {
  std::lock_guard<std::mutex> lock(addressMutex);
  sendAddress = addr;
  sendPort = toPort;
}

void PUDPSocket::GetSendAddress(Address& addr, WORD& toPort) const {
  std::lock_guard<std::mutex> lock(addressMutex);
  addr = sendAddress;
  toPort = sendPort;
}

void PUDPSocket::GetLastReceiveAddress(Address& addr, WORD& fromPort) const {
  std::lock_guard<std::mutex> lock(addressMutex);
  addr = lastReceiveAddress;
  fromPort = lastReceivePort;
}

PIPSocket::Address PUDPSocket::GetLastReceiveLocalAddress() const {
  std::lock_guard<std::mutex> lock(addressMutex);
  return lastReceiveLocalAddress;
}

void PUDPSocket::SetSendFromAddress(const Address& from) {
  std::lock_guard<std::mutex> lock(addressMutex);
  sendFrom = from;
}
