#include "engine/guimessages.h"

#include <ostream>

#include "engine/statustexts.h"
#include "ptlib/ptrace.h"

namespace {

// The window applies a message's effect; until one is there it only says so.
void WithoutWindow(PObject* target, const char* where) {
  if (target == nullptr)
    PTRACE(0, "GuiMessages\t[" << where << "::Process] CTalvox dialog is NULL");
}

const void* Address(const PObject* message) {
  return static_cast<const void*>(message);
}

}  // namespace

GuiCallStateMessage::GuiCallStateMessage(const PString& token, int state,
                                         const PString& remoteParty, int reason, int sipCode,
                                         const PString& sipText)
    : PMessage("GuiCallStateMessage"), token(token), state(state), remoteParty(remoteParty),
      reason(reason), sipCode(sipCode), sipText(sipText) {}

void GuiCallStateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiCallState(" << GetCallStateName(unsigned(state)) << " remoteParty=" << remoteParty
       << "):" << Address(this);
}

void GuiCallStateMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiCallStateMessage");
}

GuiRegistrationStateMessage::GuiRegistrationStateMessage(int state, BOOL useRegistrar, int code)
    : PMessage("GuiRegistrationStateMessage"), state(state), useRegistrar(useRegistrar),
      code(code) {}

void GuiRegistrationStateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiRegistrationState(" << GetRegistrationStateText(unsigned(state))
       << "):" << Address(this);
}

void GuiRegistrationStateMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiRegistrationStateMessage");
}

GuiBalanceMessage::GuiBalanceMessage(double balance, const PString& prefix)
    : PMessage("GuiBalanceMessage"), prefix(prefix), balance(balance) {}

void GuiBalanceMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiBalanceMessage(" << prefix << balance << "):" << Address(this);
}

void GuiBalanceMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiBalanceMessage");
}

GuiCreditTimeMessage::GuiCreditTimeMessage(int seconds, bool valid)
    : PMessage("GuiCreditTimeMessage"), seconds(seconds), valid(valid) {}

void GuiCreditTimeMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiCreditTimeMessage(" << seconds << "):" << Address(this);
}

void GuiCreditTimeMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiCreditTimeMessage");
}

GuiRateMessage::GuiRateMessage(double rate, bool valid)
    : PMessage("GuiRateMessage"), rate(rate), valid(valid) {}

void GuiRateMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiRateMessage(" << rate << ") " << (valid ? "VALID" : "INVALID") << " :"
       << Address(this);
}

void GuiRateMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiRateMessage");
}

GuiErrorMessage::GuiErrorMessage(int code) : PMessage("GuiErrorMessage"), code(code) {}

void GuiErrorMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiError(" << GetSipStatusText(code) << "):" << Address(this);
}

void GuiErrorMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiErrorMessage");
}

InitializeCompletedMessage::InitializeCompletedMessage() : PMessage("InitializeCompletedMessage") {}

void InitializeCompletedMessage::Process(PObject* target) {
  WithoutWindow(target, "InitializeCompleted");
}

UnInitializeCompletedMessage::UnInitializeCompletedMessage()
    : PMessage("UnInitializeCompletedMessage") {}

void UnInitializeCompletedMessage::Process(PObject* target) {
  WithoutWindow(target, "UnInitializeCompleted");
}

GuiSaveRemotePartyNumberMessage::GuiSaveRemotePartyNumberMessage(const PString& number)
    : PMessage("GuiSaveRemotePartyNumberMessage"), number(number) {}

void GuiSaveRemotePartyNumberMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiSaveRemotePartyNumberMessage(" << number << "):" << Address(this);
}

void GuiSaveRemotePartyNumberMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiSaveRemotePartyNumberMessage");
}

MakeCallMessage::MakeCallMessage(const PString& number)
    : PMessage("MakeCallMessage"), number(number) {}

void MakeCallMessage::Process(PObject* target) {
  WithoutWindow(target, "MakeCallMessage");
}

GuiNonceMessage::GuiNonceMessage(const PString& nonce)
    : PMessage("GuiNonceMessage"), nonce(nonce) {}

void GuiNonceMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiNonceMessage(" << nonce << "):" << Address(this);
}

void GuiNonceMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiNonceMessage");
}

GuiNoticeMessage::GuiNoticeMessage(const PString& text)
    : PMessage("GuiNoticeMessage"), text(text) {}

void GuiNoticeMessage::PrintOn(std::ostream& strm) const {
  strm << "GuiNoticeMessage(" << text << "):" << Address(this);
}

void GuiNoticeMessage::Process(PObject* target) {
  WithoutWindow(target, "GuiNoticeMessage");
}
