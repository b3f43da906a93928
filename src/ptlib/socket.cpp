// The socket base and the IP socket: options, services, addresses, names and interfaces.
#include "ptlib/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

#include "ptlib/ptrace.h"
#include "ptlib/sockaddr.h"

// ------------------------------------------------------------------------------------------------
// PSocket

PSocket::~PSocket() = default;

BOOL PSocket::OpenSocket(int type) {
  if (IsOpen())
    Close();
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!ConvertOSError(fd))
    return FALSE;
  os_handle = fd;
  return TRUE;
}

BOOL PSocket::AcceptFrom(PSocket& listener) {
  if (IsOpen())
    Close();
  int lfd = listener.PXBeginIo(LastReadError);
  if (lfd < 0)
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  int fd = -1;
  for (;;) {
    if (!listener.PXWaitIo(lfd, AcceptBlocked, listener.readTimeoutMs, LastReadError)) {
      SetErrorValues(listener.GetErrorCode(LastReadError), listener.GetErrorNumber(LastReadError),
                     LastReadError);
      break;
    }
    fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    ConvertOSError(fd, LastReadError);
    break;
  }
  listener.PXEndIo();
  if (fd < 0)
    return FALSE;
  os_handle = fd;
  return TRUE;
}

PChannel::Errors PSocket::Select(PSocket& first, PSocket& second, BOOL& firstReady,
                                 BOOL& secondReady, const PTimeInterval& timeout, int alsoWake) {
  firstReady = secondReady = FALSE;
  int fd1 = first.PXBeginIo(LastReadError);
  if (fd1 < 0)
    return NotOpen;
  int fd2 = second.PXBeginIo(LastReadError);
  if (fd2 < 0) {
    first.PXEndIo();
    return NotOpen;
  }
  PChannel* const channels[] = {&first, &second};
  const int fds[] = {fd1, fd2};
  BOOL ready[2];
  Errors result = PXWaitAny(channels, fds, ready, 2, timeout.GetMilliSeconds(), alsoWake);
  second.PXEndIo();
  first.PXEndIo();
  firstReady = ready[0];
  secondReady = ready[1];
  return result;
}

BOOL PSocket::Shutdown(ShutdownValue option) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  int how = option == ShutdownRead ? SHUT_RD : option == ShutdownWrite ? SHUT_WR : SHUT_RDWR;
  return ConvertOSError(::shutdown(fd, how));
}

BOOL PSocket::SetOption(int option, int value) {
  return SetOption(option, value, SOL_SOCKET);
}

BOOL PSocket::SetOption(int option, int value, int level) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::setsockopt(fd, level, option, &value, sizeof value));
}

BOOL PSocket::GetOption(int option, int& value) {
  return GetOption(option, value, SOL_SOCKET);
}

BOOL PSocket::GetOption(int option, int& value, int level) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  socklen_t len = sizeof value;
  return ConvertOSError(::getsockopt(fd, level, option, &value, &len));
}

WORD PSocket::GetPortByService(const char* protocol, const PString& service) {
  PString name = service.Trim();
  if (name.IsEmpty())
    return 0;
  if (name.FindSpan("0123456789") == P_MAX_INDEX) {
    unsigned long n = name.AsUnsigned();
    return n <= 65535 ? WORD(n) : 0;
  }
  servent entry, *result = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), protocol, &entry, buf, sizeof buf, &result) != 0 || !result)
    return 0;
  return ntohs(WORD(result->s_port));
}

WORD PSocket::GetPortByService(const PString& service) const {
  return GetPortByService(GetProtocolName(), service);
}

// ------------------------------------------------------------------------------------------------
// PIPSocket::Address

PIPSocket::Address::Address(BYTE b1, BYTE b2, BYTE b3, BYTE b4) {
  BYTE bytes[4] = {b1, b2, b3, b4};
  std::memcpy(&addr_, bytes, 4);
}

PIPSocket::Address::Address(const PString& dotted) {
  FromString(dotted);
}

PIPSocket::Address PIPSocket::Address::FromNetworkOrder(DWORD networkOrder) {
  Address a;
  a.addr_ = networkOrder;
  return a;
}

BOOL PIPSocket::Address::FromString(const PString& dotted) {
  addr_ = 0;
  PString text = dotted.Trim();
  if (text.GetLength() >= 2 && text[0] == '[' && text[text.GetLength() - 1] == ']')
    text = text.Mid(1, text.GetLength() - 2);
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
    return FALSE;
  addr_ = a.s_addr;
  return TRUE;
}

PString PIPSocket::Address::AsString() const {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = addr_;
  return PString(::inet_ntop(AF_INET, &a, buf, sizeof buf));
}

BOOL PIPSocket::Address::IsValid() const {
  return addr_ != 0 && addr_ != 0xffffffffu;
}

BOOL PIPSocket::Address::IsRFC1918() const {
  BYTE a = (*this)[0], b = (*this)[1];
  return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
}

BYTE PIPSocket::Address::operator[](PINDEX i) const {
  if (i < 0 || i > 3)
    return 0;
  BYTE bytes[4];
  std::memcpy(bytes, &addr_, 4);
  return bytes[i];
}

PObject::Comparison PIPSocket::Address::Compare(const PObject& obj) const {
  const Address* other = dynamic_cast<const Address*>(&obj);
  if (!other)
    return GreaterThan;
  DWORD a = ntohl(addr_), b = ntohl(other->addr_);
  return a < b ? LessThan : a > b ? GreaterThan : EqualTo;
}

void PIPSocket::Address::PrintOn(std::ostream& strm) const {
  strm << AsString();
}

void PIPSocket::InterfaceEntry::PrintOn(std::ostream& strm) const {
  strm << address_ << " <" << name_ << '>';
}

// ------------------------------------------------------------------------------------------------
// PIPSocket

PIPSocket::~PIPSocket() = default;

PString PIPSocket::GetName() const {
  int fd = os_handle;
  if (fd < 0)
    return PString();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return PString();
  return Address::FromNetworkOrder(sa.sin_addr.s_addr).AsString() + ":" +
         PString(unsigned(ntohs(sa.sin_port)));
}

BOOL PIPSocket::Listen(unsigned queueSize, WORD newPort, Reusability reuse) {
  return Listen(Address::GetAny(), queueSize, newPort, reuse);
}

BOOL PIPSocket::BindSocket(int type, const Address& bind, WORD newPort, Reusability reuse) {
  if (!OpenSocket(type))
    return FALSE;
  int fd = os_handle;
  if (reuse == CanReuseAddress) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in sa = ptlib_detail::MakeSockAddr(bind, newPort);
  if (!ConvertOSError(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa))) {
    PTRACE(3, "Socket\tCannot bind " << bind << ':' << newPort << ": " << GetErrorText());
    int err = GetErrorNumber();
    Errors code = GetErrorCode();
    Close();
    return SetErrorValues(code, err);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  return TRUE;
}

BOOL PIPSocket::GetLocalAddress(Address& addr) {
  WORD p;
  return GetLocalAddress(addr, p);
}

namespace {

// The address and port of one end of the descriptor, by getsockname or getpeername: the call's
// status (-1 with errno).
int GetEnd(int (*getName)(int, sockaddr*, socklen_t*), int fd, PIPSocket::Address& addr,
           WORD& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int status = getName(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (status == 0) {
    addr = PIPSocket::Address::FromNetworkOrder(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
  }
  return status;
}

}  // namespace

BOOL PIPSocket::GetLocalAddress(Address& addr, WORD& localPort) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(GetEnd(::getsockname, fd, addr, localPort));
}

BOOL PIPSocket::GetPeerAddress(Address& addr) {
  WORD p;
  return GetPeerAddress(addr, p);
}

BOOL PIPSocket::GetPeerAddress(Address& addr, WORD& peerPort) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(GetEnd(::getpeername, fd, addr, peerPort));
}

PString PIPSocket::GetHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return "localhost";
  return PString(buf);
}

BOOL PIPSocket::GetHostAddress(Address& addr) {
  Address named;
  if (GetHostAddress(GetHostName(), named) && named.IsValid() && !named.IsLoopback()) {
    addr = named;
    return TRUE;
  }
  // Many systems map their name to 127.0.1.1: take the first real interface instead.
  InterfaceTable table;
  if (GetInterfaceTable(table))
    for (const auto& entry : table)
      if (entry.GetAddress().IsValid() && !entry.GetAddress().IsLoopback()) {
        addr = entry.GetAddress();
        return TRUE;
      }
  addr = named.IsValid() ? named : Address::GetLoopback();
  return TRUE;
}

BOOL PIPSocket::GetHostAddress(const PString& hostname, Address& addr) {
  PString name = hostname.Trim();
  if (name.IsEmpty())
    return FALSE;
  if (addr.FromString(name))
    return TRUE;
  if (name[0] == '[')
    return FALSE;  // a bracketed text that is no IPv4 address

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (status != 0 || !result) {
    PTRACE(4, "Socket\tCannot resolve \"" << name << "\": " << ::gai_strerror(status));
    return FALSE;
  }
  addr =
      Address::FromNetworkOrder(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(result);
  return TRUE;
}

BOOL PIPSocket::GetInterfaceTable(InterfaceTable& table, BOOL includeDown) {
  table.RemoveAll();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return FALSE;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
      continue;
    if (!includeDown && !(i->ifa_flags & IFF_UP))
      continue;
    Address address =
        Address::FromNetworkOrder(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    Address mask;
    if (i->ifa_netmask)
      mask = Address::FromNetworkOrder(
          reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    table.Append(InterfaceEntry(PString(i->ifa_name), address, mask));
  }
  ::freeifaddrs(list);
  return TRUE;
}

int PIPSocket::GetRouteSource(const Address& destination, WORD destinationPort, Address& source) {
  source = Address();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  // Connecting a datagram socket only looks the route up and binds the source it picks.
  sockaddr_in to = ptlib_detail::MakeSockAddr(destination, destinationPort);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    error = errno;
  } else {
    WORD unused = 0;
    if (GetEnd(::getsockname, fd, source, unused) != 0)
      error = errno;
  }
  ::close(fd);
  return error;
}

BOOL PIPSocket::IsLocalHost(const PString& hostname) {
  PString name = hostname.Trim();
  if (name.IsEmpty())
    return FALSE;
  if (name *= GetHostName())
    return TRUE;
  Address addr;
  if (!GetHostAddress(name, addr))
    return FALSE;
  if (addr.IsLoopback())
    return TRUE;
  InterfaceTable table;
  if (GetInterfaceTable(table, TRUE))
    for (const auto& entry : table)
      if (entry.GetAddress() == addr)
        return TRUE;
  return FALSE;
}
