#include "engine/guimessages.h"

#include <ostream>

#include "engine/settings.h"
#include "engine/statustexts.h"
#include "ptlib/ptrace.h"

namespace {

// The window that applies a message's effect; without one the message only says so.
GuiMessageTarget* Window(PObject* target, const char* where) {
  auto* window = dynamic_cast<GuiMessageTarget*>(target);
  if (window == nullptr)
    PTRACE(0, "GuiMessages\t[" << where << "::Process] CTalvox dialog is NULL");
  return window;
}

const void* Address(const PObject* message) {
  return static_cast<const void*>(message);
}

}  // namespace

GuiCallStateMessage::GuiCallStateMessage(const PString& token, int state,
                                         const PString& remoteParty, int reason, int sipCode,
                                         const PString& sipText, bool incoming)
    : PMessage("GuiCallStateMessage"), token(token), state(state), remoteParty(remoteParty),
      reason(reason), sipCode(sipCode), sipText(sipText), incoming(incoming) {}

void GuiCallStateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiCallState(" << GetCallStateName(unsigned(state)) << " remoteParty=" << remoteParty
       << "):" << Address(this);
}

void GuiCallStateMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiCallStateMessage"))
    window->OnCallState(*this);
}

GuiRegistrationStateMessage::GuiRegistrationStateMessage(int state, BOOL useRegistrar, int code,
                                                         const PString& server)
    : PMessage("GuiRegistrationStateMessage"), state(state), useRegistrar(useRegistrar), code(code),
      server(server) {}

void GuiRegistrationStateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiRegistrationState(" << GetRegistrationStateText(unsigned(state))
       << "):" << Address(this);
}

void GuiRegistrationStateMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiRegistrationStateMessage"))
    window->OnRegistrationState(state, useRegistrar != FALSE, code, server);
}

GuiBalanceMessage::GuiBalanceMessage(double balance, const PString& prefix)
    : PMessage("GuiBalanceMessage"), prefix(prefix), balance(balance) {}

void GuiBalanceMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiBalanceMessage(" << prefix << balance << "):" << Address(this);
}

void GuiBalanceMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiBalanceMessage"))
    window->OnBalance(balance, prefix);
}

GuiCreditTimeMessage::GuiCreditTimeMessage(int seconds, bool valid)
    : PMessage("GuiCreditTimeMessage"), seconds(seconds), valid(valid) {}

void GuiCreditTimeMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiCreditTimeMessage(" << seconds << "):" << Address(this);
}

void GuiCreditTimeMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiCreditTimeMessage"))
    window->SetCreditTime(seconds, valid);
}

GuiRateMessage::GuiRateMessage(double rate, bool valid)
    : PMessage("GuiRateMessage"), rate(rate), valid(valid) {}

void GuiRateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiRateMessage(" << rate << ") " << (valid ? "VALID" : "INVALID") << " :"
       << Address(this);
}

void GuiRateMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiRateMessage"))
    window->SetRate(rate, valid);
}

GuiErrorMessage::GuiErrorMessage(int code) : PMessage("GuiErrorMessage"), code(code) {}

void GuiErrorMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiError(" << GetSipStatusText(code) << "):" << Address(this);
}

void GuiErrorMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiErrorMessage"))
    window->OnError(code);
}

InitializeCompletedMessage::InitializeCompletedMessage() : PMessage("InitializeCompletedMessage") {}

void InitializeCompletedMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "InitializeCompleted"))
    window->OnEngineInitialized();
}

UnInitializeCompletedMessage::UnInitializeCompletedMessage()
    : PMessage("UnInitializeCompletedMessage") {}

void UnInitializeCompletedMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "UnInitializeCompleted"))
    window->OnEngineUnInitialized();
}

GuiSaveRemotePartyNumberMessage::GuiSaveRemotePartyNumberMessage(const PString& number)
    : PMessage("GuiSaveRemotePartyNumberMessage"), number(number) {}

void GuiSaveRemotePartyNumberMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiSaveRemotePartyNumberMessage(" << number << "):" << Address(this);
}

void GuiSaveRemotePartyNumberMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiSaveRemotePartyNumberMessage"))
    window->SetRemotePartyNumber(number);
}

MakeCallMessage::MakeCallMessage(const PString& number)
    : PMessage("MakeCallMessage"), number(number) {}

void MakeCallMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "MakeCallMessage"))
    window->MakeCall(number);
}

NewVersionAvailableMessage::NewVersionAvailableMessage(const PString& newVersion,
                                                       const PString& url, const PString& message)
    : PMessage("NewVersionAvailableMessage"), newVersion(newVersion), url(url), message(message) {}

void NewVersionAvailableMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "NewVersionAvailableMessage"))
    window->OnNewVersion(newVersion, url, message);
}

GuiNonceMessage::GuiNonceMessage(const PString& nonce)
    : PMessage("GuiNonceMessage"), nonce(nonce) {}

void GuiNonceMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiNonceMessage(" << nonce << "):" << Address(this);
}

void GuiNonceMessage::Process(PObject* target) {
  // The window is asked for only to tell a running program from one without a window.
  if (Window(target, "GuiNonceMessage") == nullptr)
    return;
  if (Settings* settings = Settings::Instance())
    settings->SetNonce(nonce);
}

GuiNoticeMessage::GuiNoticeMessage(const PString& text)
    : PMessage("GuiNoticeMessage"), text(text) {}

void GuiNoticeMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiNoticeMessage(" << text << "):" << Address(this);
}

void GuiNoticeMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiNoticeMessage"))
    window->ShowNotice(text);
}

GuiSoundDeviceMessage::GuiSoundDeviceMessage(bool recording, const PString& device,
                                             const PString& error)
    : PMessage("GuiSoundDeviceMessage"), recording(recording), device(device), error(error) {}

void GuiSoundDeviceMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiSoundDevice(" << (recording ? "recording" : "playing") << " '" << device
       << "': " << (error.IsEmpty() ? PString("opened") : error) << "):" << Address(this);
}

void GuiSoundDeviceMessage::Process(PObject* target) {
  if (GuiMessageTarget* window = Window(target, "GuiSoundDeviceMessage"))
    window->OnSoundDevice(recording, device, error);
}
