#include "rtp/rtpsession.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "ptlib/digest.h"
#include "ptlib/ptrace.h"
#include "ptlib/random.h"

namespace {

// RFC 3550 A.1.
const WORD kMaxDropout = 3000;
const WORD kMaxMisorder = 100;
const DWORD kSequenceMod = 1u << 16;

// RFC 3550 6.3.1: the randomised interval is divided by e - 3/2 to make up for the timer
// reconsideration that this simple form leaves out.
const double kIntervalCompensation = 2.71828182845904523536 - 1.5;
const PInt64 kDefaultReportBaseMs = 5000;

// Seconds from 1900 (NTP) to 1970 (Unix).
const DWORD kNtpEpochOffset = 2208988800u;

PInt64 NowTick() {
  return PClock::TickMilliseconds();
}

// The middle 32 bits of the NTP time now (RFC 3550 6.4.1 LSR/DLSR units: 1/65536 s).
DWORD NtpMiddle(const PTime& t) {
  DWORD seconds = DWORD(t.GetTimeInSeconds()) + kNtpEpochOffset;
  DWORD fraction = DWORD((PUInt64(t.GetMicrosecond()) << 32) / 1000000);
  return (seconds << 16) | (fraction >> 16);
}

DWORD NonZeroRandom() {
  DWORD value;
  do
    value = PRandom::Number();
  while (value == 0);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void RTP_UserData::OnTxStatistics(const RTP_Session&) const {}

void RTP_UserData::OnRxStatistics(const RTP_Session&) const {}

void RTP_UserData::OnRxSenderReport(const RTP_Session&, const RTP_SenderReport&,
                                    const RTP_ControlFrame::ReceiverReportArray&) const {}

void RTP_UserData::OnRxReceiverReport(const RTP_Session&, DWORD,
                                      const RTP_ControlFrame::ReceiverReportArray&) const {}

// ---------------------------------------------------------------------------------------------

bool RTP_Session::IntervalGaps::Add(bool haveGap, PInt64 gap) {
  if (haveGap) {
    gapMin = gaps == 0 ? gap : std::min(gapMin, gap);
    gapMax = gaps == 0 ? gap : std::max(gapMax, gap);
    gapSum += gap;
    ++gaps;
  }
  if (++packets < interval)
    return false;
  if (gaps > 0) {
    average = DWORD(gapSum / gaps);
    minimum = DWORD(gapMin);
    maximum = DWORD(gapMax);
  }
  packets = gaps = 0;
  gapSum = 0;
  return true;
}

RTP_Session::RTP_Session(unsigned id, RTP_UserData* data, BOOL autoDelete)
    : sessionID(id), syncSourceOut(NonZeroRandom()), timestampBase(PRandom::Number()),
      userData(data), hasUserData(data != nullptr), autoDeleteUserData(autoDelete),
      nextSequence(WORD(PRandom::Number())), reportBase(kDefaultReportBaseMs) {
  reportTimer.SetNotifier(PCREATE_NOTIFIER(OnReportTimer));
}

RTP_Session::~RTP_Session() {
  StopReports();
  if (autoDeleteUserData)
    delete userData;
}

PString RTP_Session::GetCanonicalName() {
  static const PString name = [] {
    BYTE bits[12];  // 96 random bits (RFC 7022 section 4.2)
    PRandom::Fill(bits, sizeof bits);
    return PBase64::Encode(bits, sizeof bits);
  }();
  return name;
}

void RTP_Session::SetUserData(RTP_UserData* data, BOOL autoDelete) {
  PWaitAndSignal lock(userDataMutex);
  if (autoDeleteUserData && userData != data)
    delete userData;
  userData = data;
  hasUserData = data != nullptr;
  autoDeleteUserData = autoDelete;
}

const RTP_UserData* RTP_Session::GetUserData() const {
  PWaitAndSignal lock(userDataMutex);
  return userData;
}

void RTP_Session::CallUserData(void (RTP_UserData::*what)(const RTP_Session&) const) {
  PWaitAndSignal lock(userDataMutex);
  if (userData != nullptr)
    (userData->*what)(*this);
}

bool RTP_Session::MayTrace(const PString& key, PInt64 intervalMs) {
  PInt64 now = NowTick();
  std::lock_guard<std::mutex> lock(traceMutex);
  for (auto& [k, tick] : traced)
    if (k == key) {
      if (now - tick < intervalMs)
        return false;
      tick = now;
      return true;
    }
  traced.emplace_back(key, now);
  if (traced.size() > 64)
    traced.pop_front();
  return true;
}

// ---- directions

BOOL RTP_Session::IsClosed(BOOL reading) const {
  if (reading) {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    return readClosed;
  }
  std::lock_guard<std::mutex> lock(sendMutex);
  return writeClosed;
}

void RTP_Session::Close(BOOL reading) {
  if (reading) {
    {
      std::lock_guard<PInheritingMutex> lock(receiveMutex);
      if (readClosed)
        return;
      readClosed = true;
      queue.clear();
      if (jitterBuffer)
        jitterBuffer->Reset();
    }
    frameReady.notify_all();
    WakeReader();
    PTRACE(3, "RTP\tSession " << sessionID << ", closed for reading");
    CallUserData(&RTP_UserData::OnRxStatistics);
  } else {
    {
      std::lock_guard<std::mutex> lock(sendMutex);
      if (writeClosed)
        return;
      writeClosed = true;
    }
    PTRACE(3, "RTP\tSession " << sessionID << ", closed for writing");
    CallUserData(&RTP_UserData::OnTxStatistics);
  }

  if (!IsClosed(TRUE) || !IsClosed(FALSE))
    return;
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (byeSent)
      return;
    byeSent = true;
  }
  StopReports();
  SendReport(TRUE);
}

void RTP_Session::Reopen(BOOL reading) {
  if (reading) {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    readClosed = false;
  } else {
    std::lock_guard<std::mutex> lock(sendMutex);
    writeClosed = false;
  }
  bool restart;
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    byeSent = false;
    restart = reportsEnabled && !reporting;
  }
  if (restart)
    StartReports();
}

// ---- data

BOOL RTP_Session::WriteData(RTP_DataFrame& frame) {
  bool notify = false;
  DWORD failed = 0;  // the send errors so far, when this send failed
  {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (writeClosed)
      return FALSE;
    if (frame.GetPayloadSize() == 0)
      return TRUE;

    DWORD relative = frame.GetTimestamp();
    DWORD wire = relative + timestampBase;
    frame.SetSyncSource(syncSourceOut);
    frame.SetSequenceNumber(nextSequence);
    frame.SetTimestamp(wire);
    SendResult result = SendDataPDU(frame.GetPointer(), frame.GetPacketSize());
    frame.SetTimestamp(relative);
    if (result == NoTarget)
      return TRUE;  // nothing went out: the sequence number is still free
    ++nextSequence;
    if (result == SendFailed)
      failed = ++sendErrors;
    else {
      PInt64 now = NowTick();
      notify = sendGaps.Add(packetsSent > 0, now - lastSendTick);
      ++packetsSent;
      octetsSent += DWORD(frame.GetPayloadSize());
      lastSentTimestamp = wire;
      lastSendTick = now;
      sentSinceReport = true;
    }
  }
  // Traced once the sender's lock is let go: the trace's own lock (MayTrace) is not held with it.
  if (failed > 0 && MayTrace("send", 1000))
    PTRACE(3,
           "RTP\tSession " << sessionID << ", could not send data (" << failed << " send errors)");
  if (notify)
    CallUserData(&RTP_UserData::OnTxStatistics);
  return TRUE;
}

BOOL RTP_Session::ReadBufferedData(DWORD timestamp, RTP_DataFrame& frame) {
  // While it reads, the reader takes what has arrived itself (with a transport that lets it),
  // so that a packet wakes no other thread on its way; the reader's old buffer goes back to the
  // spare ones for a later packet.
  auto give = [&] {
    spareFrames.GiveBack(std::move(frame));
    frame = std::move(queue.front());
    queue.pop_front();
  };
  {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    if (readClosed || transportFailed)
      return FALSE;
    if (!jitterBuffer && !queue.empty()) {
      give();
      return TRUE;
    }
  }
  ++readersInside;
  struct Leave {
    RTP_Session& session;
    ~Leave() {
      session.readerLeftMs = PClock::SystemTickMilliseconds();
      --session.readersInside;
    }
  } leave{*this};
  for (;;) {
    TakeArrived(ByReader);
    {
      std::lock_guard<PInheritingMutex> lock(receiveMutex);
      if (readClosed || transportFailed)
        return FALSE;
      if (jitterBuffer) {
        jitterBuffer->Pop(timestamp, NowTick(), frame, &spareFrames);
        return TRUE;
      }
      if (!queue.empty()) {
        give();
        return TRUE;
      }
    }
    if (!WaitArrival())
      return FALSE;
  }
}

BOOL RTP_Session::WaitArrival() {
  std::unique_lock<PInheritingMutex> lock(receiveMutex);
  frameReady.wait(lock, [this] {
    return readClosed || transportFailed || jitterBuffer != nullptr || !queue.empty();
  });
  return TRUE;
}

void RTP_Session::TakeArrived(Taker) {}

void RTP_Session::WakeReader() {}

PInt64 RTP_Session::ReaderQuietMs(PInt64 goneMs) const {
  if (readersInside.load() > 0)
    return 0;
  const PInt64 left = readerLeftMs.load();
  if (left == 0)
    return -1;
  const PInt64 quiet = PClock::SystemTickMilliseconds() - left;
  return quiet >= 0 && quiet < goneMs ? quiet : -1;
}

std::unique_lock<PInheritingMutex> RTP_Session::LockReceiving() const {
  // What waits in the transport is counted before a figure is given. The session is never a
  // const object; only its figures are brought up to date.
  const_cast<RTP_Session*>(this)->TakeArrived(ForFigures);
  return std::unique_lock<PInheritingMutex>(receiveMutex);
}

void RTP_Session::SetJitterBufferSize(unsigned minDelay, unsigned maxDelay, unsigned units,
                                      PINDEX) {
  {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    unitsPerMs = std::max(units, 1u);
    if (jitterBuffer && maxDelay != 0 && jitterBuffer->GetMaxDelay() == maxDelay &&
        jitterBuffer->GetMinDelay() == std::min(minDelay, maxDelay) &&
        jitterBuffer->GetUnitsPerMs() == unitsPerMs)
      return;
    if (jitterBuffer) {
      pastOverruns += jitterBuffer->GetOverruns();
      pastTooLate += jitterBuffer->GetTooLate();
      jitterBuffer.reset();
    }
    if (maxDelay != 0) {
      jitterBuffer = std::make_unique<RTP_JitterBuffer>(minDelay, maxDelay, unitsPerMs);
      queue.clear();
    }
  }
  PTRACE(3, "RTP\tSession " << sessionID << ", jitter buffer "
                            << (maxDelay == 0 ? PString("removed")
                                              : psprintf("%u-%u units", minDelay, maxDelay)));
  frameReady.notify_all();
  WakeReader();
}

unsigned RTP_Session::GetJitterBufferSize() const {
  std::lock_guard<PInheritingMutex> lock(receiveMutex);
  return jitterBuffer ? jitterBuffer->GetMaxDelay() : 0;
}

unsigned RTP_Session::GetJitterBufferOverruns() const {
  std::lock_guard<PInheritingMutex> lock(receiveMutex);
  return pastOverruns + (jitterBuffer ? jitterBuffer->GetOverruns() : 0);
}

void RTP_Session::OnReceivedData(RTP_DataFrame& frame, PInt64 tick, BOOL newSource) {
  RunRxStatistics(OnReceivedFrames(&frame, &newSource, &tick, 1, ByReceiveThread));
}

void RTP_Session::RunRxStatistics(unsigned times) {
  for (; times > 0; --times)
    CallUserData(&RTP_UserData::OnRxStatistics);
}

unsigned RTP_Session::OnReceivedFrames(RTP_DataFrame* frames, const BOOL* newSource,
                                       const PInt64* arrivalTicks, PINDEX count, Taker taker) {
  unsigned intervals = 0, queued = 0;
  {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    for (PINDEX i = 0; i < count; ++i)
      intervals += TakeFrame(frames[i], arrivalTicks[i], newSource[i], queued) ? 1 : 0;
  }
  // Woken after the lock is let go, a reader does not wake only to wait for it. The reader's
  // own frames wake nobody.
  if (queued > 1)
    frameReady.notify_all();
  else if (queued == 1)
    frameReady.notify_one();
  if (queued > 0 && taker != ByReader)
    WakeReader();
  return intervals;
}

bool RTP_Session::TakeFrame(RTP_DataFrame& frame, PInt64 tick, BOOL newSource, unsigned& queued) {
  WORD sequence = frame.GetSequenceNumber();
  if (newSource || !haveSource) {
    pastLost += SourceLost();
    haveSource = true;
    syncSourceIn = frame.GetSyncSource();
    maxSequence = WORD(sequence - 1);
    cycles = 0;
    baseSequence = sequence;
    badSequence = kSequenceMod + 1;
    sourceReceived = receivedPrior = expectedPrior = 0;
    haveTransit = false;
    queue.clear();
  }

  // RFC 3550 A.1: follow the sequence, restart on a big jump confirmed by the next packet.
  WORD delta = WORD(sequence - maxSequence);
  if (delta < kMaxDropout) {
    if (sequence < maxSequence)
      cycles += kSequenceMod;
    maxSequence = sequence;
  } else if (delta <= kSequenceMod - kMaxMisorder) {
    if (sequence != badSequence) {
      badSequence = (DWORD(sequence) + 1) & (kSequenceMod - 1);
      return false;
    }
    pastLost += SourceLost();
    maxSequence = sequence;
    cycles = 0;
    baseSequence = sequence;
    sourceReceived = receivedPrior = expectedPrior = 0;
  } else
    ++outOfOrder;
  ++packetsReceived;
  ++sourceReceived;
  octetsReceived += DWORD(frame.GetPayloadSize());

  // RFC 3550 A.8, on arrival order.
  PInt64 transit = tick * unitsPerMs - PInt64(frame.GetTimestamp());
  if (haveTransit) {
    // The timestamp may have wrapped between the two packets: their difference is 32-bit.
    PInt64 d = int32_t(DWORD(transit - lastTransit));
    jitter += (double(d < 0 ? -d : d) - jitter) / 16;
    maxJitter = std::max(maxJitter, jitter);
  }
  lastTransit = transit;
  haveTransit = true;

  bool intervalEnded = receiveGaps.Add(packetsReceived > 1, tick - lastReceiveTick);
  lastReceiveTick = tick;

  if (!readClosed) {
    if (jitterBuffer)
      jitterBuffer->Push(std::move(frame), tick);
    else {
      queue.push_back(std::move(frame));
      if (queue.size() > MaxQueuedFrames)
        queue.pop_front();
      ++queued;
    }
    spareFrames.TakeInto(frame);
  }
  return intervalEnded;
}

void RTP_Session::OnTransportFailed() {
  {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    transportFailed = true;
  }
  frameReady.notify_all();
  WakeReader();
}

// ---- counters

DWORD RTP_Session::GetPacketsSent() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return packetsSent;
}

DWORD RTP_Session::GetOctetsSent() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return octetsSent;
}

DWORD RTP_Session::GetSendErrors() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return sendErrors;
}

DWORD RTP_Session::GetAverageSendTime() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return sendGaps.average;
}

DWORD RTP_Session::GetMaximumSendTime() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return sendGaps.maximum;
}

DWORD RTP_Session::GetMinimumSendTime() const {
  std::lock_guard<std::mutex> lock(sendMutex);
  return sendGaps.minimum;
}

DWORD RTP_Session::GetSyncSourceIn() const {
  auto lock = LockReceiving();
  return syncSourceIn;
}

DWORD RTP_Session::GetPacketsReceived() const {
  auto lock = LockReceiving();
  return packetsReceived;
}

DWORD RTP_Session::GetOctetsReceived() const {
  auto lock = LockReceiving();
  return octetsReceived;
}

DWORD RTP_Session::SourceLost() const {
  if (!haveSource)
    return 0;
  DWORD expected = cycles + maxSequence - baseSequence + 1;
  return expected > sourceReceived ? expected - sourceReceived : 0;
}

DWORD RTP_Session::GetPacketsLost() const {
  auto lock = LockReceiving();
  return pastLost + SourceLost();
}

DWORD RTP_Session::GetPacketsOutOfOrder() const {
  auto lock = LockReceiving();
  return outOfOrder;
}

DWORD RTP_Session::GetPacketsTooLate() const {
  auto lock = LockReceiving();
  return pastTooLate + (jitterBuffer ? jitterBuffer->GetTooLate() : 0);
}

DWORD RTP_Session::GetAverageReceiveTime() const {
  auto lock = LockReceiving();
  return receiveGaps.average;
}

DWORD RTP_Session::GetMaximumReceiveTime() const {
  auto lock = LockReceiving();
  return receiveGaps.maximum;
}

DWORD RTP_Session::GetMinimumReceiveTime() const {
  auto lock = LockReceiving();
  return receiveGaps.minimum;
}

DWORD RTP_Session::GetAvgJitterTime() const {
  auto lock = LockReceiving();
  return DWORD(std::lround(jitter / unitsPerMs));
}

DWORD RTP_Session::GetMaxJitterTime() const {
  auto lock = LockReceiving();
  return DWORD(std::lround(maxJitter / unitsPerMs));
}

double RTP_Session::GetJitterUnits() const {
  auto lock = LockReceiving();
  return jitter;
}

double RTP_Session::GetMaxJitterUnits() const {
  auto lock = LockReceiving();
  return maxJitter;
}

int RTP_Session::GetRoundTripTime() const {
  std::lock_guard<PInheritingMutex> lock(receiveMutex);
  return roundTripTime;
}

void RTP_Session::SetTxStatisticsInterval(unsigned packets) {
  std::lock_guard<std::mutex> lock(sendMutex);
  sendGaps.interval = std::max(packets, 1u);
}

void RTP_Session::SetRxStatisticsInterval(unsigned packets) {
  std::lock_guard<PInheritingMutex> lock(receiveMutex);
  receiveGaps.interval = std::max(packets, 1u);
}

// ---- RTCP

void RTP_Session::SetReportInterval(const PTimeInterval& base) {
  std::lock_guard<std::mutex> lock(reportMutex);
  reportBase = base > 0 ? base : PTimeInterval(kDefaultReportBaseMs);
  if (reporting)
    ScheduleReport(FALSE);
}

void RTP_Session::StartReports() {
  std::lock_guard<std::mutex> lock(reportMutex);
  reportsEnabled = true;
  if (reporting)
    return;
  reporting = true;
  ScheduleReport(TRUE);
}

void RTP_Session::StopReports() {
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    reporting = false;
  }
  reportTimer.Stop(TRUE);  // waits for a report on its way out
}

void RTP_Session::ScheduleReport(BOOL first) {
  double factor = 0.5 + double(PRandom::Number(0, 1000000)) / 1000000.0;
  double ms = double(reportBase.GetMilliSeconds()) * factor / kIntervalCompensation;
  if (first)
    ms /= 2;
  reportTimer = PTimeInterval(std::max<PInt64>(1, PInt64(ms)));
}

void RTP_Session::OnReportTimer(PTimer&, INT) {
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (!reporting)
      return;
  }
  SendReport(FALSE);
  std::lock_guard<std::mutex> lock(reportMutex);
  if (reporting)
    ScheduleReport(FALSE);
}

void RTP_Session::SendReport(BOOL bye) {
  TakeArrived(ForFigures);  // a report counts what has reached the transport
  PTime now;
  PInt64 nowTick = NowTick();
  unsigned units;
  {
    std::lock_guard<PInheritingMutex> lock(
        receiveMutex);  // the jitter buffer's set-up may change it
    units = unitsPerMs;
  }

  bool weSent;
  RTP_ControlFrame::SenderInfo info;
  {
    std::lock_guard<std::mutex> lock(sendMutex);
    // RFC 3550 6.4: a sender is one that sent during the last two report intervals.
    weSent = sentSinceReport || sentBeforeLastReport;
    sentBeforeLastReport = sentSinceReport;
    sentSinceReport = false;
    info.packetsSent = packetsSent;
    info.octetsSent = octetsSent;
    info.rtpTimestamp = lastSentTimestamp;
    info.ntpSeconds = DWORD(now.GetTimeInSeconds()) + kNtpEpochOffset;
    info.ntpFraction = DWORD((PUInt64(now.GetMicrosecond()) << 32) / 1000000);
    if (packetsSent > 0)
      info.rtpTimestamp += DWORD((nowTick - lastSendTick) * units);
  }

  RTP_ControlFrame::ReceiverReportArray reports;
  {
    std::lock_guard<PInheritingMutex> lock(receiveMutex);
    if (haveSource) {
      // RFC 3550 A.3.
      RTP_ControlFrame::ReceiverReport report;
      report.ssrc = syncSourceIn;
      DWORD extendedMax = cycles + maxSequence;
      DWORD expected = extendedMax - baseSequence + 1;
      report.totalLost = int(SourceLost());
      DWORD expectedInterval = expected - expectedPrior;
      DWORD receivedInterval = sourceReceived - receivedPrior;
      expectedPrior = expected;
      receivedPrior = sourceReceived;
      int lostInterval = int(expectedInterval) - int(receivedInterval);
      report.fractionLost = expectedInterval == 0 || lostInterval <= 0
                                ? 0
                                : BYTE((DWORD(lostInterval) << 8) / expectedInterval);
      report.highestSequence = extendedMax;
      report.jitter = DWORD(std::lround(jitter));
      if (lastSRTick != 0 || lastSRMiddle != 0) {
        report.lastSR = lastSRMiddle;
        report.delaySinceLastSR = DWORD((nowTick - lastSRTick) * 65536 / 1000);
      }
      reports.push_back(report);
    }
  }

  RTP_ControlFrame frame;
  if (weSent)
    frame.AddSenderReport(syncSourceOut, info, reports);
  else
    frame.AddReceiverReport(syncSourceOut, reports);
  frame.AddSourceDescription(syncSourceOut, GetCanonicalName());
  if (bye)
    frame.AddGoodbye({syncSourceOut});

  if (SendControlPDU(frame.GetPointer(), frame.GetCompoundSize()) == Sent) {
    ++reportsSent;
    PTRACE(5, "RTP\tSession " << sessionID << ", sent " << (weSent ? "SR" : "RR")
                              << (bye ? " and BYE" : ""));
  }
}

void RTP_Session::OnReceivedControl(const RTP_ControlFrame& received, PInt64 tick) {
  RTP_ControlFrame frame = received;  // the walk moves through a copy of its own
  frame.RewindPackets();
  DWORD nowMiddle = NtpMiddle(PTime());
  while (frame.ReadNextPacket()) {
    DWORD ssrc = 0;
    RTP_ControlFrame::ReceiverReportArray reports;
    switch (frame.GetPayloadType()) {
      case RTP_ControlFrame::e_SenderReport: {
        RTP_SenderReport sender;
        if (!frame.ParseSenderReport(ssrc, sender.info, reports))
          break;
        sender.sourceIdentifier = ssrc;
        {
          std::lock_guard<PInheritingMutex> lock(receiveMutex);
          lastSRMiddle = (sender.info.ntpSeconds << 16) | (sender.info.ntpFraction >> 16);
          lastSRTick = tick;
        }
        PTRACE(5, "RTP\tSession " << sessionID << ", SR from SSRC " << ssrc << ": packets "
                                  << sender.info.packetsSent);
        PWaitAndSignal lock(userDataMutex);
        if (userData != nullptr)
          userData->OnRxSenderReport(*this, sender, reports);
        break;
      }
      case RTP_ControlFrame::e_ReceiverReport: {
        if (!frame.ParseReceiverReport(ssrc, reports))
          break;
        PWaitAndSignal lock(userDataMutex);
        if (userData != nullptr)
          userData->OnRxReceiverReport(*this, ssrc, reports);
        break;
      }
      case RTP_ControlFrame::e_Goodbye: {
        std::vector<DWORD> sources;
        PString reason;
        if (frame.ParseGoodbye(sources, reason))
          PTRACE(3, "RTP\tSession " << sessionID << ", BYE from "
                                    << (sources.empty() ? 0u : sources[0])
                                    << (reason.IsEmpty() ? PString() : ": " + reason));
        break;
      }
      default: break;  // source descriptions and anything else: nothing to act on
    }

    // Round trip from a report block about us (RFC 3550 6.4.1).
    for (const auto& report : reports) {
      if (report.ssrc != syncSourceOut || report.lastSR == 0)
        continue;
      int32_t units = int32_t(nowMiddle - report.lastSR - report.delaySinceLastSR);
      if (units < 0)
        continue;
      std::lock_guard<PInheritingMutex> lock(receiveMutex);
      roundTripTime = int(PInt64(units) * 1000 / 65536);
    }
  }
}
