#include "rtp/rtpudp.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

const int kSystemChosenAttempts = 100;
// A datagram's time in the socket counts up to this much: beyond it the system clock has been
// set meanwhile (no reader leaves a datagram waiting that long; the receive thread takes over).
const PInt64 kMaxQueuedMs = 1000;

PString SourceText(const PIPSocket::Address& from, WORD port) {
  return from.AsString() + ":" + PString(unsigned(port));
}

}  // namespace

// What takes saw that the trace should tell, kept until the socket is let go: a sender's
// datagrams dropped, or a new source taken. A note the same sender and cause already have is not
// kept again (the trace tells each at most once a second anyway); beyond the room, only how many
// were left out is kept.
struct RTP_UDP::Notes {
  enum What : BYTE { InvalidRTP, OwnSSRC, Stranger, NewSource };
  struct Note {
    What what;
    DWORD from;  // network order
    WORD port;
    DWORD ssrc;  // of a new source
  };
  Note notes[MaxBurst];
  PINDEX count = 0;
  unsigned leftOut = 0;

  bool IsEmpty() const { return count == 0 && leftOut == 0; }
  void Add(const Note& note) {
    for (PINDEX i = 0; i < count; ++i)
      if (notes[i].what == note.what && notes[i].from == note.from && notes[i].port == note.port &&
          notes[i].ssrc == note.ssrc)
        return;
    if (count < MaxBurst)
      notes[count++] = note;
    else
      ++leftOut;
  }
  void Add(What what, const PIPSocket::Address& from, WORD port, DWORD ssrc = 0) {
    Add(Note{what, from.GetNetworkOrder(), port, ssrc});
  }
  void Add(const Notes& other) {
    for (PINDEX i = 0; i < other.count; ++i)
      Add(other.notes[i]);
    leftOut += other.leftOut;
  }
};

// What the other takers leave to the receive thread.
struct RTP_UDP::Handed {
  std::mutex mutex;
  Notes notes;
  unsigned statistics = 0;  // hooks due
  std::atomic<bool> any{false};
};

struct RTP_UDP::Burst {
  // Each datagram is copied out at its own size; the slots' pages are touched only as far as
  // datagrams fill them.
  std::unique_ptr<BYTE[]> space{new BYTE[size_t(MaxBurst) * MaxDatagram]};
  PUDPSocket::Datagram slots[MaxBurst];
  // Kept from burst to burst: the session gives queued frames' places spare buffers.
  std::vector<RTP_DataFrame> frames{size_t(MaxBurst), RTP_DataFrame(0)};
  BOOL newSource[MaxBurst];
  PINDEX slotOf[MaxBurst];
  PInt64 ticks[MaxBurst];
  RTP_SourceRule::Verdict verdicts[MaxBurst];

  Burst() {
    for (PINDEX i = 0; i < MaxBurst; ++i) {
      slots[i].buffer = space.get() + i * MaxDatagram;
      slots[i].capacity = MaxDatagram;
    }
  }
};

RTP_UDP::RTP_UDP(unsigned id) : RTP_Session(id) {
  rule.SetOwnSSRC(GetSyncSourceOut());
}

RTP_UDP::~RTP_UDP() {
  StopReports();
  if (receiveThread != nullptr) {
    // Closing wakes the thread's wait on the sockets; it ends at once. It uses the session's
    // sockets and jitter buffer, so it is waited for however long it takes.
    dataSocket->Close();
    controlSocket->Close();
    PThreadStop stop;
    stop.policy = PThreadStop::WaitOn;
    stop.what = "RTP receive thread";
    stop.Release(receiveThread);
  }
  for (int event : {readerWake, receiverWake})
    if (event >= 0)
      ::close(event);
}

BOOL RTP_UDP::BindPair(const PIPSocket::Address& bindAddress, WORD portBase, WORD portMax) {
  auto data = std::make_unique<PUDPSocket>();
  auto control = std::make_unique<PUDPSocket>();
  auto bound = [&](WORD dataPort) {
    if (!data->Listen(bindAddress, 5, dataPort, PSocket::AddressIsExclusive))
      return false;
    if ((data->GetPort() & 1) == 0 && data->GetPort() < 65535 &&
        control->Listen(bindAddress, 5, WORD(data->GetPort() + 1), PSocket::AddressIsExclusive))
      return true;
    data->Close();
    return false;
  };

  bool ok = false;
  if (portBase == 0 && portMax == 0) {
    for (int attempt = 0; attempt < kSystemChosenAttempts && !ok; ++attempt)
      ok = bound(0);
  } else {
    for (unsigned port = (unsigned(portBase) + 1) & ~1u; port + 1 <= portMax && !ok; port += 2)
      ok = bound(WORD(port));
  }
  if (!ok)
    return FALSE;
  dataSocket = std::move(data);
  controlSocket = std::move(control);
  return TRUE;
}

BOOL RTP_UDP::Open(const PIPSocket::Address& bindAddress, WORD portBase, WORD portMax, BYTE tos,
                   PNatMethod* natMethod) {
  if (receiveThread != nullptr) {
    PTRACE(1, "RTP_UDP\tSession " << GetSessionID() << ", already open");
    return FALSE;
  }

  if (natMethod != nullptr) {
    PUDPSocket* data = nullptr;
    PUDPSocket* control = nullptr;
    if (natMethod->CreateSocketPair(data, control, bindAddress)) {
      dataSocket.reset(data);
      controlSocket.reset(control);
      PTRACE(3,
             "RTP_UDP\tSession " << GetSessionID() << ", sockets through " << natMethod->GetName());
    } else
      PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", " << natMethod->GetName()
                                    << " made no socket pair, using local ports");
  }
  if (!dataSocket && !BindPair(bindAddress, portBase, portMax)) {
    PTRACE(1, "RTP_UDP\tSession " << GetSessionID() << ", no free pair of ports on " << bindAddress
                                  << " in " << portBase << '-' << portMax);
    return FALSE;
  }

  for (PUDPSocket* socket : {dataSocket.get(), controlSocket.get()}) {
    if (!socket->SetOption(IP_TOS, tos, IPPROTO_IP))
      PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", could not set TOS " << unsigned(tos)
                                    << ": " << socket->GetErrorText());
    // The receive thread waits on both sockets itself; a read takes what is there.
    socket->SetReadTimeout(PTimeInterval(0));
    socket->SetWriteTimeout(PTimeInterval(0));     // a full send buffer drops, never blocks
    socket->SetOption(IP_PKTINFO, 0, IPPROTO_IP);  // the arrival address is of no use here
  }
  // A datagram may wait in the socket until the reader takes it: its arrival is the kernel's.
  if (!dataSocket->SetOption(SO_TIMESTAMPNS, 1, SOL_SOCKET))
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID()
                                  << ", no arrival times from the system: packets count as "
                                     "arriving when taken");
  burst = std::make_unique<Burst>();
  handed = std::make_unique<Handed>();
  readerWake = MakeWakeEvent("the reader");
  receiverWake = MakeWakeEvent("the receive thread");
  dataSocket->GetLocalAddress(localAddress, localDataPort);
  PIPSocket::Address controlAddress;
  controlSocket->GetLocalAddress(controlAddress, localControlPort);
  PTRACE(3, "RTP_UDP\tSession " << GetSessionID() << ", local " << localAddress << ':'
                                << localDataPort << '-' << localControlPort);

  receiveThread = PThread::Create(PCREATE_NOTIFIER(ReceiveMain), 0, PThread::NoAutoDeleteThread,
                                  PThread::HighPriority, "RTP Jitter:%x");
  StartReports();
  return TRUE;
}

BOOL RTP_UDP::SetRemoteSocketInfo(const PIPSocket::Address& address, WORD port, BOOL isDataPort) {
  if (port == 0) {
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", remote port 0 refused");
    return FALSE;
  }
  {
    PWaitAndSignal lock(ruleMutex);
    if (isDataPort)
      rule.SetRemote(address, port, port == 65535 ? 0 : WORD(port + 1));
    else
      rule.SetRemote(address, rule.GetRemoteDataPort(), port);
  }
  PTRACE(3, "RTP_UDP\tSession " << GetSessionID() << ", remote "
                                << (isDataPort ? "data" : "control") << ' ' << address << ':'
                                << port);
  return TRUE;
}

void RTP_UDP::AwaitRemote() {
  {
    PWaitAndSignal lock(ruleMutex);
    rule.AwaitRemote();
  }
  PTRACE(3, "RTP_UDP\tSession " << GetSessionID() << ", remote address awaited: nothing sent");
}

PIPSocket::Address RTP_UDP::GetRemoteAddress() const {
  PWaitAndSignal lock(ruleMutex);
  return rule.GetRemoteAddress();
}

WORD RTP_UDP::GetRemoteDataPort() const {
  PWaitAndSignal lock(ruleMutex);
  return rule.GetRemoteDataPort();
}

WORD RTP_UDP::GetRemoteControlPort() const {
  PWaitAndSignal lock(ruleMutex);
  return rule.GetRemoteControlPort();
}

RTP_Session::SendResult RTP_UDP::SendPDU(BOOL control, const BYTE* data, PINDEX size) {
  PIPSocket::Address address;
  WORD port;
  {
    PWaitAndSignal lock(ruleMutex);
    if (!(control ? rule.GetControlTarget(address, port) : rule.GetDataTarget(address, port)))
      return NoTarget;
  }
  PUDPSocket* socket = (control ? controlSocket : dataSocket).get();
  return socket != nullptr && socket->WriteTo(data, size, address, port) ? Sent : SendFailed;
}

RTP_Session::SendResult RTP_UDP::SendDataPDU(const BYTE* data, PINDEX size) {
  return SendPDU(FALSE, data, size);
}

RTP_Session::SendResult RTP_UDP::SendControlPDU(const BYTE* data, PINDEX size) {
  return SendPDU(TRUE, data, size);
}

void RTP_UDP::TraceDropped(const char* why, const PIPSocket::Address& from, WORD port,
                           PInt64 every) {
  if (PTrace::CanTrace(2) && MayTrace(PString(why) + " " + SourceText(from, port), every))
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", dropped " << why << " from "
                                  << SourceText(from, port));
}

void RTP_UDP::Tell(const Notes& notes) {
  for (PINDEX i = 0; i < notes.count; ++i) {
    const Notes::Note& note = notes.notes[i];
    const PIPSocket::Address from = PIPSocket::Address::FromNetworkOrder(note.from);
    switch (note.what) {
      case Notes::InvalidRTP: TraceDropped("an invalid RTP packet", from, note.port, 1000); break;
      case Notes::OwnSSRC: TraceDropped("our own SSRC", from, note.port, 10000); break;
      case Notes::Stranger: TraceDropped("RTP of a stranger", from, note.port, 10000); break;
      case Notes::NewSource:
        PTRACE(3, "RTP_UDP\tSession " << GetSessionID() << ", receiving SSRC " << note.ssrc
                                      << " from " << SourceText(from, note.port));
        break;
    }
  }
  if (notes.leftOut > 0)
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", " << notes.leftOut
                                  << " more datagrams dropped or from new sources, not traced "
                                     "one by one");
}

bool RTP_UDP::ValidData(RTP_DataFrame& frame, PINDEX size, const PIPSocket::Address& from,
                        WORD port, Notes& notes) {
  if (frame.SetPacketSize(size))
    return true;
  CountInvalid();
  notes.Add(Notes::InvalidRTP, from, port);
  return false;
}

RTP_UDP::Take RTP_UDP::Judged(RTP_SourceRule::Verdict verdict, const RTP_DataFrame& frame,
                              const PIPSocket::Address& from, WORD port, Notes& notes) {
  switch (verdict) {
    case RTP_SourceRule::Accepted: return Keep;
    case RTP_SourceRule::AcceptedNewSource:
      notes.Add(Notes::NewSource, from, port, frame.GetSyncSource());
      return KeepNewSource;
    case RTP_SourceRule::DroppedNewSource: break;  // counted once it takes over
    case RTP_SourceRule::DroppedOwn:
      CountForeign();
      notes.Add(Notes::OwnSSRC, from, port);
      break;
    case RTP_SourceRule::DroppedForeign:
      CountForeign();
      notes.Add(Notes::Stranger, from, port);
      break;
  }
  return Drop;
}

RTP_UDP::Take RTP_UDP::CheckData(RTP_DataFrame& frame, PINDEX size, const PIPSocket::Address& from,
                                 WORD port, Notes& notes) {
  if (!ValidData(frame, size, from, port, notes))
    return Drop;
  RTP_SourceRule::Verdict verdict;
  {
    PWaitAndSignal lock(ruleMutex);
    verdict = rule.CheckData(from, port, frame.GetSyncSource(), frame.GetSequenceNumber());
  }
  return Judged(verdict, frame, from, port, notes);
}

void RTP_UDP::HandleControl(RTP_ControlFrame& frame, PINDEX size, const PIPSocket::Address& from,
                            WORD port, PInt64 tick) {
  // The first packet is a report (checked as RFC 3550 A.2): its sender's SSRC comes first.
  if (!frame.SetPacketSize(size) || !frame.ReadNextPacket() || frame.GetPayloadSize() < 4) {
    CountInvalid();
    TraceDropped("an invalid RTCP packet", from, port, 1000);
    return;
  }
  const BYTE* p = frame.GetPayloadPtr();
  DWORD ssrc = (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
  RTP_SourceRule::Verdict verdict;
  {
    PWaitAndSignal lock(ruleMutex);
    verdict = rule.CheckControl(from, port, ssrc);
  }
  if (verdict != RTP_SourceRule::Accepted) {
    CountForeign();
    TraceDropped(verdict == RTP_SourceRule::DroppedOwn ? "our own RTCP" : "RTCP of a stranger",
                 from, port, 10000);
    return;
  }
  OnReceivedControl(frame, tick);
}

void RTP_UDP::OnReceivedDatagram(BOOL control, const BYTE* data, PINDEX size,
                                 const PIPSocket::Address& from, WORD port) {
  if (size < 0 || size > MaxDatagram || (size > 0 && data == nullptr))
    return;
  PInt64 tick = PClock::TickMilliseconds();
  if (control) {
    RTP_ControlFrame frame;
    frame.SetSize(size);
    if (size > 0)
      std::memcpy(frame.GetPointer(), data, size_t(size));
    HandleControl(frame, size, from, port, tick);
  } else {
    RTP_DataFrame frame(data, size);
    Notes notes;
    Take take = CheckData(frame, size, from, port, notes);
    Tell(notes);
    if (take != Drop)
      OnReceivedData(frame, tick, take == KeepNewSource);
  }
}

void RTP_UDP::TakeArrived(Taker taker) {
  // Without a reader the receive thread takes what arrives, the moment it arrives.
  if (taker == ForFigures && ReaderQuietMs(ReaderGoneMs) < 0)
    return;
  if (burst == nullptr)
    return;
  Notes notes;
  unsigned statistics = 0;
  {
    // A reader waits for another taker's burst to be done, so that a frame due now is in the
    // jitter buffer when it looks; so does the receive thread, which would otherwise find the
    // socket still readable and come straight back. A counter's caller leaves it to the holder.
    std::unique_lock<PInheritingMutex> hold(takeMutex, std::defer_lock);
    if (taker != ForFigures)
      hold.lock();
    else if (!hold.try_lock())
      return;
    // Every datagram queued is taken, a burst in one call; fewer than a full burst means the
    // queue was empty.
    for (PINDEX got = MaxBurst; got == MaxBurst;) {
      got = dataSocket->ReadQueued(burst->slots, MaxBurst);
      if (got > 0)
        statistics += TakeBurst(got, taker, notes);
    }
  }
  if (taker == ByReceiveThread) {
    Tell(notes);
    RunRxStatistics(statistics);
  } else
    HandOver(notes, statistics);
}

unsigned RTP_UDP::TakeBurst(PINDEX got, Taker taker, Notes& notes) {
  Burst& b = *burst;
  // The kernel's arrival times, as ticks of the process clock (which, set by hand, stands for
  // the time now).
  const PInt64 now = PClock::TickMilliseconds();
  timespec wall{};
  const bool timed = !PClock::IsManual() && ::clock_gettime(CLOCK_REALTIME, &wall) == 0;
  const PInt64 wallNs = PInt64(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  auto arrival = [&](const PUDPSocket::Datagram& slot) {
    if (!timed || slot.arrivalNs == 0)
      return now;
    return now - std::clamp<PInt64>((wallNs - slot.arrivalNs) / 1000000, 0, kMaxQueuedMs);
  };
  // The well-formed datagrams, in order, with their slots; then the source rule's word on all of
  // them under one lock.
  PINDEX valid = 0;
  for (PINDEX i = 0; i < got; ++i) {
    if (b.slots[i].truncated) {
      CountInvalid();
      continue;
    }
    RTP_DataFrame& frame = b.frames[size_t(valid)];
    frame.SetReceived(b.slots[i].buffer, b.slots[i].size);
    if (ValidData(frame, b.slots[i].size, b.slots[i].from, b.slots[i].port, notes))
      b.slotOf[valid++] = i;
  }
  if (valid > 0) {
    PWaitAndSignal lock(ruleMutex);
    for (PINDEX k = 0; k < valid; ++k) {
      const PUDPSocket::Datagram& slot = b.slots[b.slotOf[k]];
      b.verdicts[k] = rule.CheckData(slot.from, slot.port, b.frames[size_t(k)].GetSyncSource(),
                                     b.frames[size_t(k)].GetSequenceNumber());
    }
  }
  PINDEX kept = 0;
  for (PINDEX k = 0; k < valid; ++k) {
    const PUDPSocket::Datagram& slot = b.slots[b.slotOf[k]];
    const Take take = Judged(b.verdicts[k], b.frames[size_t(k)], slot.from, slot.port, notes);
    if (take == Drop)
      continue;
    if (kept != k)
      std::swap(b.frames[size_t(kept)], b.frames[size_t(k)]);
    b.ticks[kept] = arrival(slot);
    b.newSource[kept++] = take == KeepNewSource;
  }
  return OnReceivedFrames(b.frames.data(), b.newSource, b.ticks, kept, taker);
}

void RTP_UDP::HandOver(const Notes& notes, unsigned statistics) {
  // Hooks due where none is set would wake the receive thread for nothing.
  if (!HasUserData())
    statistics = 0;
  if (notes.IsEmpty() && statistics == 0)
    return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(handed->mutex);
    wake = !handed->any;
    handed->notes.Add(notes);
    handed->statistics += statistics;
    handed->any = true;
  }
  // Once for all that is waiting: the receive thread takes the lot.
  if (wake && !Signal(receiverWake))
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", could not wake the receive thread");
}

void RTP_UDP::TellHandedOver() {
  if (!handed->any)
    return;
  Notes notes;
  unsigned statistics;
  {
    std::lock_guard<std::mutex> lock(handed->mutex);
    notes = handed->notes;
    handed->notes = Notes();
    statistics = std::exchange(handed->statistics, 0u);
    handed->any = false;
  }
  Tell(notes);
  RunRxStatistics(statistics);
}

int RTP_UDP::MakeWakeEvent(const char* whose) {
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) {
    const int error = errno;
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", no wake-up event for " << whose << " ("
                                  << std::strerror(error) << "): it looks again every "
                                  << unsigned(UnwokenMs) << " ms instead");
  }
  return event;
}

bool RTP_UDP::Signal(int event) {
  const uint64_t one = 1;
  return event < 0 || ::write(event, &one, sizeof one) >= 0;
}

bool RTP_UDP::Reset(int event) {
  uint64_t count;  // one read takes the event's whole count
  return event < 0 || ::read(event, &count, sizeof count) >= 0 || errno == EAGAIN;
}

BOOL RTP_UDP::WaitArrival() {
  if (dataSocket == nullptr)
    return RTP_Session::WaitArrival();  // not open yet: as a session without a transport
  // Without its event the reader would learn neither of frames another taker queued nor of a
  // close: it looks again after a while.
  const PChannel::Errors result = dataSocket->WaitQueued(
      readerWake >= 0 ? PMaxTimeInterval.GetMilliSeconds() : PInt64(UnwokenMs), readerWake);
  if (result == PChannel::Interrupted && !Reset(readerWake))
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", could not reset the reader's wake-up");
  return result != PChannel::NotOpen && dataSocket->IsOpen();
}

void RTP_UDP::WakeReader() {
  if (readerWake >= 0 && !Signal(readerWake))
    PTRACE(2, "RTP_UDP\tSession " << GetSessionID() << ", could not wake the reader");
}

void RTP_UDP::ReceiveMain(PThread&, INT) {
  PTRACE(4, "RTP_UDP\tSession " << GetSessionID() << ", receiving");
  RTP_ControlFrame control;
  int failures = 0;
  // Without its event the thread would not learn that another taker handed it something: it
  // looks again after a while.
  const PInt64 longest = receiverWake >= 0 ? PMaxTimeInterval.GetMilliSeconds() : PInt64(UnwokenMs);
  for (;;) {
    TellHandedOver();
    BOOL dataReady = FALSE, controlReady = FALSE;
    PChannel::Errors result;
    const PInt64 readerQuiet = ReaderQuietMs(ReaderGoneMs);
    if (readerQuiet < 0)
      result = PSocket::Select(*dataSocket, *controlSocket, dataReady, controlReady,
                               PTimeInterval(longest), receiverWake);
    else {
      // A reader takes the data: the control socket alone, until the reader has been quiet
      // for ReaderGoneMs.
      result =
          controlSocket->WaitQueued(std::min(longest, ReaderGoneMs - readerQuiet), receiverWake);
      controlReady = result == PChannel::NoError;
    }
    if (result == PChannel::Timeout)
      continue;
    if (result == PChannel::NotOpen)
      break;
    if (result == PChannel::Interrupted) {
      // Something was handed over, or a socket is closing, which the next wait finds.
      Reset(receiverWake);
      continue;
    }
    if (result != PChannel::NoError) {
      if (++failures > 100) {
        PTRACE(1, "RTP_UDP\tSession " << GetSessionID() << ", cannot wait on its sockets");
        break;
      }
      continue;
    }
    failures = 0;
    if (dataReady)
      TakeArrived(ByReceiveThread);
    if (controlReady) {
      PIPSocket::Address from;
      WORD port;
      control.SetSize(MaxDatagram);
      if (controlSocket->ReadFrom(control.GetPointer(), MaxDatagram, from, port))
        HandleControl(control, controlSocket->GetLastReadCount(), from, port,
                      PClock::TickMilliseconds());
      else if (controlSocket->GetErrorCode(PChannel::LastReadError) == PChannel::BufferTooSmall)
        CountInvalid();
    }
  }
  TellHandedOver();  // what the last takes handed over
  OnTransportFailed();
  PTRACE(4, "RTP_UDP\tSession " << GetSessionID() << ", receiving ended");
}
