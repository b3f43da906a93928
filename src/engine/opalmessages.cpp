#include "engine/opalmessages.h"

#include <ostream>

#include "engine/guimessages.h"
#include "engine/myopalmanager.h"

namespace {

// The engine a command runs against; reported as a null pointer when it is not one.
MyOpalManager* Engine(PObject* target) {
  MyOpalManager* engine = dynamic_cast<MyOpalManager*>(target);
  return PAssertNULL(engine);
}

const void* Address(const PObject* message) {
  return static_cast<const void*>(message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CallMsg::CallMsg(int type, const PString& tokenOrNumber)
    : PMessage("CallMsg"), type(type), tokenOrNumber(tokenOrNumber) {}

void CallMsg::PrintOn(std::ostream& strm) const {
  switch (unsigned(type)) {
    case AnswerCall: strm << "AnswerCall(" << tokenOrNumber << ")"; break;
    case RejectCall: strm << "RejectCall(" << tokenOrNumber << ")"; break;
    case MakeCall: strm << "MakeCall(" << tokenOrNumber << ")"; break;
    case HangupCall: strm << "HangupCall(" << tokenOrNumber << ")"; break;
    case ClearAllCalls: strm << "ClearAllCalls"; break;
    default: strm << psprintf("Unknown(0x%x)", unsigned(type)); break;
  }
  strm << ":" << Address(this);
}

void CallMsg::Process(PObject* target) {
  MyOpalManager* engine = Engine(target);
  if (engine == nullptr)
    return;
  switch (unsigned(type)) {
    case AnswerCall: engine->AnswerCall(TRUE, tokenOrNumber); break;
    case RejectCall: engine->AnswerCall(FALSE, tokenOrNumber); break;
    case MakeCall:
      // The window keeps this number for the rate of the call being placed: a call command
      // refused because another call runs must not relabel that call.
      if (engine->IsIdle(PString()))
        engine->PostToWindow(new GuiSaveRemotePartyNumberMessage(tokenOrNumber));
      engine->MakeCall(tokenOrNumber);
      break;
    case HangupCall: engine->HangupCall(tokenOrNumber); break;
    case ClearAllCalls:
      engine->SetCallState(MyOpalManager::CallDisconnecting, PString());
      engine->ClearAllCalls(OpalConnection::EndedByLocalUser, FALSE);
      break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------

SendDTMFMsg::SendDTMFMsg(char digit) : PMessage("SendDTMFMsg"), digit(digit) {}

void SendDTMFMsg::PrintOn(std::ostream& strm) const {
  strm << "SendDTMF(*):" << Address(this);
}

void SendDTMFMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->SendUserInput(digit);
}

// ---------------------------------------------------------------------------------------------

InitializeMsg::InitializeMsg() : PMessage("InitializeMsg") {}

void InitializeMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->Initialize();
}

UnInitializeMsg::UnInitializeMsg() : PMessage("UnInitializeMsg") {}

void UnInitializeMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->Uninitialize();
}

// ---------------------------------------------------------------------------------------------

SIPRegisterMsg::SIPRegisterMsg(const PString& host, const PString& user, const PString& authUser,
                               const PString& password, const PString& realm, int port)
    : PMessage("SIPRegisterMsg"), host(host), user(user), authUser(authUser), password(password),
      realm(realm), port(port) {}

void SIPRegisterMsg::PrintOn(std::ostream& strm) const {
  strm << "SipRegister('" << host << "', '" << user << "', '" << authUser << "', '****', '" << realm
       << "'):" << Address(this);
}

void SIPRegisterMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->Register(host, user, authUser, password, realm, port);
}

SIPUnRegisterMsg::SIPUnRegisterMsg(const PString& host, const PString& user, int port)
    : PMessage("SIPUnRegisterMsg"), host(host), user(user), port(port) {}

void SIPUnRegisterMsg::PrintOn(std::ostream& strm) const {
  strm << "SipUnregister(" << host << ", " << user << "):" << Address(this);
}

void SIPUnRegisterMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->Unregister(host, user, port);
}

SIPSetStunMsg::SIPSetStunMsg(const PString& server) : PMessage("SIPSetStunMsg"), server(server) {}

void SIPSetStunMsg::PrintOn(std::ostream& strm) const {
  strm << "SIPSetStunMsg(" << server << "):" << Address(this);
}

void SIPSetStunMsg::Process(PObject* target) {
  if (MyOpalManager* engine = Engine(target))
    engine->SetSTUNServer(server);
}
