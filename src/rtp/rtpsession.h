// An RTP session: one media stream both ways with its RTCP (RFC 3550), as a safe object that the
// call leg, its media streams and the session manager share.
//
// Sending: WriteData stamps our SSRC (random), the next sequence number (random start) and the
// caller's relative timestamp plus a random base (RFC 3550 5.1). Receiving: the transport (for
// RTP_UDP, the reader itself while it reads, else its receive thread) hands every accepted packet
// to the session with its arrival time; the session counts it (RFC 3550 A.1, A.3, A.8) and queues
// it, through the jitter buffer when there is one, for ReadBufferedData. The receive side's
// statistics hooks run on the transport's own thread, never on a reader's. RTCP goes out from a
// timer whether or not anyone reads: an SR while we send, else an RR, each with one report block
// and our CNAME (random per process, RFC 7022), every 5 s x 0.5..1.5 / (e - 3/2), the first after
// half of that.
//
// The two directions close on their own (a stream on hold, a re-INVITE); a BYE goes out once
// both are closed, and Reopen undoes a Close.
//
// What the media streams use (reading, writing, the jitter buffer and its overruns) is virtual,
// so that a stand-in session can script it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "ptlib/timer.h"
#include "rtp/jitter.h"
#include "rtp/rtcpframe.h"
#include "rtp/rtpframe.h"

class RTP_Session;

// What an SR says about its sender.
struct RTP_SenderReport {
  DWORD sourceIdentifier = 0;
  RTP_ControlFrame::SenderInfo info;
};

// What a session tells its owner (the call leg's SIP_RTP_Session derives from it). Called with no
// lock of the session held: the send side's on the thread that wrote the packets, the receive
// side's and the reports' on the transport's receive thread (for RTP_UDP; never on a reader's
// thread, which may be a real-time one), and the last of each direction on the thread that
// closed it.
class RTP_UserData : public PObject {
  PCLASSINFO(RTP_UserData, PObject);

public:
  // Every so many packets (100 unless set) and when that direction closes.
  virtual void OnTxStatistics(const RTP_Session& session) const;
  virtual void OnRxStatistics(const RTP_Session& session) const;
  virtual void OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                                const RTP_ControlFrame::ReceiverReportArray& reports) const;
  virtual void OnRxReceiverReport(const RTP_Session& session, DWORD source,
                                  const RTP_ControlFrame::ReceiverReportArray& reports) const;
};

class RTP_Session : public PSafeObject {
  PCLASSINFO(RTP_Session, PSafeObject);

public:
  typedef RTP_SenderReport SenderReport;
  typedef RTP_ControlFrame::ReceiverReport ReceiverReport;
  typedef RTP_ControlFrame::ReceiverReportArray ReceiverReportArray;

  enum { DefaultStatisticsInterval = 100, MaxQueuedFrames = 500 };

  explicit RTP_Session(unsigned sessionID, RTP_UserData* userData = nullptr,
                       BOOL autoDeleteUserData = TRUE);
  // A subclass stops its receive thread and calls StopReports before its own parts go.
  ~RTP_Session() override;

  unsigned GetSessionID() const { return sessionID; }

  // The session owns the data when autoDelete is set (and deletes data it owned before).
  void SetUserData(RTP_UserData* data, BOOL autoDelete = TRUE);
  const RTP_UserData* GetUserData() const;
  // Without taking the hooks' mutex: false when no hook would run.
  bool HasUserData() const { return hasUserData.load(std::memory_order_relaxed); }

  // ---- the two directions
  // Close(TRUE) stops receiving: a blocked read returns FALSE at once and what was queued goes.
  // Close(FALSE) stops sending. With both closed, a BYE goes out.
  virtual void Close(BOOL reading);
  virtual void Reopen(BOOL reading);
  BOOL IsClosed(BOOL reading) const;

  // With a jitter buffer: at once, the next frame once its play-out time has come, else an empty
  // payload carrying `timestamp`. Without: waits for the next packet. FALSE only when reading is
  // closed or the transport failed.
  virtual BOOL ReadBufferedData(DWORD timestamp, RTP_DataFrame& frame);
  // Sends the frame (its timestamp relative; it stays so). An empty payload, or no remote to
  // send to, sends nothing. Send errors are counted and traced (level 3, once a second) and still
  // give TRUE: FALSE only when sending is closed.
  virtual BOOL WriteData(RTP_DataFrame& frame);

  // Delays in timestamp units. A maximum of 0 removes the buffer; the same sizes again keep it.
  // The receive thread runs from the transport's Open, so the stack size is not used.
  virtual void SetJitterBufferSize(unsigned minDelay, unsigned maxDelay, unsigned unitsPerMs = 8,
                                   PINDEX stackSize = 30000);
  unsigned GetJitterBufferSize() const;  // the maximum delay, 0 without a buffer
  // Frames thrown away unplayed, over every buffer the session had.
  virtual unsigned GetJitterBufferOverruns() const;

  DWORD GetSyncSourceOut() const { return syncSourceOut; }
  DWORD GetSyncSourceIn() const;
  // This process's RTCP CNAME: random, so no user or host name leaves (RFC 7022).
  static PString GetCanonicalName();

  void SetTxStatisticsInterval(unsigned packets);
  void SetRxStatisticsInterval(unsigned packets);
  // The 5 s base of the RTCP interval (tests shorten it); the next report follows the new base.
  void SetReportInterval(const PTimeInterval& base);

  // ---- counters
  DWORD GetPacketsSent() const;
  DWORD GetOctetsSent() const;  // payload
  DWORD GetPacketsReceived() const;
  DWORD GetOctetsReceived() const;
  // RFC 3550 A.3: expected less received, not below 0.
  DWORD GetPacketsLost() const;
  DWORD GetPacketsOutOfOrder() const;
  DWORD GetPacketsTooLate() const;
  // Gaps between packets over the last full interval of the statistics, in milliseconds.
  DWORD GetAverageSendTime() const;
  DWORD GetMaximumSendTime() const;
  DWORD GetMinimumSendTime() const;
  DWORD GetAverageReceiveTime() const;
  DWORD GetMaximumReceiveTime() const;
  DWORD GetMinimumReceiveTime() const;
  // J of RFC 3550 A.8 and its largest value, in milliseconds.
  DWORD GetAvgJitterTime() const;
  DWORD GetMaxJitterTime() const;
  // The same J and its largest value in timestamp units, unrounded (a report block carries J
  // rounded).
  double GetJitterUnits() const;
  double GetMaxJitterUnits() const;
  // From the last report block about us (LSR/DLSR); -1 before there is one.
  int GetRoundTripTime() const;
  DWORD GetSendErrors() const;
  // Datagrams that failed the checks of RFC 3550 A.1/A.2 or came from senders the source rule
  // does not take.
  DWORD GetInvalidPackets() const { return invalidPackets; }
  DWORD GetForeignPackets() const { return foreignPackets; }
  DWORD GetReportsSent() const { return reportsSent; }

protected:
  // The transport's part: send one datagram to the remote data or control address.
  enum SendResult { Sent, NoTarget, SendFailed };
  virtual SendResult SendDataPDU(const BYTE* data, PINDEX size) = 0;
  virtual SendResult SendControlPDU(const BYTE* data, PINDEX size) = 0;

  // The receive thread hands over what the source rule accepted; newSource starts the receive
  // side afresh (RFC 3550 A.1). The statistics hooks that fall due run on the caller's thread.
  void OnReceivedData(RTP_DataFrame& frame, PInt64 arrivalTick, BOOL newSource);
  // Who takes what has arrived: the reader while it reads, the transport's own receive thread,
  // or the caller of a counter or a report.
  enum Taker { ByReader, ByReceiveThread, ForFigures };
  // A burst of accepted frames in arrival order, each with its arrival tick, counted and queued
  // under one lock, the reader woken once (unless the reader itself took them). A frame that was
  // queued is left holding a spare buffer (or none) to fill again. Runs no hook: returns how
  // many intervals of the receive statistics ended, whose hooks the transport runs
  // (RunRxStatistics) on its own thread.
  unsigned OnReceivedFrames(RTP_DataFrame* frames, const BOOL* newSource,
                            const PInt64* arrivalTicks, PINDEX count, Taker taker);
  // The receive statistics hook, `times` times over.
  void RunRxStatistics(unsigned times);
  void OnReceivedControl(const RTP_ControlFrame& frame, PInt64 arrivalTick);
  // The transport cannot receive any more: readers are told so.
  void OnTransportFailed();

  // The transport's part of reading, for one that lets its reader take what has arrived
  // (RTP_UDP); the defaults suit frames handed over by a thread of the transport's own.
  // TakeArrived gives what is queued now to OnReceivedFrames without waiting.
  // WaitArrival waits until something may have arrived or WakeReader is called, FALSE when the
  // transport can no longer be waited on.
  virtual void TakeArrived(Taker taker);
  virtual BOOL WaitArrival();
  virtual void WakeReader();
  // Milliseconds since a reader last left ReadBufferedData: 0 while one is in it, -1 when none
  // has been in it for goneMs (or ever). On the system's clock, whatever the process clock does.
  PInt64 ReaderQuietMs(PInt64 goneMs) const;

  void StartReports();
  void StopReports();
  void CountInvalid() { ++invalidPackets; }
  void CountForeign() { ++foreignPackets; }
  // A trace of at most one line per key and interval (sources, send errors).
  bool MayTrace(const PString& key, PInt64 intervalMs);

private:
  // The gaps between packets over intervals of so many packets, and the figures of the last full
  // interval (milliseconds).
  struct IntervalGaps {
    unsigned interval = DefaultStatisticsInterval, packets = 0, gaps = 0;
    PInt64 gapSum = 0, gapMin = 0, gapMax = 0;
    DWORD average = 0, minimum = 0, maximum = 0;
    // One more packet, with the gap since the one before when there was one. True when it ends
    // an interval.
    bool Add(bool haveGap, PInt64 gap);
  };

  PDECLARE_NOTIFIER(PTimer, RTP_Session, OnReportTimer);
  void SendReport(BOOL bye);
  void ScheduleReport(BOOL first);
  void NotifyTx();
  void NotifyRx();
  void CallUserData(void (RTP_UserData::*what)(const RTP_Session&) const);
  DWORD SourceLost() const;  // under receiveMutex
  // receiveMutex, once what has arrived is counted (for the figures of the receiving side).
  std::unique_lock<PInheritingMutex> LockReceiving() const;
  // Counts one received frame and queues it (under receiveMutex; `queued` counts what went to
  // the queue without a jitter buffer, and a spare buffer, where there is one, takes the place
  // of a queued frame's). True when it ends an interval of the statistics.
  bool TakeFrame(RTP_DataFrame& frame, PInt64 arrivalTick, BOOL newSource, unsigned& queued);

  const unsigned sessionID;
  const DWORD syncSourceOut;
  const DWORD timestampBase;

  mutable PCriticalSection userDataMutex;  // held while a hook runs
  RTP_UserData* userData;
  // Whether hooks are set, read without the mutex a slow hook may hold.
  std::atomic<bool> hasUserData;
  BOOL autoDeleteUserData;

  // ---- sending (sendMutex)
  mutable std::mutex sendMutex;
  bool writeClosed = false;
  WORD nextSequence;
  DWORD packetsSent = 0, octetsSent = 0, sendErrors = 0;
  DWORD lastSentTimestamp = 0;  // on the wire
  PInt64 lastSendTick = 0;
  bool sentSinceReport = false, sentBeforeLastReport = false;
  IntervalGaps sendGaps;

  // ---- receiving (receiveMutex)
  // The reader (a media patch, real-time where the process may) waits for it while the receive
  // thread, a counter's caller, the report timer or a change of the jitter buffer holds it: the
  // holder is lent the reader's priority.
  mutable PInheritingMutex receiveMutex;
  std::condition_variable_any frameReady;
  std::atomic<int> readersInside{0};
  std::atomic<PInt64> readerLeftMs{0};  // the system's tick; 0 before any read
  bool readClosed = false;
  bool transportFailed = false;
  std::unique_ptr<RTP_JitterBuffer> jitterBuffer;
  unsigned unitsPerMs = 8;
  unsigned pastOverruns = 0, pastTooLate = 0;
  std::deque<RTP_DataFrame> queue;  // without a jitter buffer
  // Buffers of frames the reader took, which the receive thread fills again, with a jitter
  // buffer or without. Enough for a burst read at once.
  enum { MaxSpareFrames = 32 };
  RTP_SpareFrames spareFrames{MaxSpareFrames};
  // RFC 3550 A.1 and A.3
  bool haveSource = false;
  DWORD syncSourceIn = 0;
  WORD maxSequence = 0;
  DWORD cycles = 0, baseSequence = 0, badSequence = 0;
  DWORD packetsReceived = 0, octetsReceived = 0, outOfOrder = 0;  // every source
  DWORD sourceReceived = 0;                                       // this source (A.3)
  DWORD pastLost = 0;                                             // of sources before
  DWORD expectedPrior = 0, receivedPrior = 0;
  // RFC 3550 A.8, in timestamp units
  double jitter = 0, maxJitter = 0;
  PInt64 lastTransit = 0;
  bool haveTransit = false;
  PInt64 lastReceiveTick = 0;
  IntervalGaps receiveGaps;
  DWORD lastSRMiddle = 0;  // of the last SR received
  PInt64 lastSRTick = 0;
  int roundTripTime = -1;

  // ---- reports (reportMutex)
  mutable std::mutex reportMutex;
  PTimer reportTimer;
  PTimeInterval reportBase;
  bool reportsEnabled = false;  // the transport started them once
  bool reporting = false;
  bool byeSent = false;
  std::atomic<DWORD> reportsSent{0};

  std::atomic<DWORD> invalidPackets{0}, foreignPackets{0};
  std::mutex traceMutex;
  std::deque<std::pair<PString, PInt64>> traced;  // recent (key, tick), bounded
};
