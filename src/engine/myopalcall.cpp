/*
 * Works out the text that names a call's far end and widens the media formats offered to a
 * connection. The direction flag and the caller's name are shared between threads under one mutex.
 * GetRemotePartyNumber copies both, reads the connections the direction points to, and leaves the
 * wording to FormatRemoteParty, which depends on its arguments alone. Until SetIncomingCall runs,
 * a call counts as outgoing with no name.
 */
#include "engine/myopalcall.h"

#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/transcoders.h"
#include "opal/transports.h"
#include "sip/sipcon.h"

namespace {

// Without a leading "sip:" and without everything from the first "@".
PString UserPart(const PString& text) {
  // "sip:200@pbx" becomes "200@pbx", then "200"; text without "@" keeps all that follows the
  // prefix.
  PString out = text;
  if (out.Left(4) == "sip:")
    out = out.Mid(4);
  PINDEX at = out.Find('@');
  if (at != P_MAX_INDEX)
    out = out.Left(at);
  return out;
}

}  // namespace

MyOpalCall::MyOpalCall(OpalManager& manager) : OpalCall(manager) {}

MyOpalCall::~MyOpalCall() = default;

PSafePtr<OpalConnection> MyOpalCall::GetMadeConnection(const OpalCall& call, PINDEX index) {
  // PSafeReference keeps the object alive but does not lock it, so its phase can still move on.
  PSafePtr<OpalConnection> connection = call.GetConnection(index, PSafeReference);
  // Its maker moves it out of the first phase only after its constructors have run; before that
  // not even its class may be asked.
  if (connection.IsNULL() || connection->GetPhase() == OpalConnection::UninitialisedPhase)
    return PSafePtr<OpalConnection>();
  return connection;
}

OpalMediaFormatList MyOpalCall::GetMediaFormats(const OpalConnection& connection,
                                                BOOL includeSpecifiedConnection) const {
  return OpalTranscoder::GetPossibleFormats(
      OpalCall::GetMediaFormats(connection, includeSpecifiedConnection));
}

void MyOpalCall::SetIncomingCall(bool isIncoming, const PString& party) {
  // Both fields change under one lock, so a reader cannot pair the new direction with the old
  // name.
  PWaitAndSignal lock(incomingMutex);
  incoming = isIncoming;
  remoteParty = party;
}

bool MyOpalCall::IsIncomingCall() const {
  PWaitAndSignal lock(incomingMutex);
  return incoming;
}

PString MyOpalCall::GetSignallingAddress(const OpalConnection& connection) {
  auto* sip = dynamic_cast<const SIPConnection*>(&connection);
  if (sip == nullptr)
    return PString();
  return sip->GetSignallingSource();
}

PString MyOpalCall::FormatRemoteParty(const PString& party, const PString& callbackURL,
                                      const PString& transportAddress) {
  PString number = callbackURL;
  if (number.IsEmpty() && !transportAddress.IsEmpty()) {
    number = transportAddress;
    PINDEX dollar = number.Find('$');
    if (dollar != P_MAX_INDEX) {
      number = number.Mid(dollar + 1);
      PINDEX colon = number.Find(':');
      if (colon != P_MAX_INDEX)
        number = number.Left(colon);
    }
  }
  number = UserPart(number);
  const PString name = UserPart(party);
  // Party "Office" with "sip:200@pbx" gives "Office (200)"; party "sip:200@pbx" gives just "200".
  if (name.IsEmpty() || name == number)
    return number;
  return name + " (" + number + ")";
}

PString MyOpalCall::GetRemotePartyNumber() const {
  bool isIncoming;
  PString party;
  {
    // The lock ends with this block, so it is not held while the connections are queried.
    PWaitAndSignal lock(incomingMutex);
    isIncoming = incoming;
    party = remoteParty;
  }
  if (party.IsEmpty() && isIncoming) {
    PSafePtr<OpalConnection> soundCard = GetMadeConnection(*this, 1);
    if (!soundCard.IsNULL())
      party = soundCard->GetRemotePartyName();
  }

  PString callbackURL, transportAddress;
  PSafePtr<OpalConnection> network = GetMadeConnection(*this, isIncoming ? 0 : 1);
  if (!network.IsNULL() && PIsDescendant(&*network, SIPConnection)) {
    callbackURL = network->GetRemotePartyCallbackURL();
    transportAddress = GetSignallingAddress(*network);
  }
  return FormatRemoteParty(party, callbackURL, transportAddress);
}
