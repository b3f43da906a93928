// Keys sent and received as SIP INFO inside the dialogue. Sent in the user-input mode "string"
// as "application/dtmf" (the key alone) or "tone" as "application/dtmf-relay"
// ("Signal=<key>\r\nDuration=<ms>\r\n", a key given no length lasting KeyToneMs); every other
// mode goes as RFC 2833 telephone events in the media. Received: either body; a dtmf-relay
// Signal is the key itself (0-9, *, #, A-D, ! for hook flash) or its RFC 4733 event number
// (10 *, 11 #, 12-15 A-D, 16 flash), as gateways write them, and any other value is dropped
// with a trace line; a duration that is missing, 0 or unreadable is taken as 100 ms; any other
// type is answered 415.
//
// Sending never waits for the far end: a key is queued and the caller goes on (the engine's
// command thread sends keys, and a hang-up posted after them must leave at once). The keys go
// one INFO at a time, in the order pressed, each once the one before has its final answer or
// has failed (two at once could arrive in the wrong order when the first is lost and repeated).
// The release forgets the queue and abandons the INFO on its way.
#include <cctype>
#include <string>

#include "codec/rfc2833.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/siprequests.h"

namespace {

// A received key whose INFO names no usable duration.
constexpr unsigned kDefaultToneMs = 100;

// The key a dtmf-relay Signal names, '\0' for none.
char KeyOfSignal(const PString& value) {
  const std::string& text = value.str();
  if (text.empty())
    return '\0';
  if (text.find_first_not_of("0123456789") == std::string::npos)
    return text.size() <= 2 ? OpalRFC2833Proto::ToneOf(unsigned(std::stoul(text))) : '\0';
  if (text.size() != 1)
    return '\0';
  const char key = char(std::toupper(static_cast<unsigned char>(text[0])));
  for (unsigned code = 0; code < OpalRFC2833Proto::NumEvents; ++code)
    if (OpalRFC2833Proto::ToneOf(code) == key)
      return key;
  return '\0';
}

}  // namespace

OpalConnection::SendUserInputModes SIPConnection::GetRealSendUserInputMode() const {
  SendUserInputModes mode = GetSendUserInputMode();
  if (mode == SendUserInputAsString || mode == SendUserInputAsTone)
    return mode;
  return SendUserInputAsRFC2833;
}

BOOL SIPConnection::SendUserInputTone(char tone, unsigned duration) {
  SendUserInputModes mode = GetRealSendUserInputMode();
  // Digits are often PINs: the trace names none.
  PTRACE(2, "SIP\tSendUserInputTime('*', " << duration << "), using mode " << mode);
  if (mode != SendUserInputAsString && mode != SendUserInputAsTone)
    return OpalConnection::SendUserInputTone(tone, duration);

  if (GetTransport().IsNULL())
    return FALSE;
  if (duration == 0)
    duration = KeyToneMs;
  PendingKey key;
  std::string body(1, tone);
  if (mode == SendUserInputAsTone) {
    key.contentType = "application/dtmf-relay";
    body = "Signal=" + body + "\r\nDuration=" + std::to_string(duration) + "\r\n";
  } else {
    key.contentType = "application/dtmf";
  }
  key.body = PString(body.c_str());
  {
    PWaitAndSignal lock(keysMutex);
    if (keysAbandoned)
      return FALSE;
    pendingKeys.push_back(key);
  }
  SendNextKey();
  return TRUE;
}

PINDEX SIPConnection::GetPendingKeyCount() const {
  PWaitAndSignal lock(keysMutex);
  return PINDEX(pendingKeys.size()) + (keyInfoBusy ? 1 : 0);
}

void SIPConnection::SendNextKey() {
  for (;;) {
    PendingKey key;
    {
      PWaitAndSignal lock(keysMutex);
      if (keyInfoBusy || keysAbandoned || pendingKeys.empty())
        return;
      key = pendingKeys.front();
      pendingKeys.pop_front();
      keyInfoBusy = true;
    }
    PSafePtr<OpalTransport> t = GetTransport();
    PSafePtr<SIPTransaction> info;
    if (!t.IsNULL()) {
      info = new SIPTransaction(*this, *t, SIP_PDU::Method_INFO);
      info->GetMIME().SetContentType(key.contentType);
      info->SetEntityBody(key.body);
    }
    bool mine = false;
    {
      PWaitAndSignal lock(keysMutex);
      if (!info.IsNULL() && !keysAbandoned) {
        keyInfo = info;  // before it starts: its answer may come at once
        mine = true;
      }
    }
    if (mine && StartInDialog(info))
      return;
    // Not sent (no transport, released meanwhile, or the write failed): the next key is tried.
    PTRACE(2, "SIP\tCould not send a key as INFO for " << *this);
    {
      PWaitAndSignal lock(keysMutex);
      if (keyInfo == info)
        keyInfo = nullptr;
      keyInfoBusy = false;
    }
    if (!info.IsNULL())
      info->SetSafeAutoDelete();  // deleted with its last reference
  }
}

BOOL SIPConnection::OnKeyInfoEnded(SIPTransaction& transaction) {
  PSafePtr<SIPTransaction> done;
  {
    PWaitAndSignal lock(keysMutex);
    if (keyInfo.IsNULL() || &*keyInfo != &transaction)
      return FALSE;
    done = keyInfo;
    keyInfo = nullptr;
    keyInfoBusy = false;
  }
  if (done->GetFinalStatusCode() / 100 != 2)
    PTRACE(2, "SIP\tA key sent as INFO was not taken: " << done->GetFinalStatusCode());
  done->SetSafeAutoDelete();  // its caller and timers still hold it
  done = nullptr;
  SendNextKey();
  return TRUE;
}

void SIPConnection::AbandonKeys() {
  PSafePtr<SIPTransaction> info;
  {
    PWaitAndSignal lock(keysMutex);
    keysAbandoned = true;
    pendingKeys.clear();
    info = keyInfo;
    keyInfo = nullptr;
    keyInfoBusy = false;
  }
  if (info.IsNULL())
    return;
  PTRACE(3, "SIP\tAbandoning a key's INFO of " << *this);
  info->SetTerminated(SIPTransaction::Terminated_Cancelled);
  info->SetSafeAutoDelete();
}

void SIPConnection::OnReceivedINFO(SIP_PDU& request) {
  int status = SIP_PDU::Successful_OK;
  PString type = request.GetMIME().GetContentType();
  PINDEX semicolon = type.Find(';');
  if (semicolon != P_MAX_INDEX)
    type = type.Left(semicolon);
  type = type.Trim();

  if (type *= "application/dtmf-relay") {
    bool signalled = false;
    char tone = '\0';
    int duration = -1;
    PStringArray lines = request.GetEntityBody().Lines();
    for (PINDEX i = 0; i < lines.GetSize(); ++i) {
      PString line = lines[i];
      PINDEX equals = line.Find('=');
      PString name = (equals == P_MAX_INDEX ? line : line.Left(equals)).Trim();
      if (equals == P_MAX_INDEX)
        continue;
      PString value = line.Mid(equals + 1).Trim();
      if (name *= "signal") {
        signalled = true;
        tone = KeyOfSignal(value);
      } else if (name *= "duration") {
        duration = int(value.AsInteger());
      }
    }
    // The value itself is not traced: keys are often a PIN.
    if (signalled && tone == '\0')
      PTRACE(2, "SIP\tINFO key dropped: its Signal names no key");
    if (tone != '\0')
      OnUserInputTone(tone, duration <= 0 ? kDefaultToneMs : unsigned(duration));
  } else if (type *= "application/dtmf") {
    PString body = request.GetEntityBody().Trim();
    if (!body.IsEmpty())
      OnUserInputString(body);
  } else {
    status = SIP_PDU::Failure_UnsupportedMediaType;
  }

  SIP_PDU response(request, status);
  SendPDU(response, request.GetViaAddress());
}
