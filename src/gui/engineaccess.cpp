/*
 * Lets the window drive a MyOpalManager: settings and questions are forwarded as direct calls,
 * while commands are handed to its queue. The manager takes the bridge at construction and sends
 * its events back through it. Calls that need the SIP endpoint fetch it afresh and do nothing, or
 * report its absence, when there is none. SetShutDown has to come before destruction, or neither
 * object is deleted.
 */
#include "gui/engineaccess.h"

#include "engine/myopalmanager.h"
#include "ptlib/ptrace.h"

namespace {

class ManagerAccess : public EngineAccess {
public:
  explicit ManagerAccess(unsigned bridgeMessage)
      : bridge(new PMsgQueueToMFC(nullptr, bridgeMessage)), manager(new MyOpalManager(bridge)) {}

  // An engine that did not answer its shut-down may still be running a command that posts to
  // the bridge: both are then left to end with the process.
  ~ManagerAccess() override {
    // Unbound on both paths, so an engine left running has no window handle to post to.
    bridge->SetWindow(nullptr);
    if (!shutDown)
      return;
    // The manager goes first because it was built with a pointer to the bridge.
    delete manager;
    delete bridge;
  }

  PMsgQueueToMFC& Bridge() override { return *bridge; }
  void PostCommand(PMessage* command) override {
    PMsgQueueProcessor* queue = manager->GetCommandProcessor();
    // Without a queue nothing else would take the command over, so it is deleted here; either way
    // the caller must not touch it after this call.
    if (queue != nullptr)
      queue->PostMsg(command);
    else
      delete command;
  }
  PMsgQueueProcessor* CommandProcessor() override { return manager->GetCommandProcessor(); }

  bool IsIdle() const override { return manager->IsIdle(PString()) != FALSE; }
  int GetCallState() const override { return manager->GetCallState(); }
  int GetRegistrationState() const override { return manager->GetRegistrationState(); }
  // The engine stamps a call when it is established and when it is cleared.
  PTimeInterval GetCallDuration() const override { return manager->GetCallDuration(); }

  bool HasSoundEndPoint() const override { return !manager->GetPCSSEndPoint().IsNULL(); }
  PString GetPlayDevice() const override { return manager->GetSoundChannelPlayDevice(); }
  PString GetRecordDevice() const override { return manager->GetSoundChannelRecordDevice(); }
  void SetPlayDevice(const PString& device) override { manager->SetSoundChannelPlayDevice(device); }
  void SetRecordDevice(const PString& device) override {
    manager->SetSoundChannelRecordDevice(device);
  }
  bool ApplyTraceSettings() override { return manager->ApplyTraceSettings() != FALSE; }
  bool CanHangupCall() const override { return manager->CanHangupCall(PString()) != FALSE; }
  void PlayLocalDTMF(char key) override { manager->PlayLocalDTMF(PString(key)); }
  int GetRegistrationsCount() const override {
    PSafePtr<MySipEndPoint> endpoint = manager->GetSipEndPoint();
    // -1 tells a missing endpoint from one with 0 registrations; the safe pointer keeps the
    // endpoint referenced while the count is read.
    if (endpoint.IsNULL())
      return -1;
    return int(endpoint->GetRegistrations().GetRegistrationsCount());
  }
  PString GetTraceFilePath() const override { return manager->GetTraceFilePath(); }
  void SetShutDown() override { shutDown = true; }

  bool HasSipEndPoint() const override { return !manager->GetSipEndPoint().IsNULL(); }
  void SetProxy(const PString& host, const PString& user, const PString& password) override {
    PSafePtr<MySipEndPoint> sip = manager->GetSipEndPoint();
    if (!sip.IsNULL())
      sip->SetProxy(host, user, password);
  }
  void SetSendUserInputMode(int mode) override {
    PSafePtr<MySipEndPoint> sip = manager->GetSipEndPoint();
    // The number is cast without a range check, so it must be one the library's enumeration has.
    if (!sip.IsNULL())
      sip->SetSendUserInputMode(OpalConnection::SendUserInputModes(mode));
  }
  void SetRegistrationState(int state, int code) override {
    manager->SetRegistrationState(state, code);
  }
  void SetEchoCancelParams(int mode, int minBuffer, int maxBuffer) override {
    OpalEchoCanceler::Params params;
    params.mode = mode;
    params.minBufferTime = minBuffer;
    params.maxBufferTime = maxBuffer;
    manager->SetEchoCancelParams(params);
  }
  void ApplyCodecSettings() override { manager->ApplyCodecSettings(); }

private:
  // Must stay declared before manager: members are initialised in this order, and manager's
  // initialiser reads bridge.
  PMsgQueueToMFC* bridge;
  MyOpalManager* manager;
  bool shutDown = false;
};

}  // namespace

std::unique_ptr<EngineAccess> CreateEngineAccess(unsigned bridgeMessage) {
  return std::make_unique<ManagerAccess>(bridgeMessage);
}
