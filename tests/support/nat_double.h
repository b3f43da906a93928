// A NAT method of a test's own: it hands out socket pairs bound where it is asked, whose local
// ends report a public address and the mapped ports it was given, as sockets made through STUN
// do; or, when told to fail, none.
#pragma once

#include <atomic>

#include "ptlib/natmethod.h"
#include "ptlib/socket.h"

namespace talvox::test {

// A UDP socket that reports a public address and port as its local end.
class MappedSocket : public PUDPSocket {
  PCLASSINFO(MappedSocket, PUDPSocket);

public:
  MappedSocket(const PIPSocket::Address& external, WORD mappedPort)
      : external_(external), mapped_(mappedPort) {}
  BOOL GetLocalAddress(Address& addr, WORD& p) override {
    addr = external_;
    p = mapped_;
    return TRUE;
  }
  using PUDPSocket::GetLocalAddress;

private:
  PIPSocket::Address external_;
  WORD mapped_;
};

class PairNatDouble : public PNatMethod {
  PCLASSINFO(PairNatDouble, PNatMethod);

public:
  PairNatDouble(bool works, const PIPSocket::Address& external, WORD mappedDataPort)
      : works_(works), external_(external), mappedDataPort_(mappedDataPort) {}

  NatTypes GetNatType(BOOL) override { return ConeNat; }
  BOOL GetExternalAddress(PIPSocket::Address& a, const PTimeInterval&) override {
    a = external_;
    return TRUE;
  }
  BOOL CreateSocket(PUDPSocket*&, const PIPSocket::Address&, WORD) override { return FALSE; }
  BOOL CreateSocketPair(PUDPSocket*& data, PUDPSocket*& control,
                        const PIPSocket::Address& binding) override {
    ++pairsAsked;
    boundOn = binding;
    if (!works_)
      return FALSE;
    auto* d = new MappedSocket(external_, mappedDataPort_);
    auto* c = new MappedSocket(external_, WORD(mappedDataPort_ + 1));
    d->Listen(binding, 5, 0);
    c->Listen(binding, 5, 0);
    realDataPort = d->GetPort();
    data = d;
    control = c;
    return TRUE;
  }
  BOOL IsAvailable() override { return TRUE; }
  PString GetName() const override { return "double"; }

  std::atomic<int> pairsAsked{0};
  PIPSocket::Address boundOn;
  WORD realDataPort = 0;  // where the data socket really listens

private:
  bool works_;
  PIPSocket::Address external_;
  WORD mappedDataPort_;
};

}  // namespace talvox::test
