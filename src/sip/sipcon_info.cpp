// Keys sent and received as SIP INFO inside the dialogue. Sent in the user-input mode "string"
// as "application/dtmf" (the key alone) or "tone" as "application/dtmf-relay"
// ("Signal=<key>\r\nDuration=<ms>\r\n"); every other mode goes as RFC 2833 telephone events in
// the media. Received: either body, a dtmf-relay duration of 0 taken as 100 ms; any other type
// is answered 415.
#include <string>

#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/siprequests.h"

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
  (void)tone;
  if (mode != SendUserInputAsString && mode != SendUserInputAsTone)
    return OpalConnection::SendUserInputTone(tone, duration);

  PSafePtr<OpalTransport> t = GetTransport();
  if (t.IsNULL())
    return FALSE;
  PSafePtr<SIPTransaction> info = new SIPTransaction(*this, *t, SIP_PDU::Method_INFO);
  std::string body(1, tone);
  if (mode == SendUserInputAsTone) {
    info->GetMIME().SetContentType("application/dtmf-relay");
    body = "Signal=" + body + "\r\nDuration=" + std::to_string(duration) + "\r\n";
  } else {
    info->GetMIME().SetContentType("application/dtmf");
  }
  info->SetEntityBody(PString(body.c_str()));
  AimInDialog(*info);
  // A refusal of the far end is no success, whatever state the transaction ends in.
  BOOL ok = info->WaitForCompletion() && info->GetFinalStatusCode() / 100 == 2;
  info->SetSafeAutoDelete();  // its transaction threads still drop references
  return ok;
}

void SIPConnection::OnReceivedINFO(SIP_PDU& request) {
  int status = SIP_PDU::Successful_OK;
  PString type = request.GetMIME().GetContentType();
  PINDEX semicolon = type.Find(';');
  if (semicolon != P_MAX_INDEX)
    type = type.Left(semicolon);
  type = type.Trim();

  if (type *= "application/dtmf-relay") {
    char tone = -1;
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
        if (!value.IsEmpty())
          tone = value[0];
      } else if (name *= "duration") {
        duration = int(value.AsInteger());
      }
    }
    if (tone != -1)
      OnUserInputTone(tone, duration == 0 ? 100 : unsigned(duration));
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
