// TCP: listening, accepting, connecting within the read time-out, and writing without SIGPIPE.
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ptlib/sockaddr.h"
#include "ptlib/socket.h"

PTCPSocket::PTCPSocket(WORD newPort) {
  port = newPort;
}

PTCPSocket::~PTCPSocket() = default;

BOOL PTCPSocket::Listen(const Address& bind, unsigned queueSize, WORD newPort, Reusability reuse) {
  if (!BindSocket(SOCK_STREAM, bind, newPort, reuse))
    return FALSE;
  if (ConvertOSError(::listen(os_handle, int(queueSize > 0 ? queueSize : 5))))
    return TRUE;
  int err = GetErrorNumber();
  Close();
  return SetErrorValues(ErrorFromErrno(err), err);
}

BOOL PTCPSocket::Accept(PSocket& listener) {
  if (!AcceptFrom(listener))
    return FALSE;
  Address addr;
  WORD localPort = 0;
  if (GetLocalAddress(addr, localPort))
    port = localPort;
  return TRUE;
}

BOOL PTCPSocket::Connect(const PString& host) {
  Address addr;
  if (!GetHostAddress(host, addr))
    return SetErrorValues(NotFound, EHOSTUNREACH);
  return Connect(Address::GetAny(), addr);
}

BOOL PTCPSocket::Connect(const Address& addr) {
  return Connect(Address::GetAny(), addr);
}

BOOL PTCPSocket::Connect(const Address& iface, const Address& addr) {
  if (port == 0)
    return SetErrorValues(BadParameter, EINVAL);
  if (!OpenSocket(SOCK_STREAM))
    return FALSE;
  int fd = os_handle;
  if (iface.IsValid()) {
    sockaddr_in local = ptlib_detail::MakeSockAddr(iface, 0);
    if (!ConvertOSError(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local))) {
      int err = GetErrorNumber();
      Close();
      return SetErrorValues(ErrorFromErrno(err), err);
    }
  }
  return ConnectOpenSocket(addr);
}

BOOL PTCPSocket::ConnectOpenSocket(const Address& addr) {
  int fd = os_handle;
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  sockaddr_in remote = ptlib_detail::MakeSockAddr(addr, port);

  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      int io = PXBeginIo(LastGeneralError);
      if (io >= 0) {
        if (PXWaitIo(io, WriteBlocked, readTimeoutMs, LastGeneralError)) {
          socklen_t len = sizeof err;
          if (::getsockopt(io, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        } else {
          err = GetErrorNumber(LastGeneralError);
          if (err == 0)
            err = ETIMEDOUT;
        }
        PXEndIo();
      } else {
        err = EBADF;
      }
    }
  }
  if (err == 0)
    return SetErrorValues(NoError, 0);
  Close();
  return SetErrorValues(ErrorFromErrno(err), err);
}

BOOL PTCPSocket::Write(const void* buf, PINDEX len) {
  return PXWriteAll(buf, len, [](int fd, const void* b, size_t n) {
    return ::send(fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}
