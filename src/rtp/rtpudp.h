// An RTP session over UDP: a data socket on an even port and its control socket on the next odd
// one, bound together or not at all, and kept until the session goes (so a re-INVITE reopens
// on the ports the session description named).
//
// Receiving: while a reader reads, it takes what is queued on the data socket itself, each
// datagram with the time the kernel received it, so that a packet wakes no thread on its way to
// the reader. One receive thread ("RTP Jitter:%x") reads the control socket for the session's
// whole life, and the data socket whenever no reader has read for ReaderGoneMs (on hold, before
// the media streams start, a stalled reader), so that every packet is counted all the same.
// While a reader reads, a counter that is asked and each report also take what is queued first.
// Whoever takes a burst takes it whole, one at a time, and passes what the source rule accepts
// to the session. A reader or the receive thread that finds the socket taken sleeps until it is
// let go, lending the holder its priority; a counter's caller leaves it to the holder. Nothing
// that can block runs while the socket is held: what a take owes the trace (dropped datagrams, a
// new source) and the statistics hooks that fall due are told once it is let go, by the receive
// thread, which the other takers hand them to.
//
// Ports: Open tries portBase (rounded up to even), then every second port up to portMax; a
// range of 0-0 lets the system choose. With a NAT method the method makes the pair, and the
// local address and ports are the mapped ones that the session description must carry.
#pragma once

#include <memory>

#include "ptlib/mutex.h"
#include "ptlib/natmethod.h"
#include "ptlib/socket.h"
#include "ptlib/thread.h"
#include "rtp/rtpsession.h"
#include "rtp/sourcerule.h"

class RTP_UDP : public RTP_Session {
  PCLASSINFO(RTP_UDP, RTP_Session);

public:
  // MaxBurst: the most datagrams taken from the data socket in one call. ReaderGoneMs: how long
  // the receive thread leaves the data socket to a reader after its last read. UnwokenMs: how
  // often a wait looks again when the system gave no event to be woken by.
  enum { MaxDatagram = 8192, MaxBurst = 16, ReaderGoneMs = 200, UnwokenMs = 20 };

  explicit RTP_UDP(unsigned sessionID);
  // Stops the reports and the receive thread, then closes the sockets.
  ~RTP_UDP() override;

  // Binds the pair and starts receiving and reporting. FALSE (with a level-1 trace, no socket
  // left) when no pair could be bound; also for a session already open.
  BOOL Open(const PIPSocket::Address& localAddress, WORD portBase, WORD portMax, BYTE tos,
            PNatMethod* natMethod = nullptr);
  BOOL IsOpen() const { return receiveThread != nullptr; }

  // The remote's address and port: the data port (control = data + 1; a data port of 65535 has
  // no RTCP) or the control port alone. 0.0.0.0 (an old-style hold) is taken and nothing is
  // sent to it; port 0 is refused. Restarts the source rule.
  BOOL SetRemoteSocketInfo(const PIPSocket::Address& address, WORD port, BOOL isDataPort);
  // The description named the remote by a host whose address is being looked up: nothing is
  // sent until SetRemoteSocketInfo gives it, and what arrives meanwhile is taken as the source
  // rule says (sourcerule.h).
  void AwaitRemote();
  PIPSocket::Address GetRemoteAddress() const;
  WORD GetRemoteDataPort() const;
  WORD GetRemoteControlPort() const;

  // What the session description gives the remote: with a NAT method, the mapped address and
  // ports.
  PIPSocket::Address GetLocalAddress() const { return localAddress; }
  WORD GetLocalDataPort() const { return localDataPort; }
  WORD GetLocalControlPort() const { return localControlPort; }

  // One datagram from `from`, as the receive thread handles it (also for tests and fuzzing,
  // arriving now on the process clock).
  void OnReceivedDatagram(BOOL control, const BYTE* data, PINDEX size,
                          const PIPSocket::Address& from, WORD port);

protected:
  SendResult SendDataPDU(const BYTE* data, PINDEX size) override;
  SendResult SendControlPDU(const BYTE* data, PINDEX size) override;
  void TakeArrived(Taker taker) override;
  BOOL WaitArrival() override;
  void WakeReader() override;

private:
  PDECLARE_NOTIFIER(PThread, RTP_UDP, ReceiveMain);
  BOOL BindPair(const PIPSocket::Address& localAddress, WORD portBase, WORD portMax);
  SendResult SendPDU(BOOL control, const BYTE* data, PINDEX size);
  // The checks of one data datagram and the source rule's word on it; what is dropped is
  // counted here and noted for the trace, what is kept goes to the session with the rest of its
  // burst. A burst asks the rule about all its datagrams under one lock: ValidData first, then
  // Judged with the rule's verdict.
  enum Take { Drop, Keep, KeepNewSource };
  struct Notes;
  Take CheckData(RTP_DataFrame& frame, PINDEX size, const PIPSocket::Address& from, WORD port,
                 Notes& notes);
  bool ValidData(RTP_DataFrame& frame, PINDEX size, const PIPSocket::Address& from, WORD port,
                 Notes& notes);
  Take Judged(RTP_SourceRule::Verdict verdict, const RTP_DataFrame& frame,
              const PIPSocket::Address& from, WORD port, Notes& notes);
  // One burst of `got` datagrams from the socket, under takeMutex: how many intervals of the
  // receive statistics it ended.
  unsigned TakeBurst(PINDEX got, Taker taker, Notes& notes);
  void HandleControl(RTP_ControlFrame& frame, PINDEX size, const PIPSocket::Address& from,
                     WORD port, PInt64 tick);
  void TraceDropped(const char* why, const PIPSocket::Address& from, WORD port, PInt64 every);
  void Tell(const Notes& notes);
  // What another taker leaves to the receive thread, and the receive thread's telling of it.
  void HandOver(const Notes& notes, unsigned statistics);
  void TellHandedOver();
  // Opens an event that ends a wait on the sockets (-1, traced, when the system gives none).
  int MakeWakeEvent(const char* whose);
  // An event's signal and its reset (nothing for -1); false with the system's error.
  static bool Signal(int event);
  static bool Reset(int event);

  mutable PCriticalSection ruleMutex;
  RTP_SourceRule rule;

  // Held by whoever takes from the data socket; the burst's space is used under it.
  PInheritingMutex takeMutex;
  struct Burst;
  std::unique_ptr<Burst> burst;
  struct Handed;
  std::unique_ptr<Handed> handed;
  int readerWake = -1;    // ends a reader's wait on the data socket
  int receiverWake = -1;  // ends the receive thread's wait: something was handed over

  std::unique_ptr<PUDPSocket> dataSocket, controlSocket;
  PThread* receiveThread = nullptr;
  PIPSocket::Address localAddress;
  WORD localDataPort = 0;
  WORD localControlPort = 0;
};
