// The other party of a SIP call leg in tests: an endpoint "t" whose connections carry a chosen
// list of formats over stand-in streams (a source paced like a sound card, a sink that counts
// what it gets), and a SIP endpoint that records what its legs report.
//
// Routes (set by the test): calls from "t" go to "sip:<dialled>", calls from SIP to "t:*". An
// incoming call rings; the test answers it with the party's SetConnected.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "sip/recording_endpoint.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

namespace siptest {

// A stream of the test party, paced as a sound card is: a source hands out silence at the pace
// of its format, a sink takes what it is given at the same pace (and a block of silence in
// 10 ms, as a card plays one) and counts it.
class PartyStream : public OpalMediaStream {
  PCLASSINFO(PartyStream, OpalMediaStream);

public:
  PartyStream(const OpalMediaFormat& format, unsigned sessionID, BOOL isSource)
      : OpalMediaStream(format, sessionID, isSource) {}

  BOOL ReadData(BYTE* data, PINDEX size, PINDEX& length) override {
    if (!Pace(size))
      return FALSE;
    memset(data, 0xff, size_t(size));
    length = size;
    ++reads;
    return TRUE;
  }
  // Null data asks for a block of silence.
  BOOL WriteData(const BYTE* data, PINDEX length, PINDEX& written) override {
    if (!Pace(data != nullptr && length > 0 ? length : kSilenceBytes))
      return FALSE;
    ++writes;
    written = length;
    return TRUE;
  }
  BOOL Close() override {
    BOOL ok = OpalMediaStream::Close();
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.notify_all();
    return ok;
  }
  BOOL IsSynchronous() const override { return TRUE; }

  std::atomic<unsigned> reads{0};
  std::atomic<unsigned> writes{0};

private:
  // 10 ms at the pace below.
  static constexpr PINDEX kSilenceBytes = 80;

  // A device's pace: one byte per 125 us of 8000 Hz G.711. False once the stream is closed.
  bool Pace(PINDEX bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_.wait_for(lock, std::chrono::microseconds(125 * bytes), [this] { return !IsOpen(); });
    return IsOpen();
  }

  std::mutex mutex_;
  std::condition_variable closed_;
};

class TestPartyConnection : public OpalConnection {
public:
  // openFails: no stream of the party can be opened (as with a sound device that is missing).
  TestPartyConnection(OpalCall& call, OpalEndPoint& ep, const PString& token,
                      const OpalMediaFormatList& formats, bool openFails = false)
      : OpalConnection(call, ep, token), formats_(formats), openFails_(openFails) {}

  OpalMediaFormatList GetMediaFormats() const override { return formats_; }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID,
                                     BOOL isSource) override {
    if (openFails_)
      return nullptr;
    auto* stream = new PartyStream(format, sessionID, isSource);
    std::lock_guard<std::mutex> lock(mutex_);
    (isSource ? source_ : sink_) = PSafePtr<PartyStream>(stream, PSafeReference);
    return stream;
  }
  // Frames the sink took and the source gave (0 before they opened).
  unsigned SinkWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_.IsNULL() ? 0 : sink_->writes.load();
  }
  unsigned SourceReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_.IsNULL() ? 0 : source_->reads.load();
  }
  PString SinkFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_.IsNULL() ? PString() : sink_->GetMediaFormat().GetName();
  }

private:
  OpalMediaFormatList formats_;
  const bool openFails_;
  std::mutex mutex_;
  PSafePtr<PartyStream> source_, sink_;
};

class TestPartyEndPoint : public OpalEndPoint {
public:
  TestPartyEndPoint(OpalManager& manager, const OpalMediaFormatList& formats)
      : OpalEndPoint(manager, "t", 0), formats_(formats) {}

  BOOL MakeConnection(OpalCall& call, const PString& party, void*) override {
    PString token = "t" + PString(++counter_);
    auto* c = new TestPartyConnection(call, *this, token, formats_, streamsFail.load());
    AddConnection(c);
    PSafePtr<OpalConnection> first = call.GetConnection(0, PSafeReference);
    (void)party;
    return first == c ? c->SetUpConnection() : TRUE;
  }
  // How the party takes an incoming call: it rings (the test answers), answers at once,
  // refuses it or is busy.
  enum AnswerMode { Ring, Answer, Refuse, Busy };
  // New connections cannot open their streams.
  std::atomic<bool> streamsFail{false};
  std::atomic<AnswerMode> answerMode{Ring};
  OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection,
                                                  const PString& caller) override {
    switch (answerMode.load()) {
      case Answer: return OpalConnection::AnswerCallNow;
      case Refuse: return OpalConnection::AnswerCallDenied;
      case Busy:
        connection.Release(OpalConnection::EndedByLocalBusy);
        return OpalConnection::AnswerCallDeferred;
      default: return OpalEndPoint::OnAnswerCall(connection, caller);
    }
  }

  void SetFormats(const OpalMediaFormatList& formats) { formats_ = formats; }
  // The newest party connection.
  PSafePtr<TestPartyConnection> Party() {
    PStringArray tokens = GetAllConnections();
    for (PINDEX i = tokens.GetSize(); i > 0; --i) {
      PSafePtr<OpalConnection> c = GetConnectionWithLock(tokens[i - 1], PSafeReference);
      if (!c.IsNULL())
        return PSafePtrCast<OpalConnection, TestPartyConnection>(c);
    }
    return PSafePtr<TestPartyConnection>();
  }

private:
  OpalMediaFormatList formats_;
  std::atomic<int> counter_{0};
};

// Records established calls, releases with their reasons, user input and RTP reports.
class CallLegEndPoint : public RecordingEndPoint {
public:
  explicit CallLegEndPoint(OpalManager& manager) : RecordingEndPoint(manager) {}

  // Legs of a test's own class (unset: the endpoint's own).
  std::function<SIPConnection*(OpalCall&, const PString& token, const SIPURL& destination,
                               OpalTransport*)>
      makeLeg;
  OpalConnection* CreateConnection(OpalCall& call, const PString& token, void* userData,
                                   const SIPURL& destination, OpalTransport* transport,
                                   SIP_PDU* invite) override {
    if (makeLeg)
      return makeLeg(call, token, destination, transport);
    return RecordingEndPoint::CreateConnection(call, token, userData, destination, transport,
                                               invite);
  }

  void OnEstablished(OpalConnection& connection) override {
    ++established;
    RecordingEndPoint::OnEstablished(connection);
  }
  void OnReleased(OpalConnection& connection) override {
    Add("released " + OpalConnection::GetCallEndReasonName(connection.GetCallEndReason()).str() +
        " " + std::to_string(connection.GetQ931Cause()));
    RecordingEndPoint::OnReleased(connection);
  }
  void OnUserInputTone(OpalConnection& connection, char tone, int duration) override {
    Add(std::string("tone ") + tone + " " + std::to_string(duration));
    RecordingEndPoint::OnUserInputTone(connection, tone, duration);
  }
  void OnUserInputString(OpalConnection& connection, const PString& value) override {
    Add("string " + value.str());
    RecordingEndPoint::OnUserInputString(connection, value);
  }
  void OnRxReceiverReport(const SIPConnection&, const RTP_Session&, DWORD,
                          const RTP_ControlFrame::ReceiverReportArray&) override {
    ++receiverReports;
  }
  void OnRxSenderReport(const SIPConnection&, const RTP_Session&, const RTP_SenderReport&,
                        const RTP_ControlFrame::ReceiverReportArray&) override {
    ++senderReports;
  }
  void OnRxStatistics(const SIPConnection&, const RTP_Session&) override { ++rxStatistics; }
  void OnHold(OpalConnection& connection) override {
    ++holdEvents;
    RecordingEndPoint::OnHold(connection);
  }

  // The first leg there is (null when none).
  PSafePtr<SIPConnection> Leg() {
    PStringArray tokens = GetAllConnections();
    for (PINDEX i = 0; i < tokens.GetSize(); ++i) {
      PSafePtr<OpalConnection> c = GetConnectionWithLock(tokens[i], PSafeReference);
      if (!c.IsNULL())
        return PSafePtrCast<OpalConnection, SIPConnection>(c);
    }
    return PSafePtr<SIPConnection>();
  }
  bool HasEvent(const std::string& prefix) {
    for (const std::string& e : Events())
      if (e.rfind(prefix, 0) == 0)
        return true;
    return false;
  }

  std::atomic<int> established{0};
  std::atomic<int> receiverReports{0};
  std::atomic<int> senderReports{0};
  std::atomic<int> rxStatistics{0};
  std::atomic<int> holdEvents{0};
};

inline OpalMediaFormatList FormatList(std::initializer_list<const char*> names) {
  OpalMediaFormatList list;
  for (const char* name : names)
    list += OpalMediaFormat(name);
  return list;
}

}  // namespace siptest
