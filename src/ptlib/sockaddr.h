// Internal: the system's IPv4 socket address made from an address and a port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include "ptlib/socket.h"

namespace ptlib_detail {

inline sockaddr_in MakeSockAddr(const PIPSocket::Address& addr, WORD port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr.GetNetworkOrder();
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace ptlib_detail
